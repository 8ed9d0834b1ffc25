/*
 * Formats messages in the caller's thread and hands the finished text to the shared LogManager,
 * which picks the files and writes under its lock. The two printf-style functions first ask
 * whether logging has finished, which saves formatting a message that would be dropped; logString
 * makes the same check again. Nothing here keeps state of its own.
 */
#include "foundation/Log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "foundation/LogManager.h"

std::string BuildStringFromArgs(int, const char* format, va_list arguments)
{
    if (!format)
        return {};
    // The measuring pass uses up the list it is given, so it gets a copy and the original stays
    // usable for the second pass.
    va_list copy;
    va_copy(copy, arguments);
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error (negative) and an empty result both end here as an empty string.
    if (n <= 0)
        return {};
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    vsnprintf(buffer.data(), buffer.size(), format, arguments);
    return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string VyLogDateString()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    const time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    char stamp[64];
    const size_t n = strftime(stamp, sizeof stamp, "%m-%d-%y %H:%M:%S", &local);
    char result[80];
    // Microseconds are cut, not rounded, to milliseconds: 45999 gives "045".
    snprintf(result, sizeof result, "%.*s.%03d", static_cast<int>(n), stamp, static_cast<int>(tv.tv_usec / 1000));
    return result;
}

extern "C" {

void VyLogWithPrefix(int mask, const char* format, ...)
{
    if (LogManager::sharedManager()->loggingFinished())
        return;
    va_list args;
    va_start(args, format);
    const std::string message = BuildStringFromArgs(mask, format, args);
    va_end(args);
    const std::string date = VyLogDateString();
    LogManager::sharedManager()->logString(static_cast<uint32_t>(mask), VYLOG_DATED_LINE_FORMAT, message, date);
}

void VyLogLine(int mask, const char* format, ...)
{
    if (LogManager::sharedManager()->loggingFinished())
        return;
    va_list args;
    va_start(args, format);
    const std::string message = BuildStringFromArgs(mask, format, args);
    va_end(args);
    LogManager::sharedManager()->logString(static_cast<uint32_t>(mask), nullptr, message, std::string());
}

void VyLogString(int mask, const char* lineFormat, const char* message, const char* date)
{
    LogManager::sharedManager()->logString(static_cast<uint32_t>(mask), lineFormat, message ? message : "",
                                           date ? date : "");
}

void FinishLogging(void)
{
    LogManager::sharedManager()->stopLogging();
}
}
