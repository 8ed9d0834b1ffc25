// A component file for the registry's tests: one component of type 'tcmp'
// that answers its version.
#include "platform/quicktime/Components.h"

namespace {

ComponentResult dispatch(ComponentParameters* params, Handle)
{
    switch (params->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
        return noErr;
    case kComponentVersionSelect:
        return 0x00010002;
    default:
        return badComponentSelector;
    }
}

const ComponentFileEntry kEntries[] = {
    {{FourCC("tcmp"), FourCC("file"), FourCC("test"), 0, 0}, dispatch},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int ComponentFileEntries(const ComponentFileEntry** entries)
{
    *entries = kEntries;
    return 1;
}
