#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "swf/SWFParse.h"
#include "swf/SWFRecords.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/swf/SwfTestSupport.h"

using namespace SwfTest;

namespace {

// A movie of `frames` frames, each a placement and a ShowFrame; its tags all
// have short headers.
void writeMovie(const std::string& path, int frames, int width = 640, int height = 480, int extraTag = -1)
{
    FObjCollection movie;
    if (extraTag >= 0)
        movie.AddFObj(new FDTCustomTag("x", extraTag));
    for (int i = 0; i < frames; ++i) {
        movie.AddFObj(new FCTRemoveObject2(static_cast<uint16_t>(i + 1)));
        movie.AddFObj(new FCTShowFrame());
    }
    ASSERT_TRUE(movie.CreateMovie(path.c_str(), width * 20, height * 20, 10, 6));
}

void writeBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes setVariable(const char* name, float value)
{
    FSWFStream s;
    FMySetVariable<float>(new FString(name), value).WriteToSWFStream(&s);
    const Bytes& b = s.Memory();
    // As copied by the merge: long header.
    Bytes out = {static_cast<uint8_t>((12 * 64 + 63) & 0xFF), static_cast<uint8_t>((12 * 64 + 63) >> 8)};
    const uint32_t length = static_cast<uint32_t>(b.size() - 2);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    out.insert(out.end(), b.begin() + 2, b.end());
    return out;
}

// Whether every tag after the header has the long form.
bool allTagsLong(const Bytes& file, size_t headerSize)
{
    size_t at = headerSize;
    while (at + 2 <= file.size()) {
        const uint16_t h = u16(file, at);
        if (h % 64 != 63)
            return false;
        const uint32_t length = file[at + 2] | file[at + 3] << 8 | file[at + 4] << 16 | uint32_t(file[at + 5]) << 24;
        at += 6 + length;
        if (h / 64 == 0)
            return at == file.size();
    }
    return false;
}

class SwfMerge : public testing::Test {
protected:
    OstrelTest::TempDir dir{"swf-merge"};
    std::string working = dir.file("w.swf");
    std::string controller = dir.file("c.swf");
    std::string output = dir.file("out.swf");
};

}  // namespace

TEST_F(SwfMerge, DeliveredMovieHasTheTallerHeaderTheVariablesAndTheControllerInFrameOne)
{
    writeMovie(working, 3);
    // A controller of two frames with a file-attributes tag.
    writeMovie(controller, 2, 100, 18, kTagFileAttributes);
    ASSERT_EQ(
        QuelfarMergeSWFs(CString(controller.c_str()), CString(working.c_str()), CString(output.c_str()), 18, false), 1);
    const Movie movie = readMovie(output);
    EXPECT_EQ(movie.header.version, 8);
    EXPECT_EQ(movie.header.frame.xmax, 640 * 20);
    EXPECT_EQ(movie.header.frame.ymax, 498 * 20);
    EXPECT_EQ(movie.file[8] >> 3, 31);  // 31-bit rectangle fields
    EXPECT_EQ(movie.header.fileLength, movie.file.size());
    EXPECT_EQ(movie.header.frameCount, 3);
    EXPECT_EQ(SWFParse::GetSWFDimensions(CString(output.c_str()), 0).cy, 498);
    EXPECT_TRUE(allTagsLong(movie.file, 8 + 17 + 4));

    // Recording's first tag, the four variables, the controller's two
    // RemoveObject2 tags (no ShowFrame, no FileAttributes, no End), then the
    // recording's first ShowFrame.
    std::vector<int> codes;
    for (const Tag& t : movie.tags)
        codes.push_back(t.code);
    const std::vector<int> expected = {kTagRemoveObject2,
                                       12,
                                       12,
                                       12,
                                       12,
                                       kTagRemoveObject2,
                                       kTagRemoveObject2,
                                       kTagShowFrame,
                                       kTagRemoveObject2,
                                       kTagShowFrame,
                                       kTagRemoveObject2,
                                       kTagShowFrame,
                                       kTagEnd};
    EXPECT_EQ(codes, expected);
    Bytes variables;
    for (auto [name, value] :
         {std::pair{"width", 640.0f}, {"height", 480.0f}, {"fps", 10.0f}, {"styleWrapper", 6.0f}}) {
        const Bytes one = setVariable(name, value);
        variables.insert(variables.end(), one.begin(), one.end());
    }
    const size_t start = 8 + 17 + 4 + 8;  // header, then the first RemoveObject2 in long form
    EXPECT_EQ(Bytes(movie.file.begin() + start, movie.file.begin() + start + variables.size()), variables);

    ASSERT_EQ(
        QuelfarMergeSWFs(CString(controller.c_str()), CString(working.c_str()), CString(output.c_str()), 18, true), 1);
    const Bytes branded = readFile(output);
    const Bytes style0 = setVariable("styleWrapper", 0.0f);
    EXPECT_NE(std::search(branded.begin(), branded.end(), style0.begin(), style0.end()), branded.end());
}

TEST_F(SwfMerge, BadInputIsRefusedOrLeftOut)
{
    writeMovie(working, 1);
    writeMovie(controller, 1, 100, 18, 9);
    Bytes compressed = readFile(working);
    compressed[0] = 'C';
    const std::string cws = dir.file("cws.swf");
    writeBytes(cws, compressed);
    const CString out(output.c_str());

    // A compressed working file, an empty one, a truncated one, one whose
    // last tag runs past the end, one without an End tag: no movie.
    Bytes truncated = readFile(working);
    truncated.resize(truncated.size() - 3);
    Bytes longTag = readFile(working);
    longTag.resize(longTag.size() - 2);                        // no End tag
    const Bytes claim = {0x3F, 0x03, 0xFF, 0xFF, 0x00, 0x00};  // a long tag claiming 65535 bytes
    longTag.insert(longTag.end(), claim.begin(), claim.end());
    Bytes noEnd = readFile(working);
    noEnd.resize(noEnd.size() - 2);
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {{"compressed", compressed},
                          {"empty", {}},
                          {"truncated", truncated},
                          {"tag past the end", longTag},
                          {"no End tag", noEnd}};
    for (const Case& c : cases) {
        writeBytes(working, c.file);
        EXPECT_EQ(QuelfarMergeSWFs(CString(controller.c_str()), CString(working.c_str()), out, 18, false), 0) << c.name;
    }
    EXPECT_EQ(SWFParse::GetSWFDimensions(CString(cws.c_str()), 0).cx, 0);
    EXPECT_EQ(SWFParse::ParseSWF(CString(cws.c_str()), 0, nullptr, nullptr, 0), 0);

    // A compressed, missing or damaged controller: the merge goes on without
    // it and says so in the log.
    writeMovie(working, 1);
    OstrelTest::SystemLogCapture log;
    Bytes damaged = readFile(controller);
    damaged.resize(damaged.size() - 4);
    const std::string damagedPath = dir.file("damaged.swf");
    writeBytes(damagedPath, damaged);
    for (const std::string& c : {cws, dir.file("missing.swf"), damagedPath, std::string()}) {
        ASSERT_EQ(QuelfarMergeSWFs(CString(c.c_str()), CString(working.c_str()), out, 18, false), 1) << c;
        const Movie movie = readMovie(output);
        EXPECT_EQ(count(movie, 9), 0) << c;  // none of the controller's tags
        EXPECT_EQ(count(movie, 12), 4) << c;
    }
    EXPECT_EQ(log.lines().size(), 4u);
    struct stat info;
    EXPECT_NE(::stat(dir.file("missing.swf").c_str(), &info), 0);  // not created by the attempt
}
