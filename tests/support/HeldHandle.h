// Holds a memory block handle (Handle, SoundDescriptionHandle,
// ImageDescriptionHandle, ...) for a scope and disposes of it at the end, also
// after a failed assertion. It stands for the handle where one is expected.
//
//   const OstrelTest::HeldHandle<SoundDescriptionHandle> pcm(pcmDescription(8000, 1));
//   track->writeBuffer(samples, size, pcm);
#pragma once

#include "platform/quicktime/MacMemory.h"

namespace OstrelTest {

template <class H>
class HeldHandle {
public:
    explicit HeldHandle(H handle) : handle_(handle) {}
    ~HeldHandle() { DisposeHandle(reinterpret_cast<Handle>(handle_)); }
    HeldHandle(const HeldHandle&) = delete;
    HeldHandle& operator=(const HeldHandle&) = delete;

    H get() const { return handle_; }
    operator H() const { return handle_; }

private:
    H handle_;
};

}  // namespace OstrelTest
