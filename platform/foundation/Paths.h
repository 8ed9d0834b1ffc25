// Paths of the user's environment: home folder, temporary folder, tilde
// expansion and the folder of the running executable.
#pragma once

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

// Joins a folder and a name with exactly one "/" between them.
std::string appendPathComponent(const std::string& folder, const std::string& name);

// Folder holding the running executable (resolved /proc/self/exe), without a
// trailing "/"; empty when it cannot be found.
std::string executableDirectory();

}  // namespace PlatformFoundation
