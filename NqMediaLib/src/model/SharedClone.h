#pragma once

#include "libraries/nqmedialib/Media.h"

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {

// Copies a media into a new shared pointer (which also links the copy's
// shared-from-this) and tells the source about its copy. The result is empty
// when the copy is not a T; such a copy is freed.
template <class T> boost::shared_ptr<T> sharedClone(boost::shared_ptr<T> source)
{
    DecoratedCloneable<Media>& cloneable = static_cast<Media&>(*source);
    Cloneable* const copy = cloneable.clone();
    T* const typed = dynamic_cast<T*>(copy);
    if (copy && !typed)
        delete copy;
    boost::shared_ptr<T> const result(typed);
    cloneable.setupSharedClone(boost::shared_ptr<Media>(result));
    return result;
}

}  // namespace NqMediaLib
