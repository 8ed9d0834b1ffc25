// In-process component registry: components are registered with a type, a
// subtype and a manufacturer, found by them, opened as instances and called
// through one dispatch entry per component with a numbered selector.
//
// Calls carry their arguments in a ComponentParameters record: one
// pointer-sized slot per argument, in the order of the call's parameter list.
// Calls on one instance are serialised; a component may call itself again
// from inside a call (through a delegate that targets it) on the same thread.
#pragma once

#include "platform/quicktime/MacTypes.h"

#include <cstddef>
#include <type_traits>
#include <utility>

typedef int32_t ComponentResult;

struct ComponentRecord;
typedef ComponentRecord* Component;
struct ComponentInstanceRecord;
typedef ComponentInstanceRecord* ComponentInstance;

struct ComponentDescription {
    OSType componentType;          // 0 matches any type when searching
    OSType componentSubType;       // 0 matches any subtype
    OSType componentManufacturer;  // 0 matches any manufacturer
    UInt32 componentFlags;
    UInt32 componentFlagsMask;  // when searching: flags that must match
};

enum { kComponentMaxParams = 8 };

// The standard compression component and its image and sound subtypes.
enum : OSType {
    kStandardCompressionType = FourCC("scdi"),
    kStandardImageSubType = FourCC("imag"),
    kStandardAudioSubType = FourCC("audi"),
};

struct ComponentParameters {
    UInt8 flags;
    UInt8 paramSize;  // number of argument slots used
    SInt16 what;      // selector
    intptr_t params[kComponentMaxParams];
};

typedef ComponentResult (*ComponentRoutineProcPtr)(ComponentParameters* params, Handle storage);
typedef ComponentRoutineProcPtr ComponentRoutineUPP;

// Standard selectors every component may answer.
enum : SInt16 {
    kComponentOpenSelect = -1,
    kComponentCloseSelect = -2,
    kComponentCanDoSelect = -3,
    kComponentVersionSelect = -4,
    kComponentRegisterSelect = -5,
    kComponentTargetSelect = -6,
    kComponentUnregisterSelect = -7,
    kComponentGetMPWorkFunctionSelect = -8,
};

// Results of the registry.
enum : ComponentResult {
    badComponentInstance = ComponentResult(0x80008001),
    badComponentSelector = ComponentResult(0x80008002),
    badComponentType = ComponentResult(0x80008003),
};
enum : OSErr {
    resNotFound = -192,
    resFNotFound = -193,
    invalidComponentID = -3000,
};

// Registration. `global` is accepted for its place in the call; every
// component lives in this process. Name, information and icon are not kept.
// Returns null when the description or entry is missing.
Component RegisterComponent(ComponentDescription* cd, ComponentRoutineUPP entry, SInt16 global, Handle name,
                            Handle info, Handle icon);
OSErr UnregisterComponent(Component c);

// A component file is a shared library that lists its components: it exports,
// under the C name "ComponentFileEntries", a function of this type that points
// `entries` at its table and returns the number of entries.
struct ComponentFileEntry {
    ComponentDescription description;
    ComponentRoutineUPP entry;
};
typedef int (*ComponentFileEntriesProc)(const ComponentFileEntry** entries);

// Loads the component file and registers every component it lists, in table
// order; the file stays loaded for the rest of the process. A file already
// registered is not registered again. Returns paramErr without a reference,
// resFNotFound when the file cannot be loaded or lists no component, and
// invalidComponentID (with nothing registered) when an entry is refused.
struct FSRef;
OSErr RegisterComponentFileRef(const FSRef* ref, SInt16 global);

// The next registered component after `previous` (null: the first) that matches
// `looking` (null matches all), in registration order.
Component FindNextComponent(Component previous, ComponentDescription* looking);
OSErr GetComponentInfo(Component c, ComponentDescription* cd, Handle name, Handle info, Handle icon);

// Opening an instance sends it the open selector with the instance as its
// argument; when that fails the close selector follows, so partial set-up is
// undone, and the error is returned.
OSErr OpenAComponent(Component c, ComponentInstance* ci);
ComponentInstance OpenComponent(Component c);
OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType, ComponentInstance* ci);
ComponentInstance OpenDefaultComponent(OSType componentType, OSType componentSubType);
// Sends the close selector and frees the instance; returns the component's
// answer (badComponentInstance for an instance that is not open).
OSErr CloseComponent(ComponentInstance ci);

Handle GetComponentInstanceStorage(ComponentInstance ci);
void SetComponentInstanceStorage(ComponentInstance ci, Handle storage);

// Components registered in this process carry no resource file: every lookup
// answers resNotFound and leaves *resource null.
OSErr GetComponentResource(Component c, OSType resType, SInt16 resID, Handle* resource);
OSErr GetComponentResource(ComponentInstance ci, OSType resType, SInt16 resID, Handle* resource);

// Calls the instance's component with the parameters.
ComponentResult CallComponentDispatch(ComponentInstance ci, ComponentParameters* params);
// Hands a call that the caller does not handle to another instance unchanged.
ComponentResult DelegateComponentCall(ComponentParameters* originalParams, ComponentInstance ci);

ComponentResult CallComponentCanDo(ComponentInstance ci, SInt16 selector);
ComponentResult GetComponentVersion(ComponentInstance ci);
ComponentResult ComponentSetTarget(ComponentInstance ci, ComponentInstance target);

// Client side: builds the parameters of a call from its arguments.
template <typename... Args> ComponentResult CallComponent(ComponentInstance ci, SInt16 selector, Args... args)
{
    static_assert(sizeof...(Args) <= kComponentMaxParams, "too many component arguments");
    ComponentParameters p{};
    p.paramSize = UInt8(sizeof...(Args));
    p.what = selector;
    std::size_t i = 0;
    auto put = [&](auto a) {
        if constexpr (std::is_pointer_v<decltype(a)>) {
            p.params[i++] = reinterpret_cast<intptr_t>(a);
        } else {
            p.params[i++] = static_cast<intptr_t>(a);
        }
    };
    (put(args), ...);
    (void)put;
    return CallComponentDispatch(ci, &p);
}

// Component side: calls fn(storage, arguments...) with the arguments taken from
// the parameters; too few arguments is a bad call (paramErr).
namespace ComponentDetail {
template <typename T> T argument(intptr_t v)
{
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(v);
    } else {
        return static_cast<T>(v);
    }
}
template <typename S, typename... A, std::size_t... I>
ComponentResult invoke(ComponentResult (*fn)(S, A...), Handle storage, const ComponentParameters* p,
                       std::index_sequence<I...>)
{
    return fn(reinterpret_cast<S>(storage), argument<A>(p->params[I])...);
}
}  // namespace ComponentDetail

template <typename S, typename... A>
ComponentResult CallComponentFunctionWithStorage(Handle storage, ComponentParameters* params,
                                                 ComponentResult (*fn)(S, A...))
{
    if (params == nullptr || params->paramSize < sizeof...(A)) {
        return paramErr;
    }
    return ComponentDetail::invoke(fn, storage, params, std::index_sequence_for<A...>{});
}
