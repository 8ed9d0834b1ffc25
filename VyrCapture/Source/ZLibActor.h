#pragma once

#include <deque>
#include <memory>
#include <vector>

#include <zlib.h>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/WorkerDispatcher.h"
#include "libraries/vantrel/Vantrel.h"

namespace VyrCapture {

class CompressedCaptureBuffer;
class IgzipDeflater;
class DeflateHelper;

// A zlib worker: deflates each coded rectangle of a frame (10) and, at the
// frame end (9), joins them into dirty-rect data chunks ("DRDT", 0, 32-bit
// little-endian length, bytes) and sends the finished frame on (12). A
// rectangle is deflated in one call into one zlib stream by a compressor
// kept for the worker's life.
//
// A rectangle made of pieces (a key frame's bands) becomes one zlib stream
// all the same: each piece is deflated on its own into byte-aligned raw
// blocks, and a piece whose bytes equal the same piece of the previous key
// frame takes that piece's blocks over instead of being deflated again. When
// a key frame has much to deflate, a helper thread of the worker takes
// pieces too, so a key frame costs about half the time on two cores (the
// bytes are the same whichever thread deflates a piece).
class ZLibActor : public Vantrel::SimpleActor {
public:
    ZLibActor();
    ~ZLibActor() override;

    void init() override;
    void handleMessage(Vantrel::Message* message) override;
    void quit() override;

    void setErrorSink(ActorErrorSink* sink) { m_errorSink = sink; }
    // Pieces of key frames deflated afresh and taken over from the key frame
    // before (read on the actor's thread or after it ended).
    uint64_t piecesDeflated() const { return m_piecesDeflated; }
    uint64_t piecesReused() const { return m_piecesReused; }

private:
    // A key frame's pieces as last deflated: the coded bytes, and for each
    // piece its place in them, its raw deflate blocks and its Adler-32.
    struct PieceCache {
        std::vector<unsigned char> source;
        std::vector<size_t> offsets;
        std::vector<uint32_t> lengths;
        std::vector<std::vector<unsigned char>> deflated;
        std::vector<uLong> adlers;
    };

    // A piece to deflate: its bytes, where its blocks and its Adler-32 go.
    struct PieceJob {
        const unsigned char* data;
        uint32_t length;
        std::vector<unsigned char>* out;
        uLong* adler;
        void run(IgzipDeflater& deflater);
    };

    void deflateRect(CompressedCaptureBuffer* rect);
    // One zlib stream of pieces deflated on their own; a key frame's pieces
    // are looked up in (and then kept in) the piece cache.
    void deflatePieces(CompressedCaptureBuffer* rect, const std::vector<uint32_t>& lengths, bool cached);
    void finishFrame(CompressedCaptureBuffer* frame);
    void failed(const char* what);
    IgzipDeflater& deflater();

    std::vector<CompressedCaptureBuffer*> m_rects;
    std::unique_ptr<IgzipDeflater> m_deflater;
    std::unique_ptr<DeflateHelper> m_helper;
    bool m_helperRefused = false;
    PieceCache m_pieceCache;
    uint64_t m_piecesDeflated = 0;
    uint64_t m_piecesReused = 0;
    ActorErrorSink* m_errorSink = nullptr;
};

// The zlib dispatcher: spreads whole frames round-robin over its workers
// (9; a frame's rectangles, 10, go to the worker that will get its frame end)
// and sends the finished frames on (12) in the order they came in, whichever
// worker finishes first. It owns the frames it holds. Frames and rectangles
// go to the workers, and finished frames on, in the threads that bring them.
class ZLibSystemActor : public WorkerDispatcher<ZLibActor, CompressedCaptureBuffer> {
public:
    explicit ZLibSystemActor(int workers);
    ~ZLibSystemActor() override;

    void init() override;
    // A frame's rectangles pass on to their worker in the thread that brings
    // them, as its frame end does.
    void receive(Vantrel::Message* message) override;

protected:
    void discard(CompressedCaptureBuffer* buffer) override;
};

}  // namespace VyrCapture
