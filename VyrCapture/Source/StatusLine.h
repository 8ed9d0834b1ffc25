#pragma once

#include <string>

namespace VyrCapture {

// One status line for the supervising application on standard output: "%",
// the word and a line end, flushed at once. Lines from different threads never
// mix.
void printStatusLine(const std::string& word);

}  // namespace VyrCapture
