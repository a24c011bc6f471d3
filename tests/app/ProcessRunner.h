/*
 * Starts a program as a child process and polls for its end up to a deadline. Construction forks
 * at once; waitFor() reaps the child and keeps its wait status, which later waits return and the
 * destructor checks. The lifetime means something only after waitFor() has returned a status.
 */
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zv::test {

// The application's executable in the development bundle.
inline std::string bundleExecutable()
{
    return std::string(ZV_BUNDLE_DIR) + "/Contents/MacOS/zorvanti";
}

// One run of a real program, with extra environment entries ("KEY=value").
class ProcessRunner {
public:
    ProcessRunner(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {})
    {
        m_started = std::chrono::steady_clock::now();
        m_pid = ::fork();
        if (m_pid == 0) {
            // putenv keeps the pointer, not a copy; the entries stay alive in the child until
            // execv replaces it.
            for (const auto& entry : extraEnvironment)
                ::putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> argv;
            for (const auto& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            // execv needs the closing null. It returns only on failure, which the parent then sees
            // as exit status 127.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~ProcessRunner()
    {
        // Once reaped, the pid may belong to another process, so only a child not yet reaped is
        // killed and collected.
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    int pid() const { return m_pid; }
    void signal(int signalNumber) const { ::kill(m_pid, signalNumber); }

    // The wait status once it has ended within `seconds`; none while it still runs.
    std::optional<int> waitFor(double seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!m_status) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = status;
                m_ended = std::chrono::steady_clock::now();
                break;
            }
            // Checked after the poll, so waitFor(0) still looks once.
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_status;
    }
    // Seconds from the start to the end.
    double lifetime() const { return std::chrono::duration<double>(m_ended - m_started).count(); }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::chrono::steady_clock::time_point m_started;
    // When waitFor() noticed the end, which can be well after it if nobody was waiting.
    std::chrono::steady_clock::time_point m_ended;
};

} // namespace zv::test
