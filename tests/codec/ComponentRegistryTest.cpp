// The in-process component registry: finding by description, opening and
// closing instances, dispatch, delegation, and the base image decompressor.
#include "platform/quicktime/ComponentBaseCodec.h"
#include "platform/quicktime/ComponentImageCodec.h"
#include "platform/quicktime/Components.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A component whose calls are recorded.
struct Spy {
    std::vector<int> selectors;
    // Answer that spyDispatch gives to the open call. A test puts an error here to make an open
    // fail after the storage has already been set.
    ComponentResult openResult = noErr;
    int opens = 0;
    int closes = 0;
    // Taken from the first parameter of the latest open call, so a test can compare it with the
    // instance the caller received.
    ComponentInstance lastSelf = nullptr;
};
// The dispatch function is a plain function without captures, so it reaches the running test's spy
// through this pointer. It is valid from SetUp to TearDown.
Spy* gSpy = nullptr;

// Comparing the storage with gSpy shows that the value set during open comes back on later calls.
// With the right storage 40 and 2 give 42; with a wrong one the answer is -1.
ComponentResult spyAdd(Handle storage, int32_t a, int32_t b)
{
    return reinterpret_cast<Spy*>(storage) == gSpy ? a + b : -1;
}

// Logs the selector first and then answers it, so a selector that ends in badComponentSelector is
// logged as well.
ComponentResult spyDispatch(ComponentParameters* params, Handle storage)
{
    gSpy->selectors.push_back(params->what);
    switch (params->what) {
    case kComponentOpenSelect:
        ++gSpy->opens;
        // On open the new instance arrives as the first parameter. The storage argument cannot be
        // used yet, because the next line is what sets it.
        gSpy->lastSelf = reinterpret_cast<ComponentInstance>(params->params[0]);
        SetComponentInstanceStorage(gSpy->lastSelf, reinterpret_cast<Handle>(gSpy));
        return gSpy->openResult;
    case kComponentCloseSelect:
        ++gSpy->closes;
        return noErr;
    case 1:
        // Unpacks the parameter block into the typed arguments of spyAdd, with the storage put in
        // front of them.
        return CallComponentFunctionWithStorage(storage, params, spyAdd);
    default:
        return badComponentSelector;
    }
}

// Registration outlives a single test, so the fixture remembers what it registered and takes it
// out again. Otherwise a later test that searches for the same type would find leftovers.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { gSpy = &spy; }
    // The result of unregistering is ignored, because a test may have removed a component itself,
    // as FindsByDescription does with its second one. The spy pointer is cleared last, once no
    // registered component of the fixture can be opened.
    void TearDown() override
    {
        for (Component c : registered) {
            UnregisterComponent(c);
        }
        gSpy = nullptr;
    }
    // The array references accept exactly four characters and the terminator, so a shorter code
    // has to be padded, as in "one ". A type of the wrong length does not compile.
    Component add(const char (&type)[5], const char (&sub)[5], const char (&maker)[5], UInt32 flags = 0)
    {
        ComponentDescription cd{FourCC(type), FourCC(sub), FourCC(maker), flags, 0};
        Component c = RegisterComponent(&cd, spyDispatch, 0, nullptr, nullptr, nullptr);
        registered.push_back(c);
        return c;
    }
    Spy spy;
    std::vector<Component> registered;
};

TEST_F(Registry, FindsByDescription)
{
    Component a = add("tsta", "one ", "Mk01", 0x10);
    Component b = add("tsta", "two ", "Mk02", 0x30);
    Component c = add("tstb", "one ", "Mk01", 0x00);
    struct Case {
        // Fields are type, subtype, manufacturer, flags and mask. Zero in one of the first three
        // matches whatever is registered, while the flags count just in the bits set in the mask:
        // with mask 0x20, flags 0x30 match and 0x10 do not.
        ComponentDescription want;
        std::vector<Component> found;
    } cases[] = {
        {{FourCC("tsta"), 0, 0, 0, 0}, {a, b}},
        {{FourCC("tsta"), FourCC("two "), 0, 0, 0}, {b}},
        {{0, FourCC("one "), FourCC("Mk01"), 0, 0}, {a, c}},
        {{FourCC("tsta"), 0, 0, 0x20, 0x20}, {b}},
        {{FourCC("tstc"), 0, 0, 0, 0}, {}},
    };
    for (auto& k : cases) {
        std::vector<Component> found;
        // A null start begins the search, and passing the last match continues after it. The loop
        // ends when null comes back.
        for (Component x = FindNextComponent(nullptr, &k.want); x != nullptr; x = FindNextComponent(x, &k.want)) {
            found.push_back(x);
        }
        // The vectors are compared in order, so matches must also come back in the order of
        // registration.
        EXPECT_EQ(found, k.found);
    }
    ASSERT_EQ(UnregisterComponent(b), noErr);
    // The second call must notice that the component is gone instead of acting on it again.
    EXPECT_EQ(UnregisterComponent(b), invalidComponentID);
    ComponentDescription any{FourCC("tsta"), 0, 0, 0, 0};
    EXPECT_EQ(FindNextComponent(nullptr, &any), a);
    EXPECT_EQ(FindNextComponent(a, &any), nullptr);
    EXPECT_EQ(RegisterComponent(nullptr, spyDispatch, 0, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(Registry, OpensCallsAndCloses)
{
    add("tsta", "one ", "Mk01");
    ComponentInstance ci = nullptr;
    ASSERT_EQ(OpenADefaultComponent(FourCC("tsta"), FourCC("one "), &ci), noErr);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(spy.lastSelf, ci);
    EXPECT_EQ(GetComponentInstanceStorage(ci), reinterpret_cast<Handle>(&spy));
    // The casts give the arguments the exact 32-bit type that spyAdd takes.
    EXPECT_EQ(CallComponent(ci, 1, int32_t(40), int32_t(2)), 42);
    EXPECT_EQ(CallComponent(ci, 1, int32_t(40)), paramErr) << "too few arguments";
    EXPECT_EQ(CallComponent(ci, 77), badComponentSelector);
    EXPECT_EQ(CloseComponent(ci), noErr);
    EXPECT_EQ(spy.closes, 1);
    // The closed instance is still passed in here, so the registry has to recognise that the value
    // no longer names an open instance.
    EXPECT_EQ(CallComponent(ci, 1, int32_t(1), int32_t(2)), badComponentInstance);
    // CloseComponent answers with the 16-bit OSErr, so the expected code is narrowed in the same
    // way before comparing.
    EXPECT_EQ(CloseComponent(ci), OSErr(badComponentInstance));
    EXPECT_EQ(OpenADefaultComponent(FourCC("none"), 0, &ci), invalidComponentID);
    // The variable still held the closed instance, so null here shows that a failed open clears
    // its output.
    EXPECT_EQ(ci, nullptr);
}

TEST_F(Registry, FailedOpenIsClosed)
{
    Component c = add("tsta", "one ", "Mk01");
    spy.openResult = memFullErr;
    // A non-null start value makes the later null check meaningful: the failed open has to write
    // the output.
    ComponentInstance ci = reinterpret_cast<ComponentInstance>(0x1);
    EXPECT_EQ(OpenAComponent(c, &ci), memFullErr);
    EXPECT_EQ(ci, nullptr);
    EXPECT_EQ(spy.opens, 1);
    // A component whose open failed still gets one close call, which is its chance to release what
    // it took before failing.
    EXPECT_EQ(spy.closes, 1);
}

TEST_F(Registry, InstancesOutliveUnregistering)
{
    Component c = add("tsta", "one ", "Mk01");
    ComponentInstance ci = OpenComponent(c);
    ASSERT_NE(ci, nullptr);
    // The test unregisters the component itself and checks the result, so the fixture's list is
    // emptied first to keep TearDown from doing it a second time.
    registered.clear();
    ASSERT_EQ(UnregisterComponent(c), noErr);
    // Unregistering stops new instances, while the one opened before keeps its dispatch function
    // and storage: the next call still adds 1 and 2 to 3.
    EXPECT_EQ(OpenComponent(c), nullptr);
    EXPECT_EQ(CallComponent(ci, 1, int32_t(1), int32_t(2)), 3);
    EXPECT_EQ(CloseComponent(ci), noErr);
}

TEST_F(Registry, DelegationPassesTheCallOn)
{
    add("tsta", "one ", "Mk01");
    ComponentInstance ci = OpenDefaultComponent(FourCC("tsta"), 0);
    ComponentParameters p{};
    p.what = 1;
    // The size counts arguments and not bytes: two here, for the two slots filled below. The
    // delegated call then adds 5 and 6 to 11.
    p.paramSize = 2;
    p.params[0] = 5;
    p.params[1] = 6;
    EXPECT_EQ(DelegateComponentCall(&p, ci), 11);
    EXPECT_EQ(DelegateComponentCall(&p, nullptr), badComponentInstance);
    CloseComponent(ci);
}

TEST_F(Registry, CallsOnOneInstanceAreSerialised)
{
    struct Counter {
        // Being static, it converts to the plain function pointer that registration takes, and its
        // state has to travel through the instance storage.
        static ComponentResult dispatch(ComponentParameters* params, Handle storage)
        {
            if (params->what == kComponentOpenSelect) {
                // The counter is static so that it outlives the open call that hands out its
                // address. Open resets it to zero.
                static int value;
                value = 0;
                SetComponentInstanceStorage(reinterpret_cast<ComponentInstance>(params->params[0]),
                                            reinterpret_cast<Handle>(&value));
                return noErr;
            }
            if (params->what == 1) {
                int* v = reinterpret_cast<int*>(storage);
                // Reading, yielding and writing back are separate steps on purpose. If two threads
                // both read 5, both would write 6 and the final total would be one short.
                const int seen = *v;
                std::this_thread::yield();
                *v = seen + 1;  // lost updates if two calls overlapped
                return *v;
            }
            return noErr;
        }
    };
    ComponentDescription cd{FourCC("tstc"), FourCC("cnt "), 0, 0, 0};
    Component c = RegisterComponent(&cd, Counter::dispatch, 0, nullptr, nullptr, nullptr);
    registered.push_back(c);
    ComponentInstance ci = OpenComponent(c);
    // Each call gives the processor up half-way, which lets any overlapping
    // call lose an update; on a loaded machine every such yield may wait for
    // other processes, so the calls are few enough to end in seconds there.
    std::vector<std::thread> threads;
    // Four threads with 250 calls make the 1000 that the final check expects.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([ci] {
            for (int i = 0; i < 250; ++i) {
                CallComponent(ci, 1);
            }
        });
    }
    // Joining comes before the counter is read and the instance closed, so no thread is still
    // inside a call at that point.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(*reinterpret_cast<int*>(GetComponentInstanceStorage(ci)), 1000);
    CloseComponent(ci);
}

TEST(ComponentResources, InProcessComponentsHaveNone)
{
    // The non-null start value shows that the failed lookup writes null and does not merely leave
    // the handle alone.
    Handle h = reinterpret_cast<Handle>(0x1);
    EXPECT_EQ(GetComponentResource(Component(nullptr), FourCC("cdci"), 256, &h), resNotFound);
    EXPECT_EQ(h, nullptr);
}

// The base decompressor drives its target through the sub-codec protocol.
struct Target {
    std::vector<int> calls;
    // Size of the per-band record that the target asks for in its initialize call; the base has to
    // provide the record.
    int32_t recordSize = 12;
    void* record = nullptr;
    ComponentResult drawResult = noErr;
    // Starts at a value that is neither noErr nor the draw error, so both expected results have to
    // come from an EndBand call.
    OSErr endResult = 1;
    // Instance to which targetDispatch passes the selectors it does not handle. It must be open
    // before such a call arrives.
    ComponentInstance base = nullptr;
};
Target* gTarget = nullptr;

// Plays the part of a concrete codec: it answers the sub-codec calls and delegates the rest to the
// base. The base in turn calls back into this function, since the test makes this component its
// target.
ComponentResult targetDispatch(ComponentParameters* params, Handle)
{
    gTarget->calls.push_back(params->what);
    switch (params->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
        return noErr;
    case kImageCodecInitializeSelect:
        reinterpret_cast<ImageSubCodecDecompressCapabilities*>(params->params[0])->decompressRecordSize =
            gTarget->recordSize;
        return noErr;
    case kImageCodecPreflightSelect:
        // Written through the capabilities pointer of the caller's own parameters, which is how
        // the test sees 32 in its local structure.
        reinterpret_cast<CodecDecompressParams*>(params->params[0])->capabilities->wantedPixelSize = 32;
        return noErr;
    case kImageCodecBeginBandSelect:
        gTarget->record = reinterpret_cast<ImageSubCodecDecompressRecord*>(params->params[1])->userDecompressRecord;
        return noErr;
    case kImageCodecDrawBandSelect:
        return gTarget->drawResult;
    case kImageCodecEndBandSelect:
        // The second parameter carries the result of the band, so the target learns whether
        // drawing succeeded.
        gTarget->endResult = OSErr(params->params[1]);
        return noErr;
    default:
        // Everything else goes to the base, as a codec does.
        return DelegateComponentCall(params, gTarget->base);
    }
}

TEST(BaseDecompressor, DrivesItsTarget)
{
    Target target;
    gTarget = &target;
    ASSERT_NE(RegisterBaseImageDecompressorComponent(), nullptr);
    EXPECT_EQ(RegisterBaseImageDecompressorComponent(), RegisterBaseImageDecompressorComponent());
    ComponentDescription cd{FourCC("imdc"), FourCC("tgt "), 0, 0, 0};
    Component c = RegisterComponent(&cd, targetDispatch, 0, nullptr, nullptr, nullptr);
    ComponentInstance ci = OpenComponent(c);
    ASSERT_EQ(OpenADefaultComponent(FourCC("imdc"), FourCC("base"), &target.base), noErr);
    // Without a target the base would have no codec to call. A frame then goes from the target to
    // the base by delegation, and back to the target while the first call is still in progress, so
    // an instance must accept nested calls from the same thread.
    ASSERT_EQ(ComponentSetTarget(target.base, ci), noErr);
    EXPECT_EQ(CallComponentCanDo(target.base, kImageCodecBandDecompressSelect), 1);
    EXPECT_EQ(CallComponentCanDo(target.base, kImageCodecGetSimilaritySelect), 0);

    CodecCapabilities caps{};
    CodecDecompressParams p{};
    p.capabilities = &caps;
    ASSERT_EQ(ImageCodecPreDecompress(ci, &p), noErr);
    EXPECT_EQ(caps.wantedPixelSize, 32);
    ASSERT_EQ(ImageCodecBandDecompress(ci, &p), noErr);
    // The record pointer arrives in BeginBand, which shows that the base provided memory after
    // learning the size.
    ASSERT_NE(target.record, nullptr);
    EXPECT_EQ(target.endResult, noErr);
    target.drawResult = codecBadDataErr;
    EXPECT_EQ(ImageCodecBandDecompress(ci, &p), codecBadDataErr);
    EXPECT_EQ(target.endResult, codecBadDataErr) << "EndBand hears how the band went";

    const std::vector<int> protocol{kImageCodecPreDecompressSelect, kImageCodecInitializeSelect,
                                    kImageCodecPreflightSelect,     kImageCodecBandDecompressSelect,
                                    kImageCodecBeginBandSelect,     kImageCodecDrawBandSelect,
                                    kImageCodecEndBandSelect};
    // The first logged call is the open, so comparing starts at index 1. Seven calls follow, up to
    // the end of the first band; the second, failing band is left out of the comparison.
    EXPECT_EQ(std::vector<int>(target.calls.begin() + 1, target.calls.begin() + 1 + long(protocol.size())), protocol)
        << "initialised once, then one band per frame";

    // Closing goes through targetDispatch as well, so the target pointer stays set until both
    // instances are closed.
    CloseComponent(target.base);
    CloseComponent(ci);
    UnregisterComponent(c);
    gTarget = nullptr;
}

}  // namespace
