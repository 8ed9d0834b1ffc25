// Sources whose files exist: online, changed (by file times the test sets),
// missing with a replacement, and the path prefix.
#include "ParserTestSupport.h"

#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/states/SourceState.h"
#include "tests/support/Command.h"

namespace {

using namespace ParserTest;

// The same moment as the lastMod text "20260101T120000" in the projects below, which is therefore
// read as UTC whatever the time zone of the machine.
std::time_t const noon = utcTime(2026, 1, 1, 12, 0, 0);

// Each test gets its own folder with a readable audio.wav dated noon. A test writes a project file
// beside it with project() and compares the text from dump() with one of the expected dumps below.
class SourceFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no file is written to a
        // path without a folder.
        ASSERT_FALSE(dir.path().empty());
        writeWav(dir.path() + "/audio.wav", 8000, 1, 8000);
        // Writing the file gives it the current time, so the fixed time has to be set afterwards.
        setModificationTime(dir.path() + "/audio.wav", noon);
    }

    // A project whose source bin holds one source with one recorded track.
    std::string project(std::string const& src, std::string const& lastMod, std::string const& extra = "")
    {
        std::string const path = dir.path() + "/project.xml";
        writeFile(path, "<Project editRate=\"30/1\" version=\"2.0\" id=\"1\">\n<SourceBin>\n"
                        "<Source id=\"4\" src=\"" +
                            src + "\" lastMod=\"" + lastMod +
                            "\" rect=\"(0,0,640,480)\">\n"
                            "<SourceTrack range=\"(0,300)\" type=\"0\" editRate=\"30/1\" trackRect=\"(0,0,640,480)\" "
                            "sampleRate=\"0/1\" bitDepth=\"0\" numChannels=\"0\"/>\n" +
                            extra + "</Source>\n</SourceBin>\n</Project>\n");
        return path;
    }

    // Runs the dump in this process with the project file as the last argument. The temporary
    // folder's path becomes $DIR, so the expected texts can be constants.
    std::string dump(std::vector<std::string> args, std::string const& file)
    {
        args.push_back(file);
        return withoutTimeline(replaceAll(runDump(args), dir.path(), "$DIR"));
    }

    TempDir dir;
};

// The dump when the file itself is used: the track is the sound of 8000 samples at 8000 Hz, and
// nothing of the recorded 640x480 track remains.
std::string const onlineWav =
    "Project editRate 30/1\nSourceBin\n"
    "  Source[0] online \"$DIR/audio.wav\" rect (0,0,0,0)\n"
    "    track type 2 range (0,8000) editRate 8000/1 trackRect (0,0,0,0) sampleRate 8000/1 bitDepth 16 numChannels 1 "
    "filename \"$DIR/audio.wav\" metaData []\n"
    "Symbols\n  source 4 -> Source[0]\n";

// The dump when the file is refused: the source is null and keeps the rectangle and the track
// recorded in the project.
std::string const nullWav =
    "Project editRate 30/1\nSourceBin\n"
    "  Source[0] null \"$DIR/audio.wav\" rect (0,0,640,480)\n"
    "    track type 0 range (0,300) editRate 30/1 trackRect (0,0,640,480) sampleRate 0/1 bitDepth 0 numChannels 0 "
    "filename \"\" metaData []\n"
    "    VMFile track 0 range (0,300)\n"
    "Symbols\n  source 4 -> Source[0]\n";

// The line printed when the handler for changed files is asked. It comes before the dump, so the
// expected texts put it in front.
std::string const changedCall = "handleChangedFile \"$DIR/audio.wav\" recorded tracks 1, current tracks 1\n";

// Both handlers are set to "error", so asking either of them would change the output.
TEST_F(SourceFileTest, UnchangedFileLoadsOnlineWithoutAskingAnyHandler)
{
    std::string const file = project("audio.wav", "20260101T120000");
    EXPECT_EQ(onlineWav, dump({"--prefix", dir.path(), "--changed", "error", "--missing", "error"}, file));
}

// A file counts as changed only when it is newer than the recorded time; an older one is used
// without asking. Accepting the change gives the file's own track, refusing it gives the recorded
// one, and "error" ends the parse.
TEST_F(SourceFileTest, FileTimesAgainstTheRecordedTime)
{
    struct Case {
        std::string lastMod;
        std::time_t written;
        std::string changed;
        std::string expected;
    };
    // The fraction cases use a recorded time of 12:00:00.5. A file written at 12:00:00 is older
    // and loads quietly, while one written at 12:00:01 is newer and the handler is asked. The
    // fraction may follow a point or a comma.
    std::vector<Case> const cases = {
        {"20260101T120000", noon - 3600, "error", onlineWav},
        {"20260101T120000", noon + 1, "accept", changedCall + onlineWav},
        {"20260101T120000", noon + 1, "refuse", changedCall + nullWav},
        {"20260101T120000.5", noon, "error", onlineWav},
        {"20260101T120000.5", noon + 1, "accept", changedCall + onlineWav},
        {"20260101T120000,500000", noon + 1, "refuse", changedCall + nullWav},
        {"20260101T120000", noon + 1, "error", "error: Changed File:$DIR/audio.wav (line 5, column 0)\n"},
    };
    for (Case const& c : cases) {
        setModificationTime(dir.path() + "/audio.wav", c.written);
        std::string const file = project("audio.wav", c.lastMod);
        EXPECT_EQ(c.expected, dump({"--prefix", dir.path(), "--changed", c.changed}, file))
            << c.lastMod << " written " << c.written - noon << " s after noon, changed " << c.changed;
    }
}

// The handler is given the src as written in the project, without the prefix. Its answer is then
// loaded like any other source file, so the dump shows audio.wav online under the id of the
// missing one.
TEST_F(SourceFileTest, MissingFileReplacedByTheHandlersAnswer)
{
    std::string const file = project("gone.wav", "20260101T120000");
    EXPECT_EQ("handleMissingFile \"gone.wav\"\n" + onlineWav,
              dump({"--prefix", dir.path(), "--missing", dir.path() + "/audio.wav"}, file));
    std::string const failed = dump({"--prefix", dir.path(), "--missing", dir.path() + "/also-gone.wav"}, file);
    // The replacement is missing too, and the handler is not asked a second time: the error
    // follows directly. Only the beginning is compared, because the rest depends on the library's
    // wording and on the path.
    EXPECT_EQ(0u, failed.find("handleMissingFile \"gone.wav\"\nerror: boost::filesystem::last_write_time")) << failed;
}

// A file that is there but cannot be read as media at all is a parse error
// that names the file, the Source element's line and what is wrong with it.
TEST_F(SourceFileTest, UnreadableMediaFileIsRefusedNamingItAndItsLine)
{
    struct Case {
        std::string name;
        std::string bytes;
        std::string why;
    };
    // A movie's first boxes without the index that closing it writes.
    std::string cut("\0\0\0\x14"
                    "ftypqt  \0\0\0\0qt  "
                    "\0\0\0\x10"
                    "mdat"
                    "12345678",
                    36);
    // The cut movie is a 20-byte ftyp box (0x14) and a 16-byte mdat box (0x10), 36 bytes in all.
    // The length is passed explicitly because the bytes start with zeros, which would end a plain
    // C string at once.
    std::vector<Case> const cases = {
        {"notes.txt", "not a movie", "it is not a movie, sound or picture that can be read"},
        {"screen.mov", "", "the file is empty"},
        {"cut.mov", cut,
         "the movie was cut short before its index (a recording's movie is rebuilt from its recovery file with "
         "movie-recover)"},
    };
    for (Case const& c : cases) {
        writeFile(dir.path() + "/" + c.name, c.bytes);
        // The time equals the recorded one, so the file does not count as changed and the only
        // possible error is about its content.
        setModificationTime(dir.path() + "/" + c.name, noon);
        std::string const file = project(c.name, "20260101T120000");
        EXPECT_EQ("error: Unreadable media file \"$DIR/" + c.name + "\" in Source: " + c.why + " (line 5, column 0)\n",
                  dump({"--prefix", dir.path()}, file));
    }
}

// The key screenDirtyRects stays in the source's metadata and also becomes the dirtyRects file of
// a ScreenMetaData object on the video. Three frames at 30 a second give the range (0,3), in place
// of the recorded 300.
TEST_F(SourceFileTest, OnlineVideoGetsTheScreenMetaDataOfItsKeys)
{
    writeY4m(dir.path() + "/screen.y4m", 16, 8, 3);
    setModificationTime(dir.path() + "/screen.y4m", noon);
    std::string const file = project("screen.y4m", "20260101T120000",
                                     "<MetaData><entry key=\"screenDirtyRects\" val=\"dirtyrect.dat\"/></MetaData>\n");
    EXPECT_EQ("Project editRate 30/1\nSourceBin\n"
              "  Source[0] online \"$DIR/screen.y4m\" rect (0,0,16,8)\n"
              "    track type 0 range (0,3) editRate 30/1 trackRect (0,0,16,8) sampleRate 0/1 bitDepth 0 numChannels 0 "
              "filename \"$DIR/screen.y4m\" metaData []\n"
              "    meta \"screenDirtyRects\" = \"dirtyrect.dat\"\n"
              "    VMFile track 0 range (0,3)\n      ScreenMetaData#1\n        dirtyRects \"dirtyrect.dat\"\n"
              "Symbols\n  source 4 -> Source[0]\n",
              dump({"--prefix", dir.path()}, file));
}

// The dump program finds a project's sources as the exporter does: beside
// the project file as named, then beside the file a symbolic link leads to,
// whatever the current folder is.
TEST_F(SourceFileTest, TheDumpProgramFindsSourcesBesideTheProjectFromAnyFolder)
{
    project("audio.wav", "20260101T120000");
    ASSERT_EQ(0, mkdir((dir.path() + "/elsewhere").c_str(), 0700));
    // A relative link target is resolved from the folder that holds the link, so this one leads
    // from "elsewhere" to the project file above it.
    ASSERT_EQ(0, symlink("../project.xml", (dir.path() + "/elsewhere/link.xml").c_str()));
    struct Case {
        std::string file;  // the argument, from the folder "elsewhere"
        std::string source;
    };
    // The source's path is built on the project's path as it was given, so a relative argument
    // yields a relative source. There is no audio.wav beside link.xml, so the third case has to go
    // on to the folder of the file the link leads to.
    std::vector<Case> const cases = {
        {"../project.xml", "../audio.wav"},
        {dir.path() + "/project.xml", "$DIR/audio.wav"},
        {"link.xml", "$DIR/audio.wav"},
    };
    for (Case const& c : cases) {
        // The built program is run through a shell because the test depends on the current folder,
        // and cd there leaves the folder of the test process alone. Error output is merged in so
        // that a failure message shows it.
        std::string const out =
            replaceAll(OstrelTest::run("cd " + OstrelTest::shellQuoted(dir.path() + "/elsewhere") + " && " +
                                       OstrelTest::shellQuoted(OstrelTest::builtProgram("project-dump")) + " " +
                                       OstrelTest::shellQuoted(c.file) + " 2>&1"),
                       dir.path(), "$DIR");
        // If there is no timeline, find gives npos and the whole output is kept.
        std::string const sources = out.substr(0, out.find("Timeline"));
        EXPECT_NE(sources.find("  Source[0] online \"" + c.source + "\""), std::string::npos) << c.file << ":\n"
                                                                                              << sources;
        EXPECT_EQ(sources.find("handleMissingFile"), std::string::npos) << c.file << ":\n" << sources;
    }
}

// Prefix and src are joined with a single slash between them, and the result is used if something
// exists there; otherwise the src is returned as written.
TEST_F(SourceFileTest, SourcePathJoinsThePrefixAsText)
{
    ASSERT_EQ(0, mkdir((dir.path() + "/sub").c_str(), 0700));
    // The content is no real sound: for this path lookup it is enough that the file exists.
    writeFile(dir.path() + "/sub/a.wav", "x");
    NqMediaLib::Parser parser(nullptr, nullptr);
    struct Case {
        std::string prefix;
        std::string src;
        std::string resolved;
    };
    // In the fifth case the joined path would repeat the whole folder below itself. Nothing exists
    // there, so the absolute src is used as it stands. An empty src resolves to the prefix folder,
    // which shows that a folder counts as existing too.
    std::vector<Case> const cases = {
        {dir.path(), "sub/a.wav", dir.path() + "/sub/a.wav"},
        {dir.path() + "/", "sub/a.wav", dir.path() + "/sub/a.wav"},
        {dir.path(), "/sub/a.wav", dir.path() + "/sub/a.wav"},  // an absolute src stays below the prefix
        {dir.path(), "sub/b.wav", "sub/b.wav"},                 // nothing there: src as written
        {dir.path(), dir.path() + "/sub/a.wav", dir.path() + "/sub/a.wav"},
        {"", dir.path() + "/sub/a.wav", dir.path() + "/sub/a.wav"},
        {dir.path() + "/sub", "", dir.path() + "/sub"},
    };
    for (Case const& c : cases) {
        parser.setPathPrefix(c.prefix);
        EXPECT_EQ(c.resolved, NqMediaLib::SourceState::constructPath(c.src, &parser)) << c.prefix << " + " << c.src;
    }
}

}  // namespace
