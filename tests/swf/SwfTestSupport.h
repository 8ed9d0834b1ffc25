// Reading SWF files back in the tests: the header and every tag, through the
// system's own parser, and a few builders of frames and movies.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/swfkit/FObj.h"
#include "swf/SWFParse.h"

namespace SwfTest {

using Bytes = std::vector<uint8_t>;

struct Tag {
    int code;
    Bytes body;
};

struct Movie {
    SWFParse::SWFHeader header;
    std::vector<Tag> tags;
    Bytes file;
};

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void collect(SWFParse::ISWFIterator& it, int code, int length, unsigned long long data)
{
    Tag tag{code, Bytes(static_cast<size_t>(length))};
    if (length > 0)
        it.ReadBytes(it.GetPos(), tag.body.data(), length);
    reinterpret_cast<std::vector<Tag>*>(data)->push_back(std::move(tag));
}

// The movie as our parser reads it; no tags when it cannot.
inline Movie readMovie(const std::string& path)
{
    Movie movie;
    movie.file = readFile(path);
    SWFParse::CFileSource source;
    if (source.Open(CString(path.c_str()), 0x20, false)) {
        try {
            movie.header.Read(source);
        } catch (const CFileException&) {
        }
    }
    if (SWFParse::ParseSWF(CString(path.c_str()), 0, collect, nullptr,
                           reinterpret_cast<unsigned long long>(&movie.tags)) == 0) {
        movie.tags.clear();
    }
    return movie;
}

inline int count(const Movie& movie, int code)
{
    int n = 0;
    for (const Tag& t : movie.tags)
        n += t.code == code ? 1 : 0;
    return n;
}

inline uint16_t u16(const Bytes& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace SwfTest
