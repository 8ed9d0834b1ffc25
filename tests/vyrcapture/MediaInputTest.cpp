/*
 * Checks how a media input tells its error observers, how a video input and its capture handler
 * are bound, and how a recorder joins the two. The stubs derive from idle base classes and
 * override little beyond what a test reads back. Observers in a test write to one shared list, so
 * the order of calls across several of them can be seen. Inputs, handlers and recorders made with
 * new are counted by reference, and the tests read retainCount to see who holds what.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "EngineFakes.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/VideoInput.h"
#include "foundation/Clock.h"
#include "foundation/VyrException.h"
#include "tests/support/IdleHandler.h"
#include "tests/support/IdleInput.h"

using enginetest::CallLog;
using enginetest::FakeInput;

namespace {

struct RecordingObserver : VyrCapture::ErrorObserver {
    void observerUpdate(VyrCapture::MediaInput* input) override { calls.push_back({this, input}); }
    // A reference to the test's own list, which must therefore outlive each observer that is
    // called.
    std::vector<std::pair<RecordingObserver*, VyrCapture::MediaInput*>>& calls;
    explicit RecordingObserver(std::vector<std::pair<RecordingObserver*, VyrCapture::MediaInput*>>& c) : calls(c) {}
};

class StubVideoHandler : public OstrelTest::IdleHandler<VyrCapture::VideoCaptureHandler> {
public:
    // Keeps the bare pointer without a reference; it serves only for comparison.
    void addInput(VideoEventIssuer* issuer) override { issuers.push_back(issuer); }
    void videoEvent(VideoEventIssuer*, VyrCapture::CaptureBuffer*) override {}
    void videoEvent(VideoEventIssuer*, VyrCapture::CompressedCaptureBuffer*) override {}
    void videoEvent(VideoEventIssuer*, unsigned char*, long, long, ImageDescription**) override {}
    void videoEvent(VideoEventIssuer*, CVPixelBufferRef, long long, long long, long, unsigned long,
                    ICMCompressionFrameOptionsRef) override
    {
    }
    std::vector<VideoEventIssuer*> issuers;
};

class StubVideoInput : public OstrelTest::IdleInput<VyrCapture::VideoInput> {
public:
    explicit StubVideoInput(float rate) : IdleInput("video", 3, tagVyrRect{1, 2, 640, 480}, rate, k32BGRAPixelFormat, 4)
    {
    }
    bool hasTextData() override { return false; }
};

TEST(MediaInput, ObserversAreSetLikeAndToldInPointerOrder)
{
    CallLog log;
    FakeInput input(&log, "A", {});
    std::vector<std::pair<RecordingObserver*, VyrCapture::MediaInput*>> calls;
    RecordingObserver o[2] = {RecordingObserver(calls), RecordingObserver(calls)};
    // Elements of one array lie at rising addresses, so low is &o[0] and high is &o[1].
    RecordingObserver* low = &o[0] < &o[1] ? &o[0] : &o[1];
    RecordingObserver* high = low == &o[0] ? &o[1] : &o[0];
    // Attached in the reverse of address order, so that telling in attachment order would fail the
    // checks below.
    input.attachObserver(high);
    input.attachObserver(low);
    // A second attach of the same observer must not add a second call: three attaches, two calls.
    input.attachObserver(low);
    input.notify();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, low);
    EXPECT_EQ(calls[1].first, high);
    EXPECT_EQ(calls[0].second, &input);
    calls.clear();
    input.detachObserver(low);
    input.detachObserver(high);
    input.detachObserver(high);  // absent: nothing happens
    input.notify();
    EXPECT_TRUE(calls.empty());
}

TEST(MediaInput, AnObserverMayDetachFromItsOwnCallback)
{
    // The first observer told detaches itself and the other one from its
    // callback, on the telling thread: the other is not told, and the input
    // can be told and attached to again.
    CallLog log;
    FakeInput input(&log, "A", {});
    std::vector<std::pair<RecordingObserver*, VyrCapture::MediaInput*>> calls;
    struct Detaching : RecordingObserver {
        using RecordingObserver::RecordingObserver;
        void observerUpdate(VyrCapture::MediaInput* from) override
        {
            // Recorded before detaching, so the call is in the list whatever the detaches do.
            RecordingObserver::observerUpdate(from);
            from->detachObserver(this);
            from->detachObserver(other);
        }
        // Set for low only. When high is told at the end, it detaches itself and then passes null.
        VyrCapture::ErrorObserver* other = nullptr;
    };
    Detaching o[2] = {Detaching(calls), Detaching(calls)};
    Detaching* low = &o[0] < &o[1] ? &o[0] : &o[1];
    Detaching* high = low == &o[0] ? &o[1] : &o[0];
    low->other = high;
    input.attachObserver(high);
    input.attachObserver(low);
    input.notify();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, low);
    input.notify();
    EXPECT_EQ(calls.size(), 1u);
    // Attaching again after the detach inside a callback must work: the list grows from one call
    // to two, the new one from high.
    input.attachObserver(high);
    input.notify();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].first, high);
}

TEST(MediaInput, AnObserverDetachedWhileTheInputTellsIsNotCalledAfterwards)
{
    // The input reports an error on its own thread while the engine is being
    // destroyed and detaches itself.
    CallLog log;
    FakeInput input(&log, "A", {});
    auto race = std::make_unique<enginetest::DetachRace<VyrCapture::ErrorObserver, VyrCapture::MediaInput*>>();
    input.attachObserver(&race->first);
    input.attachObserver(&race->watched);
    std::thread reporting([&] { input.notify(); });
    ASSERT_TRUE(race->waitEntered());
    input.detachObserver(&race->watched);
    // Set only after detachObserver has returned, and before release lets the race go on.
    race->watched.detached = true;
    race->release();
    // The join comes before the count is read, so the reporting thread can no longer change it.
    reporting.join();
    EXPECT_EQ(race->watched.late, 0);
}

TEST(VideoInput, HandlerBindingAndIssuerValues)
{
    auto* input = new StubVideoInput(29.97f);
    // A new object starts with no references, so this retain makes the count 1 and the release at
    // the end is the last one.
    input->retain();
    auto* handler = new StubVideoHandler;
    handler->retain();

    std::set<VyrCapture::CaptureHandler*> handlers;
    input->getCaptureHandlers(&handlers);
    // An input without a handler reports one null entry, not an empty set.
    EXPECT_EQ(handlers, (std::set<VyrCapture::CaptureHandler*>{nullptr}));

    // Caught by hand because the message is checked as well as the type.
    try {
        input->setCaptureHandler(nullptr);
        ADD_FAILURE() << "null accepted";
    } catch (const VyrException& e) {
        EXPECT_STREQ(e.what(), "Setting MediaInput's capture handler to NULL.");
    }
    input->setCaptureHandler(handler);
    input->setCaptureHandler(handler);
    EXPECT_EQ(handler->retainCount(), 2);  // one reference however often it is set
    // Cleared so that the null entry from the first call cannot remain in the set.
    handlers.clear();
    input->getCaptureHandlers(&handlers);
    EXPECT_EQ(handlers, (std::set<VyrCapture::CaptureHandler*>{handler}));

    // The fraction is cut off, not rounded: 29.97 gives 29.
    EXPECT_EQ(input->getFrameRate(), 29u);
    EXPECT_EQ(input->getPixelFormat(), static_cast<unsigned long>(k32BGRAPixelFormat));
    EXPECT_EQ(input->getBytesPerPixel(), 4u);
    tagVyrRect r = input->getRect();
    EXPECT_EQ(r.x, 1);
    EXPECT_EQ(r.height, 480);
    float m[3][3];
    static_cast<VideoEventIssuer*>(input)->getTranslationMatrix(m);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(m[i][j], i == j ? 1.0f : 0.0f);

    input->release();  // releases the handler too
    EXPECT_EQ(handler->retainCount(), 1);
    handler->release();
}

TEST(VideoInput, FrameRatesBelowOneHaveNoWholeFrames)
{
    // 0.5 is cut to 0, and -3 must give 0 as well: converting a negative float straight to an
    // unsigned type is undefined in C++.
    for (float rate : {0.5f, 0.0f, -3.0f}) {
        StubVideoInput input(rate);
        EXPECT_EQ(input.getFrameRate(), 0u) << rate;
    }
}

TEST(Recorder, AddInputWithHandlerBindsBothWays)
{
    ManualClock clock;
    auto* recorder = new VyrCapture::Recorder(&clock, [](double) {});
    recorder->retain();
    // The test takes no reference of its own here, so the input must not be used once the recorder
    // is released.
    auto* input = new StubVideoInput(30.0f);
    auto* handler = new StubVideoHandler;
    handler->retain();
    recorder->addInput(input, static_cast<VyrCapture::VideoCaptureHandler*>(handler));
    ASSERT_EQ(handler->issuers.size(), 1u);
    EXPECT_EQ(handler->issuers[0], static_cast<VideoEventIssuer*>(input));
    EXPECT_EQ(input->captureHandler(), handler);

    auto* orphan = new StubVideoInput(30.0f);
    // Held by the test so that the count can still be read after addInput throws.
    orphan->retain();
    EXPECT_THROW(recorder->addInput(orphan, static_cast<VyrCapture::VideoCaptureHandler*>(nullptr)), VyrException);
    EXPECT_EQ(orphan->retainCount(), 1);  // not taken
    orphan->release();

    recorder->release();
    // Back to the test's own reference: releasing the recorder also gave up the hold that the
    // binding had on the handler.
    EXPECT_EQ(handler->retainCount(), 1);
    handler->release();
}

}  // namespace
