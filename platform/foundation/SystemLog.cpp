/*
 * Formats a message into one line and hands it to the current sink, or to standard error when none
 * is set. The text is built before the lock is taken; the lock covers the sink and its call, so
 * lines go out one at a time.
 */
#include "platform/foundation/SystemLog.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace PlatformFoundation {

namespace {
std::mutex& sinkMutex()
{
    static std::mutex m;
    return m;
}
SystemLogSink& currentSink()
{
    static SystemLogSink sink;
    return sink;
}
}  // namespace

std::string withoutTrailingBlanks(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

void SystemLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Measures on the copy, which leaves args unread for the real formatting below.
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line;
    if (n > 0) {
        // One byte more for the terminating null, which the line leaves out.
        std::vector<char> buffer(static_cast<size_t>(n) + 1);
        vsnprintf(buffer.data(), buffer.size(), format, args);
        line.assign(buffer.data(), static_cast<size_t>(n));
    }
    va_end(args);
    line = withoutTrailingBlanks(std::move(line));

    std::lock_guard<std::mutex> lock(sinkMutex());
    if (currentSink()) {
        // Called under the lock, so a sink must not log through SystemLog() or replace the sink.
        currentSink()(line);
    } else {
        fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
    }
}

SystemLogSink setSystemLogSink(SystemLogSink sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex());
    SystemLogSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

}  // namespace PlatformFoundation
