#pragma once

#include <string>

namespace NqMediaLib {

// A model object that stands for a file on disk.
class FileRepresentation {
public:
    virtual ~FileRepresentation() = default;
    virtual std::string fileName() const = 0;
};

}  // namespace NqMediaLib
