// Points $HOME at a fresh folder for a whole test program, so that what the
// code keeps under "~" (logs, preferences) never touches the user's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>

#include "tests/support/TempDir.h"

namespace OstrelTest {

// A GoogleTest environment: the folder is made before the first test and
// removed after the last.
//
//   auto* const home = static_cast<OstrelTest::PrivateHome*>(
//       ::testing::AddGlobalTestEnvironment(new OstrelTest::PrivateHome));
class PrivateHome : public ::testing::Environment {
public:
    explicit PrivateHome(std::string prefix = "ostrel-home") : m_prefix(std::move(prefix)) {}

    void SetUp() override
    {
        m_dir = std::make_unique<TempDir>(m_prefix);
        ::setenv("HOME", m_dir->path().c_str(), 1);
    }
    void TearDown() override { m_dir.reset(); }

    // The folder $HOME names while the tests run.
    const std::string& path() const { return m_dir->path(); }

private:
    std::string m_prefix;
    std::unique_ptr<TempDir> m_dir;
};

}  // namespace OstrelTest
