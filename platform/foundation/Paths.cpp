/*
 * Works out paths from the environment, the password database and /proc, and makes private or
 * numbered folders on request. Nothing is kept between calls, so a changed $HOME or $TMPDIR shows
 * at the next call. privateTemporaryDirectory() starts from temporaryDirectory() and goes on to
 * privateFolderIn() only when that folder is not this user's alone to write. The joins go through
 * appendPathComponent(), which settles the slashes.
 */
#include "platform/foundation/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace PlatformFoundation {

std::string homeDirectory()
{
    const char* home = getenv("HOME");
    if (home && *home)
        return home;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
    // pw_dir points into buffer; the returned string is a copy that outlives it.
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

std::string expandTilde(const std::string& path)
{
    if (path == "~")
        return homeDirectory();
    // "~/a" joins "a" to the home folder; "~/" joins an empty name and so keeps its trailing "/".
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/')
        return appendPathComponent(homeDirectory(), path.substr(2));
    return path;
}

std::string temporaryDirectory()
{
    const char* tmp = getenv("TMPDIR");
    // dir is never empty here, which back() below needs.
    std::string dir = (tmp && *tmp) ? tmp : "/tmp/";
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

std::string privateFolderIn(const std::string& shared, std::string* reason)
{
    const std::string folder = appendPathComponent(shared, "ostrel-" + std::to_string(geteuid()));
    // lstat looks at the name itself, so a link shows as a link and fails the S_ISDIR test below.
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0) {
        // Another process of the user may make it at the same time.
        if (errno != ENOENT || (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) ||
            lstat(folder.c_str(), &info) != 0) {
            if (reason)
                *reason = "The private folder " + folder + " cannot be made: " + strerror(errno);
            return {};
        }
    }
    // Never a link, nor a folder that another user made to read or plant
    // this user's files.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        if (reason)
            *reason = "The private folder " + folder + " is not a folder of this user";
        return {};
    }
    // 077 covers every permission of group and others: mode 0755 leaves 055 and is set to 0700.
    if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        if (reason)
            *reason = "The private folder " + folder + " cannot be closed to other users: " + strerror(errno);
        return {};
    }
    return folder + "/";
}

std::string privateTemporaryDirectory(std::string* reason)
{
    const std::string folder = temporaryDirectory();
    // stat follows links, so a $TMPDIR that is a link is judged by its target.
    struct stat info;
    // A folder that cannot be read is left to the writes into it. Private
    // is only a folder of this user that no other user may write into:
    // another user's folder holds files of that user where this one looks.
    if (stat(folder.c_str(), &info) != 0 || (info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0))
        return folder;
    return privateFolderIn(folder, reason);
}

bool makeNumberedFolder(const std::string& base, const std::string& suffix, mode_t mode, std::string* made)
{
    for (int n = 1;; ++n) {
        *made = base + (n == 1 ? "" : "-" + std::to_string(n)) + suffix;
        if (mkdir(made->c_str(), mode) == 0)
            return true;
        // mkdir is itself the test for a free name, so two processes cannot both get the same one.
        // An error other than EEXIST ends the search at once.
        if (errno != EEXIST || n >= 1000)
            return false;
    }
}

std::string appendPathComponent(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    std::string result = folder;
    // "/a//" and "/b" give "/a/b". A root folder keeps its one "/" and gets no second one below.
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    size_t start = 0;
    while (start < name.size() && name[start] == '/')
        ++start;
    if (result != "/")
        result += '/';
    result.append(name, start, std::string::npos);
    return result;
}

std::string executableDirectory()
{
    std::vector<char> buffer(4096);
    // readlink adds no terminating null, so the string is built from the count n.
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return {};
    std::string exe(buffer.data(), static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return exe.substr(0, slash);
}

std::string shellWord(const std::string& text, bool always)
{
    // An empty text counts as not plain: unquoted, it would vanish from the command instead of
    // being an empty word.
    const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789/._+-") == std::string::npos;
    if (plain && !always) {
        return text;
    }
    std::string word = "'";
    for (const char c : text) {
        // "it's" becomes 'it'\''s'.
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

}  // namespace PlatformFoundation
