// The presentation layer: AEBuild format strings, descriptor coercions, the
// flattened form, the socket exchange with its failures, the process list and
// the LibreOffice connection options.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/presentation/AppleEvents.h"
#include "platform/presentation/EventTransport.h"
#include "platform/presentation/EventWire.h"
#include "platform/presentation/ImpressBridge.h"
#include "platform/presentation/Processes.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"

using namespace PlatformPresentation;

namespace {

// A built event that is disposed at the end of the scope.
struct Event {
    AppleEvent desc;
    AEBuildError error{};
    OSErr result;
    // The variable arguments fill the @ places of the format in order. The outcome is kept in
    // result and error instead of being checked here, because some tests expect the build to fail.
    Event(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        // No Event is ever sent, so this process number is only an address to read back.
        const ProcessSerialNumber psn{0, 4242};
        result = vAEBuildAppleEvent(kAECoreSuite, kAEGetData, typeProcessSerialNumber, &psn, sizeof(psn),
                                    kAutoGenerateReturnID, kAnyTransactionID, &desc, &error, format, args);
        va_end(args);
    }
    ~Event() { AEDisposeDesc(&desc); }
    // A copy would dispose of the same descriptor twice.
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
};

// Reads one fixed-size value out of a record, coerced to the given type. A failed read is reported
// with its key and gives zero, so the caller's comparison still runs.
template <class T> T keyValue(const AEDesc* record, const char* key, DescType type)
{
    T value{};
    EXPECT_EQ(AEGetKeyPtr(record, FourCC(key), type, nullptr, &value, sizeof(value), nullptr), noErr) << key;
    return value;
}

// Reads any descriptor that coerces to text. The size is taken from the coerced descriptor, not
// from the source: "12" as typeUnicodeText holds four bytes but gives two here. The failure text
// differs from every text the tests expect.
std::string utf8Of(const AEDesc* desc)
{
    AEDesc text;
    if (AECoerceDesc(desc, typeChar, &text) != noErr) {
        return "<no text>";
    }
    std::string out(static_cast<std::size_t>(AEGetDescDataSize(&text)), '\0');
    AEGetDescData(&text, out.data(), static_cast<Size>(out.size()));
    AEDisposeDesc(&text);
    return out;
}

// Points the endpoint folder at a private temporary folder for one test.
class EndpointFolder {
public:
    EndpointFolder() : m_dir("presentation-endpoints")
    {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // Unset and empty are different states, so the destructor needs to know which one to put
        // back.
        m_had = old != nullptr;
        m_old = m_had ? old : "";
        ::chmod(m_dir.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1);
    }
    // The environment belongs to the whole process, so a folder left set here would reach later
    // tests, after the temporary folder it names is gone.
    ~EndpointFolder()
    {
        if (m_had) {
            ::setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    std::string endpoints() const { return m_dir.path() + "/ostrel-events"; }

private:
    OstrelTest::TempDir m_dir;
    bool m_had;
    std::string m_old;
};

// A listener on one process endpoint that does whatever the test scripts with
// each connection it accepts.
class ScriptedApplication {
public:
    ScriptedApplication(uint32_t pid, std::function<void(int connection)> script)
    {
        const std::string folder = eventEndpointFolder(true);
        m_path = folder + "/" + processEndpointName(pid);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address starts as zeros and at most all but one byte of the path is copied, so
        // sun_path stays terminated. A path that does not fit would be cut.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Listening starts before the thread does: once the constructor returns, a sender can
        // connect and wait in the queue, even if accept has not run yet.
        EXPECT_EQ(::listen(m_fd, 4), 0);
        m_thread = std::thread([this, script] {
            pollfd entry{m_fd, POLLIN, 0};
            while (!m_done.load()) {
                // The wait of 20 ms limits how long the destructor waits for an idle thread, since
                // m_done is looked at only between waits.
                if (::poll(&entry, 1, 20) > 0) {
                    const int connection = ::accept(m_fd, nullptr, nullptr);
                    if (connection >= 0) {
                        // Connections are served one at a time on this thread, and each is closed
                        // when its script returns. A script that does nothing therefore acts as a
                        // peer that hangs up.
                        script(connection);
                        ::close(connection);
                    }
                }
            }
        });
    }
    ~ScriptedApplication()
    {
        m_done.store(true);
        // The thread still polls and accepts on m_fd, so it has to end before the descriptor is
        // closed. A script that is blocked in a read holds up this join until its peer closes.
        m_thread.join();
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }

private:
    int m_fd = -1;
    std::string m_path;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Reads the whole message a sender wrote.
std::vector<uint8_t> readMessage(int connection)
{
    // A message is a length of four bytes, low byte first, and then that many bytes; the length
    // does not count itself. MSG_WAITALL collects the whole count even when it arrives in pieces.
    uint8_t header[4];
    if (::recv(connection, header, 4, MSG_WAITALL) != 4) {
        return {};
    }
    // The first three bytes fit an int after their shifts. The last is made unsigned first,
    // because a value of 0x80 or more shifted by 24 would run into the sign bit.
    const uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
    std::vector<uint8_t> body(length);
    ::recv(connection, body.data(), length, MSG_WAITALL);
    return body;
}

// With MSG_NOSIGNAL, a sender that has already gone gives an error here, where a plain write would
// raise SIGPIPE and end the test program.
void writeBytes(int connection, const std::vector<uint8_t>& bytes)
{
    ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::vector<uint8_t> message(const AEValue& value)
{
    // Four bytes are kept free for the length, flatten appends the value behind them, and the
    // length is filled in once it is known.
    std::vector<uint8_t> bytes(4);
    flatten(value, &bytes);
    const uint32_t length = static_cast<uint32_t>(bytes.size() - 4);
    std::memcpy(bytes.data(), &length, 4);
    return bytes;
}

// The reply a well-behaved application gives to the event in `body`, with
// the direct object the test chooses.
AEValue replyTo(const std::vector<uint8_t>& body, int16_t returnIDShift = 0)
{
    AEValue event;
    EXPECT_TRUE(unflatten(body.data(), body.size(), &event));
    // This view borrows the local event as its data, so it must not be disposed of.
    AEDesc view{event.type, &event};
    AEReturnID returnID = 0;
    AEGetAttributePtr(&view, keyReturnIDAttr, typeSInt16, nullptr, &returnID, 2, nullptr);
    AppleEvent reply;
    // The sender matches a reply to its event by the return ID. A shift of 0 copies the ID and
    // gives a proper answer; a shift of 1 gives the answer to some other event.
    AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, static_cast<AEReturnID>(returnID + returnIDShift), 0,
                       &reply);
    const int32_t value = 42;
    AEPutParamPtr(&reply, keyDirectObject, typeSInt32, &value, 4);
    // The value has to be taken out before the dispose, which ends the descriptor that holds it.
    AEValue out = *reply.dataHandle;
    AEDisposeDesc(&reply);
    return out;
}

// Sends one small event to a process and waits for the reply. Ticks are sixtieths of a second, so
// the default of 60 waits one second. The event is disposed of whatever the send returns, while
// the reply is left to the caller.
OSErr sendTo(uint32_t pid, AppleEvent* reply, long ticks = 60)
{
    const ProcessSerialNumber psn{0, pid};
    AppleEvent event;
    AEBuildAppleEvent(kAECoreSuite, kAEGetData, typeProcessSerialNumber, &psn, sizeof(psn), kAutoGenerateReturnID, 0,
                      &event, nullptr, "'----':long(1)");
    const OSErr err = AESendMessage(&event, reply, kAEWaitReply, ticks);
    AEDisposeDesc(&event);
    return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// AEBuild

TEST(AEBuild, MakesAnObjectSpecifierWithCoercedCodesAndANullContainer)
{
    Event event("'----':obj {form:prop, want:type(prop), seld:type(vers), from:null()}");
    ASSERT_EQ(event.result, noErr);
    AEDesc object;
    // The wild card asks for the descriptor as it is stored, with no coercion, so the type checked
    // next is the one that was built.
    ASSERT_EQ(AEGetParamDesc(&event.desc, keyDirectObject, typeWildCard, &object), noErr);
    // The word before the braces changes the type of the record, yet its keys can still be read
    // one by one.
    EXPECT_EQ(object.descriptorType, typeObjectSpecifier);
    EXPECT_EQ(keyValue<uint32_t>(&object, "form", typeEnumerated), FourCC("prop"));
    EXPECT_EQ(keyValue<uint32_t>(&object, "want", typeType), FourCC("prop"));
    EXPECT_EQ(keyValue<uint32_t>(&object, "seld", typeType), FourCC("vers"));
    AEDesc from;
    ASSERT_EQ(AEGetKeyDesc(&object, FourCC("from"), typeWildCard, &from), noErr);
    EXPECT_EQ(from.descriptorType, typeNull);
    // null() carries a type and no data at all.
    EXPECT_EQ(AEGetDescDataSize(&from), 0);
    AEDisposeDesc(&from);
    AEDisposeDesc(&object);
    // The address and the event's class and ID are attributes.
    ProcessSerialNumber psn{};
    EXPECT_EQ(
        AEGetAttributePtr(&event.desc, keyAddressAttr, typeProcessSerialNumber, nullptr, &psn, sizeof(psn), nullptr),
        noErr);
    EXPECT_EQ(psn.lowLongOfPSN, 4242u);
    uint32_t eventID = 0;
    EXPECT_EQ(AEGetAttributePtr(&event.desc, keyEventIDAttr, typeType, nullptr, &eventID, 4, nullptr), noErr);
    EXPECT_EQ(eventID, kAEGetData);
}

TEST(AEBuild, NumbersArgumentsListsAndNamedCodes)
{
    // The two @ places take 7 and -3 in order, the second one inside long() within the list. The
    // long name given to exmn is a known constant; an unknown name of that length is an error, as
    // the next test shows.
    Event event("a:1, b:-70000, c:long(1), d:@, e:[1, long(@)], f:exmn(typeObjectBeingExamined), g:true(true), "
                "h:enum('=   '), i:rang {star:2}",
                7, -3);
    ASSERT_EQ(event.result, noErr) << event.error.fError << " at " << event.error.fErrorPos;
    DescType type = 0;
    Size size = 0;
    // A size of 0 means that the size is not checked, as for the list and the record. A plain
    // number takes the smallest type that holds it: 1 becomes 16 bits, while -70000 is below
    // -32768 and becomes 32 bits. Keys of one letter are filled up with spaces to four characters.
    struct Expected {
        const char* key;
        DescType type;
        Size size;
    } expected[] = {{"a   ", typeSInt16, 2}, {"b   ", typeSInt32, 4},     {"c   ", typeSInt32, 4},
                    {"d   ", typeSInt32, 4}, {"e   ", typeAEList, 0},     {"f   ", FourCC("exmn"), 4},
                    {"g   ", typeTrue, 4},   {"h   ", typeEnumerated, 4}, {"i   ", FourCC("rang"), 0}};
    for (const Expected& e : expected) {
        ASSERT_EQ(AESizeOfParam(&event.desc, FourCC(e.key), &type, &size), noErr) << e.key;
        EXPECT_EQ(type, e.type) << e.key;
        if (e.size > 0) {
            EXPECT_EQ(size, e.size) << e.key;
        }
    }
    int32_t value = 0;
    AEGetParamPtr(&event.desc, FourCC("d   "), typeSInt32, nullptr, &value, 4, nullptr);
    EXPECT_EQ(value, 7);
    AEGetParamPtr(&event.desc, FourCC("b   "), typeSInt32, nullptr, &value, 4, nullptr);
    EXPECT_EQ(value, -70000);
    AEDesc list;
    ASSERT_EQ(AEGetParamDesc(&event.desc, FourCC("e   "), typeWildCard, &list), noErr);
    long count = 0;
    AECountItems(&list, &count);
    ASSERT_EQ(count, 2);
    AEDesc second;
    // Items are counted from 1, so 2 is the long(@) item.
    AEGetNthDesc(&list, 2, typeSInt32, nullptr, &second);
    AEGetDescData(&second, &value, 4);
    EXPECT_EQ(value, -3);
    AEDisposeDesc(&second);
    AEDisposeDesc(&list);
}

TEST(AEBuild, SyntaxErrorsBuildNothingAndSayWhere)
{
    // Positions are offsets from 0 into the format. Where something is missing, they point to the
    // place it was expected: the end, 6, for "a:{b:1". A word or number that is too long is
    // reported at its start, so "toolong:1" gives 0 and the number beyond 32 bits gives 2. The
    // quoted code of five letters is reported behind its closing quote, at 9.
    struct Case {
        const char* format;
        uint32_t position;
    } cases[] = {
        {"'----'", 6},        {"'----':", 7},      {"a:{b:1", 6},    {"a:obj {form:prop", 16},
        {"toolong:1", 0},     {"a:1 b:2", 4},      {"a:'abcde'", 9}, {"a:-x", 3},
        {"a:99999999999", 2}, {"a:type([1])", 11}, {"a:'ab", 5},     {"a:unknownlongname", 2},
    };
    for (const Case& c : cases) {
        Event event(c.format);
        EXPECT_EQ(event.result, errAEBuildSyntaxError) << c.format;
        // A failed build leaves a null handle, not half an event.
        EXPECT_EQ(event.desc.dataHandle, nullptr) << c.format;
        EXPECT_NE(event.error.fError, 0u) << c.format;
        EXPECT_EQ(event.error.fErrorPos, c.position) << c.format;
    }
}

// ---------------------------------------------------------------------------
// Coercions

TEST(AECoercion, NumbersAndCodesReadAsTextAndBooleans)
{
    struct Case {
        DescType from;
        std::vector<uint8_t> data;
        DescType to;
        OSErr result;
        std::string text;  // of the result, read as 'TEXT'
    };
    // Gives the value's bytes in the machine's own order, as a descriptor holds them.
    auto bytes = [](auto value) {
        std::vector<uint8_t> out(sizeof(value));
        std::memcpy(out.data(), &value, sizeof(value));
        return out;
    };
    // Data that is malformed for its own type counts as corrupt: two bytes as a 32-bit number, or
    // a lone 0xC3, which opens a UTF-8 character of two bytes. A sound value that the target
    // cannot hold fails the coercion instead, such as 70000 in 16 bits or 2 as a boolean. One
    // single byte of two-byte text also counts as a failed coercion.
    const Case cases[] = {
        {typeSInt16, bytes(int16_t(12)), typeUnicodeText, noErr, "12"},
        {typeSInt32, bytes(int32_t(-5)), typeUnicodeText, noErr, "-5"},
        {typeType, bytes(FourCC("prop")), typeUnicodeText, noErr, "prop"},
        {typeEnumerated, bytes(FourCC("ID  ")), typeType, noErr, "ID  "},
        {typeChar, {0xC3, 0xA9, 'x'}, typeUnicodeText, noErr, "\xC3\xA9x"},
        {typeSInt32, bytes(int32_t(1)), typeBoolean, noErr, ""},
        {typeSInt32, bytes(int32_t(2)), typeBoolean, errAECoercionFail, ""},
        {typeSInt32, bytes(int32_t(70000)), typeSInt16, errAECoercionFail, ""},
        {typeSInt32, {1, 2}, typeSInt16, errAECorruptData, ""},
        {typeChar, {0xC3}, typeUnicodeText, errAECorruptData, ""},
        {typeBoolean, {1}, typeSInt32, errAECoercionFail, ""},
        {typeUnicodeText, {'a'}, typeChar, errAECoercionFail, ""},
    };
    for (const Case& c : cases) {
        AEDesc from;
        AECreateDesc(c.from, c.data.data(), static_cast<Size>(c.data.size()), &from);
        AEDesc to;
        EXPECT_EQ(AECoerceDesc(&from, c.to, &to), c.result) << c.text;
        // An empty text in a successful case means that only the result code is checked.
        if (c.result == noErr && !c.text.empty()) {
            EXPECT_EQ(to.descriptorType, c.to);
            EXPECT_EQ(utf8Of(&to), c.text);
        }
        // After a failed coercion there is no result to dispose of.
        if (c.result == noErr) {
            AEDisposeDesc(&to);
        }
        AEDisposeDesc(&from);
    }
}

TEST(AEGetParamPtr, CopiesAtMostTheBufferAndReportsTheWholeSize)
{
    Event event("'----':1");
    // Replaces the number under the same key, so the parameter now holds six characters.
    AEPutParamPtr(&event.desc, keyDirectObject, typeChar, "abcdef", 6);
    char buffer[4] = {0, 0, 0, 'z'};
    Size size = 0;
    DescType type = 0;
    ASSERT_EQ(AEGetParamPtr(&event.desc, keyDirectObject, typeUnicodeText, &type, buffer, 3, &size), noErr);
    EXPECT_EQ(type, typeUnicodeText);
    // Six characters of two bytes each make 12, although only 3 bytes were copied. The z behind
    // those three shows that the copy stopped at the given length, and a caller can compare the
    // two sizes to see that its buffer was too small.
    EXPECT_EQ(size, 12);
    EXPECT_EQ(buffer[3], 'z');
    EXPECT_EQ(AEGetParamPtr(&event.desc, FourCC("none"), typeWildCard, nullptr, buffer, 3, &size), errAEDescNotFound);
}

// ---------------------------------------------------------------------------
// Flattened form

TEST(EventWire, RoundTripsAndRefusesEveryCutAndNesting)
{
    // One value with a record, codes, a number, a list and a null inside one another, so each cut
    // below falls into a different part of the form.
    Event event("'----':obj {form:indx, want:type(pSLD), seld:long(@), from:[1, 2, {a:null()}]}", 3);
    ASSERT_EQ(event.result, noErr);
    std::vector<uint8_t> bytes;
    flatten(*event.desc.dataHandle, &bytes);
    // The size worked out beforehand has to agree with what flatten writes.
    EXPECT_EQ(bytes.size(), flattenedSize(*event.desc.dataHandle));
    AEValue back;
    ASSERT_TRUE(unflatten(bytes.data(), bytes.size(), &back));
    std::vector<uint8_t> again;
    flatten(back, &again);
    // Comparing the bytes of a second flattening shows that nothing was lost or reordered on the
    // way through unflatten.
    EXPECT_EQ(again, bytes);
    // Runs over every shorter length, from no bytes at all to all but the last. Together with the
    // extra byte tried afterwards, this means that unflatten accepts a value only when it uses up
    // the input exactly.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_FALSE(unflatten(bytes.data(), cut, &back)) << cut;
    }
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(unflatten(longer.data(), longer.size(), &back));

    // A list within a list, deeper than accepted.
    AEValue deep;
    deep.type = typeAEList;
    deep.kind = AEValue::List;
    // The loop wraps the first list kMaxNesting + 1 times, so the value is kMaxNesting + 2 lists
    // deep.
    for (int i = 0; i <= kMaxNesting; ++i) {
        AEValue outer;
        outer.type = typeAEList;
        outer.kind = AEValue::List;
        outer.items.push_back(AEItem{0, deep});
        deep = outer;
    }
    bytes.clear();
    flatten(deep, &bytes);
    EXPECT_FALSE(unflatten(bytes.data(), bytes.size(), &back));
    // A count that the bytes cannot hold.
    const uint8_t huge[] = {'t', 's', 'i', 'l', 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    // The count says 0x7FFFFFFF items and no byte follows it, so it has to be refused against the
    // bytes that are left.
    EXPECT_FALSE(unflatten(huge, sizeof(huge), &back));
}

// ---------------------------------------------------------------------------
// Exchanges over the endpoints

TEST(SocketTransport, AServerAnswersThroughItsHandlerTable)
{
    EndpointFolder folder;
    // The handler is passed as a plain function pointer and so cannot capture; a static is how it
    // reaches the count. The serving thread writes it, and the test reads it after the join.
    static int served = 0;
    auto handler = [](const AppleEvent* event, AppleEvent* reply, SRefCon) -> OSErr {
        ++served;
        int32_t value = 0;
        if (AEGetParamPtr(event, keyDirectObject, typeSInt32, nullptr, &value, 4, nullptr) != noErr) {
            return errAEEventNotHandled;
        }
        value *= 2;
        return AEPutParamPtr(reply, keyDirectObject, typeSInt32, &value, 4);
    };
    // The wild card takes every event ID of the class.
    ASSERT_EQ(AEInstallEventHandler(kAECoreSuite, typeWildCard, handler, nullptr, false), noErr);
    {
        // The inner scope ends the server before the folder is checked at the end of the test,
        // since its destructor is what removes the endpoints.
        AppleEventServer server(FourCC("test"));
        std::atomic<bool> done{false};
        std::thread serving([&] {
            while (!done.load()) {
                // The descriptors are asked for again on each turn, so a change in the server's
                // set is picked up. The wait of 20 ms lets the loop notice done soon after it is
                // set.
                std::vector<pollfd> fds;
                for (int fd : server.fileDescriptors()) {
                    fds.push_back(pollfd{fd, POLLIN, 0});
                }
                ::poll(fds.data(), fds.size(), 20);
                server.serveWaiting();
            }
        });
        for (int i = 0; i < 2; ++i) {
            // By signature and by process.
            const FourCharCode signature = FourCC("test");
            const ProcessSerialNumber psn = processSerialNumberOf(static_cast<uint32_t>(::getpid()));
            AppleEvent event;
            // The first round addresses the server by its four-byte signature, the second by
            // process number. The cast to const void* gives both arms of the choice a common type.
            ASSERT_EQ(AEBuildAppleEvent(kAECoreSuite, kAEGetData, i == 0 ? typeApplSignature : typeProcessSerialNumber,
                                        i == 0 ? static_cast<const void*>(&signature) : &psn,
                                        i == 0 ? 4 : static_cast<Size>(sizeof(psn)), kAutoGenerateReturnID, 0, &event,
                                        nullptr, "'----':@", 21),
                      noErr);
            AppleEvent reply;
            ASSERT_EQ(AESendMessage(&event, &reply, kAEWaitReply, 600), noErr);
            int32_t value = 0;
            EXPECT_EQ(AEGetParamPtr(&reply, keyDirectObject, typeSInt32, nullptr, &value, 4, nullptr), noErr);
            // The handler doubles the 21 that was sent.
            EXPECT_EQ(value, 42);
            AEDisposeDesc(&reply);
            // An event the handler refuses comes back with its error number.
            AEDisposeDesc(&event);
            AEBuildAppleEvent(kAECoreSuite, kAEGetData, typeProcessSerialNumber, &psn, sizeof(psn),
                              kAutoGenerateReturnID, 0, &event, nullptr, "'----':type(prop)");
            // The send itself succeeds although the handler refuses: the refusal travels inside
            // the reply as an error number, and the reply then has no direct object.
            ASSERT_EQ(AESendMessage(&event, &reply, kAEWaitReply, 600), noErr);
            EXPECT_EQ(AEGetParamPtr(&reply, keyErrorNumber, typeSInt32, nullptr, &value, 4, nullptr), noErr);
            EXPECT_EQ(value, errAEEventNotHandled);
            EXPECT_EQ(AEGetParamPtr(&reply, keyDirectObject, typeSInt32, nullptr, &value, 4, nullptr),
                      errAEDescNotFound);
            AEDisposeDesc(&reply);
            AEDisposeDesc(&event);
        }
        done.store(true);
        serving.join();
    }
    // Two rounds of two events. The refused ones count too, since the handler counts before it
    // reads the number.
    EXPECT_EQ(served, 4);
    // The handler table outlives this test, so a wild card left in it would answer events of later
    // tests.
    EXPECT_EQ(AERemoveEventHandler(kAECoreSuite, typeWildCard, handler, false), noErr);
    // The server removed its endpoints.
    EXPECT_TRUE(std::filesystem::is_empty(folder.endpoints()));
}

TEST(SocketTransport, BadAnswersAreFailuresOfTheSend)
{
    EndpointFolder folder;
    // Far above the largest process number that Linux gives out (4194304), so no running program
    // can own this endpoint.
    const uint32_t pid = 0x7ffffff0;
    struct Case {
        const char* what;
        std::function<void(int)> script;
        OSErr expected;
    };
    const Case cases[] = {
        {"garbage",
         [](int c) {
             readMessage(c);
             // The length of 8 is true, but the eight bytes behind it are not a flattened value.
             writeBytes(c, {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
         },
         errAECorruptData},
        {"truncated",
         [](int c) {
             AEValue reply = replyTo(readMessage(c));
             std::vector<uint8_t> bytes = message(reply);
             // The length in front still promises the full size, so the connection closes while
             // the sender is waiting for three more bytes.
             bytes.resize(bytes.size() - 3);
             writeBytes(c, bytes);
         },
         connectionInvalid},
        {"closed at once", [](int) {}, connectionInvalid},
        {"never answers",
         [](int c) {
             readMessage(c);
             // This read returns only when the sender closes its end after the timeout. That lets
             // the script finish and the application's destructor join its thread.
             char byte;
             while (::recv(c, &byte, 1, 0) > 0) {
             }  // until the sender gives up
         },
         errAETimeout},
        {"answer of another event", [](int c) { writeBytes(c, message(replyTo(readMessage(c), 1))); },
         errAEReplyNotValid},
        {"not a reply",
         [](int c) {
             AEValue v = replyTo(readMessage(c));
             // The bytes still decode, but to a plain record without attributes, so the refusal
             // has to come from the check that the value is a reply to this event.
             v.kind = AEValue::Record;
             v.attributes.clear();
             writeBytes(c, message(v));
         },
         errAEReplyNotValid},
        {"huge length",
         [](int c) {
             readMessage(c);
             // The error is the one for corrupt data and not the one for a closed connection: the
             // length itself is refused, without waiting for bytes that never come.
             writeBytes(c, {0xFF, 0xFF, 0xFF, 0xFF});
         },
         errAECorruptData},
        {"good", [](int c) { writeBytes(c, message(replyTo(readMessage(c)))); }, noErr},
    };
    for (const Case& c : cases) {
        // Each case binds the same path again. That works because the application of the case
        // before removed its endpoint when its turn of the loop ended.
        ScriptedApplication application(pid, c.script);
        AppleEvent reply;
        // The answer that never comes ends a wait of a tenth of a second.
        // The others come as soon as the scripted application runs, which a
        // loaded machine may put off well past that: they may wait 10 s.
        EXPECT_EQ(sendTo(pid, &reply, c.expected == errAETimeout ? 6 : 600), c.expected) << c.what;
        // After any failure the reply holds a null handle, and the dispose below runs in both
        // cases.
        EXPECT_EQ(reply.dataHandle == nullptr, c.expected != noErr) << c.what;
        AEDisposeDesc(&reply);
    }
    AppleEvent reply;
    // The last scripted application has taken its endpoint away, so there is nothing to connect
    // to.
    EXPECT_EQ(sendTo(pid, &reply), procNotFound) << "nobody listens";
}

TEST(SocketTransport, AnEndpointFolderOthersMayEnterIsNeverUsed)
{
    EndpointFolder folder;
    ASSERT_FALSE(eventEndpointFolder(true).empty());
    ::chmod(folder.endpoints().c_str(), 0755);
    // Mode 0755 lets other users enter the folder. A server then refuses to start, and a sender
    // reports that there is no such process.
    EXPECT_TRUE(eventEndpointFolder(true).empty());
    EXPECT_THROW(AppleEventServer server, std::runtime_error);
    AppleEvent reply;
    EXPECT_EQ(sendTo(static_cast<uint32_t>(::getpid()), &reply), procNotFound);
    ::chmod(folder.endpoints().c_str(), 0700);
    // With mode 0700 back the folder is accepted again, so the earlier refusal is not remembered.
    EXPECT_FALSE(eventEndpointFolder(false).empty());
}

// ---------------------------------------------------------------------------
// Processes

TEST(ProcessCatalog, ListsAProcessUnderItsExecutablesWholeName)
{
    OstrelTest::TempDir dir("presentation-processes");
    // This name has 20 characters, more than the 15 the kernel keeps as a process's short name, so
    // a match cannot come from that short name.
    const std::string program = dir.file("Microsoft PowerPoint");
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::vector<std::string> words{program, "30"};
    std::vector<char*> argv{words[0].data(), words[1].data(), nullptr};
    // This is the child's whole environment. The test's own DISPLAY is changed further down and
    // does not affect it.
    std::string display = "DISPLAY=:4242.0";
    std::vector<char*> envp{display.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    ProcFsProcessCatalog catalog;
    auto listed = [&](const std::string& name) {
        for (const RunningApplication& application : catalog.applicationsNamed(name)) {
            // Compares process numbers as well, so another running program of the same name cannot
            // make the test pass.
            if (application.psn.lowLongOfPSN == static_cast<uint32_t>(child)) {
                return application.name == name && application.psn.highLongOfPSN == 0;
            }
        }
        return false;
    };
    // Only the applications on this process's display, when it has one. The
    // wait is made on the child's display: the kernel shows the new executable
    // a moment before the child's environment can be read.
    ::setenv("DISPLAY", ":4242", 1);
    EXPECT_TRUE(OstrelTest::waitFor([&] { return listed("Microsoft PowerPoint"); }, 10.0))
        << "screen 0 of the same display";
    // Names are matched with regard to upper and lower case.
    EXPECT_FALSE(listed("Microsoft Powerpoint"));
    // The name follows the file that was run, not the program it was copied from.
    EXPECT_FALSE(listed("sleep"));
    ::setenv("DISPLAY", ":4243", 1);
    EXPECT_FALSE(listed("Microsoft PowerPoint")) << "another display";
    ::unsetenv("DISPLAY");
    EXPECT_TRUE(listed("Microsoft PowerPoint")) << "no display of its own";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for by now; until then a killed process still has its entry in
    // /proc.
    EXPECT_FALSE(listed("Microsoft PowerPoint"));
}

// Lookups between changes read memory: the list of processes is read again
// only when it is a second old, or at once when a process it found has ended.
TEST(ProcessCatalog, ReadsTheProcessesAgainAfterASecondOrWhenOneHasEnded)
{
    OstrelTest::TempDir dir("presentation-catalogue");
    const std::string program = dir.file("Keynote");
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ::unsetenv("DISPLAY");
    double now = 100.0;
    ProcFsProcessCatalog catalog([&now] { return now; });
    auto listedIn = [](ProcFsProcessCatalog& c, pid_t pid) {
        for (const RunningApplication& application : c.applicationsNamed("Keynote")) {
            if (application.psn.lowLongOfPSN == static_cast<uint32_t>(pid)) {
                return true;
            }
        }
        return false;
    };
    // This lookup also fills the list at time 100.0, from which its age is counted below.
    EXPECT_TRUE(catalog.applicationsNamed("Keynote").empty()) << "read before the program starts";

    std::vector<std::string> words{program, "30"};
    std::vector<char*> argv{words[0].data(), words[1].data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // A catalogue whose every lookup is a second later reads /proc each time:
    // it shows when the kernel lists the new executable.
    double later = 0.0;
    ProcFsProcessCatalog reading([&later] { return later += 1.0; });
    ASSERT_TRUE(OstrelTest::waitFor([&] { return listedIn(reading, child); }, 10.0));

    // The list is 0.999 s old here, just short of the limit; at 101.0 it is exactly one second
    // old, and that is enough to read it again.
    now = 100.999;
    EXPECT_FALSE(listedIn(catalog, child)) << "the list of a moment ago is kept";
    now = 101.0;
    EXPECT_TRUE(listedIn(catalog, child)) << "a second later it is read again";
    // Half a second after the second reading, the child is still found from the list in memory.
    now = 101.5;
    EXPECT_TRUE(listedIn(catalog, child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The clock still stands at 101.5, so the entry goes because the process has ended and not
    // because the list is old.
    EXPECT_FALSE(listedIn(catalog, child)) << "a process found that has ended is dropped at once";
}

TEST(ImpressBridge, TakesOnlyConnectionsItCanReachSafely)
{
    // An empty connection means that the arguments were refused. An accepted option is cut at its
    // first semicolon and put together again with the host before the port, whatever order it was
    // given in. A host of 0, which means every address to a listener, becomes localhost for the
    // side that connects. Names with spaces or shell characters and ports that are not all digits
    // are refused.
    struct Case {
        std::vector<std::string> arguments;
        std::string connection;
    } cases[] = {
        {{"soffice.bin", "--impress", "--accept=pipe,name=slides;urp;"}, "pipe,name=slides"},
        {{"soffice.bin", "-accept=socket,host=0,port=2002;urp;StarOffice.ServiceManager"},
         "socket,host=localhost,port=2002"},
        {{"soffice.bin", "--accept=socket,port=2002,host=127.0.0.1;urp"}, "socket,host=127.0.0.1,port=2002"},
        {{"soffice.bin", "--impress"}, ""},
        {{"soffice.bin", "--accept=pipe,name=a b;urp;"}, ""},
        {{"soffice.bin", "--accept=pipe,name=$(touch x);urp;"}, ""},
        {{"soffice.bin", "--accept=socket,host=localhost,port=20x2;urp;"}, ""},
        {{"soffice.bin", "--accept=websocket,name=x;urp;"}, ""},
        {{"soffice.bin", "--accept="}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unoConnectionOf(c.arguments), c.connection) << c.arguments.back();
    }
}

TEST(HandlerTable, DispatchesByClassAndIDWithTheWildCardLast)
{
    // The handlers are plain function pointers without captures, so they leave their trace in a
    // static.
    static std::string seen;
    auto exact = [](const AppleEvent*, AppleEvent*, SRefCon) -> OSErr {
        seen += "exact ";
        return noErr;
    };
    auto any = [](const AppleEvent*, AppleEvent*, SRefCon refcon) -> OSErr {
        // The text comes from the pointer given at installation, so it also shows that the table
        // hands that pointer to the handler.
        seen += static_cast<const char*>(refcon);
        return noErr;
    };
    static char anyName[] = "any ";
    AEInstallEventHandler(FourCC("tes1"), kAEGetData, exact, nullptr, false);
    AEInstallEventHandler(FourCC("tes1"), typeWildCard, any, anyName, false);
    // The first ID has a handler of its own as well as the wild card, and only its own one runs.
    // The second ID has just the wild card. Together they leave "exact any ".
    for (AEEventID id : {kAEGetData, kAECountElements}) {
        AppleEvent event;
        AppleEvent reply;
        AECreateAppleEvent(FourCC("tes1"), id, nullptr, 1, 0, &event);
        AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply);
        EXPECT_EQ(AEDispatchToHandler(&event, &reply), noErr);
        AEDisposeDesc(&event);
        AEDisposeDesc(&reply);
    }
    EXPECT_EQ(seen, "exact any ");
    // Removal has to name the handler that is installed for that ID. A different one is refused,
    // and the entry stays for the next line to remove.
    EXPECT_EQ(AERemoveEventHandler(FourCC("tes1"), kAEGetData, any, false), errAEEventNotHandled);
    EXPECT_EQ(AERemoveEventHandler(FourCC("tes1"), kAEGetData, exact, false), noErr);
    EXPECT_EQ(AERemoveEventHandler(FourCC("tes1"), typeWildCard, any, false), noErr);
    AppleEvent event;
    AECreateAppleEvent(FourCC("tes1"), kAEGetData, nullptr, 1, 0, &event);
    // With both handlers gone, the dispatch reports the event as not handled. No handler is left
    // to fill a reply, so none is passed.
    EXPECT_EQ(AEDispatchToHandler(&event, nullptr), errAEEventNotHandled);
    AEDisposeDesc(&event);
}
