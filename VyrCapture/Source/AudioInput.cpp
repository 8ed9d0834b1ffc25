#include "VyrCapture/Source/AudioInput.h"

#include "VyrCapture/Source/AudioCaptureHandler.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

AudioInput::AudioInput(unsigned channels, unsigned sampleRate, unsigned bitsPerChannel, unsigned formatCode)
    : sampleRate_(sampleRate), channels_(channels), bitsPerChannel_(bitsPerChannel), formatCode_(formatCode)
{
}

AudioInput::~AudioInput()
{
    if (handler_ != nullptr) {
        handler_->release();
    }
}

void AudioInput::setCaptureHandler(AudioCaptureHandler* handler)
{
    if (handler == nullptr) {
        throw VyrException("Setting MediaInput's capture handler to NULL.");
    }
    if (handler == handler_) {
        return;
    }
    handler->retain();
    if (handler_ != nullptr) {
        handler_->release();
    }
    handler_ = handler;
}

void AudioInput::getCaptureHandlers(std::set<CaptureHandler*>* handlers)
{
    handlers->insert(handler_);
}

void AudioInput::deliveryFailed(const std::string& reason)
{
    PlatformFoundation::SystemLog("%s: the sound could not be written: %s", name().c_str(), reason.c_str());
}

void AudioInput::setFormat(unsigned channels, unsigned sampleRate, unsigned bitsPerChannel, unsigned formatCode)
{
    channels_ = channels;
    sampleRate_ = sampleRate;
    bitsPerChannel_ = bitsPerChannel;
    formatCode_ = formatCode;
}

}  // namespace VyrCapture
