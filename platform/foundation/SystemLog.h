// The platform's console log: one line on standard error per message, for
// problems that have no other way to be reported (a log folder that cannot be
// made, a tuning file that cannot be read, a refused thread priority).
#pragma once

#include <functional>
#include <string>

namespace PlatformFoundation {

// Formats printf-style and hands the line (without a trailing newline) to the
// current sink. The default sink writes "<program>: <line>\n" to stderr.
void SystemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text without the blanks and line breaks at its end: a message that
// ends in a line break (an exception's text, say) still makes one line.
std::string withoutTrailingBlanks(std::string text);

using SystemLogSink = std::function<void(const std::string& line)>;

// Replaces the sink (tests capture the lines); an empty function restores the
// default. Returns the previous sink.
SystemLogSink setSystemLogSink(SystemLogSink sink);

}  // namespace PlatformFoundation
