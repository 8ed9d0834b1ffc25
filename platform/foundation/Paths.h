// Paths of the user's environment: home folder, temporary folder, tilde
// expansion and the folder of the running executable; a path as one word of a
// shell command.
#pragma once

#include <sys/types.h>

#include <string>

namespace PlatformFoundation {

// $HOME, else the password database's home folder, else "/".
std::string homeDirectory();

// "~" and "~/..." are taken as under homeDirectory(); other paths are returned
// unchanged ("~user" forms are not expanded).
std::string expandTilde(const std::string& path);

// The user's temporary folder, always ending in "/": $TMPDIR when set and not
// empty, else "/tmp/".
std::string temporaryDirectory();

// The folder of this user inside a folder that all users share (such as
// "/tmp/"): "<shared>/ostrel-<uid>/" (uid: the effective user id), made with
// mode 0700 when missing. Empty, with the reason, when it cannot be made or
// what lies under its name is not a folder of this user (a folder of this
// user that others may enter is closed to them first).
std::string privateFolderIn(const std::string& shared, std::string* reason = nullptr);

// The temporary folder of this user alone, ending in "/": temporaryDirectory()
// when it is this user's and no other user may write into it, else (TMPDIR
// unset, a folder that all users share, or another user's folder)
// privateFolderIn() that folder. Empty, with the reason,
// when that folder cannot be had.
std::string privateTemporaryDirectory(std::string* reason = nullptr);

// Makes a new folder "<base><suffix>" with `mode`, or when that name is
// taken "<base>-2<suffix>", "<base>-3<suffix>"... (1000 names at most).
// True with its path in `made`; false with errno set and `made` the last
// name tried.
bool makeNumberedFolder(const std::string& base, const std::string& suffix, mode_t mode, std::string* made);

// Joins a folder and a name with exactly one "/" between them.
std::string appendPathComponent(const std::string& folder, const std::string& name);

// One word of a shell command: the text as it is when it holds nothing the
// shell would take apart (and `always` is false), else in single quotes (a
// quote in it closed, escaped and opened again).
std::string shellWord(const std::string& text, bool always = false);

// Folder holding the running executable (resolved /proc/self/exe), without a
// trailing "/"; empty when it cannot be found.
std::string executableDirectory();

}  // namespace PlatformFoundation
