// Where the engine finds its bundle resources (such as "vyrcapture.plist").
//
// The build copies the resources/ folder beside the binaries: programs live in
// <build>/bin, tests in <build>/tests, resources in <build>/resources. The
// resources folder is therefore found relative to the running executable:
//   1. $OSTREL_RESOURCES_DIR when set and not empty;
//   2. <executable folder>/../resources when that folder exists;
//   3. <executable folder>/resources when that folder exists.
// Without any of them there is no resources folder.
#pragma once

#include <optional>
#include <string>

namespace PlatformFoundation {

constexpr const char* kResourcesEnvironmentVariable = "OSTREL_RESOURCES_DIR";

// The resources folder (no trailing "/"), or nothing.
std::optional<std::string> resourcesDirectory();

// The path of a named resource inside the resources folder, or nothing when
// there is no resources folder. The file itself need not exist.
std::optional<std::string> resourcePath(const std::string& name);

}  // namespace PlatformFoundation
