// Download throughput of puHttpDownloadFile against the curl command-line tool: the same file
// (1 GiB unless a size in MiB is given as the first argument) from the same local server on
// loopback into the same folder, in alternating rounds. Prints both throughputs (median of the
// rounds) and their ratio; exits with 1 when the ratio is below 0.9.
//
// The server is tests/fixtures/http_server.py, which sends files with sendfile, so on loopback
// the clients are what is measured.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wx/event.h>
#include <wx/init.h>
#include <wx/log.h>

#include "platform/KernelServices.h"
#include "utilities/HttpSimple.h"

extern char** environ;

namespace
{

constexpr int kRounds = 3;

std::string ServerScript()
{
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../tests/fixtures/http_server.py";
}

// Runs argv without a shell; returns the wait status, or -1 when it cannot start.
int Run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return status;
}

class Server
{
public:
    bool Start(const std::string& root, const std::string& log)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string python =
            access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        const std::string script = ServerScript();
        std::vector<std::string> args = {python, script, "--root", root, "--log", log};
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        if (rc != 0)
        {
            m_pid = -1;
            close(out[0]);
            return false;
        }
        std::string line;
        char buffer[128];
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0)
        {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        int https = 0;
        int wrong = 0;
        return std::sscanf(line.c_str(), "PORTS %d %d %d", &m_port, &https, &wrong) == 3;
    }
    ~Server()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_stdin >= 0)
            close(m_stdin);
    }
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};

bool MakeFile(const std::string& path, long long size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131);
    for (long long left = size; left > 0;)
    {
        const size_t n = static_cast<size_t>(std::min<long long>(left, block.size()));
        if (fwrite(block.data(), 1, n, f) != n)
        {
            fclose(f);
            return false;
        }
        left -= static_cast<long long>(n);
    }
    return fclose(f) == 0;
}

long long SizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Stands in for the service's application object: progress events pile up in its queue.
class Target : public wxEvtHandler
{
};

} // namespace

int main(int argc, char** argv)
{
    wxInitializer wx;
    if (!wx.IsOk())
        return 2;
    pvSysUseUtf8FileNames();
    wxLog::SetActiveTarget(new wxLogStderr);
    signal(SIGPIPE, SIG_IGN);
    wxString err;
    if (GlobalHttpInit(err))
    {
        fprintf(stderr, "%s\n", err.utf8_str().data());
        return 2;
    }

    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const long long size = mib * 1024 * 1024;
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/pv_http_bench_XXXXXX";
    if (!mkdtemp(folder.data()))
        return 2;
    const std::string served = folder + "/served";
    const std::string into = folder + "/into";
    mkdir(served.c_str(), 0700);
    mkdir(into.c_str(), 0700);
    const std::string source = served + "/big.bin";
    const std::string ours = into + "/project.bin";
    const std::string theirs = into + "/curl.bin";

    int rc = 2;
    {
        Server server;
        if (!MakeFile(source, size))
            fprintf(stderr, "cannot write %s\n", source.c_str());
        else if (!server.Start(served, folder + "/requests.log"))
            fprintf(stderr, "cannot start the server %s\n", ServerScript().c_str());
        else
        {
            const std::string url =
                "http://127.0.0.1:" + std::to_string(server.Port()) + "/files/big.bin";
            std::vector<double> projectRates;
            std::vector<double> curlRates;
            bool ok = true;
            for (int round = 0; ok && round < kRounds; ++round)
            {
                {
                    Target target;
                    bool interrupt = false;
                    puHttpContext context;
                    context.m_secsTimeout = 20;
                    double speed = 0;
                    double seconds = 0;
                    const auto start = std::chrono::steady_clock::now();
                    const int result = puHttpDownloadFile(context, wxString::FromUTF8(url),
                                                          wxString::FromUTF8(ours), &target,
                                                          &interrupt, "1", speed, seconds, err);
                    const double elapsed =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count();
                    target.DeletePendingEvents();
                    if (result != 0 || SizeOf(ours) != size)
                    {
                        fprintf(stderr, "puHttpDownloadFile failed: %s\n", err.utf8_str().data());
                        ok = false;
                        break;
                    }
                    projectRates.push_back(size / elapsed);
                    unlink(ours.c_str());
                }
                {
                    const auto start = std::chrono::steady_clock::now();
                    const int status = Run({"curl", "-s", "-S", "-o", theirs, url});
                    const double elapsed =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count();
                    if (status != 0 || SizeOf(theirs) != size)
                    {
                        fprintf(stderr, "curl failed (status %d); is the curl tool installed?\n",
                                status);
                        ok = false;
                        break;
                    }
                    curlRates.push_back(size / elapsed);
                    unlink(theirs.c_str());
                }
            }
            if (ok)
            {
                const double project = Median(projectRates);
                const double curl = Median(curlRates);
                const double ratio = project / curl;
                printf("download of %lld MiB over loopback, median of %d rounds\n", mib, kRounds);
                printf("puHttpDownloadFile: %8.1f MiB/s\n", project / (1024 * 1024));
                printf("curl tool:          %8.1f MiB/s\n", curl / (1024 * 1024));
                printf("ratio:              %8.3f (%s, must be >= 0.9)\n", ratio,
                       ratio >= 0.9 ? "ok" : "TOO SLOW");
                rc = ratio >= 0.9 ? 0 : 1;
            }
        }
    }
    unlink(source.c_str());
    unlink(ours.c_str());
    unlink(theirs.c_str());
    unlink((folder + "/requests.log").c_str());
    rmdir(served.c_str());
    rmdir(into.c_str());
    rmdir(folder.c_str());
    GlobalHttpTerminate();
    return rc;
}
