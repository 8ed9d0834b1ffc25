#include <signal.h>

#include <boost/program_options/errors.hpp>
#include <exception>
#include <iostream>

#include "Ostrel/src/mac/MacRecorder.h"
#include "Quorbin/src/Program.h"

int main(int argc, char** argv)
{
    // A reader that goes away must not end a recording: writes to a closed
    // output then fail instead of killing the process.
    ::signal(SIGPIPE, SIG_IGN);
    Quorbin::ProgramHooks hooks;
    hooks.buildRecorder = [] { return Ostrel::Builder::buildRecorder(); };
    try {
        return Quorbin::runProgram(argc, argv, hooks);
    } catch (const boost::program_options::error& e) {
        std::cerr << "quorbin: " << e.what() << std::endl;
        return Quorbin::kBadCommandLineExitCode;
    } catch (const std::exception& e) {
        std::cerr << "quorbin: " << e.what() << std::endl;
        return 2;
    } catch (...) {
        std::cerr << "quorbin: unknown error" << std::endl;
        return 2;
    }
}
