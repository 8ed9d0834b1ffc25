#include <signal.h>

#include <boost/program_options/errors.hpp>
#include <exception>
#include <stdexcept>
#include <iostream>

#include "Quorbin/src/Program.h"

#if __has_include("Ostrel/src/mac/MacRecorder.h")
#include "Ostrel/src/mac/MacRecorder.h"
#define QUORBIN_HAVE_BUILDER 1
#endif

int main(int argc, char** argv)
{
    // A reader that goes away must not end a recording: writes to a closed
    // output then fail instead of killing the process.
    ::signal(SIGPIPE, SIG_IGN);
    Quorbin::ProgramHooks hooks;
#ifdef QUORBIN_HAVE_BUILDER
    hooks.buildRecorder = [] { return Ostrel::Builder::buildRecorder(); };
#else
    hooks.buildRecorder = []() -> Ostrel::Recorder* { throw std::runtime_error("no recorder is built into this program"); };
#endif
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
