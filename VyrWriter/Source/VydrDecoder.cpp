/*
 * Decodes 'VyDR' samples onto a frame that persists from one sample to the next, and fetches those
 * samples from movie files. MovieReader::open finds the track and next() hands out its samples;
 * the caller passes each one's bytes to FrameDecoder::decode. That method parses the header, backs
 * up the pixels at risk, lets the decoder for the compression type write straight into the frame,
 * and then reads the sprite block. Samples must be decoded in order from a key frame on, since the
 * others change only parts of the frame. The PNG helpers at the end export frames and compare them
 * with pictures.
 */
#include "VyrWriter/Source/VydrDecoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <png.h>
#include <zlib.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "VyrWriter/Source/DeltaRLE.h"
#include "VyrWriter/Source/JPEGHelper.h"

namespace vydr {

namespace {

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The JPEG helper's pixel format of 4-byte BGRA pixels.

unsigned maskOf(uint32_t pixelFormat)
{
    // The mask covers the three colour bytes of a pixel taken as a little-endian word: ARGB has
    // its alpha in byte 0, BGRA in byte 3. Other formats get 0.
    if (pixelFormat == k32ARGBPixelFormat)
        return 0xFFFFFF00u;
    if (pixelFormat == k32BGRAPixelFormat)
        return 0x00FFFFFFu;
    return 0;
}

// A bounded cursor over the sample's bytes.
struct Reader {
    const uint8_t* p;
    size_t size;
    size_t pos = 0;
    // Relies on pos never passing size, so the subtraction cannot wrap. Adding n to pos instead
    // could overflow for a huge length read from the sample.
    bool need(size_t n) const { return size - pos >= n; }
    // Consumes the four characters and the zero byte after them, five bytes in all; on a mismatch
    // the position stays where it was, so the caller can try something else.
    bool magic(const char* m)
    {
        if (!need(5) || std::memcmp(p + pos, m, 4) != 0 || p[pos + 4] != 0)
            return false;
        pos += 5;
        return true;
    }
    // Looks at the four characters only and consumes nothing; a following magic() still checks the
    // zero byte.
    bool peekMagic(const char* m) const { return need(4) && std::memcmp(p + pos, m, 4) == 0; }
    // Does no bounds check of its own: the caller must have asked need() for these four bytes
    // first.
    uint32_t u32()
    {
        const uint32_t v = le32(p + pos);
        pos += 4;
        return v;
    }
};

// Reads all 16 bytes or none. The values are taken as signed and are not checked here, so they may
// be negative.
bool readRect(Reader& r, Rect* rect)
{
    if (!r.need(16))
        return false;
    rect->x = int32_t(r.u32());
    rect->y = int32_t(r.u32());
    rect->width = int32_t(r.u32());
    rect->height = int32_t(r.u32());
    return true;
}

// Empty rectangles pass, also on the right and bottom edges. The sums are made in 64 bits because
// x + width of two large int32 values would overflow.
bool insideFrame(const Rect& r, uint32_t width, uint32_t height)
{
    return r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 && int64_t(r.x) + r.width <= int64_t(width) &&
           int64_t(r.y) + r.height <= int64_t(height);
}

}  // namespace

// The product is computed as size_t from its first factor on, so it does not wrap at 32 bits.
FrameDecoder::FrameDecoder(uint32_t width, uint32_t height, uint32_t pixelFormat)
    : m_width(width), m_height(height), m_pixelFormat(pixelFormat), m_mask(maskOf(pixelFormat)),
      m_frame(size_t(width) * height * 4, 0)
{
}

std::string FrameDecoder::decode(const uint8_t* sample, size_t size, SampleInfo* infoOut)
{
    if (!sample)
        return "no sample";
    Reader r{sample, size};
    SampleInfo info;
    if (!r.magic("SMPL"))
        return "sample does not start with SMPL";
    // 14 bytes are the rest of the fixed header: rate 4, frame count 4, key flag 1, compression
    // type 1, rectangle count 4.
    if (!r.need(14))
        return "sample header truncated";
    info.frameRate = r.u32();
    info.frameCount = r.u32();
    info.keyFrame = r.p[r.pos] != 0;
    info.compressionType = r.p[r.pos + 1];
    r.pos += 2;
    const uint32_t n = r.u32();
    // Dividing the remaining bytes avoids the overflow that n x 16 could have: with 40 bytes left,
    // at most 2 rectangles are accepted. This also bounds the resize below by the sample's size
    // and lets the results of readRect be ignored.
    if (n > (size - r.pos) / 16)
        return "rectangle count " + std::to_string(n) + " exceeds the sample";
    info.rects.resize(n);
    for (auto& rect : info.rects)
        readRect(r, &rect);
    // Must come before the backup and the decoders, which compute frame offsets from these
    // rectangles without checking them again.
    for (const Rect& rect : info.rects)
        if (!insideFrame(rect, m_width, m_height))
            return "rectangle outside the frame";

    // Back up what the payload may change, so that a corrupt sample leaves the
    // frame as it was: the rectangles, or the whole frame for block JPEG and
    // when the rectangles together cover as much as the frame (they may
    // overlap, and their count comes from the file: backing each up on its
    // own would take memory in proportion to that count).
    uint64_t area = 0;
    for (const Rect& rect : info.rects)
        area += uint64_t(rect.width) * uint64_t(rect.height);
    // Example: in a 100 x 100 frame two rectangles of 80 x 80 add up to 12800 pixels, more than
    // the frame's 10000, so the whole frame is copied once.
    const bool wholeFrame = info.compressionType == 5 || area >= uint64_t(m_width) * m_height;
    m_backup.clear();
    if (wholeFrame) {
        m_backup = m_frame;
    } else {
        // The rows are packed one after another without gaps; the restore below must walk the
        // rectangles in the same order to find them again. All rows are saved before any is
        // changed, so overlapping rectangles restore correctly too.
        for (const Rect& rect : info.rects) {
            for (int32_t y = 0; y < rect.height; ++y) {
                const uint8_t* row = m_frame.data() + (size_t(rect.y + y) * m_width + size_t(rect.x)) * 4;
                m_backup.insert(m_backup.end(), row, row + size_t(rect.width) * 4);
            }
        }
    }

    std::string error;
    // The decoders advance this to the first byte after their chunks, where the sprite block is
    // expected.
    size_t pos = r.pos;
    switch (info.compressionType) {
    // Both types carry one chunk per rectangle; type 3 additionally has each chunk deflated with
    // zlib.
    case 2:
    case 3:
        error = decodeDeltaRLE(sample, size, &pos, info);
        break;
    case 5:
        error = decodeBlockJPEG(sample, size, &pos, info);
        break;
    // Returning directly is enough here, without the restore below, because the frame has not been
    // touched yet.
    default:
        return "unknown compression type " + std::to_string(info.compressionType);
    }

    // The sprite block is applied to a copy, so an error found halfway through it leaves the
    // current cursor intact. The copy starts from the old cursor because a sample without a new
    // image changes only the rectangle and keeps the pixels.
    Cursor cursor = m_cursor;
    if (error.empty()) {
        Reader s{sample, size, pos};
        if (!s.magic("SPDT") || !readRect(s, &info.cursorRect) || !s.need(1)) {
            error = "sprite block missing or truncated";
        } else {
            info.cursorChanged = s.p[s.pos++] != 0;
            cursor.rect = info.cursorRect;
            if (info.cursorChanged) {
                // 9 bytes: pixel format 4, a zero byte, length 4.
                if (!s.need(9)) {
                    error = "sprite image header truncated";
                } else {
                    const uint32_t format = s.u32();
                    s.pos += 1;
                    const uint32_t length = s.u32();
                    if (!s.need(length)) {
                        error = "sprite image truncated";
                    } else {
                        cursor.pixelFormat = format;
                        const Rect& cr = info.cursorRect;
                        // The image's size is not stored but inferred from the rectangle and the
                        // byte count: a 16 x 16 rectangle with 1024 bytes is a 16 x 16 image. Four
                        // bytes under another rectangle are one pixel. With any other length the
                        // size becomes 0 x 0, which frameWithCursor does not draw.
                        if (cr.width > 0 && cr.height > 0 && uint64_t(cr.width) * uint64_t(cr.height) * 4 == length) {
                            cursor.width = uint32_t(cr.width);
                            cursor.height = uint32_t(cr.height);
                        } else if (length == 4) {
                            cursor.width = cursor.height = 1;
                        } else {
                            cursor.width = cursor.height = 0;
                        }
                        cursor.pixels.assign(s.p + s.pos, s.p + s.pos + length);
                    }
                }
            }
        }
    }
    // Sprite errors also end here, after the payload has already been written into the frame, so
    // the pixels have to be undone for them as well.
    if (!error.empty()) {
        if (wholeFrame) {
            // Swapping avoids a second copy; the damaged frame left in the backup buffer is
            // cleared by the next decode.
            m_frame.swap(m_backup);
            return error;
        }
        size_t off = 0;
        for (const Rect& rect : info.rects) {
            if (rect.width == 0)
                continue;  // nothing backed up (and no backup to copy from)
            for (int32_t y = 0; y < rect.height; ++y) {
                uint8_t* row = m_frame.data() + (size_t(rect.y + y) * m_width + size_t(rect.x)) * 4;
                std::memcpy(row, m_backup.data() + off, size_t(rect.width) * 4);
                off += size_t(rect.width) * 4;
            }
        }
        return error;
    }
    // Point of no return: the cursor and the caller's info are replaced only when the whole sample
    // was good. On an error infoOut is not written.
    m_cursor = std::move(cursor);
    if (infoOut)
        *infoOut = std::move(info);
    return {};
}

// Takes one "DRDT" chunk per rectangle, in the rectangles' order, and expands it directly into the
// frame. An error may leave earlier rectangles already changed; decode() puts them back. *pos
// moves only on success.
std::string FrameDecoder::decodeDeltaRLE(const uint8_t* p, size_t size, size_t* pos, const SampleInfo& info)
{
    Reader r{p, size, *pos};
    for (size_t i = 0; i < info.rects.size(); ++i) {
        const Rect& rect = info.rects[i];
        if (!r.magic("DRDT") || !r.need(4))
            return "chunk " + std::to_string(i) + " missing";
        const uint32_t length = r.u32();
        if (length > 0x7FFFFFFFu || !r.need(length))
            return "chunk " + std::to_string(i) + " truncated";
        const uint8_t* stream = r.p + r.pos;
        size_t streamLength = length;
        if (info.compressionType == 3) {
            // A stream longer than the coder's bound for the rectangle is corrupt.
            const size_t bound = DeltaRLE::maxStreamLength(rect.width, rect.height, 4);
            // The buffer only grows and is kept between chunks and samples, so its size may exceed
            // the bound; the inflater is therefore given the bound, not the buffer's size.
            if (m_scratch.size() < bound)
                m_scratch.resize(bound);
            z_stream z{};
            if (inflateInit(&z) != Z_OK)
                return "inflateInit failed";
            z.next_in = const_cast<Bytef*>(stream);
            z.avail_in = uInt(length);
            z.next_out = m_scratch.data();
            z.avail_out = uInt(bound);
            // Z_FINISH asks for the whole stream in one call. Z_STREAM_END comes back only if the
            // stream is complete and fitted into the bound, so truncated and oversized data both
            // fail the check below.
            const int rc = inflate(&z, Z_FINISH);
            // Has to be read before rc is judged only in the sense that the stream state is
            // released next; the real stream length is what the run-length decoder gets, not the
            // buffer's size.
            streamLength = z.total_out;
            inflateEnd(&z);
            if (rc != Z_STREAM_END)
                return "chunk " + std::to_string(i) + " does not inflate";
            stream = m_scratch.data();
        }
        const int used = DeltaRLE::decompress32(m_frame.data(), stream, streamLength, int(m_width), int(m_height),
                                                rect.x, rect.y, rect.width, rect.height, m_mask);
        if (used < 0)
            return "chunk " + std::to_string(i) + " holds a corrupt run-length stream";
        // Advances by the stored chunk length, whatever number of bytes the run-length decoder
        // used.
        r.pos += length;
    }
    *pos = r.pos;
    return {};
}

// The single chunk holds a delta flag, for a delta a bit matrix of the changed blocks, and a JPEG.
// The JPEG is either the whole frame padded to full 16-pixel blocks, or just the changed blocks
// packed two to a row.
std::string FrameDecoder::decodeBlockJPEG(const uint8_t* p, size_t size, size_t* pos, const SampleInfo& info)
{
    Reader r{p, size, *pos};
    if (!r.peekMagic("DRDT")) {
        // Only a delta frame without changed blocks has no chunk.
        if (info.keyFrame || !info.rects.empty())
            return "block chunk missing";
        return {};
    }
    if (!r.magic("DRDT") || !r.need(4))
        return "block chunk truncated";
    const uint32_t length = r.u32();
    // The smallest chunk is 5 bytes: the delta flag and the JPEG size.
    if (length > 0x7FFFFFFFu || length < 5 || !r.need(length))
        return "block chunk truncated";
    // A second reader limited to the chunk keeps the inner lengths from reaching into the sprite
    // block that follows.
    Reader c{r.p + r.pos, length};
    const bool delta = c.p[c.pos++] != 0;
    // Rounded up so that partial blocks at the edges count: a width of 100 gives (100 + 15) / 16 =
    // 7 columns, the last only 4 pixels wide.
    const uint32_t columns = (m_width + 15) / 16, rows = (m_height + 15) / 16;
    std::vector<uint32_t> blocks;
    if (delta) {
        if (!c.magic("BMTX") || !c.need(12))
            return "block matrix truncated";
        const uint32_t cols = c.u32(), rws = c.u32(), bytes = c.u32();
        // Columns and rows must match the frame's before the bits are used, since block numbers
        // become frame offsets below. With 7 x 3 blocks the matrix takes (21 + 7) / 8 = 3 bytes.
        if (cols != columns || rws != rows || bytes != (cols * rws + 7) / 8 || !c.need(bytes))
            return "block matrix does not fit the frame";
        // Bits run from the lowest up, row by row over the blocks: block 10 is bit 2 of byte 1.
        // The list comes out ascending, which is the order of the blocks in the JPEG.
        for (uint32_t b = 0; b < cols * rws; ++b)
            if (c.p[c.pos + b / 8] >> (b % 8) & 1)
                blocks.push_back(b);
        c.pos += bytes;
        if (blocks.empty())
            return "delta block frame without blocks";
    }
    if (!c.need(4))
        return "JPEG size missing";
    const uint32_t jpegSize = c.u32();
    if (!c.need(jpegSize))
        return "JPEG truncated";
    // The recorder codes its block images as BGRA whatever the frame's pixel
    // format: decoding them the same way gives the frame's bytes back.
    const uint32_t jw = delta ? 32 : columns * 16;
    // Two blocks share a row, an odd last one gets a row to itself: 5 blocks make an image 32 wide
    // and 16 x 3 = 48 high.
    const uint32_t jh = delta ? 16 * uint32_t((blocks.size() + 1) / 2) : rows * 16;
    // Sized exactly, because its size is handed to the JPEG helper as the capacity.
    m_scratch.resize(size_t(jw) * jh * 4);
    int w = 0, h = 0;
    try {
        JPEGHelper::decompressToBuffer(const_cast<uint8_t*>(c.p + c.pos), int(jpegSize), m_scratch.data(),
                                       int(m_scratch.size()), JPEGHelper::kBGRA, &w, &h);
    } catch (const std::exception& e) {
        // Turned into an error string so that decode() still reaches its restore step; an
        // exception passing through would skip it.
        return e.what();
    }
    // The copies below step through the image with jw and jh, so an image of another size would be
    // read with the wrong row length.
    if (uint32_t(w) != jw || uint32_t(h) != jh)
        return "JPEG size does not match the frame";
    const uint8_t* image = m_scratch.data();
    if (!delta) {
        // Source rows are jw pixels apart and target rows m_width; the padding on the right and
        // after the last row is dropped. At width 100 the image is 112 wide and 12 pixels of each
        // row are skipped.
        for (uint32_t y = 0; y < m_height; ++y)
            std::memcpy(m_frame.data() + size_t(y) * m_width * 4, image + size_t(y) * jw * 4, size_t(m_width) * 4);
    } else {
        for (size_t k = 0; k < blocks.size(); ++k) {
            // Example with 7 columns and width 100: block 13 lies at bx = 13 % 7 x 16 = 96, by =
            // 16. If it is the fourth in the list (k = 3), its pixels start at sx = 16, sy = 16,
            // and cw is cut to 4 at the frame's edge.
            const uint32_t bx = blocks[k] % columns * 16, by = blocks[k] / columns * 16;
            const uint32_t sx = uint32_t(k % 2) * 16, sy = uint32_t(k / 2) * 16;
            const uint32_t cw = std::min<uint32_t>(16, m_width - bx), ch = std::min<uint32_t>(16, m_height - by);
            for (uint32_t y = 0; y < ch; ++y)
                std::memcpy(m_frame.data() + (size_t(by + y) * m_width + bx) * 4,
                            image + (size_t(sy + y) * jw + sx) * 4, size_t(cw) * 4);
        }
    }
    r.pos += length;
    *pos = r.pos;
    return {};
}

std::vector<uint8_t> FrameDecoder::frameWithCursor() const
{
    std::vector<uint8_t> out;
    frameWithCursor(&out);
    return out;
}

// Draws on a copy: the decoder's own frame must stay free of the cursor, as later samples are
// applied to it.
void FrameDecoder::frameWithCursor(std::vector<uint8_t>* target) const
{
    std::vector<uint8_t>& out = *target;
    out.assign(m_frame.begin(), m_frame.end());
    const Cursor& c = m_cursor;
    if (c.rect.width == 0 && c.rect.height == 0)
        return;
    // Covers a cursor that has no image yet or whose size could not be inferred, and guarantees
    // that the loops stay within the pixel buffer.
    if (c.width == 0 || c.pixels.size() < size_t(c.width) * c.height * 4)
        return;
    // The engine's blending rule: for cursor images of format 32 the alpha is
    // byte 3 and the colours bytes 0 to 2; for 'RGBA' alpha byte 0, colours 1 to 3.
    int sa, s0, s1, s2;
    if (c.pixelFormat == k32ARGBPixelFormat) {
        sa = 3, s0 = 0, s1 = 1, s2 = 2;
    } else if (c.pixelFormat == k32RGBAPixelFormat) {
        sa = 0, s0 = 1, s1 = 2, s2 = 3;
    } else {
        return;
    }
    // Positions of alpha and the three colours in the frame's pixels, in the same colour order as
    // the source indices above. In any other format the copy is returned without a cursor.
    int da, d0, d1, d2;
    if (m_pixelFormat == k32ARGBPixelFormat) {
        da = 0, d0 = 1, d1 = 2, d2 = 3;
    } else if (m_pixelFormat == k32BGRAPixelFormat) {
        da = 3, d0 = 2, d1 = 1, d2 = 0;
    } else {
        return;
    }
    // Cursor rectangles are not checked against the frame when decoded, so the clipping happens
    // here, in 64 bits. The extent is the image's size, not the rectangle's. Example: x = -5 with
    // a 16-wide image draws frame columns 0 to 10 from image columns 5 to 15.
    const int64_t x0 = std::max<int64_t>(c.rect.x, 0), y0 = std::max<int64_t>(c.rect.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(c.rect.x) + c.width, m_width);
    const int64_t y1 = std::min<int64_t>(int64_t(c.rect.y) + c.height, m_height);
    for (int64_t y = y0; y < y1; ++y) {
        for (int64_t x = x0; x < x1; ++x) {
            const uint8_t* s = c.pixels.data() + (size_t(y - c.rect.y) * c.width + size_t(x - c.rect.x)) * 4;
            uint8_t* d = out.data() + (size_t(y) * m_width + size_t(x)) * 4;
            const double a = s[sa];
            // Example: alpha 128, cursor 200 over frame 100 gives (200 x 128 + 100 x 127) / 255 =
            // 150.2, stored as 150.
            auto blend = [a](uint8_t sv, uint8_t dv) { return uint8_t((sv * a + dv * (255.0 - a)) / 255.0); };
            d[d0] = blend(s[s0], d[d0]);
            d[d1] = blend(s[s1], d[d1]);
            d[d2] = blend(s[s2], d[d2]);
            // The alpha is replaced by the cursor's, not blended, so where the cursor is
            // transparent the result has alpha 0.
            d[da] = s[sa];
        }
    }
}

// Movie files through libavformat.
struct MovieReader::Impl {
    AVFormatContext* fmt = nullptr;
    AVPacket* packet = nullptr;
    int stream = -1;
    // Also does the cleanup when open() throws halfway; both libav calls accept pointers that are
    // still null.
    ~Impl()
    {
        av_packet_free(&packet);
        avformat_close_input(&fmt);
    }
};

MovieReader::~MovieReader() = default;

std::unique_ptr<MovieReader> MovieReader::open(const std::string& path)
{
    // make_unique cannot reach the private constructor, hence the plain new.
    std::unique_ptr<MovieReader> reader(new MovieReader());
    reader->m_impl = std::make_unique<Impl>();
    Impl& d = *reader->m_impl;
    // This setting holds for the whole process, not just for this movie.
    av_log_set_level(AV_LOG_QUIET);
    if (avformat_open_input(&d.fmt, path.c_str(), nullptr, nullptr) < 0)
        throw std::runtime_error("cannot open movie " + path);
    // The movie's header tells the track's size and time scale; libav does not
    // know the codec, so its stream probe is not asked for (it could only fail).
    const uint32_t tag = 0x52447956;  // 'VyDR' as libavformat stores it (first character lowest)
    for (unsigned i = 0; i < d.fmt->nb_streams; ++i) {
        const AVCodecParameters* cp = d.fmt->streams[i]->codecpar;
        if (cp->codec_type == AVMEDIA_TYPE_VIDEO && cp->codec_tag == tag) {
            d.stream = int(i);
            break;
        }
    }
    if (d.stream < 0)
        throw std::runtime_error("no VyDR track in " + path);
    const AVStream* st = d.fmt->streams[d.stream];
    reader->m_width = uint32_t(st->codecpar->width);
    reader->m_height = uint32_t(st->codecpar->height);
    reader->m_timeScale = st->time_base.den;
    reader->m_pixelFormat = readVyDRPixelFormat(path);
    // Negative sizes are caught too: converted to unsigned they become huge and exceed the limit.
    if (reader->m_width == 0 || reader->m_height == 0 || reader->m_width > 32768 || reader->m_height > 32768)
        throw std::runtime_error("unusable frame size in " + path);
    // 0 means that the file walk found no description with a format code; the frames are then
    // taken as BGRA.
    if (reader->m_pixelFormat == 0)
        reader->m_pixelFormat = k32BGRAPixelFormat;
    d.packet = av_packet_alloc();
    if (!d.packet)
        throw std::runtime_error("out of memory");
    return reader;
}

bool MovieReader::seek(int64_t decodeTime)
{
    Impl& d = *m_impl;
    // The time is in the track's own time scale because the stream index is given. The position
    // lands on a key frame, so the caller has to decode from there up to the sample it wants.
    return av_seek_frame(d.fmt, d.stream, decodeTime, AVSEEK_FLAG_BACKWARD) >= 0;
}

bool MovieReader::next(MovieSample* sample)
{
    Impl& d = *m_impl;
    for (;;) {
        const int rc = av_read_frame(d.fmt, d.packet);
        if (rc == AVERROR_EOF)
            return false;
        if (rc < 0)
            throw std::runtime_error("error reading a sample");
        // Packets of other tracks, such as audio, are skipped; each must be released before the
        // packet is reused for the next read.
        if (d.packet->stream_index != d.stream) {
            av_packet_unref(d.packet);
            continue;
        }
        // The bytes are copied, so the sample stays valid after the packet is released.
        sample->data.assign(d.packet->data, d.packet->data + d.packet->size);
        sample->decodeTime = d.packet->dts;
        sample->duration = d.packet->duration;
        sample->keyFrame = (d.packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(d.packet);
        return true;
    }
}

namespace {

// A walk over the atoms down to the first 'VyDR' sample description.
bool findStsd(FILE* f, uint64_t begin, uint64_t end, int depth, uint32_t* format, uint32_t* w, uint32_t* h)
{
    static const uint32_t containers[] = {0x6D6F6F76 /*moov*/, 0x7472616B /*trak*/, 0x6D646961 /*mdia*/,
                                          0x6D696E66 /*minf*/, 0x7374626C /*stbl*/};
    uint64_t pos = begin;
    // The depth limit stops the recursion on nested containers from a damaged file. pos never
    // passes end, because each atom's size is checked against the rest before it is added.
    while (depth < 8 && end - pos >= 8) {
        uint8_t head[16];
        // Seeks afresh for every atom, since the recursion and the stsd read below move the file
        // position.
        if (fseeko(f, off_t(pos), SEEK_SET) != 0 || fread(head, 1, 8, f) != 8)
            return false;
        uint64_t size = be32(head);
        const uint32_t type = be32(head + 4);
        uint64_t headerSize = 8;
        // Size 1 announces a 64-bit size after the type, which makes the header 16 bytes; size 0
        // means that the atom reaches to the end of its container.
        if (size == 1) {
            if (fread(head + 8, 1, 8, f) != 8)
                return false;
            size = uint64_t(be32(head + 8)) << 32 | be32(head + 12);
            headerSize = 16;
        } else if (size == 0) {
            size = end - pos;
        }
        // A size smaller than its own header would keep the walk from advancing, at worst forever.
        if (size < headerSize || size > end - pos)
            return false;
        if (std::find(std::begin(containers), std::end(containers), type) != std::end(containers)) {
            // Children start right after the header. If nothing is found inside, the walk goes on
            // with the next sibling, so a movie whose first track is audio still works.
            if (findStsd(f, pos + headerSize, pos + size, depth + 1, format, w, h))
                return true;
        } else if (type == 0x73747364 /*stsd*/ && size >= headerSize + 8 + 92) {
            uint8_t entry[92];
            // The 8 bytes skipped are version and flags plus the entry count; only the first entry
            // of each stsd is examined.
            if (fseeko(f, off_t(pos + headerSize + 8), SEEK_SET) != 0 || fread(entry, 1, 92, f) != 92)
                return false;
            if (be32(entry + 4) == 0x56794452 /*VyDR*/ && be32(entry) >= 92) {
                *format = be32(entry + 88);
                *w = uint32_t(entry[32]) << 8 | entry[33];
                *h = uint32_t(entry[34]) << 8 | entry[35];
                return true;
            }
        }
        pos += size;
    }
    return false;
}

}  // namespace

// Returns 0 both for a file that cannot be opened and for one without a description. In the first
// case width and height are left untouched, in the second they are set to 0.
uint32_t readVyDRPixelFormat(const std::string& path, uint32_t* width, uint32_t* height)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    uint32_t format = 0, w = 0, h = 0;
    if (fseeko(f, 0, SEEK_END) == 0) {
        const off_t end = ftello(f);
        if (end > 0)
            findStsd(f, 0, uint64_t(end), 0, &format, &w, &h);
    }
    std::fclose(f);
    if (width)
        *width = w;
    if (height)
        *height = h;
    return format;
}

void writePNG(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pixelFormat)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot create " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Allocated before setjmp, so that a jump back from libpng does not pass over its
    // construction.
    std::vector<uint8_t> row(size_t(width) * 3);
    // A libpng error in any later call jumps back to this setjmp, which then returns nonzero; all
    // failures thus share one cleanup before the exception.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        throw std::runtime_error("cannot write " + path);
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const bool argb = pixelFormat == k32ARGBPixelFormat;
    for (uint32_t y = 0; y < height; ++y) {
        // Rows are taken from the last to the first: with height 3, PNG row 0 comes from frame row
        // 2.
        const uint8_t* s = pixels + size_t(height - 1 - y) * width * 4;
        for (uint32_t x = 0; x < width; ++x, s += 4) {
            row[x * 3 + 0] = argb ? s[1] : s[2];
            row[x * 3 + 1] = argb ? s[2] : s[1];
            row[x * 3 + 2] = argb ? s[3] : s[0];
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered data may be written only now, so a full disk can first show up here.
    if (std::fclose(f) != 0)
        throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> readPNGRGB(const std::string& path, uint32_t* width, uint32_t* height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        throw std::runtime_error("cannot read " + path);
    // Must be set before the buffer is sized, since PNG_IMAGE_SIZE depends on it; libpng converts
    // other PNG types, such as grey or palette, to RGB while reading.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, width x 3 bytes each.
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        throw std::runtime_error("cannot decode " + path);
    }
    *width = image.width;
    *height = image.height;
    return rgb;
}

size_t countDifferentPixels(const uint8_t* frame, uint32_t pixelFormat, const uint8_t* rgb, uint32_t width,
                            uint32_t height, int tolerance)
{
    const bool argb = pixelFormat == k32ARGBPixelFormat;
    size_t different = 0;
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < width; ++x) {
            // Mirrors the row order as writePNG does, so that the frame lines up with the upright
            // picture.
            const uint8_t* s = frame + ((height - 1 - y) * width + x) * 4;
            const int r = argb ? s[1] : s[2], g = argb ? s[2] : s[1], b = argb ? s[3] : s[0];
            const uint8_t* q = rgb + (y * width + x) * 3;
            // The limit itself still counts as equal: with tolerance 2, 100 against 102 passes and
            // 100 against 103 differs. A pixel counts once, however many channels are off.
            if (std::abs(r - q[0]) > tolerance || std::abs(g - q[1]) > tolerance || std::abs(b - q[2]) > tolerance)
                ++different;
        }
    }
    return different;
}

}  // namespace vydr
