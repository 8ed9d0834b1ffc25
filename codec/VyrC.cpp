// Encoder, deflate step and decoder of the 'vyrc' screen codec bitstream.
#include "codec/VyrC.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

// Codes screen frames as run-length streams, deflates byte buffers and turns streams back into
// pictures. VyrC_Encode checks its parameters, picks the format struct for the depth and, through
// encodeWith, drives an Encoder whose codes go through one bounded Output. Without a previous
// frame the rows are coded whole; with one, rows are compared and longer unchanged spans become
// moves. VyrC_Decode runs the same walk over the stream twice, first to check it and then to write
// pixels. compressVyr is a separate step on a plain byte buffer, which neither the encoder nor the
// decoder calls.
extern "C" const uint16_t sysPalette[20] = {
    0x6B59, 0x4000, 0x0200, 0x4200, 0x0010, 0x4010, 0x0210, 0x6318, 0x6378, 0x533E,
    0x7FFE, 0x5294, 0x4210, 0x7C00, 0x03E0, 0x7FE0, 0x001F, 0x7C1F, 0x03FF, 0x7FFF,
};

// The match is exact, so the pixel must be tested before a lossy mask is applied: 0x7FFE is in the
// table, but masked with 0x739C it becomes 0x739C, which is not.
extern "C" int IsSysColor16(uint16_t pixel)
{
    for (uint16_t c : sysPalette) {
        if (c == pixel) {
            return 1;
        }
    }
    return 0;
}

namespace {

inline uint32_t load32(const uint8_t* p)
{
    // The copy allows p at odd addresses, where a direct 32-bit read could fault. The value
    // depends on the machine's byte order, so it serves only for equality tests.
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Output with a hard capacity: every code is checked before it is written.
class Output {
public:
    Output(uint8_t* base, unsigned int capacity) : m_base(base), m_capacity(capacity) {}

    unsigned int size() const { return m_pos; }
    // m_pos stays at or below m_capacity, so the subtraction cannot wrap, whereas m_pos + n could
    // for a large n.
    bool fits(unsigned int n) const { return m_capacity - m_pos >= n; }

    bool code(uint8_t a, uint8_t b)
    {
        if (!fits(2)) {
            return false;
        }
        m_base[m_pos++] = a;
        m_base[m_pos++] = b;
        return true;
    }

    bool delta(uint8_t dx, uint8_t dy)
    {
        if (!fits(4)) {
            return false;
        }
        m_base[m_pos++] = 0;
        m_base[m_pos++] = 2;
        m_base[m_pos++] = dx;
        m_base[m_pos++] = dy;
        return true;
    }

    // Claims n bytes and moves the position before they are filled, so the caller must write all n
    // of them. Null means no room and leaves the position unchanged.
    uint8_t* reserve(unsigned int n)
    {
        if (!fits(n)) {
            return nullptr;
        }
        uint8_t* p = m_base + m_pos;
        m_pos += n;
        return p;
    }

private:
    uint8_t* m_base;
    unsigned int m_capacity;
    unsigned int m_pos = 0;
};

// Pixel formats. Each gives the stream pixel at x of a source row as a value
// (`px`), writes a value as stream bytes (`put`), and compares current and
// previous rows from x on in the unit its depth uses (`unit`: returns the unit
// size in pixels and sets `same`).

struct Format8 {
    static constexpr unsigned bpp = 1;
    uint32_t px(const uint8_t* row, int x) const { return row[x]; }
    void put(uint8_t* o, uint32_t v) const { o[0] = uint8_t(v); }
    int unit(const uint8_t* cur, const uint8_t* prev, int x, int remaining, bool& same) const
    {
        // One differing byte marks its whole group of four as changed. The last four or fewer
        // pixels are compared singly: with 10 remaining the units are 4, 4, 1, 1.
        if (remaining > 4) {
            same = load32(cur + x) == load32(prev + x);
            return 4;
        }
        same = cur[x] == prev[x];
        return 1;
    }
};

struct Format16 {
    static constexpr unsigned bpp = 2;
    uint16_t mask = 0;  // lossy mask, 0 for lossless
    uint32_t px(const uint8_t* row, int x) const
    {
        // Source pixels are high byte first, while put writes the low byte first, so bytes 12 34
        // become the value 0x1234 and leave as 34 12.
        uint16_t v = uint16_t((row[2 * x] << 8) | row[2 * x + 1]);
        // System colours skip the mask and stay exact: 0x7FFD becomes 0x739C under the 3-bit mask,
        // while 0x7FFF is kept.
        if (mask != 0 && !IsSysColor16(v)) {
            v &= mask;
        }
        return v;
    }
    void put(uint8_t* o, uint32_t v) const
    {
        o[0] = uint8_t(v);
        o[1] = uint8_t(v >> 8);
    }
    int unit(const uint8_t* cur, const uint8_t* prev, int x, int remaining, bool& same) const
    {
        // Raw pairs can be compared only in lossless mode. With a mask, pixels must be compared
        // after masking, or differences in dropped bits would be coded as changes.
        if (mask == 0 && remaining >= 3) {
            same = load32(cur + 2 * x) == load32(prev + 2 * x);
            return 2;
        }
        same = px(cur, x) == px(prev, x);
        return 1;
    }
};

struct Format24 {
    static constexpr unsigned bpp = 3;
    uint32_t px(const uint8_t* row, int x) const
    {
        const uint8_t* p = row + 3 * x;
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    }
    void put(uint8_t* o, uint32_t v) const
    {
        o[0] = uint8_t(v);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v >> 16);
    }
    int unit(const uint8_t* cur, const uint8_t* prev, int x, int, bool& same) const
    {
        // Exactly three bytes are compared; a four-byte load would take in the next pixel's blue
        // byte and, on the last pixel, run past the row's pixels.
        same = std::memcmp(cur + 3 * x, prev + 3 * x, 3) == 0;
        return 1;
    }
};

// 24-bit stream from 32-bit source pixels: blue, green and red are taken from
// whichever byte order the source has; all four bytes take part in comparing.
struct Format24From32 {
    static constexpr unsigned bpp = 3;
    bool argb = false;
    uint32_t px(const uint8_t* row, int x) const
    {
        const uint8_t* p = row + 4 * x;
        // Both branches give the same value for the same colour: memory FF 11 22 33 with argb set
        // yields 0x112233, which put writes as 33 22 11.
        if (argb) {
            return uint32_t(p[3]) | (uint32_t(p[2]) << 8) | (uint32_t(p[1]) << 16);
        }
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    }
    void put(uint8_t* o, uint32_t v) const
    {
        o[0] = uint8_t(v);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v >> 16);
    }
    int unit(const uint8_t* cur, const uint8_t* prev, int x, int, bool& same) const
    {
        same = load32(cur + 4 * x) == load32(prev + 4 * x);
        return 1;
    }
};

// 32-bit stream: the value holds the stream bytes, first byte lowest.
struct Format32 {
    static constexpr unsigned bpp = 4;
    bool argb = false;
    uint32_t px(const uint8_t* row, int x) const
    {
        const uint8_t* p = row + 4 * x;
        // Reversing the bytes here lets put stay the same for both layouts: FF 11 22 33 gives
        // 0xFF112233 and is written as 33 22 11 FF.
        if (argb) {
            return uint32_t(p[3]) | (uint32_t(p[2]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[0]) << 24);
        }
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    }
    void put(uint8_t* o, uint32_t v) const
    {
        o[0] = uint8_t(v);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v >> 16);
        o[3] = uint8_t(v >> 24);
    }
    int unit(const uint8_t* cur, const uint8_t* prev, int x, int, bool& same) const
    {
        same = load32(cur + 4 * x) == load32(prev + 4 * x);
        return 1;
    }
};

template <class F> class Encoder {
public:
    Encoder(const F& format, Output& out, bool literalsOnly) : m_f(format), m_out(out), m_literalsOnly(literalsOnly) {}

    // Codes `count` pixels of `row` from `x` on as runs and literals.
    bool stretch(const uint8_t* row, int x, int count)
    {
        while (count > 0) {
            // A count must fit in one byte, so a longer stretch is cut into pieces of at most 255
            // pixels.
            const int n = std::min(count, 255);
            const uint32_t first = m_f.px(row, x);
            if (!m_literalsOnly) {
                int r = 1;
                while (r < n && m_f.px(row, x + r) == first) {
                    ++r;
                }
                if (r >= 2) {
                    if (!run(uint8_t(r), first)) {
                        return false;
                    }
                    x += r;
                    count -= r;
                    continue;
                }
            }
            // Literal counts 1 and 2 are taken by the end-of-bitmap and move codes, so one or two
            // pixels go out as runs of length 1, even in literals-only mode. Since n is below 255
            // here, it is the whole remaining count and the stretch is finished.
            if (n < 3) {
                for (int i = 0; i < n; ++i) {
                    if (!run(1, m_f.px(row, x + i))) {
                        return false;
                    }
                }
                return true;
            }
            // A literal starts at the minimum of three and grows until four equal pixels follow,
            // which are better sent as a run. For A B C D D D D D it stops at 3, and the next pass
            // codes a run of five D.
            int len = 3;
            // More than three pixels must remain so that fourEqual reads inside the stretch. The
            // limit also holds in literals-only mode: 10 pixels become literals of 7 and 3.
            while (n - len > 3 && (m_literalsOnly || !fourEqual(row, x + len))) {
                ++len;
            }
            if (!literal(row, x, len)) {
                return false;
            }
            x += len;
            count -= len;
        }
        return true;
    }

    bool keyFrame(const uint8_t* cur, int width, int height, int rowBytes, bool flipped, unsigned maxSize)
    {
        for (int k = 0; k < height; ++k) {
            if (!stretch(row(cur, k, height, rowBytes, flipped), 0, width)) {
                return false;
            }
            // The last row needs no end-of-line code because end of bitmap follows it; leaving
            // here also passes over the size check below.
            if (k == height - 1) {
                break;
            }
            if (!m_out.code(0, 0)) {
                return false;
            }
            if (maxSize != 0 && m_out.size() > maxSize) {
                return false;
            }
        }
        return m_out.code(0, 1);
    }

    bool differenceFrame(const uint8_t* prevFrame, const uint8_t* cur, int width, int height, int rowBytes,
                         bool flipped, unsigned maxSize)
    {
        // The pending move from where the decoder stands to the scan position. It is carried
        // across rows, so unchanged rows cost nothing until the next changed pixel.
        long dx = 0;
        long dy = 0;
        for (int k = 0; k < height; ++k) {
            const uint8_t* c = row(cur, k, height, rowBytes, flipped);
            const uint8_t* p = row(prevFrame, k, height, rowBytes, flipped);
            int x = 0;
            while (x < width) {
                int pos = x;
                int u = 0;
                bool ended = false;
                // Looks for an unchanged span of more than three pixels, with u counting the
                // current one. Shorter spans between changes are absorbed, since breaking off for
                // them would cost a move and a new code.
                while (pos < width) {
                    bool same = false;
                    const int g = m_f.unit(c, p, pos, width - pos, same);
                    if (same) {
                        u += g;
                    } else if (u <= 3) {
                        u = 0;
                    } else {
                        ended = true;
                        break;
                    }
                    pos += g;
                }
                int changed;
                if (ended) {
                    // The span of u pixels just before pos is left out of the changed part. If it
                    // began at x the result is 0, and the span is skipped below.
                    changed = pos - u - x;
                } else {
                    // At the row end a tail of three or fewer unchanged pixels is coded along with
                    // the rest. For width 10 with changes at 0, 1 and 5, u ends as 4 and 6 pixels
                    // are coded; the next pass finds 0 changed and skips 4.
                    changed = u <= 3 ? width - x : width - u - x;
                }
                if (changed > 0) {
                    // The move must be written before the pixels. skip leaves dx and dy at zero,
                    // which stays right after stretch because the decoder then stands just past
                    // the coded pixels.
                    if (!skip(dx, dy, x) || !stretch(c, x, changed)) {
                        return false;
                    }
                    x += changed;
                } else {
                    dx += u;
                    x += u;
                }
            }
            dy += 1;
            // Going to column 0 of the next row makes dx minus the decoder's column. If it stopped
            // at column 6 of 10 and 4 pixels were skipped, dx is 4 - 10 = -6.
            dx -= width;
            if (maxSize != 0 && m_out.size() > maxSize) {
                return false;
            }
        }
        return m_out.code(0, 1);
    }

private:
    static const uint8_t* row(const uint8_t* base, int k, int height, int rowBytes, bool flipped)
    {
        // k counts picture rows from the bottom up, in stream order. With height 3 and a top-first
        // source, k = 0 selects memory row 2.
        const int m = flipped ? k : height - 1 - k;
        return base + std::ptrdiff_t(m) * rowBytes;
    }

    bool fourEqual(const uint8_t* row, int x) const
    {
        const uint32_t v = m_f.px(row, x);
        return m_f.px(row, x + 1) == v && m_f.px(row, x + 2) == v && m_f.px(row, x + 3) == v;
    }

    bool run(uint8_t n, uint32_t v)
    {
        uint8_t* o = m_out.reserve(1 + F::bpp);
        if (o == nullptr) {
            return false;
        }
        o[0] = n;
        m_f.put(o + 1, v);
        return true;
    }

    // Writes the header and the converted pixels. len must be 3 to 255, because lower values would
    // be read as other codes.
    bool literal(const uint8_t* row, int x, int len)
    {
        uint8_t* o = m_out.reserve(2 + unsigned(len) * F::bpp);
        if (o == nullptr) {
            return false;
        }
        o[0] = 0;
        o[1] = uint8_t(len);
        o += 2;
        for (int i = 0; i < len; ++i, o += F::bpp) {
            m_f.put(o, m_f.px(row, x + i));
        }
        // The other 8-bit codes take 2 or 4 bytes, so the total is odd exactly when len is odd.
        // That matches the decoder, which decides on the pad byte from the count alone.
        if (F::bpp == 1 && (m_out.size() & 1u) != 0) {
            uint8_t* pad = m_out.reserve(1);
            if (pad == nullptr) {
                return false;
            }
            *pad = 0;
        }
        return true;
    }

    // Writes the pending move to position x of the current row.
    bool skip(long& dx, long& dy, int x)
    {
        // Moves cannot go left, so an end-of-line code first brings the decoder to column 0, one
        // row up. With dx = -2, dy = 1 and x = 4 it leaves a move of (4, 0). A negative dx arises
        // only after a row change, so dy is at least 1.
        if (dx < 0) {
            if (!m_out.code(0, 0)) {
                return false;
            }
            dy -= 1;
            dx = x;
        }
        // Each step holds at most 255 per axis, so (300, 2) is sent as (255, 2) and (45, 0).
        while (dx != 0 || dy != 0) {
            const long a = std::min(dx, 255L);
            const long b = std::min(dy, 255L);
            if (!m_out.delta(uint8_t(a), uint8_t(b))) {
                return false;
            }
            dx -= a;
            dy -= b;
        }
        return true;
    }

    F m_f;
    // Held by reference: the Output must outlive the encoder, and encodeWith reads the final size
    // from it.
    Output& m_out;
    bool m_literalsOnly;
};

template <class F>
int encodeWith(const F& f, const VyrCFrameParams& p, const uint8_t* previous, const uint8_t* current, uint8_t* out,
               unsigned flags, unsigned maxSize, int rowBytes, unsigned capacity, bool flipped)
{
    Output o(out, capacity);
    Encoder<F> e(f, o, (flags & kVyrCLiteralsOnly) != 0);
    const bool ok = previous == nullptr
                        ? e.keyFrame(current, p.width, p.height, rowBytes, flipped, maxSize)
                        : e.differenceFrame(previous, current, p.width, p.height, rowBytes, flipped, maxSize);
    // Running out of capacity and passing maxSize both give -1; the bytes already written to out
    // are then an unfinished stream.
    return ok ? int(o.size()) : -1;
}

}  // namespace

extern "C" int VyrC_Encode(const VyrCFrameParams* params, const uint8_t* previous, const uint8_t* current, uint8_t* out,
                           unsigned int flags, unsigned int maxSize, int rowBytes, int swap, unsigned int outCapacity)
{
    if (params == nullptr || current == nullptr || out == nullptr) {
        return 0;
    }
    const VyrCFrameParams& p = *params;
    // The capacity limit keeps the stream length within int, so a length cannot turn into a
    // negative result.
    if (p.width < 0 || p.height < 0 || outCapacity > 0x7FFFFFFFu) {
        return 0;
    }
    const bool flipped = p.flipped != 0;
    const bool argb = swap != 0;
    // The bytes read from each source pixel must be what the source depth holds.
    auto rowsFit = [&](int srcBytes) { return rowBytes >= 0 && int64_t(rowBytes) >= int64_t(p.width) * srcBytes; };

    if (p.depth <= 8) {
        if (p.srcDepth > 8 || !rowsFit(1)) {
            return 0;
        }
        return encodeWith(Format8{}, p, previous, current, out, flags, maxSize, rowBytes, outCapacity, flipped);
    }
    if (p.depth == 16) {
        if (p.srcDepth != 16 || !rowsFit(2)) {
            return 0;
        }
        Format16 f;
        // When both lossy flags are set, the 3-bit mask wins.
        if (flags & kVyrCLossy555x3) {
            f.mask = 0x739C;
        } else if (flags & kVyrCLossy555x4) {
            f.mask = 0x7BDE;
        }
        return encodeWith(f, p, previous, current, out, flags, maxSize, rowBytes, outCapacity, flipped);
    }
    if (p.depth == 24) {
        if (p.srcDepth == 24) {
            if (!rowsFit(3)) {
                return 0;
            }
            return encodeWith(Format24{}, p, previous, current, out, flags, maxSize, rowBytes, outCapacity, flipped);
        }
        if (p.srcDepth == 32) {
            if (!rowsFit(4)) {
                return 0;
            }
            Format24From32 f;
            f.argb = argb;
            return encodeWith(f, p, previous, current, out, flags, maxSize, rowBytes, outCapacity, flipped);
        }
        return 0;
    }
    if (p.depth == 32) {
        if (p.srcDepth != 32 || !rowsFit(4)) {
            return 0;
        }
        Format32 f;
        f.argb = argb;
        return encodeWith(f, p, previous, current, out, flags, maxSize, rowBytes, outCapacity, flipped);
    }
    return 0;
}

extern "C" int compressVyr(uint8_t* dest, int* destLength, const uint8_t* source, int sourceLength, int level,
                           int strategy)
{
    if (dest == nullptr || destLength == nullptr || source == nullptr || sourceLength < 0 || *destLength < 0) {
        return Z_STREAM_ERROR;
    }
    z_stream zs;
    // Zeroed allocator fields make zlib use its default memory functions, so this must come before
    // deflateInit2.
    std::memset(&zs, 0, sizeof zs);
    int err = deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy);
    if (err != Z_OK) {
        return err;
    }
    // The cast is needed because zlib declares next_in without const by default; deflate only
    // reads from it.
    zs.next_in = const_cast<Bytef*>(source);
    zs.avail_in = uInt(sourceLength);
    zs.next_out = dest;
    zs.avail_out = uInt(*destLength);
    // Z_FINISH with all input present completes in one call if the output has room. Z_OK then
    // means that space ran out, and it is reported as Z_BUF_ERROR below.
    err = deflate(&zs, Z_FINISH);
    if (err == Z_STREAM_END) {
        *destLength = int(zs.total_out);
        return deflateEnd(&zs);
    }
    // The stream state is freed on failure too, and *destLength keeps its old value.
    deflateEnd(&zs);
    return err == Z_OK ? Z_BUF_ERROR : err;
}

namespace {

// Walks the code once. Without Apply it only checks that every run, literal and
// move stays inside the picture; with Apply it writes the pixels.
template <bool Apply>
int walk(const VyrCDecodeParams& p, unsigned bpp, unsigned dstBpp, uint8_t* destBase, const uint8_t* data, int rowBytes,
         unsigned length)
{
    const int width = p.width;
    const int height = p.height;
    int x = 0;
    int r = 0;  // rows up from the bottom
    unsigned pos = 0;

    // Turns one stream pixel into destination bytes by reversing their order; 24-bit pixels also
    // gain a leading alpha of 255. A 16-bit pixel 34 12 is stored as 12 34.
    auto convert = [&](const uint8_t* s, uint8_t* d) {
        switch (bpp) {
        case 1:
            d[0] = s[0];
            break;
        case 2:
            d[0] = s[1];
            d[1] = s[0];
            break;
        case 3:
            d[0] = 0xFF;
            d[1] = s[2];
            d[2] = s[1];
            d[3] = s[0];
            break;
        default:
            d[0] = s[3];
            d[1] = s[2];
            d[2] = s[1];
            d[3] = s[0];
            break;
        }
    };
    // Gives the address for n pixels at the current position, or null if they would leave the row
    // or lie above the top row. Codes do not wrap to the next row. x stays at or below width, so
    // the subtraction is not negative.
    auto target = [&](int n) -> uint8_t* {
        if (r >= height || n > width - x) {
            return nullptr;
        }
        return destBase + std::ptrdiff_t(height - 1 - r) * rowBytes + std::ptrdiff_t(x) * dstBpp;
    };

    // Each code's full size is tested before pos moves past it, so pos cannot exceed length and
    // the unsigned subtraction cannot wrap. A lone trailing byte is ignored.
    while (length - pos >= 2) {
        const uint8_t n = data[pos];
        if (n != 0) {
            // A cut-off code ends the walk without an error, so the pixels before it are kept and
            // the result is still kVyrCDecodeDone.
            if (length - pos < 1 + bpp) {
                break;
            }
            uint8_t* d = target(n);
            if (d == nullptr) {
                return kVyrCDecodeRejected;
            }
            if (Apply) {
                // A run's pixel is converted once and then copied n times.
                uint8_t px[4];
                convert(data + pos + 1, px);
                for (unsigned i = 0; i < n; ++i, d += dstBpp) {
                    std::memcpy(d, px, dstBpp);
                }
            }
            x += n;
            pos += 1 + bpp;
            continue;
        }
        const uint8_t op = data[pos + 1];
        if (op == 0) {
            x = 0;
            // r may reach or pass height here without rejection, as nothing is written; a later
            // pixel or move code is then refused.
            ++r;
            pos += 2;
        } else if (op == 1) {
            break;
        } else if (op == 2) {
            if (length - pos < 4) {
                break;
            }
            const int dx = data[pos + 2];
            const int dy = data[pos + 3];
            // A move may end at x == width, just past the row's last pixel, but the row must
            // exist: with height 10 and r = 8, dy can be at most 1.
            if (dx > width - x || dy >= height - r) {
                return kVyrCDecodeRejected;
            }
            x += dx;
            r += dy;
            pos += 4;
        } else {
            // The pad byte counts as part of the code, so an odd 8-bit literal lacking it is
            // treated as incomplete and not drawn. Three pixels need 2 + 3 + 1 = 6 bytes.
            const unsigned need = 2 + op * bpp + ((bpp == 1 && (op & 1u)) ? 1 : 0);
            if (length - pos < need) {
                break;
            }
            uint8_t* d = target(op);
            if (d == nullptr) {
                return kVyrCDecodeRejected;
            }
            if (Apply) {
                const uint8_t* s = data + pos + 2;
                for (unsigned i = 0; i < op; ++i, s += bpp, d += dstBpp) {
                    convert(s, d);
                }
            }
            x += op;
            pos += need;
        }
    }
    return kVyrCDecodeDone;
}

}  // namespace

extern "C" int VyrC_Decode(const VyrCDecodeParams* params, uint8_t* destBase, const uint8_t* data, int rowBytes,
                           unsigned int length)
{
    if (params == nullptr || (data == nullptr && length != 0)) {
        return kVyrCDecodeRejected;
    }
    const VyrCDecodeParams& p = *params;
    unsigned bpp;
    unsigned dstBpp;
    if (p.depth <= 8) {
        bpp = dstBpp = 1;
    } else if (p.depth == 16) {
        bpp = dstBpp = 2;
    } else if (p.depth == 24) {
        bpp = 3;
        dstBpp = 4;
    } else if (p.depth == 32) {
        bpp = dstBpp = 4;
    } else {
        return kVyrCDecodeRejected;
    }
    // The product is taken in 64 bits because width times 4 can overflow int. A null destination
    // is accepted only for a picture without pixels, where target refuses every run and literal.
    if (p.width < 0 || p.height < 0 || rowBytes < 0 || int64_t(rowBytes) < int64_t(p.width) * dstBpp ||
        (destBase == nullptr && p.width > 0 && p.height > 0)) {
        return kVyrCDecodeRejected;
    }
    if (length == 0) {
        return kVyrCDecodeDone;
    }
    // This pass computes addresses but writes nothing, so a bad code late in the stream leaves the
    // destination unchanged. The data must stay the same until the second pass ends.
    const int checked = walk<false>(p, bpp, dstBpp, destBase, data, rowBytes, length);
    if (checked != kVyrCDecodeDone) {
        return checked;
    }
    return walk<true>(p, bpp, dstBpp, destBase, data, rowBytes, length);
}
