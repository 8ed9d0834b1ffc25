#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>

#include "VyrCapture/Source/PlatformMediaTypes.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "foundation/Thread.h"

namespace VyrCapture {

class AudioCaptureHandler;
class AudioInput;
class DataBuffer;

// Silence that stands for sound a stream did not hand on (a sound server that
// stalled), at its place among the bytes written into the ring: the callback
// marks it, the write thread hands it on there. The callback never waits.
class SoundGaps {
public:
    // On the callback's thread: `bytes` of silence (`seconds` long) before
    // the ring's byte `at` (counting every byte ever written into it). False
    // when too many gaps wait; that one is then left out.
    bool push(uint64_t at, uint64_t bytes, double seconds);
    // On the write thread: the oldest gap that waits; false when none does.
    bool front(uint64_t* at, uint64_t* bytes, double* seconds) const;
    void pop();

private:
    static constexpr unsigned kCapacity = 16;
    uint64_t m_at[kCapacity] = {};
    uint64_t m_bytes[kCapacity] = {};
    double m_seconds[kCapacity] = {};
    std::atomic<unsigned> m_pushed{0};
    std::atomic<unsigned> m_popped{0};
};

// Where in the ring's bytes the input's stretches of recording ended (a
// pause or the stop), each with its stretch's number: marked by the callback,
// or by the input as it begins the next stretch; the write thread tells the
// handler there. Guarded by a lock of its own, which the callback holds only
// to note one position.
class StretchEnds {
public:
    // The stretch numbered `stretch` ended before the ring's byte `at`
    // (counting every byte ever written into it).
    void push(uint64_t at, uint64_t stretch);
    // The oldest end not told yet; false when none waits.
    bool front(uint64_t* at, uint64_t* stretch) const;
    void pop();

private:
    mutable PthreadMutex m_lock;
    std::deque<std::pair<uint64_t, uint64_t>> m_ends;
};

// Hands what an audio callback put into a ring to the input's handler, in
// chunks of at most the chunk size, on a thread of its own (priority 15,
// SCHED_RR, then the "systemAudioWrite" priority). It wakes on the input's
// condition, which the callback signals without the wake mutex; a signal lost
// between the thread's check and its wait is made up for by the next one, or
// within kLostSignalSeconds. When stopped it first delivers everything still
// in the ring.
//
// The ring, the wake mutex and condition and the sound description belong to
// the input, which destroys them after the thread. A handler that throws
// fails the delivery: the input is told once (AudioInput::deliveryFailed) and
// later sound is read and dropped.
//
// Sound is never lost silently: when the ring overflowed (the thread fell
// behind its callback and the oldest sound made room for the newest), the
// next chunk it hands on says so in the log with the bytes dropped so far,
// and the first time in a recording also on the status line ("%audioDropped").
class AudioWriteThread : public Thread {
public:
    AudioWriteThread(DataBuffer* buffer, PthreadMutex* wakeMutex, PthreadCondition* wakeCondition, unsigned chunkSize,
                     SoundDescription** description, AudioCaptureHandler* handler, AudioInput* input);
    ~AudioWriteThread() override;

    // While the loop runs it changes nothing and returns 1; otherwise stores
    // the handler (not retained) and returns 0.
    int setCaptureHandler(AudioCaptureHandler* handler);
    // Marks the loop running, then starts the thread, so that a stop right
    // after is never missed; returns Thread::start's result.
    int startWriting();
    // Asks the loop to end; harmless when it never ran or ended already.
    void stop();
    // One chunk from the ring to the handler, or the silence of a gap that
    // comes first; nothing when the ring is empty.
    void writeBuffer();
    // True on the thread itself while it runs.
    bool isCurrentThread() const;
    // The gaps the callback marks among the ring's bytes (not owned; before
    // startWriting): each becomes that much silence at its place.
    void setGaps(SoundGaps* gaps) { m_gaps = gaps; }
    // The ends of the input's stretches among the ring's bytes (not owned;
    // before startWriting): the handler is told of each where it lies.
    void setStretchEnds(StretchEnds* ends) { m_stretchEnds = ends; }

    void run() override;
    void cleanup() override;

    // How long sound put in the ring waits at most when its signal was
    // lost: well inside a screen frame.
    static constexpr double kLostSignalSeconds = 0.02;

private:
    // Hands the first `bytes` of the scratch buffer to the handler; a failure
    // is the input's, and ends the handing on.
    void deliver(unsigned bytes);
    // Hands `bytes` of silence to the handler, in chunks.
    void writeSilence(uint64_t bytes);

    DataBuffer* m_buffer;
    PthreadMutex* m_wakeMutex;  // guards m_running and the setting of m_handler, with m_wakeCondition
    PthreadCondition* m_wakeCondition;
    unsigned m_chunkSize;
    SoundDescription** m_description;
    AudioCaptureHandler* m_handler;
    AudioInput* m_input;
    unsigned char* m_scratch;
    SoundGaps* m_gaps = nullptr;
    StretchEnds* m_stretchEnds = nullptr;
    uint64_t m_bytesRead = 0;     // the write thread's own: every byte it took from the ring
    uint64_t m_reportedLost = 0;  // the write thread's own
    // For tests: how long the thread waits each time it has handed on sound
    // that its handler holds for a pause under way, as a busy machine may
    // hold it right then: the pause goes ahead meanwhile and what the
    // input brought after the pause's time waits in the ring
    // ($OSTREL_TEST_SOUND_WRITE_HOLD, in seconds; 0 without it).
    double m_holdWhilePausing = 0.0;
    bool m_running = false;  // guarded by the wake mutex
    bool m_failed = false;   // only on the thread
    std::atomic<pthread_t> m_self{};
    std::atomic<bool> m_inside{false};
};

}  // namespace VyrCapture
