#include "tests/metadata/MetadataTestSupport.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace MetadataTest {

Header readHeader(const std::vector<unsigned char>& bytes) {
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

template <class T, class ReadValue>
std::vector<Record<T>> readRecords(const std::string& path, ReadValue readValue) {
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

RectValue readRect(ByteReader& reader) {
    RectValue r;
    r.x = reader.read<float>();
    r.y = reader.read<float>();
    r.w = reader.read<float>();
    r.h = reader.read<float>();
    return r;
}

}  // namespace

std::vector<Record<int32_t>> readIntRecords(const std::string& path) {
    return readRecords<int32_t>(path, [](ByteReader& r) { return r.read<int32_t>(); });
}

std::vector<Record<PointValue>> readPointRecords(const std::string& path) {
    return readRecords<PointValue>(path, [](ByteReader& r) {
        PointValue p;
        p.x = r.read<float>();
        p.y = r.read<float>();
        return p;
    });
}

std::vector<Record<RectValue>> readRectRecords(const std::string& path) {
    return readRecords<RectValue>(path, [](ByteReader& r) { return readRect(r); });
}

std::vector<Record<std::vector<RectValue>>> readRectListRecords(const std::string& path) {
    return readRecords<std::vector<RectValue>>(path, [](ByteReader& r) {
        uint32_t n = r.read<uint32_t>();
        std::vector<RectValue> rects;
        for (uint32_t i = 0; i < n && !r.atEnd(); ++i) {
            rects.push_back(readRect(r));
        }
        return rects;
    });
}

double GatedClock::now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void GatedClock::sleep(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t generation = generation_;
    ++parked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0 || passThrough_ || generation_ != generation; });
    --parked_;
    if (passThrough_ || generation_ != generation) {
        return;
    }
    --permits_;
    if (seconds > 0) {
        now_ += seconds;
    }
    cv_.notify_all();
}

void GatedClock::interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    cv_.notify_all();
}

void GatedClock::allow(int sleeps) {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ += sleeps;
    cv_.notify_all();
}

bool GatedClock::waitParked(double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                        [this] { return permits_ == 0 && parked_ > 0; });
}

void GatedClock::setPassThrough(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    passThrough_ = on;
    cv_.notify_all();
}

void GatedClock::advance(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += seconds;
}

}  // namespace MetadataTest
