#pragma once

#include <boost/rational.hpp>

#include <cstdint>

namespace NqMediaLib {

// What knows the project's edit rate: the ticks per second of every model time.
class ProjectEditRate {
public:
    typedef boost::rational<std::uint32_t> EditRate;

    virtual ~ProjectEditRate() = default;
    virtual EditRate editRate() const = 0;
};

}  // namespace NqMediaLib
