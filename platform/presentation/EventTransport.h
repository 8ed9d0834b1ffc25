// How an event reaches the application it is addressed to, and how an
// application receives events.
//
// Every application of the session listens on a Unix stream socket in the
// event endpoint folder: "psn-<process id>" for events addressed to its
// process serial number and, when it has a signature, "sign-<code as eight hex
// digits>" for events addressed to that. One connection carries one
// exchange: the sender writes one message (EventWire.h), the application
// answers with one message and closes.
//
// The endpoint folder is "ostrel-events" in $XDG_RUNTIME_DIR, or
// "/tmp/ostrel-events-<uid>" when that is not set. It belongs to the user and
// is open to nobody else (mode 0700); a folder that fails this check, or a
// symbolic link in its place, is never used.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/presentation/AppleEvents.h"
#include "platform/presentation/EventWire.h"

namespace PlatformPresentation {

class EventTransport {
public:
    virtual ~EventTransport() = default;
    // Delivers the event to the application named by its address attribute
    // and waits up to timeoutSeconds for what the application sends back.
    // noErr with the answer (not yet checked to be a reply of this event);
    // procNotFound when no such application listens; errAETimeout;
    // connectionInvalid when the exchange broke off; errAECorruptData when
    // the answer cannot be read.
    virtual OSErr exchange(const AEValue& event, AEValue* answer, double timeoutSeconds) = 0;
};

// The transport the process sends with: the socket transport unless a test
// installed another. setTransport(nullptr) returns to the default.
std::shared_ptr<EventTransport> currentTransport();
void setTransport(std::shared_ptr<EventTransport> transport);

// The endpoint folder, made when `create` is set and it is missing. Empty
// when it cannot be used.
std::string eventEndpointFolder(bool create);
// The endpoint of a process or of a signature in that folder.
std::string processEndpointName(uint32_t pid);
std::string signatureEndpointName(FourCharCode signature);

// Sends over the endpoints in the endpoint folder.
class SocketEventTransport : public EventTransport {
public:
    OSErr exchange(const AEValue& event, AEValue* answer, double timeoutSeconds) override;
};

// An in-process transport for tests: applications are functions keyed by
// process id or by signature.
class MemoryEventTransport : public EventTransport {
public:
    // Fills the answer from the event; a result other than noErr is what the
    // send returns (procNotFound, errAETimeout, ...).
    using Application = std::function<OSErr(const AEValue& event, AEValue* answer)>;

    void addProcess(uint32_t pid, Application application);
    void addSignature(FourCharCode signature, Application application);
    void remove(uint32_t pid);
    // Events delivered so far, and the wait the last one was given.
    int exchanges();
    double lastTimeout();

    OSErr exchange(const AEValue& event, AEValue* answer, double timeoutSeconds) override;

private:
    std::mutex m_mutex;  // guards m_processes, m_signatures and m_exchanges
    std::map<uint32_t, Application> m_processes;
    std::map<FourCharCode, Application> m_signatures;
    int m_exchanges = 0;
    double m_lastTimeout = 0.0;
};

// An application's side: listens on the endpoint of this process (and of the
// signature when not 0) and answers each event through the installed handler
// table (AEInstallEventHandler), as answerEvent does.
class AppleEventServer {
public:
    // Throws std::runtime_error when the endpoints cannot be made.
    explicit AppleEventServer(FourCharCode signature = 0);
    ~AppleEventServer();
    AppleEventServer(const AppleEventServer&) = delete;
    AppleEventServer& operator=(const AppleEventServer&) = delete;

    // The listening sockets, to wait for with poll(2).
    std::vector<int> fileDescriptors() const;
    // Answers every connection waiting now; returns how many.
    int serveWaiting();

private:
    void answer(int connection);

    std::vector<int> m_sockets;
    std::vector<std::string> m_paths;
};

// Makes the reply to an event: an event of class 'aevt', ID 'ansr', with the
// event's return and transaction IDs, filled by the handler (by default the
// installed handler table). A handler that fails without putting an error
// number into the reply gets its result put there.
using EventHandler = std::function<OSErr(const AppleEvent* event, AppleEvent* reply)>;
void answerEvent(const AEValue& event, AEValue* reply, const EventHandler& handler = EventHandler());

}  // namespace PlatformPresentation
