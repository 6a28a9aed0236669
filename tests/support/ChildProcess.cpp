/*
 * Starts a program with pipes on its standard input and output, optionally under another user and
 * group and with extra environment entries, and reads its output against deadlines. ReadLine and
 * ReadAll share m_pending, the bytes read but not yet returned, so a line split across reads is
 * kept for the next call. Wait polls for the child's end without blocking, and Stop sends SIGTERM
 * and then SIGKILL. The destructor stops and reaps a child still running before closing both pipe
 * ends. The free helpers run a function in a forked child, locate files beside the running
 * program, and read or reset figures under /proc for a process.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pvtest
{
namespace
{
// The steady clock keeps deadlines unaffected by changes to the wall clock.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits up to `leftMs` for output on `fd` and adds what came to `pending`; false at the end of
// the output or on a read error.
bool ReadMore(int fd, long long leftMs, std::string& pending)
{
    pollfd p{fd, POLLIN, 0};
    // A poll timeout returns true with nothing added, and the caller's own deadline check then
    // ends the wait.
    if (poll(&p, 1, static_cast<int>(leftMs)) <= 0)
        return true;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    // A read of 0 means every write end of the pipe is closed, which is the end of the output.
    if (n <= 0)
        return false;
    pending.append(chunk, static_cast<size_t>(n));
    return true;
}
} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options)
{
    int in[2], out[2];
    // O_CLOEXEC keeps the pipe ends out of the started program; the dup2 copies onto 0, 1 and 2
    // below do not carry the flag, so those streams survive execve.
    if (argv.empty() || pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0)
    {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::vector<char*> args = ArgvOf(argv);
    // The environment is built before the fork: only async-signal-safe calls follow it.
    std::vector<std::string> envStrings;
    // Each inherited entry whose name, including its '=', begins an entry of options.environment
    // is dropped before those entries are appended. For example, PATH=/x in options replaces the
    // inherited PATH instead of appearing twice.
    for (char** e = environ; *e; ++e)
    {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const std::string& o : options.environment)
            overridden = overridden || o.compare(0, name.size() + 1, name + "=") == 0;
        if (!overridden)
            envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> env;
    for (const std::string& e : envStrings)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    m_pid = fork();
    if (m_pid == 0)
    {
        // As systemd starts a service: every signal at its default action and none blocked. A
        // test run as a shell's background job would pass SIGINT and SIGQUIT on ignored, and
        // hide what they do to the program.
        struct sigaction defaults = {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(in[0], 0);
        if (!options.outputFile.empty())
        {
            // With an output file, O_APPEND makes each run add to the file, and stderr goes there
            // too whatever mergeStderr says.
            const int fd = open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            // Exit code 126 marks a setup failure in the child, apart from 127 for a failed
            // execve.
            if (fd < 0)
                _exit(126);
            dup2(fd, 1);
            dup2(fd, 2);
        }
        else
        {
            dup2(out[1], 1);
            if (options.mergeStderr)
                dup2(out[1], 2);
        }
        // Supplementary groups are cleared and the group set before setuid, because once root is
        // given up these calls are no longer permitted. A value of -1 leaves the id unchanged.
        if (options.gid != static_cast<gid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0))
            _exit(126);
        if (options.uid != static_cast<uid_t>(-1) && setuid(options.uid) != 0)
            _exit(126);
        // execve takes args[0] as a path and does no PATH search.
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    close(in[0]);
    // Closing the child's write end here lets reads of m_out see the end of the output once the
    // child exits.
    close(out[1]);
    if (m_pid < 0)
    {
        close(in[1]);
        close(out[0]);
        return;
    }
    m_in = in[1];
    m_out = out[0];
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && !m_reaped)
        Stop(2000);
    if (m_in >= 0)
        close(m_in);
    if (m_out >= 0)
        close(m_out);
}

bool ChildProcess::ReadLine(std::string& line, int timeoutMs)
{
    // The deadline is fixed once, so several partial reads share one timeoutMs in total.
    const long long deadline = NowMs() + timeoutMs;
    for (;;)
    {
        const size_t eol = m_pending.find('\n');
        if (eol != std::string::npos)
        {
            // The newline is stripped from the line. A final line without a newline is never
            // returned here; it stays in m_pending for ReadAll.
            line = m_pending.substr(0, eol);
            m_pending.erase(0, eol + 1);
            return true;
        }
        const long long left = deadline - NowMs();
        if (m_out < 0 || left <= 0 || !ReadMore(m_out, left, m_pending))
            return false;
    }
}

std::string ChildProcess::ReadAll(int timeoutMs)
{
    const long long deadline = NowMs() + timeoutMs;
    // ReadAll reads until the output ends or the deadline passes, and returns everything still
    // pending, including bytes left over by ReadLine.
    while (m_out >= 0)
    {
        const long long left = deadline - NowMs();
        if (left <= 0 || !ReadMore(m_out, left, m_pending))
            break;
    }
    std::string all;
    all.swap(m_pending);
    return all;
}

bool ChildProcess::WriteInput(const std::string& text)
{
    size_t done = 0;
    while (m_in >= 0 && done < text.size())
    {
        // Partial writes are continued from where they stopped. A closed input gives false for any
        // non-empty text.
        const ssize_t n = write(m_in, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return done == text.size();
}

void ChildProcess::CloseInput()
{
    if (m_in >= 0)
        close(m_in);
    m_in = -1;
}

int ChildProcess::Wait(int timeoutMs)
{
    // -1 covers a child that never started, a timeout, and a waitpid error.
    if (m_pid <= 0)
        return -1;
    if (m_reaped)
        return m_status;
    const long long deadline = NowMs() + timeoutMs;
    for (;;)
    {
        // With WNOHANG, waitpid returns 0 while the child runs, so the state is polled every 10
        // ms. After reaping, m_status is returned again on every later call.
        const pid_t done = waitpid(m_pid, &m_status, WNOHANG);
        if (done == m_pid)
        {
            m_reaped = true;
            return m_status;
        }
        if (done < 0 || NowMs() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ChildProcess::Stop(int graceMs)
{
    if (m_pid <= 0)
        return -1;
    if (m_reaped)
        return m_status;
    kill(m_pid, SIGTERM);
    int status = Wait(graceMs);
    if (status == -1)
    {
        kill(m_pid, SIGKILL);
        // After SIGKILL the wait has no effective limit.
        status = Wait(INT_MAX);
    }
    return status;
}

// The pointers stay valid only while `args` lives unchanged, and the trailing nullptr is the end
// marker execve needs.
std::vector<char*> ArgvOf(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::string InProcessAsAnotherAccount(const std::function<std::string()>& compute)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "failed: no pipe";
    const pid_t child = fork();
    if (child == 0)
    {
        close(fds[0]);
        // Only a process running as root switches to the fixed ids; otherwise compute runs under
        // the caller's own account.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0))
            _exit(2);
        const std::string text = compute();
        const bool written =
            write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 3);
    }
    // The write end must be closed in the parent, or the read loop would never see the end of the
    // data after the child exits.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return "failed: no process";
    // A nonzero exit gives the raw wait status: on Linux, _exit(2) above yields "failed: 512".
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text
                                                         : "failed: " + std::to_string(status);
}

std::string SelfPath()
{
    char self[4096];
    // readlink does not add a terminator, so the length comes from n. Paths longer than 4095 bytes
    // are cut short.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

std::string TestProgramPath(const std::string& name)
{
    std::string folder = SelfPath();
    if (folder.empty())
        return name;
    // Everything after the last '/' is cut off, so /build/tests/unit with "ipc_peer" gives
    // /build/tests/ipc_peer.
    folder.erase(folder.rfind('/') + 1);
    return folder + name;
}

long ProcessStatusKb(pid_t pid, const std::string& field)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof(line), f))
    {
        // The prefix check includes the colon, so "VmHWM" matches only "VmHWM:". atol skips the
        // blanks and stops at " kB". The result is -1 when the field is absent.
        if (std::strncmp(line, (field + ":").c_str(), field.size() + 1) == 0)
            kb = std::atol(line + field.size() + 1);
    }
    std::fclose(f);
    return kb;
}

bool ResetPeakResident(pid_t pid)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
    if (!f)
        return false;
    const bool written = std::fputs("5", f) >= 0;
    // True only when both the write and the close succeed.
    return std::fclose(f) == 0 && written;
}

} // namespace pvtest
