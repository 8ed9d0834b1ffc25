#include "platform/foundation/StandardOutput.h"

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

StandardOutputSink setStandardOutputSink(StandardOutputSink sink)
{
    std::lock_guard<std::mutex> lock(outputMutex());
    StandardOutputSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

}  // namespace PlatformFoundation
