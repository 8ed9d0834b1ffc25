// The classes behind the logging functions of foundation/Log.h: the manager
// with its 32 type slots, log types, and size-limited rotating log files.
//
// Problems of the file system are reported on the console log
// (PlatformFoundation::SystemLog) and otherwise ignored; a line for which no
// file could be opened is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/PthreadMutex.h"

class LogFile;
class LogManager;

class LogType {
public:
    LogType(const std::string& typeID, char typeCharacter, LogFile* logFile)
        : m_logFile(logFile), m_typeCharacter(typeCharacter), m_typeID(typeID)
    {
    }
    LogFile* logFile() const { return m_logFile; }
    char typeCharacter() const { return m_typeCharacter; }
    const std::string& typeID() const { return m_typeID; }

private:
    LogFile* m_logFile;
    char m_typeCharacter;
    std::string m_typeID;
};

class LogFile {
public:
    // A name or folder that is not given is the manager's default. Makes the
    // folder, finds the existing files, deletes those past the count limit and
    // opens (or creates) the current file.
    LogFile(const std::optional<std::string>& name, const std::optional<std::string>& folder, LogManager* manager);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void setName(const std::optional<std::string>& name, bool check);
    void setPath(const std::optional<std::string>& folder, bool check);
    void setNameAndPath(const std::optional<std::string>& name, const std::optional<std::string>& folder, bool check);
    void setSizeLimit(int limit, bool check);
    void setCountLimit(int limit, bool check);

    // Folder with a leading tilde expanded, or the manager's default.
    std::string getPath() const;
    std::string getName() const;
    const std::optional<std::string>& filename() const { return m_logFilename; }
    const std::optional<std::string>& path() const { return m_logFilePath; }
    const std::string& mainLogPath() const { return m_mainLogPath; }
    int currentOrdinal() const { return m_currentOrdinal; }
    int currentLength() const { return m_currentLength; }

    // Rotates when needed, then appends the bytes.
    void logOutToFile(const std::string& data);

    std::string pathForMainLog() const;
    std::string pathForLogOrdinal(int ordinal) const;

private:
    struct Found {
        int count = 0;
        int low = 0;
        int high = 0;
        std::vector<int> numbers;  // of the numbered files found
    };
    Found findLogs() const;
    void checkLogLimits();
    void prepareForNewText(size_t length);
    void prepareForNewLogFile(int next);
    void makeNewLogFile();
    void useLogFile(int64_t size);
    void closeHandle();
    bool ensurePathIsWritable(const std::string& folder);
    void setMainPath() { m_mainLogPath = pathForMainLog(); }

    LogManager* m_manager;
    int m_fd = -1;
    std::optional<std::string> m_logFilename;
    std::optional<std::string> m_logFilePath;
    std::string m_mainLogPath;
    bool m_mainExists = false;
    int m_currentOrdinal = -1;
    int m_currentLength = -1;
    int m_logSizeLimit = 100000;
    int m_logCountLimit = 10;
};

class LogManager {
public:
    static constexpr int kTypeSlots = 32;

    // The process's manager, made on first use and never destroyed.
    static LogManager* sharedManager();

    // A separate manager (tests); the functions of Log.h use sharedManager().
    LogManager();
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    // Slot = lowest set bit of mask. Null for a mask without set bits, a slot
    // already set up, or after logging finished.
    LogType* setupLogType(uint32_t mask, const std::string& typeID, char typeCharacter,
                          const std::optional<std::string>& name, const std::optional<std::string>& folder);
    // The log file of that name and folder (unset equals unset), made on first use.
    LogFile* logFileFor(const std::optional<std::string>& name, const std::optional<std::string>& folder);
    // The type of mask's lowest set bit; an empty slot becomes type "unknown",
    // tag 'x', on the default log file. Null for 0 or after logging finished.
    LogType* getLogTypeFor(uint32_t mask);
    LogType* getLogTypeForID(const std::string& typeID);
    // Whether the slot of mask's lowest set bit has been set up (a type that
    // nobody set up is not enabled); never sets one up.
    bool hasLogType(uint32_t mask);
    void append(const std::string& text, LogType* type);
    // Writes message (or lineFormat filled with date, tag, message) to every
    // type of mask, under the manager's lock.
    void logString(uint32_t mask, const char* lineFormat, const std::string& message, const std::string& date);
    void stopLogging();

    bool loggingFinished() const { return m_loggingFinished.load(); }
    std::string defaultLogName() const { return m_defaultFilename; }
    std::string defaultLogPath() const { return m_defaultPath; }
    void setDefaultLogName(const std::string& name) { m_defaultFilename = name; }
    void setDefaultLogPath(const std::string& path) { m_defaultPath = path; }
    void readLogConfig(const std::string&) {}

private:
    // The public operations of the same names, for callers that hold m_lock.
    LogType* setupLogTypeHeld(uint32_t mask, const std::string& typeID, char typeCharacter,
                              const std::optional<std::string>& name, const std::optional<std::string>& folder);
    LogFile* logFileForHeld(const std::optional<std::string>& name, const std::optional<std::string>& folder);
    LogType* getLogTypeForHeld(uint32_t mask);

    std::string m_defaultPath = "~/Library/Logs/Morvane";
    std::string m_defaultFilename = "LogFile";
    std::vector<std::unique_ptr<LogFile>> m_logFiles;
    std::unique_ptr<LogType> m_logType[kTypeSlots];
    std::atomic<bool> m_loggingFinished{false};
    PthreadMutex m_lock;  // guards the log files and the type slots; every write runs under it
};
