#pragma once
// The recorder's standard output. Its lines are read by the supervising
// process: every line is written whole, under one process-wide lock, and
// flushed at once, whichever thread writes it (the status printer runs on the
// engine's threads).

#include <iosfwd>
#include <string>

namespace Quorbin {

class Console {
public:
    // The text and a line end, flushed.
    static void line(const std::string& text);
    // The text as it is, flushed.
    static void write(const std::string& text);
    // Where the lines go; null restores standard output. For tests.
    static void setStream(std::ostream* stream);
};

}  // namespace Quorbin
