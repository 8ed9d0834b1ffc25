#include "VyrCapture/Source/ZLibActor.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include <isa-l/igzip_lib.h>

#include "VyrCapture/Source/CompressedCaptureBuffer.h"
#include "VyrCapture/Source/IgzipDeflater.h"
#include "VyrCapture/Source/ThreadPriorities.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "foundation/Thread.h"
#include "foundation/VyrException.h"

namespace VyrCapture {

namespace {

void putLE32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// A deflated rectangle's bytes begin with room for its chunk header, so that
// a frame of one rectangle is sent on in the rectangle's own bytes.
constexpr size_t kChunkHeader = 9;

// "DRDT", 0, and the 32-bit little-endian length of the bytes after it.
void putChunkHeader(unsigned char* p, uint32_t length)
{
    std::memcpy(p, "DRDT", 4);
    p[4] = 0;
    putLE32(p + 5, length);
}

void deleteAll(std::vector<CompressedCaptureBuffer*>& list)
{
    for (CompressedCaptureBuffer* b : list)
        delete b;
    list.clear();
}

}  // namespace

// ---- deflate of pieces ----

namespace {
// A key frame's pieces are deflated by two threads when there is this much
// to deflate.
constexpr uint32_t kParallelBytes = 512 * 1024;
}  // namespace

void ZLibActor::PieceJob::run(IgzipDeflater& deflater)
{
    deflater.deflateBlocks(data, length, out);
    *adler = isal_adler32(1, data, length);
}

// The worker's second thread: runs one piece of work at a time with a
// deflater of its own, at the worker's priority.
class DeflateHelper {
public:
    DeflateHelper() : m_thread([this] { loop(); }) {}
    ~DeflateHelper()
    {
        {
            PthreadMutex::Lock lock(m_mutex);
            m_quit = true;
        }
        m_changed.notifyAll();
        m_thread.join();
    }

    void start(std::function<void(IgzipDeflater&)> work)
    {
        {
            PthreadMutex::Lock lock(m_mutex);
            m_work = std::move(work);
            m_busy = true;
        }
        m_changed.notifyAll();
    }

    // Waits for the work to end; a failure on the helper is raised here.
    void wait()
    {
        PthreadMutex::Lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_busy; });
        m_work = nullptr;
        if (m_error) {
            std::exception_ptr error = m_error;
            m_error = nullptr;
            std::rethrow_exception(error);
        }
    }

private:
    void loop()
    {
        Thread::setCurrentPthreadScheduling(SCHED_RR, ThreadPriorities::screenZlibThread());
        std::unique_ptr<IgzipDeflater> deflater;
        for (;;) {
            std::function<void(IgzipDeflater&)> work;
            {
                PthreadMutex::Lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_quit || (m_busy && m_work); });
                if (m_quit)
                    return;
                work = m_work;
            }
            std::exception_ptr error;
            try {
                if (!deflater)
                    deflater.reset(new IgzipDeflater());
                work(*deflater);
            } catch (...) {
                error = std::current_exception();
            }
            PthreadMutex::Lock lock(m_mutex);
            m_error = error;
            m_busy = false;
            m_work = nullptr;
            m_changed.notifyAll();
        }
    }

    PthreadMutex m_mutex;  // guards m_work, m_busy, m_quit and m_error, with m_changed
    PthreadCondition m_changed;
    std::function<void(IgzipDeflater&)> m_work;
    bool m_busy = false;
    bool m_quit = false;
    std::exception_ptr m_error;
    std::thread m_thread;
};

// ---- worker ----

ZLibActor::ZLibActor()
{
    setName("zlib");
}

ZLibActor::~ZLibActor()
{
    stopThread();
    deleteAll(m_rects);
}

void ZLibActor::init()
{
    Thread::setCurrentPthreadScheduling(SCHED_RR, ThreadPriorities::screenZlibThread());
}

void ZLibActor::quit()
{
    emit(quitCode);
}

void ZLibActor::failed(const char* what)
{
    reportActorFailure(m_errorSink, name(), what);
}

void ZLibActor::handleMessage(Vantrel::Message* message)
{
    if (message->code == zlibRectCode) {
        Vantrel::unique_ptr<CompressedCaptureBuffer> rect = message->data<CompressedCaptureBuffer>();
        if (!rect)
            return;
        try {
            deflateRect(rect.get());
            m_rects.push_back(rect.release());
        } catch (const std::exception& e) {
            delete rect.release();
            failed(e.what());
        }
    } else if (message->code == zlibFrameEndCode) {
        Vantrel::unique_ptr<CompressedCaptureBuffer> frame = message->data<CompressedCaptureBuffer>();
        if (!frame)
            return;
        try {
            finishFrame(frame.get());
        } catch (const std::exception& e) {
            deleteAll(m_rects);
            frame->setData(nullptr, 0);
            failed(e.what());
        }
        // The frame always goes on, so that its buffer comes home.
        emit(zlibFrameDoneCode, frame.release());
    }
}

IgzipDeflater& ZLibActor::deflater()
{
    // Made on the worker's thread at its first rectangle.
    if (!m_deflater)
        m_deflater.reset(new IgzipDeflater());
    return *m_deflater;
}

void ZLibActor::deflateRect(CompressedCaptureBuffer* rect)
{
    if (rect->pieces().size() > 1) {
        uint64_t total = 0;
        for (uint32_t length : rect->pieces())
            total += length;
        if (total != rect->size())
            throw VyrException("zlib actor: the pieces of a rectangle do not add up to its size");
        const std::vector<uint32_t> lengths = rect->pieces();
        deflatePieces(rect, lengths, true);
        return;
    }
    // Any other rectangle is one zlib stream made in one call.
    size_t length = 0;
    std::unique_ptr<unsigned char[]> out = deflater().deflateZlib(rect->data(), rect->size(), kChunkHeader, &length);
    if (length > UINT32_MAX - kChunkHeader)
        throw VyrException("zlib actor: a rectangle of more than 4 GiB");
    rect->setData(out.release(), uint32_t(kChunkHeader + length));
}

void ZLibActor::deflatePieces(CompressedCaptureBuffer* rect, const std::vector<uint32_t>& lengths, bool cached)
{
    const unsigned char* data = rect->data();
    // The cache is taken out first: should anything below fail, the next key
    // frame starts from nothing rather than from half-moved pieces. Pieces
    // cut from a large rectangle leave the key frame's cache alone.
    PieceCache last;
    if (cached) {
        last = std::move(m_pieceCache);
        m_pieceCache = PieceCache();
    }
    PieceCache next;
    next.deflated.resize(lengths.size());
    next.adlers.resize(lengths.size());
    std::vector<PieceJob> jobs;
    size_t offset = 0, jobBytes = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        const uint32_t length = lengths[i];
        if (i < last.lengths.size() && last.lengths[i] == length &&
            std::memcmp(last.source.data() + last.offsets[i], data + offset, length) == 0) {
            next.deflated[i] = std::move(last.deflated[i]);
            next.adlers[i] = last.adlers[i];
            ++m_piecesReused;
        } else {
            // The piece's old blocks lend it their memory.
            if (i < last.deflated.size())
                next.deflated[i] = std::move(last.deflated[i]);
            jobs.push_back(PieceJob{data + offset, length, &next.deflated[i], &next.adlers[i]});
            jobBytes += length;
        }
        next.offsets.push_back(offset);
        next.lengths.push_back(length);
        offset += length;
    }
    m_piecesDeflated += jobs.size();

    if (jobs.size() > 1 && jobBytes >= kParallelBytes && !m_helperRefused && !m_helper) {
        // Without a second thread the worker deflates every piece itself.
        try {
            m_helper.reset(new DeflateHelper());
        } catch (const std::system_error& e) {
            m_helperRefused = true;
            PlatformFoundation::SystemLog("zlib actor: no helper thread (%s); deflating on one thread", e.what());
        }
    }
    if (jobs.size() > 1 && jobBytes >= kParallelBytes && m_helper) {
        // Both threads take the next piece not yet taken until none is left.
        std::atomic<size_t> taken{0};
        auto work = [&jobs, &taken](IgzipDeflater& deflater) {
            for (size_t i; (i = taken.fetch_add(1)) < jobs.size();)
                jobs[i].run(deflater);
        };
        m_helper->start(work);
        std::exception_ptr error;
        try {
            work(deflater());
        } catch (...) {
            error = std::current_exception();
            taken = jobs.size();
        }
        // The helper works on this frame's bytes: it must be done before
        // anything goes out of scope, even after a failure.
        m_helper->wait();
        if (error)
            std::rethrow_exception(error);
    } else {
        for (PieceJob& job : jobs)
            job.run(deflater());
    }

    size_t total = kChunkHeader + 2 + 2 + 4;  // chunk header, zlib header, closing block, Adler-32
    uLong adler = adler32(0L, nullptr, 0);
    for (size_t i = 0; i < lengths.size(); ++i) {
        adler = adler32_combine(adler, next.adlers[i], z_off_t(lengths[i]));
        total += next.deflated[i].size();
    }
    if (total > UINT32_MAX)
        throw VyrException("zlib actor: a rectangle of more than 4 GiB");

    // The zlib header of a level-1 stream with a 32 KiB window, the pieces'
    // blocks, an empty final block, and the Adler-32 of all the bytes.
    std::unique_ptr<unsigned char[]> out(new unsigned char[total]);
    unsigned char* p = out.get() + kChunkHeader;
    *p++ = 0x78;
    *p++ = 0x01;
    for (const std::vector<unsigned char>& blocks : next.deflated) {
        if (!blocks.empty())
            std::memcpy(p, blocks.data(), blocks.size());
        p += blocks.size();
    }
    *p++ = 0x03;  // final block, fixed codes, end of block at once
    *p++ = 0x00;
    *p++ = uint8_t(adler >> 24);
    *p++ = uint8_t(adler >> 16);
    *p++ = uint8_t(adler >> 8);
    *p++ = uint8_t(adler);

    if (cached) {
        next.source.swap(last.source);
        next.source.assign(data, data + rect->size());
        m_pieceCache = std::move(next);
    }
    rect->setData(out.release(), uint32_t(total));
    rect->setPieces({});
}

void ZLibActor::finishFrame(CompressedCaptureBuffer* frame)
{
    size_t total = 0;
    for (CompressedCaptureBuffer* rect : m_rects)
        total += size_t(rect->size());
    if (total > UINT32_MAX)
        throw VyrException("zlib actor: a frame of more than 4 GiB");
    if (total == 0) {
        frame->setData(nullptr, 0);
        return;
    }
    if (m_rects.size() == 1) {
        // The rectangle's bytes become the frame's, no copy made.
        CompressedCaptureBuffer* rect = m_rects.front();
        const uint32_t size = rect->size();
        putChunkHeader(rect->data(), size - uint32_t(kChunkHeader));
        frame->setData(rect->takeData(), size);
        deleteAll(m_rects);
        return;
    }
    std::unique_ptr<unsigned char[]> block(new unsigned char[total]);
    unsigned char* p = block.get();
    for (CompressedCaptureBuffer* rect : m_rects) {
        putChunkHeader(p, rect->size() - uint32_t(kChunkHeader));
        std::memcpy(p + kChunkHeader, rect->data() + kChunkHeader, rect->size() - kChunkHeader);
        p += rect->size();
    }
    deleteAll(m_rects);
    frame->setData(block.release(), uint32_t(total));
}

// ---- dispatcher ----

ZLibSystemActor::ZLibSystemActor(int workers)
    : WorkerDispatcher(workers, DispatcherCodes{zlibFrameEndCode, zlibFrameDoneCode, zlibWorkerDoneCode,
                                                zlibWorkerQuitCode, zlibStopWorkersCode, zlibFrameEndCode})
{
    setName("zlib-system");
    for (int i = 0; i < workerCount(); ++i)
        addListener(childAddRectCode(i), worker(i), zlibRectCode);
}

ZLibSystemActor::~ZLibSystemActor()
{
    stopThread();
    for (BufferInfo& info : takeWaiting())
        delete info.buffer;
}

void ZLibSystemActor::init()
{
    Thread::setCurrentPthreadScheduling(SCHED_RR, ThreadPriorities::screenZlibThread());
}

void ZLibSystemActor::receive(Vantrel::Message* message)
{
    // A frame's rectangles precede its frame end: they go to the worker that
    // will get that frame end.
    if (message->code == zlibRectCode)
        emit(childAddRectCode(nextWorker()), message);
    else
        WorkerDispatcher::receive(message);
}

void ZLibSystemActor::discard(CompressedCaptureBuffer* buffer)
{
    delete buffer;
}

}  // namespace VyrCapture
