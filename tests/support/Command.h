// Runs a shell command (for example ffprobe over a written movie) and gives
// back what it wrote on standard output.
#pragma once

#include <cstdio>
#include <string>

namespace OstrelTest {

// Standard error goes where the command line sends it; a command that cannot
// be started gives an empty text.
inline std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

}  // namespace OstrelTest
