/*
 * Runs programs with posix_spawn from UTF-8 argument vectors. pvSysRunProgram spawns a full path
 * with standard output and standard error on close-on-exec pipes and polls both until end of file
 * or the deadline, keeping at most 1 MiB of each. It then polls waitpid until the child ends, and
 * kills and reaps the child once the deadline passes. pvSysStartProgram spawns through PATH with
 * all three streams on /dev/null. It leaves reaping to a detached thread, which passes the exit
 * code to onEnd. Both kinds of child start with an empty signal mask and with SIGPIPE, SIGTERM and
 * SIGINT at their default actions.
 */
#include "platform/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>

#include "include/Common.h"
#include "platform/MonotonicClock.h"
#include "platform/SystemError.h"
#include "platform/TextHelpers.h"

extern char** environ;

namespace
{

// The limit holds for each stream separately; bytes past it are still read and thrown away, so the
// child never blocks on a full pipe.
constexpr size_t f_MaxCapture = 1024 * 1024;

// A wait status as pvSysProgramResult::exitCode tells it.
int f_ExitCode(int status)
{
    // A child killed by SIGKILL (9) gives 137; a normal exit(3) gives 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int f_RemainingMs(int64_t deadline_ms)
{
    const int64_t left = deadline_ms - pvSysMonotonicMs();
    // Clamped to 0..INT_MAX so that it fits poll's int timeout; 0 means the deadline has passed.
    return left > 0 ? static_cast<int>(std::min<int64_t>(left, INT_MAX)) : 0;
}

void f_ClosePair(int fds[2])
{
    for (int i = 0; i < 2; ++i)
    {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
}

// Reads what is there on `fd` into `into` (up to the capture limit); false at end of file.
bool f_Drain(int fd, std::string& into)
{
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0)
    {
        const size_t keep =
            std::min(static_cast<size_t>(got), f_MaxCapture - std::min(f_MaxCapture, into.size()));
        into.append(buffer, keep);
        return true;
    }
    // EINTR or EAGAIN keeps the stream open; end of file (0) or any other read error closes it.
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

// An argument vector in the form exec wants: UTF-8 texts and a null-terminated list of them.
class f_Arguments
{
public:
    explicit f_Arguments(const std::vector<wxString>& argv)
    {
        for (const wxString& arg : argv)
            m_texts.emplace_back(arg.utf8_str().data());
        // Pointers are taken only after m_texts is complete, because growing that vector would
        // move the strings and their buffers.
        for (std::string& text : m_texts)
            m_pointers.push_back(text.data());
        m_pointers.push_back(nullptr);
    }
    const char* Program() const { return m_pointers[0]; }
    char* const* Vector() const { return m_pointers.data(); }

private:
    std::vector<std::string> m_texts;
    std::vector<char*> m_pointers;
};

// The service blocks its stop signals and ignores SIGPIPE; the child starts clean.
void f_InitCleanSignals(posix_spawnattr_t& attributes)
{
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

} // namespace

wxString pvSysFirstLine(const wxString& text)
{
    return pvTrimWhitespace(text.BeforeFirst('\n'));
}

int pvSysRunProgram(const std::vector<wxString>& argv, int timeoutMs, pvSysProgramResult& result,
                    wxString& err)
{
    result = pvSysProgramResult();
    if (argv.empty())
    {
        err = "no program given";
        return pvERROR;
    }
    f_Arguments args(argv);

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions still give the
    // child working copies on 1 and 2.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    {
        err = "could not create a pipe: " + pvGetLastSystemError();
        f_ClosePair(outPipe);
        f_ClosePair(errPipe);
        return pvERROR;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawnattr_t attributes;
    f_InitCleanSignals(attributes);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args.Program(), &actions, &attributes, args.Vector(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write ends must be closed here, or the reads would never see end of file after
    // the child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0)
    {
        close(outPipe[0]);
        close(errPipe[0]);
        err = wxString::Format("could not run %s: ", argv[0]) + pvGetStringForErrorCode(rc);
        return pvERROR;
    }

    const int64_t deadline = pvSysMonotonicMs() + timeoutMs;
    std::string out;
    std::string errors;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    // Reading stops when both streams reach end of file or the deadline passes; a poll error other
    // than EINTR stops it early.
    while (open > 0 && f_RemainingMs(deadline) > 0)
    {
        const int ready = poll(fds, 2, f_RemainingMs(deadline));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i)
        {
            // POLLHUP with no data left makes read return 0, so f_Drain reports end of file and
            // that stream is closed.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                !f_Drain(fds[i].fd, i == 0 ? out : errors))
            {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds)
    {
        if (fd.fd >= 0)
            close(fd.fd);
    }

    int status = 0;
    pid_t done = 0;
    for (;;)
    {
        done = waitpid(pid, &status, WNOHANG);
        // Waiting ends when the child is reaped, when waitpid fails with anything but EINTR, or
        // when no time is left on the deadline shared with the reading loop.
        if (done == pid || (done < 0 && errno != EINTR) || f_RemainingMs(deadline) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done != pid)
    {
        // Ours, and late: it is ended and reaped so that no zombie stays behind.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        err = wxString::Format("%s did not end within %d ms", argv[0], timeoutMs);
        return pvERROR;
    }
    result.exitCode = f_ExitCode(status);
    result.output = wxString::FromUTF8(out.data(), out.size());
    result.errors = wxString::FromUTF8(errors.data(), errors.size());
    return pvOK;
}

int pvSysStartProgram(const std::vector<wxString>& argv, wxString& err,
                      std::function<void(int exitCode)> onEnd)
{
    if (argv.empty())
    {
        err = "no program given";
        return pvERROR;
    }
    f_Arguments args(argv);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    f_InitCleanSignals(attributes);
    pid_t pid = -1;
    const int rc =
        posix_spawnp(&pid, args.Program(), &actions, &attributes, args.Vector(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
    {
        err = wxString::Format("could not run %s: ", argv[0]) + pvGetStringForErrorCode(rc);
        return pvERROR;
    }
    // Reaped whenever it ends, so that no zombie stays behind; nobody waits for it.
    std::thread(
        [pid, onEnd]
        {
            int status = 0;
            // The lambda holds copies of pid and onEnd, so the thread can outlive this call; a
            // waitpid failure other than EINTR returns without calling onEnd.
            while (waitpid(pid, &status, 0) < 0)
            {
                if (errno != EINTR)
                    return;
            }
            if (onEnd)
                onEnd(f_ExitCode(status));
        })
        .detach();
    return pvOK;
}
