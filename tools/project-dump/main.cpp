/*
 * Buffers the dump's text, then writes it out in one call.
 */
#include "tools/project-dump/ProjectDump.h"

#include <sstream>

#include "platform/foundation/StandardOutput.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::ostringstream out;
    const int status = ProjectDump::run(args, out);
    // Reached for nonzero status too, so error text still gets printed.
    PlatformFoundation::writeStandardOutput(out.str());
    return status;
}
