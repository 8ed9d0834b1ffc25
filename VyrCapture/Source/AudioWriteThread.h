#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "VyrCapture/Source/PlatformMediaTypes.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "foundation/Thread.h"

namespace VyrCapture {

class AudioCaptureHandler;
class AudioInput;
class DataBuffer;

// Hands what an audio callback put into a ring to the input's handler, in
// chunks of at most the chunk size, on a thread of its own (priority 15,
// SCHED_RR, then the "systemAudioWrite" priority). It wakes on the input's
// condition, which the callback signals without the wake mutex; a signal lost
// between the thread's check and its wait is made up for by the next one. When
// stopped it first delivers everything still in the ring.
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
    // One chunk from the ring to the handler; nothing when the ring is empty.
    void writeBuffer();
    // True on the thread itself while it runs.
    bool isCurrentThread() const;

    void run() override;
    void cleanup() override;

private:
    DataBuffer* m_buffer;
    PthreadMutex* m_wakeMutex;  // guards m_running and the setting of m_handler, with m_wakeCondition
    PthreadCondition* m_wakeCondition;
    unsigned m_chunkSize;
    SoundDescription** m_description;
    AudioCaptureHandler* m_handler;
    AudioInput* m_input;
    unsigned char* m_scratch;
    uint64_t m_reportedLost = 0;  // the write thread's own
    bool m_running = false;       // guarded by the wake mutex
    bool m_failed = false;        // only on the thread
    std::atomic<pthread_t> m_self{};
    std::atomic<bool> m_inside{false};
};

}  // namespace VyrCapture
