/*
 * Finds which parts of the current frame differ from the previous one and turns them into bitmaps
 * for the SWF. FindRectanglesOfChange compares the two frame buffers and leaves its result in
 * m_changeRect, m_regions and m_regionCount; CreateSWFBitmap reads these and fills the slot with
 * the same index as each region. On the way, CopyBitmapSection cuts the region out of the
 * bottom-up frame and ConvertToSwfBitmap stores it top-down with padded rows. SwapBitsInBitmap
 * then works in place on a filled slot.
 */
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "swf/SWFWriter.h"

namespace {

int bytesPerPixelOfDepth(int bitCount)
{
    switch (bitCount) {
    case 32:
        return 4;
    case 24:
        return 3;
    case 16:
        return 2;
    case 8:
        return 1;
    default:
        return 0;
    }
}

}  // namespace

// Shrinks the search area to the smallest box that holds every differing pixel, with right and
// bottom exclusive. The area must lie within the frame, as it is not clamped here. When nothing
// differs it returns 0 and the result holds the starting values, INT_MAX at left and top, so
// callers must test the return value first.
int CSWFWriter::FindRectangleOfChange(_RECT* search, _RECT* result)
{
    const _RECT area = *search;
    if (m_pPrevFrameBits == nullptr || m_pCurrFrameBits == nullptr) {
        ShowError("Invalid pointer encountered while finding change rectangle");
        *result = area;
        // Without both frames the whole area is reported as changed, so the caller redraws it
        // rather than skipping it.
        return 1;
    }
    const int pixelBytes = bytesPerPixelOfDepth(m_pHeader->biBitCount);
    const size_t rowBytes = static_cast<size_t>(std::abs(m_stride));
    _RECT found{INT_MAX, INT_MAX, 0, 0};
    if (pixelBytes == 0) {
        // At any other depth every pixel counts as changed.
        if (area.left < area.right && area.top < area.bottom) {
            found = area;
        }
    } else {
        for (int y = area.top; y < area.bottom; ++y) {
            // Rows are stored bottom-up: in a frame 240 high, image row 0 is memory row 239.
            const size_t offset = static_cast<size_t>(m_height - 1 - y) * rowBytes;
            const unsigned char* current = m_pCurrFrameBits + offset;
            const unsigned char* previous = m_pPrevFrameBits + offset;
            const size_t from = static_cast<size_t>(area.left) * pixelBytes;
            const size_t span = static_cast<size_t>(area.right - area.left) * pixelBytes;
            // The whole row is compared first, which skips unchanged rows cheaply. It also
            // guarantees a differing pixel for the two scans below, which have no bounds check of
            // their own. The test for an empty width must come before memcmp, because span would
            // wrap around.
            if (area.right <= area.left || std::memcmp(current + from, previous + from, span) == 0) {
                continue;
            }
            int first = area.left;
            while (std::memcmp(current + static_cast<size_t>(first) * pixelBytes,
                               previous + static_cast<size_t>(first) * pixelBytes, pixelBytes) == 0) {
                ++first;
            }
            int last = area.right - 1;
            while (std::memcmp(current + static_cast<size_t>(last) * pixelBytes,
                               previous + static_cast<size_t>(last) * pixelBytes, pixelBytes) == 0) {
                --last;
            }
            found.left = std::min(found.left, first);
            // The 1 makes the edge exclusive: a row that differs at x = 10 and x = 40 gives left
            // 10 and right 41.
            found.right = std::max(found.right, last + 1);
            found.top = std::min(found.top, y);
            found.bottom = std::max(found.bottom, y + 1);
        }
    }
    *result = found;
    return found.top != INT_MAX ? 1 : 0;
}

// Leaves one region for a small change and splits a large one, so that distant small changes need
// not share one big bitmap. Returns 0 with no regions when the frames match.
int CSWFWriter::FindRectanglesOfChange()
{
    _RECT whole{0, 0, m_width, m_height};
    if (!FindRectangleOfChange(&whole, &m_changeRect)) {
        m_regionCount = 0;
        return 0;
    }
    m_regions[0] = CRect(m_changeRect);
    m_regionCount = 1;
    const int w = m_changeRect.right - m_changeRect.left;
    const int h = m_changeRect.bottom - m_changeRect.top;
    // Splitting needs a side over 96 pixels and both sides over 4. A box of 200 by 3 stays whole;
    // one of 200 by 100 is split at its middle.
    if (!((w > 96 || h > 96) && w > 4 && h > 4)) {
        return 1;
    }
    const int mx = (m_changeRect.left + m_changeRect.right) / 2;
    const int my = (m_changeRect.top + m_changeRect.bottom) / 2;
    const _RECT quadrants[4] = {{m_changeRect.left, m_changeRect.top, mx, my},
                                {mx, m_changeRect.top, m_changeRect.right, my},
                                {m_changeRect.left, my, mx, m_changeRect.bottom},
                                {mx, my, m_changeRect.right, m_changeRect.bottom}};
    // The count restarts because the quadrants replace the whole box. They cover it without
    // overlap, and since the box touches a change on its left and right edges, at least two
    // quadrants yield a region. A single region therefore still equals m_changeRect, which
    // CreateSWFBitmap relies on.
    m_regionCount = 0;
    for (const _RECT& quadrant : quadrants) {
        _RECT search = quadrant;
        _RECT box;
        if (FindRectangleOfChange(&search, &box)) {
            m_regions[m_regionCount++] = CRect(box);
        }
    }
    return 1;
}

int CSWFWriter::CreateSWFBitmap()
{
    if (m_regionCount == 1) {
        // At 16 bits the box is grown to even sides. An even width at two bytes a pixel fills
        // whole groups of 4 bytes, so rows need no padding. In a frame 320 wide, 10 to 13 becomes
        // 10 to 14, while 310 to 319 grows to the left and becomes 309 to 319.
        if (m_bitsPerPixel == 16) {
            if ((m_changeRect.right - m_changeRect.left) % 2 != 0) {
                if (m_changeRect.right < m_width - 1) {
                    ++m_changeRect.right;
                } else if (m_changeRect.left > 0) {
                    --m_changeRect.left;
                }
            }
            if ((m_changeRect.bottom - m_changeRect.top) % 2 != 0) {
                if (m_changeRect.bottom < m_height - 1) {
                    ++m_changeRect.bottom;
                } else if (m_changeRect.top > 0) {
                    --m_changeRect.top;
                }
            }
        }
        // The growth was applied to m_changeRect, so the region is copied again to keep the two
        // equal.
        m_regions[0] = CRect(m_changeRect);
        if (m_pCurrFrameBits == nullptr) {
            ShowError("m_pCurrFrameBits is NULL while trying to create SWF bitmap");
            return 0;
        }
        return CreateOptimizedSwfBitmap(&m_regions[0], &m_slots[0], m_bitsPerPixel);
    }
    for (int i = 0; i < m_regionCount; ++i) {
        CRect& r = m_regions[i];
        // Clamping comes before the evening out, whose edge tests assume coordinates inside the
        // frame. A region wholly outside becomes empty.
        r.left = std::clamp(r.left, 0, m_width);
        r.right = std::clamp(r.right, 0, m_width);
        r.top = std::clamp(r.top, 0, m_height);
        r.bottom = std::clamp(r.bottom, 0, m_height);
        if (m_bitsPerPixel == 16) {
            // Widened to even sizes, never past the frame's edges.
            if (r.Width() > 0 && r.Width() % 2 != 0) {
                if (r.right < m_width - 1) {
                    ++r.right;
                } else if (r.left > 0) {
                    --r.left;
                }
            }
            if (r.Height() > 0 && r.Height() % 2 != 0) {
                if (r.bottom < m_height - 1) {
                    ++r.bottom;
                } else if (r.top > 0) {
                    --r.top;
                }
            }
        }
        if (!CreateOptimizedSwfBitmap(&r, &m_slots[i], m_bitsPerPixel)) {
            return 0;
        }
    }
    return 1;
}

// An empty region counts as success but leaves its slot untouched, so the slot's old contents must
// not be taken for this region. The last parameter is ignored; the depth comes from m_pHeader.
int CSWFWriter::CreateOptimizedSwfBitmap(CRect* region, SwfBitmap* slot, int)
{
    if (region->Width() <= 0 || region->Height() <= 0) {
        region->SetEmpty();
        return 1;
    }
    if (m_pCurrFrameBits == nullptr) {
        ShowError("m_pCurrFrameBits is NULL while trying to create SWF bitmap");
        return 0;
    }
    unsigned char* copy = nullptr;
    const int allocated = CopyBitmapSection(m_pCurrFrameBits, &copy, m_pHeader, *region, 1);
    tagBITMAPINFOHEADER header = *m_pHeader;
    header.biWidth = region->Width();
    header.biHeight = region->Height();
    // The copy's packed rows.
    header.biSizeImage = static_cast<uint32_t>(region->Width() * (std::abs(m_stride) / m_width) * region->Height());
    const int converted = allocated > 0 ? CSWFHelper::ConvertToSwfBitmap(copy, &header, slot) : 0;
    delete[] copy;
    return converted;
}

// Has two modes. With allocate set it returns the size of a new buffer, which the caller must
// release with delete[]. Otherwise it copies into an existing buffer and returns 0 even when it
// has copied. The header needs a nonzero biWidth and biHeight, as both are divisors.
int CSWFWriter::CopyBitmapSection(unsigned char* source, unsigned char** destination, tagBITMAPINFOHEADER* header,
                                  CRect rectangle, int allocate)
{
    const int height = header->biHeight;
    const size_t rowBytes =
        static_cast<size_t>(std::abs(-static_cast<int>(header->biSizeImage / static_cast<uint32_t>(height))));
    // Integer division discards the padding: 304 bytes for 101 pixels gives 3.
    const size_t pixelBytes = rowBytes / static_cast<size_t>(header->biWidth);
    const int rows = rectangle.bottom - rectangle.top;
    const size_t regionRowBytes = static_cast<size_t>(rectangle.right - rectangle.left) * pixelBytes;
    if (rows <= 0 || regionRowBytes == 0 || source == nullptr || destination == nullptr) {
        return 0;
    }
    // The region's lowest image row is its first memory row.
    const size_t first =
        static_cast<size_t>(height - rectangle.bottom) * rowBytes + static_cast<size_t>(rectangle.left) * pixelBytes;
    // Runs from the region's first byte to its last, without the rest of the final row, so the
    // copy does not read past the frame.
    const size_t block = static_cast<size_t>(rows - 1) * rowBytes + regionRowBytes;
    if (!allocate) {
        if (*destination != nullptr) {
            // The destination must have the frame's full layout, since the block lands at the same
            // offset as in the source. The bytes between the region's rows are copied along with
            // it.
            std::memcpy(*destination + first, source + first, block);
        }
        return 0;
    }
    size_t size = header->biSizeImage;
    if (size == 0) {
        size = static_cast<size_t>(height) * ((static_cast<size_t>(header->biWidth) * pixelBytes + 3) / 4 * 4);
    }
    unsigned char* copy = new unsigned char[size];
    // Full-width rows without padding lie back to back and can be copied at once. Otherwise each
    // row is moved up against the one before, and the packed rows fill just the start of the
    // buffer.
    if (regionRowBytes == rowBytes) {
        std::memcpy(copy, source + first, block);
    } else {
        for (int r = 0; r < rows; ++r) {
            std::memcpy(copy + static_cast<size_t>(r) * regionRowBytes,
                        source + first + static_cast<size_t>(r) * rowBytes, regionRowBytes);
        }
    }
    *destination = copy;
    return static_cast<int>(size);
}

// The caller provides slot->pixels with room for the padded rows; a null buffer returns 0 and
// leaves the slot unchanged.
int CSWFHelper::ConvertToSwfBitmap(unsigned char* pixels, tagBITMAPINFOHEADER* header, SwfBitmap* slot)
{
    if (slot->pixels == nullptr) {
        return 0;
    }
    slot->width = header->biWidth;
    slot->height = std::abs(header->biHeight);
    slot->bitsPerPixel = header->biBitCount;
    slot->colourCount = static_cast<int>(header->biClrUsed);
    slot->colourTable = nullptr;
    const size_t pixelBytes = static_cast<size_t>(header->biBitCount / 8);
    const size_t rowBytes = static_cast<size_t>(slot->width) * pixelBytes;
    const size_t padded = (rowBytes + 3) / 4 * 4;
    // A size too small for the rows, such as 0, is not used, and the source rows are then taken as
    // packed.
    const size_t sourceStep = slot->height > 0 && header->biSizeImage >= rowBytes * static_cast<size_t>(slot->height)
                                  ? header->biSizeImage / static_cast<size_t>(slot->height)
                                  : rowBytes;
    for (int r = 0; r < slot->height; ++r) {
        // A positive biHeight means bottom-up rows, so the last source row becomes the slot's
        // first; a negative one keeps the order.
        const int sourceRow = header->biHeight > 0 ? slot->height - 1 - r : r;
        unsigned char* out = slot->pixels + static_cast<size_t>(r) * padded;
        std::memcpy(out, pixels + static_cast<size_t>(sourceRow) * sourceStep, rowBytes);
        // Zeroes the padding so no old bytes of the slot remain: 5 pixels of 2 bytes take 10 bytes
        // and get 2 zeros.
        std::memset(out + rowBytes, 0, padded - rowBytes);
    }
    slot->dataSize = static_cast<int>(padded * static_cast<size_t>(slot->height));
    return 1;
}

// Needs a slot filled by ConvertToSwfBitmap, whose row padding it recomputes. Run it once per
// fill: a second pass would undo the 16-bit swap and scramble 32-bit pixels. Pixels of 1 or 3
// bytes stay as they are.
int CSWFHelper::SwapBitsInBitmap(SwfBitmap* slot)
{
    const size_t pixelBytes = static_cast<size_t>(slot->bitsPerPixel / 8);
    const size_t padded = (static_cast<size_t>(slot->width) * pixelBytes + 3) / 4 * 4;
    for (int r = 0; r < slot->height; ++r) {
        unsigned char* p = slot->pixels + static_cast<size_t>(r) * padded;
        for (int x = 0; x < slot->width; ++x, p += pixelBytes) {
            if (pixelBytes == 2) {
                std::swap(p[0], p[1]);
            } else if (pixelBytes == 4) {
                const unsigned char b0 = p[0], b1 = p[1], b2 = p[2];
                // Reverses the colour bytes behind an opaque alpha and drops the fourth source
                // byte: 10 20 30 00 becomes FF 30 20 10.
                p[0] = 0xFF;
                p[1] = b2;
                p[2] = b1;
                p[3] = b0;
            }
        }
    }
    return slot->height;
}
