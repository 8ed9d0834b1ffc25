#pragma once

#include <cstdint>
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

    unsigned channels() const { return m_channels; }
    unsigned sampleRate() const { return m_sampleRate; }
    unsigned bitsPerChannel() const { return m_bitsPerChannel; }
    unsigned formatCode() const { return m_formatCode; }

    // The input's write thread could not hand sound to the handler (the
    // handler threw with the reason). Called on that thread; the input ends
    // through its error path. Here: the reason is logged.
    virtual void deliveryFailed(const std::string& reason);
    // The number of the stretch of the recording that the input records (or
    // recorded last, while paused): 0 from the start, one more at each
    // resume. An input that tells its handler where its stretches end
    // (AudioCaptureHandler::stretchEnded) names them by it; here always 0.
    virtual uint64_t currentStretch() const { return 0; }

protected:
    // The process was connected to the sound server and is no more (the
    // server went away).
    static bool soundServerGone();
    // The failure reason of a handler that could not write the sound.
    void noteDeliveryFailure(const std::string& reason);
    AudioCaptureHandler* captureHandler() const { return m_handler; }
    // For inputs that learn their format only after construction.
    void setFormat(unsigned channels, unsigned sampleRate, unsigned bitsPerChannel, unsigned formatCode);

private:
    unsigned m_sampleRate;
    unsigned m_channels;
    unsigned m_bitsPerChannel;
    unsigned m_formatCode;
    AudioCaptureHandler* m_handler = nullptr;
};

}  // namespace VyrCapture
