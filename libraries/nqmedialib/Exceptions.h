#pragma once

#include <stdexcept>
#include <string>

namespace NqMediaLib {

// Base of the model's exceptions: an English message.
class NqMediaLibException : public std::runtime_error {
public:
    explicit NqMediaLibException(std::string const& message);
    ~NqMediaLibException() override;
    std::string message() const { return what(); }
};

// A keyframe operation failed at the given tick time (a time already taken,
// or no keyframe where one was needed).
class KeyFrameException : public NqMediaLibException {
public:
    explicit KeyFrameException(long long time);
    ~KeyFrameException() override;
    long long time() const { return m_time; }

private:
    long long m_time;
};

// A value was rejected; the exception keeps a copy of it.
template <class T> class ValueException : public NqMediaLibException {
public:
    ValueException(std::string const& message, T const& value) : NqMediaLibException(message), m_value(value) {}
    T const& value() const { return m_value; }

private:
    T m_value;
};

}  // namespace NqMediaLib
