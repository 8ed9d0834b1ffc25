// Publishes an export's progress in a small named shared-memory record that
// the supervising application reads from its own process.
//
// The record is 12 bytes, little-endian: byte 0 the flag of the latest report
// (0 or 1), bytes 1 to 3 zero, bytes 4 to 11 its value as an IEEE-754 double.
// All 12 bytes are zero before the first report. It is a POSIX shared-memory
// object: shm_open("/" + name), which Linux shows as /dev/shm/<name>.
#pragma once

#include "libraries/nqrenderlib/ExporterProgressHandler.h"

#include <boost/interprocess/shared_memory_object.hpp>

#include <cstdint>
#include <memory>
#include <string>

class TalvishProgressHandler : public NqRenderLib::ExporterProgressHandler {
public:
    // Removes a record left under the same name, then creates it anew, zero
    // filled. A name that is empty, "." or "..", or holds a "/", is refused
    // with std::invalid_argument before anything is removed; errors of the
    // shared-memory library propagate.
    explicit TalvishProgressHandler(const std::string& name);
    // Removes the record; a failure to remove it is ignored.
    ~TalvishProgressHandler() override;
    TalvishProgressHandler(const TalvishProgressHandler&) = delete;
    TalvishProgressHandler& operator=(const TalvishProgressHandler&) = delete;

    // Stores the flag and the value (the text is not kept). A report that
    // cannot be stored writes a line on standard output and leaves the
    // record as it was.
    void exporterProgressUpdate(bool flag, double value, const std::string& message) override;

    static bool isPlainName(const std::string& name);

private:
    int32_t m_recordSize = 12;
    std::string m_name;
    std::unique_ptr<boost::interprocess::shared_memory_object> m_memory;
};
