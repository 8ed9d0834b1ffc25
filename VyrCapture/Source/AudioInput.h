#pragma once

#include <set>
#include <string>

#include "VyrCapture/Source/MediaInput.h"
#include "platform/quicktime/CoreAudioTypes.h"

namespace VyrCapture {

class AudioCaptureHandler;
class CaptureHandler;

// Every audio source of a recording: an input that knows the format of the
// sound it delivers (handlers read it when the input is added to them, to make
// a matching track) and the one handler it delivers to.
class AudioInput : public MediaInput {
public:
    AudioInput(unsigned channels, unsigned sampleRate, unsigned bitsPerChannel, unsigned formatCode);
    // Releases the handler.
    ~AudioInput() override;

    // Stores and retains the handler; the one already set changes nothing.
    // Throws VyrException for null.
    void setCaptureHandler(AudioCaptureHandler* handler);
    void getCaptureHandlers(std::set<CaptureHandler*>* handlers) override;

    unsigned channels() const { return channels_; }
    unsigned sampleRate() const { return sampleRate_; }
    unsigned bitsPerChannel() const { return bitsPerChannel_; }
    unsigned formatCode() const { return formatCode_; }

    // The input's write thread could not hand sound to the handler (the
    // handler threw with the reason). Called on that thread; the input ends
    // through its error path. Here: the reason is logged.
    virtual void deliveryFailed(const std::string& reason);

protected:
    AudioCaptureHandler* captureHandler() const { return handler_; }
    // For inputs that learn their format only after construction.
    void setFormat(unsigned channels, unsigned sampleRate, unsigned bitsPerChannel, unsigned formatCode);

private:
    unsigned sampleRate_;
    unsigned channels_;
    unsigned bitsPerChannel_;
    unsigned formatCode_;
    AudioCaptureHandler* handler_ = nullptr;
};

}  // namespace VyrCapture
