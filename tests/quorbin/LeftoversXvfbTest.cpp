// What a recorder killed with SIGKILL leaves behind costs the next recordings
// nothing: the recovery data of a recording that did not end outlive the next
// recording into its recovery folder, the metadata streams it left at the
// fixed names in /tmp/ (no recovery folder) lock no user out and are never
// written into, and each user's refused recording writes an error file of its
// own. The real recorder runs under a private Xvfb.
//
// The tests about /tmp/ itself run every recorder in a mount namespace of its
// own in which a folder of the test is mounted over /tmp, so that recordings
// of tests running at the same time never meet at the fixed names. They run
// recorders as other users (runuser), so they need root. The build may lie
// anywhere: in /tmp (hidden by the mount) or in a folder other users cannot
// enter (a 0700 home), so these recorders run a copy of the recorder, its
// libraries and its resources in the test's own folder, with a home folder
// there.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;

using Child = OstrelTest::ChildProcess;
using OstrelTest::movieDuration;
using OstrelTest::readFile;
using OstrelTest::run;
using OstrelTest::shellQuoted;

const char* const kStreamNames[] = {"cursorlocation.dat",  "frontmost.dat",   "cursoraction.dat", "dirtyrect.dat",
                                    "recordingregion.dat", "slideTitles.dat", "slideTexts.dat",   "slideNotes.dat"};

// A cursor-location stream with its header and at least one record.
bool holdsCursorPositions(const std::string& path)
{
    const std::string bytes = readFile(path);
    return bytes.size() >= 20 + 16 && bytes.compare(0, 5, std::string("bnfh\0", 5)) == 0;
}

class LeftoversXvfb : public testing::Test {
protected:
    void SetUp() override
    {
        if (!OstrelTest::XvfbServer::available())
            GTEST_SKIP() << "no Xvfb";
        m_server = std::make_unique<OstrelTest::XvfbServer>(320, 240);
        m_folder.emplace("quorbin-leftovers");
        m_dir = m_folder->path();
        m_out = m_dir + "/out";
        m_tmp = m_dir + "/tmp";
        // Other users record into the output folder.
        fs::permissions(m_dir, fs::perms(0755));
        fs::create_directories(m_out);
        fs::permissions(m_out, fs::perms(0777));
        m_quorbin = OstrelTest::builtProgram("quorbin");
    }

    // A screen recording named `name`; with a recovery folder when given.
    std::vector<std::string> recordArgs(const std::string& name, const std::string& recovery = std::string()) const
    {
        std::vector<std::string> args{m_quorbin, "--screen", "-w",  "320", "-h", "240", "-F",
                                      "10",      "-f",       m_out, "-n",  name, "-b"};
        if (!recovery.empty()) {
            args.push_back("--recoveryDirectoryPath");
            args.push_back(recovery);
        }
        return args;
    }

    // Whether recorders can be run as another user with a /tmp of their own.
    static bool privateTmpAvailable(std::string* why)
    {
        if (::geteuid() != 0) {
            *why = "running recorders as other users needs root";
            return false;
        }
        if (!fs::exists("/usr/sbin/runuser") ||
            OstrelTest::runWithStatus("unshare --mount --propagation private true 2>/dev/null", nullptr) != 0) {
            *why = "no runuser, or no mount namespaces";
            return false;
        }
        return true;
    }

    // The recorder as `user` (the test's own when empty) in a mount namespace
    // of its own with the test's folder `tmp` over /tmp, its standard error
    // into `errors`. The test's folder keeps its path there (also when it
    // lies in /tmp). As root the process is the recorder itself.
    std::vector<std::string> inPrivateTmp(const std::string& user, const std::vector<std::string>& args,
                                          const std::string& errors) const
    {
        std::vector<std::string> all{
            "/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "exec 2>\"$3\"; { [ -z \"$2\" ] || mount --bind \"$1\" \"$2\"; } && mount --rbind \"$4\" /tmp || exit 99; "
            "shift 4; exec \"$@\"",
            "sh",
            m_dir,
            m_dirInTmp,
            errors,
            m_tmp};
        if (!user.empty())
            all.insert(all.end(), {"/usr/sbin/runuser", "-u", user, "--"});
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    // Makes the folder mounted over /tmp, and a copy of the recorder with its
    // libraries and resources (as the build lays them out: bin/, lib/ and
    // resources/ side by side) in the test's folder, which the recorders of
    // every user reach under the private /tmp too; the recorders run that
    // copy. False, with the reason, when the user nobody cannot reach the
    // test's folder (a temporary folder inside a folder closed to others).
    bool makePrivateTmp(std::string* why)
    {
        fs::create_directories(m_tmp);
        fs::permissions(m_tmp, fs::perms(01777));
        const fs::path inTmp = fs::path(m_dir).lexically_relative("/tmp");
        if (!inTmp.empty() && *inTmp.begin() != "..") {
            m_dirInTmp = m_tmp + "/" + inTmp.string();
            fs::create_directories(m_dirInTmp);
        }
        const std::string copy = m_dir + "/programs";
        const fs::path build = fs::path(m_quorbin).parent_path().parent_path();
        fs::create_directories(copy + "/bin");
        fs::copy_file(m_quorbin, copy + "/bin/quorbin");
        for (const char* folder : {"lib", "resources"})
            if (fs::is_directory(build / folder))
                fs::copy(build / folder, copy + "/" + folder, fs::copy_options::recursive);
        fs::create_directories(m_dir + "/home");
        OstrelTest::runWithStatus("chmod -R a+rX " + shellQuoted(copy), nullptr);
        m_quorbin = copy + "/bin/quorbin";
        // The recorder's libraries are found through a path into the build:
        // the copies come first.
        m_environment = {"LD_LIBRARY_PATH=" + copy + "/lib", "HOME=" + m_dir + "/home"};
        if (OstrelTest::runWithStatus("/usr/sbin/runuser -u nobody -- /usr/bin/test -x " + shellQuoted(m_quorbin) +
                                          " -a -w " + shellQuoted(m_out) + " 2>/dev/null",
                                      nullptr) != 0) {
            *why = "the user nobody cannot reach the test's folder " + m_dir +
                   ": a folder on its path is closed to other users";
            return false;
        }
        return true;
    }

    // Records for a moment and stops: exit code 0.
    void recordBriefly(Child& child)
    {
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.send("prepare\nstart\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ASSERT_TRUE(child.send("stop\n"));
        EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
        EXPECT_EQ(child.wait(), 0) << child.output();
    }

    // The private display, and what makePrivateTmp set for the copy.
    std::vector<std::string> display() const
    {
        std::vector<std::string> env{"DISPLAY=" + m_server->displayName()};
        env.insert(env.end(), m_environment.begin(), m_environment.end());
        return env;
    }

    std::unique_ptr<OstrelTest::XvfbServer> m_server;
    std::optional<OstrelTest::TempDir> m_folder;
    std::string m_dir;
    std::string m_out;
    std::string m_tmp;       // mounted over /tmp for the recorders
    std::string m_dirInTmp;  // where the test's folder is mounted in it, when it lies in /tmp
    std::string m_quorbin;
    std::vector<std::string> m_environment;  // for the recorder's copy
};

// After a SIGKILL the recovery folder holds the only data from which the
// killed recording's movie can be rebuilt. The next recording into the folder
// keeps them whole, says where they are and how to rebuild the movie, and
// records as usual.
TEST_F(LeftoversXvfb, KilledRecordingsRecoveryDataOutliveTheNextRecording)
{
    const std::string recovery = m_dir + "/recovery";
    fs::create_directories(recovery);
    const std::vector<std::string> env{"DISPLAY=" + m_server->displayName(), "TMPDIR=" + m_dir};
    Child killed(OstrelTest::withStandardErrorTo(m_dir + "/crashed.errors", recordArgs("crashed", recovery)), env);
    ASSERT_TRUE(killed.started());
    ASSERT_TRUE(killed.send("prepare\nstart\n"));
    ASSERT_TRUE(killed.waitForLine("%running")) << killed.output();
    const auto running = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - running).count();
    ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
    ASSERT_EQ(killed.wait(), 128 + SIGKILL);
    const std::string crashedCursor = readFile(recovery + "/cursorlocation.dat");
    ASSERT_TRUE(holdsCursorPositions(recovery + "/cursorlocation.dat"));

    Child next(OstrelTest::withStandardErrorTo(m_dir + "/next.errors", recordArgs("next", recovery)), env);
    recordBriefly(next);
    EXPECT_GT(movieDuration(m_out + "/next/screen.mov"), 0.0);
    const std::string errors = readFile(m_dir + "/next.errors");

    // The killed recording's streams are kept as it left them, and the
    // recovery file beside them rebuilds its movie with every sample whole;
    // the next recording named the file and the command.
    const std::string movie = m_out + "/crashed/screen.mov";
    int kept = 0;
    for (const auto& entry : fs::recursive_directory_iterator(recovery)) {
        if (entry.path().filename() != "screen.bif" ||
            readFile(entry.path().parent_path().string() + "/cursorlocation.dat") != crashedCursor)
            continue;
        ++kept;
        const std::string rebuilt = m_dir + "/rebuilt.mov";
        const std::string report =
            run(OstrelTest::builtProgram("movie-recover") + " " + shellQuoted(entry.path().string()) + " " +
                shellQuoted(movie) + " " + shellQuoted(rebuilt) + " 2>&1");
        const std::string decoded =
            run(OstrelTest::builtProgram("vydr-read") + " " + shellQuoted(rebuilt) + " --quiet 2>&1");
        EXPECT_NE(decoded.find(" samples, 0 corrupt"), std::string::npos) << report << decoded;
        EXPECT_EQ(decoded.find("\n0 samples"), std::string::npos) << decoded;
        // The recording ran from before its "%running" to the kill; at most
        // its last two seconds are lost, as for a killed recording alone.
        EXPECT_GE(movieDuration(rebuilt), recorded - 2.0) << report;
        // The command that rebuilds it, on a line of its own: only the
        // program's folder before it, nothing after it.
        const std::string command =
            "movie-recover '" + entry.path().string() + "' '" + movie + "' '" + m_out + "/crashed/screen-rebuilt.mov'";
        const std::string::size_type at = errors.find(command);
        ASSERT_NE(at, std::string::npos) << errors;
        const std::string::size_type start = errors.rfind('\n', at) + 1;
        const std::string before = errors.substr(start, at - start);
        EXPECT_TRUE(before.find(' ') == std::string::npos && (before.empty() || before.back() == '/')) << errors;
        EXPECT_EQ(errors.compare(at + command.size(), 1, "\n"), 0) << errors;
    }
    EXPECT_EQ(kept, 1) << errors;
}

// Without a recovery folder the metadata streams have fixed names in /tmp/. A
// recorder killed there leaves them behind. Another user's recording then
// records all the same, its streams in a private folder of that user (and
// then in its recording folder); the first user's next recording keeps the
// files it left, says where, and leaves nothing at the fixed names.
TEST_F(LeftoversXvfb, StreamsLeftInTmpLockNoUserOutAndAreKept)
{
    std::string why;
    if (!privateTmpAvailable(&why) || !makePrivateTmp(&why))
        GTEST_SKIP() << why;
    Child killed(inPrivateTmp("", recordArgs("crashed"), m_dir + "/crashed.errors"), display());
    ASSERT_TRUE(killed.started());
    ASSERT_TRUE(killed.send("prepare\nstart\n"));
    ASSERT_TRUE(killed.waitForLine("%running")) << killed.output() << readFile(m_dir + "/crashed.errors");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
    ASSERT_EQ(killed.wait(), 128 + SIGKILL);
    for (const char* name : kStreamNames)
        ASSERT_TRUE(fs::exists(m_tmp + "/" + name)) << name;
    const std::string crashedCursor = readFile(m_tmp + "/cursorlocation.dat");
    ASSERT_TRUE(holdsCursorPositions(m_tmp + "/cursorlocation.dat"));

    {
        SCOPED_TRACE("another user");
        Child other(inPrivateTmp("nobody", recordArgs("other"), m_dir + "/other.errors"), display());
        recordBriefly(other);
        const std::string errors = readFile(m_dir + "/other.errors");
        EXPECT_TRUE(holdsCursorPositions(m_out + "/other/cursorlocation.dat")) << errors;
        EXPECT_NE(errors.find("/tmp/ostrel-65534/"), std::string::npos) << errors;
        EXPECT_EQ(readFile(m_tmp + "/cursorlocation.dat"), crashedCursor);
    }
    {
        SCOPED_TRACE("the first user again");
        Child next(inPrivateTmp("", recordArgs("next"), m_dir + "/next.errors"), display());
        recordBriefly(next);
        const std::string errors = readFile(m_dir + "/next.errors");
        EXPECT_TRUE(holdsCursorPositions(m_out + "/next/cursorlocation.dat")) << errors;
        for (const char* name : kStreamNames)
            EXPECT_FALSE(fs::exists(m_tmp + "/" + name)) << name;
        // The killed recording's streams, whole, where the recording said.
        int kept = 0;
        for (const auto& entry : fs::recursive_directory_iterator(m_tmp)) {
            if (entry.path().filename() != "cursorlocation.dat" || readFile(entry.path().string()) != crashedCursor)
                continue;
            ++kept;
            const std::string seen = "/tmp/" + fs::relative(entry.path().parent_path(), m_tmp).string();
            EXPECT_NE(errors.find(seen), std::string::npos) << errors;
        }
        EXPECT_EQ(kept, 1);
    }
}

// "recorderError.txt" in /tmp/ (TMPDIR unset) belongs to whoever wrote it
// first. A refused recording of another user writes an error file of its
// own, with its own reason, in its private folder; the other file stays.
TEST_F(LeftoversXvfb, RefusedRecordingOfAnotherUserWritesItsOwnErrorFile)
{
    std::string why;
    if (!privateTmpAvailable(&why) || !makePrivateTmp(&why))
        GTEST_SKIP() << why;
    fs::create_directories(m_out + "/taken");
    const std::string foreign = m_tmp + "/recorderError.txt";
    std::ofstream(foreign) << "an error of the user daemon";
    ASSERT_EQ(chown(foreign.c_str(), 1, 1), 0);

    Child refused(inPrivateTmp("nobody", recordArgs("taken"), m_dir + "/refused.errors"), display());
    ASSERT_TRUE(refused.started());
    ASSERT_TRUE(refused.send("prepare\nstart\nstop\n"));
    refused.closeInput();
    EXPECT_EQ(refused.wait(), 30) << refused.output();
    const std::string errors = readFile(m_dir + "/refused.errors");
    EXPECT_EQ(errors.find("error file"), std::string::npos) << errors;
    EXPECT_EQ(readFile(foreign), "an error of the user daemon");

    const std::string own = m_tmp + "/ostrel-65534/recorderError.txt";
    struct stat file;
    struct stat folder;
    ASSERT_EQ(stat(own.c_str(), &file), 0) << errors;
    ASSERT_EQ(stat((m_tmp + "/ostrel-65534").c_str(), &folder), 0);
    EXPECT_EQ(file.st_uid, 65534u);
    EXPECT_EQ(folder.st_uid, 65534u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_NE(readFile(own).find("The recording folder " + m_out + "/taken exists already"), std::string::npos)
        << readFile(own);
}

}  // namespace
