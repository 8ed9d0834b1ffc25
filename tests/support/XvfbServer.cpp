/*
 * Runs one Xvfb child process per object. Both constructors go through start(), which forks the
 * server, learns its display number over a pipe and then opens a first client connection. start()
 * either returns with the pid, the display name and that connection set, or throws once whatever
 * it had created is released. stop() undoes this in reverse order, connection first and process
 * second, and serves the destructor as well as the failure paths of start().
 */
#include "tests/support/XvfbServer.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/Waiting.h"

namespace OstrelTest {

namespace {

// Reads errno at the time of the call, so it has to run before any cleanup call that could
// overwrite the value.
std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

XvfbServer::XvfbServer(unsigned width, unsigned height)
{
    m_options.width = width;
    m_options.height = height;
    start();
}

XvfbServer::XvfbServer(const Options& options) : m_options(options)
{
    start();
}

XvfbServer::~XvfbServer()
{
    stop();
}

bool XvfbServer::available()
{
    const char* path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin:/bin";
    size_t begin = 0;
    // With "/a:/b" (size 5) begin goes 0, 3, 6 and the loop ends. The <= lets a trailing colon
    // yield one last, empty entry.
    while (begin <= paths.size()) {
        size_t end = paths.find(':', begin);
        if (end == std::string::npos)
            end = paths.size();
        const std::string candidate = paths.substr(begin, end - begin) + "/Xvfb";
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        begin = end + 1;
    }
    return false;
}

void XvfbServer::start()
{
    int fds[2];
    // Close-on-exec keeps both ends out of other programs this process may start. A stray copy of
    // the write end would hide the server's exit from the read loop below.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(errnoText("XvfbServer: pipe"));

    const std::string screen = std::to_string(m_options.width) + "x" + std::to_string(m_options.height) + "x" +
                               std::to_string(m_options.depth);
    const std::string fdText = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fdText, "-screen", "0", screen, "-nolisten", "tcp"};
    args.insert(args.end(), m_options.extraArguments.begin(), m_options.extraArguments.end());
    // These pointers refer into the strings of args, so args must not change from here on.
    // Building the list before fork() also spares the child from allocating memory.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        // The message is built before the close() calls, which may change errno.
        const std::string text = errnoText("XvfbServer: fork");
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error(text);
    }
    if (pid == 0) {
        // Child: the server dies with the test program.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal would ever come; a
        // changed parent pid reveals that case.
        if (getppid() != parent)
            _exit(127);
        close(fds[0]);
        // Keep the announcement pipe open across exec.
        int flags = fcntl(fds[1], F_GETFD);
        fcntl(fds[1], F_SETFD, flags & ~FD_CLOEXEC);
        // The server's chatter stays out of the test output.
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
            if (devnull > STDERR_FILENO)
                close(devnull);
        }
        // In its own process group the server does not receive a Ctrl-C typed at the terminal for
        // the test program.
        setpgid(0, 0);
        execvp("Xvfb", argv.data());
        // Reached only when exec fails. _exit() skips the exit handlers and stdio buffers
        // inherited from the parent, and the write end closes with the child, so the parent reads
        // end-of-file instead of waiting for the timeout.
        _exit(127);
    }
    m_pid = pid;
    // The parent must drop its own write end, or read() would never report end-of-file after the
    // child exits.
    close(fds[1]);

    // The server writes its display number followed by a newline once it is
    // ready to accept connections.
    std::string text;
    // A fixed end time, so that interrupted or partial reads do not prolong the total wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(m_options.startTimeoutSeconds);
    bool complete = false;
    while (!complete) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the server closed the pipe (it exited)
        text.append(buf, static_cast<size_t>(n));
        // The number may arrive in pieces: "1" followed by "2\n" has to give 12, so only the
        // newline ends the loop.
        complete = text.find('\n') != std::string::npos;
    }
    close(fds[0]);

    // The destructor does not run for an object whose constructor throws, so stop() must be called
    // here to end and reap the child.
    if (!complete || text.empty() || text[0] < '0' || text[0] > '9') {
        stop();
        throw std::runtime_error("XvfbServer: Xvfb did not announce a display (is Xvfb installed?)");
    }
    m_displayNumber = std::atoi(text.c_str());
    m_displayName = ":" + std::to_string(m_displayNumber);

    // Make sure a client can really connect before handing the name out. The
    // connection stays open for the server's life: an X server resets itself
    // (and refuses connections meanwhile) whenever its last client leaves.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (Display* dpy = XOpenDisplay(m_displayName.c_str())) {
            m_keeper = dpy;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("XvfbServer: cannot connect to " + m_displayName);
}

void XvfbServer::stop()
{
    // The connection is closed while the server still runs, because Xlib's default handling of a
    // lost connection ends the whole process.
    if (m_keeper) {
        XCloseDisplay(static_cast<Display*>(m_keeper));
        m_keeper = nullptr;
    }
    // Makes a repeated stop() harmless, and keeps -1 away from kill(), where it would address
    // every process the user may signal.
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    if (!reapWithin(m_pid, 5.0)) {
        kill(m_pid, SIGKILL);
        reapWithin(m_pid, 5.0);
    }
    m_pid = -1;
}

}  // namespace OstrelTest
