// Helpers of the movie-file tests: a temporary folder, a cap on the size of
// written files, sample bytes, running ffprobe and ffmpeg, reading files (readBytes), and a
// walker over movie recovery files.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace qttest {

using OstrelTest::TempDir;

// Caps the size of files this process writes, for the scope: a write past the
// cap fails as on a full disk (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit r = m_old;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old;
    void (*m_oldHandler)(int);
};

// n bytes of a pattern that differs with the seed.
inline std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t((i * 131 + seed * 7919) >> 3);
    return v;
}

// Runs a shell command and returns what it wrote on standard output (and
// standard error when asked).
inline std::string run(const std::string& command, bool withStderr = false)
{
    return OstrelTest::run(command + (withStderr ? " 2>&1" : " 2>/dev/null"));
}

// Number of bytes a command writes on standard output.
inline size_t runCountingBytes(const std::string& command)
{
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p)
        return 0;
    size_t total = 0, n;
    char buf[65536];
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        total += n;
    ::pclose(p);
    return total;
}

// One line of "key=value|key=value" from ffprobe's compact output per stream.
inline std::vector<std::map<std::string, std::string>> probeStreams(const std::string& path)
{
    std::string out = run("ffprobe -v error -show_entries "
                          "stream=index,codec_type,codec_name,codec_tag_string,nb_frames,duration,duration_ts,"
                          "time_base,sample_rate,channels,width,height -of compact=p=0 '" +
                          path + "'");
    std::vector<std::map<std::string, std::string>> streams;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty())
            continue;
        std::map<std::string, std::string> fields;
        size_t p = 0;
        while (p <= line.size()) {
            size_t bar = line.find('|', p);
            if (bar == std::string::npos)
                bar = line.size();
            std::string kv = line.substr(p, bar - p);
            size_t eq = kv.find('=');
            if (eq != std::string::npos)
                fields[kv.substr(0, eq)] = kv.substr(eq + 1);
            p = bar + 1;
        }
        streams.push_back(fields);
    }
    return streams;
}

// Edit lists as the demuxer reads them: per track, (duration, media time).
inline std::vector<std::vector<std::pair<int64_t, int64_t>>> probeEditLists(const std::string& path)
{
    std::string out = run("ffprobe -v trace '" + path + "'", true);
    std::vector<std::vector<std::pair<int64_t, int64_t>>> tracks;
    size_t pos = 0;
    while ((pos = out.find('\n', pos)) != std::string::npos) {
        ++pos;
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.find("].edit_count = ") != std::string::npos) {
            tracks.emplace_back();
        } else {
            size_t d = line.find("] duration=");
            size_t t = line.find(" time=");
            if (d != std::string::npos && t != std::string::npos && !tracks.empty())
                tracks.back().emplace_back(std::atoll(line.c_str() + d + 11), std::atoll(line.c_str() + t + 6));
        }
    }
    return tracks;
}

using OstrelTest::readBytes;

inline uint32_t le32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline int64_t le64(const uint8_t* p)
{
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A walk over a movie recovery file.
struct RecoveryRecord {
    std::string label;  // "QTVS", "QTAS", "QTTS"
    uint32_t track = 0;
    bool hadHeader = false;
    bool hadDescription = false;
    std::vector<uint8_t> description;  // as written (memory form)
    int64_t offset = 0;
    uint32_t size = 0;
    uint32_t decodeTime = 0;
    uint32_t decodeDuration = 0;
    int64_t value = 0;
    uint32_t count = 0;
    std::vector<uint8_t> payload;  // video: flags; text: the UTF-8 text
    int64_t textDuration = 0;
};

struct RecoveryFile {
    uint32_t width = 0, height = 0;
    std::vector<std::string> headers;  // "QTVH 0", "QTAH 1", ...
    std::vector<std::vector<uint8_t>> headerBlocks;
    std::vector<RecoveryRecord> records;
    bool complete = false;  // the walk ended exactly at the end of the file
};

// Walks the file; video records carry 4 payload bytes, audio records none.
inline RecoveryFile walkRecovery(const std::vector<uint8_t>& f)
{
    RecoveryFile r;
    if (f.size() < 12 || std::memcmp(f.data(), "RCVR", 4) != 0)
        return r;
    r.width = le32(&f[4]);
    r.height = le32(&f[8]);
    size_t p = 12;
    std::map<std::string, bool> headerPending;  // kind+track -> next record is the first
    while (p + 4 <= f.size()) {
        std::string code(reinterpret_cast<const char*>(&f[p]), 4);
        if (code == "QTVH" || code == "QTAH" || code == "QTTH") {
            size_t len = code == "QTVH" ? 62 : code == "QTAH" ? 20 : 12;
            if (p + len > f.size())
                return r;
            uint32_t track = le32(&f[p + 4]);
            r.headers.push_back(code + " " + std::to_string(track));
            r.headerBlocks.emplace_back(f.begin() + long(p), f.begin() + long(p + len));
            headerPending[code.substr(0, 3) + std::to_string(track)] = true;
            p += len;
            continue;
        }
        RecoveryRecord rec;
        rec.label = code;
        if (code == "QTTS") {
            if (p + 16 > f.size())
                return r;
            rec.track = le32(&f[p + 4]);
            uint32_t len = le32(&f[p + 8]);
            if (le32(&f[p + 12]) != 0x08000100 || p + 16 + len + 8 > f.size())
                return r;
            rec.payload.assign(f.begin() + long(p + 16), f.begin() + long(p + 16 + len));
            rec.textDuration = le64(&f[p + 16 + len]);
            p += 16 + len + 8;
            r.records.push_back(rec);
            continue;
        }
        if (code != "QTVS" && code != "QTAS")
            return r;
        if (p + 8 > f.size())
            return r;
        rec.track = le32(&f[p + 4]);
        p += 8;
        std::string key = code.substr(0, 3) + std::to_string(rec.track);
        if (code == "QTVS")
            key = "QTV" + std::to_string(rec.track);
        else
            key = "QTA" + std::to_string(rec.track);
        if (headerPending[key]) {
            rec.hadHeader = true;
            rec.hadDescription = true;
            headerPending[key] = false;
            if (p + 4 > f.size())
                return r;
            uint32_t n = le32(&f[p]);
            if (p + 4 + n > f.size())
                return r;
            rec.description.assign(f.begin() + long(p + 4), f.begin() + long(p + 4 + n));
            p += 4 + n;
        }
        if (p + 32 > f.size())
            return r;
        rec.offset = le64(&f[p]);
        rec.size = le32(&f[p + 8]);
        rec.decodeTime = le32(&f[p + 12]);
        rec.decodeDuration = le32(&f[p + 16]);
        rec.value = le64(&f[p + 20]);
        rec.count = le32(&f[p + 28]);
        p += 32;
        if (code == "QTVS") {
            if (p + 4 > f.size())
                return r;
            rec.payload.assign(f.begin() + long(p), f.begin() + long(p + 4));
            p += 4;
        }
        r.records.push_back(rec);
    }
    r.complete = p == f.size();
    return r;
}

}  // namespace qttest
