#pragma once

namespace NqMediaLib {

// Told how far a long operation (reading a project file) has come, as a
// fraction from 0 to 1.
class ProgressHandler {
public:
    virtual ~ProgressHandler() = default;
    virtual void updateProgress(double progress) = 0;
};

}  // namespace NqMediaLib
