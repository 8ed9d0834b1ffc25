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

#include <libdeflate.h>

#include "VyrCapture/Source/CompressedCaptureBuffer.h"
#include "VyrCapture/Source/DeflateBlocks.h"
#include "VyrCapture/Source/ThreadPriorities.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "foundation/Thread.h"
#include "foundation/VyrException.h"

namespace VyrCapture {

const unsigned int s_minimumBufferSize = 128;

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

// ---- raw deflate of pieces ----

namespace {
// A key frame's pieces are deflated by two threads when there is this much
// to deflate.
constexpr uint32_t kParallelBytes = 512 * 1024;
}  // namespace

// Deflates key-frame pieces into raw blocks that end on a byte boundary
// with no final block among them, so that the blocks of the pieces follow
// one another in one stream. libdeflate's level 2 makes a piece's blocks in
// one call into as few bytes as zlib's level 1 did, and its last block is
// then opened (made not final and followed by an empty stored block).
// Level 1 would take a third less time but make key frames about 9% larger,
// and key frames are most of a recording of a photographic screen, so the
// smaller movie is kept. Should the opening ever fail, zlib's level 1 ends
// the piece with a sync flush instead (the window and memory of the
// whole-rectangle stream, no zlib header or trailer).
class RawDeflater {
public:
    RawDeflater() : m_compressor(libdeflate_alloc_compressor(2))
    {
        if (!m_compressor)
            throw VyrException("deflate error: the stream cannot be set up");
    }
    ~RawDeflater()
    {
        libdeflate_free_compressor(m_compressor);
        if (m_zlibReady)
            deflateEnd(&m_stream);
    }
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    void deflatePiece(const unsigned char* data, uint32_t length, std::vector<unsigned char>* out)
    {
        // The blocks are made in a buffer kept for the deflater's life, sized
        // to the bound (any output for this input, so one call completes
        // them), and copied to the piece's own bytes, which keep what they
        // held before (the same piece of the key frame before): no fresh
        // memory to clear and fault in for every piece.
        const size_t bound = libdeflate_deflate_compress_bound(m_compressor, length);
        if (m_blocks.size() < bound)
            m_blocks.resize(bound);
        const size_t produced = libdeflate_deflate_compress(m_compressor, data, length, m_blocks.data(), bound);
        if (produced > 0) {
            out->reserve(produced + 5);  // with the closing empty stored block
            out->assign(m_blocks.data(), m_blocks.data() + produced);
            if (openFinalBlock(*out))
                return;
        }
        if (!m_warned) {
            m_warned = true;
            PlatformFoundation::SystemLog("zlib actor: a piece's blocks could not be opened; deflating with zlib");
        }
        deflatePieceWithZlib(data, length, out);
    }

private:
    // A sync flush ends the piece on a byte boundary with its blocks open, so
    // the next piece's blocks can follow it.
    void deflatePieceWithZlib(const unsigned char* data, uint32_t length, std::vector<unsigned char>* out)
    {
        if (!m_zlibReady) {
            if (deflateInit2(&m_stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw VyrException("deflate error: the stream cannot be set up");
            m_zlibReady = true;
        }
        if (deflateReset(&m_stream) != Z_OK)
            throw VyrException("deflate error: the stream cannot be reset");
        out->resize(size_t(deflateBound(&m_stream, length)) + 16);
        m_stream.next_in = const_cast<unsigned char*>(data);
        m_stream.avail_in = length;
        size_t produced = 0;
        for (;;) {
            m_stream.next_out = out->data() + produced;
            m_stream.avail_out = uInt(out->size() - produced);
            const int rc = deflate(&m_stream, Z_SYNC_FLUSH);
            produced = out->size() - m_stream.avail_out;
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                throw VyrException("deflate error = " + std::to_string(rc));
            }
            if (m_stream.avail_in == 0 && m_stream.avail_out > 0)
                break;
            out->resize(out->size() * 2);
        }
        out->resize(produced);
    }

    libdeflate_compressor* m_compressor;
    std::vector<unsigned char> m_blocks;
    z_stream m_stream{};
    bool m_zlibReady = false;
    bool m_warned = false;
};

void ZLibActor::PieceJob::run(RawDeflater& raw)
{
    raw.deflatePiece(data, length, out);
    *adler = libdeflate_adler32(1, data, length);
}

// The worker's second thread: runs one piece of work at a time with a raw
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

    void start(std::function<void(RawDeflater&)> work)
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
        std::unique_ptr<RawDeflater> raw;
        for (;;) {
            std::function<void(RawDeflater&)> work;
            {
                PthreadMutex::Lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_quit || (m_busy && m_work); });
                if (m_quit)
                    return;
                work = m_work;
            }
            std::exception_ptr error;
            try {
                if (!raw)
                    raw.reset(new RawDeflater());
                work(*raw);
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
    std::function<void(RawDeflater&)> m_work;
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
    if (m_compressor)
        libdeflate_free_compressor(m_compressor);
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
    // Any other rectangle is one zlib stream made in one call by libdeflate,
    // which deflates at its level 1 in well under half the time of zlib's
    // level 1 and into fewer bytes; its streams are plain zlib streams.
    if (!m_compressor) {
        m_compressor = libdeflate_alloc_compressor(1);
        if (!m_compressor)
            throw VyrException("deflate error: the stream cannot be set up");
    }
    // The bound holds any output for this input, so one call always
    // completes the stream.
    const size_t bound =
        std::max<size_t>(libdeflate_zlib_compress_bound(m_compressor, rect->size()), s_minimumBufferSize);
    std::unique_ptr<unsigned char[]> out(new unsigned char[kChunkHeader + bound]);
    const size_t length =
        libdeflate_zlib_compress(m_compressor, rect->data(), rect->size(), out.get() + kChunkHeader, bound);
    if (length == 0)
        throw VyrException("deflate error: the output does not fit its bound");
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

    if (!m_raw)
        m_raw.reset(new RawDeflater());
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
        auto work = [&jobs, &taken](RawDeflater& raw) {
            for (size_t i; (i = taken.fetch_add(1)) < jobs.size();)
                jobs[i].run(raw);
        };
        m_helper->start(work);
        std::exception_ptr error;
        try {
            work(*m_raw);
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
            job.run(*m_raw);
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
