#pragma once

#include "VyrCapture/Source/MetadataPoller.h"
#include "platform/foundation/CGGeometry.h"

namespace VyrCapture {

// Samples the frame of the front application's front window into
// "frontmost.dat" at every poll; every slot is written.
class FrontMostWindowPoller : public MetadataPoller<FrontMostWindowPoller, CGRect> {
public:
    FrontMostWindowPoller() = default;
    void poll(double rate) override;
};

}  // namespace VyrCapture
