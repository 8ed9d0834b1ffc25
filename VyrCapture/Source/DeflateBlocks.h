#pragma once

#include <vector>

namespace VyrCapture {

// Turns a complete raw deflate stream (as one-call compressors make it: its
// last block final, zero bits up to the next byte) into blocks that other
// blocks may follow: the last block's final bit is cleared and an empty
// stored block brings the stream to a byte boundary, as a sync flush ends
// it. Returns false, leaving `stream` alone, when its bytes are not exactly
// one complete stream.
bool openFinalBlock(std::vector<unsigned char>& stream);

}  // namespace VyrCapture
