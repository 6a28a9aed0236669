// Download throughput of puHttpDownloadFile against bare libcurl (the same receive buffer, the
// file opened and written the same way, nothing else) and against the curl command-line tool:
// the same file (1 GiB unless a size in MiB is given as the first argument) from the same local
// server on loopback into the same folder, the project and bare libcurl interleaved, each
// download in a thread or process of its own. Prints the throughputs (median of the rounds),
// their ratios and the processor time per GiB; exits with 1 when the ratio to bare libcurl is
// below 0.98.
//
// The server is tests/fixtures/http_server.py, which sends files with sendfile, so on loopback
// the clients are what is measured.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <wx/event.h>
#include <wx/init.h>
#include <wx/log.h>

#include "platform/FileNames.h"
#include "utilities/HttpSimple.h"
#include "utilities/HttpSimpleCallbacks.h"

extern char** environ;

namespace
{

constexpr int kRounds = 11;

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

// Writes the downloaded file out and removes it, outside the timing: every download then starts
// without dirty pages of an earlier one, which the kernel would otherwise make it wait for (or
// spare it, when a deleted file's pages were simply dropped).
void Settle(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
    {
        fdatasync(fd);
        close(fd);
    }
    unlink(path.c_str());
}

double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The receive buffer puHttpDownloadFile asks libcurl for.
constexpr long kReceiveBuffer = 512 * 1024;

size_t WriteToFile(void* data, size_t size, size_t count, void* stream)
{
    return fwrite(data, size, count, static_cast<FILE*>(stream));
}

// Bare libcurl: the same receive buffer, the file opened and written as puHttpDownloadFile
// does (created new, 0600, without following a link, every chunk through stdio with the same
// buffer), nothing else. 0 on success.
int BareLibcurlDownload(const std::string& url, const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!fp)
    {
        if (fd >= 0)
            close(fd);
        return 1;
    }
    std::vector<char> buffer(PU_HTTP_DOWNLOAD_FILE_BUFFER_SIZE);
    setvbuf(fp, buffer.data(), _IOFBF, buffer.size());
    CURL* curl = curl_easy_init();
    if (!curl)
    {
        fclose(fp);
        return 1;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, fp);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    const int closed = fclose(fp);
    return rc == CURLE_OK && closed == 0 ? 0 : 1;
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
    const std::string bare = into + "/bare.bin";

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
            std::vector<double> bareRates;
            std::vector<double> curlRates;
            std::vector<double> cpuPerGiB[3];
            bool ok = true;
            // Each download runs in a thread of its own, as the curl tool runs in a process of
            // its own: the kernel paces a writer by what the same task dirtied before, and a
            // task shared by the two in-process contenders would carry that from one to the
            // other.
            // The processor time a download took as well (the thread's, or the curl tool's as
            // a waited-for child): unlike the wall time it does not grow while the machine is
            // busy with other work.
            double cpu = 0;
            auto timed = [&cpu](const char* name, const auto& run)
            {
                const auto start = std::chrono::steady_clock::now();
                bool done = false;
                std::thread worker(
                    [&]
                    {
                        pthread_setname_np(pthread_self(), name);
                        const double before =
                            CpuSeconds(RUSAGE_THREAD) + CpuSeconds(RUSAGE_CHILDREN);
                        done = run();
                        cpu = CpuSeconds(RUSAGE_THREAD) + CpuSeconds(RUSAGE_CHILDREN) - before;
                    });
                worker.join();
                const double elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                return done ? elapsed : -1.0;
            };
            // The order: one download of bare libcurl that is not counted, then rounds of the
            // project and bare libcurl, swapping places every round, then the rounds of the curl
            // tool. Into a disk-backed folder a download runs now at memory speed, now at a third
            // of it with three times the processor time in the kernel, whoever downloads
            // (the state of the page cache the download before left); the swapping spreads that
            // over both in-process contenders alike.
            std::vector<int> order = {-1};
            for (int round = 0; round < kRounds; ++round)
            {
                order.push_back(round % 2);
                order.push_back(1 - round % 2);
            }
            order.insert(order.end(), kRounds, 2);
            for (size_t turn = 0; ok && turn < order.size(); ++turn)
            {
                const bool counted = order[turn] >= 0;
                const int who = counted ? order[turn] : 1;
                double elapsed = -1;
                std::string failure;
                if (who == 0)
                {
                    Target target;
                    bool interrupt = false;
                    puHttpContext context;
                    context.m_secsTimeout = 20;
                    double speed = 0;
                    double seconds = 0;
                    elapsed = timed("project",
                                    [&]
                                    {
                                        return puHttpDownloadFile(context, wxString::FromUTF8(url),
                                                                  wxString::FromUTF8(ours), &target,
                                                                  &interrupt, "1", speed, seconds,
                                                                  err) == 0;
                                    });
                    target.DeletePendingEvents();
                    failure = "puHttpDownloadFile failed: " + err.utf8_string();
                }
                else if (who == 1)
                {
                    elapsed = timed("bare", [&] { return BareLibcurlDownload(url, bare) == 0; });
                    failure = "bare libcurl download failed";
                }
                else
                {
                    int status = 0;
                    elapsed = timed("curl",
                                    [&]
                                    {
                                        status = Run({"curl", "-s", "-S", "-o", theirs, url});
                                        return status == 0;
                                    });
                    failure = "curl failed (status " + std::to_string(status) +
                              "); is the curl tool installed?";
                }
                const std::string& path = who == 0 ? ours : who == 1 ? bare : theirs;
                if (elapsed < 0 || SizeOf(path) != size)
                {
                    fprintf(stderr, "%s\n", failure.c_str());
                    ok = false;
                    break;
                }
                const double rate = size / elapsed;
                static const char* const names[] = {"project", "bare", "curl"};
                fprintf(stderr, "%-7s %.1f MiB/s, %.3f s processor time%s\n", names[who],
                        rate / (1024 * 1024), cpu, counted ? "" : " (not counted)");
                Settle(path);
                if (!counted)
                    continue;
                cpuPerGiB[who].push_back(cpu * (1024.0 * 1024 * 1024) / size);
                (who == 0 ? projectRates : who == 1 ? bareRates : curlRates).push_back(rate);
            }
            if (ok)
            {
                const double project = Median(projectRates);
                const double bareRate = Median(bareRates);
                const double curl = Median(curlRates);
                const double toBare = project / bareRate;
                const double toCurl = project / curl;
                printf("download of %lld MiB over loopback, median of %d rounds\n", mib, kRounds);
                printf("puHttpDownloadFile: %8.1f MiB/s\n", project / (1024 * 1024));
                printf("bare libcurl:       %8.1f MiB/s\n", bareRate / (1024 * 1024));
                printf("curl tool:          %8.1f MiB/s\n", curl / (1024 * 1024));
                printf("ratio to bare:      %8.3f (%s, must be >= 0.98)\n", toBare,
                       toBare >= 0.98 ? "ok" : "TOO SLOW");
                printf("ratio to curl tool: %8.3f\n", toCurl);
                printf("processor seconds per GiB (median): project %.3f, bare %.3f, curl tool "
                       "%.3f\n",
                       Median(cpuPerGiB[0]), Median(cpuPerGiB[1]), Median(cpuPerGiB[2]));
                rc = toBare >= 0.98 ? 0 : 1;
            }
        }
    }
    unlink(source.c_str());
    unlink(ours.c_str());
    unlink(theirs.c_str());
    unlink(bare.c_str());
    unlink((folder + "/requests.log").c_str());
    rmdir(served.c_str());
    rmdir(into.c_str());
    rmdir(folder.c_str());
    GlobalHttpTerminate();
    return rc;
}
