/*
 * Implements text replacement, substrings and path clean-up for the string wrapper, plus a set of
 * attached observers. Both replace forms share one search loop and differ by a flag. The normalize
 * functions edit the caller's string, while the normalized ones run the same steps on a copy.
 */
#include "Ostrel/src/mac/OstrelString.h"

namespace Ostrel {

const string g_hex("0123456789abcdef");

namespace {

std::string replaceAll(const std::string& value, const std::string& from, const std::string& to, bool skipAfterPercent)
{
    std::string r = value;
    if (from.empty()) {
        return r;
    }
    std::string::size_type p = 0;
    while (p < r.length()) {
        std::string::size_type found = r.find(from, p);
        if (found == std::string::npos) {
            break;
        }
        // The preceding character is read from the text as already rewritten. Replacing "a" with
        // "x" in "a%ab" gives "x%ab".
        if (skipAfterPercent && found > 0 && r[found - 1] == '%') {
            p = found + 1;
            continue;
        }
        r.erase(found, from.length());
        r.insert(found, to);
        // Moving past the inserted text keeps the loop finite when to contains from: "a" to "aa"
        // turns "aba" into "aabaa".
        p = found + to.length();
    }
    return r;
}

}  // namespace

// A negative n takes the rest of the text. A pos beyond the end, or a negative one, which the cast
// makes huge, throws std::out_of_range.
string string::substr(int pos, int n) const
{
    return string(value.substr(static_cast<std::string::size_type>(pos),
                               n < 0 ? std::string::npos : static_cast<std::string::size_type>(n)));
}

string string::replace(string from, string to) const
{
    return string(replaceAll(value, from.value, to.value, false));
}

string string::replaceIfNoPercent(string from, string to) const
{
    return string(replaceAll(value, from.value, to.value, true));
}

string operator+(const char* left, const string& right)
{
    return string(std::string(left != nullptr ? left : "") + right.value);
}

void SetSubject::attach(Observer* observer)
{
    observers.insert(observer);
}

void SetSubject::detach(Observer* observer)
{
    observers.erase(observer);
}

}  // namespace Ostrel

namespace OstrelUtl {

char fileSlash()
{
    return '/';
}

char badFileSlash()
{
    return '\\';
}

Ostrel::string& ensureSlash(Ostrel::string& s)
{
    // An empty path stays empty; a slash would turn it into the root directory.
    if (!s.value.empty() && s.value.back() != fileSlash()) {
        s.value += fileSlash();
    }
    return s;
}

Ostrel::string& normalizeFilename(Ostrel::string& s)
{
    for (char& c : s.value) {
        if (c == badFileSlash()) {
            c = fileSlash();
        }
    }
    return s;
}

Ostrel::string& normalizeDir(Ostrel::string& s)
{
    // Backslashes are converted first, so "a\" becomes "a/" and gains no second slash.
    return ensureSlash(normalizeFilename(s));
}

Ostrel::string normalizedFilename(const Ostrel::string& s)
{
    Ostrel::string copy(s);
    return normalizeFilename(copy);
}

Ostrel::string normalizedDir(const Ostrel::string& s)
{
    Ostrel::string copy(s);
    return normalizeDir(copy);
}

Ostrel::string path(const Ostrel::string& s)
{
    std::string::size_type last = s.value.rfind(fileSlash());
    if (last == std::string::npos) {
        return Ostrel::string();
    }
    return Ostrel::string(s.value.substr(0, last + 1));
}

}  // namespace OstrelUtl
