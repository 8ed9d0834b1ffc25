/*
 * Installs a process-wide libav log callback that drops everything less severe than an error and
 * joins the remaining pieces into whole lines for the system log.
 */
#include "platform/quicktime/LibavMessages.h"

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/foundation/SystemLog.h"

namespace qtmovie {

namespace {

// libav writes a line in pieces; each thread keeps its unfinished line until
// the line end arrives.
void libavMessage(void* context, int level, const char* format, va_list args)
{
    // Larger levels are less severe. The test is needed here because av_log_set_level is applied
    // by libav's default callback, not ahead of a custom one.
    if (level > AV_LOG_ERROR)
        return;
    // Starts at 1 so the first piece gets its context prefix; libav updates it between calls.
    thread_local int printPrefix = 1;
    thread_local std::string pending;
    char piece[1024];
    av_log_format_line2(context, level, format, args, piece, sizeof piece, &printPrefix);
    pending += piece;
    for (std::string::size_type end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = PlatformFoundation::withoutTrailingBlanks(pending.substr(0, end));
        pending.erase(0, end + 1);
        if (!line.empty())
            PlatformFoundation::SystemLog("libav: %s", line.c_str());
    }
}

}  // namespace

void routeLibavMessages()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(libavMessage);
    });
}

}  // namespace qtmovie
