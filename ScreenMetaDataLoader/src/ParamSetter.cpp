/*
 * Turns a span of seconds into a 64-bit tick count; the throwing form delegates to the optional
 * one, so both accept the same spans.
 */
#include "ScreenMetaDataLoader/src/ParamSetter.h"

#include <cmath>

namespace ScreenMetaDataLoader_NS {

std::optional<long long> tryConvertToNqTime(double seconds, EditRate editRate)
{
    double const rate = static_cast<double>(editRate.numerator()) / static_cast<double>(editRate.denominator());
    // At 30 ticks per second, 0.25 s gives 7.5 + 0.5 = 8, while -1 s gives -29.5, cut to -29.
    double const ticks = rate * seconds + 0.5;
    // Truncation toward zero fits in 64 bits for -2^63 <= ticks < 2^63 (no
    // double lies strictly between -2^63 - 1 and -2^63).
    constexpr double kLimit = 9223372036854775808.0;
    // This must precede the cast, which is undefined for values out of range.
    if (!std::isfinite(ticks) || ticks >= kLimit || ticks < -kLimit)
        return std::nullopt;
    return static_cast<long long>(ticks);
}

long long convertToNqTime(double seconds, EditRate editRate)
{
    std::optional<long long> const ticks = tryConvertToNqTime(seconds, editRate);
    if (!ticks)
        throw NqMediaLib::ValueException<double>("a stream time that has no project tick", seconds);
    return *ticks;
}

}  // namespace ScreenMetaDataLoader_NS
