/*
 * Sends a message to the log file of each type slot in its mask and rotates those files by size
 * and count. logString finds or sets up the type under the manager's lock and passes the text to
 * LogFile::logOutToFile, which rotates first when the text would not fit. A rotation renames the
 * main file to its ordinal, deletes the file that falls out of the count and starts an empty main
 * file. LogFile takes no lock itself and relies on the manager's. Types point to files that the
 * manager owns.
 */
#include "foundation/LogManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

using PlatformFoundation::SystemLog;

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool allDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- LogFile

LogFile::LogFile(const std::optional<std::string>& name, const std::optional<std::string>& folder, LogManager* manager)
    : m_manager(manager)
{
    setNameAndPath(name, folder, true);
}

LogFile::~LogFile()
{
    closeHandle();
}

void LogFile::closeHandle()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

void LogFile::setNameAndPath(const std::optional<std::string>& name, const std::optional<std::string>& folder,
                             bool check)
{
    m_logFilename = name;
    // The name is stored first because setPath builds the main path from it and then passes it on
    // to setName, which runs the one check.
    setPath(folder, check);
}

void LogFile::setPath(const std::optional<std::string>& folder, bool check)
{
    m_logFilePath = folder;
    // The result is not used: when the folder can't be made, opening the file fails later and the
    // text is dropped there.
    ensurePathIsWritable(getPath());
    setMainPath();
    setName(m_logFilename, check);
}

void LogFile::setName(const std::optional<std::string>& name, bool check)
{
    m_logFilename = name;
    setMainPath();
    if (check)
        checkLogLimits();
}

void LogFile::setSizeLimit(int limit, bool check)
{
    m_logSizeLimit = limit;
    if (check)
        checkLogLimits();
}

void LogFile::setCountLimit(int limit, bool check)
{
    m_logCountLimit = limit;
    if (check)
        checkLogLimits();
}

std::string LogFile::getPath() const
{
    return PlatformFoundation::expandTilde(m_logFilePath ? *m_logFilePath : m_manager->defaultLogPath());
}

std::string LogFile::getName() const
{
    return m_logFilename ? *m_logFilename : m_manager->defaultLogName();
}

std::string LogFile::pathForMainLog() const
{
    return PlatformFoundation::appendPathComponent(getPath(), getName() + ".log");
}

std::string LogFile::pathForLogOrdinal(int ordinal) const
{
    return PlatformFoundation::appendPathComponent(getPath(), getName() + "-" + std::to_string(ordinal) + ".log");
}

void LogFile::logOutToFile(const std::string& data)
{
    // May rotate and so replace m_fd; a negative descriptor afterwards means that no main file
    // could be opened, and the text is dropped.
    prepareForNewText(data.size());
    if (m_fd < 0)
        return;
    const char* p = data.data();
    size_t left = data.size();
    // write may take only part of the data, so the loop goes on from where it stopped. An
    // interrupted call is repeated; another error gives up the rest of the text.
    while (left > 0) {
        const ssize_t n = write(m_fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    const off_t end = lseek(m_fd, 0, SEEK_END);
    m_currentLength = end >= 0 ? static_cast<int>(end) : -1;
}

LogFile::Found LogFile::findLogs() const
{
    Found found;
    const bool mainExists = exists(pathForMainLog());
    if (mainExists)
        found.count = 1;
    const std::string prefix = getName() + "-";
    const std::string suffix = ".log";
    bool any = false;
    int low = 0, high = 0;
    if (DIR* dir = opendir(getPath().c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string file = entry->d_name;
            // Keeps the prefix and suffix from overlapping, so the length computed for the number
            // below can't go under zero.
            if (file.size() < prefix.size() + suffix.size())
                continue;
            if (file.compare(0, prefix.size(), prefix) != 0)
                continue;
            if (file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string number = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
            // Nine digits always fit an int, so stoi can't throw on a longer number in a file
            // name.
            if (!allDigits(number) || number.size() > 9)
                continue;
            const int n = std::stoi(number);
            ++found.count;
            found.numbers.push_back(n);
            if (!any || n < low)
                low = n;
            if (!any || n > high)
                high = n;
            any = true;
        }
        closedir(dir);
    }
    if (any) {
        found.low = low;
        found.high = high + (mainExists ? 1 : 0);
    }
    return found;
}

// Brings the state in line with the folder: picks the current ordinal, opens the main file and
// deletes numbered files past the count limit. With no files at all it creates nothing; the first
// write does that, with ordinal 0.
void LogFile::checkLogLimits()
{
    const Found found = findLogs();
    if (found.count == 0) {
        closeHandle();
        m_mainExists = false;
        m_currentOrdinal = 0;
        m_currentLength = 0;
        return;
    }
    m_currentOrdinal = found.high;
    if (exists(m_mainLogPath)) {
        struct stat st {};
        const int64_t size = stat(m_mainLogPath.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
        useLogFile(size);
    } else {
        closeHandle();
        m_mainExists = false;
        // Without a main file, high is the last number in use, so the file about to be made takes
        // the one after it.
        m_currentOrdinal = found.high + 1;
    }
    // A length of 0 creates a missing main file and rotates one that is already over the size
    // limit.
    prepareForNewText(0);
    // Only the files found are visited: their numbers may lie far apart.
    for (const int n : found.numbers) {
        // Example with a main file, high 12 and limit 10: numbers up to 2 are deleted, and 3 to 11
        // plus the main file make ten.
        if (n > found.high - m_logCountLimit)
            continue;
        const std::string old = pathForLogOrdinal(n);
        if (unlink(old.c_str()) != 0 && errno != ENOENT)
            SystemLog("problem deleting log:%s", old.c_str());
    }
}

void LogFile::prepareForNewText(size_t length)
{
    if (!m_mainExists)
        makeNewLogFile();
    const uint32_t total = static_cast<uint32_t>(length) + static_cast<uint32_t>(m_currentLength);
    // Text that exactly fills the file still fits. With a limit of 100000 and 99990 bytes present,
    // 10 more stay in this file and 11 cause a rotation.
    if (total > static_cast<uint32_t>(m_logSizeLimit)) {
        prepareForNewLogFile(m_currentOrdinal + 1);
        makeNewLogFile();
    }
}

// Retires the main file under the current ordinal and moves on to next; the caller then creates
// the new main file. With ordinal 12, next 13 and limit 10, LogFile.log becomes LogFile-12.log and
// LogFile-3.log is deleted.
void LogFile::prepareForNewLogFile(int next)
{
    if (m_currentOrdinal != -1) {
        if (m_mainExists) {
            const std::string retired = pathForLogOrdinal(m_currentOrdinal);
            // rename would silently replace a file of that name, so an existing one is reported
            // and kept.
            if (exists(retired)) {
                SystemLog("old log file already exists:%s", retired.c_str());
            } else if (rename(m_mainLogPath.c_str(), retired.c_str()) != 0) {
                SystemLog("could not move log:%s", m_mainLogPath.c_str());
            }
        } else {
            SystemLog("expected log file doesn't exist:%s", m_mainLogPath.c_str());
        }
    }
    // An open descriptor follows the renamed file, so it must be closed or later writes would go
    // to the retired log.
    closeHandle();
    m_currentOrdinal = next;
    m_mainExists = false;
    if (next - m_logCountLimit >= 0) {
        const std::string old = pathForLogOrdinal(next - m_logCountLimit);
        if (unlink(old.c_str()) != 0 && errno != ENOENT)
            SystemLog("could not delete old log:%s", old.c_str());
    }
}

void LogFile::makeNewLogFile()
{
    // Creates or empties the file only; useLogFile then opens it again for appending. O_NOFOLLOW
    // makes the open fail when the main path itself is a symbolic link.
    const int fd = open(m_mainLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        SystemLog("could not create new log:%s", m_mainLogPath.c_str());
        m_mainExists = false;
        return;
    }
    close(fd);
    m_mainExists = true;
    useLogFile(0);
}

void LogFile::useLogFile(int64_t size)
{
    closeHandle();
    // There is no O_CREAT, so the file must exist already. O_APPEND puts each write at the current
    // end of the file.
    m_fd = open(m_mainLogPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (m_fd < 0) {
        m_mainExists = false;
        m_currentLength = -1;
        return;
    }
    m_mainExists = true;
    lseek(m_fd, 0, SEEK_END);
    m_currentLength = static_cast<int>(size);
}

// Walks the path one component at a time and makes each missing folder: "/a/b" checks "/a", then
// "/a/b". Empty components from doubled or trailing slashes are skipped, and a relative path
// starts with an empty prefix.
bool LogFile::ensurePathIsWritable(const std::string& folder)
{
    if (folder.empty())
        return false;
    std::string prefix;
    size_t pos = 0;
    if (folder[0] == '/') {
        prefix = "/";
        pos = 1;
    }
    while (pos <= folder.size()) {
        size_t slash = folder.find('/', pos);
        if (slash == std::string::npos)
            slash = folder.size();
        const std::string component = folder.substr(pos, slash - pos);
        pos = slash + 1;
        if (component.empty())
            continue;
        if (!prefix.empty() && prefix.back() != '/')
            prefix += '/';
        prefix += component;
        struct stat st {};
        if (stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                SystemLog("File exists in place of log folder: %s", prefix.c_str());
                return false;
            }
            continue;
        }
        // EEXIST is accepted because another process may create the folder between the stat and
        // this call.
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            SystemLog("Could not create log folder: %s", prefix.c_str());
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- LogManager

LogManager* LogManager::sharedManager()
{
    // Kept as a pointer that is never deleted, so code that logs during process exit still finds a
    // live manager.
    static LogManager* manager = new LogManager();
    return manager;
}

LogManager::LogManager() = default;
LogManager::~LogManager() = default;

namespace {
int lowestBit(uint32_t mask)
{
    // __builtin_ctz is undefined for 0, so an empty mask gets its own answer. A mask of 0x0C gives
    // slot 2.
    if (mask == 0)
        return -1;
    return __builtin_ctz(mask);
}
}  // namespace

LogType* LogManager::setupLogType(uint32_t mask, const std::string& typeID, char typeCharacter,
                                  const std::optional<std::string>& name, const std::optional<std::string>& folder)
{
    PthreadMutex::Lock guard(m_lock);
    return setupLogTypeHeld(mask, typeID, typeCharacter, name, folder);
}

LogType* LogManager::setupLogTypeHeld(uint32_t mask, const std::string& typeID, char typeCharacter,
                                      const std::optional<std::string>& name, const std::optional<std::string>& folder)
{
    if (m_loggingFinished)
        return nullptr;
    const int slot = lowestBit(mask);
    if (slot < 0) {
        SystemLog("invalid log mask:%x", mask);
        return nullptr;
    }
    // The first setup of a slot wins; a second one is reported and leaves the existing type as it
    // was.
    if (m_logType[slot]) {
        SystemLog("Log type already set up:%x", mask);
        return nullptr;
    }
    LogFile* file = logFileForHeld(name, folder);
    if (!file)
        return nullptr;
    m_logType[slot] = std::make_unique<LogType>(typeID, typeCharacter, file);
    return m_logType[slot].get();
}

LogFile* LogManager::logFileFor(const std::optional<std::string>& name, const std::optional<std::string>& folder)
{
    PthreadMutex::Lock guard(m_lock);
    return logFileForHeld(name, folder);
}

LogFile* LogManager::logFileForHeld(const std::optional<std::string>& name, const std::optional<std::string>& folder)
{
    if (m_loggingFinished)
        return nullptr;
    // Types that ask for the same name and folder share one LogFile, and with it one descriptor
    // and one length count.
    for (auto& file : m_logFiles)
        if (file->filename() == name && file->path() == folder)
            return file.get();
    m_logFiles.push_back(std::make_unique<LogFile>(name, folder, this));
    return m_logFiles.back().get();
}

LogType* LogManager::getLogTypeFor(uint32_t mask)
{
    PthreadMutex::Lock guard(m_lock);
    return getLogTypeForHeld(mask);
}

LogType* LogManager::getLogTypeForHeld(uint32_t mask)
{
    if (m_loggingFinished)
        return nullptr;
    const int slot = lowestBit(mask);
    if (slot < 0)
        return nullptr;
    if (!m_logType[slot]) {
        SystemLog("logging invalid log type:%x", mask);
        // Passes on only the slot's own bit. The slot is filled from then on, so the console
        // report above comes once for each slot.
        return setupLogTypeHeld(1u << slot, "unknown", 'x', std::nullopt, std::nullopt);
    }
    return m_logType[slot].get();
}

bool LogManager::hasLogType(uint32_t mask)
{
    PthreadMutex::Lock guard(m_lock);
    const int slot = lowestBit(mask);
    return slot >= 0 && !m_loggingFinished && m_logType[slot] != nullptr;
}

LogType* LogManager::getLogTypeForID(const std::string& typeID)
{
    PthreadMutex::Lock guard(m_lock);
    for (auto& type : m_logType)
        if (type && type->typeID() == typeID)
            return type.get();
    return nullptr;
}

void LogManager::append(const std::string& text, LogType* type)
{
    if (!type || !type->logFile())
        return;
    PthreadMutex::Lock guard(m_lock);
    type->logFile()->logOutToFile(text);
}

void LogManager::logString(uint32_t mask, const char* lineFormat, const std::string& message, const std::string& date)
{
    // A quick exit without the lock. If logging ends between this check and the lock,
    // getLogTypeForHeld returns null for each slot and nothing is written.
    if (m_loggingFinished)
        return;
    PthreadMutex::Lock guard(m_lock);
    for (int i = 0; i < kTypeSlots; ++i) {
        if (!(mask & (1u << i)))
            continue;
        // The single bit makes the lookup hit slot i, whatever lower bits the mask has.
        LogType* type = getLogTypeForHeld(1u << i);
        if (!type || !type->logFile())
            continue;
        std::string text;
        if (lineFormat) {
            // The line is built for each type because the tag differs. The format must take a
            // string, a character and a string, in that order; the first call only measures.
            const int n = snprintf(nullptr, 0, lineFormat, date.c_str(), type->typeCharacter(), message.c_str());
            if (n > 0) {
                std::vector<char> buffer(static_cast<size_t>(n) + 1);
                snprintf(buffer.data(), buffer.size(), lineFormat, date.c_str(), type->typeCharacter(),
                         message.c_str());
                text.assign(buffer.data(), static_cast<size_t>(n));
            }
        } else {
            text = message;
        }
        type->logFile()->logOutToFile(text);
    }
}

// Takes the lock, so a write in progress ends first. The types go before the files they point to,
// and LogType and LogFile pointers handed out earlier must not be used afterwards.
void LogManager::stopLogging()
{
    PthreadMutex::Lock guard(m_lock);
    m_loggingFinished = true;
    for (auto& type : m_logType)
        type.reset();
    m_logFiles.clear();
}
