#pragma once

#include <cstdint>
#include <string>

namespace VyrCapture {

class ClaimedFiles;

const std::size_t kRecordingRegionFileSize = 24;

// Writes "recordingregion.dat": no header, one record of 24 bytes: the time 0.0
// as f64, then the region's x, y, width and height, each as f32.
// The path is opened with O_NOFOLLOW (the file usually lies in a shared
// folder), a file of another user or one locked by another recording is
// refused, and it is truncated. Throws VyrException naming the path and the
// reason when the file cannot be written completely. With `claims` the file
// stays locked there until the recording is over.
void writeRecordingRegionFile(const std::string& path, double x, double y, uint32_t width, uint32_t height,
                              ClaimedFiles* claims = nullptr);

}  // namespace VyrCapture
