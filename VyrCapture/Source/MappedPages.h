// Mapping a new block's pages in ahead of its use.
#pragma once

#include <cstddef>

namespace VyrCapture {

// Writes every page of `block` once with what it holds, so that the system
// maps the pages in now instead of at the first real write. The screen
// pipeline does this for its frame-sized blocks while the recorder prepares:
// a block mapped in page by page during the first frames of a recording makes
// those frames late on a busy machine.
inline void mapPagesIn(unsigned char* block, size_t bytes)
{
    if (!block || bytes == 0)
        return;
    constexpr size_t kPage = 4096;
    volatile unsigned char* p = block;
    for (size_t i = 0; i < bytes; i += kPage)
        p[i] = p[i];
    p[bytes - 1] = p[bytes - 1];
}

}  // namespace VyrCapture
