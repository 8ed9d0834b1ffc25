// The recording folder's project description.
#include <expat.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libraries/zelvor/Zelvor.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

// The flush to the disk can fail (an I/O error, or a full disk on file
// systems that allocate late); this program's fsync fails on demand.
static std::atomic<bool> g_failFsync{false};

// Takes the place of the C library's fsync for calls that resolve to this program's symbol, so it
// needs C linkage and the same signature. While g_failFsync is set, it reports an I/O error
// without touching the file; otherwise the flush really happens.
extern "C" int fsync(int fd)
{
    if (g_failFsync.load()) {
        errno = EIO;
        return -1;
    }
    // The raw system call avoids the name fsync, which would lead straight back into this
    // function. On failure syscall() returns -1 and sets errno, so callers see a real error in the
    // usual form.
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

// Counts the entries of /proc/self/fd, which includes the descriptor the iterator itself holds
// while listing. The number is therefore only useful for comparing two calls.
int openDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// One start tag with its attributes. Nesting and text content are not kept; the position in the
// vector is the order in the document.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
};

// Parses the text with expat; false when it is not well-formed.
bool parseXml(const std::string& text, std::vector<Element>* elements)
{
    // Naming the encoding here overrides whatever the XML declaration says.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, elements);
    // Expat takes a plain function pointer, so the lambda cannot capture anything. The output
    // vector reaches it through the user data set above.
    XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char** atts) {
        Element e{name, {}};
        // Names and values alternate and a null pointer ends the array: {"id", "1", "src", "a",
        // null} is read at i = 0 and i = 2, and the loop stops at i = 4.
        for (int i = 0; atts[i] != nullptr; i += 2) {
            e.attributes[atts[i]] = atts[i + 1];
        }
        static_cast<std::vector<Element>*>(data)->push_back(e);
    });
    // The final 1 says that no more text follows, which turns an element left open into an error.
    // After a failure the vector still holds the tags read up to that point.
    bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// Keeps document order, so the indexes used in the tests mean order of appearance. The results are
// copies; reading a missing attribute with [] adds an empty string to the copy, and the comparison
// then fails without an exception.
std::vector<Element> named(const std::vector<Element>& all, const std::string& name)
{
    std::vector<Element> out;
    for (const Element& e : all) {
        if (e.name == name) {
            out.push_back(e);
        }
    }
    return out;
}

using OstrelTest::readFile;

class ZelvorFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = tempDir.path();
        // The trailing slash lets the tests append file names directly.
        folder = root + "/rec/";
        std::filesystem::create_directory(folder);
    }

    // The arguments go into a command line, so names with special characters must arrive quoted.
    // -y lets a test replace a file that already exists. A failed ASSERT leaves only this helper,
    // not the test that called it.
    void ffmpeg(const std::string& arguments)
    {
        std::string command = "ffmpeg -hide_banner -loglevel error -y " + arguments;
        ASSERT_EQ(OstrelTest::runWithStatus(command, nullptr), 0) << command;
    }

    OstrelTest::TempDir tempDir{"ostrel-zelvor"};
    std::string root;
    std::string folder;
};

}  // namespace

// The three recordings differ in length (2 s, 1.5 s, 1 s) and the two pictures in size, so a
// mix-up of sources shows in the durations or the geometry.
TEST_F(ZelvorFolder, DescribesScreenSystemAudioAndCameraWithMicrophone)
{
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=10:duration=2 -c:v mpeg4 " + folder + "screen.mov");
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -ac 2 -c:a pcm_f32le " + folder +
           "audiotrack0.wav");
    ffmpeg("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i "
           "sine=sample_rate=22050:duration=1 -c:v mpeg4 -c:a pcm_s16le -shortest " +
           folder + "camera.mov");

    std::string result = Zelvor::createProjectXML("rec/", root + "/", "screen.mov", "camera.mov", true, true, true);
    ASSERT_EQ(result, "");

    std::string text = readFile(folder + "project.xml");
    std::vector<Element> elements;
    ASSERT_TRUE(parseXml(text, &elements)) << text;
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].name, "Project");
    EXPECT_EQ(elements[0].attributes["version"], "2.0");
    EXPECT_EQ(elements[0].attributes["editRate"], "1000/1");
    // The temporary name must be gone once the project file is complete.
    EXPECT_FALSE(std::filesystem::exists(folder + "project.xml.tmp"));

    std::vector<Element> sources = named(elements, "Source");
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].attributes["src"], "screen.mov");
    EXPECT_EQ(sources[0].attributes["rect"], "(0,0,320,240)");
    // Only the length of this value is fixed here, not its content.
    EXPECT_EQ(sources[0].attributes["lastMod"].size(), 15u);
    EXPECT_EQ(sources[1].attributes["src"], "camera.mov");
    EXPECT_EQ(sources[2].attributes["src"], "audiotrack0.wav");

    std::vector<Element> vmfiles = named(elements, "VMFile");
    ASSERT_EQ(vmfiles.size(), 2u);
    // Media elements refer to a source by its id, so the test compares with the id that was
    // written and assumes no numbering.
    EXPECT_EQ(vmfiles[0].attributes["src"], sources[0].attributes["id"]);
    // At the edit rate of 1000/1 two seconds are 2000 ticks; one tick of tolerance allows for
    // rounding of the probed length.
    EXPECT_NEAR(std::stoll(vmfiles[0].attributes["duration"]), 2000, 1);
    EXPECT_EQ(vmfiles[0].attributes["duration"], vmfiles[0].attributes["mediaDuration"]);
    EXPECT_EQ(vmfiles[1].attributes["src"], sources[1].attributes["id"]);
    // The camera (160 x 120) goes into the screen's (320 x 240) bottom right
    // corner at a quarter of its width: 80 x 60 about (280, 210).
    std::vector<Element> vectors = named(elements, "VectorParam");
    ASSERT_EQ(vectors.size(), 2u);
    EXPECT_EQ(vectors[0].attributes["name"], "translation");
    EXPECT_EQ(vectors[1].attributes["name"], "scale");
    std::vector<std::string> values;
    for (const Element& keyframe : named(elements, "Keyframe")) {
        // The elements are const here, which rules out []; at() also throws if a keyframe has no
        // value.
        values.push_back(keyframe.attributes.at("value"));
    }
    // The translation runs from the screen's centre (160, 120) to the camera's centre (280, 210),
    // which gives 120 and 90. The scale is 80/160 and 60/120, so 0.5 on both axes.
    EXPECT_EQ(values, (std::vector<std::string>{"120", "90", "0.5", "0.5"}));

    std::vector<Element> amfiles = named(elements, "AMFile");
    ASSERT_EQ(amfiles.size(), 2u);
    // The system audio is the third source but the first audio media element; the camera's
    // microphone follows it.
    EXPECT_EQ(amfiles[0].attributes["src"], sources[2].attributes["id"]);
    EXPECT_NEAR(std::stoll(amfiles[0].attributes["duration"]), 1500, 1);
    EXPECT_EQ(amfiles[0].attributes["channelNumber"], "0 1");
    EXPECT_EQ(amfiles[1].attributes["src"], sources[1].attributes["id"]);
    // In the camera file the picture is track 0 and the sound track 1, the order of the inputs
    // given to ffmpeg.
    EXPECT_EQ(amfiles[1].attributes["trackNumber"], "1");

    std::vector<Element> attributes = named(elements, "Attribute");
    ASSERT_GE(attributes.size(), 2u);
    EXPECT_EQ(attributes[0].attributes["name"], "width");
    EXPECT_EQ(attributes[0].attributes["value"], "320");
    EXPECT_EQ(named(elements, "VisualMixer").size(), 1u);
    EXPECT_EQ(named(elements, "AudioMixer").size(), 1u);
}

TEST_F(ZelvorFolder, NamesWithMarkupAreEscaped)
{
    // The shell would act on & and <, so the path is quoted. The C++ literal yields a backslash
    // and a quote, which the shell turns into a plain quote: the file is called a&b<"c.mov.
    ffmpeg("-f lavfi -i testsrc=size=64x48:rate=5:duration=1 -c:v mpeg4 \"" + folder + "a&b<\\\"c.mov\"");
    // Neither the folder name nor the root ends in a slash here, unlike in the other tests; both
    // forms must lead to the same folder.
    std::string result = Zelvor::createProjectXML("rec", root, "a&b<\"c.mov", "", true, false, false);
    ASSERT_EQ(result, "");
    std::vector<Element> elements;
    ASSERT_TRUE(parseXml(readFile(folder + "project.xml"), &elements));
    // Expat resolves the escapes while parsing, so a correctly escaped name comes back as the raw
    // one.
    EXPECT_EQ(named(elements, "Source")[0].attributes["src"], "a&b<\"c.mov");
}

TEST_F(ZelvorFolder, FailuresAreMessagesAndLeaveNoFile)
{
    // The screen movie is missing.
    std::string result = Zelvor::createProjectXML("rec/", root + "/", "screen.mov", "camera.mov", true, false, false);
    EXPECT_NE(result.find("screen.mov"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder + "project.xml"));
    // The message also says that the recording folder lacks its project file.
    EXPECT_NE(result.find("project.xml\" was not written"), std::string::npos) << result;

    // The screen movie is not a movie.
    std::ofstream(folder + "screen.mov") << "not a movie";
    result = Zelvor::createProjectXML("rec/", root + "/", "screen.mov", "camera.mov", true, false, false);
    EXPECT_NE(result.find("could not be read"), std::string::npos);
    EXPECT_NE(result.find("project.xml\" was not written"), std::string::npos) << result;

    // The project cannot be flushed to the disk: an error, no file, and the
    // descriptor is closed again.
    ffmpeg("-f lavfi -i testsrc=size=64x48:rate=5:duration=1 -c:v mpeg4 " + folder + "screen.mov");
    const int descriptors = openDescriptors();
    // The replacement affects the whole process, so the flag is set for this one call and cleared
    // before anything is checked. Left set, it would break flushes in later cases.
    g_failFsync = true;
    result = Zelvor::createProjectXML("rec/", root + "/", "screen.mov", "", true, false, false);
    g_failFsync = false;
    EXPECT_NE(result.find("could not be written"), std::string::npos) << result;
    EXPECT_FALSE(std::filesystem::exists(folder + "project.xml"));
    EXPECT_FALSE(std::filesystem::exists(folder + "project.xml.tmp"));
    EXPECT_EQ(openDescriptors(), descriptors);

    // The folder cannot be written (running as root makes permissions moot).
    if (geteuid() != 0) {
        // Without write permission no entry can be created in the folder. The permission is
        // restored before the result is checked, so that the folder's content can be removed
        // afterwards.
        chmod(folder.c_str(), 0555);
        result = Zelvor::createProjectXML("rec/", root + "/", "screen.mov", "", true, false, false);
        chmod(folder.c_str(), 0755);
        EXPECT_NE(result.find("could not be written"), std::string::npos);
    }
}

TEST_F(ZelvorFolder, MetadataStreamsAreCopiedBesideTheScreenMovie)
{
    const std::string streams = root + "/recovery/";
    std::filesystem::create_directory(streams);
    std::ofstream(streams + "cursorlocation.dat") << "cursor positions";
    std::ofstream(streams + "dirtyrect.dat") << "changed rectangles";
    std::ofstream(streams + "slideTitles.dat") << "titles";
    std::ofstream(streams + "screen.bif") << "not a metadata stream";
    // A file of a stream's name in the recording folder is left as it is,
    // also when it is a link.
    std::ofstream(root + "/elsewhere") << "someone else's";
    // Writing through this link would overwrite a file outside the recording folder; the check on
    // "elsewhere" further down shows that it does not happen.
    std::filesystem::create_symlink(root + "/elsewhere", folder + "dirtyrect.dat");

    const std::vector<std::string> result = Zelvor::copyScreenMetaData(streams, folder);
    // One refused stream gives one message and does not keep the other two from being copied.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.front(), "The metadata stream \"" + folder +
                                  "dirtyrect.dat\" could not be written (File exists); "
                                  "its data is still in \"" +
                                  streams + "dirtyrect.dat\".");
    EXPECT_EQ(readFile(folder + "cursorlocation.dat"), "cursor positions");
    EXPECT_EQ(readFile(folder + "slideTitles.dat"), "titles");
    EXPECT_EQ(readFile(root + "/elsewhere"), "someone else's");
    // A known stream that was not recorded produces neither a file nor a message.
    EXPECT_FALSE(std::filesystem::exists(folder + "frontmost.dat"));
    EXPECT_FALSE(std::filesystem::exists(folder + "screen.bif"));
    // The streams stay where they were recorded.
    EXPECT_EQ(readFile(streams + "cursorlocation.dat"), "cursor positions");

    // Nothing to copy is no failure.
    EXPECT_EQ(Zelvor::copyScreenMetaData(root + "/missing/", folder), std::vector<std::string>{});
}

// Works on the text alone, without folder or media files. With the three optional inputs empty,
// both Tracks elements must still be there, just without sources or visual tracks.
TEST(ZelvorText, NoScreenGivesEmptyMixersOfTheDefaultSize)
{
    std::string text = Zelvor::projectXml(640, 480, std::nullopt, std::nullopt, std::nullopt);
    std::vector<Element> elements;
    ASSERT_TRUE(parseXml(text, &elements));
    EXPECT_TRUE(named(elements, "Source").empty());
    EXPECT_TRUE(named(elements, "VisualTrack").empty());
    EXPECT_EQ(named(elements, "Tracks").size(), 2u);
}
