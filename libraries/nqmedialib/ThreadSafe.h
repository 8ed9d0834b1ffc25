#pragma once

namespace NqMediaLib {

class ReadWriteMutex;

// An object that can name the reader-writer lock of the project it belongs to.
// Model objects hold their project as boost::weak_ptr<ThreadSafe const>.
class ThreadSafe {
public:
    virtual ~ThreadSafe() = default;
    virtual ReadWriteMutex& mutex() const = 0;
};

}  // namespace NqMediaLib
