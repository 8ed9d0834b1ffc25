// A short recording made by the recorder program of a private screen, for the
// tests that read what a recording folder holds.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/XvfbServer.h"

namespace OstrelTest {

// Records two seconds of a private 320x240 screen at 10 frames a second with
// the recorder program's command-line mode into `folder`/out/rec, its metadata
// streams into `folder`/recovery. Returns the recording folder, or an empty
// string with the recorder's output in `failure`.
inline std::string recordTwoSecondsOfAScreen(const std::string& folder, std::string* failure)
{
    std::filesystem::create_directories(folder + "/out");
    std::filesystem::create_directories(folder + "/recovery");
    XvfbServer server(320, 240);
    ChildProcess recorder({builtProgram("quorbin"), "--screen", "-w", "320", "-h", "240", "-F", "10", "-f",
                           folder + "/out", "-n", "rec", "-b", "--recoveryDirectoryPath", folder + "/recovery",
                           "--commandline", "2"},
                          {"DISPLAY=" + server.displayName(), "TMPDIR=" + folder});
    if (!recorder.started() || recorder.wait() != 0) {
        *failure = recorder.output();
        return std::string();
    }
    return folder + "/out/rec";
}

}  // namespace OstrelTest
