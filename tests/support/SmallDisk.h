// A small file system of its own for a test that needs a disk to fill up: a
// tmpfs of the given size mounted on a fresh folder, unmounted and removed at
// the end of the scope. Mounting needs root; without it the disk is not
// available and the test skips.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/TempDir.h"

namespace OstrelTest {

//   OstrelTest::SmallDisk disk(64 * 1024);
//   if (!disk.mounted()) GTEST_SKIP() << disk.why();
class SmallDisk {
public:
    explicit SmallDisk(unsigned long bytes, const std::string& prefix = "small-disk") : m_dir(prefix)
    {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::geteuid() != 0) {
            m_why = "mounting a small disk needs root";
        } else if (::mount("tmpfs", m_dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            m_why = std::string("cannot mount a small disk: ") + std::strerror(errno);
        } else {
            m_mounted = true;
        }
    }
    ~SmallDisk()
    {
        // Detached, so that a file a failed test left open does not keep it.
        if (m_mounted)
            ::umount2(m_dir.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& why() const { return m_why; }
    const std::string& path() const { return m_dir.path(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }

private:
    TempDir m_dir;
    bool m_mounted = false;
    std::string m_why;
};

}  // namespace OstrelTest
