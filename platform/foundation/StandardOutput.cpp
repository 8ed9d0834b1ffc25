/*
 * Sends text either to standard output or to a replacement sink, one caller at a time. The line
 * and printf forms build their whole text first and pass it to writeStandardOutput(), which takes
 * the lock; setStandardOutputSink() swaps the sink under the same lock.
 */
#include "platform/foundation/StandardOutput.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace PlatformFoundation {

namespace {
std::mutex& outputMutex()
{
    static std::mutex m;  // guards the sink and every write to standard output
    return m;
}
StandardOutputSink& currentSink()
{
    static StandardOutputSink sink;
    return sink;
}
}  // namespace

void writeStandardOutput(const std::string& text)
{
    std::lock_guard<std::mutex> lock(outputMutex());
    if (currentSink()) {
        // The sink runs with the lock held and the mutex is not recursive, so it must not call
        // these functions itself.
        currentSink()(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void writeStandardOutputLine(const std::string& text)
{
    writeStandardOutput(text + '\n');
}

void printStandardOutput(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    writeStandardOutput(text);
}

StandardOutputSink setStandardOutputSink(StandardOutputSink sink)
{
    std::lock_guard<std::mutex> lock(outputMutex());
    StandardOutputSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

}  // namespace PlatformFoundation
