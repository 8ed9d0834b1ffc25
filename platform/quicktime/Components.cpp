/*
 * Keeps the process-wide list of components and the table of open instances, and routes calls on
 * an instance to its component's entry routine. Opening enters a record in the table and then
 * sends the open selector; closing sends the close selector and then removes the record. A call
 * looks up its instance under the registry lock, lets that lock go, and holds the instance's own
 * lock while the component runs. Shared pointers keep a component alive while instances refer to
 * it, and an instance alive until calls in progress return.
 */
#include "platform/quicktime/Components.h"

#include "platform/quicktime/StandardCompression.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

struct ComponentRecord {
    ComponentDescription description;
    ComponentRoutineUPP entry;
};

// The record's address doubles as the ComponentInstance handle.
struct ComponentInstanceRecord {
    std::shared_ptr<ComponentRecord> component;
    // Passed to the entry routine on each call. Closing does not dispose it, so the component has
    // to release it when it gets the close selector.
    Handle storage = nullptr;
    std::recursive_mutex lock;  // serialises calls on the instance
};

namespace {

struct Registry {
    std::mutex lock;                                           // guards components and instances
    std::vector<std::shared_ptr<ComponentRecord>> components;  // registration order
    std::map<ComponentInstance, std::shared_ptr<ComponentInstanceRecord>> instances;
};

Registry& registry()
{
    static Registry* r = new Registry;  // never destroyed: instances may outlive static destruction
    return *r;
}

// A zero field in want matches anything, and flags are compared only under want's mask: with mask
// 6 and flags 2, a component with flags 10 matches and one with flags 6 does not.
bool matches(const ComponentDescription& have, const ComponentDescription* want)
{
    if (want == nullptr) {
        return true;
    }
    if (want->componentType != 0 && want->componentType != have.componentType) {
        return false;
    }
    if (want->componentSubType != 0 && want->componentSubType != have.componentSubType) {
        return false;
    }
    if (want->componentManufacturer != 0 && want->componentManufacturer != have.componentManufacturer) {
        return false;
    }
    return (have.componentFlags & want->componentFlagsMask) == (want->componentFlags & want->componentFlagsMask);
}

// Compares addresses without dereferencing c, so a null or unregistered handle simply gives null.
std::shared_ptr<ComponentRecord> findRegistered(Component c)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (const auto& p : r.components) {
        if (p.get() == c) {
            return p;
        }
    }
    return nullptr;
}

// Returns a shared pointer so that the record outlives a close made by another thread while the
// caller is still using it.
std::shared_ptr<ComponentInstanceRecord> findInstance(ComponentInstance ci)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.instances.find(ci);
    return it == r.instances.end() ? nullptr : it->second;
}

ComponentResult callEntry(ComponentInstanceRecord& inst, ComponentParameters* params)
{
    // The registry lock is not held here, so the component may open, find or register components
    // from inside its routine. The lock is recursive because a delegate may call back into the
    // same instance on this thread.
    std::lock_guard<std::recursive_mutex> g(inst.lock);
    return inst.component->entry(params, inst.storage);
}

}  // namespace

// Duplicates are not detected: registering the same description twice gives two components with
// different handles.
Component RegisterComponent(ComponentDescription* cd, ComponentRoutineUPP entry, SInt16, Handle, Handle, Handle)
{
    if (cd == nullptr || entry == nullptr) {
        return nullptr;
    }
    auto rec = std::make_shared<ComponentRecord>();
    rec->description = *cd;
    rec->entry = entry;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.components.push_back(rec);
    return rec.get();
}

OSErr UnregisterComponent(Component c)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = std::find_if(r.components.begin(), r.components.end(), [c](const auto& p) { return p.get() == c; });
    if (it == r.components.end()) {
        return invalidComponentID;
    }
    // Open instances keep their component alive until they are closed.
    r.components.erase(it);
    return noErr;
}

Component FindNextComponent(Component previous, ComponentDescription* looking)
{
    // The platform's own components are there before anything is looked up.
    RegisterStandardCompressionComponents();
    // Locked only after the registration above, because RegisterComponent takes this same mutex
    // and it is not recursive.
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.components.begin();
    if (previous != nullptr) {
        it = std::find_if(r.components.begin(), r.components.end(),
                          [previous](const auto& p) { return p.get() == previous; });
        // A previous component that is no longer registered ends the walk instead of restarting
        // it.
        if (it == r.components.end()) {
            return nullptr;
        }
        ++it;
    }
    for (; it != r.components.end(); ++it) {
        if (matches((*it)->description, looking)) {
            return it->get();
        }
    }
    return nullptr;
}

OSErr GetComponentInfo(Component c, ComponentDescription* cd, Handle, Handle, Handle)
{
    auto rec = findRegistered(c);
    if (!rec) {
        return invalidComponentID;
    }
    if (cd != nullptr) {
        *cd = rec->description;
    }
    return noErr;
}

OSErr OpenAComponent(Component c, ComponentInstance* ci)
{
    if (ci == nullptr) {
        return paramErr;
    }
    *ci = nullptr;
    auto rec = findRegistered(c);
    if (!rec) {
        return invalidComponentID;
    }
    std::shared_ptr<ComponentInstanceRecord> inst(new (std::nothrow) ComponentInstanceRecord);
    if (!inst) {
        return memFullErr;
    }
    inst->component = rec;
    ComponentInstance handle = inst.get();
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        // The instance must be in the table before the open call, since the component may call
        // SetComponentInstanceStorage from its open routine, and that looks the handle up.
        r.instances[handle] = inst;
    }
    ComponentParameters open{};
    open.paramSize = 1;
    open.what = kComponentOpenSelect;
    open.params[0] = reinterpret_cast<intptr_t>(handle);
    const ComponentResult err = callEntry(*inst, &open);
    if (err != noErr) {
        // The close call's own result is dropped so that the caller sees why opening failed.
        CloseComponent(handle);
        return OSErr(err);
    }
    *ci = handle;
    return noErr;
}

ComponentInstance OpenComponent(Component c)
{
    ComponentInstance ci = nullptr;
    // The error can be ignored because OpenAComponent leaves ci null on failure.
    OpenAComponent(c, &ci);
    return ci;
}

OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType, ComponentInstance* ci)
{
    if (ci == nullptr) {
        return paramErr;
    }
    *ci = nullptr;
    // Manufacturer, flags and mask are 0, so the first registered component with this type and
    // subtype wins.
    ComponentDescription want{componentType, componentSubType, 0, 0, 0};
    Component c = FindNextComponent(nullptr, &want);
    if (c == nullptr) {
        return invalidComponentID;
    }
    return OpenAComponent(c, ci);
}

ComponentInstance OpenDefaultComponent(OSType componentType, OSType componentSubType)
{
    ComponentInstance ci = nullptr;
    OpenADefaultComponent(componentType, componentSubType, &ci);
    return ci;
}

OSErr CloseComponent(ComponentInstance ci)
{
    auto inst = findInstance(ci);
    if (!inst) {
        // Narrowing to 16 bits keeps the low half: 0x80008001 becomes -32767.
        return OSErr(badComponentInstance);
    }
    ComponentParameters close{};
    close.paramSize = 1;
    close.what = kComponentCloseSelect;
    close.params[0] = reinterpret_cast<intptr_t>(ci);
    const ComponentResult err = callEntry(*inst, &close);
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // The instance goes away even when the component answered the close with an error. The local
    // shared pointer keeps the record valid until this function returns.
    r.instances.erase(ci);
    return OSErr(err);
}

Handle GetComponentInstanceStorage(ComponentInstance ci)
{
    auto inst = findInstance(ci);
    return inst ? inst->storage : nullptr;
}

void SetComponentInstanceStorage(ComponentInstance ci, Handle storage)
{
    auto inst = findInstance(ci);
    if (inst) {
        std::lock_guard<std::recursive_mutex> g(inst->lock);
        inst->storage = storage;
    }
}

OSErr GetComponentResource(Component, OSType, SInt16, Handle* resource)
{
    if (resource != nullptr) {
        *resource = nullptr;
    }
    return resNotFound;
}

OSErr GetComponentResource(ComponentInstance, OSType, SInt16, Handle* resource)
{
    if (resource != nullptr) {
        *resource = nullptr;
    }
    return resNotFound;
}

ComponentResult CallComponentDispatch(ComponentInstance ci, ComponentParameters* params)
{
    if (params == nullptr) {
        return paramErr;
    }
    auto inst = findInstance(ci);
    if (!inst) {
        return badComponentInstance;
    }
    return callEntry(*inst, params);
}

// The same record is passed on, so selector and arguments stay as they were; only the storage
// changes, to that of ci.
ComponentResult DelegateComponentCall(ComponentParameters* originalParams, ComponentInstance ci)
{
    return CallComponentDispatch(ci, originalParams);
}

ComponentResult CallComponentCanDo(ComponentInstance ci, SInt16 selector)
{
    return CallComponent(ci, kComponentCanDoSelect, selector);
}

ComponentResult GetComponentVersion(ComponentInstance ci)
{
    return CallComponent(ci, kComponentVersionSelect);
}

ComponentResult ComponentSetTarget(ComponentInstance ci, ComponentInstance target)
{
    return CallComponent(ci, kComponentTargetSelect, target);
}
