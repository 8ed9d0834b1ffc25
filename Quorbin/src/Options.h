#pragma once
// The recorder's command line: 22 options read with boost program_options
// into one set of recording settings.

#include <string>

#include "platform/quicktime/MacTypes.h"

namespace Ostrel {
class RecorderSettings;
}

// The value of "commandline" (0 when absent): non-zero selects the
// command-line mode, 0 the event-loop mode.
extern int arg_commandLine;

// Fills the settings from the command line. False when "help" was given: the
// options were printed and nothing else was done. A command line that the
// option library rejects throws boost::program_options::error before any
// setting is changed.
bool parseArgs(int argc, char** argv, Ostrel::RecorderSettings& settings);

// Registers the components of a component file for this process: 0 on
// success, -50 when the path names nothing, otherwise the registry's result.
OSErr registerQuickTimeComponent(const std::string& path);
