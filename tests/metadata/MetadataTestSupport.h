#pragma once

// Helpers of the metadata stream tests: a temporary folder, a reader of the
// stream files written from the bytes (independent of the writer's code), a
// watchdog for the thread tests and a clock whose ticks the test hands out.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/PollingThread.h"
#include "foundation/Clock.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"

namespace MetadataTest {

using OstrelTest::TempDir;

using OstrelTest::readBytes;

// Little-endian field readers over a byte vector.
class ByteReader {
public:
    explicit ByteReader(const std::vector<unsigned char>& bytes, std::size_t offset = 0)
        : m_bytes(bytes), m_offset(offset)
    {
    }
    bool atEnd() const { return m_offset >= m_bytes.size(); }
    std::size_t remaining() const { return m_bytes.size() - m_offset; }
    template <class T> T read()
    {
        T value{};
        if (remaining() < sizeof(T)) {
            ADD_FAILURE() << "truncated record at offset " << m_offset;
            m_offset = m_bytes.size();
            return value;
        }
        std::memcpy(&value, m_bytes.data() + m_offset, sizeof(T));
        m_offset += sizeof(T);
        return value;
    }

private:
    const std::vector<unsigned char>& m_bytes;
    std::size_t m_offset;
};

struct Header {
    bool valid = false;
    int32_t version = 0;
    double startTime = 0.0;
};

// Checks the identifier and reads the header of a stream file.
Header readHeader(const std::vector<unsigned char>& bytes);

template <class T> struct Record {
    double time;
    T value;
};

struct PointValue {
    float x, y;
};
struct RectValue {
    float x, y, w, h;
};

std::vector<Record<int32_t>> readIntRecords(const std::string& path);
std::vector<Record<PointValue>> readPointRecords(const std::string& path);
std::vector<Record<RectValue>> readRectRecords(const std::string& path);
std::vector<Record<std::vector<RectValue>>> readRectListRecords(const std::string& path);

using OstrelTest::Watchdog;

// A clock that moves only in sleeps the test allows. Each sleep waits for a
// permit, then advances the time by what was asked for. An interrupted sleep
// and, in pass-through mode, every sleep return at once without moving the
// time (a stopped polling thread interrupts its sleeper).
class GatedClock : public Clock, public VyrCapture::InterruptibleSleeper {
public:
    explicit GatedClock(double start) : m_now(start) {}
    double now() override;
    void sleep(double seconds) override;
    void interrupt() override;

    void allow(int sleeps);
    // Waits until every permit is used and a sleeper waits for the next one.
    bool waitParked(double timeoutSeconds = 10.0);
    void setPassThrough(bool on);
    void advance(double seconds);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    double m_now;
    int m_permits = 0;
    int m_parked = 0;
    bool m_passThrough = false;
    uint64_t m_generation = 0;
};

}  // namespace MetadataTest
