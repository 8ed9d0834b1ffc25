#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "VyrCapture/Source/MonolithicHandler.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "foundation/VyrImage.h"

class CSWFWriter;

namespace VyrCapture {

class SwfSoundConverter;

// The screen writer of SWF recordings: draws each frame's cursor into a copy
// of the frame and hands that to an SWF movie writer, with one frame period of
// sound per frame. The movie streams 16-bit mono samples at 22050 Hz; the
// sound of the one audio input it takes is converted to that format as it
// arrives (SwfSoundConverter), and cut into chunks of one frame period (4410
// bytes at 10 frames per second); a frame waits until the sound of its periods
// is there, so picture and sound stay in step. A frame that stands for several
// periods is followed by repeated frames, each with its chunk of sound. While
// a pause or the stop is under way frames no longer wait: a frame stands for
// the periods whose sound is there (its own block owed when there is none),
// and the sound left when the inputs have paused or stopped pays what is owed
// and goes out with repeats of the last picture. Stopping destroys the writer,
// which writes the movie and merges the player controller into it.
class RealTimeSWFCapture : public MonolithicHandler {
public:
    static constexpr int kChunkSize = 4410;

    // The pixel format, the flag and the string are not used.
    RealTimeSWFCapture(std::string fileName, unsigned width, unsigned height, long keyFrameRate,
                       unsigned long pixelFormat, bool, std::string, bool allowResizing);
    ~RealTimeSWFCapture() override;
    RealTimeSWFCapture(const RealTimeSWFCapture&) = delete;
    RealTimeSWFCapture& operator=(const RealTimeSWFCapture&) = delete;

    // Opens the writer; throws VyrException when the movie's working file
    // cannot be created.
    void startCapture() override;
    void stoppingCapture() override;
    void stopCapture() override;
    double pausingCapture(double seconds) override;
    void pauseCapture(double seconds) override;
    void unpauseCapture() override;
    int32_t getNumScreenFramesWritten() override;
    double maxSecondsRecorded() const override { return 0.0; }
    double minSecondsRecorded() const override { return 0.0; }
    double pauseBufferLength() override { return 0.0; }

    void addInput(VideoEventIssuer*) override {}
    // Takes the input's sound into the movie. Throws VyrException, before the
    // recording is prepared, for a second audio input and for sound whose
    // format cannot be converted (see SwfSoundConverter::problem).
    void addInput(AudioInput* input) override;
    void addInput(CursorInput*) override {}
    // Throws VyrException when the movie reached a limit of the format; the
    // input's error path then ends the recording with what was written.
    void videoEvent(VideoEventIssuer* issuer, CaptureBuffer* buffer) override;
    void videoEvent(VideoEventIssuer*, CompressedCaptureBuffer*) override {}
    void videoEvent(VideoEventIssuer*, unsigned char*, long, long, ImageDescription**) override {}
    void videoEvent(VideoEventIssuer*, CVPixelBufferRef, long long, long long, long, unsigned long,
                    ICMCompressionFrameOptionsRef) override
    {
    }
    void audioEvent(AudioInput* input, short* samples, unsigned int count, SoundDescription** description) override;
    void audioEvent(AudioInput*, short*, unsigned int, long*, long, long, SoundDescription**) override {}
    void cursorEvent(CursorInput*, CaptureBuffer*) override {}
    void mouseEvent(MouseEvent*) override {}

    // Bytes of sound queued in chunks.
    int getListTotalBytesUsed();
    // One line per queued chunk on standard output, then an empty line.
    void printBufferInfo();
    CSWFWriter* writer() const { return m_writer; }

private:
    struct tagSwfAudioBuffer {
        unsigned char* pData;
        int nBytesUsed;
        int sequence;
    };

    // Hands the oldest chunk (or silence when none is queued) to the writer
    // for one frame period. Under the audio lock.
    void writeOneChunk();
    // Writes the sound still queued with repeats of the last picture.
    void flushQueuedSound();
    void checkLimit();

    std::string m_fileName;
    CSWFWriter* m_writer = nullptr;
    unsigned m_width, m_height;
    long m_keyFrameRate;
    int m_audioInputCount = 0;
    // The audio input and the conversion of its sound; used on its delivery
    // thread after addInput.
    AudioInput* m_audioInput = nullptr;
    std::unique_ptr<SwfSoundConverter> m_converter;
    std::vector<uint8_t> m_convertedSound;
    std::list<tagSwfAudioBuffer*> m_chunks;
    PthreadMutex m_audioLock;  // guards m_chunks, the chunk being filled and m_framesWritten
    int m_writeOffset = 0;
    int m_queuedBytes = 0;
    int m_chunkSize = kChunkSize;
    int m_framesWritten = 0;
    int m_chunkNumber = 0;
    // Sound blocks that frames released by a pause or the stop still owe.
    int m_owedBlocks = 0;
    bool m_stopping = false;
    PthreadMutex m_soundMutex;  // guards m_queuedBytes and m_stopping, with m_soundAvailable
    PthreadCondition m_soundAvailable;
    // The frame handed to the writer; used by the frame thread only.
    std::unique_ptr<VyrImage> m_scratch;
};

}  // namespace VyrCapture
