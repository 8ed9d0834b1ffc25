// The engine's one wall clock: seconds since 2001-01-01 00:00:00 UTC.
#pragma once

typedef double CFAbsoluteTime;
typedef double CFTimeInterval;

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;

// CLOCK_REALTIME in seconds minus kCFAbsoluteTimeIntervalSince1970.
CFAbsoluteTime CFAbsoluteTimeGetCurrent();
