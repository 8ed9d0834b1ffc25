// Process-wide diagnostic logging.
//
// A message goes to every log type whose bit is set in the mask (bit i serves
// type slot i, 32 slots). Each type names a log file: a family of text files in
// one folder, "<name>.log" for the current file and "<name>-<n>.log" for older
// ones, at most ten in all, each at most 100000 bytes. Types that were never
// set up write, tagged 'x', to "LogFile.log" in "~/Library/Logs/Morvane".
// Every write runs under one process-wide lock. After FinishLogging() nothing
// is written any more.
#pragma once

#include <cstdarg>
#include <string>

// Line format of a dated line, filled with the date, the type's tag character
// and the message.
#define VYLOG_DATED_LINE_FORMAT "%s %c %s\n"

extern "C" {

// Writes "<date> <tag> <message>\n"; the date is local time as
// "%m-%d-%y %H:%M:%S.<milliseconds>".
void VyLogWithPrefix(int mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes the message exactly as formatted: no date, tag or newline is added.
void VyLogLine(int mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes message to every type of mask: as it stands when lineFormat is null,
// otherwise lineFormat (VYLOG_DATED_LINE_FORMAT) filled with date, the type's
// tag and message.
void VyLogString(int mask, const char* lineFormat, const char* message, const char* date);

// Ends logging for the rest of the process.
void FinishLogging(void);
}

// The message formatted printf-style; mask is not used.
std::string BuildStringFromArgs(int mask, const char* format, va_list arguments);

// The current local time in the log's date format.
std::string VyLogDateString();
