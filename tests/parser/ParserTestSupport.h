/*
 * Builds the files and times that parser tests need and turns a project into text they can
 * compare. A test writes small media files with writeWav or writeY4m, fixes their times with
 * utcTime and setModificationTime, and then reads the result of runDump. The dump can be narrowed
 * with withoutTimeline and made independent of the temporary folder with replaceAll. The helpers
 * share no state except the files on disk.
 */
#pragma once

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tools/project-dump/ProjectDump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace ParserTest {

inline std::string sourceDir()
{
    char const* const dir = std::getenv("OSTREL_TEST_SOURCE_DIR");
    return dir ? dir : ".";
}

inline std::string casesDir()
{
    return sourceDir() + "/cases";
}

using OstrelTest::readFile;
using OstrelTest::writeFile;

inline std::string replaceAll(std::string text, std::string const& from, std::string const& to)
{
    // An empty search text is found at every position, so the loop below would never end.
    if (from.empty())
        return text;
    // The search resumes after the inserted text, so replacing "a" with "aa" ends instead of
    // matching its own output.
    for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs the dump program's code and returns what it printed.
inline std::string runDump(std::vector<std::string> const& args, int* status = nullptr)
{
    std::ostringstream out;
    int const result = ProjectDump::run(args, out);
    if (status)
        *status = result;
    return out.str();
}

// A dump without its timeline block (the lines from "Timeline " up to
// "Symbols"), for tests about the source bin only.
inline std::string withoutTimeline(std::string const& dump)
{
    std::string::size_type const start = dump.find("\nTimeline ");
    std::string::size_type const end = dump.find("\nSymbols\n");
    // If either marker is missing, as in an error message, the text comes back whole.
    if (start == std::string::npos || end == std::string::npos || end < start)
        return dump;
    // The second part keeps its leading newline, so "x\nTimeline ...\nSymbols\n" becomes
    // "x\nSymbols\n".
    return dump.substr(0, start) + dump.substr(end);
}

using OstrelTest::TempDir;

// Seconds since 1970 of a UTC date and time.
inline std::time_t utcTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the parts as UTC; mktime would apply the local time zone.
    return timegm(&parts);
}

inline void setModificationTime(std::string const& path, std::time_t seconds)
{
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times));
}

// Appends the lowest byte first: 8000 (0x1F40) in 2 bytes gives 0x40, 0x1F. At most 4 bytes may be
// asked for, as a shift by 32 is undefined.
inline void putLE(std::string& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A 16-bit PCM WAV file of silence.
inline void writeWav(std::string const& path, std::uint32_t rate, int channels, std::uint32_t frames)
{
    std::uint32_t const data = frames * static_cast<std::uint32_t>(channels) * 2;
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8-byte chunk header: 44 header bytes - 8 = 36, plus the
    // samples.
    putLE(out, 36 + data, 4);
    out += "WAVEfmt ";
    putLE(out, 16, 4);
    putLE(out, 1, 2);
    putLE(out, static_cast<std::uint32_t>(channels), 2);
    putLE(out, rate, 4);
    putLE(out, rate * static_cast<std::uint32_t>(channels) * 2, 4);
    putLE(out, static_cast<std::uint32_t>(channels) * 2, 2);
    putLE(out, 16, 2);
    out += "data";
    putLE(out, data, 4);
    out += std::string(data, '\0');
    writeFile(path, out);
}

// A raw YUV 4:2:0 video of grey frames at 30 frames a second.
inline void writeY4m(std::string const& path, int width, int height, int frames)
{
    std::string out =
        "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F30:1 Ip A1:1 C420jpeg\n";
    // At 16x8 a frame holds 128 luma bytes and 64 for the two quarter-size colour planes, so width
    // and height should be even.
    for (int i = 0; i < frames; ++i)
        out += "FRAME\n" + std::string(static_cast<std::size_t>(width * height), '\x10') +
               std::string(static_cast<std::size_t>(width * height / 2), '\x80');
    writeFile(path, out);
}

}  // namespace ParserTest
