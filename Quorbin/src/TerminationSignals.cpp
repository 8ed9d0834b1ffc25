#include "Quorbin/src/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace Quorbin {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler only writes the signal's number into a pipe that the run loop
// watches: nothing else is safe inside a signal handler.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_count{0};
std::atomic<bool> g_forcing{false};
struct sigaction g_previous[3];
std::atomic<const std::vector<TerminationSignals::ForcedEndNote>*> g_notes{nullptr};

void writeError(const char* text, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, size);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        text += n;
        size -= size_t(n);
    }
}

// Says what the forced end leaves unfinished: only calls that are safe in a
// signal handler (write, stat), over notes made before.
void sayForcedEnd()
{
    static const char kLine[] = "quorbin: a second SIGINT: ending at once, before the recording is finished\n";
    writeError(kLine, sizeof kLine - 1);
    const std::vector<TerminationSignals::ForcedEndNote>* notes = g_notes.load();
    if (notes == nullptr)
        return;
    for (const TerminationSignals::ForcedEndNote& note : *notes) {
        struct stat info;
        if (::stat(note.file.c_str(), &info) == 0)
            writeError(note.text.data(), note.text.size());
    }
}

void endNow()
{
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
}

void onTerminationSignal(int signal)
{
    const int saved = errno;
    if (g_count.fetch_add(1) > 0) {
        if (signal == SIGINT) {
            // A second Ctrl+C: the user does not want to wait for the stop.
            if (!g_forcing.exchange(true))
                sayForcedEnd();
            endNow();
        }
        errno = saved;
        return;
    }
    const unsigned char number = static_cast<unsigned char>(signal);
    ssize_t ignored = ::write(g_pipe[1], &number, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(platform::RunLoop& loop, std::function<void(int)> onSignal)
    : m_loop(loop), m_onSignal(std::move(onSignal))
{
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "signal pipe");
    g_count = 0;
    g_forcing = false;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &action, &g_previous[i]);
    m_watch = m_loop.watchFd(g_pipe[0], POLLIN, [this](int, short) { readSignal(); });
}

TerminationSignals::~TerminationSignals()
{
    m_loop.unwatchFd(m_watch);
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

int TerminationSignals::received() const
{
    return m_received;
}

void TerminationSignals::readSignal()
{
    unsigned char number = 0;
    if (::read(g_pipe[0], &number, 1) != 1)
        return;
    // One signal is acted on; the handler writes no second one.
    m_loop.unwatchFd(m_watch);
    m_watch = 0;
    m_received = number;
    if (m_onSignal)
        m_onSignal(number);
}

void TerminationSignals::setForcedEndNotes(const std::vector<ForcedEndNote>* notes)
{
    g_notes.store(notes);
}

const char* TerminationSignals::name(int signal)
{
    switch (signal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

}  // namespace Quorbin
