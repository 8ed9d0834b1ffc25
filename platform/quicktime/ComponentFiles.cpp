/*
 * Loads a shared library and registers the components listed by its ComponentFileEntries function,
 * all of them or none.
 */
#include "platform/quicktime/CFURL.h"
#include "platform/quicktime/Components.h"

#include <dlfcn.h>

#include <mutex>
#include <set>
#include <vector>

OSErr RegisterComponentFileRef(const FSRef* ref, SInt16 global)
{
    // The reference holds an absolute path, so the loader never searches its
    // library folders for the file.
    if (ref == nullptr || ref->path.empty() || ref->path[0] != '/')
        return paramErr;
    static std::mutex lock;
    static std::set<void*> registered;
    std::lock_guard<std::mutex> guard(lock);

    // RTLD_NOW makes unresolved functions fail here instead of during a later component call.
    void* library = ::dlopen(ref->path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return resFNotFound;
    // dlopen returns the same handle for a library already loaded, so a file is registered once.
    if (registered.count(library) != 0) {
        ::dlclose(library);  // only gives back the reference this call took
        return noErr;
    }
    auto list = reinterpret_cast<ComponentFileEntriesProc>(::dlsym(library, "ComponentFileEntries"));
    const ComponentFileEntry* entries = nullptr;
    const int count = list != nullptr ? list(&entries) : 0;
    if (count <= 0 || entries == nullptr) {
        ::dlclose(library);
        return resFNotFound;
    }
    std::vector<Component> made;
    for (int i = 0; i < count; ++i) {
        ComponentDescription description = entries[i].description;
        Component component = RegisterComponent(&description, entries[i].entry, global, nullptr, nullptr, nullptr);
        if (component == nullptr) {
            // Unregister before dlclose, since the entry points lie in the library's code.
            for (Component c : made)
                UnregisterComponent(c);
            ::dlclose(library);
            return invalidComponentID;
        }
        made.push_back(component);
    }
    // The library stays open from here on, because the registered components run its code.
    registered.insert(library);
    return noErr;
}
