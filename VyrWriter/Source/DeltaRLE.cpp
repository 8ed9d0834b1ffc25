#include "VyrWriter/Source/DeltaRLE.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DELTA_RLE_X86 1
// Functions for processors with 32-byte vectors, chosen at run time.
#define DELTA_RLE_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
// And for processors with 64-byte vectors.
#define DELTA_RLE_AVX512 __attribute__((target("avx512f,avx2,bmi,bmi2,popcnt")))
#endif

#include "platform/ipp/ippdc.h"

namespace {

// Pixel access for the coders: how a pixel is compared and how its value is
// written into the stream.
struct Pixel32 {
    static constexpr int stride = 4;
    unsigned mask;
    int valueBytes;
    int valueOffset;  // first pixel byte that goes into a 3-byte value

    explicit Pixel32(unsigned m) : mask(m), valueBytes(m == 0xFFFFFFFFu ? 4 : 3), valueOffset(m == 0xFFFFFF00u ? 1 : 0)
    {
    }

    static uint32_t load(const uint8_t* p)
    {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    bool same(const uint8_t* a, const uint8_t* b) const { return ((load(a) ^ load(b)) & mask) == 0; }
    bool unchanged(const uint8_t* previous, const uint8_t* current) const { return same(previous, current); }
    // Sets bit i of `bits` for each unchanged pixel i of a row of w pixels
    // (the words must be clear), 16 bytes at a time unless `plain`.
    void unchangedBits(const uint8_t* previous, const uint8_t* current, int w, uint64_t* bits, bool plain = false) const
    {
        int i = 0;
#if defined(__SSE2__)
        const __m128i m = _mm_set1_epi32(int(mask));
        const __m128i zero = _mm_setzero_si128();
        for (; !plain && i + 16 <= w; i += 16) {
            uint64_t b = 0;
            for (int q = 0; q < 4; ++q) {
                const size_t at = size_t(i + 4 * q) * 4;
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + at));
                const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(current + at));
                const __m128i same = _mm_cmpeq_epi32(_mm_and_si128(_mm_xor_si128(a, c), m), zero);
                b |= uint64_t(unsigned(_mm_movemask_ps(_mm_castsi128_ps(same)))) << (4 * q);
            }
            bits[i >> 6] |= b << (i & 63);
        }
#else
        (void)plain;
#endif
        for (; i < w; ++i)
            if (unchanged(previous + size_t(i) * 4, current + size_t(i) * 4))
                bits[i >> 6] |= uint64_t(1) << (i & 63);
    }
    uint8_t* put(uint8_t* out, const uint8_t* p) const
    {
        if (valueBytes == 4) {
            std::memcpy(out, p, 4);
        } else {
            out[0] = p[valueOffset];
            out[1] = p[valueOffset + 1];
            out[2] = p[valueOffset + 2];
        }
        return out + valueBytes;
    }
};

struct Pixel16 {
    static constexpr int stride = 2;
    bool same(const uint8_t* a, const uint8_t* b) const { return a[0] == b[0] && a[1] == b[1]; }
    uint8_t* put(uint8_t* out, const uint8_t* p) const
    {
        out[0] = p[0];
        out[1] = p[1];
        return out + 2;
    }
};

struct Pixel8 {
    static constexpr int stride = 1;
    int tolerance = 0;
    bool same(const uint8_t* a, const uint8_t* b) const { return *a == *b; }
    bool unchanged(const uint8_t* previous, const uint8_t* current) const
    {
        return std::abs(int(*previous) - int(*current)) <= tolerance;
    }
    void unchangedBits(const uint8_t* previous, const uint8_t* current, int w, uint64_t* bits, bool = false) const
    {
        for (int i = 0; i < w; ++i)
            if (unchanged(previous + i, current + i))
                bits[i >> 6] |= uint64_t(1) << (i & 63);
    }
    uint8_t* put(uint8_t* out, const uint8_t* p) const
    {
        *out = *p;
        return out + 1;
    }
};

template <class P> int runLength(const uint8_t* p, int count, const P& px)
{
    int k = 1;
    while (k < count && px.same(p, p + k * P::stride))
        ++k;
    return count > 0 ? k : 0;
}

template <class P> int encodeFragment(const uint8_t* p, int count, uint8_t* out, const P px)
{
    // px is taken by value: stores through `out` cannot change a copy, so its
    // fields stay in registers.
    constexpr int s = P::stride;
    uint8_t* o = out;
    int r = count;
    while (r > 0) {
        const int m = std::min(r, 255);
        const int k = runLength(p, m, px);
        if (k >= 2) {
            *o++ = uint8_t(k);
            o = px.put(o, p);
            p += k * s;
            r -= k;
        } else if (m <= 2) {
            for (; r > 0; --r, p += s) {
                *o++ = 1;
                o = px.put(o, p);
            }
        } else {
            // The literal ends where four equal values start (not before its
            // third value, and leaving at least three values after it). Equal
            // values are an equivalence, so the four are three equal
            // neighbours in a row: each neighbour pair is compared once.
            int L = 3;
            if (m - L > 3) {
                int equal = 0;  // equal neighbour pairs from L on
                while (L < m - 3) {
                    const int j = L + equal;
                    if (px.same(p + j * s, p + (j + 1) * s)) {
                        if (++equal == 3)
                            break;
                    } else {
                        L = j + 1;
                        equal = 0;
                    }
                }
                L = std::min(L, m - 3);
            }
            *o++ = 0;
            *o++ = uint8_t(L);
            for (int j = 0; j < L; ++j)
                o = px.put(o, p + j * s);
            p += L * s;
            r -= L;
        }
    }
    return int(o - out);
}

// The change scan from column c of a row of w pixels: returns the end of the
// changed part and, in u, the unchanged stretch that follows it (0 when the
// changed part runs to the row's end).
template <class P> int scanChange(const uint8_t* prev, const uint8_t* cur, int c, int w, int* u, const P& px)
{
    constexpr int s = P::stride;
    int run = 0;
    int i = c;
    for (; i < w; ++i) {
        if (px.unchanged(prev + i * s, cur + i * s)) {
            ++run;
        } else {
            if (run >= 4)
                break;
            run = 0;
        }
    }
    if (i < w) {
        *u = run;
        return i - run;
    }
    if (run >= 4) {
        *u = run;
        return w - run;
    }
    *u = 0;
    return w;
}

// The same scan over a row's unchanged bits (bit i set when pixel i is
// unchanged; clear past the row's end, with one clear word after the last):
// the first stretch of four or more unchanged pixels at or after c is found
// a word of pixels at a time.
inline int scanChangeBits(const uint64_t* bits, int c, int w, int* u)
{
    const int words = (w + 63) >> 6;
    for (int k = c >> 6; k < words; ++k) {
        const uint64_t a = bits[k], b = bits[k + 1];
        uint64_t start = a & ((a >> 1) | (b << 63)) & ((a >> 2) | (b << 62)) & ((a >> 3) | (b << 61));
        if (k == (c >> 6))
            start &= ~uint64_t(0) << (c & 63);
        if (!start)
            continue;
        const int p = (k << 6) + __builtin_ctzll(start);
        // The stretch ends at the first clear bit, at the row's end at the latest.
        int q = p;
        for (;;) {
            const uint64_t changed = ~bits[q >> 6] >> (q & 63);
            if (changed) {
                q += __builtin_ctzll(changed);
                break;
            }
            q = (q | 63) + 1;
        }
        *u = q - p;
        return p;
    }
    *u = 0;
    return w;
}

// Words of bits for a row of w pixels, and one more (the scans read a word
// past the row's).
inline size_t rowWords(int w)
{
    return (size_t(std::max(w, 0)) + 63) / 64 + 1;
}

// The generic way of the row coders: a row's unchanged bits by the pixel
// type (16 bytes at a time unless `plain`), runs and literals by the generic
// fragment coder.
template <class P> struct PlainOps {
    bool plain = false;
    // Fills the `words` words of bits for a row of w pixels; returns true
    // when it knows every pixel unchanged (never, here).
    bool unchangedBits(const P& px, const uint8_t* prev, const uint8_t* cur, int w, uint64_t* bits, size_t words) const
    {
        std::fill(bits, bits + words, 0);
        px.unchangedBits(prev, cur, w, bits, plain);
        return false;
    }
    void startRow(const P&, const uint8_t*, int) const {}
    int encode(const uint8_t* p, int count, uint8_t* out, const P& px, int) const
    {
        return encodeFragment(p, count, out, px);
    }
    static constexpr bool prefetchFollowingRows = true;
};

#if defined(DELTA_RLE_X86)

// Bits of the pixels i in [0, n) with a[i] equal to b[i] under the mask,
// compared 64 bytes at a time, written as VectorOps::sameBits writes them;
// returns the AND of the words with the bits from n on set.
DELTA_RLE_AVX512 uint64_t sameBits512(const uint8_t* a, const uint8_t* b, int n, unsigned mask, uint64_t* bits)
{
    const __m512i m = _mm512_set1_epi32(int(mask));
    uint64_t all = ~uint64_t(0);
    int i = 0;
    size_t k = 0;
    for (; i + 64 <= n; i += 64, ++k) {
        uint64_t changed = 0;
        for (int q = 0; q < 4; ++q) {
            const __m512i x = _mm512_loadu_si512(a + size_t(i + 16 * q) * 4);
            const __m512i y = _mm512_loadu_si512(b + size_t(i + 16 * q) * 4);
            changed |= uint64_t(_mm512_test_epi32_mask(_mm512_xor_si512(x, y), m)) << (16 * q);
        }
        bits[k] = ~changed;
        all &= ~changed;
    }
    if (i < n) {
        // The last pixels by masked loads, which read nothing past them.
        uint64_t changed = 0;
        for (int q = 0; q < 4 && i + 16 * q < n; ++q) {
            const int left = std::min(16, n - i - 16 * q);
            const __mmask16 lanes = __mmask16((1u << left) - 1);
            const __m512i x = _mm512_maskz_loadu_epi32(lanes, a + size_t(i + 16 * q) * 4);
            const __m512i y = _mm512_maskz_loadu_epi32(lanes, b + size_t(i + 16 * q) * 4);
            changed |= uint64_t(_mm512_mask_test_epi32_mask(lanes, _mm512_xor_si512(x, y), m)) << (16 * q);
        }
        const uint64_t valid = ~uint64_t(0) >> (64 - (n - i));
        bits[k++] = ~changed & valid;
        all &= ~changed;
    }
    bits[k] = 0;
    return all;
}

// The row coders' work with 32-byte vectors (the pixels compared 64 bytes at
// a time when Wide), for 4-byte pixels.
template <bool Wide> struct VectorOps {
    // Bits of the current row's pixels equal to their right neighbour under
    // the mask, for the fragment coder: as many words as a row has pixels,
    // and one more.
    uint64_t* equal;

    DELTA_RLE_AVX2 static uint64_t sameBits8(const uint8_t* a, const uint8_t* b, __m256i mask)
    {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        const __m256i same = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_xor_si256(x, y), mask), _mm256_setzero_si256());
        return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(same)));
    }

    // Bits of the pixels i in [0, n) with a[i] equal to b[i] under the mask,
    // written to whole words (bits from n on clear), and one clear word
    // after them. Returns the AND of the words with the bits from n on set.
    DELTA_RLE_AVX2 static uint64_t sameBits(const uint8_t* a, const uint8_t* b, int n, unsigned mask, uint64_t* bits)
    {
        const __m256i m = _mm256_set1_epi32(int(mask));
        uint64_t all = ~uint64_t(0);
        int i = 0;
        size_t k = 0;
        for (; i + 64 <= n; i += 64, ++k) {
            uint64_t word = 0;
            for (int q = 0; q < 8; ++q)
                word |= sameBits8(a + size_t(i + 8 * q) * 4, b + size_t(i + 8 * q) * 4, m) << (8 * q);
            bits[k] = word;
            all &= word;
        }
        if (i < n) {
            uint64_t word = 0;
            int j = 0;
            for (; i + j + 8 <= n; j += 8)
                word |= sameBits8(a + size_t(i + j) * 4, b + size_t(i + j) * 4, m) << j;
            for (; i + j < n; ++j)
                if (((Pixel32::load(a + size_t(i + j) * 4) ^ Pixel32::load(b + size_t(i + j) * 4)) & mask) == 0)
                    word |= uint64_t(1) << j;
            bits[k++] = word;
            all &= word | (~uint64_t(0) << (n - i));
        }
        bits[k] = 0;
        return all;
    }

    DELTA_RLE_AVX2 bool unchangedBits(const Pixel32& px, const uint8_t* prev, const uint8_t* cur, int w, uint64_t* bits,
                                      size_t) const
    {
        if constexpr (Wide)
            return sameBits512(prev, cur, w, px.mask, bits) == ~uint64_t(0) && w > 0;
        return sameBits(prev, cur, w, px.mask, bits) == ~uint64_t(0) && w > 0;
    }

    // The number of set bits from bit `from` on, at most `limit`.
    DELTA_RLE_AVX2 static int setBitsFrom(const uint64_t* bits, int from, int limit)
    {
        int n = 0;
        while (n < limit) {
            const int at = from + n;
            const uint64_t clear = ~bits[at >> 6] >> (at & 63);
            if (clear) {
                n += int(_tzcnt_u64(clear));
                break;
            }
            n += 64 - (at & 63);
        }
        return std::min(n, limit);
    }

    // The first j in [from, last] where bits j, j + 1 and j + 2 are all set,
    // or -1 (the words from / 64 .. last / 64 + 1 are read).
    DELTA_RLE_AVX2 static int firstThreeSet(const uint64_t* bits, int from, int last)
    {
        for (int k = from >> 6; k <= last >> 6; ++k) {
            const uint64_t a = bits[k], b = bits[k + 1];
            uint64_t three = a & ((a >> 1) | (b << 63)) & ((a >> 2) | (b << 62));
            if (k == from >> 6)
                three &= ~uint64_t(0) << (from & 63);
            if (three) {
                const int j = (k << 6) + int(_tzcnt_u64(three));
                return j <= last ? j : -1;
            }
        }
        return -1;
    }

    // Writes n values of 3 bytes (bytes `offset` .. offset + 2 of each pixel)
    // and returns the end; may write one byte past it, which the stream
    // always writes again after.
    DELTA_RLE_AVX2 static uint8_t* putValues3(uint8_t* o, const uint8_t* p, int n, int offset)
    {
        int j = 0;
        const __m128i pick = offset ? _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1)
                                    : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        // Eight values make 24 bytes of a 32-byte store: eight more bytes
        // written, which the three values that follow cover.
        const __m256i pick2 = _mm256_broadcastsi128_si256(pick);
        const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
        for (; j + 11 <= n; j += 8, o += 24) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + size_t(j) * 4));
            const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pick2), gather);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), packed);
        }
        // Four values in 16 bytes: the two that follow cover the last four.
        for (; j + 6 <= n; j += 4, o += 12) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + size_t(j) * 4));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(v, pick));
        }
        for (; j < n; ++j, o += 3) {
            const uint32_t v = Pixel32::load(p + size_t(j) * 4) >> (8 * offset);
            std::memcpy(o, &v, 4);
        }
        return o;
    }

    // Finds the neighbour bits of a row of w pixels, for the fragments coded
    // from it.
    DELTA_RLE_AVX2 void startRow(const Pixel32& px, const uint8_t* row, int w) const
    {
        if constexpr (Wide)
            sameBits512(row, row + 4, std::max(w - 1, 0), px.mask, equal);
        else
            sameBits(row, row + 4, std::max(w - 1, 0), px.mask, equal);
    }

    // The fragment coder's stream for the `count` pixels from column `first`
    // of the row startRow was given, from their neighbour bits: runs of two
    // or more equal values, literals up to four equal ones (from their third
    // value on, leaving three or more values after them), lone values at the
    // fragment's end as runs of one. Makes encodeFragment's stream, and may
    // write one byte past its end (see putValues3).
    DELTA_RLE_AVX2 int encode(const uint8_t* p, int count, uint8_t* out, const Pixel32& px, int first) const
    {
        const bool four = px.valueBytes == 4;
        const int offset = px.valueOffset;
        uint8_t* o = out;
        int i = 0;
        while (i < count) {
            const int m = std::min(count - i, 255);
            const int k = 1 + setBitsFrom(equal, first + i, m - 1);
            const uint8_t* at = p + size_t(i) * 4;
            if (k >= 2 || m <= 2) {
                // A run, or the fragment's last one or two values alone.
                const int n = k >= 2 ? k : 1;
                *o++ = uint8_t(n);
                const uint32_t v = Pixel32::load(at) >> (8 * offset);
                std::memcpy(o, &v, 4);
                o += four ? 4 : 3;
                i += n;
                continue;
            }
            int L = 3;
            if (m > 6) {
                const int j = firstThreeSet(equal, first + i + 3, first + i + m - 4);
                L = j >= 0 ? j - first - i : m - 3;
            }
            *o++ = 0;
            *o++ = uint8_t(L);
            if (four) {
                std::memcpy(o, at, size_t(L) * 4);
                o += size_t(L) * 4;
            } else {
                o = putValues3(o, at, L, offset);
            }
            i += L;
        }
        return int(o - out);
    }
    // Rows that follow each other in both frames are left to the hardware
    // prefetcher, which streams them faster without the prefetch loop.
    static constexpr bool prefetchFollowingRows = false;
};

#endif

// Rows of the rectangle starting at prev/cur, `pitch` bytes apart. With
// `update`, each coded stretch of cur is copied into prev as well, so that
// prev equals cur under the mask afterwards without copying what did not
// change (prev is written only then). `ops` finds the rows' unchanged pixels
// and codes the changed stretches.
template <class P, class Ops>
__attribute__((always_inline)) inline int deltaCode(const uint8_t* prev, const uint8_t* cur, size_t pitch, int w, int h,
                                                    uint8_t* out, const P& px, long rowLower, bool update,
                                                    ptrdiff_t curPitch, const Ops& ops, uint64_t* bits)
{
    // The current rows may lie elsewhere and in either order (a grabbed
    // image with its rows top-down): curPitch is their signed distance.
    const ptrdiff_t cp = curPitch != 0 ? curPitch : ptrdiff_t(pitch);
    constexpr int s = P::stride;
    uint8_t* o = out;
    long sx = 0, sy = 0;
    const size_t words = rowWords(w);
    // Rows of a rectangle lie a frame's pitch apart, each in pages of its
    // own where the hardware prefetcher starts cold: the rows two ahead are
    // asked for while this one is compared.
    const size_t rowBytes = size_t(std::max(w, 0)) * s;
    const bool prefetch = Ops::prefetchFollowingRows || pitch != rowBytes || cp != ptrdiff_t(rowBytes);
    for (int row = 0; row < h; ++row) {
        const uint8_t* pr = prev + size_t(row) * pitch;
        const uint8_t* cr = cur + ptrdiff_t(row) * cp;
        if (prefetch && row + 2 < h) {
            for (size_t at = 0; at < rowBytes; at += 64) {
                __builtin_prefetch(pr + 2 * pitch + at);
                __builtin_prefetch(cr + 2 * cp + ptrdiff_t(at));
            }
        }
        // A row of four or more pixels, none changed, is one skip.
        if (ops.unchangedBits(px, pr, cr, w, bits, words) && w >= 4) {
            sx += w;
        } else {
            ops.startRow(px, cr, w);
            int c = 0;
            while (c < w) {
                int u = 0;
                const int end = scanChangeBits(bits, c, w, &u);
                if (end == c) {
                    sx += u;
                    c += u;
                    continue;
                }
                if (sx < 0) {
                    *o++ = 0;
                    *o++ = 0;
                    --sy;
                    sx = c;
                }
                while (sx + sy != 0) {
                    const long dx = std::min(sx, 255L), dy = std::min(sy, 255L);
                    *o++ = 0;
                    *o++ = 2;
                    *o++ = uint8_t(dx);
                    *o++ = uint8_t(dy);
                    sx -= dx;
                    sy -= dy;
                }
                o += ops.encode(cr + size_t(c) * s, end - c, o, px, c);
                if (update) {
                    uint8_t* to = const_cast<uint8_t*>(pr) + size_t(c) * s;
                    const uint8_t* from = cr + size_t(c) * s;
                    // Most stretches of a screen are a few pixels long.
                    if (end - c <= 8) {
                        for (int k = 0; k < (end - c) * s; k += s)
                            std::memcpy(to + k, from + k, s);
                    } else {
                        std::memcpy(to, from, size_t(end - c) * s);
                    }
                }
                // The unchanged stretch after the changed one is skipped
                // right away (the scan from its start would find it again).
                sx += u;
                c = end + u;
            }
        }
        sx -= rowLower;
        sy += 1;
    }
    *o++ = 0;
    *o++ = 1;
    return int(o - out);
}

template <class P, class Ops>
__attribute__((always_inline)) inline int keyCode(const uint8_t* cur, size_t pitch, int w, int h, uint8_t* out,
                                                  const P& px, const Ops& ops)
{
    uint8_t* o = out;
    for (int row = 0; row < h; ++row) {
        if (row > 0) {
            *o++ = 0;
            *o++ = 0;
        }
        ops.startRow(px, cur + size_t(row) * pitch, w);
        o += ops.encode(cur + size_t(row) * pitch, w, o, px, 0);
    }
    *o++ = 0;
    *o++ = 1;
    return int(o - out);
}

// The arguments of a row coder of 4-byte pixels: a key frame's when prev is
// null.
struct Rows32 {
    const uint8_t* prev;
    const uint8_t* cur;
    size_t pitch;
    int w, h;
    uint8_t* out;
    Pixel32 px;
    long rowLower;
    bool update;
    ptrdiff_t curPitch;
};

// The generic row coders' delta frame (`plain`: no 16-byte compares).
template <class P>
int deltaCodePlain(const uint8_t* prev, const uint8_t* cur, size_t pitch, int w, int h, uint8_t* out, const P& px,
                   long rowLower, bool update = false, ptrdiff_t curPitch = 0, bool plain = false)
{
    PlainOps<P> ops;
    ops.plain = plain;
    std::vector<uint64_t> bits(rowWords(w));
    return deltaCode(prev, cur, pitch, w, h, out, px, rowLower, update, curPitch, ops, bits.data());
}

int code32Plain(const Rows32& a, bool plain)
{
    if (!a.prev) {
        PlainOps<Pixel32> ops;
        ops.plain = plain;
        return keyCode(a.cur, a.pitch, a.w, a.h, a.out, a.px, ops);
    }
    return deltaCodePlain(a.prev, a.cur, a.pitch, a.w, a.h, a.out, a.px, a.rowLower, a.update, a.curPitch, plain);
}

#if defined(DELTA_RLE_X86)
template <bool Wide> int code32Vector(const Rows32& a)
{
    // Scratch for the change bits and the neighbour bits of a row.
    const size_t words = rowWords(a.w);
    std::vector<uint64_t> scratch(2 * words);
    const VectorOps<Wide> ops{scratch.data() + words};
    if (!a.prev)
        return keyCode(a.cur, a.pitch, a.w, a.h, a.out, a.px, ops);
    return deltaCode(a.prev, a.cur, a.pitch, a.w, a.h, a.out, a.px, a.rowLower, a.update, a.curPitch, ops,
                     scratch.data());
}

// Flattened: the row coders and their vector parts in one body.
DELTA_RLE_AVX2 __attribute__((flatten)) int code32Avx2(const Rows32& a)
{
    return code32Vector<false>(a);
}

DELTA_RLE_AVX512 __attribute__((flatten)) int code32Avx512(const Rows32& a)
{
    return code32Vector<true>(a);
}

DeltaRLE::Path bestPath()
{
    static const DeltaRLE::Path best = [] {
        if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi2"))
            return DeltaRLE::Path::SSE2;
        return __builtin_cpu_supports("avx512f") ? DeltaRLE::Path::AVX512 : DeltaRLE::Path::AVX2;
    }();
    return best;
}
#else
DeltaRLE::Path bestPath()
{
    return DeltaRLE::Path::Scalar;
}
#endif

std::atomic<int> chosenPath{-1};

// The path the 4-byte coders take.
DeltaRLE::Path currentPath()
{
    const int chosen = chosenPath.load(std::memory_order_relaxed);
    const DeltaRLE::Path best = bestPath();
    return chosen < 0 || chosen > int(best) ? best : DeltaRLE::Path(chosen);
}

int code32(const Rows32& a)
{
    switch (currentPath()) {
#if defined(DELTA_RLE_X86)
    case DeltaRLE::Path::AVX512:
        return code32Avx512(a);
    case DeltaRLE::Path::AVX2:
        return code32Avx2(a);
#endif
    case DeltaRLE::Path::SSE2:
        return code32Plain(a, false);
    default:
        return code32Plain(a, true);
    }
}

// Writers of decoded values into the destination frame.
struct Store32 {
    int valueBytes;
    unsigned mask;
    explicit Store32(unsigned m) : valueBytes(m == 0xFFFFFFFFu ? 4 : 3), mask(m) {}
    static constexpr int stride = 4;
    void widen(const uint8_t* v, uint8_t* pixel) const
    {
        if (valueBytes == 4) {
            std::memcpy(pixel, v, 4);
        } else if (mask == 0xFFFFFF00u) {
            pixel[0] = 0xFF;
            pixel[1] = v[0];
            pixel[2] = v[1];
            pixel[3] = v[2];
        } else {
            const uint32_t p = (uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16) | ~mask;
            std::memcpy(pixel, &p, 4);
        }
    }
};

struct Store8 {
    static constexpr int valueBytes = 1;
    static constexpr int stride = 1;
    void widen(const uint8_t* v, uint8_t* pixel) const { *pixel = *v; }
};

template <class S>
int decode(uint8_t* dst, const uint8_t* src, size_t len, int width, int height, int x, int y, int w, int h, const S& st)
{
    constexpr int s = S::stride;
    if (!dst || !src || width <= 0 || height <= 0 || x < 0 || y < 0 || w < 0 || h < 0 || (long long)x + w > width ||
        (long long)y + h > height)
        return -1;
    const size_t pitch = size_t(width) * s;
    const long right = long(x) + w, bottom = long(y) + h;
    const int vb = st.valueBytes;
    long col = x, row = y;
    size_t pos = 0;
    uint8_t value[s];
    while (pos < len) {
        const unsigned code = src[pos++];
        if (code > 0) {
            if (len - pos < size_t(vb) || row >= bottom || col + long(code) > right)
                return -1;
            st.widen(src + pos, value);
            pos += vb;
            uint8_t* d = dst + size_t(row) * pitch + size_t(col) * s;
            for (unsigned n = 0; n < code; ++n, d += s)
                std::memcpy(d, value, s);
            col += code;
            continue;
        }
        if (pos >= len)
            return -1;
        const unsigned m = src[pos++];
        if (m == 0) {
            ++row;
            col = x;
            if (row > bottom)
                return -1;
        } else if (m == 1) {
            return int(pos);
        } else if (m == 2) {
            if (len - pos < 2)
                return -1;
            col += src[pos];
            row += src[pos + 1];
            pos += 2;
            if (col > right || row > bottom)
                return -1;
        } else {
            if ((len - pos) / size_t(vb) < m || row >= bottom || col + long(m) > right)
                return -1;
            uint8_t* d = dst + size_t(row) * pitch + size_t(col) * s;
            for (unsigned n = 0; n < m; ++n, d += s, pos += vb)
                st.widen(src + pos, d);
            col += m;
        }
    }
    return -1;  // no end-of-picture code
}

template <int B> int decodeFragment(const uint8_t* src, int length, uint8_t* dst, int capacity)
{
    if (!src || !dst || length < 0 || capacity < 0)
        return -1;
    int pos = 0, n = 0;
    while (pos < length) {
        const int code = src[pos++];
        if (code > 0) {
            if (length - pos < B || capacity - n < code)
                return -1;
            for (int i = 0; i < code; ++i)
                std::memcpy(dst + size_t(n + i) * B, src + pos, B);
            pos += B;
            n += code;
            continue;
        }
        if (pos >= length)
            return -1;
        const int m = src[pos++];
        if (m == 1)
            continue;
        if (m < 3 || (length - pos) / B < m || capacity - n < m)
            return -1;
        std::memcpy(dst + size_t(n) * B, src + pos, size_t(m) * B);
        pos += m * B;
        n += m;
    }
    return n;
}

const uint8_t* bytes(const void* p)
{
    return static_cast<const uint8_t*>(p);
}
uint8_t* bytes(void* p)
{
    return static_cast<uint8_t*>(p);
}

}  // namespace

namespace {

// The rectangle (x, y, w, h) of 4-byte pixel frames `width` pixels wide: the
// pixel coder for the mask, the frames' pitch, the byte offset of the
// rectangle's first pixel, and its size with negative extents taken as none.
struct Rect32 {
    Pixel32 px;
    size_t pitch;
    size_t origin;
    int w, h;

    Rect32(int frameWidth, int x, int y, int rectWidth, int rectHeight, unsigned mask)
        : px(mask), pitch(size_t(frameWidth) * 4), origin(size_t(y) * pitch + size_t(x) * 4), w(std::max(rectWidth, 0)),
          h(std::max(rectHeight, 0))
    {
    }
};

}  // namespace

int DeltaRLE::compress32(void* previous, void* current, int width, int /*height*/, int x, int y, int w, int h,
                         void* out, unsigned mask)
{
    const Rect32 r(width, x, y, w, h, mask);
    return code32({previous ? bytes(previous) + r.origin : nullptr, bytes(current) + r.origin, r.pitch, r.w, r.h,
                   bytes(out), r.px, r.w, false, 0});
}

int DeltaRLE::compress32Updating(void* previous, const void* current, int width, int x, int y, int w, int h, void* out,
                                 unsigned mask)
{
    return compress32UpdatingFrom(previous, current, ptrdiff_t(width) * 4, width, x, y, w, h, out, mask);
}

int DeltaRLE::compress32UpdatingFrom(void* previous, const void* currentRows, ptrdiff_t currentPitch, int width, int x,
                                     int y, int w, int h, void* out, unsigned mask)
{
    const Rect32 r(width, x, y, w, h, mask);
    const uint8_t* cur = bytes(currentRows) + ptrdiff_t(y) * currentPitch + ptrdiff_t(x) * 4;
    return code32({bytes(previous) + r.origin, cur, r.pitch, r.w, r.h, bytes(out), r.px, r.w, true, currentPitch});
}

int DeltaRLE::compress32to32(void* previous, void* current, int width, int /*height*/, int x, int y, int w, int h,
                             void* out)
{
    const Rect32 r(width, x, y, w, h, 0xFFFFFFFFu);
    return code32({previous ? bytes(previous) + r.origin : nullptr, bytes(current) + r.origin, r.pitch, r.w, r.h,
                   bytes(out), r.px, long(x) + r.w, false, 0});
}

int DeltaRLE::compress8(void* previous, void* current, int width, int /*height*/, int /*x*/, int /*y*/, int w, int h,
                        int tolerance, void* out)
{
    Pixel8 px;
    px.tolerance = tolerance;
    if (w < 0)
        w = 0;
    if (h < 0)
        h = 0;
    if (!previous)
        return keyCode(bytes(current), size_t(width), w, h, bytes(out), px, PlainOps<Pixel8>());
    return deltaCodePlain(bytes(previous), bytes(current), size_t(width), w, h, bytes(out), px, w);
}

void DeltaRLE::encodeFragment32(const void* pixels, int count, void* out, int* consumedBytes, int* writtenBytes,
                                unsigned mask)
{
    const int n = encodeFragment(bytes(pixels), count, bytes(out), Pixel32(mask));
    if (consumedBytes)
        *consumedBytes = std::max(count, 0) * 4;
    if (writtenBytes)
        *writtenBytes = n;
}

void DeltaRLE::encodeFragment32to32(const void* pixels, int count, void* out, int* consumedBytes, int* writtenBytes)
{
    encodeFragment32(pixels, count, out, consumedBytes, writtenBytes, 0xFFFFFFFFu);
}

void DeltaRLE::encodeFragment16(const void* pixels, int count, void* out, int* consumedBytes, int* writtenBytes)
{
    const int n = encodeFragment(bytes(pixels), count, bytes(out), Pixel16());
    if (consumedBytes)
        *consumedBytes = std::max(count, 0) * 2;
    if (writtenBytes)
        *writtenBytes = n;
}

void DeltaRLE::encodeFragment8(const void* pixels, int count, void* out, int* consumedBytes, int* writtenBytes)
{
    const int n = encodeFragment(bytes(pixels), count, bytes(out), Pixel8());
    if (consumedBytes)
        *consumedBytes = std::max(count, 0);
    if (writtenBytes)
        *writtenBytes = n;
}

int DeltaRLE::decompress32(void* dst, const void* src, size_t srcLength, int width, int height, int x, int y, int w,
                           int h, unsigned mask)
{
    return decode(bytes(dst), bytes(src), srcLength, width, height, x, y, w, h, Store32(mask));
}

int DeltaRLE::decompress32to32(void* dst, const void* src, size_t srcLength, int width, int height, int x, int y, int w,
                               int h)
{
    return decode(bytes(dst), bytes(src), srcLength, width, height, x, y, w, h, Store32(0xFFFFFFFFu));
}

int DeltaRLE::decompress8(void* dst, const void* src, size_t srcLength, int width, int height, int x, int y, int w,
                          int h)
{
    return decode(bytes(dst), bytes(src), srcLength, width, height, x, y, w, h, Store8());
}

int DeltaRLE::decodeFragment16(const void* src, int length, void* dst, int capacity)
{
    return decodeFragment<2>(bytes(src), length, bytes(dst), capacity);
}

int DeltaRLE::decodeFragment8(const void* src, int length, void* dst, int capacity)
{
    return decodeFragment<1>(bytes(src), length, bytes(dst), capacity);
}

int DeltaRLE::decodeFragment32to32(const void* src, void* dst)
{
    const uint8_t* s = bytes(src);
    const int n = s[0];
    for (int i = 0; i < n; ++i)
        std::memcpy(bytes(dst) + size_t(i) * 4, s + 1, 4);
    return n;
}

int DeltaRLE::getRunLength32(const void* values, int count, unsigned mask)
{
    return runLength(bytes(values), count, Pixel32(mask));
}

int DeltaRLE::getRunLength16(const void* values, int count)
{
    return runLength(bytes(values), count, Pixel16());
}

int DeltaRLE::getRunLength8(const void* values, int count)
{
    return runLength(bytes(values), count, Pixel8());
}

void DeltaRLE::findDiffLengthAndRunLength32(const void* previous, const void* current, int count, int* diffLength,
                                            int* runLength, unsigned mask)
{
    int u = 0;
    const int end = scanChange(bytes(previous), bytes(current), 0, std::max(count, 0), &u, Pixel32(mask));
    if (diffLength)
        *diffLength = end;
    if (runLength)
        *runLength = u;
}

void DeltaRLE::findDiffLengthAndRunLength8(const void* previous, const void* current, int count, int tolerance,
                                           int* diffLength, int* runLength)
{
    Pixel8 px;
    px.tolerance = tolerance;
    int u = 0;
    const int end = scanChange(bytes(previous), bytes(current), 0, std::max(count, 0), &u, px);
    if (diffLength)
        *diffLength = end;
    if (runLength)
        *runLength = u;
}

DeltaRLE::Path DeltaRLE::path()
{
    return currentPath();
}

DeltaRLE::Path DeltaRLE::usePath(Path p)
{
    const Path before = currentPath();
    chosenPath.store(int(p), std::memory_order_relaxed);
    return before;
}

size_t DeltaRLE::maxStreamLength(int w, int h, int valueBytes)
{
    if (h <= 0)
        return 2;
    // Rows without pixels still get their ends of line in a key frame.
    if (w <= 0)
        return 2 * size_t(h);
    // Per row: at most valueBytes + 1 bytes per pixel (runs of one; literals
    // and gaps of four or more skipped pixels cost less), an end of line and
    // the row's first skip (its horizontal part at most w, its vertical part
    // spread over the rows it skips).
    const size_t row = size_t(w) * size_t(valueBytes + 1) + 2 + 4 * ((size_t(w) + 254) / 255) + 4;
    return size_t(h) * row + 4 * (size_t(h) / 255 + 1) + 2;
}

int rleCompress(unsigned char* in, int length, unsigned char* out, int capacity)
{
    const Ipp8u* src = in;
    int srcLen = length;
    int dstLen = capacity;
    if (ippsEncodeRLE_8u(&src, &srcLen, out, &dstLen) != ippStsNoErr)
        return -1;
    return dstLen;
}
