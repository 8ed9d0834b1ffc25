#pragma once

#include "platform/nqmedialib/Cloneable.h"
#include "platform/nqmedialib/NqObject.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

namespace NqMediaLib {

// A cloneable object that is told about each copy of it once the copy is
// held by a shared pointer.
template <class T>
class DecoratedCloneable : public Cloneable {
public:
    ~DecoratedCloneable() override = default;
    Cloneable* clone() const override = 0;
    virtual void setupSharedClone(boost::shared_ptr<T> clone) = 0;
};

// The base of everything a track holds.
class Media : public virtual NqObject, public DecoratedCloneable<Media>, public boost::enable_shared_from_this<Media> {
public:
    Media() = default;
    Media(Media const& other) : NqObject(other), DecoratedCloneable<Media>(), boost::enable_shared_from_this<Media>() {}
    ~Media() override;
};

class AudioMedia : public virtual Media {
public:
    ~AudioMedia() override;
};

class VisualMedia : public virtual Media {
public:
    ~VisualMedia() override;
};

} // namespace NqMediaLib
