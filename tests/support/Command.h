// Runs a shell command (for example ffprobe over a written movie) and gives
// back what it wrote on standard output, and its exit status when asked.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace OstrelTest {

// The path of one of this build's programs.
inline std::string builtProgram(const std::string& name)
{
    return std::string(std::getenv("OSTREL_BUILD_DIR")) + "/bin/" + name;
}

// The text as one shell word: in single quotes, a single quote in it closed,
// escaped and opened again.
inline std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Standard error goes where the command line sends it. Returns the command's
// exit status, -1 when it could not be started or did not exit; what it wrote
// on standard output goes to out when given.
inline int runWithStatus(const std::string& command, std::string* out)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (out)
            out->append(buffer, n);
    const int status = ::pclose(pipe);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the command wrote on standard output; a command that cannot be started
// gives an empty text.
inline std::string run(const std::string& command)
{
    std::string out;
    runWithStatus(command, &out);
    return out;
}

}  // namespace OstrelTest
