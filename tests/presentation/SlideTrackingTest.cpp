// Slide tracking against the stand-in presentation application's answers,
// delivered in memory: the watchers and their slide memory, the Keynote and
// PowerPoint requests, the choice by window order, the poller with its writer
// and the three stream files, read back by the exporter's stream reader.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VyrCapture/Source/AppleEventInterface.h"
#include "VyrCapture/Source/PollingInput.h"
#include "VyrCapture/Source/PresentationDataPoller.h"
#include "VyrCapture/Source/PresentationDataWriter.h"
#include "VyrCapture/Source/PresentationWatcher.h"
#include "VyrCapture/Source/SlideRequest.h"
#include "foundation/Clock.h"
#include "platform/display/X11WindowsMemory.h"
#include "platform/presentation/EventTransport.h"
#include "platform/presentation/Processes.h"
#include "tests/presentation/SlideTestSupport.h"
#include "tests/support/Held.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tools/presentation-standin/StandIn.h"

using namespace VyrCapture;
using OstrelTest::Held;
using PlatformPresentation::MemoryEventTransport;
using StandIn::Presentation;
using StandIn::Style;

namespace {

// The process id is the one key that ties an application together across the in-memory process
// list, the event transport and the window list, so a test must use the same id in all three. It
// comes back from a process lookup as the low half of a ProcessSerialNumber.
const uint32_t kKeynotePid = 501;
const uint32_t kPowerPointPid = 502;

// The expected texts below follow from this deck's order, so a change here reaches many tests.
// Slides count from 1: "Welcome" is 1, the untitled slide with a picture 2, "Numbers" 3, the
// skipped one 4 and the last untitled one 5. Slides 2, 4 and 5 have no notes, and slide 3 has a
// table with one empty cell but no plain text line.
const char* const kDeck = "title: Welcome\n"
                          "text: First point\n"
                          "text: Second point\n"
                          "notes: Say hello\n"
                          "---\n"
                          "text: A slide without a title\n"
                          "picture\n"
                          "---\n"
                          "title: Numbers\n"
                          "table: a | b\n"
                          "table:   | d\n"
                          "wordart: Big words\n"
                          "notes: first note\n"
                          "notes: second note\n"
                          "---\n"
                          "title: Skipped\n"
                          "skipped\n"
                          "---\n"
                          "text: No title here either\n";

// The in-memory process list, event transport and window list, with
// applications that answer through stand-in presentations.
class MemoryPlatform {
public:
    MemoryPlatform()
        : processes(std::make_shared<PlatformPresentation::MemoryProcessCatalog>()),
          transport(std::make_shared<MemoryEventTransport>()),
          windows(std::make_shared<PlatformDisplay::MemoryWindowList>())
    {
        // The three sources are set through free functions, not held per watcher or poller, so two
        // MemoryPlatform objects alive at once would compete for the same settings. Tests declare
        // the platform before the recording, which makes the recording go away first.
        PlatformPresentation::setProcessCatalog(processes);
        PlatformPresentation::setTransport(transport);
        PlatformDisplay::setWindowListSource(windows);
    }
    ~MemoryPlatform()
    {
        // Undoes the constructor's three settings, so that the lists of one test don't stay in
        // place for the next. Tests that loop over cases rely on this, as they build a new
        // platform in each round.
        PlatformPresentation::setProcessCatalog(nullptr);
        PlatformPresentation::setTransport(nullptr);
        PlatformDisplay::setWindowListSource(nullptr);
    }

    // Runs an application answering like the presentation, with a window in
    // front of the others when `window` is set.
    void run(uint32_t pid, const std::string& name, Presentation* presentation, bool window = true)
    {
        // With `window` false the application is known by name and answers events but is missing
        // from the window list, the state in which it must not be chosen. The presentation is kept
        // as a plain pointer, so it has to live as long as events may still arrive.
        processes->add(pid, name);
        answer(pid, presentation->style(), answering(presentation));
        if (window) {
            front(pid);
        }
    }

    // An application answering like the presentation.
    static MemoryEventTransport::Application answering(Presentation* presentation)
    {
        // Two results are kept apart here. What the presentation returns goes to answerEvent,
        // while the transport gets noErr, meaning that the event was delivered. A test that wants
        // a failed delivery, such as a time-out, returns its error from the application itself.
        return [presentation](const AEValue& event, AEValue* answer) {
            PlatformPresentation::answerEvent(event, answer, [presentation](const AppleEvent* e, AppleEvent* r) {
                return presentation->answer(e, r);
            });
            return OSErr(noErr);
        };
    }

    // Lets a test answer the application's events itself.
    void answer(uint32_t pid, Style style, MemoryEventTransport::Application application)
    {
        // A Keynote application is registered twice, by process id and by its signature, and both
        // entries run the same function. A PowerPoint one is reachable by process id alone.
        transport->addProcess(pid, application);
        if (style == Style::Keynote) {
            transport->addSignature(FourCC("keyn"), application);
        }
    }

    void quit(uint32_t pid)
    {
        processes->remove(pid);
        transport->remove(pid);
        // setWindows takes the complete list, so the windows of the other processes are copied in
        // their old order and handed over again. An id without any window leaves the list as it
        // was.
        std::vector<PlatformDisplay::WindowListEntry> left;
        for (const auto& w : m_order) {
            if (w.ownerPID != static_cast<int32_t>(pid)) {
                left.push_back(w);
            }
        }
        m_order = left;
        windows->setWindows(m_order);
    }

    // Puts a window of the process in front of every other window.
    void front(uint32_t pid)
    {
        // Older entries of the same process are dropped while the rest are copied behind the new
        // one, so a process has at most one window from here. With the order 501, 502 a call for
        // 502 gives 502, 501. A process that had no window yet gets its first one this way.
        std::vector<PlatformDisplay::WindowListEntry> order;
        PlatformDisplay::WindowListEntry entry;
        entry.ownerPID = static_cast<int32_t>(pid);
        entry.bounds = CGRectMake(0, 0, 100, 100);
        order.push_back(entry);
        for (const auto& w : m_order) {
            if (w.ownerPID != entry.ownerPID) {
                order.push_back(w);
            }
        }
        m_order = order;
        windows->setWindows(m_order);
    }

    // A window of another program in front.
    void otherWindowInFront()
    {
        PlatformDisplay::WindowListEntry entry;
        // No test adds a process with this id to the process list, so the window belongs to no
        // candidate. Repeated calls pile up further entries, and front() leaves them in place
        // behind the new window.
        entry.ownerPID = 9999;
        m_order.insert(m_order.begin(), entry);
        windows->setWindows(m_order);
    }

    // Public so that tests can go around run(): adding a name without an application behind it, or
    // reading the transport's exchange count and last time-out.
    std::shared_ptr<PlatformPresentation::MemoryProcessCatalog> processes;
    std::shared_ptr<MemoryEventTransport> transport;
    std::shared_ptr<PlatformDisplay::MemoryWindowList> windows;

private:
    // Front-most window first. This is the master copy: front(), quit() and otherWindowInFront()
    // change it and then pass it on whole, so a direct call of setWindows would be undone by the
    // next of them.
    std::vector<PlatformDisplay::WindowListEntry> m_order;
};

// The object an event asks for, as a path of the stand-in's steps
// ("prop:vers", "indx:docu/ID:KnSd/prop:titl", ...).
std::string askedPath(const AEValue& event)
{
    // A descriptor that merely points at the caller's event, which is why the const has to be cast
    // away and why `view` is never disposed. The extracted `object` is a descriptor of its own and
    // is disposed below.
    AEDesc view{event.type, const_cast<AEValue*>(&event)};
    AEDesc object;
    AEGetParamDesc(&view, keyDirectObject, typeWildCard, &object);
    std::string path;
    // The indices and the character range are read but thrown away. A path therefore names the
    // kind of query and not the slide or shape: asking for slide 1 and for slide 3 both give
    // "indx:pSLD" at that step.
    std::vector<int32_t> args;
    StandIn::CharacterRange range;
    StandIn::specifierPath(&object, &path, &args, &range);
    AEDisposeDesc(&object);
    return path;
}

using SlideTest::readTexts;
using SlideTest::textsOf;

// Stands for ten paused seconds, a value large enough to tell a corrected record time from an
// uncorrected one: a slide seen at 100.0 is recorded at 90.0.
class FixedOffset : public PollerTimeOffsetProvider {
public:
    double offset() const override { return 10.0; }
};

// A poller with its writer on a temporary folder, polled and written by hand.
class SlideRecording {
public:
    SlideRecording()
        : dir("slide-tracking"), poller(new PresentationDataPoller()),
          writer(new PresentationDataWriter(dir.path(), "/slideTitles.dat", "/slideTexts.dat", "/slideNotes.dat"))
    {
        // The writer and the offset are attached before any poll, and startCapture comes last, so
        // the stream files exist when the first slide is handed over. Nothing runs by itself here;
        // a test decides when each poll and write happens.
        poller->setCaptureHandler(writer.get());
        poller->setTimeOffsetProvider(&offset);
        writer->startCapture();
    }

    // One poll, then the write step for the slot it filled (if any).
    void poll()
    {
        // The clock is read on both sides of the poll to bound the slide's time. If the poll runs
        // from 100.0 to 100.2, the slot must hold a time between 90.0 and 90.2 after the offset of
        // 10.
        const double before = systemClock()->now();
        poller->poll(30.0);
        const double after = systemClock()->now();
        // A negative index means that there is no slot to look at. A slot that isn't full has
        // nothing waiting for the writer, as after a poll that found no new slide, so write() is
        // called just when there is something to take.
        const int last = poller->ring()->lastRead();
        PresentationDataPoller::SlotType* slot = last >= 0 ? poller->ring()->at(last) : nullptr;
        if (slot != nullptr && slot->handover.isFull()) {
            // Record times are the slide's time less the paused seconds.
            EXPECT_GE(slot->time, before - 10.0);
            EXPECT_LE(slot->time, after - 10.0);
            poller->write();
        }
    }
    void polls(int n)
    {
        for (int i = 0; i < n; ++i) {
            poll();
        }
    }

    void stop() { writer->stopCapture(); }
    // The file is opened and parsed anew on each call, so a test may look at the records in the
    // middle of a capture as well as after stop().
    std::vector<SlideTest::TextRecord> titles() { return readTexts(dir.file("slideTitles.dat")); }
    std::vector<SlideTest::TextRecord> texts() { return readTexts(dir.file("slideTexts.dat")); }
    std::vector<SlideTest::TextRecord> notes() { return readTexts(dir.file("slideNotes.dat")); }

    // The order of these fields matters. The writer is built from the folder's path, so `dir`
    // comes first, and destruction in reverse order lets the offset outlive the poller that points
    // to it.
    OstrelTest::TempDir dir;
    FixedOffset offset;
    Held<PresentationDataPoller> poller;
    Held<PresentationDataWriter> writer;
};

using Texts = std::vector<std::string>;

// A poller with its writer in a running polling input of its own.
class SlideInput {
public:
    // Takes over the poller passed in, so a test can supply a subclass that watches the calls made
    // to it. Polling starts inside this constructor: applications and windows must be set up
    // before, or the first polls find nothing.
    explicit SlideInput(PresentationDataPoller* slidePoller)
        : dir("slide-input"), input(new PollingInput(100.0)), poller(slidePoller),
          writer(new PresentationDataWriter(dir.path(), "/slideTitles.dat", "/slideTexts.dat", "/slideNotes.dat"))
    {
        // The handler is attached and the writer started before the input starts, because a slide
        // may be delivered as soon as the polling thread runs. The tests end in the opposite
        // order, input first and writer second, so no slide arrives at a stopped writer.
        poller->setCaptureHandler(writer.get());
        input->addPoller(poller.get());
        input->prepareCapture();
        writer->startCapture();
        input->startCapture();
    }

    // The writer flushes each record, so a file shows it as soon as it is written.
    Texts recorded(const char* name) { return textsOf(readTexts(dir.file(name))); }

    OstrelTest::TempDir dir;
    Held<PollingInput> input;
    Held<PresentationDataPoller> poller;
    Held<PresentationDataWriter> writer;
};

}  // namespace

// ---------------------------------------------------------------------------
// Slide memory and process lookup

TEST(PresentationWatcher, SlideMemoryRemembersNumbersAndIds)
{
    // A slide number counts as new when it differs from the remembered one and is also a real
    // slide. For numbers 0 is no slide, while for Keynote's IDs 0 is one and -1 is not. The value
    // is remembered in either case, and clearing forgets it.
    Held<PresentationWatcher> watcher(new PowerpointWatcher());
    EXPECT_FALSE(watcher->isDifferentSlideNumber(0)) << "0 is remembered but is no slide";
    EXPECT_FALSE(watcher->isDifferentSlideNumber(0));
    EXPECT_TRUE(watcher->isDifferentSlideNumber(3));
    EXPECT_FALSE(watcher->isDifferentSlideNumber(3));
    watcher->clearFirstSlideIsSet();
    EXPECT_TRUE(watcher->isDifferentSlideNumber(3)) << "the same slide counts again after clearing";

    Held<PresentationWatcher> keynote(new KeynoteWatcher());
    EXPECT_TRUE(keynote->isDifferentSlideId(0)) << "a new ID 0 is a slide";
    EXPECT_FALSE(keynote->isDifferentSlideId(0));
    EXPECT_FALSE(keynote->isDifferentSlideId(-1)) << "different, but no slide";
    EXPECT_FALSE(keynote->isDifferentSlideId(-1));
    // Cleared twice in a row to show that clearing an already empty memory changes nothing: 7
    // still counts as new afterwards. The single clear that follows makes the same 7 count once
    // more.
    keynote->clearFirstSlideIsSet();
    keynote->clearFirstSlideIsSet();
    EXPECT_TRUE(keynote->isDifferentSlideId(7));
    keynote->clearFirstSlideIsSet();
    EXPECT_TRUE(keynote->isDifferentSlideId(7));
}

TEST(PresentationWatcher, FindsItsApplicationByItsExactName)
{
    MemoryPlatform platform;
    Held<PresentationWatcher> keynote(new KeynoteWatcher());
    Held<PresentationWatcher> powerpoint(new PowerpointWatcher());
    // Near misses: a different first letter case, a different case inside the name, and a longer
    // name starting with the right one. None may match, so the lookup can't ignore case or compare
    // a prefix.
    platform.processes->add(10, "keynote");
    platform.processes->add(11, "Microsoft Powerpoint");
    platform.processes->add(12, "Keynote2");
    ProcessSerialNumber psn{0, 0};
    EXPECT_FALSE(keynote->findProcess(&psn));
    EXPECT_FALSE(powerpoint->findProcess(&psn));
    platform.processes->add(13, "Microsoft PowerPoint");
    platform.processes->add(14, "Keynote");
    ASSERT_TRUE(keynote->findProcess(&psn));
    // The process id travels in the low half of the serial number, so 14 shows that the entry
    // added last was found and not the "keynote" with id 10 or the "Keynote2" with id 12.
    EXPECT_EQ(psn.lowLongOfPSN, 14u);
    ASSERT_TRUE(powerpoint->findProcess(&psn));
    EXPECT_EQ(psn.lowLongOfPSN, 13u);
}

TEST(PresentationWatcher, AShortOrATypeDirectObjectGivesNoString)
{
    // `text` tells whether a string is expected. A 16-bit integer and a type code yield none
    // although the call itself succeeds, while a 32-bit integer becomes its decimal digits.
    // Callers therefore have to test the string for null as well as the returned error.
    struct Case {
        DescType type;
        std::vector<uint8_t> data;
        bool text;
    };
    const int16_t shortValue = 12;
    const uint32_t typeValue = FourCC("prop");
    const int32_t longValue = 12;
    const Case cases[] = {
        {typeSInt16,
         {reinterpret_cast<const uint8_t*>(&shortValue), reinterpret_cast<const uint8_t*>(&shortValue) + 2},
         false},
        {typeType,
         {reinterpret_cast<const uint8_t*>(&typeValue), reinterpret_cast<const uint8_t*>(&typeValue) + 4},
         false},
        {typeSInt32,
         {reinterpret_cast<const uint8_t*>(&longValue), reinterpret_cast<const uint8_t*>(&longValue) + 4},
         true},
        {typeChar, {'h', 'i'}, true},
    };
    for (const Case& c : cases) {
        AppleEvent reply;
        AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply);
        AEPutParamPtr(&reply, keyDirectObject, c.type, c.data.data(), static_cast<Size>(c.data.size()));
        // The reply is disposed right after the event is built from it and before the text is
        // read, so the event must not depend on the caller's descriptor.
        ConcreteAppleEvent event(&reply);
        AEDisposeDesc(&reply);
        CFStringRef text = nullptr;
        EXPECT_EQ(event.getStringValue(&text), noErr) << "it can be read as text";
        EXPECT_EQ(text != nullptr, c.text);
        // The string belongs to the caller and has to be released, but CFRelease must not be given
        // null, which is what the first two cases produce.
        if (text != nullptr) {
            EXPECT_EQ(utf8Text(text), c.type == typeChar ? "hi" : "12");
            CFRelease(text);
        }
    }
}

TEST(PresentationWatcher, ALongTextIsReadWhole)
{
    // Makes 200,000 bytes that are 100,000 UTF-16 units; the last character adds four bytes and
    // two units. Byte count and unit count thus differ widely, and a length taken in the wrong
    // unit would cut the text or read past it.
    std::string accented;
    for (int i = 0; i < 100000; ++i) {
        accented += "\xC3\xA9";  // two UTF-8 bytes, one UTF-16 unit
    }
    accented += "\xF0\x9F\x98\x80";  // a character of two UTF-16 units
    // ASCII text takes twice its bytes as UTF-16: more than the whole reply.
    const std::string ascii(100000, 'a');
    for (const std::string& text : {accented, ascii}) {
        AppleEvent reply;
        AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply);
        AEPutParamPtr(&reply, keyDirectObject, typeChar, text.data(), static_cast<Size>(text.size()));
        ConcreteAppleEvent event(&reply);
        AEDisposeDesc(&reply);
        CFStringRef read = nullptr;
        // These two checks end the test on failure, because the comparison below needs a real
        // string to convert.
        ASSERT_EQ(event.getStringValue(&read), noErr);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(utf8Text(read), text);
        CFRelease(read);
    }
}

TEST(PresentationWatcher, EveryFormatStringBuildsWithItsArguments)
{
    // `arguments` is the number of values the caller must pass with the format. Each "@" in a
    // format takes one value from the variable argument list, and the compiler can't check that,
    // so a wrong count would show up just at run time.
    struct Case {
        const char* format;
        int arguments;
    };
    typedef PowerpointSlideRequest P;
    typedef KeynoteSlideRequest K;
    const Case cases[] = {
        {K::playingFormatString(), 0},
        {K::currentSlideIdFormatString(), 0},
        {K::skippedFormatString(), 1},
        {K::titleFormatString(), 1},
        {K::bodyFormatString(), 1},
        {K::notesFormatString(), 1},
        {P::currentSlideNumberFormatString(), 0},
        {P::slideIDFormatString(), 1},
        {P::versionFormatString(), 0},
        {P::shapeCountFormatString(), 1},
        {P::shapeTypeFormatString(), 2},
        {P::shapeHasTextFormatString(), 2},
        {P::shapePlaceholderFormatString(), 2},
        {P::shapeTextFormatString(true), 2},
        {P::shapeTextFormatString(false), 2},
        {P::wordArtTextFormatString(), 2},
        {P::tableRowCountFormatString(), 2},
        {P::tableColumnCountFormatString(), 2},
        {P::tableCellHasTextFormatString(), 4},
        {P::tableCellValueFormatString(true), 4},
        {P::tableCellValueFormatString(false), 4},
        {P::noteCountFormatString(), 1},
        {P::noteHasTextFormatString(), 2},
        {P::noteTextFormatString(true), 2},
        {P::noteTextFormatString(false), 2},
        {P::hyperlinkAddressFormatString(), 2},
        {P::hyperlinkAddressForTextRangeFormatString(), 2},
    };
    // Guards the table's length: whoever adds or removes a row has to change this number too,
    // which keeps a row from being dropped unnoticed.
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), 27u);
    for (const Case& c : cases) {
        // Counts the placeholders before the format is used. Four integers are passed to the build
        // call whatever the format needs; surplus ones are ignored, but a fifth "@" would read an
        // argument that was never passed.
        int ats = 0;
        for (const char* p = c.format; *p != '\0'; ++p) {
            ats += *p == '@';
        }
        EXPECT_EQ(ats, c.arguments) << c.format;
        // A target is required to build an event, but this one is never sent, so no process with
        // that id has to exist.
        const ProcessSerialNumber psn{0, 1};
        AppleEvent event;
        AEBuildError error{};
        EXPECT_EQ(AEBuildAppleEvent(kAECoreSuite, kAEGetData, typeProcessSerialNumber, &psn, sizeof(psn),
                                    kAutoGenerateReturnID, 0, &event, &error, c.format, 1, 2, 3, 4),
                  noErr)
            << c.format << " at " << error.fErrorPos;
        // A format may build without an error and still lack the part that names what is wanted.
        // The direct object must be there and must be an object specifier.
        AEDesc object;
        EXPECT_EQ(AEGetParamDesc(&event, keyDirectObject, typeWildCard, &object), noErr);
        EXPECT_EQ(object.descriptorType, typeObjectSpecifier);
        AEDisposeDesc(&object);
        AEDisposeDesc(&event);
    }
}

// ---------------------------------------------------------------------------
// The current application

TEST(PresentationDataPoller, ChoosesTheApplicationOfTheFrontMostWindowAndNeverOneWithoutWindow)
{
    MemoryPlatform platform;
    // Neither presentation is playing in this test, so the choice rests on the processes and the
    // window order and not on a running show.
    Presentation keynote(StandIn::parseDeck(kDeck), Style::Keynote, "");
    Presentation powerpoint(StandIn::parseDeck(kDeck), Style::PowerPoint, "14.0");
    Held<PresentationDataPoller> poller(new PresentationDataPoller());
    EXPECT_EQ(poller->findCurrentWatcher(), nullptr) << "nothing runs";

    platform.run(kKeynotePid, "Keynote", &keynote, false);
    EXPECT_EQ(poller->findCurrentWatcher(), nullptr) << "the only application has no window";
    platform.otherWindowInFront();
    EXPECT_EQ(poller->findCurrentWatcher(), nullptr);

    platform.run(kPowerPointPid, "Microsoft PowerPoint", &powerpoint);
    // The first watcher is Keynote's and the second PowerPoint's, as the following steps show. At
    // this point the window order is 502, 9999.
    EXPECT_EQ(poller->findCurrentWatcher(), poller->watchers()[1]);
    platform.front(kKeynotePid);
    EXPECT_EQ(poller->findCurrentWatcher(), poller->watchers()[0]);
    // The order is now 9999, 501, 502, 9999. The foreign window is passed over and Keynote's comes
    // next. Once Keynote quits, 9999, 502, 9999 is left, and the same rule leads to PowerPoint.
    platform.otherWindowInFront();
    EXPECT_EQ(poller->findCurrentWatcher(), poller->watchers()[0]) << "the nearest window of a candidate counts";
    platform.quit(kKeynotePid);
    EXPECT_EQ(poller->findCurrentWatcher(), poller->watchers()[1]);
}

// ---------------------------------------------------------------------------
// Recording slides

TEST(SlideRecording, NoPresentationApplicationLeavesTheHeadersOnly)
{
    MemoryPlatform platform;
    SlideRecording recording;
    recording.polls(5);
    recording.stop();
    for (const char* name : {"slideTitles.dat", "slideTexts.dat", "slideNotes.dat"}) {
        // Starting the writer creates the three files even if no slide ever comes. A size above 20
        // would mean that some record followed the header, for instance an empty text written for
        // no slide.
        EXPECT_EQ(std::filesystem::file_size(recording.dir.file(name)), 20u) << name;
    }
}

TEST(SlideRecording, KeynoteSlidesAreWrittenOnceWhenTheyComeOnScreen)
{
    MemoryPlatform platform;
    Presentation keynote(StandIn::parseDeck(kDeck), Style::Keynote, "");
    platform.run(kKeynotePid, "Keynote", &keynote);
    SlideRecording recording;
    recording.polls(3);
    EXPECT_TRUE(recording.titles().empty()) << "no slide show yet";
    // Three polls on one slide must give one record. The expected lists below can be followed step
    // by step: Welcome from here, Numbers after the second next(), Welcome for go(1) and Welcome
    // for the new show.
    keynote.play();
    recording.polls(3);
    keynote.next();  // no title: not written, but remembered
    recording.polls(2);
    keynote.next();
    recording.poll();
    keynote.next();  // skipped: not written
    recording.polls(2);
    keynote.go(1);  // going back is a change
    recording.poll();
    keynote.stop();
    // This poll between stop and play is needed: it lets the watcher notice that no show is
    // running and forget its slide. Without it, slide 1 would follow slide 1 and look unchanged.
    recording.poll();
    keynote.play();  // a new show writes its first slide again
    recording.poll();
    recording.stop();

    EXPECT_EQ(textsOf(recording.titles()), (Texts{"Welcome", "Numbers", "Welcome", "Welcome"}));
    // Three texts stand against four titles because "Numbers" has no body text in Keynote's
    // answers. An empty part leaves no record, so the streams can't be matched by index, only by
    // time.
    EXPECT_EQ(textsOf(recording.texts()),
              (Texts{"First point\nSecond point", "First point\nSecond point", "First point\nSecond point"}));
    EXPECT_EQ(textsOf(recording.notes()), (Texts{"Say hello", "first note\nsecond note", "Say hello", "Say hello"}));
    // The records of one slide carry the same time.
    const auto titles = recording.titles();
    const auto notes = recording.notes();
    // Titles and notes can be compared by index here because both slides recorded in this test
    // have notes. The size check stops the test before the loop could read past the shorter list.
    ASSERT_EQ(titles.size(), notes.size());
    for (std::size_t i = 0; i < titles.size(); ++i) {
        EXPECT_EQ(titles[i].time, notes[i].time);
        if (i > 0) {
            EXPECT_GT(titles[i].time, titles[i - 1].time);
        }
    }
}

TEST(SlideRecording, PowerPointSlidesGiveTheirShapesTextsInOrderAndAnEmptyTitleWithoutOne)
{
    MemoryPlatform platform;
    Presentation powerpoint(StandIn::parseDeck(kDeck), Style::PowerPoint, "14.0");
    platform.run(kPowerPointPid, "Microsoft PowerPoint", &powerpoint);
    SlideRecording recording;
    recording.polls(2);
    EXPECT_TRUE(recording.titles().empty()) << "no slide show yet";
    powerpoint.play();
    recording.polls(3);
    // Goes through the skipped slide as well, since next() moves on to it. Unlike Keynote's,
    // PowerPoint's skipped slide is recorded when it is shown.
    for (int slide = 2; slide <= 5; ++slide) {
        powerpoint.next();
        recording.polls(2);
    }
    recording.stop();
    // An untitled slide still gets a title record, an empty one, so the titles mark each of the
    // five slide changes. In the texts each piece ends with a newline, and the empty table cell of
    // "Numbers" adds no line: a, b, d and then the word art.
    EXPECT_EQ(textsOf(recording.titles()), (Texts{"Welcome", "", "Numbers", "Skipped", ""}));
    EXPECT_EQ(textsOf(recording.texts()), (Texts{"First point\nSecond point\n", "A slide without a title\n",
                                                 "a\nb\nd\nBig words\n", "No title here either\n"}));
    EXPECT_EQ(textsOf(recording.notes()), (Texts{"Say hello\n", "first note\nsecond note\n"}));
    const auto titles = recording.titles();
    const auto texts = recording.texts();
    // Slide 4 has a title but no text, so from there on the indices part: the fourth text belongs
    // to the fifth title. The shared time is what links them.
    EXPECT_EQ(texts[1].time, titles[1].time);
    EXPECT_EQ(texts[3].time, titles[4].time);
}

TEST(SlideRecording, PowerPointVersionElevenIsAskedForTheFirst255Characters)
{
    const std::string longText(300, 'x');
    // "1.1" is there to catch a loose comparison: it begins with a 1 but is not version 11, so it
    // must be asked for the full text like "12.2".
    for (const char* version : {"11.5", "12.2", "1.1"}) {
        MemoryPlatform platform;
        Presentation powerpoint(StandIn::parseDeck("title: " + longText + "\nnotes: " + longText + "\n"),
                                Style::PowerPoint, version);
        powerpoint.play();
        platform.run(kPowerPointPid, "Microsoft PowerPoint", &powerpoint);
        SlideRecording recording;
        recording.poll();
        recording.stop();
        // The search is tied to position 0 and thus tests for the prefix "11.". The text is longer
        // than the limit on purpose, 300 against 255; a notes record ends up one character longer
        // because the newline is added after the cut.
        const std::size_t expected = std::string(version).rfind("11.", 0) == 0 ? 255u : 300u;
        ASSERT_EQ(recording.titles().size(), 1u) << version;
        EXPECT_EQ(recording.titles()[0].text, std::string(expected, 'x')) << version;
        EXPECT_EQ(recording.notes()[0].text, std::string(expected, 'x') + "\n") << version;
    }
}

TEST(SlideRecording, TheFrontApplicationIsRecordedAndEachRemembersItsOwnSlide)
{
    MemoryPlatform platform;
    Presentation keynote(StandIn::parseDeck(kDeck), Style::Keynote, "");
    Presentation powerpoint(StandIn::parseDeck("title: PowerPoint one\n---\ntitle: PowerPoint two\n"),
                            Style::PowerPoint, "14.0");
    keynote.play();
    powerpoint.play();
    platform.run(kPowerPointPid, "Microsoft PowerPoint", &powerpoint);
    // Keynote is started second, which puts its window in front of PowerPoint's. Both shows are
    // already playing, so the window order alone decides which one a poll records.
    platform.run(kKeynotePid, "Keynote", &keynote);
    SlideRecording recording;
    recording.polls(2);  // Keynote is in front
    platform.front(kPowerPointPid);
    recording.polls(2);
    // Switching back must not record "Welcome" again: each watcher keeps its own remembered slide,
    // and losing the front position doesn't clear it. A memory shared by both would take this
    // switch for a change.
    platform.front(kKeynotePid);
    recording.polls(2);  // the slide Keynote showed before: no change
    keynote.go(3);
    recording.poll();
    platform.front(kPowerPointPid);
    powerpoint.next();
    recording.poll();
    recording.stop();
    EXPECT_EQ(textsOf(recording.titles()), (Texts{"Welcome", "PowerPoint one", "Numbers", "PowerPoint two"}));
}

TEST(SlideRecording, AnApplicationThatQuitsAndComesBackShowsItsFirstSlideAgain)
{
    MemoryPlatform platform;
    Presentation powerpoint(StandIn::parseDeck(kDeck), Style::PowerPoint, "14.0");
    powerpoint.play();
    platform.run(kPowerPointPid, "Microsoft PowerPoint", &powerpoint);
    SlideRecording recording;
    recording.polls(2);
    // The polls without the application let its watcher forget the slide. It then returns under
    // another process id, still showing slide 1, so the second "Welcome" comes from the cleared
    // memory and a fresh process lookup, not from a slide change.
    platform.quit(kPowerPointPid);
    recording.polls(2);
    platform.run(kPowerPointPid + 1, "Microsoft PowerPoint", &powerpoint);
    recording.polls(2);
    recording.stop();
    EXPECT_EQ(textsOf(recording.titles()), (Texts{"Welcome", "Welcome"}));
}

TEST(SlideRecording, BadAnswersRecordNothingAndPollingGoesOn)
{
    struct Case {
        const char* what;
        std::function<OSErr(const AEValue& event, AEValue* answer)> application;
    };
    // An answer with the given direct object, or a broken one.
    auto answering = [](std::function<void(AppleEvent * reply)> fill) {
        // `fill` is captured by value at both levels, because the returned function is called long
        // after this helper has ended.
        return [fill](const AEValue& event, AEValue* answer) {
            PlatformPresentation::answerEvent(event, answer, [fill](const AppleEvent*, AppleEvent* reply) {
                fill(reply);
                return OSErr(noErr);
            });
            return OSErr(noErr);
        };
    };
    const Case cases[] = {
        {"garbage",
         [](const AEValue&, AEValue* answer) {
             // Written straight into the answer, so not even the outer form of a reply is there.
             // The cases built by the helper have a proper reply with an unsuitable content, and
             // the last two have no reply at all.
             answer->type = FourCC("junk");
             answer->data = {1, 2, 3};
             return OSErr(noErr);
         }},
        {"wrong type", answering([](AppleEvent* reply) { AEPutParamPtr(reply, keyDirectObject, typeChar, "x", 1); })},
        {"a boolean", answering([](AppleEvent* reply) {
             const uint8_t yes = 1;
             AEPutParamPtr(reply, keyDirectObject, typeBoolean, &yes, 1);
         })},
        {"an error", answering([](AppleEvent* reply) {
             // The standard error number for "no such object", delivered inside a proper reply.
             // The transfer itself succeeds, so the failure can be found only by looking at the
             // reply's error parameter.
             const int32_t err = -1728;
             AEPutParamPtr(reply, keyErrorNumber, typeSInt32, &err, 4);
         })},
        {"no answer in time", [](const AEValue&, AEValue*) { return errAETimeout; }},
        {"gone", [](const AEValue&, AEValue*) { return procNotFound; }},
    };
    for (const Case& c : cases) {
        for (Style style : {Style::Keynote, Style::PowerPoint}) {
            MemoryPlatform platform;
            const uint32_t pid = style == Style::Keynote ? kKeynotePid : kPowerPointPid;
            platform.processes->add(pid, style == Style::Keynote ? "Keynote" : "Microsoft PowerPoint");
            platform.answer(pid, style, c.application);
            platform.front(pid);
            SlideRecording recording;
            recording.polls(3);
            // At least one exchange per poll is the proof that a bad answer doesn't make the
            // poller give up on the application. Without it, the empty files below could also come
            // from polls that asked nothing.
            EXPECT_GE(platform.transport->exchanges(), 3) << c.what << ": every poll asks";
            recording.stop();
            EXPECT_TRUE(recording.titles().empty()) << c.what;
            EXPECT_TRUE(recording.texts().empty()) << c.what;
        }
    }
}

TEST(SlideRecording, QueriesThatFailForANewSlideLoseItUntilItChanges)
{
    MemoryPlatform platform;
    Presentation powerpoint(StandIn::parseDeck(kDeck), Style::PowerPoint, "14.0");
    powerpoint.play();
    bool versionFails = true;
    platform.processes->add(kPowerPointPid, "Microsoft PowerPoint");
    // The flag is captured by reference, so the test can switch the failure off between polls. The
    // refusal is returned inside the reply while the delivery succeeds, which separates this case
    // from a time-out.
    platform.answer(kPowerPointPid, Style::PowerPoint, [&](const AEValue& event, AEValue* answer) {
        const bool fails = versionFails && askedPath(event) == "prop:vers";
        PlatformPresentation::answerEvent(event, answer, [&](const AppleEvent* e, AppleEvent* r) {
            return fails ? errAENoSuchObject : powerpoint.answer(e, r);
        });
        return OSErr(noErr);
    });
    platform.front(kPowerPointPid);
    SlideRecording recording;
    recording.polls(2);
    // The version can be read from now on, yet slide 1 stays lost: its number was remembered
    // before the version query failed, so the next polls see no change. Only the move to slide 3
    // starts a new reading.
    versionFails = false;
    recording.polls(2);
    powerpoint.go(3);
    recording.poll();
    recording.stop();
    EXPECT_EQ(textsOf(recording.titles()), (Texts{"Numbers"}));
}

// One query of a slow application gets no reply within the time-out: that
// poll records nothing, the next one reads the slide whole (all its records at
// one time), and a slide already recorded is not recorded again.
TEST(SlideRecording, AReplyThatComesTooLateDelaysTheSlideAndLosesNone)
{
    struct Case {
        const char* what;
        Style style;
        const char* lateQuery;
        int lateAt;  // the how-many-th such query gets no reply in time
        Texts titles, texts, notes;
    };
    // The queries fail at different stages: at the title, at the notes after other parts of the
    // slide have been read, and at the slide number once the slide is already recorded. The third
    // case shows that a time-out doesn't clear the memory, or "Welcome" would appear twice.
    const Case cases[] = {
        {"Keynote title",
         Style::Keynote,
         "indx:docu/ID:KnSd/prop:titl",
         1,
         {"Welcome"},
         {"First point\nSecond point"},
         {"Say hello"}},
        {"PowerPoint notes text",
         Style::PowerPoint,
         "prop:AAPr/indx:pSLD/prop:sNsP/indx:pShp/prop:TxTF/prop:TObj/prop:pTdT",
         1,
         {"Welcome"},
         {"First point\nSecond point\n"},
         {"Say hello\n"}},
        {"PowerPoint slide number while the slide stays",
         Style::PowerPoint,
         "prop:AAPr/prop:pSSw/prop:PSSv/prop:ScSp",
         2,
         {"Welcome"},
         {"First point\nSecond point\n"},
         {"Say hello\n"}},
    };
    for (const Case& c : cases) {
        MemoryPlatform platform;
        Presentation presentation(StandIn::parseDeck(kDeck), c.style, "14.0");
        presentation.play();
        const uint32_t pid = c.style == Style::Keynote ? kKeynotePid : kPowerPointPid;
        platform.processes->add(pid, c.style == Style::Keynote ? "Keynote" : "Microsoft PowerPoint");
        int seen = 0;
        MemoryEventTransport::Application standIn = MemoryPlatform::answering(&presentation);
        platform.answer(pid, c.style, [&](const AEValue& event, AEValue* answer) {
            // The counter moves just for matching queries, as the second half of the condition
            // isn't evaluated for others. With `lateAt` 2 the first match is answered, the second
            // times out and later ones are answered again.
            if (askedPath(event) == c.lateQuery && ++seen == c.lateAt) {
                return errAETimeout;
            }
            return standIn(event, answer);
        });
        platform.front(pid);
        SlideRecording recording;
        // Four polls leave room for the failed one, the one that reads the slide and further ones
        // that must add nothing.
        recording.polls(4);
        recording.stop();
        // Makes sure that the delayed query really came. If a request's path changed, no time-out
        // would happen and the comparisons below would pass without testing anything.
        EXPECT_GE(seen, c.lateAt) << c.what;
        EXPECT_EQ(textsOf(recording.titles()), c.titles) << c.what;
        EXPECT_EQ(textsOf(recording.texts()), c.texts) << c.what;
        EXPECT_EQ(textsOf(recording.notes()), c.notes) << c.what;
        if (!recording.titles().empty() && !recording.notes().empty()) {
            EXPECT_EQ(recording.notes()[0].time, recording.titles()[0].time) << c.what;
        }
    }
}

TEST(SlideRecording, AKeynoteSlideWhoseTitleCannotBeReadIsNotWritten)
{
    MemoryPlatform platform;
    // The first slide has a body and notes but no title, and Keynote's rule drops it whole instead
    // of writing the parts that exist. The second has a title alone, so the texts and notes stay
    // empty to the end.
    Presentation keynote(StandIn::parseDeck("text: body only\nnotes: some notes\n---\ntitle: Two\n"), Style::Keynote,
                         "");
    keynote.play();
    platform.run(kKeynotePid, "Keynote", &keynote);
    SlideRecording recording;
    recording.polls(2);
    keynote.next();
    recording.poll();
    recording.stop();
    EXPECT_EQ(textsOf(recording.titles()), (Texts{"Two"}));
    EXPECT_TRUE(recording.texts().empty());
    EXPECT_TRUE(recording.notes().empty());
}

TEST(SlideRecording, SendsWaitTheTimeOutAndNoneIsMadeWhileInterrupted)
{
    MemoryPlatform platform;
    Presentation powerpoint(StandIn::parseDeck(kDeck), Style::PowerPoint, "14.0");
    powerpoint.play();
    platform.run(kPowerPointPid, "Microsoft PowerPoint", &powerpoint);
    // A watcher used on its own, without a poller, so that each call below makes exactly one query
    // and the exchange count can be compared.
    Held<PresentationWatcher> watcher(new PowerpointWatcher());
    const ProcessSerialNumber psn{0, kPowerPointPid};
    auto askNumber = [&](int* number) {
        return watcher->getValueFromAppleScript<int>(&psn, number, kAEGetData,
                                                     PowerpointSlideRequest::currentSlideNumberFormatString());
    };
    int number = 0;
    ASSERT_TRUE(askNumber(&number));
    EXPECT_EQ(number, 1);
    // The allowed difference is one tick: Apple event time-outs are counted in sixtieths of a
    // second, so the requested seconds may be rounded on the way.
    EXPECT_NEAR(platform.transport->lastTimeout(), PresentationWatcher::kReplyTimeout, 1.0 / 60);
    watcher->interruptSends(true);
    const int before = platform.transport->exchanges();
    EXPECT_FALSE(askNumber(&number));
    EXPECT_EQ(platform.transport->exchanges(), before) << "an interrupted send reaches nobody";
    watcher->interruptSends(false);
    EXPECT_TRUE(askNumber(&number));
}

TEST(SlideRecording, APauseInterruptsTheSlideBeingReadAndTheResumeReadsItWhole)
{
    // The application waits in its answer to the notes count until the
    // recording has begun its pause, whose stop of the polling thread thus
    // comes in the middle of the slide.
    MemoryPlatform platform;
    Presentation powerpoint(StandIn::parseDeck(kDeck), Style::PowerPoint, "14.0");
    powerpoint.play();
    platform.processes->add(kPowerPointPid, "Microsoft PowerPoint");
    MemoryEventTransport::Application standIn = MemoryPlatform::answering(&powerpoint);
    // The mutex guards the flags and the counter below, which the polling thread uses in the
    // application and the test's thread uses around the pause. They are declared before `slides`,
    // so they still exist while its polling thread may run.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    bool waiting = false;
    int exchangesAfterTheHold = 0;
    platform.answer(kPowerPointPid, Style::PowerPoint, [&](const AEValue& event, AEValue* answer) {
        std::unique_lock<std::mutex> lock(mutex);
        // Holds the first notes count query. The wait gives the mutex up, so the pause can take it
        // to clear `held`. `waiting` stays set for good, and each query after the held one is
        // therefore counted, while the held one is not.
        if (held && askedPath(event) == "prop:AAPr/indx:pSLD/prop:sNsP") {
            waiting = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !held; });
        } else if (waiting) {
            ++exchangesAfterTheHold;
        }
        // Unlocked before the answer is made, so the mutex covers just the flags and the other
        // thread isn't blocked while the presentation works.
        lock.unlock();
        return standIn(event, answer);
    });
    platform.front(kPowerPointPid);

    class PausePoller : public PresentationDataPoller {
    public:
        explicit PausePoller(std::function<void(bool)> told) : m_told(std::move(told)) {}
        void setPollsInterrupted(bool interrupted) override
        {
            // The base class has to come first. It puts the interruption in force, and only then
            // is the test told, which lets the waiting application answer. In the other order the
            // next query could slip out before sends are interrupted.
            PresentationDataPoller::setPollsInterrupted(interrupted);
            m_told(interrupted);
        }

    private:
        std::function<void(bool)> m_told;
    };
    // The waits on the condition have no time limit of their own, so a pause that never interrupts
    // the polls would otherwise hang the test run.
    OstrelTest::Watchdog watchdog(60, "pause in the middle of a slide");
    SlideInput slides(new PausePoller([&](bool interrupted) {
        if (interrupted) {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
            changed.notify_all();
        }
    }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The pause must not begin before the application is held in the middle of the slide. The
        // predicate is checked before sleeping, so it doesn't matter if the polling thread has
        // signalled already.
        changed.wait(lock, [&] { return waiting; });
    }
    slides.input->pauseCapture();
    EXPECT_EQ(exchangesAfterTheHold, 0) << "the rest of the slide is not asked for";
    EXPECT_TRUE(slides.recorded("slideTitles.dat").empty()) << "a slide read in part is not recorded";
    slides.input->unpauseCapture();
    // After the resume the slide is read from the start, although its number had been seen before
    // the pause. An interrupted reading must therefore not leave the slide remembered as done.
    ASSERT_TRUE(OstrelTest::waitFor([&] { return slides.recorded("slideNotes.dat").size() == 1; }, 20.0));
    slides.input->stopCapture();
    slides.writer->stopCapture();
    EXPECT_EQ(slides.recorded("slideTitles.dat"), (Texts{"Welcome"}));
    EXPECT_EQ(slides.recorded("slideTexts.dat"), (Texts{"First point\nSecond point\n"}));
    EXPECT_EQ(slides.recorded("slideNotes.dat"), (Texts{"Say hello\n"}));
}

TEST(SlideRecording, APollingInputDeliversEverySlideOnceAndItsWriteThreadEndsAtStop)
{
    MemoryPlatform platform;
    Presentation keynote(StandIn::parseDeck(kDeck), Style::Keynote, "");
    keynote.play();
    platform.run(kKeynotePid, "Keynote", &keynote);
    SlideInput slides(new PresentationDataPoller());
    auto titles = [&] { return slides.recorded("slideTitles.dat"); };
    // Slide 1 has to reach the file before the presentation moves on. Otherwise the move could
    // come before the first poll, and "Welcome" would never be seen.
    ASSERT_TRUE(OstrelTest::waitFor([&] { return titles().size() == 1; }, 20.0));
    keynote.go(3);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return titles().size() == 2; }, 20.0));
    slides.input->stopCapture();
    EXPECT_TRUE(slides.poller->isClosed());
    slides.writer->stopCapture();
    // The polling thread goes on asking while the test waits, so exactly two records show that
    // repeated polls of an unchanged slide are not written.
    EXPECT_EQ(titles(), (Texts{"Welcome", "Numbers"}));
}
