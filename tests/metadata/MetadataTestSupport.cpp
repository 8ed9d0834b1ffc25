/*
 * Reads recorded stream files back from their raw bytes and implements the clock that tests move
 * by hand. The four public readers share one path: load the file, check the 20-byte header, then
 * read a time and a value until the bytes run out, with a small function supplying the value's
 * layout. The clock's state is shared by the test and the threads that sleep on it, under one
 * mutex and one condition variable. A test normally hands out permits, waits until the sleeper is
 * parked again, and then looks at the results.
 */
#include "tests/metadata/MetadataTestSupport.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace MetadataTest {

// The identifier is at offset 0, the version at 8 and the start time at 12, which ends at byte 20.
// A short file or a wrong identifier gives a header with valid left false.
Header readHeader(const std::vector<unsigned char>& bytes)
{
    Header header;
    static const unsigned char id[5] = {0x62, 0x6E, 0x66, 0x68, 0x00};
    if (bytes.size() < 20 || std::memcmp(bytes.data(), id, 5) != 0) {
        return header;
    }
    ByteReader reader(bytes, 8);
    header.version = reader.read<int32_t>();
    header.startTime = reader.read<double>();
    header.valid = true;
    return header;
}

namespace {

// A bad header is reported as a test failure and gives no records. On a truncated record the
// ByteReader reports a failure and jumps to the end, so the loop still finishes.
template <class T, class ReadValue> std::vector<Record<T>> readRecords(const std::string& path, ReadValue readValue)
{
    std::vector<unsigned char> bytes = readBytes(path);
    std::vector<Record<T>> records;
    Header header = readHeader(bytes);
    EXPECT_TRUE(header.valid) << path;
    if (!header.valid) {
        return records;
    }
    EXPECT_EQ(header.version, 1);
    ByteReader reader(bytes, 20);
    while (!reader.atEnd()) {
        Record<T> record;
        record.time = reader.read<double>();
        record.value = readValue(reader);
        records.push_back(record);
    }
    return records;
}

RectValue readRect(ByteReader& reader)
{
    RectValue r;
    r.x = reader.read<float>();
    r.y = reader.read<float>();
    r.w = reader.read<float>();
    r.h = reader.read<float>();
    return r;
}

}  // namespace

std::vector<Record<int32_t>> readIntRecords(const std::string& path)
{
    return readRecords<int32_t>(path, [](ByteReader& r) { return r.read<int32_t>(); });
}

std::vector<Record<PointValue>> readPointRecords(const std::string& path)
{
    return readRecords<PointValue>(path, [](ByteReader& r) {
        PointValue p;
        p.x = r.read<float>();
        p.y = r.read<float>();
        return p;
    });
}

std::vector<Record<RectValue>> readRectRecords(const std::string& path)
{
    return readRecords<RectValue>(path, [](ByteReader& r) { return readRect(r); });
}

std::vector<Record<std::vector<RectValue>>> readRectListRecords(const std::string& path)
{
    return readRecords<std::vector<RectValue>>(path, [](ByteReader& r) {
        uint32_t n = r.read<uint32_t>();
        std::vector<RectValue> rects;
        // The end check bounds the loop when a damaged count is far larger than the data. A sound
        // record with two rectangles takes 8 + 4 + 32 = 44 bytes.
        for (uint32_t i = 0; i < n && !r.atEnd(); ++i) {
            rects.push_back(readRect(r));
        }
        return rects;
    });
}

double GatedClock::now()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

void GatedClock::sleep(double seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Remembering the number, instead of testing a flag, lets an interrupt end the sleeps already
    // waiting while later sleeps wait as usual, with nothing to reset.
    const uint64_t generation = m_generation;
    ++m_parked;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_permits > 0 || m_passThrough || m_generation != generation; });
    --m_parked;
    // This comes before the permit is taken, so an interrupted or passed-through sleep uses up no
    // permit and leaves the time alone.
    if (m_passThrough || m_generation != generation) {
        return;
    }
    --m_permits;
    if (seconds > 0) {
        m_now += seconds;
    }
    m_cv.notify_all();
}

void GatedClock::interrupt()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_generation;
    m_cv.notify_all();
}

void GatedClock::allow(int sleeps)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_permits += sleeps;
    m_cv.notify_all();
}

bool GatedClock::waitParked(double timeoutSeconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Both conditions are needed: right after allow() the sleeper still counts as parked but has a
    // permit to use, and before its first sleep there are no permits but nobody is parked. Returns
    // false on timeout.
    return m_cv.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                         [this] { return m_permits == 0 && m_parked > 0; });
}

void GatedClock::setPassThrough(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_passThrough = on;
    m_cv.notify_all();
}

void GatedClock::advance(double seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now += seconds;
}

}  // namespace MetadataTest
