#include "tools/project-dump/ProjectDump.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return ProjectDump::run(args, std::cout);
}
