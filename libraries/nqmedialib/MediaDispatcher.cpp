/*
 * Recovers a media's concrete kind by trying one dynamic cast after another, and passes the typed
 * pointer to the visitor's overload for that kind.
 */
#include "libraries/nqmedialib/MediaDispatcher.h"

#include "libraries/nqmedialib/Medias.h"
#include "libraries/nqmedialib/VMFile.h"

namespace NqMediaLib {

ConstMediaDispatcher::~ConstMediaDispatcher() = default;

namespace {

// A null media fails the cast like a media of another kind does, so both give false. The overload
// called is picked at compile time from Kind.
template <class Kind> bool dispatchAs(boost::shared_ptr<Media const> const& media, ConstMediaDispatcher& dispatcher)
{
    if (boost::shared_ptr<Kind const> const typed = boost::dynamic_pointer_cast<Kind const>(media)) {
        dispatcher.dispatchMedia(typed);
        return true;
    }
    return false;
}

}  // namespace

void dispatchMedia(boost::shared_ptr<Media const> const& media, ConstMediaDispatcher& dispatcher)
{
    // The || chain stops at the first cast that succeeds, so at most one overload runs.
    dispatchAs<VMFile>(media, dispatcher) || dispatchAs<AMFile>(media, dispatcher) ||
        dispatchAs<IMFile>(media, dispatcher) || dispatchAs<ImageTransition>(media, dispatcher) ||
        dispatchAs<TextBox>(media, dispatcher) || dispatchAs<Callout>(media, dispatcher) ||
        dispatchAs<UnifiedMedia>(media, dispatcher) || dispatchAs<Group>(media, dispatcher) ||
        dispatchAs<Caption>(media, dispatcher);
}

}  // namespace NqMediaLib
