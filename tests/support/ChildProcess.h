// A program run by a test as a process of its own, with its standard input and output on
// pipes. The process is stopped by its id when the object goes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace pvtest
{

class ChildProcess
{
public:
    struct Options
    {
        std::vector<std::string> environment; // "NAME=value" entries added to ours
        uid_t uid = static_cast<uid_t>(-1);   // run as this account (root only)
        gid_t gid = static_cast<gid_t>(-1);
        bool mergeStderr = false; // standard error into the output pipe
        // When set, standard output and error are appended to this file instead: for servers
        // that write for as long as they run, which nobody reads from a pipe.
        std::string outputFile;
    };

    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options()) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // One line of the output without its line feed; false at end of output or after the
    // time-out.
    bool ReadLine(std::string& line, int timeoutMs);
    // Everything the process writes until it closes its output or the time-out passes.
    std::string ReadAll(int timeoutMs);
    // Writes to the process's standard input; false when it cannot take it all.
    bool WriteInput(const std::string& text);
    // Closes the process's standard input.
    void CloseInput();
    // Waits for the end of the process; its wait status, or -1 after the time-out.
    int Wait(int timeoutMs);
    // SIGTERM, then SIGKILL after `graceMs`; returns the wait status.
    int Stop(int graceMs = 3000);

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_pending;
    bool m_reaped = false;
    int m_status = 0;
};

// The argument vector exec and posix_spawn take: pointers into `args`, which must outlive it,
// ended by a null pointer.
std::vector<char*> ArgvOf(const std::vector<std::string>& args);

// What `compute` gives in a process of its own forked from the test, as the account nobody when
// the test runs as root (else as the test's own account): for what a process's own account
// decides, such as its default folders. "failed: <wait status>" when the process failed.
std::string InProcessAsAnotherAccount(const std::function<std::string()>& compute);

// The path of the running test program; empty when it cannot be read.
std::string SelfPath();

// The path of a program built beside the test executable.
std::string TestProgramPath(const std::string& name);

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when not found.
long ProcessStatusKb(pid_t pid, const std::string& field);
// Sets the peak resident size ("VmHWM") of a process back to its present size, so that the
// peak of what follows can be read; false when the kernel refuses.
bool ResetPeakResident(pid_t pid);

} // namespace pvtest
