// A fresh folder for one test's files, removed with everything in it at the
// end of the scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace OstrelTest {

//   OstrelTest::TempDir dir("parser-test");
//   write(dir.file("project.xml"));
class TempDir {
public:
    // Makes "<prefix>-XXXXXX" in the temporary folder ($TMPDIR, else /tmp);
    // throws std::runtime_error when it cannot.
    explicit TempDir(const std::string& prefix = "ostrel-test")
    {
        const std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder from " + pattern);
        m_path = buffer.data();
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // The path of a file in the folder.
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace OstrelTest
