/*
 * Checks how captured frames pass from a producer thread to a consumer through a ring of slots,
 * and how the frame and cursor buffers in a slot are copied and reset. The producer locks
 * currentCapture(), fills it, steps the ring and unlocks; the consumer locks nextWriteBuffer(),
 * reads it and unlocks, which frees the slot for another fill. The two sides move separate cursors
 * and wait for each other only through the slot locks. Cursor buffers also depend on one scripted
 * display, shared by the whole process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CaptureBufferArray.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "platform/display/DisplaySources.h"
#include "platform/display/MemoryDisplay.h"
#include "tests/support/Waiting.h"

using VyrCapture::CaptureBuffer;
using VyrCapture::CaptureBufferArray;
using VyrCapture::CursorBuffer;
using VyrCapture::FrameBuffer;

namespace {

using OstrelTest::Watchdog;

const tagVyrImageFormat kFormat{8, 4, k32BGRAPixelFormat, 4};

// Cursor buffers ask the display whether the cursor is visible: a scripted
// display, never a real one.
std::shared_ptr<PlatformDisplay::MemoryDisplay> scriptedDisplay()
{
    // The static's initializer runs once, so the backend is set on the first call and later calls
    // return the same display.
    static auto display = [] {
        auto d = std::make_shared<PlatformDisplay::MemoryDisplay>();
        PlatformDisplay::setBackend(d);
        return d;
    }();
    return display;
}
// Initialised at namespace scope so the backend is in place before a test builds a cursor buffer,
// even one that never calls scriptedDisplay().
const bool kDisplayInstalled = (scriptedDisplay(), true);

TEST(CaptureBufferArray, WriteOrderIsRoundRobinAndLastCapturedFollowsTheProducer)
{
    CaptureBufferArray ring(&kFormat, 2, CaptureBuffer::kFramePart);
    ring.retain();
    // Each call moves the write cursor, so a ring of two gives slots 0, 1, 0. The capture cursor
    // stays put until stepCaptureBuffer().
    EXPECT_EQ(ring.nextWriteBuffer(), ring.at(0));
    EXPECT_EQ(ring.nextWriteBuffer(), ring.at(1));
    EXPECT_EQ(ring.nextWriteBuffer(), ring.at(0));
    EXPECT_EQ(ring.lastCaptured(), nullptr);
    EXPECT_EQ(ring.currentCapture(), ring.at(0));
    ring.stepCaptureBuffer();
    EXPECT_EQ(ring.lastCaptured(), ring.at(0));
    EXPECT_EQ(ring.currentCapture(), ring.at(1));
    ring.stepCaptureBuffer();
    EXPECT_EQ(ring.lastCaptured(), ring.at(1));
    EXPECT_EQ(ring.currentCapture(), ring.at(0));
    // Three writes left slot 1 next in turn, so getting slot 0 afterwards shows that the write
    // cursor was rewound.
    ring.reset();
    EXPECT_EQ(ring.lastCaptured(), nullptr);
    EXPECT_EQ(ring.nextWriteBuffer(), ring.at(0));
    EXPECT_THROW(ring.at(2), std::out_of_range);
    EXPECT_THROW(CaptureBufferArray(&kFormat, 0, 1), std::invalid_argument);
}

TEST(CaptureBufferArray, ProducerWaitsForTheConsumerOnceTheRingIsFull)
{
    Watchdog watchdog(30, "ring hand-over");
    CaptureBufferArray ring(&kFormat, 2, CaptureBuffer::kFramePart);
    ring.retain();
    std::atomic<int> filled{0};
    std::thread producer([&] {
        // Three fills into two slots: the third needs slot 0 again, which stays full until the
        // consumer unlocks it.
        for (int n = 1; n <= 3; ++n) {
            CaptureBuffer* slot = ring.currentCapture();
            slot->lockForCapture();
            slot->frameNumber = n;
            // After this step currentCapture() names the next slot, so the unlock must go through
            // the saved pointer.
            ring.stepCaptureBuffer();
            slot->unlockFromCapture();
            filled = n;
        }
    });
    // The count is raised after the unlock, so 2 means both slots are full and ready to read.
    while (filled < 2)
        std::this_thread::yield();
    CaptureBuffer* first = ring.nextWriteBuffer();
    first->lockForWriting();
    EXPECT_EQ(first->frameNumber, 1);
    EXPECT_EQ(filled, 2);  // the third fill waits for this slot
    first->unlockFromWriting();
    producer.join();
    EXPECT_EQ(filled, 3);
    // Slot 0 was filled again by frame 3, while slot 1 still holds the unread frame 2.
    EXPECT_EQ(ring.at(0)->frameNumber, 3);
    EXPECT_EQ(ring.at(1)->frameNumber, 2);
}

TEST(CaptureBufferArray, TwoThreadHandOverLosesAndRepeatsNothing)
{
    Watchdog watchdog(60, "ring hand-over");
    // With one slot the threads must strictly alternate; larger rings let the producer run ahead.
    for (int count : {1, 2, 3}) {
        CaptureBufferArray ring(&kFormat, count, CaptureBuffer::kFramePart | CaptureBuffer::kCursorPart);
        ring.retain();
        const int frames = 5000;
        std::thread producer([&] {
            for (int n = 1; n <= frames; ++n) {
                CaptureBuffer* slot = ring.currentCapture();
                slot->lockForCapture();
                slot->frameNumber = n;
                slot->ticks = 1;
                // The number is stored in the pixels as well as in the field, so a slot read while
                // half filled would show two different values.
                std::memcpy(slot->frameBuffer->pixels(), &n, sizeof n);
                ring.stepCaptureBuffer();
                slot->unlockFromCapture();
            }
        });
        std::vector<int> seen;
        seen.reserve(frames);
        // Both sides handle exactly the same number of frames; otherwise one would stay blocked in
        // a lock and the join would never return.
        for (int n = 1; n <= frames; ++n) {
            CaptureBuffer* slot = ring.nextWriteBuffer();
            slot->lockForWriting();
            int stored;
            std::memcpy(&stored, slot->frameBuffer->pixels(), sizeof stored);
            EXPECT_EQ(stored, slot->frameNumber);
            seen.push_back(slot->frameNumber);
            slot->unlockFromWriting();
        }
        producer.join();
        // Frame n must sit at index n - 1: if frame 3 were lost, seen[2] would hold 4. One flag
        // gives one failure message instead of thousands.
        bool inOrder = true;
        for (int n = 1; n <= frames; ++n)
            inOrder = inOrder && seen[static_cast<size_t>(n - 1)] == n;
        EXPECT_TRUE(inOrder) << "ring of " << count;
    }
}

TEST(CaptureBuffer, PartsCopiesAndReset)
{
    CaptureBuffer frameOnly(&kFormat, CaptureBuffer::kFramePart);
    EXPECT_NE(frameOnly.frameBuffer, nullptr);
    EXPECT_EQ(frameOnly.cursorBuffer, nullptr);
    // Without part bits no buffer is made, so a null format is accepted.
    CaptureBuffer none(nullptr, 0);
    EXPECT_EQ(none.frameBuffer, nullptr);
    EXPECT_EQ(none.cursorBuffer, nullptr);

    CaptureBuffer both(&kFormat, CaptureBuffer::kFramePart | CaptureBuffer::kCursorPart);
    both.ticks = 3;
    both.rate = 15.0f;
    both.frameNumber = 7;
    both.captureTime = 12.5;
    both.frameBuffer->pixels()[5] = 0x42;
    CGRect r = CGRectMake(1, 2, 3, 4);
    both.frameBuffer->setDirtyRects(&r, 1);
    both.cursorBuffer->seed = 9;
    both.unlockFromCapture();  // full

    // The clone gets its own pixels and the full state, but not the dirty rectangles.
    CaptureBuffer* copy = both.clone();
    copy->retain();
    EXPECT_NE(copy->frameBuffer, both.frameBuffer);
    EXPECT_EQ(copy->frameBuffer->pixels()[5], 0x42);
    EXPECT_TRUE(copy->frameBuffer->getDirtyRects().empty());
    copy->frameBuffer->pixels()[5] = 0;
    EXPECT_EQ(both.frameBuffer->pixels()[5], 0x42);
    EXPECT_EQ(copy->cursorBuffer->seed, 9);
    EXPECT_EQ(copy->ticks, 3);
    EXPECT_EQ(copy->rate, 15.0f);
    EXPECT_EQ(copy->frameNumber, 7);
    EXPECT_EQ(copy->captureTime, 12.5);
    EXPECT_TRUE(copy->isFull());
    copy->release();

    both.reset();
    EXPECT_EQ(both.ticks, 0);
    EXPECT_FALSE(both.isFull());
    EXPECT_EQ(both.cursorBuffer->seed, 0);
    EXPECT_EQ(both.frameBuffer->pixels()[5], 0x42);  // pixels and rectangles stay
    EXPECT_EQ(both.frameBuffer->getDirtyRects().size(), 1u);
}

TEST(CursorBuffer, ResetCopyAndCoordinates)
{
    ASSERT_TRUE(kDisplayInstalled);
    scriptedDisplay()->setCursorVisible(false);
    EXPECT_FALSE(CursorBuffer().visible);
    // Restored because the display outlives this test and visibility is read when a cursor buffer
    // is built.
    scriptedDisplay()->setCursorVisible(true);
    CursorBuffer small(2, 2, k32BGRAPixelFormat, 4);
    small.retain();
    EXPECT_FALSE(small.changed);
    EXPECT_TRUE(small.notDrawnInFrameBuffer);
    // The last byte of 2 x 2 pixels at 4 bytes each, so a copy that stops short is noticed.
    small.pixels()[15] = 0x7f;
    small.position = CGPointMake(30, 100);
    small.hotSpot = CGPointMake(1, 1);
    small.changed = true;
    small.seed = 4;
    small.visible = true;

    // Larger than the source, to show that copyTo() takes over the source's size as well as its
    // pixels.
    CursorBuffer target(16, 16, k32BGRAPixelFormat, 4);
    target.retain();
    // Set opposite to the source's value, so copying the flag by mistake would show.
    target.notDrawnInFrameBuffer = false;
    small.copyTo(&target);
    EXPECT_EQ(target.width(), 2u);
    EXPECT_EQ(target.height(), 2u);
    EXPECT_EQ(target.pixels()[15], 0x7f);
    EXPECT_EQ(target.position.y, 100.0f);
    EXPECT_EQ(target.hotSpot.x, 1.0f);
    EXPECT_TRUE(target.changed);
    EXPECT_EQ(target.seed, 4);
    EXPECT_FALSE(target.notDrawnInFrameBuffer);  // its own

    CursorBuffer empty;
    empty.retain();
    empty.copyTo(&target);  // an empty picture gives an empty picture
    EXPECT_EQ(target.width(), 0u);

    // The flip gives 600 - 100 = 500, then the origin is subtracted: 30 - 10 = 20 and 500 - 20 =
    // 480. Both calls change the position in place, so their order matters: the reverse would end
    // at y = 520.
    small.switchYOrientation(600);
    EXPECT_EQ(small.position.y, 500.0f);
    VyrCapture::CapturePosition origin(10.0, 20.0);
    origin.retain();
    small.makeRelativeToOrigin(&origin);
    EXPECT_EQ(small.position.x, 20.0f);
    EXPECT_EQ(small.position.y, 480.0f);

    CursorBuffer* copy = small.clone();
    copy->retain();
    EXPECT_EQ(copy->position.y, 480.0f);
    EXPECT_EQ(copy->pixels()[15], 0x7f);
    EXPECT_NE(copy->pixels(), small.pixels());
    copy->release();
}

}  // namespace
