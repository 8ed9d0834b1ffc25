/*
 * Keeps an audio source's format and holds one reference to the handler it delivers to, from
 * setCaptureHandler until a replacement or the destructor. A failed delivery is logged and then
 * stored as the input's failure reason.
 */
#include "VyrCapture/Source/AudioInput.h"

#include "VyrCapture/Source/AudioCaptureHandler.h"
#include "foundation/VyrException.h"
#include "platform/audio/SoundServer.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

AudioInput::AudioInput(unsigned channels, unsigned sampleRate, unsigned bitsPerChannel, unsigned formatCode)
    : m_sampleRate(sampleRate), m_channels(channels), m_bitsPerChannel(bitsPerChannel), m_formatCode(formatCode)
{
}

AudioInput::~AudioInput()
{
    if (m_handler != nullptr) {
        m_handler->release();
    }
}

void AudioInput::setCaptureHandler(AudioCaptureHandler* handler)
{
    if (handler == nullptr) {
        throw VyrException("Setting MediaInput's capture handler to NULL.");
    }
    // Setting the same handler again must not retain it twice, because the destructor releases it
    // once.
    if (handler == m_handler) {
        return;
    }
    // The new handler is retained before the old one is released, so a release that destroys the
    // old one cannot take the new one with it.
    handler->retain();
    if (m_handler != nullptr) {
        m_handler->release();
    }
    m_handler = handler;
}

void AudioInput::getCaptureHandlers(std::set<CaptureHandler*>* handlers)
{
    handlers->insert(m_handler);
}

void AudioInput::deliveryFailed(const std::string& reason)
{
    PlatformFoundation::SystemLog("%s: the sound could not be written: %s", name().c_str(), reason.c_str());
    noteDeliveryFailure(reason);
}

void AudioInput::noteDeliveryFailure(const std::string& reason)
{
    // The writer's own words (a full disk, say) reach the user.
    setFailureReason("the sound could not be written: " + PlatformFoundation::withoutTrailingBlanks(reason));
}

bool AudioInput::soundServerGone()
{
    // The last state the connection saw: asks the server nothing, so a
    // server that stalled holds nobody up here.
    return !PlatformAudio::SoundServer::instance().state().connected;
}

void AudioInput::setFormat(unsigned channels, unsigned sampleRate, unsigned bitsPerChannel, unsigned formatCode)
{
    // Only stores the values: a handler that has already read the old format is not told.
    m_channels = channels;
    m_sampleRate = sampleRate;
    m_bitsPerChannel = bitsPerChannel;
    m_formatCode = formatCode;
}

}  // namespace VyrCapture
