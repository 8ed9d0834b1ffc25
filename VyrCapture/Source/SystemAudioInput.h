#pragma once

#include "VyrCapture/Source/PortAudioInput.h"
#include "foundation/PthreadMutex.h"

namespace VyrCapture {

// Holds the platform's loop-back device for as long as it lives (a base of
// its own, so that the device exists before the input looks for it).
class LoopbackDeviceHold {
public:
    // Throws SetupException when the loop-back device cannot be made.
    LoopbackDeviceHold();
    ~LoopbackDeviceHold();
    LoopbackDeviceHold(const LoopbackDeviceHold&) = delete;
    LoopbackDeviceHold& operator=(const LoopbackDeviceHold&) = delete;
};

// Records what the computer plays. For the length of a recording the
// loop-back device (two inputs, two outputs; what the output the user listens
// to plays comes back on its inputs) is the default output, a stream at
// 44100 Hz reads its inputs, and a second stream passes the same samples
// through to the previous default output. The two streams are apart so that the recording
// never waits for the output: a duplex stream whose output ran dry on a loaded
// machine stopped delivering input for long stretches. The samples go from
// the one to the other through a short ring that drops the oldest when the
// output falls behind and plays silence when it runs ahead. Stopping, an error
// and the input's end give the default output back.
// On the real hardware the loop-back device is the monitor of the output the
// user listens to and follows the user's choice of output; making it the
// default output stays inside the process and the pass-through plays nothing
// (see AudioHardware::setDefaultOutputDevice), so the machine's sound, the
// server's default output, its outputs' latencies and the programs' streams
// are never touched, any
// number of recorders record side by side and a killed recorder leaves
// nothing to put back.
// The stream runs from prepare to stop, also while paused; what is recorded
// is cut by capture time to the recording's stretches, as a microphone's is,
// so that sound the server hands on late and in blocks lands in the stretch
// it was played in.
// When the loop-back device is the default output already there is no
// pass-through: it would feed the sound back into itself.
class SystemAudioInput : private LoopbackDeviceHold, public PortAudioInput {
public:
    SystemAudioInput();
    ~SystemAudioInput() override;

    // The last device whose name holds "Soundflower" with exactly two inputs
    // and two outputs, or -1.
    static int soundflowerDeviceID();
    // Makes the device at the index of the platform's device list the default
    // output; throws SetupException when it cannot.
    static void switchOutputDevice(unsigned int index);

    void prepareCapture() override;
    void startCapture() override;
    void pauseCapture() override;
    void unpauseCapture() override;
    std::string name() const override { return "SystemAudioInput"; }

    // The PortAudio index of the default output found at prepare; -1 before.
    int previousOutput() const { return m_previousOutput; }

    static int recordCallback(const void* input, void* output, unsigned long frames,
                              const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* userData);
    // The pass-through stream's callback; userData is the ring.
    static int playCallback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                            PaStreamCallbackFlags flags, void* userData);

protected:
    void releaseDevice() override;

private:
    // Gives the default output back when prepare switched it; throws
    // SetupException when it cannot.
    void restoreOutput();
    // Opens and starts the pass-through stream to the previous output;
    // throws SetupException when it cannot.
    void startPassThrough();
    // Aborts and closes the pass-through stream, if any.
    void endPassThrough();
    // Waits, for a few seconds at most, until the loop-back stream's first
    // callback has come.
    void awaitFirstSound();

    int m_previousOutput = -1;
    PthreadMutex m_outputMutex;  // guards m_switched and the token
    bool m_switched = false;
    PlatformAudio::AudioHardware::ListenerToken m_changeToken = 0;
    PthreadMutex m_passThroughMutex;  // guards the stream
    PaStream* m_passThroughStream = nullptr;
    DataBuffer* m_passThroughRing = nullptr;  // lives as long as the input
};

}  // namespace VyrCapture
