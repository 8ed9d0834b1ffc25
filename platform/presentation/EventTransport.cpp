#include "platform/presentation/EventTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/presentation/ImpressBridge.h"

namespace PlatformPresentation {

namespace {

// Guards g_transport, which stays empty until currentTransport is first called.
std::mutex g_transportMutex;
std::shared_ptr<EventTransport> g_transport;

using SteadyClock = std::chrono::steady_clock;

// A usable private folder: a real directory (no symbolic link) of this user
// that nobody else may enter.
bool privateFolder(const std::string& path)
{
    // lstat does not follow links, so a symbolic link fails the directory test even when its
    // target would pass. The mask 077 covers all group and other bits: mode 0700 passes, 0750
    // leaves 050 and is refused.
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 077) == 0;
}

// Fails when the path and its terminating zero do not fit sun_path, because a shortened path would
// name a different endpoint.
bool fillAddress(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". Fractions are cut off, so
// 0.9 ms left counts as 0 and poll merely checks once.
int millisecondsLeft(SteadyClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the descriptor is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, SteadyClock::time_point deadline)
{
    // A signal ends poll early with EINTR; the next round recomputes the time left, so repeated
    // signals cannot stretch the wait. A positive result may also mean an error or hang-up on the
    // socket, which the caller's next send or recv then reports.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int n = ::poll(&entry, 1, millisecondsLeft(deadline));
        if (n > 0) {
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Sends the whole buffer before the deadline; the result code on failure.
OSErr sendAll(int fd, const uint8_t* data, std::size_t size, SteadyClock::time_point deadline)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as an error here; otherwise SIGPIPE would by
        // default end the process. The deadline is looked at only when the socket would block, so
        // data that fits the socket buffer goes out even after it has passed.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, deadline)) {
                return errAETimeout;
            }
            continue;
        }
        return connectionInvalid;
    }
    return noErr;
}

// Reads exactly `size` bytes before the deadline.
OSErr receiveAll(int fd, uint8_t* data, std::size_t size, SteadyClock::time_point deadline)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        // The peer closed before all bytes came. A server that drops a connection without replying
        // is seen by the sender here, as connectionInvalid.
        if (n == 0) {
            return connectionInvalid;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitReady(fd, POLLIN, deadline)) {
                return errAETimeout;
            }
            continue;
        }
        return connectionInvalid;
    }
    return noErr;
}

// Four bytes are reserved in front and filled in once the flattened size is known, lowest byte
// first. A body of 300 bytes (0x12C) gets the prefix 2C 01 00 00. The prefix does not count
// itself.
OSErr sendMessage(int fd, const AEValue& value, SteadyClock::time_point deadline)
{
    std::vector<uint8_t> message(4);
    flatten(value, &message);
    const uint32_t length = static_cast<uint32_t>(message.size() - 4);
    for (int i = 0; i < 4; ++i) {
        message[static_cast<std::size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    }
    return sendAll(fd, message.data(), message.size(), deadline);
}

OSErr receiveMessage(int fd, AEValue* value, SteadyClock::time_point deadline)
{
    uint8_t header[4];
    OSErr err = receiveAll(fd, header, sizeof(header), deadline);
    if (err != noErr) {
        return err;
    }
    const uint32_t length = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                            (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
    // Checked before the buffer is allocated, so a bad prefix cannot ask for up to 4 GB.
    if (length > kMaxMessageSize) {
        return errAECorruptData;
    }
    std::vector<uint8_t> body(length);
    err = receiveAll(fd, body.data(), body.size(), deadline);
    if (err != noErr) {
        return err;
    }
    return unflatten(body.data(), body.size(), value) ? OSErr(noErr) : errAECorruptData;
}

// Owns a socket and closes it on every way out of a function. Copying is deleted because two
// owners would close the same number twice, possibly hitting a descriptor opened in between.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Gives the first item with the key, or null. The pointer leads into the event and holds only
// while its attributes stay unchanged.
const AEItem* findAttribute(const AEValue& event, AEKeyword key)
{
    for (const AEItem& item : event.attributes) {
        if (item.key == key) {
            return &item;
        }
    }
    return nullptr;
}

// The endpoint name of the event's address; false for an address no endpoint
// can stand for. Sets *pid for a process address.
bool endpointOf(const AEValue& event, std::string* name, uint32_t* pid, FourCharCode* signature)
{
    const AEItem* address = findAttribute(event, keyAddressAttr);
    if (address == nullptr || address->value.kind != AEValue::Data) {
        return false;
    }
    const std::vector<uint8_t>& data = address->value.data;
    // The size must match exactly, since the bytes are copied straight into the struct. Process id
    // 0 is refused here, so after a successful call *pid == 0 means that the address was a
    // signature; both exchange methods rely on this.
    if (address->value.type == typeProcessSerialNumber && data.size() == sizeof(ProcessSerialNumber)) {
        ProcessSerialNumber psn;
        std::memcpy(&psn, data.data(), sizeof(psn));
        if (psn.highLongOfPSN != 0 || psn.lowLongOfPSN == kNoProcess) {
            return false;
        }
        *pid = psn.lowLongOfPSN;
        *name = processEndpointName(psn.lowLongOfPSN);
        return true;
    }
    if (address->value.type == typeApplSignature && data.size() == 4) {
        std::memcpy(signature, data.data(), 4);
        *name = signatureEndpointName(*signature);
        return true;
    }
    return false;
}

}  // namespace

// Makes the socket transport on first use. The caller gets its own share, so a transport replaced
// by setTransport lives on until exchanges already using it are done.
std::shared_ptr<EventTransport> currentTransport()
{
    std::lock_guard<std::mutex> lock(g_transportMutex);
    if (!g_transport) {
        g_transport = std::make_shared<SocketEventTransport>();
    }
    return g_transport;
}

// Passing null drops the current transport; the next currentTransport then makes a new socket
// transport.
void setTransport(std::shared_ptr<EventTransport> transport)
{
    std::lock_guard<std::mutex> lock(g_transportMutex);
    g_transport = std::move(transport);
}

// Returns an empty string when there is no usable folder. A runtime directory that is not an
// absolute path is ignored; user 1000 then gets /tmp/ostrel-events-1000.
std::string eventEndpointFolder(bool create)
{
    std::string base;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        base = std::string(runtime) + "/ostrel-events";
    } else {
        base = "/tmp/ostrel-events-" + std::to_string(::getuid());
    }
    if (create && ::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::string();
    }
    // Checked even after mkdir, because EEXIST says only that something has that name, not that it
    // is a private directory of this user.
    return privateFolder(base) ? base : std::string();
}

std::string processEndpointName(uint32_t pid)
{
    return "psn-" + std::to_string(pid);
}

// Eight hex digits keep the name fixed in length and free of characters such as '/' that a code
// may contain: 0x2F gives "sign-0000002f". The buffer holds the digits and the terminating zero.
std::string signatureEndpointName(FourCharCode signature)
{
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08x", signature);
    return std::string("sign-") + hex;
}

OSErr SocketEventTransport::exchange(const AEValue& event, AEValue* answer, double timeoutSeconds)
{
    // Connecting, sending and waiting for the reply all draw on this one deadline. A zero or
    // negative timeout means a deadline of now.
    const auto deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(timeoutSeconds > 0.0 ? timeoutSeconds : 0.0));
    std::string name;
    uint32_t pid = 0;
    FourCharCode signature = 0;
    if (!endpointOf(event, &name, &pid, &signature)) {
        return procNotFound;
    }
    // The folder is created only for an Impress process, whose bridge needs a place for its
    // socket. For other addresses a missing folder means that nobody listens.
    const std::string folder = eventEndpointFolder(pid != 0 && isImpressProcess(pid));
    sockaddr_un address;
    if (folder.empty() || !fillAddress(folder + "/" + name, &address)) {
        return procNotFound;
    }
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return connectionInvalid;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EINPROGRESS || errno == EAGAIN) {
            // A backlog that is full: wait for the connection like for data.
            int error = 0;
            socklen_t length = sizeof(error);
            if (!waitReady(fd.get(), POLLOUT, deadline)) {
                return errAETimeout;
            }
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                return connectionInvalid;
            }
        } else {
            // Nobody listens there. A LibreOffice process is answered by a
            // bridge that is started now; it listens a moment later.
            if (pid != 0) {
                // The bridge is given the same path this call tried. This exchange still ends with
                // procNotFound, so the caller has to send the event again to reach the bridge.
                startImpressBridge(pid, folder + "/" + name);
            }
            return procNotFound;
        }
    }
    OSErr err = sendMessage(fd.get(), event, deadline);
    if (err != noErr) {
        return err;
    }
    return receiveMessage(fd.get(), answer, deadline);
}

// Adding a process id again replaces its application.
void MemoryEventTransport::addProcess(uint32_t pid, Application application)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_processes[pid] = std::move(application);
}

void MemoryEventTransport::addSignature(FourCharCode signature, Application application)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signatures[signature] = std::move(application);
}

// Takes away the process entry only; an application added by signature stays reachable.
void MemoryEventTransport::remove(uint32_t pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_processes.erase(pid);
}

int MemoryEventTransport::exchanges()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exchanges;
}

double MemoryEventTransport::lastTimeout()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastTimeout;
}

// The timeout is recorded for lastTimeout but not applied: the application runs on the caller's
// thread for as long as it takes.
OSErr MemoryEventTransport::exchange(const AEValue& event, AEValue* answer, double timeoutSeconds)
{
    std::string name;
    uint32_t pid = 0;
    FourCharCode signature = 0;
    Application application;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the address is examined, so events refused with procNotFound are included
        // in exchanges().
        ++m_exchanges;
        m_lastTimeout = timeoutSeconds;
        if (!endpointOf(event, &name, &pid, &signature)) {
            return procNotFound;
        }
        if (pid != 0) {
            auto found = m_processes.find(pid);
            if (found != m_processes.end()) {
                application = found->second;
            }
        } else {
            auto found = m_signatures.find(signature);
            if (found != m_signatures.end()) {
                application = found->second;
            }
        }
    }
    // The application was copied under the lock and is called after its release. It can therefore
    // add, remove or exchange on this transport itself without deadlocking on m_mutex.
    if (!application) {
        return procNotFound;
    }
    return application(event, answer);
}

void answerEvent(const AEValue& event, AEValue* reply, const EventHandler& handler)
{
    // A view on the caller's event that owns nothing, so it must not be given to AEDisposeDesc.
    // The handler receives it as const, which is what makes casting the const away acceptable.
    AEDesc eventView{event.type, const_cast<AEValue*>(&event)};
    AEReturnID returnID = 0;
    AETransactionID transactionID = 0;
    // Both IDs are copied into the answer so that the sender can match it to its event. They stay
    // 0 when the event lacks the attribute.
    AEGetAttributePtr(&eventView, keyReturnIDAttr, typeSInt16, nullptr, &returnID, sizeof(returnID), nullptr);
    AEGetAttributePtr(&eventView, keyTransactionIDAttr, typeSInt32, nullptr, &transactionID, sizeof(transactionID),
                      nullptr);
    AppleEvent answer;
    AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, returnID, transactionID, &answer);
    // An empty handler falls back to the table filled by AEInstallEventHandler.
    const OSErr err = handler ? handler(&eventView, &answer) : AEDispatchToHandler(&eventView, &answer);
    if (err != noErr) {
        int32_t number = err;
        DescType type = 0;
        // A failure is reported inside the reply, unless the handler already put its own error
        // number there. With no handler installed, for example, the sender gets a normal reply
        // carrying 'errn' = -1708.
        if (AESizeOfParam(&answer, keyErrorNumber, &type, nullptr) != noErr) {
            AEPutParamPtr(&answer, keyErrorNumber, typeSInt32, &number, sizeof(number));
        }
    }
    *reply = std::move(*answer.dataHandle);
    // The contents have moved to *reply, but the answer still owns its emptied storage, which is
    // released here.
    AEDisposeDesc(&answer);
}

AppleEventServer::AppleEventServer(FourCharCode signature)
{
    const std::string folder = eventEndpointFolder(true);
    if (folder.empty()) {
        throw std::runtime_error("no private folder for the event endpoints");
    }
    // The process endpoint is set up in any case; the signature endpoint is added when the
    // signature is not 0.
    std::vector<std::string> names{processEndpointName(static_cast<uint32_t>(::getpid()))};
    if (signature != 0) {
        names.push_back(signatureEndpointName(signature));
    }
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        sockaddr_un address;
        if (!fillAddress(path, &address)) {
            throw std::runtime_error("the endpoint path is too long: " + path);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        }
        // A socket left behind by an application that ended is replaced.
        struct stat info;
        // Only a socket is removed. Any other kind of file at the path stays, and bind then fails
        // and throws.
        if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            ::unlink(path.c_str());
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
            // Taken before close, which may change errno.
            const std::string reason = std::strerror(errno);
            ::close(fd);
            throw std::runtime_error("cannot listen on " + path + ": " + reason);
        }
        // The two vectors grow together: the destructor closes m_sockets[i] and unlinks m_paths[i]
        // by the same index.
        m_sockets.push_back(fd);
        m_paths.push_back(path);
    }
}

AppleEventServer::~AppleEventServer()
{
    for (std::size_t i = 0; i < m_sockets.size(); ++i) {
        ::close(m_sockets[i]);
        ::unlink(m_paths[i].c_str());
    }
}

// For the application's own poll loop: a readable descriptor means serveWaiting has work. The
// server still owns them, so the caller must not close them.
std::vector<int> AppleEventServer::fileDescriptors() const
{
    return m_sockets;
}

// Handles connections one after another on the calling thread, so a slow handler delays those
// behind it. The listening sockets do not block, so accept4 fails once the queue is empty and ends
// the inner loop. The result counts accepted connections, including ones dropped without a reply.
int AppleEventServer::serveWaiting()
{
    int served = 0;
    for (int listening : m_sockets) {
        for (;;) {
            const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0) {
                break;
            }
            answer(connection);
            ::close(connection);
            ++served;
        }
    }
    return served;
}

void AppleEventServer::answer(int connection)
{
    // A sender writes its whole event at once; one that does not within a
    // second is dropped so that it cannot hold the application.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(1);
    AEValue event;
    // Flattened data that is readable but not an event, such as a plain list, is dropped too.
    if (receiveMessage(connection, &event, deadline) != noErr || event.kind != AEValue::Event) {
        return;
    }
    AEValue reply;
    answerEvent(event, &reply);
    // The deadline was set before the handler ran. After a handler that took 3 seconds a reply
    // that fits the socket buffer is still sent, but there is no waiting for the sender to make
    // room.
    sendMessage(connection, reply, deadline);
}

}  // namespace PlatformPresentation
