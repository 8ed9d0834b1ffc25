#include "VyrCapture/Source/WavCaptureHandler.h"

#include <audiofile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/StatusLine.h"
#include "foundation/PthreadMutex.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"
#include "platform/quicktime/MacMemory.h"

namespace VyrCapture {

const double s_syncDelta = 0.5;

namespace {

const double kRate = 44100.0;
const unsigned kBytesPerFrame = 8;
const double kLimitSeconds = 6057.0;

// What libaudiofile last said on this thread: it reports a failure through
// its error handler (by default a line on standard error, "Audio File
// Library: unable to write data (disk full) ...") and leaves errno unset; the
// handler reports the failure itself, in its own words.
thread_local std::string t_libraryError;

void keepLibraryError(long, const char* text)
{
    t_libraryError = text != nullptr ? text : "";
}

// The library's messages go to keepLibraryError from the first handler on.
void quietLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { afSetErrorHandler(keepLibraryError); });
}

// Before a call of the library: no error from an earlier one is taken for
// its own.
void beginLibraryCall()
{
    errno = 0;
    t_libraryError.clear();
}

// errno after a call of the library that failed, else the error its message
// names (a full disk), else 0.
int errorOfLibraryCall(int error)
{
    if (error == 0 && t_libraryError.find("disk full") != std::string::npos) {
        return ENOSPC;
    }
    return error;
}

double secondsOf(unsigned bytes)
{
    return static_cast<double>(bytes / kBytesPerFrame) / kRate;
}

// Sound held back while a pause is negotiated, with private copies of the
// samples and of the sound description.
class QueuedAudioEvent {
public:
    QueuedAudioEvent(const short* samples, unsigned bytes, SoundDescription** description) : m_bytes(bytes)
    {
        m_samples = std::malloc(bytes > 0 ? bytes : 1);
        if (m_samples == nullptr) {
            throw std::bad_alloc();
        }
        std::memcpy(m_samples, samples, bytes);
        if (description != nullptr) {
            const long size = GetHandleSize(reinterpret_cast<Handle>(description));
            m_description = NewHandle(size);
            if (m_description != nullptr && size > 0) {
                std::memcpy(*m_description, *description, static_cast<size_t>(size));
            }
        }
    }
    ~QueuedAudioEvent()
    {
        std::free(m_samples);
        DisposeHandle(m_description);
    }
    QueuedAudioEvent(const QueuedAudioEvent&) = delete;
    QueuedAudioEvent& operator=(const QueuedAudioEvent&) = delete;

    const void* samples() const { return m_samples; }
    unsigned bytes() const { return m_bytes; }

private:
    void* m_samples;
    unsigned m_bytes;
    Handle m_description = nullptr;
};

}  // namespace

struct WavCaptureHandler::Private {
    int inputCount = 0;
    AFfilehandle file = AF_NULL_FILEHANDLE;
    std::string path;
    std::atomic<double> secondsWritten{0.0};
    unsigned long long framesWritten = 0;  // under the lock
    PthreadMutex lock;                     // guards the file, the pause queue and the limit
    bool pausing = false;
    std::list<QueuedAudioEvent> queue;
    double limit = kLimitSeconds;
    bool limitNotReported = true;
    // Seconds written when the header was last brought up to date.
    double syncedSeconds = 0.0;
    // Frames written past the last pause's time (the sound ran ahead of the
    // recorded time before the pause was asked for): as many are left out
    // at the beginning of the next stretch, so that the file keeps with the
    // recorded time over any number of pauses.
    unsigned long framesAhead = 0;
    // The stretch that the pause being negotiated (or the last one) ends,
    // by its number; whether the input told that it ended while the pause
    // was negotiated (what it handed on of it is in the queue); after the
    // pause, what it hands on until it tells so is of the stretch that
    // ended, past the pause time. The end of an earlier stretch that the
    // input tells late (its sound came late) is not this one's.
    uint64_t pausedStretch = 0;
    bool stretchEndedWhilePausing = false;
    bool leavingOut = false;
    uint64_t leavingOutUntilEndOf = 0;  // the stretch whose end ends the leaving out
    bool failed = false;
    // Told when a write fails outside an audio event (not retained: the
    // recorder holds its inputs while it drives the handler).
    std::vector<AudioInput*> inputs;

    // Writes whole frames of n bytes; throws VyrException when the file
    // takes fewer. A long piece of sound (the write thread held up on a busy
    // machine hands on seconds at once) is written in parts of at most
    // s_syncDelta, the header brought up to date between them, so that the
    // header never lags the sound in the file by a second. Lock held.
    void write(const void* samples, unsigned n)
    {
        const AFframecount most = static_cast<AFframecount>(s_syncDelta * kRate);
        const char* from = static_cast<const char*>(samples);
        for (AFframecount left = n / kBytesPerFrame; left > 0 && !failed;) {
            const AFframecount frames = std::min(left, most);
            beginLibraryCall();
            const AFframecount written = afWriteFrames(file, AF_DEFAULT_TRACK, from, static_cast<int>(frames));
            if (written > 0) {
                framesWritten += static_cast<unsigned long long>(written);
                secondsWritten = static_cast<double>(framesWritten) / kRate;
            }
            if (written != frames) {
                fail("the sound cannot be written to ");
            }
            left -= frames;
            from += frames * kBytesPerFrame;
            if (left > 0) {
                syncWhenDue();
            }
        }
    }

    // Brings the header up to date once s_syncDelta seconds were written
    // since its last update, so that it never says much less than the file
    // holds. Lock held.
    void syncWhenDue()
    {
        const double seconds = secondsWritten.load();
        if (failed || seconds - syncedSeconds < s_syncDelta) {
            return;
        }
        beginLibraryCall();
        if (afSyncFile(file) != 0) {
            fail("the header cannot be written to ");
        }
        syncedSeconds = seconds;
    }

    // Leaves out the frames written ahead of the last pause from the
    // beginning of the samples; returns the bytes that remain. Lock held.
    unsigned skipAhead(const short** samples, unsigned n)
    {
        const unsigned long frames = n / kBytesPerFrame;
        const unsigned long skipped = std::min(frames, framesAhead);
        framesAhead -= skipped;
        *samples = reinterpret_cast<const short*>(reinterpret_cast<const char*>(*samples) + skipped * kBytesPerFrame);
        return n - static_cast<unsigned>(skipped * kBytesPerFrame);
    }

    [[noreturn]] void fail(const char* what)
    {
        failed = true;
        const int error = errorOfLibraryCall(errno);
        throw VyrException("WavCaptureHandler: " + std::string(what) + path +
                           (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
    }

    // Writes what is queued, in order, and stops queueing. Lock held.
    void writeQueue()
    {
        pausing = false;
        try {
            for (const QueuedAudioEvent& event : queue) {
                write(event.samples(), event.bytes());
                syncWhenDue();
            }
        } catch (...) {
            queue.clear();
            throw;
        }
        queue.clear();
    }

    void tellInputs(const std::string& reason)
    {
        for (AudioInput* input : inputs) {
            input->deliveryFailed(reason);
        }
    }
};

WavCaptureHandler::WavCaptureHandler(const std::string& path) : WavCaptureHandler(path, kLimitSeconds) {}

WavCaptureHandler::WavCaptureHandler(const std::string& path, double limitSeconds) : m_d(new Private())
{
    m_d->path = path;
    m_d->limit = limitSeconds;
    quietLibrary();
}

WavCaptureHandler::~WavCaptureHandler()
{
    if (m_d->file != AF_NULL_FILEHANDLE) {
        afCloseFile(m_d->file);
    }
    delete m_d;
}

void WavCaptureHandler::startCapture()
{
    PthreadMutex::Lock lock(m_d->lock);
    if (m_d->inputCount == 0 || m_d->file != AF_NULL_FILEHANDLE) {
        return;
    }
    AFfilesetup setup = afNewFileSetup();
    afInitFileFormat(setup, AF_FILE_WAVE);
    afInitSampleFormat(setup, AF_DEFAULT_TRACK, AF_SAMPFMT_FLOAT, 32);
    afInitChannels(setup, AF_DEFAULT_TRACK, 2);
    afInitByteOrder(setup, AF_DEFAULT_TRACK, AF_BYTEORDER_LITTLEENDIAN);
    afInitRate(setup, AF_DEFAULT_TRACK, kRate);
    beginLibraryCall();
    m_d->file = afOpenFile(m_d->path.c_str(), "w", setup);
    const int error = errorOfLibraryCall(errno);
    afFreeFileSetup(setup);
    if (m_d->file == AF_NULL_FILEHANDLE) {
        throw VyrException("WavCaptureHandler: the file " + m_d->path + " cannot be made" +
                           (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
    }
    m_d->secondsWritten = 0.0;
    m_d->framesWritten = 0;
    m_d->syncedSeconds = 0.0;
    m_d->framesAhead = 0;
    m_d->leavingOut = false;
    m_d->leavingOutUntilEndOf = 0;
    m_d->pausedStretch = 0;
    m_d->stretchEndedWhilePausing = false;
    m_d->failed = false;
}

void WavCaptureHandler::stoppingCapture() {}

void WavCaptureHandler::stopCapture()
{
    PthreadMutex::Lock lock(m_d->lock);
    if (m_d->inputCount == 0 || m_d->file == AF_NULL_FILEHANDLE) {
        return;
    }
    std::string failure;
    try {
        // Sound queued for a pause that never completed was recorded all the same.
        m_d->writeQueue();
    } catch (const VyrException& e) {
        failure = e.message();
    }
    beginLibraryCall();
    const int closed = afCloseFile(m_d->file);
    const int error = errorOfLibraryCall(errno);
    m_d->file = AF_NULL_FILEHANDLE;
    if (failure.empty() && closed != 0) {
        failure = "WavCaptureHandler: the file " + m_d->path + " cannot be completed" +
                  (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
    }
    if (!failure.empty()) {
        throw VyrException(failure);
    }
}

double WavCaptureHandler::pausingCapture(double)
{
    PthreadMutex::Lock lock(m_d->lock);
    m_d->pausing = true;
    m_d->stretchEndedWhilePausing = false;
    // The file has one input, the system audio.
    m_d->pausedStretch = m_d->inputs.empty() ? 0 : m_d->inputs.front()->currentStretch();
    return maxSecondsRecorded();
}

void WavCaptureHandler::pauseCapture(double t)
{
    PthreadMutex::Lock lock(m_d->lock);
    // The whole frames at or before t, as the cut below counts them (a
    // millionth of a frame more: t is a sum of seconds).
    const double due = std::floor(std::max(t, 0.0) * kRate + 1e-6);
    try {
        for (const QueuedAudioEvent& event : m_d->queue) {
            const double seconds = m_d->secondsWritten.load();
            if (!(t > seconds)) {
                break;
            }
            double bytes = event.bytes();
            if (seconds + secondsOf(event.bytes()) > t) {
                bytes = std::clamp((t - seconds) * kRate * kBytesPerFrame, 0.0, 4294967295.0);
            }
            m_d->write(event.samples(), static_cast<unsigned>(bytes));
            m_d->syncWhenDue();
        }
        // A pause goes ahead without the sound up to t when the recorder
        // gave up waiting for it (a sound server that stalled; the recorder
        // says so): silence makes the stretch up, so that the file keeps
        // with the recorded time and the next stretch takes only its own
        // sound.
        const double missing = due - static_cast<double>(m_d->framesWritten);
        if (missing >= 1.0) {
            const unsigned long chunk = static_cast<unsigned long>(s_syncDelta * kRate);
            const std::vector<char> zeros(chunk * kBytesPerFrame, 0);
            for (unsigned long left = static_cast<unsigned long>(missing); left > 0 && !m_d->failed;) {
                const unsigned long frames = std::min(left, chunk);
                m_d->write(zeros.data(), static_cast<unsigned>(frames * kBytesPerFrame));
                m_d->syncWhenDue();
                left -= frames;
            }
        }
    } catch (const VyrException& e) {
        m_d->tellInputs(e.message());
    }
    m_d->queue.clear();
    m_d->pausing = false;
    m_d->leavingOut = !m_d->stretchEndedWhilePausing;
    m_d->leavingOutUntilEndOf = m_d->pausedStretch;
    // What was written before the pause was asked for cannot be taken back:
    // the next stretch makes up for it.
    const double ahead = static_cast<double>(m_d->framesWritten) - due;
    m_d->framesAhead = ahead > 0.0 ? static_cast<unsigned long>(ahead) : 0;
}

void WavCaptureHandler::stretchEnded(AudioInput*, uint64_t stretch)
{
    PthreadMutex::Lock lock(m_d->lock);
    if (m_d->pausing && stretch == m_d->pausedStretch) {
        m_d->stretchEndedWhilePausing = true;
    }
    // What is left out after a pause is the rest of the stretch it ended,
    // up to that stretch's end (or that of a later one).
    if (stretch >= m_d->leavingOutUntilEndOf) {
        m_d->leavingOut = false;
    }
}

void WavCaptureHandler::unpauseCapture()
{
    PthreadMutex::Lock lock(m_d->lock);
    if (!m_d->pausing) {
        return;
    }
    try {
        m_d->writeQueue();
    } catch (const VyrException& e) {
        m_d->tellInputs(e.message());
    }
}

int32_t WavCaptureHandler::getNumScreenFramesWritten()
{
    return 0;
}

double WavCaptureHandler::maxSecondsRecorded() const
{
    return m_d->secondsWritten.load();
}

double WavCaptureHandler::minSecondsRecorded() const
{
    PthreadMutex::Lock lock(m_d->lock);
    return m_d->secondsWritten.load();
}

double WavCaptureHandler::pauseBufferLength()
{
    PthreadMutex::Lock lock(m_d->lock);
    double seconds = 0.0;
    for (const QueuedAudioEvent& event : m_d->queue) {
        seconds += secondsOf(event.bytes());
    }
    return seconds;
}

void WavCaptureHandler::addInput(AudioInput* input)
{
    PthreadMutex::Lock lock(m_d->lock);
    ++m_d->inputCount;
    m_d->inputs.push_back(input);
}

void WavCaptureHandler::audioEvent(AudioInput*, short* samples, unsigned int count, SoundDescription** description)
{
    PthreadMutex::Lock lock(m_d->lock);
    if (m_d->file == AF_NULL_FILEHANDLE || m_d->failed || m_d->leavingOut) {
        return;
    }
    const short* kept = samples;
    count = m_d->skipAhead(&kept, count);
    if (m_d->pausing) {
        m_d->queue.emplace_back(kept, count, description);
        return;
    }
    m_d->write(kept, count);
    if (m_d->limitNotReported && m_d->secondsWritten.load() >= m_d->limit) {
        printStatusLine("wavLimit");
        m_d->limitNotReported = false;
    }
    m_d->syncWhenDue();
}

void WavCaptureHandler::audioEvent(AudioInput*, short*, unsigned int, long*, long, long, SoundDescription**) {}

bool WavCaptureHandler::recover(const std::string&)
{
    return true;
}

}  // namespace VyrCapture
