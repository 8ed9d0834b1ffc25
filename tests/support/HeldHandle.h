// Holds a memory block handle (Handle, SoundDescriptionHandle,
// ImageDescriptionHandle, ...) for a scope and disposes of it at the end, also
// after a failed assertion. It stands for the handle where one is expected.
//
//   const OstrelTest::HeldHandle<SoundDescriptionHandle> pcm(pcmDescription(8000, 1));
//   track->writeBuffer(samples, size, pcm);
#pragma once

#include "platform/quicktime/MacMemory.h"

namespace OstrelTest {

template <class H> class HeldHandle {
public:
    explicit HeldHandle(H handle) : m_handle(handle) {}
    ~HeldHandle() { DisposeHandle(reinterpret_cast<Handle>(m_handle)); }
    HeldHandle(const HeldHandle&) = delete;
    HeldHandle& operator=(const HeldHandle&) = delete;

    H get() const { return m_handle; }
    operator H() const { return m_handle; }

private:
    H m_handle;
};

}  // namespace OstrelTest
