#pragma once

#include <cstdint>

#include "VyrCapture/Source/CaptureHandler.h"
#include "VyrCapture/Source/PlatformMediaTypes.h"

namespace VyrCapture {

class AudioInput;

// A handler that takes audio.
class AudioCaptureHandler : public virtual CaptureHandler {
public:
    ~AudioCaptureHandler() override = default;

    // An audio source is bound to the handler.
    virtual void addInput(AudioInput* input) = 0;
    // A block of PCM samples of that input.
    virtual void audioEvent(AudioInput* input, short* samples, unsigned int count, SoundDescription** description) = 0;
    // An encoded buffer with its packet information, as the audio track's
    // compressed-buffer write takes it.
    virtual void audioEvent(AudioInput* input, short* data, unsigned int size, long* packetInfo, long a, long b,
                            SoundDescription** description) = 0;
    // The input has handed on the last block of its stretch of the recording
    // number `stretch` (see AudioInput::currentStretch), which ended (a pause
    // or the stop): what it hands on from now on belongs to a later one. An
    // input whose sound comes late tells this in order with its blocks, and
    // may tell it while a later stretch is paused already.
    virtual void stretchEnded(AudioInput* input, uint64_t stretch)
    {
        (void)input;
        (void)stretch;
    }
};

}  // namespace VyrCapture
