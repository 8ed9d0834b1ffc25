#pragma once

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"
#include "libraries/nqmedialib/ThreadSafe.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <vector>

namespace NqMediaLib {

// A vector that keeps the project read-locked for as long as it exists.
template <class T> class MTVector {
public:
    // Raises NqMediaLibException, before any lock is taken, when the project
    // no longer exists.
    explicit MTVector(boost::weak_ptr<ThreadSafe const> threadSafe)
    {
        boost::shared_ptr<ThreadSafe const> const project = threadSafe.lock();
        if (!project)
            throw NqMediaLibException("the project of this object no longer exists");
        lock.reset(new ReadWriteMutex::ScopedReadLock(project->mutex()));
    }
    MTVector(MTVector const&) = delete;
    MTVector& operator=(MTVector const&) = delete;

    ~MTVector() { lock.reset(); }

    std::vector<T> items;

private:
    boost::shared_ptr<ReadWriteMutex::ScopedReadLock> lock;
};

}  // namespace NqMediaLib
