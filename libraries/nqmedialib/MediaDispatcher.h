#pragma once

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {

class Media;
class VMFile;
class AMFile;
class IMFile;
class ImageTransition;
class TextBox;
class Callout;
class UnifiedMedia;
class Group;
class Caption;

// A visitor over the kinds of media: dispatchMedia (below) calls the one
// operation for the media's own kind.
class ConstMediaDispatcher {
public:
    virtual ~ConstMediaDispatcher();
    virtual void dispatchMedia(boost::shared_ptr<VMFile const> media) = 0;
    virtual void dispatchMedia(boost::shared_ptr<AMFile const> media) = 0;
    virtual void dispatchMedia(boost::shared_ptr<IMFile const> media) = 0;
    virtual void dispatchMedia(boost::shared_ptr<ImageTransition const> media) = 0;
    virtual void dispatchMedia(boost::shared_ptr<TextBox const> media) = 0;
    virtual void dispatchMedia(boost::shared_ptr<Callout const> media) = 0;
    virtual void dispatchMedia(boost::shared_ptr<UnifiedMedia const> media) = 0;
    virtual void dispatchMedia(boost::shared_ptr<Group const> media) = 0;
    virtual void dispatchMedia(boost::shared_ptr<Caption const> media) = 0;
};

// Hands the media to the dispatcher's operation for its kind; a media of
// another kind (or none) calls nothing.
void dispatchMedia(boost::shared_ptr<Media const> const& media, ConstMediaDispatcher& dispatcher);

}  // namespace NqMediaLib
