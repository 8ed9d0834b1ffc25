// The exporter program with the render library, run as its users run it: from
// their own folders, with relative paths, with outputs that name their own
// files, stopped by signals, and with frame sizes that make no movie. The
// sources are a red movie and a tone made by ffmpeg in a folder laid out like
// a recording.
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/TempDir.h"
#include "tests/talvish/ProgressRecordReader.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using OstrelTest::shellQuoted;

constexpr int kWidth = 160;
constexpr int kHeight = 120;

const std::string kSettings = "<plist version=\"1.0\"><dict/></plist>\n";

std::string visualMixer(const std::string& width, const std::string& height, const std::string& medias)
{
    return "<VisualMixer id=\"1\"><Attributes><Attribute id=\"1\" name=\"width\" value=\"" + width +
           "\"/><Attribute id=\"2\" name=\"height\" value=\"" + height +
           "\"/></Attributes><Tracks><VisualTrack id=\"10\"><Medias>" + medias +
           "</Medias></VisualTrack></Tracks></VisualMixer>";
}

std::string vmfile(int src, int trackNumber, int duration)
{
    return "<VMFile id=\"100\" start=\"0\" duration=\"" + std::to_string(duration) +
           "\" scalar=\"1\" mediaStart=\"0\" " + "mediaDuration=\"" + std::to_string(duration) + "\" trackNumber=\"" +
           std::to_string(trackNumber) + "\" src=\"" + std::to_string(src) + "\"/>";
}

std::string audioMixer(int src, int trackNumber)
{
    return "<AudioMixer id=\"2\"><Tracks><AudioTrack id=\"20\"><Medias><AMFile id=\"200\" start=\"0\" "
           "duration=\"10\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"10\" trackNumber=\"" +
           std::to_string(trackNumber) + "\" src=\"" + std::to_string(src) +
           "\" channelNumber=\"0\"/></Medias></AudioTrack></Tracks></AudioMixer>";
}

std::string source(int id, const std::string& src)
{
    return "<Source id=\"" + std::to_string(id) + "\" src=\"" + src +
           "\" lastMod=\"20260101T120000\" rect=\"(0,0,160,120)\"><SourceTrack range=\"(0,10)\" type=\"0\" "
           "editRate=\"10/1\" trackRect=\"(0,0,160,120)\" sampleRate=\"0/1\" bitDepth=\"0\" numChannels=\"0\"/>"
           "</Source>";
}

// Edit rate 10/1: one second is 10 ticks.
std::string project(const std::string& sources, const std::string& timeline)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Project editRate=\"10/1\" version=\"2.0\" id=\"0\">"
           "<SourceBin>" +
           sources + "</SourceBin><Timeline>" + timeline + "</Timeline></Project>\n";
}

struct Outcome {
    int status;
    std::string err;
};

// Runs the exporter in the folder `cwd` with the arguments; with `mounted`,
// a shell command that runs it in a mount namespace where a bind mount was
// made first (see bindMounted). The time-out only ends a hung exporter (one
// that opens a FIFO for writing waits for a reader for ever); these exports
// take seconds.
Outcome talvish(const OstrelTest::TempDir& dir, const std::string& cwd, const std::vector<std::string>& args,
                const std::function<std::string(const std::string&)>& mounted = nullptr)
{
    std::string command =
        "cd " + shellQuoted(cwd) + " && timeout -s KILL 600 " + shellQuoted(OstrelTest::builtProgram("talvish"));
    for (const std::string& arg : args)
        command += " " + shellQuoted(arg);
    if (mounted)
        command = mounted(command);
    command += " >/dev/null 2>" + shellQuoted(dir.file("err.txt")) + "; echo $?";
    Outcome run;
    run.status = std::atoi(OstrelTest::run(command).c_str());
    run.err = OstrelTest::readFile(dir.file("err.txt"));
    return run;
}

// The loudest sample of the movie's sound in dB (-100 when it has none).
double loudestSound(const std::string& movie)
{
    const std::string text = OstrelTest::run("ffmpeg -hide_banner -nostats -i " + shellQuoted(movie) +
                                             " -map 0:a:0 -af volumedetect -f null - 2>&1");
    const auto at = text.find("max_volume:");
    if (at == std::string::npos)
        return -100.0;
    try {
        return std::stod(text.substr(at + 11));
    } catch (...) {
        return -100.0;
    }
}

// The hidden files a failed or stopped export could leave in a folder.
std::vector<std::string> hiddenFiles(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().front() == '.')
            names.push_back(entry.path().string());
    return names;
}

// A folder laid out like a recording, a project beside it that names its
// files in a sub-folder, and an edit project that names the recording folder.
//   work/rec/{screen.mov, audiotrack0.wav, project.xml}
//   work/top.xml                 sources "rec/screen.mov", "rec/audiotrack0.wav"
//   work/edit/project.xml        source "../rec", the recording folder
class ExportPaths : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir.file("work/rec"));
        fs::create_directories(dir.file("work/edit"));
        ASSERT_EQ(0, OstrelTest::runWithStatus("ffmpeg -v error -f lavfi -i color=c=red:s=160x120:r=10:d=2 "
                                               "-c:v qtrle -y " +
                                                   shellQuoted(rec("screen.mov")),
                                               nullptr));
        ASSERT_EQ(0, OstrelTest::runWithStatus("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -ar 44100 "
                                               "-ac 1 -c:a pcm_s16le -y " +
                                                   shellQuoted(rec("audiotrack0.wav")),
                                               nullptr));
        OstrelTest::writeFile(rec("project.xml"),
                              project(source(1, "screen.mov") + source(2, "audiotrack0.wav"),
                                      visualMixer("160", "120", vmfile(1, 0, 10)) + audioMixer(2, 0)));
        OstrelTest::writeFile(dir.file("work/top.xml"),
                              project(source(1, "rec/screen.mov") + source(2, "rec/audiotrack0.wav"),
                                      visualMixer("160", "120", vmfile(1, 0, 10)) + audioMixer(2, 0)));
        // The recording folder's tracks: its visual media first, then its
        // sound.
        OstrelTest::writeFile(
            dir.file("work/edit/project.xml"),
            project(source(5, "../rec"), visualMixer("160", "120", vmfile(5, 0, 10)) + audioMixer(5, 1)));
        OstrelTest::writeFile(dir.file("settings.plist"), kSettings);
    }

    std::string rec(const std::string& name) const { return dir.file("work/rec/" + name); }

    OstrelTest::TempDir dir{"talvish-paths"};
};

TEST_F(ExportPaths, RelativeProjectPathsFindTheirSourcesFromAnyFolder)
{
    struct Case {
        const char* cwd;      // below the test's folder
        const char* project;  // the -p value, as the user types it
    };
    const Case cases[] = {
        {"work", "rec/project.xml"},          // the recording's own project, from its parent
        {"work", "top.xml"},                  // sources in a sub-folder of the current folder
        {"work/edit", "../rec/project.xml"},  // ".." in the project path
        {"", "work/edit/project.xml"},        // a recording folder as the source
        {"work/edit", "project.xml"},         // the same, from its own folder
        {"work/rec", "project.xml"},          // everything in the current folder
        // A link to the recording's project from another folder, run where
        // a different "screen.mov" lies: the sources beside the project
        // file itself are taken.
        {"decoy", "../elsewhere/rec.xml"},
        {"", "elsewhere/chain.xml"},  // a link to that link
    };
    fs::create_directories(dir.file("elsewhere"));
    fs::create_symlink("../work/rec/project.xml", dir.file("elsewhere/rec.xml"));
    fs::create_symlink("rec.xml", dir.file("elsewhere/chain.xml"));
    fs::create_directories(dir.file("decoy"));
    ASSERT_EQ(0, OstrelTest::runWithStatus("ffmpeg -v error -f lavfi -i color=c=blue:s=160x120:r=10:d=2 "
                                           "-c:v qtrle -y " +
                                               shellQuoted(dir.file("decoy/screen.mov")),
                                           nullptr));
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = dir.file("out" + std::to_string(n++) + ".mov");
        const Outcome run =
            talvish(dir, dir.file(c.cwd), {"-p", c.project, "-s", dir.file("settings.plist"), "-o", out});
        SCOPED_TRACE(std::string("in ") + c.cwd + ": -p " + c.project);
        EXPECT_EQ(run.status, 0) << run.err;
        // A clean export says nothing on standard error.
        EXPECT_EQ(run.err, "");
        const std::string frame = OstrelTest::frameAt(out, 0.5);
        ASSERT_EQ(frame.size(), static_cast<size_t>(kWidth * kHeight * 3));
        const size_t centre = ((kHeight / 2) * kWidth + kWidth / 2) * 3;
        EXPECT_GT(static_cast<unsigned char>(frame[centre]), 200) << "not the red source";
        EXPECT_LT(static_cast<unsigned char>(frame[centre + 1]), 60) << "not the red source";
        EXPECT_GT(loudestSound(out), -20.0) << "not the tone";
    }
}

TEST_F(ExportPaths, AnOutputThatIsAnInputIsRefusedAndNothingIsTouched)
{
    fs::create_symlink("rec/audiotrack0.wav", dir.file("work/link.mov"));
    OstrelTest::writeFile(dir.file("work/existing.mov"), "the user's movie");
    // The recording's metadata streams and a side file of its screen movie,
    // which no project names.
    OstrelTest::writeFile(rec("cursorlocation.dat"), std::string("\x01\x02\x03\x04", 4));
    OstrelTest::writeFile(rec("frontmost.dat"), std::string("\x05\x06\x07\x08", 4));
    OstrelTest::writeFile(rec("screen.mov.crsr"), "CRSR");
    const std::vector<std::string> kept = {
        rec("screen.mov"),         rec("audiotrack0.wav"), rec("project.xml"),     dir.file("work/existing.mov"),
        rec("cursorlocation.dat"), rec("frontmost.dat"),   rec("screen.mov.crsr"), dir.file("settings.plist")};
    std::vector<std::vector<uint8_t>> before;
    for (const std::string& file : kept)
        before.push_back(OstrelTest::readBytes(file));

    struct Case {
        const char* project;
        std::vector<std::string> outputs;
        std::vector<std::string> named;  // what the message names
    };
    const std::vector<Case> cases = {
        {"rec/project.xml", {"-o", "rec/screen.mov"}, {"output file rec/screen.mov", "source rec/screen.mov"}},
        {"rec/project.xml",
         {"-o", "rec/../rec/project.xml"},
         {"output file rec/../rec/project.xml", "project file rec/project.xml"}},
        {"rec/project.xml", {"-o", "link.mov"}, {"output file link.mov", "source rec/audiotrack0.wav"}},
        {"rec/project.xml",
         {"-o", "out.mov", "-t", "rec/audiotrack0.wav"},
         {"temporary file rec/audiotrack0.wav", "source rec/audiotrack0.wav"}},
        {"rec/project.xml",
         {"-o", "existing.mov", "-t", "./existing.mov"},
         {"temporary file ./existing.mov", "output file existing.mov"}},
        {"edit/project.xml", {"-o", "rec/screen.mov"}, {"output file rec/screen.mov", "screen.mov"}},
        {"edit/project.xml", {"-o", "rec/project.xml"}, {"output file rec/project.xml", "rec/project.xml"}},
        // The files of a recording folder that the project's sources lie in,
        // or that is a source itself.
        {"rec/project.xml",
         {"-o", "rec/cursorlocation.dat"},
         {"output file rec/cursorlocation.dat", "recording folder rec"}},
        {"rec/project.xml",
         {"-o", "out.mov", "-t", "rec/frontmost.dat"},
         {"temporary file rec/frontmost.dat", "recording folder rec"}},
        {"top.xml", {"-o", "rec/screen.mov.crsr"}, {"output file rec/screen.mov.crsr", "recording folder rec"}},
        {"top.xml", {"-o", "rec/slideNotes.dat"}, {"output file rec/slideNotes.dat", "recording folder rec"}},
        {"edit/project.xml", {"-o", "rec/screen.mov.crsr"}, {"output file rec/screen.mov.crsr", "recording folder"}},
        // The settings file, by another spelling of its path.
        {"rec/project.xml", {"-o", "../settings.plist"}, {"output file ../settings.plist", "settings file"}},
        {"top.xml",
         {"-o", "out.mov", "-t", "./../settings.plist"},
         {"temporary file ./../settings.plist", "settings file"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-p", c.project, "-s", dir.file("settings.plist")};
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        const Outcome run = talvish(dir, dir.file("work"), args);
        SCOPED_TRACE(std::string(c.project) + " " + c.outputs[1]);
        EXPECT_EQ(run.status, 1) << run.err;
        for (const std::string& part : c.named)
            EXPECT_NE(run.err.find(part), std::string::npos) << "no \"" << part << "\" in: " << run.err;
        for (size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(OstrelTest::readBytes(kept[i]), before[i]) << kept[i] << " was changed";
        EXPECT_TRUE(hiddenFiles(dir.file("work")).empty());
        EXPECT_TRUE(hiddenFiles(dir.file("work/rec")).empty());
        EXPECT_FALSE(fs::exists(dir.file("work/out.mov")));
        EXPECT_FALSE(fs::exists(rec("slideNotes.dat")));
    }
}

// The names and contents of the files in a folder.
std::map<std::string, std::vector<uint8_t>> folderContents(const std::string& folder)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = OstrelTest::readBytes(entry.path().string());
    return files;
}

// A link to the recording's project from a folder that holds movies and
// sound of the same names: the sources are read from that folder, yet the
// recording's folder is the project file's real folder, and none of its
// files is written. So is a recording folder where a source was only looked
// for.
TEST_F(ExportPaths, ALinkedProjectBesideOtherMoviesNeverWritesIntoTheRecording)
{
    fs::create_directories(dir.file("linked"));
    fs::create_symlink("../work/rec/project.xml", dir.file("linked/link.xml"));
    for (const char* name : {"screen.mov", "camera.mov"})
        ASSERT_EQ(0, OstrelTest::runWithStatus("ffmpeg -v error -f lavfi -i color=c=blue:s=160x120:r=10:d=2 "
                                               "-c:v qtrle -y " +
                                                   shellQuoted(dir.file(std::string("linked/") + name)),
                                               nullptr));
    fs::copy_file(rec("audiotrack0.wav"), dir.file("linked/audiotrack0.wav"));
    OstrelTest::writeFile(rec("camera.mov"), "the recording's camera");
    OstrelTest::writeFile(rec("frontmost.dat"), std::string("\x05\x06\x07\x08", 4));
    // Its only source is missing: looked for below the project's folder (in
    // the recording folder), then as written from the current folder.
    OstrelTest::writeFile(dir.file("work/missing.xml"),
                          project(source(1, "rec/gone.mov"), visualMixer("160", "120", vmfile(1, 0, 10))));
    const auto recording = folderContents(dir.file("work/rec"));
    const auto linked = folderContents(dir.file("linked"));

    struct Case {
        const char* cwd;  // below the test's folder
        const char* project;
        std::vector<std::string> outputs;
        const char* named;  // what the message names
    };
    const std::vector<Case> cases = {
        {"", "linked/link.xml", {"-o", "work/rec/screen.mov"}, "output file work/rec/screen.mov is a file of"},
        {"", "linked/link.xml", {"-o", "work/rec/frontmost.dat"}, "output file work/rec/frontmost.dat is a file of"},
        {"", "linked/link.xml", {"-o", "work/rec/camera.mov"}, "output file work/rec/camera.mov is a file of"},
        {"linked", "link.xml", {"-o", "../work/rec/screen.mov"}, "output file ../work/rec/screen.mov is a file of"},
        {"linked",
         "link.xml",
         {"-o", "out.mov", "-t", "../work/rec/audiotrack0.wav"},
         "temporary file ../work/rec/audiotrack0.wav is a file of"},
        {"", "work/missing.xml", {"-o", "work/rec/frontmost.dat"}, "output file work/rec/frontmost.dat is a file of"},
        {"", "work/missing.xml", {"-o", "work/rec/screen.mov"}, "output file work/rec/screen.mov is a file of"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-p", c.project, "-s", dir.file("settings.plist")};
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        SCOPED_TRACE(std::string("in ") + c.cwd + ": -p " + c.project + " " + c.outputs.back());
        const Outcome run = talvish(dir, dir.file(c.cwd), args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("recording folder"), std::string::npos) << run.err;
        EXPECT_TRUE(folderContents(dir.file("work/rec")) == recording) << "the recording was changed";
        EXPECT_TRUE(folderContents(dir.file("linked")) == linked) << "the linked project's folder was changed";
        EXPECT_FALSE(fs::exists(dir.file("linked/out.mov")));
    }
}

// What runs a shell command in a mount namespace of its own in which `file`
// (or a folder) is bind-mounted over `over` first; null when no such
// namespace can be made here (without root, a user namespace is needed,
// which a system may not allow).
std::function<std::string(const std::string&)> bindMounted(const std::string& file, const std::string& over)
{
    for (const std::string unshare : {"unshare --mount", "unshare --user --map-root-user --mount"}) {
        const auto mounted = [=](const std::string& command) {
            return unshare + " sh -c " +
                   shellQuoted("mount --bind " + shellQuoted(file) + " " + shellQuoted(over) + " && " + command);
        };
        if (OstrelTest::runWithStatus(mounted("[ " + shellQuoted(file) + " -ef " + shellQuoted(over) + " ]") + " 2>&1",
                                      nullptr) == 0)
            return mounted;
    }
    return nullptr;
}

// A recording's project reached through a hard link from another folder, or
// mounted over a file there, finds none of the recording's files: yet an
// output in the recording folder that its project names, or that is one of
// the recorder's files, is refused, as the output's own folder says. So is
// a file that a project beside the output names by a name of its own, and
// a stream or side file the recording lacks, however its folder is reached
// (directly, through a symbolic link or a bind mount of it).
TEST_F(ExportPaths, AProjectReachedThroughAHardLinkOrABindMountNeverWritesIntoTheRecording)
{
    fs::create_directories(dir.file("other"));
    fs::create_hard_link(rec("project.xml"), dir.file("other/project.xml"));
    OstrelTest::writeFile(rec("camera.mov"), "the recording's camera");
    OstrelTest::writeFile(rec("frontmost.dat"), std::string("\x05\x06\x07\x08", 4));
    fs::create_directories(dir.file("takes"));
    OstrelTest::writeFile(dir.file("takes/take.mov"), "the user's take");
    OstrelTest::writeFile(dir.file("takes/project.xml"),
                          project(source(1, "take.mov"), visualMixer("160", "120", vmfile(1, 0, 10))));
    fs::create_hard_link(dir.file("takes/project.xml"), dir.file("other/takes.xml"));
    OstrelTest::writeFile(dir.file("other/mounted.xml"), "");
    fs::create_symlink("work/rec", dir.file("alias"));
    fs::create_directories(dir.file("mnt"));
    enum Mount { None, Project, Folder };
    const std::map<Mount, std::function<std::string(const std::string&)>> mounts = {
        {Project, bindMounted(rec("project.xml"), dir.file("other/mounted.xml"))},
        {Folder, bindMounted(dir.file("work/rec"), dir.file("mnt"))}};
    const auto recording = folderContents(dir.file("work/rec"));
    const auto takes = folderContents(dir.file("takes"));

    struct Case {
        const char* project;
        std::vector<std::string> outputs;
        const char* named;  // what the message names
        Mount mount = None;
    };
    const std::vector<Case> cases = {
        {"other/project.xml", {"-o", "work/rec/screen.mov"}, "output file work/rec/screen.mov is a file of"},
        {"other/project.xml", {"-o", "work/rec/camera.mov"}, "output file work/rec/camera.mov is a file of"},
        {"other/project.xml", {"-o", "work/rec/frontmost.dat"}, "output file work/rec/frontmost.dat is a file of"},
        {"other/project.xml", {"-o", "work/rec/audiotrack0.wav"}, "output file work/rec/audiotrack0.wav is a file of"},
        {"other/project.xml",
         {"-o", "out.mov", "-t", "work/rec/screen.mov"},
         "temporary file work/rec/screen.mov is a file of"},
        {"other/takes.xml", {"-o", "takes/take.mov"}, "output file takes/take.mov is a file of"},
        {"other/mounted.xml", {"-o", "work/rec/screen.mov"}, "output file work/rec/screen.mov is a file of", Project},
        {"other/mounted.xml",
         {"-o", "work/rec/frontmost.dat"},
         "output file work/rec/frontmost.dat is a file of",
         Project},
        // The cursor side file of the screen movie and a metadata stream,
        // neither of which the recording has.
        {"work/top.xml", {"-o", "work/rec/screen.mov.crsr"}, "output file work/rec/screen.mov.crsr is a file of"},
        {"work/top.xml", {"-o", "alias/screen.mov.crsr"}, "output file alias/screen.mov.crsr is a file of"},
        {"work/top.xml",
         {"-o", "out.mov", "-t", "alias/camera.mov.crsr"},
         "temporary file alias/camera.mov.crsr is a file of"},
        {"work/top.xml", {"-o", "mnt/screen.mov.crsr"}, "output file mnt/screen.mov.crsr is a file of", Folder},
        {"work/top.xml", {"-o", "mnt/cursoraction.dat"}, "output file mnt/cursoraction.dat is a file of", Folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("-p ") + c.project + " " + c.outputs.back());
        const std::function<std::string(const std::string&)> mounted = c.mount == None ? nullptr : mounts.at(c.mount);
        if (c.mount != None && !mounted) {
            std::cerr << "no bind mount can be made here: " << c.outputs.back() << " is not tried\n";
            continue;
        }
        std::vector<std::string> args = {"-p", c.project, "-s", dir.file("settings.plist")};
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        const Outcome run = talvish(dir, dir.path(), args, mounted);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        EXPECT_TRUE(folderContents(dir.file("work/rec")) == recording) << "the recording was changed";
        EXPECT_TRUE(folderContents(dir.file("takes")) == takes) << "the take was changed";
        EXPECT_FALSE(fs::exists(dir.file("out.mov")));
    }
    // A movie of a name of its own in the recording folder is written.
    const Outcome run = talvish(
        dir, dir.path(), {"-p", "other/project.xml", "-s", dir.file("settings.plist"), "-o", "work/rec/export.mov"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GT(OstrelTest::frameAt(dir.file("work/rec/export.mov"), 0.5).size(), 0u);
}

// A movie as a recorder that was killed leaves it: the file type, the
// placeholder of a 64-bit size and the media data, which runs to the end of
// the file, with no index after it.
std::string movieWithoutIndex(const std::string& data)
{
    const std::string header("\x00\x00\x00\x14"
                             "ftypqt  \x20\x05\x03\x00qt  "
                             "\x00\x00\x00\x08wide"
                             "\x00\x00\x00\x00mdat",
                             36);
    return header + data;
}

// A recording whose recorder was killed has no "project.xml", and its movies
// have no index until movie-recover rebuilds them from their recovery files,
// which it cannot once the movie is written over: no file of the recorder's
// is written in its folder, however it is named. Elsewhere, and under a name
// of its own there, the movie is written.
TEST_F(ExportPaths, NoFileOfAKilledRecordingIsWrittenOver)
{
    fs::create_directories(dir.file("killed"));
    OstrelTest::writeFile(dir.file("killed/screen.mov"), movieWithoutIndex("the screen's frames"));
    OstrelTest::writeFile(dir.file("killed/camera.mov"), movieWithoutIndex("the camera's frames and sound"));
    OstrelTest::writeFile(dir.file("killed/audiotrack0.wav"), "RIFF the system audio");
    fs::create_symlink("killed", dir.file("alias"));
    fs::create_symlink("killed/camera.mov", dir.file("camera-link.mov"));
    const auto killed = folderContents(dir.file("killed"));

    struct Case {
        std::vector<std::string> outputs;
        const char* named;  // what the message names
    };
    const std::vector<Case> cases = {
        {{"-o", "killed/camera.mov"}, "output file killed/camera.mov is a file of the recording folder killed,"},
        {{"-o", "killed/screen.mov"}, "output file killed/screen.mov is a file of the recording folder killed,"},
        {{"-o", "killed/audiotrack0.wav"}, "output file killed/audiotrack0.wav is a file of the recording folder"},
        {{"-o", "out.mov", "-t", "killed/camera.mov"}, "temporary file killed/camera.mov is a file of the recording"},
        // Files the recording lacks yet: its project, a metadata stream and
        // a side file of a movie.
        {{"-o", "killed/project.xml"}, "output file killed/project.xml is a file of the recording folder"},
        {{"-o", "killed/cursorlocation.dat"}, "output file killed/cursorlocation.dat is a file of the recording"},
        {{"-o", "killed/screen.mov.crsr"}, "output file killed/screen.mov.crsr is a file of the recording folder"},
        // The folder reached through a link, and a link to its movie.
        {{"-o", "alias/camera.mov"}, "output file alias/camera.mov is a file of the recording folder alias,"},
        {{"-o", "camera-link.mov"}, "output file camera-link.mov is a file of the recording folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputs.back());
        std::vector<std::string> args = {"-p", "work/top.xml", "-s", dir.file("settings.plist")};
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        const Outcome run = talvish(dir, dir.path(), args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(", which has no project description yet: its movie "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("screen.mov has no index and waits to be rebuilt with movie-recover"), std::string::npos)
            << run.err;
        EXPECT_TRUE(folderContents(dir.file("killed")) == killed) << "the killed recording was changed";
        EXPECT_FALSE(fs::exists(dir.file("out.mov")));
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
    }

    // A movie of a name of its own beside the killed recording's, and a
    // movie of the recorder's name in a folder whose movies have their index
    // (a recording that ended without its project description).
    fs::create_directories(dir.file("ended"));
    fs::copy_file(rec("screen.mov"), dir.file("ended/screen.mov"));
    for (const char* output : {"killed/export.mov", "ended/screen.mov"}) {
        SCOPED_TRACE(output);
        const Outcome run =
            talvish(dir, dir.path(), {"-p", "work/top.xml", "-s", dir.file("settings.plist"), "-o", output});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(OstrelTest::frameAt(dir.file(output), 0.5).size(), static_cast<size_t>(kWidth * kHeight * 3));
    }
    fs::remove(dir.file("killed/export.mov"));
    EXPECT_TRUE(folderContents(dir.file("killed")) == killed) << "the killed recording was changed";
}

// An output folder gets the movie named after the real folder of the
// project's first source, however the folder is reached.
TEST_F(ExportPaths, AMovieInAFolderTakesTheRecordingFoldersRealName)
{
    fs::create_symlink("work/rec", dir.file("alias"));
    struct Case {
        const char* cwd;  // below the test's folder
        const char* project;
        const char* output;
        const char* movie;  // below the test's folder
    };
    const Case cases[] = {
        {"work/rec", "project.xml", ".", "work/rec/rec.mov"},
        {"work/rec", "./project.xml", "..", "work/rec.mov"},
        {"work", "rec/project.xml", ".", "work/rec.mov"},
        {"", "alias/project.xml", ".", "rec.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("in ") + c.cwd + ": -p " + c.project + " -o " + c.output);
        const Outcome run =
            talvish(dir, dir.file(c.cwd), {"-p", c.project, "-s", dir.file("settings.plist"), "-o", c.output});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(OstrelTest::frameAt(dir.file(c.movie), 0.5).size(), static_cast<size_t>(kWidth * kHeight * 3));
        fs::remove(dir.file(c.movie));
        for (const char* other : {"Untitled.mov", "alias.mov", "work/Untitled.mov", "work/rec/Untitled.mov"})
            EXPECT_FALSE(fs::exists(dir.file(other))) << other;
    }
}

// Groups nested in groups: a project that nests its elements deeper than the
// parser takes is refused with the line of the first element too deep, and
// the program ends by itself; the deepest nesting it takes exports. The
// project text starts with "<Project", so that its lines are the file's.
TEST_F(ExportPaths, GroupsNestedInGroupsEndWithoutASignal)
{
    // One nested group per line: <Project> on line 1, the timeline on line 2,
    // the outer generic track's media list on line 3, group k on line 3 + k.
    const auto nested = [](int groups, const std::string& innermost) {
        std::string text = "<Project editRate=\"10/1\" version=\"2.0\" id=\"0\"><SourceBin>" + source(1, "screen.mov") +
                           "</SourceBin>\n<Timeline>" + visualMixer("160", "120", vmfile(1, 0, 10)) +
                           "\n<GenericMixer id=\"3\" name=\"g\"><Tracks><GenericTrack><Medias>\n";
        text.reserve(static_cast<size_t>(groups) * 210 + text.size());
        for (int k = 1; k <= groups; ++k)
            text += "<Group id=\"" + std::to_string(10 + k) +
                    "\" start=\"0\" duration=\"10\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"10\">"
                    "<GenericMixer id=\"4\" name=\"g\"><Tracks><GenericTrack>" +
                    (k < groups ? "<Medias>\n" : innermost + "\n");
        for (int k = groups; k >= 1; --k)
            text += std::string(k < groups ? "</Medias>" : "") + "</GenericTrack></Tracks></GenericMixer></Group>\n";
        return text + "</Medias></GenericTrack></Tracks></GenericMixer></Timeline></Project>\n";
    };
    // Group k is at depth 2 + 5k (the project 1, the timeline 2): group 199's
    // generic track is at 1000, its media list would be at 1001.
    struct Case {
        int groups;
        std::string innermost;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {60000, "", 2, "talvish: Element \"Medias\" is nested deeper than 1000 elements (line 202, column "},
        {199, "", 0, ""},
        {199, "<Medias/>", 2, "talvish: Element \"Medias\" is nested deeper than 1000 elements (line 202, column "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.groups) + " groups " + c.innermost);
        OstrelTest::writeFile(rec("nested.xml"), nested(c.groups, c.innermost));
        const Outcome run = talvish(
            dir, dir.path(), {"-p", "work/rec/nested.xml", "-s", dir.file("settings.plist"), "-o", "nested.mov"});
        EXPECT_EQ(run.status, c.status) << run.err.substr(0, 2000);
        if (c.error.empty())
            EXPECT_EQ(run.err, "");
        else
            EXPECT_EQ(run.err.substr(0, c.error.size()), c.error) << run.err.substr(0, 2000);
        EXPECT_EQ(fs::exists(dir.file("nested.mov")), c.status == 0);
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
        fs::remove(dir.file("nested.mov"));
    }
}

// A file-system node as lstat sees it: kind, device number and inode.
struct Node {
    mode_t mode = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Node& other) const
    {
        return mode == other.mode && device == other.device && inode == other.inode;
    }
};

Node nodeAt(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return Node{};
    return Node{info.st_mode, info.st_rdev, info.st_ino};
}

// Makes the folder `nodes` afresh with a character device of the numbers of
// the system's null device, a FIFO, a socket and a link to the device.
void makeNodes(const std::string& nodes)
{
    fs::remove_all(nodes);
    fs::create_directories(nodes);
    ASSERT_EQ(0, ::mknod((nodes + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3))) << std::strerror(errno);
    ASSERT_EQ(0, ::mkfifo((nodes + "/fifo").c_str(), 0600)) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = nodes + "/socket";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address)) << std::strerror(errno);
    ::close(listener);
    fs::create_symlink("null", nodes + "/link");
}

TEST_F(ExportPaths, AnOutputOrTemporaryThatIsNoRegularFileIsRefusedAndLeftAsItIs)
{
    struct Case {
        const char* name;
        const char* kind;  // as the message names it
    };
    const Case cases[] = {
        {"null", "a character device"},
        {"fifo", "a FIFO"},
        {"socket", "a socket"},
        {"link", "a character device"},
    };
    const std::string nodes = dir.file("nodes");
    for (const Case& c : cases) {
        const std::string path = std::string("nodes/") + c.name;
        for (const bool temporary : {false, true}) {
            SCOPED_TRACE((temporary ? "-t " : "-o ") + path);
            makeNodes(nodes);
            const Node before = nodeAt(dir.file(path));
            std::vector<std::string> args = {"-p", "work/rec/project.xml", "-s", dir.file("settings.plist"), "-o"};
            if (temporary)
                args.insert(args.end(), {"out.mov", "-t"});
            args.push_back(path);
            const Outcome run = talvish(dir, dir.path(), args);
            EXPECT_EQ(run.status, 1) << run.err;
            const std::string role = temporary ? "temporary file " : "output file ";
            EXPECT_NE(run.err.find(role + path + " is " + c.kind), std::string::npos) << run.err;
            EXPECT_TRUE(nodeAt(dir.file(path)) == before) << path << " was replaced or removed";
            EXPECT_TRUE(S_ISCHR(nodeAt(nodes + "/null").mode)) << "the device behind the link was replaced";
            EXPECT_FALSE(fs::exists(dir.file("out.mov")));
            EXPECT_TRUE(hiddenFiles(nodes).empty());
            EXPECT_TRUE(hiddenFiles(dir.path()).empty());
            fs::remove(dir.file("out.mov"));
        }
    }
}

TEST_F(ExportPaths, ASignalEndsTheExportLeavingNothingBehind)
{
    // An hour of a missing source's black: far longer than the wait for the
    // first progress report.
    OstrelTest::writeFile(dir.file("long.xml"),
                          project(source(1, "missing.mov"), visualMixer("64", "48", vmfile(1, 0, 36000))));
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        OstrelTest::writeFile(dir.file("out.mov"), "the user's movie");
        const std::string record = "talvish-signal-" + std::to_string(::getpid()) + "-" + std::to_string(signal);
        OstrelTest::ChildProcess child({OstrelTest::builtProgram("talvish"), "-p", dir.file("long.xml"), "-s",
                                        dir.file("settings.plist"), "-o", dir.file("out.mov"), "-i", record},
                                       {});
        ASSERT_TRUE(child.started());
        // Waits for a report of frames done: the temporary movie exists and
        // frames are being written. The limit only ends a hung test.
        bool running = false;
        for (int i = 0; i < 6000 && !running; ++i) {
            const auto bytes = TalvishTest::readProgressRecord(record);
            double value = 0.0;
            if (bytes && bytes->size() == 12)
                std::memcpy(&value, bytes->data() + 4, sizeof value);
            running = value > 0.0;
            if (!running)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(running) << "the export never reported progress";
        ASSERT_FALSE(hiddenFiles(dir.path()).empty()) << "no temporary movie while the export runs";
        ASSERT_EQ(0, ::kill(child.pid(), signal));
        EXPECT_EQ(child.wait(120.0), 128 + signal);
        EXPECT_EQ(OstrelTest::readFile(dir.file("out.mov")), "the user's movie");
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
        EXPECT_FALSE(TalvishTest::readProgressRecord(record)) << "the progress record is left";
        ::shm_unlink(("/" + record).c_str());
        for (const std::string& hidden : hiddenFiles(dir.path()))
            fs::remove(hidden);
    }
}

TEST_F(ExportPaths, AFrameSizeUnderTwoPixelsIsRefused)
{
    struct Case {
        std::string timeline;
        const char* size;  // as the message names it
    };
    const Case cases[] = {
        {visualMixer("0", "120", vmfile(1, 0, 10)), "0x120"},
        {visualMixer("-640", "480", vmfile(1, 0, 10)), "-640x480"},
        {visualMixer("160", "1.9", vmfile(1, 0, 10)), "160x1"},
        {"<Attributes><Attribute id=\"1\" name=\"width\" value=\"0\"/><Attribute id=\"2\" name=\"height\" "
         "value=\"0\"/></Attributes>" +
             audioMixer(2, 0),
         "0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        OstrelTest::writeFile(dir.file("work/rec/sized.xml"),
                              project(source(1, "screen.mov") + source(2, "audiotrack0.wav"), c.timeline));
        const Outcome run =
            talvish(dir, dir.path(), {"-p", "work/rec/sized.xml", "-s", dir.file("settings.plist"), "-o", "sized.mov"});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(std::string("frame size ") + c.size + " cannot be exported"), std::string::npos)
            << run.err;
        EXPECT_FALSE(fs::exists(dir.file("sized.mov")));
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
    }
}

}  // namespace
