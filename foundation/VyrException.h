// The exceptions the engine throws: VyrException carries an English message,
// SetupException a message and an error code (0 for set-up failures, -1 for
// scheduling, otherwise the platform's error number). Thrown by value, caught
// by reference as VyrException or std::exception.
#pragma once

#include <exception>
#include <string>

class VyrException : public std::exception {
public:
    explicit VyrException(const std::string& message) : m_message(message) {}
    VyrException(const VyrException& other) = default;
    ~VyrException() override = default;
    const char* what() const noexcept override { return m_message.c_str(); }
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

class SetupException : public VyrException {
public:
    SetupException(const std::string& message, int code);
    SetupException(const SetupException& other) = default;
    ~SetupException() override = default;
    // "<message>, errCode = <code>"; valid as long as the exception lives.
    const char* what() const noexcept override { return m_text.c_str(); }
    int code() const { return m_code; }

private:
    int m_code;
    std::string m_text;
};
