// A program started by a test with pipes on its standard input and output, as
// a supervising application drives the recorder: send command lines, wait for
// status lines, wait for the exit with a watchdog.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace OstrelTest {

class ChildProcess {
public:
    // args[0] is the program's path. `env` entries come first; DISPLAY and
    // TMPDIR of the test's own environment are left out, so that the child
    // sees only the private display and folder the test names.
    ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> words = args;
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> envWords = env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0)
                envWords.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& w : envWords)
            envp.push_back(w.data());
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = out[0];
    }
    ~ChildProcess()
    {
        if (m_input >= 0)
            close(m_input);
        close(m_output);
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    // Ends the child's input (it reads the end of its input).
    void closeInput()
    {
        if (m_input >= 0)
            close(m_input);
        m_input = -1;
    }
    // False when the child has gone (its input is closed): the broken pipe's
    // signal is taken here, not left to end the test.
    bool send(const std::string& text)
    {
        sigset_t pipe, before;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &before);
        const bool sent = write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (!sent) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return sent;
    }
    // Waits until the child has read everything sent so far (nothing is left
    // in the pipe); false after `seconds`. It returns a moment after the read.
    bool waitUntilInputRead(double seconds = 30.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            int unread = 0;
            if (ioctl(m_input, FIONREAD, &unread) != 0)
                return false;
            if (unread == 0)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // Reads lines until one equals `line`; false after `seconds` or at the end
    // of the output.
    bool waitForLine(const std::string& line, double seconds = 30.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            std::size_t end;
            while ((end = m_pending.find('\n')) != std::string::npos) {
                std::string got = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                m_lines.push_back(got);
                if (got == line)
                    return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd fd = {m_output, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = read(m_output, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            m_pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // The exit status (128 + signal for a signal); -1 when the child still
    // runs after `seconds` (it is killed when the object goes).
    int wait(double seconds = 60.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            waitForLine("\x01", 0.05);  // keeps reading the output meanwhile
        }
        m_exited = true;
        m_endingSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        waitForLine("\x01", 0.2);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The signal that killed the child after wait() saw it end; 0 when it
    // exited by itself.
    int endingSignal() const { return m_endingSignal; }

    const std::vector<std::string>& lines() const { return m_lines; }
    // The number that follows `prefix` on the last line read that begins
    // with it ("%marker 1234"), or -1 when no line does.
    double numberAfter(const std::string& prefix) const
    {
        double number = -1.0;
        for (const std::string& line : m_lines)
            if (line.rfind(prefix, 0) == 0)
                number = std::stod(line.substr(prefix.size()));
        return number;
    }
    // Every line read so far, each ending in a newline.
    std::string output() const
    {
        std::string text;
        for (const std::string& l : m_lines)
            text += l + "\n";
        return text;
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_endingSignal = 0;
    int m_input = -1;
    int m_output = -1;
    std::string m_pending;
    std::vector<std::string> m_lines;
};

// The arguments of a ChildProcess that runs `args` with its standard error
// written to the file `errors`; the process is the program itself (the shell
// execs it), so that a signal reaches it.
inline std::vector<std::string> withStandardErrorTo(const std::string& errors, const std::vector<std::string>& args)
{
    std::vector<std::string> all{"/bin/sh", "-c", "errors=$1; shift; exec \"$@\" 2>\"$errors\"", "sh", errors};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

}  // namespace OstrelTest
