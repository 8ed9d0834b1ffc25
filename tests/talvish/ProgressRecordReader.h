#pragma once

// Reads a progress record as a supervising application does: the POSIX
// shared-memory object "/<name>", mapped read-only.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TalvishTest {

// The record's bytes; nothing when there is no record of that name.
inline std::optional<std::vector<uint8_t>> readProgressRecord(const std::string& name)
{
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0)
        return std::nullopt;
    struct stat info;
    std::vector<uint8_t> bytes;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        bytes.resize(static_cast<size_t>(info.st_size));
        void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            std::copy_n(static_cast<const uint8_t*>(map), bytes.size(), bytes.begin());
            ::munmap(map, bytes.size());
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace TalvishTest
