// Reader of the metadata stream files that the capture engine writes, laid out
// as BinaryFileFormat.h describes; the header is optional here.
//
// The whole file is read into memory and parsed there. Reads are bounded by
// the data: a record cut short by the end of the file (a recording killed
// mid-write) is dropped, and a count above the format's largest, or one that
// runs past the end of the data, ends the stream at that record. Every record before it is
// delivered.
//
// Header-only so that the exporter can use it without the capture engine; it
// needs the foundation's Object and VyrException and DirtyRectArray.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "VyrCapture/Source/BinaryFileFormat.h"
#include "VyrCapture/Source/DirtyRectArray.h"
#include "foundation/Object.h"
#include "foundation/VyrException.h"
#include "platform/foundation/CGGeometry.h"

static_assert(std::endian::native == std::endian::little, "the stream files are read into little-endian memory");
static_assert(sizeof(CGPoint) == 8 && sizeof(CGRect) == 16,
              "CGPoint and CGRect are packed 32-bit floats, as in the files");

namespace VyrCapture {

// A read position over bytes in memory. Every read either takes all the
// bytes it asks for or takes nothing and answers false.
class BinaryInput {
public:
    BinaryInput(const unsigned char* data, std::size_t size) : m_data(data), m_size(size), m_offset(0) {}

    std::size_t size() const { return m_size; }
    std::size_t offset() const { return m_offset; }
    std::size_t remaining() const { return m_size - m_offset; }
    bool atEnd() const { return m_offset >= m_size; }
    const unsigned char* current() const { return m_data + m_offset; }

    void seek(std::size_t offset) { m_offset = offset < m_size ? offset : m_size; }

    bool read(void* out, std::size_t count)
    {
        if (count > remaining()) {
            return false;
        }
        if (count > 0) {
            std::memcpy(out, m_data + m_offset, count);
        }
        m_offset += count;
        return true;
    }

    bool skip(std::size_t count)
    {
        if (count > remaining()) {
            return false;
        }
        m_offset += count;
        return true;
    }

private:
    const unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_offset;
};

// Reads one payload of type T into value. Returns false, and leaves the input
// where it was, when the payload is incomplete or its count is impossible
// (negative, or more than the bytes left).
template <class T> bool binaryRead(BinaryInput& in, T& value);

template <> inline bool binaryRead<int>(BinaryInput& in, int& value)
{
    int32_t raw;
    if (!in.read(&raw, sizeof(raw))) {
        return false;
    }
    value = raw;
    return true;
}

template <> inline bool binaryRead<CGPoint>(BinaryInput& in, CGPoint& value)
{
    float fields[2];
    if (!in.read(fields, sizeof(fields))) {
        return false;
    }
    value.x = fields[0];
    value.y = fields[1];
    return true;
}

template <> inline bool binaryRead<CGRect>(BinaryInput& in, CGRect& value)
{
    float fields[4];
    if (!in.read(fields, sizeof(fields))) {
        return false;
    }
    value = CGRectMake(fields[0], fields[1], fields[2], fields[3]);
    return true;
}

// Reads the count of a text or a rectangle list whose items are itemSize bytes
// each; answers false, with the input where it was, when the count is larger
// than the format allows or than the data that follows holds.
inline bool readBinaryCount(BinaryInput& in, std::size_t itemSize, uint32_t& count)
{
    const std::size_t start = in.offset();
    if (!in.read(&count, sizeof(count))) {
        return false;
    }
    if (count > kBinaryFileMaxCount || count > in.remaining() / itemSize) {
        in.seek(start);
        return false;
    }
    return true;
}

template <> inline bool binaryRead<std::string>(BinaryInput& in, std::string& value)
{
    uint32_t count;
    if (!readBinaryCount(in, 1, count)) {
        return false;
    }
    value.assign(reinterpret_cast<const char*>(in.current()), count);
    in.skip(count);
    return true;
}

template <> inline bool binaryRead<DirtyRectArray>(BinaryInput& in, DirtyRectArray& value)
{
    uint32_t count;
    if (!readBinaryCount(in, sizeof(CGRect), count)) {
        return false;
    }
    value.resize(count);
    in.read(value.rects(), static_cast<std::size_t>(count) * sizeof(CGRect));
    return true;
}

namespace binary_reader_detail {

// Reads the whole file at path; raises VyrException when it cannot be opened
// (missing, not a regular file, no permission) or read. The open does not
// block: a named pipe under the path is refused at once instead of waiting
// for a writer (O_NONBLOCK changes nothing for a regular file).
inline std::vector<unsigned char> readWholeFile(const std::string& path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw VyrException("BinaryReader unable to open file:" + path);
    }
    std::vector<unsigned char> bytes;
    // The size is only a hint: the file may still be growing or shrinking.
    bytes.resize(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            bytes.resize(bytes.size() * 2);
        }
        ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            throw VyrException("BinaryReader unable to read file:" + path);
        }
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

}  // namespace binary_reader_detail

// Reads one metadata stream file with payload type T (int, CGPoint, CGRect,
// std::string or DirtyRectArray) and hands its start time and then every
// record, in file order, to an observer. A reader serves one parse: it is a
// local object of the operation that uses it.
template <class T> class BinaryReader : public virtual Object {
public:
    // Receives what the reader finds. The value passed to dataRead lives only
    // for the call.
    class ParseObserver {
    public:
        virtual ~ParseObserver() = default;
        virtual void startTimeRead(double start) = 0;
        virtual void dataRead(double time, const T& value) = 0;
    };

    BinaryReader() : m_startTime(0.0) {}
    ~BinaryReader() override = default;

    // Reads the file at path: calls startTimeRead once, then dataRead once per
    // complete record. Raises VyrException "BinaryReader unable to open
    // file:<path>" when the file cannot be opened; nothing is delivered then.
    // Errors of the observer propagate.
    void parseFile(ParseObserver& observer, const std::string& path)
    {
        const std::vector<unsigned char> bytes = binary_reader_detail::readWholeFile(path);
        parseBytes(observer, bytes.data(), bytes.size());
    }

    // The same, over the bytes of a stream file already in memory.
    void parseBytes(ParseObserver& observer, const unsigned char* data, std::size_t size)
    {
        BinaryInput in(data, size);
        m_startTime = readStartTime(in);
        observer.startTimeRead(m_startTime);
        T value{};
        while (!in.atEnd()) {
            double time;
            if (!in.read(&time, sizeof(time)) || !binaryRead<T>(in, value)) {
                break;
            }
            observer.dataRead(time, value);
        }
    }

    // The start time of the last parse (0.0 before any).
    double startTime() const { return m_startTime; }

    // Returns the stream's start time and leaves the input at the first
    // record. With the header, the start time is the header's; without, it is
    // the first record's time. An empty file, a file without header shorter
    // than 8 bytes and a header cut short give 0.0; a cut header leaves the
    // input at the end, so no record follows.
    static double readStartTime(BinaryInput& in)
    {
        double start = 0.0;
        in.seek(0);
        const std::size_t idSize = sizeof(s_uniqueBinaryFileHeaderID);
        if (in.size() >= idSize && std::memcmp(in.current(), s_uniqueBinaryFileHeaderID, idSize) == 0) {
            if (in.size() < kBinaryFileHeaderSize) {
                in.seek(in.size());
                return 0.0;
            }
            in.seek(kBinaryFileStartTimeOffset);
            in.read(&start, sizeof(start));
            in.seek(kBinaryFileHeaderSize);
            return start;
        }
        if (in.read(&start, sizeof(start))) {
            in.seek(0);
        }
        return start;
    }

private:
    double m_startTime;
};

}  // namespace VyrCapture
