#pragma once

#include <set>
#include <string>

namespace Ostrel {

// The recording API's text value: a thin wrapper over an 8-bit standard string
// (UTF-8 where the API deals with file names). Callers read the value directly.
class string {
public:
    string() = default;
    string(const char* s) : value(s != nullptr ? s : "") {}
    string(const std::string& s) : value(s) {}
    string(const string& other) = default;
    string& operator=(const string& other) = default;
    virtual ~string() = default;

    string operator+(const string& other) const { return string(value + other.value); }
    string operator+(const char* other) const { return string(value + (other != nullptr ? other : "")); }
    string operator+(const char& c) const { return string(value + c); }

    // Up to n characters from pos (the standard substring rules).
    string substr(int pos, int n) const;
    // A copy in which every occurrence of from is replaced by to; text just
    // inserted is never searched again. An empty search text changes nothing.
    string replace(string from, string to) const;
    // As replace, but an occurrence right after a '%' stays.
    string replaceIfNoPercent(string from, string to) const;

    bool operator==(const string& other) const { return value == other.value; }
    bool operator!=(const string& other) const { return value != other.value; }
    bool operator<(const string& other) const { return value < other.value; }

    const char* c_str() const { return value.c_str(); }
    std::size_t length() const { return value.length(); }
    bool empty() const { return value.empty(); }

    std::string value;
};

string operator+(const char* left, const string& right);

// Digit table of the hex forms: "0123456789abcdef".
extern const string g_hex;

class Observer;

// Something observers can be attached to.
class Subject {
public:
    virtual ~Subject() = default;
    virtual void attach(Observer* observer) = 0;
    virtual void detach(Observer* observer) = 0;
};

// A subject keeping its observers in a set. Copies start with no observers.
// Nothing notifies them: the recorder tells its listeners and the engine its
// own observers instead.
class SetSubject : public Subject {
public:
    SetSubject() = default;
    SetSubject(const SetSubject&) {}
    SetSubject& operator=(const SetSubject&) { return *this; }
    ~SetSubject() override = default;

    void attach(Observer* observer) override;
    void detach(Observer* observer) override;

protected:
    std::set<Observer*> observers;
};

}  // namespace Ostrel

// Path helpers of the recording API; '/' is the separator.
namespace OstrelUtl {

char fileSlash();
char badFileSlash();
// Appends '/' to a non-empty s that does not end with one; returns s.
Ostrel::string& ensureSlash(Ostrel::string& s);
// Every '\\' becomes '/'; returns s.
Ostrel::string& normalizeFilename(Ostrel::string& s);
// normalizeFilename, then ensureSlash; returns s.
Ostrel::string& normalizeDir(Ostrel::string& s);
Ostrel::string normalizedFilename(const Ostrel::string& s);
Ostrel::string normalizedDir(const Ostrel::string& s);
// The leading part of s up to and including its last '/'; empty without one.
Ostrel::string path(const Ostrel::string& s);

}  // namespace OstrelUtl
