// The process's standard output: the recorder's status channel to its
// supervising application and the lines the programs print there. Every write
// to standard output goes through here: whole and flushed under one
// process-wide lock, whichever thread makes it, so a line from an engine
// thread never mixes with one of the program's.
#pragma once

#include <functional>
#include <string>

namespace PlatformFoundation {

// Writes the text as it is, flushed.
void writeStandardOutput(const std::string& text);
// Writes the text and a line end, flushed.
void writeStandardOutputLine(const std::string& text);
// Writes the text of a printf format and its arguments, flushed.
void printStandardOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));

using StandardOutputSink = std::function<void(const std::string& text)>;

// Replaces where the writes go (tests capture them): the sink gets each write
// whole, with its line end, under the lock. An empty function restores
// standard output. Returns the previous sink.
StandardOutputSink setStandardOutputSink(StandardOutputSink sink);

}  // namespace PlatformFoundation
