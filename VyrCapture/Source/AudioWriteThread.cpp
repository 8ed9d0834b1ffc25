/*
 * Moves captured sound from a ring buffer to a handler on a thread of its own. The thread sleeps
 * until the ring has bytes, then writeBuffer takes at most one chunk and delivers it. Two side
 * queues mark places in the byte stream: SoundGaps says where silence must be put in, StretchEnds
 * where a stretch of the recording ended. Each read stops short of the next mark, so silence and
 * end notices fall between the right bytes. After stop, cleanup empties the ring.
 */
#include "VyrCapture/Source/AudioWriteThread.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "VyrCapture/Source/AudioCaptureHandler.h"
#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/DataBuffer.h"
#include "VyrCapture/Source/StatusLine.h"
#include "VyrCapture/Source/ThreadPriorities.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

bool SoundGaps::push(uint64_t at, uint64_t bytes, double seconds)
{
    const unsigned pushed = m_pushed.load(std::memory_order_relaxed);
    // Both counters only grow, and their unsigned difference is the number of queued gaps. The
    // acquire pairs with the release in pop, so a slot is reused only after the reader has
    // finished with it.
    if (pushed - m_popped.load(std::memory_order_acquire) >= kCapacity) {
        return false;
    }
    m_at[pushed % kCapacity] = at;
    m_bytes[pushed % kCapacity] = bytes;
    m_seconds[pushed % kCapacity] = seconds;
    // Published last: a reader that sees the new count also sees the three values stored above.
    m_pushed.store(pushed + 1, std::memory_order_release);
    return true;
}

bool SoundGaps::front(uint64_t* at, uint64_t* bytes, double* seconds) const
{
    const unsigned popped = m_popped.load(std::memory_order_relaxed);
    if (popped == m_pushed.load(std::memory_order_acquire)) {
        return false;
    }
    *at = m_at[popped % kCapacity];
    *bytes = m_bytes[popped % kCapacity];
    *seconds = m_seconds[popped % kCapacity];
    return true;
}

void SoundGaps::pop()
{
    m_popped.store(m_popped.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void StretchEnds::push(uint64_t at, uint64_t stretch)
{
    PthreadMutex::Lock lock(m_lock);
    m_ends.emplace_back(at, stretch);
}

bool StretchEnds::front(uint64_t* at, uint64_t* stretch) const
{
    // front and pop lock separately, so the entry popped is the one just looked at only while a
    // single thread takes entries out.
    PthreadMutex::Lock lock(m_lock);
    if (m_ends.empty())
        return false;
    *at = m_ends.front().first;
    *stretch = m_ends.front().second;
    return true;
}

void StretchEnds::pop()
{
    PthreadMutex::Lock lock(m_lock);
    if (!m_ends.empty())
        m_ends.pop_front();
}

AudioWriteThread::AudioWriteThread(DataBuffer* buffer, PthreadMutex* wakeMutex, PthreadCondition* wakeCondition,
                                   unsigned chunkSize, SoundDescription** description, AudioCaptureHandler* handler,
                                   AudioInput* input)
    : Thread(15, SCHED_RR), m_buffer(buffer), m_wakeMutex(wakeMutex), m_wakeCondition(wakeCondition),
      m_chunkSize(chunkSize > 0 ? chunkSize : 1), m_description(description), m_handler(handler), m_input(input)
{
    // The chunk size is at least 1, because with 0 the loop in writeSilence would never use up its
    // bytes.
    m_scratch = static_cast<unsigned char*>(std::calloc(m_chunkSize, 1));
    if (m_scratch == nullptr) {
        throw std::bad_alloc();
    }
    if (const char* hold = std::getenv("OSTREL_TEST_SOUND_WRITE_HOLD")) {
        // Text that is not a number, or a negative one, gives 0, which turns the hold off.
        m_holdWhilePausing = std::max(0.0, std::atof(hold));
    }
}

AudioWriteThread::~AudioWriteThread()
{
    std::free(m_scratch);
}

int AudioWriteThread::setCaptureHandler(AudioCaptureHandler* handler)
{
    PthreadMutex::Lock lock(*m_wakeMutex);
    // Refused with 1 while running, as the writing thread uses m_handler without taking this lock.
    if (m_running)
        return 1;
    m_handler = handler;
    return 0;
}

int AudioWriteThread::startWriting()
{
    {
        PthreadMutex::Lock lock(*m_wakeMutex);
        // Set before the thread starts, because run returns at its first check if it finds the
        // flag false. A failed start takes it back.
        m_running = true;
    }
    const int result = start();
    if (result != 0) {
        PthreadMutex::Lock lock(*m_wakeMutex);
        m_running = false;
    }
    return result;
}

void AudioWriteThread::stop()
{
    {
        PthreadMutex::Lock lock(*m_wakeMutex);
        m_running = false;
    }
    m_wakeCondition->notifyOne();
}

bool AudioWriteThread::isCurrentThread() const
{
    // m_inside is tested first: run stores m_self before it sets m_inside, so the id is compared
    // only once it is valid.
    return m_inside.load() && pthread_equal(m_self.load(), pthread_self());
}

void AudioWriteThread::run()
{
    m_self = pthread_self();
    m_inside = true;
    // Named, so that a look at the process's threads tells it apart.
    pthread_setname_np(pthread_self(), "sound-write");
    setCurrentPthreadPriority(ThreadPriorities::systemAudioWrite());
    for (;;) {
        {
            PthreadMutex::Lock lock(*m_wakeMutex);
            // Timed: no signal follows the last callback before a stopped
            // stream (see kLostSignalSeconds).
            while (m_running && m_buffer->bytesAvailable() == 0)
                m_wakeCondition->waitUntil(lock, PthreadCondition::deadlineIn(kLostSignalSeconds));
            // Sound still in the ring is left for cleanup to write.
            if (!m_running)
                return;
        }
        // Called with the wake mutex released, so a slow handler does not hold up whoever needs
        // that mutex.
        writeBuffer();
    }
}

void AudioWriteThread::cleanup()
{
    // Ends even after a failed delivery, since writeBuffer goes on reading bytes and just drops
    // them.
    while (m_buffer->bytesAvailable() > 0) {
        writeBuffer();
    }
    const uint64_t lost = m_buffer->bytesLost();
    if (lost > 0) {
        PlatformFoundation::SystemLog("%s: the audio write thread fell behind; the oldest %" PRIu64
                                      " bytes of sound were dropped",
                                      m_input != nullptr ? m_input->name().c_str() : "audio input", lost);
    }
    m_inside = false;
}

void AudioWriteThread::deliver(unsigned bytes)
{
    try {
        m_handler->audioEvent(m_input, reinterpret_cast<short*>(m_scratch), bytes, m_description);
    } catch (const std::exception& e) {
        // The exception stops here, so it cannot leave the thread. Once the flag is set,
        // writeBuffer hands the handler nothing more.
        m_failed = true;
        if (m_input != nullptr) {
            m_input->deliveryFailed(e.what());
        }
    } catch (...) {
        m_failed = true;
        if (m_input != nullptr) {
            m_input->deliveryFailed("unknown failure");
        }
    }
}

void AudioWriteThread::writeSilence(uint64_t bytes)
{
    // Overwrites the scratch buffer that reads also use, which is why writeBuffer returns right
    // after silence. For 10000 bytes and a chunk of 4096, the pieces are 4096, 4096 and 1808.
    std::memset(m_scratch, 0, m_chunkSize);
    while (bytes > 0 && !m_failed && m_handler != nullptr) {
        const unsigned piece = static_cast<unsigned>(std::min<uint64_t>(bytes, m_chunkSize));
        deliver(piece);
        bytes -= piece;
    }
}

void AudioWriteThread::writeBuffer()
{
    // Bytes the ring dropped count as taken: each mark keeps its place
    // among the bytes written. Read once, so that every mark and gap is
    // measured against the same count.
    const uint64_t taken = m_bytesRead + m_buffer->bytesLost();
    uint64_t end = 0, stretch = 0;
    while (m_stretchEnds != nullptr && m_stretchEnds->front(&end, &stretch) && end <= taken) {
        m_stretchEnds->pop();
        if (!m_failed && m_handler != nullptr) {
            m_handler->stretchEnded(m_input, stretch);
        }
    }
    // A gap stays queued while the ring is empty, so its silence is written only once sound
    // follows it.
    if (m_buffer->bytesAvailable() == 0) {
        return;
    }
    // The read is cut at the nearest mark. With a chunk of 4096, 10000 bytes taken, a stretch end
    // at 12000 and a gap at 11000, most becomes 2000 and then 1000. The next pass writes the
    // silence, and the one after reads up to 12000.
    unsigned most = m_chunkSize;
    if (m_stretchEnds != nullptr && m_stretchEnds->front(&end, &stretch)) {
        most = static_cast<unsigned>(std::min<uint64_t>(most, end - taken));
    }
    uint64_t gapAt = 0, gapBytes = 0;
    double gapSeconds = 0.0;
    if (m_gaps != nullptr && m_gaps->front(&gapAt, &gapBytes, &gapSeconds)) {
        // Bytes the ring dropped count as taken: the gap's place stays
        // where it was among the bytes written.
        const uint64_t at = taken;
        if (gapAt <= at) {
            m_gaps->pop();
            PlatformFoundation::SystemLog("%s: the sound stream handed nothing on for %.2f s (its sound server held "
                                          "it up); silence stands in its place",
                                          m_input != nullptr ? m_input->name().c_str() : "audio input", gapSeconds);
            // Silence is not added to m_bytesRead, because the marks count only bytes that went
            // through the ring.
            writeSilence(gapBytes);
            return;
        }
        most = static_cast<unsigned>(std::min<uint64_t>(most, gapAt - at));
    }
    unsigned got = 0;
    m_buffer->readData(m_scratch, most, &got);
    m_bytesRead += got;
    const uint64_t lost = m_buffer->bytesLost();
    // Logs only when the total has grown since the last report; the status line is printed just
    // for the first loss.
    if (lost != m_reportedLost) {
        if (m_reportedLost == 0)
            printStatusLine("audioDropped");
        PlatformFoundation::SystemLog("%s: the audio write thread fell behind; %" PRIu64
                                      " bytes of sound were dropped so far, the oldest first",
                                      m_input != nullptr ? m_input->name().c_str() : "audio input", lost);
        m_reportedLost = lost;
    }
    if (got == 0 || m_failed || m_handler == nullptr) {
        return;
    }
    deliver(got);
    if (m_holdWhilePausing > 0.0 && !m_failed && m_handler->pauseBufferLength() > 0.0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(m_holdWhilePausing));
    }
}

}  // namespace VyrCapture
