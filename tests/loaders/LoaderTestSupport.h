#pragma once

// Helpers of the loader tests: stream files built byte by byte (independent of
// the engine's writer), a temporary folder and an observer that keeps what the
// stream reader delivers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "VyrCapture/Source/BinaryReader.h"
#include "tests/support/TempDir.h"

namespace LoaderTest {

typedef std::vector<unsigned char> Bytes;

// Little-endian stream bytes, field by field.
class StreamBytes {
public:
    StreamBytes& header(double start, int32_t version = 1)
    {
        raw("bnfh", 4);
        u8(0).u8(0).u8(0).u8(0);
        i32(version);
        return f64(start);
    }
    StreamBytes& u8(unsigned char value)
    {
        bytes.push_back(value);
        return *this;
    }
    StreamBytes& i32(int32_t value) { return raw(&value, sizeof(value)); }
    StreamBytes& u32(uint32_t value) { return raw(&value, sizeof(value)); }
    StreamBytes& f32(float value) { return raw(&value, sizeof(value)); }
    StreamBytes& f64(double value) { return raw(&value, sizeof(value)); }
    StreamBytes& point(double time, float x, float y) { return f64(time).f32(x).f32(y); }
    StreamBytes& rect(double time, float x, float y, float w, float h) { return f64(time).f32(x).f32(y).f32(w).f32(h); }
    StreamBytes& integer(double time, int32_t value) { return f64(time).i32(value); }
    StreamBytes& text(double time, const std::string& value)
    {
        f64(time).u32(static_cast<uint32_t>(value.size()));
        return raw(value.data(), value.size());
    }
    // A rectangle-list record of count rectangles (i, i+1, i+2, i+3) for i = 0..count-1.
    StreamBytes& rectList(double time, int32_t count)
    {
        f64(time).i32(count);
        for (int32_t i = 0; i < count; ++i) {
            f32(static_cast<float>(i))
                .f32(static_cast<float>(i + 1))
                .f32(static_cast<float>(i + 2))
                .f32(static_cast<float>(i + 3));
        }
        return *this;
    }
    StreamBytes& raw(const void* data, std::size_t size)
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return *this;
    }

    Bytes bytes;
};

// A fresh folder that also writes byte files.
class TempDir : public OstrelTest::TempDir {
public:
    TempDir() : OstrelTest::TempDir("loaders") {}

    std::string write(const std::string& name, const Bytes& bytes) const
    {
        std::string path = file(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << path;
        return path;
    }
};

// Comparable forms of the payloads.
inline std::vector<float> fields(const CGPoint& p)
{
    return {p.x, p.y};
}
inline std::vector<float> fields(const CGRect& r)
{
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}
inline int fields(int value)
{
    return value;
}
inline std::string fields(const std::string& value)
{
    return value;
}
inline std::vector<std::vector<float>> fields(const VyrCapture::DirtyRectArray& list)
{
    std::vector<std::vector<float>> all;
    for (uint32_t i = 0; i < list.count(); ++i) {
        all.push_back(fields(list[i]));
    }
    return all;
}

template <class T> using Fields = decltype(fields(std::declval<const T&>()));

// Keeps every call of the reader, values in comparable form.
template <class T> class RecordingObserver : public VyrCapture::BinaryReader<T>::ParseObserver {
public:
    void startTimeRead(double start) override { starts.push_back(start); }
    void dataRead(double time, const T& value) override { records.emplace_back(time, fields(value)); }

    std::vector<double> starts;
    std::vector<std::pair<double, Fields<T>>> records;
};

// Parses bytes through a file, as the loader does.
template <class T> RecordingObserver<T> parse(const Bytes& bytes)
{
    TempDir dir;
    std::string path = dir.write("stream.dat", bytes);
    RecordingObserver<T> observer;
    VyrCapture::BinaryReader<T> reader;
    reader.parseFile(observer, path);
    return observer;
}

}  // namespace LoaderTest
