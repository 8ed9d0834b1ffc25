// A fixture with two screens on the in-memory display backend: display 1 of
// 1440x900 at the origin and display 2 of 1024x768 to its right. A fresh empty
// backend is installed again after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/display/DisplaySources.h"
#include "platform/display/MemoryDisplay.h"

class TwoScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        display = std::make_shared<PlatformDisplay::MemoryDisplay>();
        display->addDisplay(1, 0, 0, 1440, 900);
        display->addDisplay(2, 1440, 0, 1024, 768);
        PlatformDisplay::setBackend(display);
    }
    void TearDown() override { PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>()); }

    std::shared_ptr<PlatformDisplay::MemoryDisplay> display;
};
