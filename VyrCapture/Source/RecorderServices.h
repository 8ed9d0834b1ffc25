#pragma once

#include <string>

namespace VyrCapture {

// Makes the screen codec's compressor available to the process's compression
// sessions.
void registerScreenCodec();
// A tuning value (seconds) with its default.
double tuningValue(const std::string& key, double defaultValue);

}  // namespace VyrCapture
