// The service program end to end: the real `service` process in a private root against the
// delivery web service fixture, stopped with SIGTERM as systemd stops it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <sqlite3.h>

#include "../ipc/IpcServerTestSupport.h"
#include "ServiceTestSupport.h"
#include "database/tables_config.h"
#include "fixtures/BindMount.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/SambaServer.h"
#include "fixtures/ServiceProcess.h"
#include "fixtures/TmpfsMount.h"
#include "include/Version.h"
#include "support/NotifySocket.h"
#include "support/PeerSupport.h"
#include "support/ThrottledRelay.h"
#include "windows_service/ServiceCommandLine.h"

namespace
{
using namespace pvtest;

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0;
}

// The commit the build took for the programs, this test among them (they are built together);
// empty where the sources are no git checkout.
std::string SourceCommit()
{
    const std::string id = U(pvGetSourceId());
    struct stat git;
    // A checkout's build names its commit.
    EXPECT_EQ(id.empty(), stat((std::string(PALVANE_SOURCE_FOLDER) + "/.git").c_str(), &git) != 0)
        << id;
    return id;
}

std::string State(const ServiceProcess& service, long dfid)
{
    const auto rows =
        service.Query("SELECT percent_complete FROM delivery WHERE dfid = " + std::to_string(dfid));
    return rows.empty() ? std::string() : rows[0];
}

class ServiceProgramTest : public ServiceWithWebServiceTest
{
protected:
    void StartService(ServiceProcess& service, const ServiceProcess::Settings& settings)
    {
        std::string err;
        ASSERT_TRUE(service.Start(settings, err)) << err;
    }

    // The service started with no timed web call after its first one, and a client's
    // connection to it; null when the service does not listen.
    std::unique_ptr<pvTCPConnection> StartWithClient(ServiceProcess& service,
                                                     RecorderClient& client);
};

TEST_F(ServiceProgramTest, DeliversFilesRecordsThemAndPushesTheirState)
{
    const std::string small(70000, 's');
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 31 % 251);
    m_web.AddFile("spot one.mxf", small);
    m_web.AddFile("spot two.mxf", large);
    m_web.AddFile("bad crc.mxf", "listed with another checksum");
    m_web.AddFile("gone.mxf", "never served");
    m_web.SetFileFault("gone.mxf", FileFault::Missing);
    ASSERT_TRUE(m_web.SetDeliveries(
        {Listed(101, "spot one.mxf", ""), Listed(102, "spot two.mxf", "News:Sports"),
         Listed(103, "bad crc.mxf", "", true), Listed(104, "gone.mxf", "")}));

    ServiceProcess service;
    StartService(service, Settings());
    ASSERT_TRUE(m_web.WaitForRequests("push", 1, 60000)) << service.Log();
    const int status = service.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << status << "\n" << service.Output();

    EXPECT_EQ(ReadFile(service.Spot() + "/spot one.mxf"), small);
    EXPECT_TRUE(ReadFile(service.Spot() + "/News/spot two.mxf") == large);
    EXPECT_TRUE(ReadFile(service.Spot() + "/Sports/spot two.mxf") == large);
    EXPECT_FALSE(Exists(service.Spot() + "/bad crc.mxf"));
    EXPECT_FALSE(Exists(service.Spot() + "/gone.mxf"));

    EXPECT_EQ(State(service, 101), "401");
    EXPECT_EQ(State(service, 102), "401");
    EXPECT_EQ(State(service, 103), "-1");
    EXPECT_EQ(State(service, 104), "-1");
    const auto rows = service.Query(
        "SELECT dfid, attempts, has_error, download_success_history <> '' FROM delivery "
        "ORDER BY dfid");
    EXPECT_EQ(rows, (std::vector<std::string>{"101|1|0|1", "102|1|0|1", "103|1|1|0", "104|1|1|0"}));

    // Every pushed row carries all the columns of the delivery table.
    const auto pushed = m_web.PushedRows();
    ASSERT_FALSE(pushed.empty());
    for (const auto& row : pushed)
        EXPECT_EQ(row.size(), 24u);
    bool sawDelivered = false;
    for (const auto& row : pushed)
        sawDelivered |= row.at("dfid") == "101" && row.at("percent_complete") == "401";
    EXPECT_TRUE(sawDelivered);

    // Nothing is left in the temporary folder, and the access code never reached the log.
    EXPECT_TRUE(FolderNames(service.TempFolder()).empty());
    EXPECT_EQ(service.Log().find(m_web.AccessCode()), std::string::npos);
    const std::string commit = SourceCommit();
    EXPECT_NE(service.Log().find("Palvane Downloader Service: Version 814" +
                                 (commit.empty() ? "\n" : " (" + commit + ")\n")),
              std::string::npos);
    const std::string events = service.EventLog();
    EXPECT_NE(events.find("PalvaneDownloadService\tStarted"), std::string::npos) << events;
    EXPECT_NE(events.find("PalvaneDownloadService\tStopped"), std::string::npos) << events;
}

// A listed file name longer than a file system allows, or a folder list past its bound, is
// refused for its row: the row says why, the web service receives it with the push, and no copy
// is made under a name or in a folder the web service never gave. The row beside them is
// delivered.
TEST_F(ServiceProgramTest, ATooLongFileNameOrFolderListIsRefusedForItsRowAndDeliveredNowhere)
{
    m_web.AddFile("spot.mxf", "one spot, listed three times");
    const std::string longName = std::string(296, 'n') + ".mxf";
    // Two folders, the second one 4,995 characters deep in parts a name may have.
    std::string deep;
    while (deep.size() < 4995)
        deep += (deep.empty() ? "" : "/") + std::string(199, 'd');
    deep.resize(4995);
    const std::string longList = "News:" + deep;
    ASSERT_EQ(longList.size(), 5000u);
    std::vector<FixtureDelivery> list = {Listed(611, longName),
                                         Listed(612, "folders.mxf", longList),
                                         Listed(613, "fine.mxf", "News")};
    for (FixtureDelivery& d : list)
        d.sourceFile = "spot.mxf";
    ASSERT_TRUE(m_web.SetDeliveries(list));
    ServiceProcess service;
    StartService(service, Settings());
    const auto pushedError = [&](const char* dfid)
    {
        for (const auto& row : m_web.PushedRows())
            if (row.at("dfid") == dfid && row.at("has_error") == "1")
                return row.at("error_message");
        return std::string();
    };
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            return State(service, 613) == "401" && !pushedError("611").empty() &&
                   !pushedError("612").empty();
        },
        60000))
        << service.Log();
    EXPECT_EQ(pushedError("611"), "Unsafe delivery_file fields for dfid 611: file_name is 300 "
                                  "bytes long, longer than the 255 bytes a file name may have");
    EXPECT_EQ(pushedError("612"), "Unsafe delivery_file fields for dfid 612: directory is 5000 "
                                  "bytes long, longer than the 4095 bytes a folder list may have");
    EXPECT_EQ(State(service, 611), "-1");
    EXPECT_EQ(State(service, 612), "-1");
    // The name and the list are kept as they were listed.
    EXPECT_EQ(service.Query("SELECT file_name FROM delivery WHERE dfid = 611"),
              std::vector<std::string>{longName});
    EXPECT_EQ(service.Query("SELECT directory FROM delivery WHERE dfid = 612"),
              std::vector<std::string>{longList});
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
    std::vector<std::string> delivered;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(service.Spot()))
        delivered.push_back(entry.path().string().substr(service.Spot().size()));
    EXPECT_EQ(delivered, (std::vector<std::string>{"/News", "/News/fine.mxf"}));
    EXPECT_TRUE(FolderNames(service.TempFolder()).empty());
}

// Run in the foreground with a temporary folder every account may write, the service keeps its
// downloads and its crash reports in a private folder of its own there.
// In a temporary folder every account may write under the sticky bit, the service keeps its
// files in a private folder of its own there; in one another account could change (every
// account may write it without the sticky bit), in a private folder beside its database, and
// it says why once, in its log and in the event log. Its downloads and its crash reports go
// to that folder.
TEST_F(ServiceProgramTest, ItsTemporaryFilesGoToAPrivateFolderOfItsOwnOnASafeWay)
{
    struct Case
    {
        mode_t mode;
        bool inDataFolder;
    };
    for (const Case& c : {Case{01777, false}, Case{0777, true}})
    {
        SCOPED_TRACE(c.inDataFolder ? "every account may write it" : "sticky");
        const std::string data(70000, 'k');
        m_web.AddFile("kept.mxf", data);
        ASSERT_TRUE(m_web.SetDeliveries({Listed(101, "kept.mxf", "a:b")}));
        ServiceProcess service;
        ASSERT_EQ(0, mkdir(service.TempFolder().c_str(), 0755));
        ASSERT_EQ(0, chmod(service.TempFolder().c_str(), c.mode));
        ASSERT_EQ(0, mkdir(service.Spot().c_str(), 0755));
        // The second copy fails: the download stays for the next attempt.
        WriteFile(service.Spot() + "/b", "not a folder");
        StartService(service, Settings());
        ASSERT_TRUE(WaitUntil([&] { return State(service, 101) == "-1"; }, 60000)) << service.Log();

        const std::string own =
            c.inDataFolder ? service.Root() + "/local/PalvaneApp/temp"
                           : service.TempFolder() + "/palvane-" + std::to_string(geteuid());
        EXPECT_EQ(FolderNames(service.TempFolder()),
                  c.inDataFolder ? std::vector<std::string>()
                                 : std::vector<std::string>{own.substr(own.rfind('/') + 1)});
        struct stat st;
        ASSERT_EQ(0, lstat(own.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        const auto kept = service.Query("SELECT full_path FROM delivery WHERE dfid = 101");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].rfind(own + "/palvane_download_", 0), 0u) << kept[0];
        EXPECT_TRUE(ReadFile(kept[0]) == data);
        const std::string notice =
            "The temporary folder " + service.TempFolder() +
            "/ is not used: every account may write it and it has no sticky bit, so another "
            "account could replace what the service keeps there; temporary files go to " +
            own + "/";
        const auto count = [&notice](const std::string& text)
        {
            size_t n = 0;
            for (size_t at = text.find(notice); at != std::string::npos;
                 at = text.find(notice, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count(service.Log()), c.inDataFolder ? 1u : 0u) << service.Log();
        EXPECT_EQ(count(service.EventLog()), c.inDataFolder ? 1u : 0u) << service.EventLog();

        kill(service.Pid(), SIGSEGV);
        const int status = service.Wait(30000);
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
        const std::string output = service.Output();
        EXPECT_NE(output.find("Stack info also in file: " + own + "/CrD"), std::string::npos)
            << output;
        size_t reports = 0;
        for (const std::string& name : FolderNames(own))
            reports += name.rfind("CrD", 0) == 0 ? 1 : 0;
        EXPECT_EQ(reports, 1u);
    }
}

// A root of its own for the service: a private mount namespace whose "/" is a fresh folder of
// root's (0755) with every folder of the machine's "/" bound into it, so that what the service
// leaves in "/" never reaches the machine's own. The service stays the direct child. Empty
// when the namespace cannot be made here.
std::vector<std::string> RunUnderOwnRoot(const std::string& root)
{
    const std::string script =
        "set -e; R=\"$1\"; shift; mount -t tmpfs -o mode=0755 none \"$R\"; "
        "for p in /*; do d=\"${p#/}\"; "
        "if [ -L \"$p\" ]; then ln -s \"$(readlink \"$p\")\" \"$R/$d\"; "
        "elif [ -d \"$p\" ]; then mkdir \"$R/$d\"; mount --rbind \"$p\" \"$R/$d\"; fi; done; "
        "exec chroot \"$R\" \"$@\"";
    const std::vector<std::string> argv = {
        "/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", root};
    std::vector<std::string> probe = argv;
    probe.push_back("/bin/true");
    std::string err;
    return RunProgram(probe, err) ? argv : std::vector<std::string>();
}

// With $TMPDIR=/ the service's own folder is "/" itself, and each download there is removed
// once its copies are in place, as anywhere else.
TEST_F(ServiceProgramTest, ADownloadDirectlyInTheRootFolderIsRemovedOnceDelivered)
{
    const std::string data(70000, 'r');
    m_web.AddFile("at root.mxf", data);
    ASSERT_TRUE(m_web.SetDeliveries({Listed(121, "at root.mxf", "")}));
    ServiceProcess service;
    const std::string root = service.Root() + "/root";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ServiceProcess::Settings settings = Settings({"TMPDIR=/"});
    settings.runUnder = RunUnderOwnRoot(root);
    if (settings.runUnder.empty())
        GTEST_SKIP() << "no private mount namespace can be made here";
    StartService(service, settings);
    ASSERT_TRUE(WaitUntil([&] { return State(service, 121) == "401"; }, 60000))
        << service.Log() << service.Output();
    EXPECT_EQ(ReadFile(service.Spot() + "/at root.mxf"), data);
    const auto delivered = service.Query("SELECT full_path FROM delivery WHERE dfid = 121");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], service.Spot() + "/at root.mxf");
    std::vector<std::string> left;
    for (const std::string& name : FolderNames("/proc/" + std::to_string(service.Pid()) + "/root"))
        if (name.rfind("palvane_download_", 0) == 0)
            left.push_back(name);
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
    EXPECT_EQ(service.Log().find("Failed to delete original file"), std::string::npos)
        << service.Log();
}

// Where neither the temporary folder nor the data folder's can serve, each cycle stops before
// its downloads, and why is said once in the log and once in the event log, not every cycle.
TEST_F(ServiceProgramTest, WhereNoTemporaryFolderCanServeItSaysWhyOnce)
{
    m_web.AddFile("waits.mxf", "kept for a usable folder");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(111, "waits.mxf", "")}));
    ServiceProcess service;
    ASSERT_EQ(0, mkdir(service.TempFolder().c_str(), 0755));
    ASSERT_EQ(0, chmod(service.TempFolder().c_str(), 0777));
    const std::string data = service.Root() + "/local/PalvaneApp";
    ASSERT_EQ(0, mkdir((service.Root() + "/local").c_str(), 0755));
    ASSERT_EQ(0, mkdir(data.c_str(), 0755));
    ASSERT_EQ(0, mkdir((data + "/temp").c_str(), 0700));
    ASSERT_EQ(0, chown((data + "/temp").c_str(), 65534, 65534));
    StartService(service, Settings({"PALVANE_WEBCALL_PERIOD_MS=300"}));
    ASSERT_TRUE(m_web.WaitForRequests("pull", 4, 60000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
    const std::string why = "no temporary file is made until one of them can be used";
    EXPECT_EQ(Occurrences(service.Log(), why), 1u) << service.Log();
    EXPECT_EQ(Occurrences(service.EventLog(), why), 1u) << service.EventLog();
    EXPECT_EQ(m_web.Requests("file").size(), 0u);
}

TEST_F(ServiceProgramTest, ReportsReadyAndStoppingToSystemd)
{
    TempDir folder;
    NotifySocket systemd(folder.File("notify"));
    ASSERT_TRUE(systemd.IsOpen());
    ServiceProcess service;
    StartService(service,
                 Settings({"PALVANE_SERVICE_MANAGED=", "NOTIFY_SOCKET=" + systemd.Name()}));
    bool ready = false;
    std::string datagram;
    while (!ready && systemd.Receive(datagram, 20000))
        ready = datagram.find("READY=1") != std::string::npos;
    EXPECT_TRUE(ready);
    kill(service.Pid(), SIGTERM);
    bool stopping = false;
    while (!stopping && systemd.Receive(datagram, 20000))
        stopping = datagram.find("STOPPING=1") != std::string::npos;
    EXPECT_TRUE(stopping);
    EXPECT_TRUE(ExitedCleanly(service.Wait(20000)));
}

TEST_F(ServiceProgramTest, AFailedFileIsRetriedByTheNextCycle)
{
    m_web.AddFile("late.mxf", "arrives on the second try");
    m_web.SetFileFault("late.mxf", FileFault::Cut, 5);
    ASSERT_TRUE(m_web.SetDeliveries({Listed(201, "late.mxf", "")}));

    ServiceProcess service;
    StartService(service, Settings({"PALVANE_WEBCALL_PERIOD_MS=1000"}));
    ASSERT_TRUE(m_web.WaitForRequests("push", 1, 60000)) << service.Log();
    EXPECT_EQ(State(service, 201), "-1");
    m_web.SetFileFault("late.mxf", FileFault::None);
    EXPECT_TRUE(WaitUntil([&] { return State(service, 201) == "401"; }, 60000)) << service.Log();
    const int status = service.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << "status " << status << "\n"
                                       << service.Output() << service.Log();
    EXPECT_EQ(ReadFile(service.Spot() + "/late.mxf"), "arrives on the second try");
}

TEST_F(ServiceProgramTest, AStalledDownloadIsEndedByTheWatchdogAndRetried)
{
    m_web.AddFile("stalled.mxf", std::string(100000, 'x'));
    m_web.SetFileFault("stalled.mxf", FileFault::Stall, 1000);
    ASSERT_TRUE(m_web.SetDeliveries({Listed(301, "stalled.mxf", "")}));

    ServiceProcess service;
    StartService(service, Settings({"PALVANE_WEBCALL_PERIOD_MS=1000",
                                    "PALVANE_MAX_IDLE_TIME_FOR_WEB_CALL=3"}));
    ASSERT_TRUE(m_web.WaitForRequests("file", 1, 30000));
    // The stalled cycle is interrupted and its row marked failed; the next one starts over.
    EXPECT_TRUE(m_web.WaitForRequests("file", 2, 60000)) << service.Log();
    m_web.SetFileFault("stalled.mxf", FileFault::None);
    EXPECT_TRUE(WaitUntil([&] { return State(service, 301) == "401"; }, 60000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
    EXPECT_TRUE(ReadFile(service.Spot() + "/stalled.mxf") == std::string(100000, 'x'));
}

TEST_F(ServiceProgramTest, AStopDuringADownloadIsNoFailureAndTheRestartDeliversTheFile)
{
    m_web.AddFile("slow.mxf", std::string(200000, 'y'));
    m_web.SetFileFault("slow.mxf", FileFault::Stall, 5000);
    ASSERT_TRUE(m_web.SetDeliveries({Listed(401, "slow.mxf", "")}));

    ServiceProcess service;
    StartService(service, Settings());
    ASSERT_TRUE(m_web.WaitForRequests("file", 1, 30000));
    EXPECT_TRUE(ExitedCleanly(service.Stop(30000))) << service.Output();
    EXPECT_TRUE(FolderNames(service.Spot()).empty());
    EXPECT_TRUE(FolderNames(service.TempFolder()).empty());
    // The row is unfinished, not failed, and the log says so.
    EXPECT_EQ(service.Query("SELECT has_error, error_message, download_end_time FROM delivery"),
              std::vector<std::string>{"0||"});
    EXPECT_NE(service.Log().find("Download of DFID 401 stopped: the service is stopping."),
              std::string::npos)
        << service.Log();
    EXPECT_EQ(service.Log().find("Download of DFID 401 failed"), std::string::npos)
        << service.Log();

    m_web.SetFileFault("slow.mxf", FileFault::None);
    StartService(service, Settings());
    EXPECT_TRUE(WaitUntil([&] { return State(service, 401) == "401"; }, 30000)) << service.Log();
    ASSERT_TRUE(m_web.WaitForRequests("push", 1, 30000));
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    EXPECT_EQ(ReadFile(service.Spot() + "/slow.mxf"), std::string(200000, 'y'));
    // Nothing pushed ever carried a failure.
    const auto pushed = m_web.PushedRows();
    ASSERT_FALSE(pushed.empty());
    for (const auto& row : pushed)
    {
        EXPECT_EQ(row.at("has_error"), "0");
        EXPECT_EQ(row.at("error_message"), "");
    }
}

// Watches a folder for new names (inotify): the test learns of a file the moment it is made,
// long before its writer can finish a large file.
class CreationWatch
{
public:
    explicit CreationWatch(const std::string& folder) : m_fd(inotify_init1(IN_CLOEXEC))
    {
        if (m_fd >= 0 && inotify_add_watch(m_fd, folder.c_str(), IN_CREATE) < 0)
        {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~CreationWatch()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CreationWatch(const CreationWatch&) = delete;
    CreationWatch& operator=(const CreationWatch&) = delete;

    // Waits until a name that begins with `prefix` is made; false after `timeoutMs`.
    bool WaitFor(const std::string& prefix, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        alignas(inotify_event) char buffer[4096];
        while (m_fd >= 0)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            pollfd ready = {m_fd, POLLIN, 0};
            if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0)
                return false;
            const ssize_t n = read(m_fd, buffer, sizeof(buffer));
            for (ssize_t at = 0; at < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string(event->name).rfind(prefix, 0) == 0)
                    return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

private:
    int m_fd;
};

// One system call of a traced service: its thread, its name, the path it concerns (the file or
// folder a descriptor stands for, the new name of a rename, the folder made, the name removed)
// and whether it failed.
struct TracedCall
{
    std::string tid;
    std::string name;
    std::string path;
    bool failed = false;
};

// The calls of an `strace -f -y` output, in order. A call another thread interrupted counts
// where it began.
std::vector<TracedCall> ReadTracedCalls(const std::string& text)
{
    const std::regex line("^(\\d+) +(\\w+)\\((.*)$");
    const std::regex descriptor("^[^<,]*<([^>]*)>");
    const std::regex quoted("^\"([^\"]*)\"(, \"([^\"]*)\")?");
    const std::regex inFolder("^[^<,]*<([^>]*)>, \"([^\"]*)\"");
    const std::regex renameAt("^[^<,]*<[^>]*>, \"[^\"]*\", [^<,]*<([^>]*)>, \"([^\"]*)\"");
    auto join = [](const std::string& folder, const std::string& name)
    { return name.rfind('/', 0) == 0 ? name : folder + "/" + name; };
    std::vector<TracedCall> calls;
    std::istringstream in(text);
    for (std::string row; std::getline(in, row);)
    {
        std::smatch m;
        if (!std::regex_match(row, m, line))
            continue;
        TracedCall call;
        call.tid = m[1];
        call.name = m[2];
        const std::string args = m[3];
        call.failed = args.find(") = -1 ") != std::string::npos;
        std::smatch a;
        if ((call.name == "fsync" || call.name == "fdatasync" || call.name == "pwrite64") &&
            std::regex_search(args, a, descriptor))
            call.path = a[1];
        else if ((call.name == "renameat" || call.name == "renameat2") &&
                 std::regex_search(args, a, renameAt))
            call.path = join(a[1], a[2]);
        else if ((call.name == "mkdirat" || call.name == "unlinkat") &&
                 std::regex_search(args, a, inFolder))
            call.path = join(a[1], a[2]);
        else if (call.name == "rename" && std::regex_search(args, a, quoted))
            call.path = a[3];
        else if ((call.name == "mkdir" || call.name == "unlink" || call.name == "statfs") &&
                 std::regex_search(args, a, quoted))
            call.path = a[1];
        calls.push_back(call);
    }
    return calls;
}

std::string FolderOf(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

TEST_F(ServiceProgramTest,
       EachFolderIsSyncedAfterANameIsPutInItBeforeTheRowIsDeliveredItsSpaceReadFromTheOpenFolder)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    m_web.AddFile("synced.mxf", std::string(200000, 'y'));
    ASSERT_TRUE(m_web.SetDeliveries({Listed(831, "synced.mxf", "a:b/c")}));
    ServiceProcess service;
    const std::string calls_file = service.Root() + "/calls.txt";
    ServiceProcess::Settings settings = Settings();
    settings.runUnder = {"/usr/bin/strace",
                         "-D",
                         "-f",
                         "-q",
                         "-y",
                         "-o",
                         calls_file,
                         "-e",
                         "trace=mkdir,mkdirat,rename,renameat,renameat2,fsync,fdatasync,unlink,"
                         "unlinkat,pwrite64,statfs"};
    StartService(service, settings);
    ASSERT_TRUE(WaitUntil([&] { return State(service, 831) == "401"; }, 60000)) << service.Log();
    const std::regex ended("(^|\n)" + std::to_string(service.Pid()) + " +\\+\\+\\+ exited");
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    // strace writes on until the service's last thread has ended.
    ASSERT_TRUE(WaitUntil([&] { return std::regex_search(ReadFile(calls_file), ended); }, 30000));
    const std::vector<TracedCall> calls = ReadTracedCalls(ReadFile(calls_file));
    const std::string spot = service.Spot();

    // The first call after `from` on the same thread that syncs `folder`; calls.size() when none.
    auto synced = [&](size_t from, const std::string& folder)
    {
        for (size_t i = from + 1; i < calls.size(); ++i)
            if (calls[i].tid == calls[from].tid &&
                (calls[i].name == "fsync" || calls[i].name == "fdatasync") &&
                calls[i].path == folder)
                return i;
        return calls.size();
    };
    auto isRename = [](const TracedCall& c) { return c.name.rfind("rename", 0) == 0; };
    auto find = [&](const std::function<bool(const TracedCall&)>& match)
    {
        for (size_t i = 0; i < calls.size(); ++i)
            if (!calls[i].failed && match(calls[i]))
                return i;
        return calls.size();
    };
    const size_t removed = find(
        [](const TracedCall& c)
        {
            return c.name.rfind("unlink", 0) == 0 &&
                   c.path.find("/palvane_download_") != std::string::npos;
        });
    ASSERT_LT(removed, calls.size()) << "the download was never removed";

    // Each folder the service made is synced into its parent before anything else is made.
    for (const std::string& folder : {spot + "/a", spot + "/b", spot + "/b/c"})
    {
        SCOPED_TRACE(folder);
        const size_t made = find([&](const TracedCall& c)
                                 { return c.path == folder && c.name.find("unlink") != 0; });
        ASSERT_LT(made, calls.size());
        const size_t sync = synced(made, FolderOf(folder));
        ASSERT_LT(sync, calls.size()) << "never synced into its parent";
        for (size_t i = made + 1; i < sync; ++i)
            EXPECT_FALSE(calls[i].tid == calls[made].tid &&
                         (isRename(calls[i]) || calls[i].name.rfind("mkdir", 0) == 0))
                << calls[i].name << " " << calls[i].path;
    }
    // Each copy's folder is synced after the copy took its name, before the row is written to
    // and before the download is removed.
    for (const std::string& copy : {spot + "/a/synced.mxf", spot + "/b/c/synced.mxf"})
    {
        SCOPED_TRACE(copy);
        const size_t placed =
            find([&](const TracedCall& c) { return isRename(c) && c.path == copy; });
        ASSERT_LT(placed, calls.size());
        const size_t sync = synced(placed, FolderOf(copy));
        ASSERT_LT(sync, calls.size()) << "its folder was never synced";
        for (size_t i = placed + 1; i < sync; ++i)
            EXPECT_FALSE(calls[i].tid == calls[placed].tid && calls[i].name == "pwrite64" &&
                         calls[i].path.find("palvane.db") != std::string::npos)
                << "the database was written first: " << calls[i].path;
        EXPECT_LT(sync, removed);
    }
    EXPECT_EQ(ReadFile(spot + "/b/c/synced.mxf"), std::string(200000, 'y'));
    // Once a folder is open its path is not read again: its free space comes from the folder.
    for (const TracedCall& call : calls)
        EXPECT_FALSE(call.name == "statfs" && call.path.rfind(spot + "/", 0) == 0) << call.path;
}

// A delivery cut short: by which signal, in the copy into the second of three folders or in
// the download, and how many downloads both runs of the service make in all.
struct CutShort
{
    const char* what;
    int signal;
    bool inCopy;
    size_t downloads;
};

TEST_F(ServiceProgramTest, ADeliveryCutShortByAStopOrACrashIsFinishedByTheFirstCycleAfterARestart)
{
    const CutShort cases[] = {
        {"killed during a copy", SIGKILL, true, 1},
        {"stopped during a copy", SIGTERM, true, 1},
        {"killed during the download", SIGKILL, false, 2},
    };
    // Large enough that a copy lasts far longer than the test takes to react.
    std::string data(16 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4099);
    const std::string name = "long spot.mxf";
    m_web.AddFile(name, data);
    ASSERT_TRUE(m_web.SetDeliveries({Listed(801, name, "a:b:c")}));
    for (const CutShort& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_web.ClearRequests());
        ServiceProcess service;
        for (const char* folder : {"", "/a", "/b", "/c"})
            ASSERT_EQ(0, mkdir((service.Spot() + folder).c_str(), 0755));
        ASSERT_EQ(0, mkdir(service.TempFolder().c_str(), 0755));
        if (!c.inCopy)
        {
            ASSERT_TRUE(m_web.SetFileFault(name, FileFault::Throttle, 1 << 20));
        }
        CreationWatch watch(service.Spot() + "/b");
        StartService(service, Settings());
        if (c.inCopy)
        {
            ASSERT_TRUE(watch.WaitFor(".palvane_copy_", 60000)) << service.Log();
        }
        else
        {
            ASSERT_TRUE(WaitUntil(
                [&]
                {
                    for (const std::string& file : FolderNames(service.TempFolder()))
                        if (file.rfind("palvane_download_", 0) == 0 &&
                            !ReadFile(service.TempFolder() + "/" + file).empty())
                            return true;
                    return false;
                },
                60000))
                << service.Log();
        }
        kill(service.Pid(), c.signal);
        ASSERT_NE(service.Wait(30000), -1);
        // Cut short is not failed, whatever step it met.
        EXPECT_EQ(service.Query("SELECT has_error, error_message FROM delivery"),
                  std::vector<std::string>{"0|"});
        // A kill cuts the delivery short at once: nothing in the third folder. A stop ends it
        // after the copy in hand (how far the service got by then is the scheduler's choice).
        if (c.signal == SIGKILL)
        {
            ASSERT_FALSE(Exists(service.Spot() + "/c/" + name)) << service.Log();
        }
        ASSERT_TRUE(m_web.SetFileFault(name, FileFault::None));

        StartService(service, Settings());
        EXPECT_TRUE(WaitUntil([&] { return State(service, 801) == "401"; }, 30000))
            << service.Log();
        // A stop may have let the first run finish the delivery: the restart's cycle is awaited
        // all the same, so that it is counted whichever run placed the last copy.
        EXPECT_TRUE(WaitUntil([&] { return m_web.Requests("pull").size() == 2u; }, 30000));
        EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
        for (const char* folder : {"/a/", "/b/", "/c/"})
        {
            EXPECT_EQ(FolderNames(service.Spot() + folder), std::vector<std::string>{name});
            EXPECT_TRUE(ReadFile(service.Spot() + folder + name) == data) << folder;
        }
        EXPECT_TRUE(FolderNames(service.TempFolder()).empty());
        EXPECT_EQ(m_web.Requests("file").size(), c.downloads);

        EXPECT_EQ(m_web.Requests("pull").size(), 2u);
    }
}

TEST_F(ServiceProgramTest, ADatabaseThatIsNotOursIsSetAsideAndANewOneFilledByThePull)
{
    m_web.AddFile("after.mxf", "delivered all the same");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(811, "after.mxf", "")}));
    ServiceProcess service;
    for (const char* folder : {"/local", "/local/PalvaneApp"})
        ASSERT_EQ(0, mkdir((service.Root() + folder).c_str(), 0755));
    const std::string garbage(5000, 'g');
    WriteFile(service.DatabaseFile(), garbage);

    StartService(service, Settings());
    EXPECT_TRUE(WaitUntil([&] { return State(service, 811) == "401"; }, 30000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
    EXPECT_EQ(ReadFile(service.Spot() + "/after.mxf"), "delivered all the same");
    const std::string text = "The database file " + service.DatabaseFile() +
                             " cannot be used (file is not a database); it was renamed to ";
    EXPECT_NE(service.EventLog().find("PalvaneDownloadService\t" + text), std::string::npos)
        << service.EventLog();
    EXPECT_NE(service.Log().find(text), std::string::npos);
    std::vector<std::string> aside;
    for (const std::string& file : FolderNames(service.Root() + "/local/PalvaneApp"))
        if (std::regex_match(file, std::regex(R"(palvane\.\d{14}\.db)")))
            aside.push_back(file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(service.Root() + "/local/PalvaneApp/" + aside[0]), garbage);
}

TEST_F(ServiceProgramTest, AFileLeftByAFirstStartCutShortIsCompletedAndPushesAgain)
{
    m_web.AddFile("kept.mxf", "delivered before the restart");
    m_web.AddFile("after.mxf", "delivered after it");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(821, "kept.mxf", ""), Listed(822, "after.mxf", "")}));
    ServiceProcess service;
    for (const char* folder : {"/local", "/local/PalvaneApp", "/spot"})
        ASSERT_EQ(0, mkdir((service.Root() + folder).c_str(), 0755));
    WriteFile(service.Spot() + "/kept.mxf", "delivered before the restart");
    // A first start killed right after the delivery table was made, when files still ran each
    // statement of the schema on its own; a spot was delivered with it since.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(service.DatabaseFile().c_str(), &db));
        const std::string statements = pvSqlSetModeRecursiveTrigger().utf8_string() +
                                       pvSqlSetModeAutovacuum().utf8_string() +
                                       pvSqlDeliveryTableCreate().utf8_string() +
                                       "INSERT INTO delivery VALUES (821, 'kept.mxf', "
                                       "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 28, 0, '', '', "
                                       "'', '', '', '', '" +
                                       service.Spot() +
                                       "/kept.mxf', '', '', 0, '2024-05-01T10:00:00.000Z', "
                                       "401, '2024-05-01T10:00:01.000Z', "
                                       "'2024-05-01T10:00:02.000Z', 1, 0, 0, '', '');";
        char* message = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &message))
            << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    StartService(service, Settings());
    auto pushed = [&](const char* dfid)
    {
        for (const auto& row : m_web.PushedRows())
            if (row.at("dfid") == dfid && row.at("percent_complete") == "401")
                return true;
        return false;
    };
    EXPECT_TRUE(WaitUntil([&] { return pushed("821") && pushed("822"); }, 60000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
    // The kept row was neither lost nor delivered again.
    EXPECT_EQ(m_web.Requests("file").size(), 1u);
    EXPECT_EQ(service.Query("SELECT full_path, download_success_history FROM delivery WHERE "
                            "dfid = 821"),
              std::vector<std::string>{service.Spot() + "/kept.mxf|2024-05-01T10:00:02.000Z"});
    EXPECT_EQ(ReadFile(service.Spot() + "/after.mxf"), "delivered after it");
    const std::string text = "The database file " + service.DatabaseFile() +
                             " lacked delivery_item_last_modified_update, "
                             "delivery_item_last_modified_insert, idx_delivery_file_name, "
                             "user_message, state; they were created.";
    EXPECT_NE(service.EventLog().find(text), std::string::npos) << service.EventLog();
    EXPECT_EQ(service.Log().find("no such table"), std::string::npos) << service.Log();
    std::vector<std::string> kept = FolderNames(service.Root() + "/local/PalvaneApp");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"PalvaneLog.txt", "palvane.db", "palvane.lock"}))
        << "nothing set aside";
}

TEST_F(ServiceProgramTest, AStopRightAfterTheStartEndsTheProgram)
{
    // The stop signals are blocked from the first line of main on, before the log is opened:
    // a stop as soon as the log exists races the start event.
    for (int i = 0; i < 3; ++i)
    {
        ServiceProcess service;
        StartService(service, Settings());
        ASSERT_TRUE(service.WaitForLog("Palvane Downloader Service", 20000));
        EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    }
}

// Another program's socket listening on a free port of 127.0.0.1 (its address reused when
// `reuse`), not inherited by the service, so that closing it frees the port; -1 on failure.
int ForeignListener(sockaddr_in& addr, bool reuse)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(FreeLoopbackPort());
    const int one = 1;
    if (reuse)
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 4) != 0)
    {
        if (listener >= 0)
            close(listener);
        return -1;
    }
    return listener;
}

TEST_F(ServiceProgramTest, ATakenIpcPortDoesNotStopDeliveries)
{
    sockaddr_in addr{};
    const int listener = ForeignListener(addr, true);
    ASSERT_GE(listener, 0);
    const uint16_t port = ntohs(addr.sin_port);

    m_web.AddFile("anyway.mxf", "delivered without clients");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(501, "anyway.mxf", "")}));
    ServiceProcess service;
    auto settings = Settings({"PALVANE_PERIODIC_TASKS_PERIOD_MS=200"});
    settings.ipcPort = port;
    StartService(service, settings);
    EXPECT_TRUE(WaitUntil([&] { return State(service, 501) == "401"; }, 60000)) << service.Log();
    // Listening was tried again on every tick meanwhile; the event log says so once, and once
    // more when the port is free again.
    EXPECT_EQ(Occurrences(service.EventLog(), "IPC server"), 1u) << service.EventLog();
    close(listener);
    EXPECT_TRUE(service.WaitForLog("The IPC server listens on port", 20000)) << service.Log();
    EXPECT_EQ(Occurrences(service.EventLog(), "IPC server"), 2u) << service.EventLog();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
    EXPECT_EQ(ReadFile(service.Spot() + "/anyway.mxf"), "delivered without clients");
}

// Another program holds the port without reusing its address, and accepts and closes a
// connection before it leaves, as a stray listener does: the log names the cause, the program
// included, and the service listens within a few of its periods after the program has gone,
// not a minute later when the system lets go of the closed connection.
TEST_F(ServiceProgramTest, APortFreedByAnotherProgramIsListenedOnAtOnceAndTheCauseNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may end the closed connections the other program leaves";
    sockaddr_in addr{};
    const int listener = ForeignListener(addr, false);
    ASSERT_GE(listener, 0);
    const uint16_t port = ntohs(addr.sin_port);

    ServiceProcess service;
    auto settings = Settings({"PALVANE_PERIODIC_TASKS_PERIOD_MS=200"});
    settings.ipcPort = port;
    StartService(service, settings);
    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    const std::string cause = "TCP IPC server failed to start on " + std::to_string(port) +
                              ": port " + std::to_string(port) +
                              " is in use by a program listening there, " + self + " (pid " +
                              std::to_string(getpid()) + ", user root)";
    EXPECT_TRUE(service.WaitForLog(cause, 20000)) << service.Log();
    EXPECT_NE(service.EventLog().find(cause), std::string::npos) << service.EventLog();

    // The holder takes one connection and closes it first: its end waits out the close.
    const int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const int taken = accept(listener, nullptr, nullptr);
    ASSERT_GE(taken, 0);
    close(taken);
    char c;
    EXPECT_EQ(recv(caller, &c, 1, 0), 0);
    close(caller);
    close(listener);
    const auto freed = std::chrono::steady_clock::now();
    EXPECT_TRUE(service.WaitForLog("The IPC server listens on port", 20000)) << service.Log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - freed)
                          .count();
    EXPECT_LT(took, 10000) << "kept off the port for " << took << " ms";
    EXPECT_TRUE(LoopbackAccepts(port));
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// A script or a unit that checks the status sees the failure, and the operator reads how the
// program is meant to be started.
TEST_F(ServiceProgramTest, StartedByHandItSaysWhyAndHowAndEndsWithAFailure)
{
    ServiceProcess service;
    auto settings = Settings({"PALVANE_SERVICE_MANAGED=0", "NOTIFY_SOCKET=", "INVOCATION_ID="});
    StartService(service, settings);
    const int status = service.Wait(20000);
    EXPECT_EQ(ExitCode(status), 1) << "status " << status << ":\n" << service.Output();
    const std::string output = service.Output();
    const size_t failed = output.find("Service failed to run: ");
    ASSERT_NE(failed, std::string::npos) << output;
    const size_t next = output.find('\n', failed);
    ASSERT_NE(next, std::string::npos) << output;
    const std::string hint = output.substr(next + 1, output.find('\n', next + 1) - next - 1);
    for (const char* part : {"--install", "systemctl start PalvaneDownloadService",
                             "PALVANE_SERVICE_MANAGED=1", "README"})
        EXPECT_NE(hint.find(part), std::string::npos) << part << " in: " << hint;
    EXPECT_TRUE(service.Query("SELECT dfid FROM delivery").empty());
}

// The header element's signal of an advise payload, and whether it is a progress row.
std::string Signal(const pvArrayHashMap& payload)
{
    return payload.empty() ? std::string() : U(payload[0].get("signal"));
}

// The reply map of one shell command line; empty when none came.
pvHashMap ShellReply(pvTCPConnection& connection, const std::string& line)
{
    pvHashMap reply;
    size_t size = 0;
    const void* data = connection.Request(W(PV_IPC_SHELL_COMMAND " " + line), &size, wxIPC_PRIVATE);
    wxString err;
    if (data)
        reply.deserialize(static_cast<const char*>(data), size, err);
    return reply;
}

// A recording client's connection to the service, once the service listens; null after 20 s.
std::unique_ptr<pvTCPConnection> Connect(RecorderClient& client, const ServiceProcess& service)
{
    return ConnectWhenListening(client, service.IpcPort(), "pvIpc_e2e");
}

// Runs one shell command line; false when the service sent no reply.
bool Shell(pvTCPConnection& connection, const std::string& line)
{
    return connection.Request(W(PV_IPC_SHELL_COMMAND " " + line), nullptr, wxIPC_PRIVATE) !=
           nullptr;
}

std::unique_ptr<pvTCPConnection> ServiceProgramTest::StartWithClient(ServiceProcess& service,
                                                                     RecorderClient& client)
{
    StartService(service, Settings({"PALVANE_WEBCALL_PERIOD_MS=600000"}));
    return Connect(client, service);
}

size_t SyncsFinished(AdviseRecorder& recorder)
{
    size_t count = 0;
    for (const auto& p : recorder.Payloads())
        count += Signal(p) == "sync_finished" ? 1 : 0;
    return count;
}

TEST_F(ServiceProgramTest, AnAdvisingClientSeesTheIndexProgressAndSyncSignals)
{
    m_web.AddFile("slow.mxf", std::string(300000, 'p'));
    m_web.SetFileFault("slow.mxf", FileFault::Throttle, 100000);
    m_web.AddFile("quick.mxf", "q");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(601, "quick.mxf", ""), Listed(602, "slow.mxf", "")}));

    ServiceProcess service;
    StartService(service, Settings({"PALVANE_WEBCALL_PERIOD_MS=1000"}));
    RecorderClient client;
    std::unique_ptr<pvTCPConnection> connection = Connect(client, service);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->StartAdvise(PV_IPC_ADVISE_DELIVERY));
    auto* recorder = static_cast<AdviseRecorder*>(connection.get());

    // Within a few seconds the whole index; then the rows' progress and the sync signals.
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            for (const auto& p : recorder->Payloads())
                if (Signal(p) == "delivery_model" && p.size() == 3 && p[0].get("options").empty())
                    return true;
            return false;
        },
        30000));
    EXPECT_TRUE(WaitUntil([&] { return State(service, 602) == "401"; }, 60000)) << service.Log();
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            bool start = false, finished = false;
            for (const auto& p : recorder->Payloads())
            {
                start |=
                    Signal(p) == "sync_start" && p.size() == 1 && !p[0].get("timestamp").empty();
                finished |= Signal(p) == "sync_finished" && p.size() == 1;
            }
            return start && finished;
        },
        30000));
    bool progress = false;
    for (const auto& p : recorder->Payloads())
        progress |= Signal(p) == "delivery_model" && p.size() == 2 && p[1].get("dfid") == "602" &&
                    p[1].get("percent_complete") != "" && p[1].get("percent_complete") != "401";
    EXPECT_TRUE(progress);
    EXPECT_EQ(recorder->BadCount(), 0);
    connection->Disconnect();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// The index of an advising client is built again only when the delivery table changed: at
// rest a client that holds the index gets its header alone every period ("index" says
// "unchanged", no rows), and a row changed by another process reaches the client whole with
// the next period's index.
TEST_F(ServiceProgramTest, TheIndexIsRebuiltOnlyWhenTheTableChanged)
{
    m_web.AddFile("a.mxf", "a");
    m_web.AddFile("b.mxf", "b");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(611, "a.mxf"), Listed(612, "b.mxf")}));
    ServiceProcess service;
    // Syncs only when asked, so nothing but the test changes the table once the files are in.
    StartService(service, Settings({"PALVANE_WEBCALL_PERIOD_MS=600000",
                                    "PALVANE_PERIODIC_TASKS_PERIOD_MS=300"}));
    RecorderClient client;
    std::unique_ptr<pvTCPConnection> connection = Connect(client, service);
    ASSERT_TRUE(connection);
    for (const char* line : {"set_log_level TRACE", "add_trace_mask ipc_connection", "sync"})
        ASSERT_NE(
            connection->Request(wxString(PV_IPC_SHELL_COMMAND " ") + line, nullptr, wxIPC_PRIVATE),
            nullptr)
            << line;
    ASSERT_TRUE(WaitUntil(
        [&] { return State(service, 611) == "401" && State(service, 612) == "401"; }, 30000))
        << service.Log();
    ASSERT_TRUE(connection->StartAdvise(PV_IPC_ADVISE_DELIVERY));
    auto* recorder = static_cast<AdviseRecorder*>(connection.get());

    // Indexes of the finished table.
    auto indexes = [&]
    {
        std::vector<pvArrayHashMap> found;
        for (const auto& p : recorder->Payloads())
            if (Signal(p) == "delivery_model" && p.size() == 3)
                found.push_back(p);
        return found;
    };
    auto titleOf611 = [](const pvArrayHashMap& index)
    {
        for (size_t i = 1; i < index.size(); ++i)
            if (index[i].get("dfid") == "611")
                return U(index[i].get("title"));
        return std::string("<absent>");
    };
    // The same index again: its header alone.
    auto unchanged = [&]
    {
        size_t count = 0;
        for (const auto& p : recorder->Payloads())
            count += Signal(p) == "delivery_model" && p.size() == 1 &&
                     p[0].get("index") == "unchanged" && p[0].get("options").empty();
        return count;
    };
    ASSERT_TRUE(WaitUntil([&] { return !indexes().empty() && unchanged() >= 3; }, 20000))
        << indexes().size() << " whole indexes, " << unchanged() << " unchanged";
    EXPECT_TRUE(service.WaitForLog("PalvaneServiceApp::DoClientNotify() done (unchanged)", 5000))
        << service.Log();
    const std::vector<pvArrayHashMap> atRest = indexes();
    EXPECT_NE(titleOf611(atRest.back()), "<absent>");

    // Another process changes a row: the next index carries it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(service.DatabaseFile().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE delivery SET title = 'changed title' WHERE dfid = 611",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            const auto now = indexes();
            return !now.empty() && titleOf611(now.back()) == "changed title";
        },
        10000));
    EXPECT_EQ(recorder->BadCount(), 0);
    connection->Disconnect();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// A rebuild empties and refills the table: the index kept from before the rebuild never goes
// out after it.
TEST_F(ServiceProgramTest, NoIndexKeptFromBeforeARebuildGoesOutAfterIt)
{
    m_web.AddFile("a.mxf", "a");
    m_web.AddFile("b.mxf", "b");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(621, "a.mxf"), Listed(622, "b.mxf")}));
    ServiceProcess service;
    StartService(service, Settings({"PALVANE_WEBCALL_PERIOD_MS=600000",
                                    "PALVANE_PERIODIC_TASKS_PERIOD_MS=1000"}));
    // The first cycle runs by itself; the client comes when the table is at rest, so the
    // first index the service keeps is the one of the finished table.
    ASSERT_TRUE(m_web.WaitForRequests("push", 1, 30000)) << service.Log();
    ASSERT_TRUE(WaitUntil(
        [&] { return State(service, 621) == "401" && State(service, 622) == "401"; }, 30000))
        << service.Log();
    RecorderClient client;
    std::unique_ptr<pvTCPConnection> connection = Connect(client, service);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->StartAdvise(PV_IPC_ADVISE_DELIVERY));
    auto* recorder = static_cast<AdviseRecorder*>(connection.get());
    // Whole tables (header and rows with every column) sent without options.
    auto isTable = [](const pvArrayHashMap& p)
    {
        return Signal(p) == "delivery_model" && p[0].get("options").empty() && p.size() >= 2 &&
               !p[1].get("file_name").empty();
    };
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            for (const auto& p : recorder->Payloads())
                if (isTable(p) && p.size() == 3)
                    return true;
            return false;
        },
        20000));

    ASSERT_TRUE(m_web.SetDeliveries({Listed(621, "a.mxf")}));
    ASSERT_NE(
        connection->Request(wxString(PV_IPC_SHELL_COMMAND " db_rebuild"), nullptr, wxIPC_PRIVATE),
        nullptr);
    // The payloads from the "replace" index on.
    auto sinceReplace = [&]
    {
        std::vector<pvArrayHashMap> found;
        for (const auto& p : recorder->Payloads())
            if (!found.empty() ||
                (Signal(p) == "delivery_model" && p[0].get("options") == "replace"))
                found.push_back(p);
        return found;
    };
    // Indexes after it: whole tables, or their header alone once the client holds the table.
    auto isIndex = [&](const pvArrayHashMap& p)
    {
        return isTable(p) || (Signal(p) == "delivery_model" && p.size() == 1 &&
                              p[0].get("index") == "unchanged");
    };
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            const auto since = sinceReplace();
            return std::count_if(since.begin(), since.end(), isIndex) >= 4;
        },
        20000))
        << service.Log();
    for (const auto& p : sinceReplace())
        for (size_t i = 1; i < p.size(); ++i)
            EXPECT_NE(p[i].get("dfid"), "622");
    EXPECT_EQ(recorder->BadCount(), 0);
    connection->Disconnect();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

TEST_F(ServiceProgramTest, DeliversOntoANetworkShareWithStoredCredentials)
{
    SambaServer samba;
    std::string why;
    PVTEST_PEER_STARTED_OR_SKIP(samba.Start(why), "Samba", why);
    m_web.AddFile("share spot.mxf", std::string(123456, 'z'));
    ASSERT_TRUE(m_web.SetDeliveries({Listed(701, "share spot.mxf", "Playout")}));

    ServiceProcess service;
    auto settings = Settings({"PALVANE_SMB_PORT=" + std::to_string(samba.Port())});
    // A UNC path in its "//server/share" form: the configuration file's syntax takes "\" as an
    // escape character.
    settings.spotFolder = "//127.0.0.1/" + samba.ShareName() + "/spots";
    std::string err;
    // The operator stores the share account first; the password never appears on a command line.
    ASSERT_TRUE(service.Start(settings, err, {"--set-share-credentials", "", samba.User()})) << err;
    ASSERT_TRUE(service.Input(samba.Password() + "\n"));
    ASSERT_EQ(ExitCode(service.Wait(20000)), 0) << service.Output();
    const std::string config = ReadFile(service.ConfigFile());
    EXPECT_NE(config.find("smb_auth_mode=explicit"), std::string::npos) << config;
    EXPECT_EQ(config.find(samba.Password()), std::string::npos);

    settings.keepConfigFile = true;
    ASSERT_TRUE(service.Start(settings, err)) << err;
    EXPECT_TRUE(WaitUntil([&] { return State(service, 701) == "401"; }, 60000))
        << service.Query("SELECT error_message FROM delivery")[0];
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
    EXPECT_TRUE(ReadFile(samba.SharePath() + "/spots/Playout/share spot.mxf") ==
                std::string(123456, 'z'));
    EXPECT_EQ(service.Log().find(samba.Password()), std::string::npos);
}

TEST_F(ServiceProgramTest, SeveralCopiesOntoASlowShareOutlastAShortIdleLimitAndAllArrive)
{
    SambaServer samba;
    std::string why;
    PVTEST_PEER_STARTED_OR_SKIP(samba.Start(why), "Samba", why);
    // Each copy takes some four seconds at the share's speed, longer than the idle limit of
    // three seconds, and each piece of it a second: a loaded machine's pauses between two
    // heartbeats have two seconds before they count as a stalled worker.
    ThrottledRelay link;
    ASSERT_TRUE(link.Start(samba.Port(), 1 << 20, why)) << why;
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 + i / 1021);
    m_web.AddFile("wide spot.mxf", data);
    ASSERT_TRUE(m_web.SetDeliveries({Listed(702, "wide spot.mxf", "One:Two:Three")}));

    ServiceProcess service;
    auto settings =
        Settings({"PALVANE_SMB_PORT=" + std::to_string(link.Port()),
                  "PALVANE_MAX_IDLE_TIME_FOR_WEB_CALL=3", "PALVANE_WEBCALL_PERIOD_MS=1000"});
    settings.spotFolder = "//127.0.0.1/" + samba.ShareName() + "/spots";
    std::string err;
    ASSERT_TRUE(service.Start(settings, err, {"--set-share-credentials", "", samba.User()})) << err;
    ASSERT_TRUE(service.Input(samba.Password() + "\n"));
    ASSERT_EQ(ExitCode(service.Wait(20000)), 0) << service.Output();
    settings.keepConfigFile = true;
    ASSERT_TRUE(service.Start(settings, err)) << err;
    EXPECT_TRUE(WaitUntil([&] { return State(service, 702) == "401"; }, 180000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));

    for (const char* folder : {"/spots/One/", "/spots/Two/", "/spots/Three/"})
        EXPECT_TRUE(ReadFile(samba.SharePath() + folder + "wide spot.mxf") == data) << folder;
    EXPECT_EQ(service.Log().find("Web call interrupted"), std::string::npos) << service.Log();
    EXPECT_EQ(m_web.Requests("file").size(), 1u);
}

struct CommandLineCase
{
    std::vector<std::string> args;
    std::string expected;
    int exitCode;
};

TEST_F(ServiceProgramTest, CommandLineSwitches)
{
    const CommandLineCase cases[] = {
        {{"-i", "-r"}, "Only one of --install or --remove options should be given\n", 1},
        {{"-r", "-a"},
         "Options --auto or --manual should be used only in conjunction with --install\n",
         1},
        {{"--manual"},
         "Options --auto or --manual should be used only in conjunction with --install\n",
         1},
        {{"-i", "-a", "-m"}, "Only one of --auto or --manual options should be given\n", 1},
        {{"/i"}, "Usage", 1},
        {{"-h"}, "Usage", 0},
        {{"--set-share-credentials", "only-a-domain"}, "Usage: ", 1},
    };
    for (const CommandLineCase& c : cases)
    {
        ServiceProcess service;
        TempDir units;
        auto settings = Settings({"PALVANE_SYSTEMD_UNIT_DIR=" + units.Path()});
        std::string err;
        ASSERT_TRUE(service.Start(settings, err, c.args)) << err;
        EXPECT_EQ(ExitCode(service.Wait(20000)), c.exitCode) << c.args[0];
        EXPECT_NE(service.Output().find(c.expected), std::string::npos)
            << c.args[0] << ": " << service.Output();
        EXPECT_TRUE(FolderNames(units.Path()).empty()) << c.args[0];
    }
}

// The help names every option the program takes: each of the parser's table and the one read
// before it, with its arguments.
TEST_F(ServiceProgramTest, TheHelpListsEveryOption)
{
    ServiceProcess service;
    std::string err;
    ASSERT_TRUE(service.Start(Settings(), err, {"--help"})) << err;
    EXPECT_EQ(ExitCode(service.Wait(20000)), 0);
    const std::string help = service.Output();
    // The synopsis names the option read before the table too.
    const std::string synopsis = help.substr(0, help.find('\n'));
    EXPECT_EQ(synopsis.rfind("Usage: ", 0), 0u) << synopsis;
    EXPECT_NE(synopsis.find("[-i]"), std::string::npos) << synopsis;
    EXPECT_NE(synopsis.find(PV_SET_SHARE_CREDENTIALS_OPTION " " PV_SET_SHARE_CREDENTIALS_ARGUMENTS),
              std::string::npos)
        << synopsis;
    std::vector<std::string> options = {PV_SET_SHARE_CREDENTIALS_OPTION
                                        " " PV_SET_SHARE_CREDENTIALS_ARGUMENTS};
    for (const wxCmdLineEntryDesc* e = pvServiceCommandLineTable(); e->kind != wxCMD_LINE_NONE; ++e)
    {
        if (e->kind == wxCMD_LINE_USAGE_TEXT)
            continue;
        options.push_back(std::string("-") + e->shortName + ", --" + e->longName);
    }
    EXPECT_EQ(options.size(), 7u);
    for (const std::string& option : options)
        EXPECT_NE(help.find(option), std::string::npos) << option << " in:\n" << help;
}

struct JobCase
{
    std::vector<std::string> args;
    std::string input;
    // What the job tells on the terminal.
    std::string told;
    // Whether the job needs the settings folder (it stores the share account there).
    bool settingsFolder;
};

// Run as root where the data folders are not made yet, each job of the command line makes only
// the folders it needs, says what it did on the terminal and ends; none writes a log.
TEST_F(ServiceProgramTest, EachJobOfTheCommandLineMakesOnlyTheFoldersItNeeds)
{
    ASSERT_EQ(geteuid(), 0u) << "the jobs are an admin's, run as root";
    const std::string commit = SourceCommit();
    const std::string version = "Palvane Downloader Service: Version 814" +
                                (commit.empty() ? std::string() : " (" + commit + ")") + "\n";
    const JobCase cases[] = {
        {{"--help"}, "", "Usage: ", false},
        {{"-h"}, "", "Usage: ", false},
        {{"--version"}, "", version, false},
        {{"-v"}, "", version, false},
        {{"--install"}, "", "PalvaneDownloadService is installed.\n", false},
        {{"--remove"}, "", "PalvaneDownloadService is removed.\n", false},
        {{"--set-share-credentials", "", "operator"},
         "secret\n",
         "Share credentials stored for user operator",
         true},
    };
    TempDir base;
    for (const char* folder : {"all", "local", "tmp", "units"})
        ASSERT_EQ(mkdir(base.File(folder).c_str(), 0755), 0);
    ServiceProcess service;
    auto settings =
        Settings({"ALLUSERSPROFILE=" + base.File("all"), "LOCALAPPDATA=" + base.File("local"),
                  "TMPDIR=" + base.File("tmp"), "PALVANE_SYSTEMD_UNIT_DIR=" + base.File("units")});
    for (const JobCase& c : cases)
    {
        SCOPED_TRACE(c.args[0]);
        std::string output;
        EXPECT_TRUE(ExitedCleanly(service.RunBeside(settings, c.args, c.input, output))) << output;
        if (c.told == version)
        {
            EXPECT_EQ(output, version);
        }
        else
        {
            EXPECT_NE(output.find(c.told), std::string::npos) << output;
        }
        EXPECT_EQ(FolderNames(base.File("all")), c.settingsFolder
                                                     ? std::vector<std::string>{"PalvaneApp"}
                                                     : std::vector<std::string>{});
        EXPECT_TRUE(FolderNames(base.File("local")).empty());
        EXPECT_TRUE(FolderNames(base.File("tmp")).empty());
    }
    EXPECT_NE(ReadFile(base.File("all/PalvaneApp/PalvaneConfig.ini")).find("smb_user=operator"),
              std::string::npos);
}

// Beside the running service, each job leaves the service's log to the service: its own lines
// go to the terminal, and no "Started" block names a web site the service does not use.
TEST_F(ServiceProgramTest, AJobOfTheCommandLineWritesNothingToTheRunningServicesLog)
{
    ServiceProcess service;
    StartService(service, Settings());
    ASSERT_TRUE(service.WaitForLog("Started ", 20000)) << service.Output();
    TempDir units;
    const auto beside = Settings({"PALVANE_SYSTEMD_UNIT_DIR=" + units.Path(),
                                  "PALVANE_WEBSITE_ADDRESS=elsewhere.example/ingest_service"});
    const std::vector<std::vector<std::string>> jobs = {
        {"--help"},
        {"--version"},
        {"--install"},
        {"--remove"},
        {"--set-share-credentials", "", "operator"}};
    for (const auto& job : jobs)
    {
        std::string output;
        EXPECT_TRUE(ExitedCleanly(service.RunBeside(beside, job, "secret\n", output)))
            << job[0] << ": " << output;
    }
    const std::string log = service.Log();
    size_t started = 0;
    for (size_t at = log.find("Started "); at != std::string::npos;
         at = log.find("Started ", at + 1))
        ++started;
    EXPECT_EQ(started, 1u) << log;
    for (const char* text :
         {"elsewhere.example", "is installed", "is removed", "Share credentials"})
        EXPECT_EQ(log.find(text), std::string::npos) << text << " in:\n" << log;
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

TEST_F(ServiceProgramTest, InstallsAndRemovesItsUnit)
{
    TempDir units;
    const std::string unit = units.File("PalvaneDownloadService.service");
    for (const bool manual : {false, true})
    {
        ServiceProcess install;
        std::string err;
        std::vector<std::string> args{"--install"};
        if (manual)
            args.push_back("--manual");
        ASSERT_TRUE(
            install.Start(Settings({"PALVANE_SYSTEMD_UNIT_DIR=" + units.Path()}), err, args))
            << err;
        EXPECT_TRUE(ExitedCleanly(install.Wait(20000)));
        EXPECT_NE(install.Output().find("PalvaneDownloadService is installed."), std::string::npos)
            << install.Output();
        EXPECT_NE(ReadFile(unit).find("ExecStart=\"" + ServiceProcess::ProgramPath() + "\""),
                  std::string::npos)
            << ReadFile(unit);
        EXPECT_EQ(Exists(units.File("multi-user.target.wants/PalvaneDownloadService.service")),
                  !manual);

        ServiceProcess remove;
        ASSERT_TRUE(
            remove.Start(Settings({"PALVANE_SYSTEMD_UNIT_DIR=" + units.Path()}), err, {"--remove"}))
            << err;
        EXPECT_TRUE(ExitedCleanly(remove.Wait(20000)));
        EXPECT_NE(remove.Output().find("PalvaneDownloadService is removed."), std::string::npos)
            << remove.Output();
        EXPECT_FALSE(Exists(unit));
    }
}

TEST_F(ServiceProgramTest, AMissingOrRefusedRequiredSettingEndsStartUp)
{
    struct Case
    {
        const char* config;
        const char* reason;
    };
    const Case cases[] = {
        {"local_spot_folder=/tmp\r\nipc_port_number=4243\r\nweb_protocol=http\r\n",
         "Could not read access_id in $CONFIG: the entry is missing"},
        {"local_spot_folder=/\r\naccess_id=x\r\nipc_port_number=4243\r\nweb_protocol=http\r\n",
         "Could not read local_spot_folder in $CONFIG: Top folder \"/\" is the root folder"},
        {"local_spot_folder=spots\r\naccess_id=x\r\nipc_port_number=4243\r\nweb_protocol=http\r\n",
         "Could not read local_spot_folder in $CONFIG: Top folder is not an absolute path: "
         "\"spots\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        ServiceProcess service;
        auto settings = Settings();
        settings.configText = c.config;
        StartService(service, settings);
        EXPECT_EQ(ExitCode(service.Wait(20000)), 1);
        std::string reason = c.reason;
        reason.replace(reason.find("$CONFIG"), 7, service.ConfigFile());
        EXPECT_NE(service.Output().find("Error while reading config file:\n" + reason),
                  std::string::npos)
            << service.Output();
        EXPECT_NE(service.EventLog().find("Error while reading config file:"), std::string::npos);
        EXPECT_FALSE(Exists(service.LogFile()) && !service.Log().empty());
    }
}

// A top folder that is not there (a misspelt name) is made, as before, but said: once in the
// log and once in the event log, with the name in quotes so that a blank in it shows.
TEST_F(ServiceProgramTest, ATopFolderItMakesIsSaidOnceWithItsNameInQuotes)
{
    m_web.AddFile("made.mxf", "delivered into a folder the service made");
    m_web.AddFile("below.mxf", "and below it");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(301, "made.mxf", ""), Listed(302, "below.mxf", "A")}));
    int pushes = 0;
    for (const std::string name : {"spots", "spot s"})
    {
        SCOPED_TRACE("\"" + name + "\"");
        ServiceProcess service;
        auto settings = Settings({"PALVANE_WEBCALL_PERIOD_MS=1000"});
        const std::string top = service.Root() + "/" + name;
        settings.spotFolder = top;
        StartService(service, settings);
        ASSERT_TRUE(m_web.WaitForRequests("push", ++pushes, 60000)) << service.Log();
        // A second cycle finds the folder there.
        ASSERT_TRUE(m_web.WaitForRequests("push", ++pushes, 60000)) << service.Log();
        EXPECT_TRUE(ExitedCleanly(service.Stop()));
        EXPECT_EQ(ReadFile(top + "/made.mxf"), "delivered into a folder the service made");
        EXPECT_EQ(ReadFile(top + "/A/below.mxf"), "and below it");
        const std::string said =
            "The top folder \"" + top + "\" (local_spot_folder) did not exist and was made.";
        EXPECT_EQ(Occurrences(service.Log(), said), 1u) << service.Log();
        EXPECT_EQ(Occurrences(service.EventLog(), said), 1u) << service.EventLog();
    }
}

// The data folder made group-writable while the service runs: the database is no longer opened
// there (another account could put its own file in its place). That is said once in the event
// log and the log, in the words the start would refuse it with, not "Invalid database handle."
// at every cycle; once the folder is safe again it is said once more, and the service delivers.
TEST_F(ServiceProgramTest, ADataFolderThatBecameUnsafeWhileRunningIsSaidOnce)
{
    ServiceProcess service;
    RecorderClient client;
    std::unique_ptr<pvTCPConnection> connection = StartWithClient(service, client);
    ASSERT_TRUE(connection) << service.Log();
    // A client that takes the index every 2 seconds meets the database as often as anything.
    ASSERT_TRUE(connection->StartAdvise(PV_IPC_ADVISE_DELIVERY));
    const std::string folder = service.Root() + "/local/PalvaneApp";
    ASSERT_EQ(0, chmod(folder.c_str(), 0775));
    // The reason as the start gives it for the folder, which it names with its mode.
    const std::string said = "The database file " + service.DatabaseFile() +
                             " cannot be opened: the folder " + folder + " is not used: ";
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Shell(*connection, "webcall"));
    ASSERT_TRUE(
        WaitUntil([&] { return service.EventLog().find(said) != std::string::npos; }, 20000))
        << service.EventLog();
    EXPECT_NE(service.EventLog().find(folder + " belongs to root with mode 0775"),
              std::string::npos);
    // Cycles and index readings meanwhile.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(Shell(*connection, "webcall"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    m_web.AddFile("after.mxf", "delivered once the folder is safe again");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(401, "after.mxf", "")}));
    ASSERT_TRUE(Shell(*connection, "webcall"));
    ASSERT_TRUE(WaitUntil([&] { return State(service, 401) == "401"; }, 30000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));

    EXPECT_EQ(Occurrences(service.EventLog(), said), 1u) << service.EventLog();
    EXPECT_EQ(Occurrences(service.Log(), said), 1u) << service.Log();
    const std::string again =
        "The database file " + service.DatabaseFile() + " can be opened again";
    EXPECT_EQ(Occurrences(service.EventLog(), again), 1u) << service.EventLog();
    EXPECT_EQ(Occurrences(service.Log(), "Invalid database handle"), 0u) << service.Log();
}

// A database file that stops being one while the service runs (overwritten by something else)
// is said once, in the words the start gives such a file, and the cycles after it wait for it
// instead of failing at each step again.
TEST_F(ServiceProgramTest, ADatabaseThatStoppedServingIsSaidOnce)
{
    ServiceProcess service;
    RecorderClient client;
    std::unique_ptr<pvTCPConnection> connection = StartWithClient(service, client);
    ASSERT_TRUE(connection) << service.Log();
    ASSERT_TRUE(connection->StartAdvise(PV_IPC_ADVISE_DELIVERY));
    ASSERT_TRUE(Shell(*connection, "webcall"));
    ASSERT_TRUE(m_web.WaitForRequests("pull", 1, 60000)) << service.Log();
    WriteFile(service.DatabaseFile(), std::string(8192, 'x'));
    const std::string said =
        "The database file " + service.DatabaseFile() + " cannot be used (file is not a database)";
    ASSERT_TRUE(Shell(*connection, "webcall"));
    ASSERT_TRUE(
        WaitUntil([&] { return service.EventLog().find(said) != std::string::npos; }, 20000))
        << service.EventLog();
    const size_t pulls = m_web.Requests("pull").size();
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(Shell(*connection, "webcall"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
    EXPECT_EQ(Occurrences(service.EventLog(), said), 1u) << service.EventLog();
    EXPECT_EQ(Occurrences(service.Log(), said), 1u) << service.Log();
    EXPECT_LE(Occurrences(service.Log(), "file is not a database"), 3u) << service.Log();
    // No cycle runs on a file that cannot serve.
    EXPECT_EQ(m_web.Requests("pull").size(), pulls);
}

// Run by an ordinary account, the service that cannot enter the settings folder (root's with
// mode 0750, as the install leaves it when the account is not in its group) or cannot read the
// file in it does not take the settings for missing and run on defaults: it ends with status 1
// and names the folder or the file and why, on standard error and in the event log.
TEST_F(ServiceProgramTest, SettingsItCannotReadEndTheStartOfAnOrdinaryAccount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the service as another account";
    struct Case
    {
        mode_t folderMode;
        mode_t fileMode;
        bool namesFolder; // else the file
        const char* why;
    };
    const Case cases[] = {
        {0750, 0640, true, "cannot be entered by the account nobody: (13) Permission denied"},
        {0755, 0600, false, "cannot be read by the account nobody: (13) Permission denied"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        ServiceProcess service;
        ASSERT_EQ(0, chmod(service.Root().c_str(), 0755));
        // Root's settings; the account's own folders for the rest.
        for (const char* folder : {"all", "all/PalvaneApp", "local", "tmp"})
            ASSERT_EQ(0, mkdir((service.Root() + "/" + folder).c_str(), 0755));
        for (const char* folder : {"local", "tmp"})
            ASSERT_EQ(0, chown((service.Root() + "/" + folder).c_str(), 65534, 65534));
        WriteFile(service.EventLogFile(), "");
        ASSERT_EQ(0, chown(service.EventLogFile().c_str(), 65534, 65534));
        auto settings = Settings();
        settings.runUnder = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                             "--clear-groups"};
        const std::string folder = service.Root() + "/all/PalvaneApp";
        WriteFile(service.ConfigFile(), "local_spot_folder=" + service.Spot() +
                                            "\r\naccess_id=x\r\nipc_port_number=4243\r\n"
                                            "web_protocol=http\r\n");
        ASSERT_EQ(0, chmod(service.ConfigFile().c_str(), c.fileMode));
        ASSERT_EQ(0, chmod(folder.c_str(), c.folderMode));
        settings.keepConfigFile = true;
        StartService(service, settings);
        EXPECT_EQ(ExitCode(service.Wait(20000)), 1) << service.Output();
        const std::string named = c.namesFolder ? "The settings folder " + folder
                                                : "The configuration file " + service.ConfigFile();
        const std::string text = named + " " + c.why;
        EXPECT_NE(service.Output().find(text), std::string::npos) << service.Output();
        EXPECT_NE(service.EventLog().find(text), std::string::npos) << service.EventLog();
        // Nothing ran on defaults: no database, no log in the account's folder.
        EXPECT_FALSE(Exists(service.DatabaseFile()));
    }
}

// The data folders hold the settings, the log and the database: on a way another account could
// change (here a folder every account may write, where it could rename a data folder away and
// put its own, with the log and the database linked to a file only root may write), the
// service does not start, says why on standard error and in the event log, naming the folder
// that makes the way unsafe with its owner and mode and what to change, and writes nothing
// through the links. A line break in the folder's name is refused before the way is looked at,
// and shows as "\x0A": the reason stays one line on standard error and one entry in the event
// log.
TEST_F(ServiceProgramTest, ItDoesNotStartWhereAnotherAccountCouldChangeTheWayToItsDataFolder)
{
    struct Case
    {
        const char* variable;
        std::string name; // of the shared folder, in a folder of root's alone
        std::string shown;
    };
    const Case cases[] = {
        {"LOCALAPPDATA", "shared", "shared"},
        {"ALLUSERSPROFILE", "shared", "shared"},
        {"LOCALAPPDATA", "shared\n20261216 01:02:03 Error: forged",
         "shared\\x0A20261216 01:02:03 Error: forged"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.shown);
        ServiceProcess service;
        TempDir above;
        const std::string shared = above.File(c.name);
        const std::string shown = above.File(c.shown);
        ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
        ASSERT_EQ(0, chmod(shared.c_str(), 0777));
        TempDir rootOnly;
        const std::string protectedFile = rootOnly.File("protected");
        WriteFile(protectedFile, "root's own 18 bytes");
        ASSERT_EQ(0, mkdir((shared + "/PalvaneApp").c_str(), 0755));
        for (const char* name : {"PalvaneLog.txt", "palvane.db"})
            ASSERT_EQ(0, symlink(protectedFile.c_str(), (shared + "/PalvaneApp/" + name).c_str()));
        StartService(service, Settings({std::string(c.variable) + "=" + shared}));
        EXPECT_EQ(ExitCode(service.Wait(20000)), 1) << service.Output();
        const std::string text =
            c.name != c.shown
                ? "The data folder is not used: $" + std::string(c.variable) + " (" + shown +
                      ") holds a control character: set it to the path of a folder without one"
                : "The data folder " + shown +
                      "/PalvaneApp is not used: the way to it passes through " + shown +
                      ", which every account may write and which has no sticky bit, so another "
                      "account could replace what the service keeps there; " +
                      shown +
                      " belongs to root with mode 0777: make it writable by no other account, or "
                      "set the sticky bit";
        EXPECT_NE(service.Output().find(text + "\n"), std::string::npos) << service.Output();
        EXPECT_NE(service.EventLog().find("error\tPalvaneDownloadService\t" + text + "\n"),
                  std::string::npos)
            << service.EventLog();
        EXPECT_EQ(ReadFile(protectedFile), "root's own 18 bytes");
    }
}

// Another account's link at the log's or the database's own name is never followed: the
// service does not start, says which file and why, and the file it names stays as it was.
TEST_F(ServiceProgramTest, ItsLogAndDatabaseAreNeverWrittenThroughALink)
{
    for (const char* name : {"PalvaneLog.txt", "palvane.db"})
    {
        SCOPED_TRACE(name);
        ServiceProcess service;
        TempDir rootOnly;
        const std::string protectedFile = rootOnly.File("protected");
        WriteFile(protectedFile, "root's own 18 bytes");
        const std::string data = service.Root() + "/local/PalvaneApp";
        ASSERT_EQ(0, mkdir((service.Root() + "/local").c_str(), 0755));
        ASSERT_EQ(0, mkdir(data.c_str(), 0755));
        const std::string link = data + "/" + name;
        ASSERT_EQ(0, symlink(protectedFile.c_str(), link.c_str()));
        ASSERT_EQ(0, lchown(link.c_str(), 65534, 65534));
        StartService(service, Settings());
        EXPECT_EQ(ExitCode(service.Wait(20000)), 1) << service.Output();
        const std::string why = "it is a symbolic link of nobody, neither root nor this process's "
                                "account, so another account could choose where the service "
                                "writes; remove " +
                                link + ", or make it root's";
        EXPECT_NE(service.Output().find(link), std::string::npos) << service.Output();
        EXPECT_NE(service.EventLog().find(why), std::string::npos) << service.EventLog();
        EXPECT_EQ(ReadFile(protectedFile), "root's own 18 bytes");
        EXPECT_EQ(m_web.Requests("pull").size(), 0u);
    }
}

// An admin who moves the data to a bigger disk links it with root's link: at the data folder's
// name, at $LOCALAPPDATA, higher up, or at the database's and the log's own names. The service
// follows it, opens its database and log there and delivers.
TEST_F(ServiceProgramTest, ItServesItsDataBehindRootsLinks)
{
    enum class LinkAt
    {
        DataFolder,
        LocalAppData,
        HigherUp,
        FileNames
    };
    long dfid = 601;
    for (const LinkAt at :
         {LinkAt::DataFolder, LinkAt::LocalAppData, LinkAt::HigherUp, LinkAt::FileNames})
    {
        SCOPED_TRACE(static_cast<int>(at));
        ServiceProcess service;
        TempDir disk;
        const std::string local = service.Root() + "/local";
        std::string variable = local;
        std::string data = disk.File("PalvaneApp"); // where the files end up
        switch (at)
        {
        case LinkAt::DataFolder:
            ASSERT_EQ(0, mkdir(local.c_str(), 0755));
            ASSERT_EQ(0, mkdir(data.c_str(), 0755));
            ASSERT_EQ(0, symlink(data.c_str(), (local + "/PalvaneApp").c_str()));
            break;
        case LinkAt::LocalAppData:
            ASSERT_EQ(0, symlink(disk.Path().c_str(), local.c_str()));
            break;
        case LinkAt::HigherUp:
            ASSERT_EQ(0, mkdir(disk.File("up").c_str(), 0755));
            ASSERT_EQ(0, symlink(disk.File("up").c_str(), (service.Root() + "/up").c_str()));
            variable = service.Root() + "/up/local";
            data = disk.File("up/local/PalvaneApp");
            break;
        case LinkAt::FileNames:
            ASSERT_EQ(0, mkdir(local.c_str(), 0755));
            ASSERT_EQ(0, mkdir((local + "/PalvaneApp").c_str(), 0755));
            ASSERT_EQ(0, mkdir(data.c_str(), 0755));
            for (const char* name : {"/palvane.db", "/PalvaneLog.txt"})
                ASSERT_EQ(0,
                          symlink((data + name).c_str(), (local + "/PalvaneApp" + name).c_str()));
            break;
        }
        m_web.AddFile("moved.mxf", "delivered from the bigger disk");
        ASSERT_TRUE(m_web.SetDeliveries({Listed(dfid, "moved.mxf", "")}));
        StartService(service, Settings({"LOCALAPPDATA=" + variable}));
        const std::string delivered = service.Spot() + "/moved.mxf";
        EXPECT_TRUE(WaitUntil([&] { return Exists(delivered); }, 60000)) << service.Output();
        EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
        EXPECT_EQ(ReadFile(delivered), "delivered from the bigger disk");
        struct stat st;
        ASSERT_EQ(0, lstat((data + "/palvane.db").c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_GT(st.st_size, 0);
        EXPECT_NE(ReadFile(data + "/PalvaneLog.txt").find("Started"), std::string::npos);
        ++dfid;
    }
}

// $LOCALAPPDATA on a file system that shows an owner and bits of its own (NFS squashing root,
// CIFS with uid=, here bindfs with a forced owner, or a tmpfs given to an account with uid=),
// mounted by root in a folder no other account may write: the service starts, keeps its log and
// database there, takes its temporary folder on it and delivers. Shown writable by every
// account, it is refused with the reason.
TEST_F(ServiceProgramTest, ItServesItsDataOnAFileSystemThatShowsAnOwnerOfItsOwn)
{
    struct Case
    {
        const char* what;
        bool tmpfs;
        const char* mode; // bindfs's --perms, or the tmpfs's mode=
        const char* account;
        bool refused;
    };
    const Case cases[] = {{"bindfs showing nobody 0755", false, "0755", "nobody", false},
                          {"bindfs showing nobody 0777", false, "0777", "nobody", true},
                          {"tmpfs given to daemon 0700", true, "0700", "daemon", false},
                          {"tmpfs given to daemon 0777", true, "0777", "daemon", true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ServiceProcess service;
        TempDir stored;
        const std::string local = service.Root() + "/local";
        ASSERT_EQ(0, mkdir(local.c_str(), 0755));
        BindMount mount;
        TmpfsMount tmpfs;
        std::string why;
        if (c.tmpfs)
        {
            PVTEST_PEER_STARTED_OR_SKIP(
                tmpfs.Start(local, "uid=1,mode=" + std::string(c.mode), why), "tmpfs", why);
        }
        else
        {
            PVTEST_PEER_STARTED_OR_SKIP(mount.Start(stored.Path(), local,
                                                    {"--force-user=nobody", "--force-group=nogroup",
                                                     std::string("--perms=") + c.mode},
                                                    why),
                                        "bindfs", why);
        }
        // What the service keeps on the mount, as stored behind it.
        const std::string behind = c.tmpfs ? local : stored.Path();
        const auto kept = [&behind](const std::string& name) { return behind + "/" + name; };
        ASSERT_EQ(0, mkdir(kept("tmp").c_str(), 0755));
        m_web.AddFile("mounted.mxf", "delivered with the data on a mount");
        m_web.AddFile("whole.mxf", "delivered whole");
        // The second copy of the first fails: its download stays where it was made; the
        // other's goes once it is delivered.
        ASSERT_TRUE(m_web.SetDeliveries(
            {Listed(621, "mounted.mxf", "a:b"), Listed(622, "whole.mxf", "a")}));
        ASSERT_EQ(0, mkdir(service.Spot().c_str(), 0755));
        WriteFile(service.Spot() + "/b", "not a folder");
        const size_t files = m_web.Requests("file").size();
        StartService(service,
                     Settings({"TMPDIR=" + local + "/tmp", "PALVANE_WEBCALL_PERIOD_MS=500"}));
        if (c.refused)
        {
            EXPECT_EQ(ExitCode(service.Wait(20000)), 1) << service.Output();
            const std::string text =
                "The data folder " + local + "/PalvaneApp is not used: the way to it passes " +
                "through " + local + ", which every account may write, as its file system shows " +
                "it (the owner " + c.account +
                ", that file system's own), so another account could replace what the service " +
                "keeps there; " + local + " belongs to " + c.account +
                " with mode 0777: mount it so that it shows no write for its group or every "
                "account (for instance with dir_mode=0755)";
            EXPECT_NE(service.Output().find(text + "\n"), std::string::npos) << service.Output();
            EXPECT_NE(service.EventLog().find(text), std::string::npos) << service.EventLog();
            EXPECT_EQ(FolderNames(behind), std::vector<std::string>{"tmp"});
            continue;
        }
        ASSERT_TRUE(WaitUntil(
            [&] { return State(service, 621) == "-1" && State(service, 622) == "401"; }, 60000))
            << service.Output();
        EXPECT_EQ(ReadFile(service.Spot() + "/a/mounted.mxf"),
                  "delivered with the data on a mount");
        EXPECT_EQ(ReadFile(service.Spot() + "/a/whole.mxf"), "delivered whole");
        const auto download = service.Query("SELECT full_path FROM delivery WHERE dfid = 621");
        ASSERT_EQ(download.size(), 1u);
        EXPECT_EQ(download[0].rfind(local + "/tmp/palvane_download_", 0), 0u) << download[0];
        // The retries take the download kept there, as the service's own.
        const size_t pulls = m_web.Requests("pull").size();
        ASSERT_TRUE(m_web.WaitForRequests("pull", pulls + 3, 60000)) << service.Log();
        EXPECT_EQ(m_web.Requests("file").size(), files + 2);
        EXPECT_EQ(WithoutRunMarks(FolderNames(kept("tmp"))),
                  std::vector<std::string>{download[0].substr(download[0].rfind('/') + 1)});
        // What the service left there shows that owner too: an old download of its own is
        // swept, and its crash report listed and sent.
        const std::string aged = kept("tmp/palvane_download_aged.mxf");
        WriteFile(aged, "left by an earlier run");
        const struct timespec eightHoursAgo[2] = {{time(nullptr) - 8 * 3600, 0},
                                                  {time(nullptr) - 8 * 3600, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, aged.c_str(), eightHoursAgo, 0));
        WriteFile(kept("tmp/CrD0000cafe.tmp"), "a report on the mount");
        RecorderClient client;
        std::unique_ptr<pvTCPConnection> connection = Connect(client, service);
        ASSERT_TRUE(connection) << service.Log();
        EXPECT_TRUE(WaitUntil([&] { return !Exists(aged); }, 20000)) << service.Log();
        EXPECT_TRUE(Exists(download[0]));
        const wxString listing = ShellReply(*connection, "crash_reports_listing").get("pvSTDOUT");
        EXPECT_NE(listing.Find(" CrD0000cafe.tmp \n"), wxNOT_FOUND) << U(listing);
        const size_t uploads = m_web.Uploads().size();
        const pvHashMap sent = ShellReply(*connection, "upload_crash_report CrD0000cafe.tmp");
        EXPECT_EQ(sent.get("retval"), "0") << U(sent.get("pvSTDOUT"));
        ASSERT_EQ(m_web.Uploads().size(), uploads + 1);
        EXPECT_EQ(m_web.Uploads().back().data, "a report on the mount");
        connection->Disconnect();
        EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
        EXPECT_EQ(service.EventLog().find("is not used"), std::string::npos) << service.EventLog();
        struct stat st;
        ASSERT_EQ(0, lstat(kept("PalvaneApp/palvane.db").c_str(), &st));
        EXPECT_GT(st.st_size, 0);
        EXPECT_NE(ReadFile(kept("PalvaneApp/PalvaneLog.txt")).find("Started"), std::string::npos);
        EXPECT_FALSE(Exists(kept("PalvaneApp/temp")));
    }
}

// A database that cannot be opened stops the start: its path and why go to standard error and
// to the event log. Another account's file at its name is such a one: root writes into no file
// of another account's, and changes nothing of it. A log that cannot be written is said once
// in the event log.
TEST_F(ServiceProgramTest, ADatabaseThatCannotBeOpenedStopsTheStart)
{
    enum Kind
    {
        folder,   // a folder at its name
        foreign,  // another account's file at its name
        readOnly, // the data folder shown read-only, an empty database in it
    };
    struct Case
    {
        const char* name;
        Kind kind;
        const char* why;
        const char* after; // what follows the database's path in the reason, when it is named
    };
    for (const Case& c :
         {Case{"a folder at its name", folder, "unable to open database file: ", " is a folder"},
          Case{"another account's file", foreign, "unable to open database file: ",
               " is a file of nobody with mode 0666, neither root nor the service's account"},
          Case{"a read-only file system", readOnly, "it can be opened for reading only", ""}})
    {
        SCOPED_TRACE(c.name);
        if (c.kind == foreign && geteuid() != 0)
            continue;
        ServiceProcess service;
        TempDir stored;
        const std::string data = service.Root() + "/local/PalvaneApp";
        ASSERT_EQ(0, mkdir((service.Root() + "/local").c_str(), 0755));
        ASSERT_EQ(0, mkdir(data.c_str(), 0755));
        BindMount mount;
        if (c.kind == readOnly)
        {
            WriteFile(stored.File("palvane.db"), "");
            WriteFile(stored.File("PalvaneLog.txt"), "");
            std::string why;
            PVTEST_PEER_STARTED_OR_SKIP(mount.Start(stored.Path(), data, {"-r"}, why), "bindfs",
                                        why);
        }
        else if (c.kind == folder)
            ASSERT_EQ(0, mkdir(service.DatabaseFile().c_str(), 0755));
        else
        {
            WriteFile(service.DatabaseFile(), "");
            ASSERT_EQ(0, chown(service.DatabaseFile().c_str(), 65534, 65534));
            ASSERT_EQ(0, chmod(service.DatabaseFile().c_str(), 0666));
        }
        StartService(service, Settings());
        EXPECT_EQ(ExitCode(service.Wait(20000)), 1) << service.Output();
        std::string text =
            "The database file " + service.DatabaseFile() + " cannot be opened: " + c.why;
        if (*c.after)
            text += service.DatabaseFile() + c.after;
        EXPECT_NE(service.Output().find(text + "\n"), std::string::npos) << service.Output();
        const std::string events = service.EventLog();
        EXPECT_NE(events.find("error\tPalvaneDownloadService\t" + text), std::string::npos)
            << events;
        EXPECT_EQ(Occurrences(events, "Log lines are lost: the log file \"" + service.LogFile() +
                                          "\" cannot be opened: (30) Read-only file system"),
                  c.kind == readOnly ? 1u : 0u)
            << events;
        EXPECT_EQ(m_web.Requests("pull").size(), 0u);
        if (c.kind == foreign)
        {
            // Nothing of it changed.
            struct stat st;
            ASSERT_EQ(0, stat(service.DatabaseFile().c_str(), &st));
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_size, 0);
        }
    }
}

// Another account's folder or link at the settings folder's name, in an $ALLUSERSPROFILE every
// account may write under the sticky bit, is neither taken over nor changed, and the service
// does not start.
TEST_F(ServiceProgramTest, AnotherAccountsSettingsFolderIsNeitherTakenNorChanged)
{
    for (const bool link : {false, true})
    {
        SCOPED_TRACE(link ? "a link to a folder only root may write" : "a folder of its own");
        ServiceProcess service;
        TempDir allUsers;
        TempDir rootOnly;
        ASSERT_EQ(0, chmod(allUsers.Path().c_str(), 01777));
        const std::string name = allUsers.File("PalvaneApp");
        const std::string folder = link ? rootOnly.Path() : name;
        if (!link)
        {
            ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
            ASSERT_EQ(0, chmod(folder.c_str(), 0777));
        }
        const std::string config = folder + "/PalvaneConfig.ini";
        WriteFile(config, "local_spot_folder=" + service.Root() +
                              "\r\naccess_id=theirs\r\nipc_port_number=4243\r\n"
                              "web_protocol=http\r\n");
        ASSERT_EQ(0, chmod(config.c_str(), link ? 0600 : 0666));
        if (link)
        {
            ASSERT_EQ(0, symlink(folder.c_str(), name.c_str()));
            ASSERT_EQ(0, lchown(name.c_str(), 65534, 65534));
        }
        else
        {
            ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
            ASSERT_EQ(0, chown(config.c_str(), 65534, 65534));
        }
        struct stat folderBefore, configBefore;
        ASSERT_EQ(0, stat(folder.c_str(), &folderBefore));
        ASSERT_EQ(0, stat(config.c_str(), &configBefore));
        StartService(service, Settings({"ALLUSERSPROFILE=" + allUsers.Path()}));
        EXPECT_EQ(ExitCode(service.Wait(20000)), 1) << service.Output();
        EXPECT_NE(service.EventLog().find("The data folder " + name + " is not used: "),
                  std::string::npos)
            << service.EventLog();
        for (const auto& [path, before] :
             {std::make_pair(folder, folderBefore), std::make_pair(config, configBefore)})
        {
            struct stat after;
            ASSERT_EQ(0, stat(path.c_str(), &after)) << path;
            EXPECT_EQ(after.st_uid, before.st_uid) << path;
            EXPECT_EQ(after.st_gid, before.st_gid) << path;
            EXPECT_EQ(after.st_mode, before.st_mode) << path;
        }
        EXPECT_EQ(m_web.Requests("pull").size(), 0u);
    }
}

// What lstat tells of an entry, its content included, to tell that it was left as it was.
std::string EntryState(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    std::ostringstream text;
    text << st.st_dev << ":" << st.st_ino << " " << st.st_uid << ":" << st.st_gid << " " << std::oct
         << st.st_mode << std::dec << " " << st.st_nlink;
    if (S_ISREG(st.st_mode))
        text << " " << ReadFile(path);
    return text.str();
}

// Runs the shell script `script` as the account `uid` would: its own id and group, no other.
void RunAsAccount(uid_t uid, const std::string& script)
{
    ChildProcess::Options options;
    options.mergeStderr = true;
    ChildProcess child({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                        "--regid=" + std::to_string(uid), "--clear-groups", "/bin/sh", "-c",
                        script},
                       options);
    const int status = child.Wait(20000);
    ASSERT_EQ(ExitCode(status), 0) << script << ": " << child.ReadAll(1000);
}

// A file system whose root shows an account of this machine (here bindfs showing nobody, as an
// NFS export squashing root does, and a tmpfs given to daemon with uid=, as logind gives
// /run/user/<uid>), mounted by root in its own folder: whoever holds that account plants links
// at the database's, the log's and the settings' names, and on the way to the data and
// temporary folders, to root's files and folders elsewhere. No link there is followed: the
// start stops naming the link, or the temporary folder falls back with the reason, and nothing
// outside the mount is renamed, written or given another owner or mode. The same holds while
// the service runs: the account renames the data folder or the temporary folder aside and puts
// a link to root's folder in its place; the service's next log lines are lost (and that is told
// in the event log), the download under way is finished in the folder it was made in (held
// since it was checked), and nothing outside the mount is made or changed.
TEST_F(ServiceProgramTest, LinksTheShownAccountPlantsOnItsMountLeadNowhere)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount and to act as another account";
    struct Mount
    {
        const char* what;
        bool tmpfs;
        uid_t account;
    };
    const Mount mounts[] = {{"bindfs showing nobody", false, 65534},
                            {"tmpfs given to daemon", true, 1}};
    struct Case
    {
        const char* what;
        // The script the account runs in the mount (@ the folder outside it), the link it
        // plants (below the mount), and the variable that is pointed into the mount.
        const char* script;
        const char* link;
        const char* variable;
        // Run by the account once the service has started well (or, with a slow download,
        // once the download is under way), the link being planted then (the folder moved aside
        // is named `aside`).
        const char* swap = nullptr;
        const char* aside = nullptr;
        bool download = false;
    };
    const Case cases[] = {
        {"at the database's name", "mkdir PalvaneApp && ln -s @/secret.conf PalvaneApp/palvane.db",
         "PalvaneApp/palvane.db", "LOCALAPPDATA="},
        {"at the log's name", "mkdir PalvaneApp && ln -s @/other.log PalvaneApp/PalvaneLog.txt",
         "PalvaneApp/PalvaneLog.txt", "LOCALAPPDATA="},
        {"on the data folder's way", "ln -s @ PalvaneApp", "PalvaneApp", "LOCALAPPDATA="},
        {"at the settings' name",
         "mkdir all && mkdir all/PalvaneApp && ln -s @/secret.conf "
         "all/PalvaneApp/PalvaneConfig.ini",
         "all/PalvaneApp/PalvaneConfig.ini", "ALLUSERSPROFILE="},
        {"on the temporary folder's way", "ln -s @/tmp tmp", "tmp", "TMPDIR="},
        {"at the data folder's name while it runs", "true", "PalvaneApp", "LOCALAPPDATA=",
         "mv PalvaneApp PalvaneApp.aside && ln -s @ PalvaneApp", "PalvaneApp.aside"},
        {"at the temporary folder's name while it downloads", "mkdir tmp", "tmp",
         "TMPDIR=", "mv tmp tmp.aside && ln -s @/tmp tmp", "tmp.aside", true},
    };
    for (const Mount& m : mounts)
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(m.what) + ", " + c.what);
            ServiceProcess service;
            TempDir outside;
            TempDir stored;
            ASSERT_EQ(0, chmod(service.Root().c_str(), 0755));
            const std::string shown = service.Root() + "/local";
            ASSERT_EQ(0, mkdir(shown.c_str(), 0755));
            BindMount bind;
            TmpfsMount tmpfs;
            std::string why;
            if (m.tmpfs)
            {
                PVTEST_PEER_STARTED_OR_SKIP(
                    tmpfs.Start(shown, "uid=" + std::to_string(m.account) + ",mode=0700", why),
                    "tmpfs", why);
            }
            else
            {
                PVTEST_PEER_STARTED_OR_SKIP(
                    bind.Start(stored.Path(), shown,
                               {"--force-user=nobody", "--force-group=nogroup", "--perms=0755"},
                               why),
                    "bindfs", why);
            }
            // Root's own, which the account may neither read nor change.
            WriteFile(outside.File("secret.conf"), "root's secret");
            WriteFile(outside.File("other.log"), "root's log");
            ASSERT_EQ(0, mkdir(outside.File("tmp").c_str(), 0755));
            for (const char* name : {"secret.conf", "other.log"})
                ASSERT_EQ(0, chmod(outside.File(name).c_str(), 0600));
            const auto inOutside = [&outside](std::string text)
            {
                for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@'))
                    text.replace(at, 1, outside.Path());
                return text;
            };
            RunAsAccount(m.account, "cd " + shown + " && " + inOutside(c.script));
            const std::string link = shown + "/" + c.link;
            struct stat st;
            if (!c.swap)
            {
                ASSERT_EQ(0, lstat(link.c_str(), &st));
                ASSERT_TRUE(S_ISLNK(st.st_mode));
            }
            const std::vector<std::string> names = {"secret.conf", "other.log", "tmp"};
            std::vector<std::string> before;
            for (const std::string& name : names)
                before.push_back(EntryState(outside.File(name)));

            std::vector<std::string> environment = {"LOCALAPPDATA=" + shown};
            if (std::string(c.variable) == "ALLUSERSPROFILE=")
                environment.push_back("ALLUSERSPROFILE=" + shown + "/all");
            const bool temp = std::string(c.variable) == "TMPDIR=";
            if (temp)
                environment.push_back("TMPDIR=" + link);
            const size_t pulls = m_web.Requests("pull").size();
            const std::string slow = "slow.mxf";
            if (c.download)
            {
                m_web.AddFile(slow, std::string(70000, 'w'));
                // About ten seconds long, so that the account acts while it runs.
                m_web.SetFileFault(slow, FileFault::Throttle, 7000);
                ASSERT_TRUE(m_web.SetDeliveries({Listed(631, slow, "")}));
            }
            else
                ASSERT_TRUE(m_web.SetDeliveries({}));
            StartService(service, Settings(environment));
            if (c.swap)
            {
                const std::string aside = shown + "/" + c.aside;
                if (c.download)
                {
                    // The download stands in the temporary folder, under way.
                    ASSERT_TRUE(WaitUntil(
                        [&]
                        {
                            for (const std::string& name : FolderNames(link))
                                if (name.rfind("palvane_download_", 0) == 0)
                                    return true;
                            return false;
                        },
                        30000))
                        << service.Output();
                }
                else
                    ASSERT_TRUE(m_web.WaitForRequests("pull", pulls + 1, 30000))
                        << service.Output();
                RunAsAccount(m.account, "cd " + shown + " && " + inOutside(c.swap));
                ASSERT_EQ(0, lstat(link.c_str(), &st));
                ASSERT_TRUE(S_ISLNK(st.st_mode));
                if (c.download)
                {
                    // The download goes on where it was made; its check and its copy read it
                    // there, and it is removed from there once delivered.
                    EXPECT_TRUE(WaitUntil([&] { return State(service, 631) == "401"; }, 30000))
                        << service.Output();
                    EXPECT_TRUE(ReadFile(service.Spot() + "/" + slow) == std::string(70000, 'w'));
                    EXPECT_EQ(service.Query("SELECT attempts, has_error FROM delivery WHERE "
                                            "dfid = 631"),
                              std::vector<std::string>{"1|0"});
                    EXPECT_TRUE(WithoutRunMarks(FolderNames(aside)).empty());
                }
                else
                {
                    // The next line (the one SIGHUP makes) is lost, and why is told where the
                    // admin looks.
                    kill(service.Pid(), SIGHUP);
                    const std::string lost = "Log lines are lost: the log file \"" + shown +
                                             "/PalvaneApp/PalvaneLog.txt\" cannot be opened: the "
                                             "way to it passes through the symbolic link " +
                                             link +
                                             ", which stands on a file system that shows "
                                             "the owner ";
                    EXPECT_TRUE(WaitUntil(
                        [&] { return service.EventLog().find(lost) != std::string::npos; }, 10000))
                        << service.EventLog();
                    EXPECT_NE(ReadFile(aside + "/PalvaneLog.txt").find("Started"),
                              std::string::npos);
                }
                service.Stop();
            }
            else if (temp)
            {
                const std::string notice = "The temporary folder " + link +
                                           "/ is not used: the way to it passes through the "
                                           "symbolic link " +
                                           link;
                EXPECT_TRUE(WaitUntil(
                    [&] { return service.Log().find(notice) != std::string::npos; }, 20000))
                    << service.Log();
                EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
            }
            else
            {
                EXPECT_EQ(ExitCode(service.Wait(20000)), 1) << service.Output();
                EXPECT_NE(service.Output().find("the symbolic link " + link), std::string::npos)
                    << service.Output();
                EXPECT_NE(service.EventLog().find("the symbolic link " + link), std::string::npos)
                    << service.EventLog();
            }
            for (size_t i = 0; i < names.size(); ++i)
                EXPECT_EQ(EntryState(outside.File(names[i])), before[i]) << names[i];
            EXPECT_EQ(FolderNames(outside.Path()),
                      (std::vector<std::string>{"other.log", "secret.conf", "tmp"}));
            EXPECT_TRUE(FolderNames(outside.File("tmp")).empty());
            if (!temp && !c.swap)
            {
                EXPECT_EQ(m_web.Requests("pull").size(), pulls);
            }
        }
}

// A tmpfs given to the account `account` with uid= (its root of mode 0700, as logind gives an
// account /run/user/<uid>), mounted at the folder "local" of the service's root, which every
// account may reach: its path in `shown`.
PeerServer::StartResult MountGivenTmpfs(const ServiceProcess& service, uid_t account,
                                        TmpfsMount& tmpfs, std::string& shown, std::string& why)
{
    shown = service.Root() + "/local";
    if (chmod(service.Root().c_str(), 0755) != 0 || mkdir(shown.c_str(), 0755) != 0)
    {
        why = shown + " cannot be made: " + std::strerror(errno);
        return PeerServer::StartResult::Failed;
    }
    return tmpfs.Start(shown, "uid=" + std::to_string(account) + ",mode=0700", why);
}

// On a tmpfs given to an account with uid= (as logind gives /run/user/<uid>), that account
// owns the mount's root and puts any name it likes in the data folder it made there. It gives
// its own empty file, or another account's (mode 0666), a second name at the database's journal:
// the service writes no journal into it, so the file keeps its owner and stays empty; the name is
// renamed aside, said in the log, and the service's own journal made in its place.
TEST_F(ServiceProgramTest, AFileWithASecondNameAtTheJournalsNameIsNeverWritten)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount and to act as another account";
    const uid_t account = 1; // daemon
    const struct
    {
        const char* what;
        const char* file;   // in the mount's root
        uid_t owner;        // its owner, made so by root before the account links it
        const char* stands; // how the log tells it
    } cases[] = {
        {"the account's own file", "mine", account, "a file with 2 names"},
        {"another account's file", "theirs", 65534, "a file of nobody with mode 0666"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ServiceProcess service;
        TmpfsMount tmpfs;
        std::string shown;
        std::string why;
        PVTEST_PEER_STARTED_OR_SKIP(MountGivenTmpfs(service, account, tmpfs, shown, why), "tmpfs",
                                    why);
        const std::string file = shown + "/" + c.file;
        WriteFile(file, "");
        ASSERT_EQ(0, chown(file.c_str(), c.owner, c.owner));
        ASSERT_EQ(0, chmod(file.c_str(), 0666));
        RunAsAccount(account, "cd " + shown + " && mkdir PalvaneApp && ln " + c.file +
                                  " PalvaneApp/palvane.db-journal");
        m_web.AddFile("journal.mxf", "delivered with its rows written");
        ASSERT_TRUE(m_web.SetDeliveries({Listed(651, "journal.mxf", "")}));
        StartService(service, Settings({"LOCALAPPDATA=" + shown}));
        EXPECT_TRUE(WaitUntil([&] { return State(service, 651) == "401"; }, 30000))
            << service.Output();
        EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
        // Still the account's file of two names, as it was: nothing written, nothing changed.
        struct stat st;
        ASSERT_EQ(0, stat(file.c_str(), &st));
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_nlink, 2u);
        const std::string told = "The file " + shown +
                                 "/PalvaneApp/palvane.db-journal beside the database was " +
                                 std::string(c.stands);
        EXPECT_NE(service.Log().find(told), std::string::npos) << service.Log();
        EXPECT_EQ(service.Query("SELECT percent_complete FROM delivery WHERE dfid = 651"),
                  std::vector<std::string>{"401"});
    }
}

// Exchanges the entries `a` and `b` of the folder `folder` again and again, each time in one
// step (RENAME_EXCHANGE), as the account `uid` would, for `seconds`, and leaves them as they
// were; a process of its own, whose id is returned.
pid_t StartExchanging(uid_t uid, const std::string& folder, const char* a, const char* b,
                      int seconds)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
        _exit(1);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        _exit(2);
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += seconds;
    long exchanges = 0;
    for (timespec now = {};
         clock_gettime(CLOCK_MONOTONIC, &now) == 0 &&
         (now.tv_sec < end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec < end.tv_nsec));)
    {
        if (renameat2(fd, a, fd, b, RENAME_EXCHANGE) != 0)
            _exit(3);
        ++exchanges;
    }
    if (exchanges % 2 != 0 && renameat2(fd, a, fd, b, RENAME_EXCHANGE) != 0)
        _exit(3);
    _exit(0);
}

// The same account exchanges the data folder with its own link to a root-only folder outside
// the mount, again and again, while the service opens its database for each command and
// delivers a file on every cycle: the database and its journal are made, written and removed
// only in the folder the service judged and holds, so nothing is ever made in root's folder,
// not even for a moment; and the account's swapping costs the admin a few lines, not one for
// each connection it fails.
TEST_F(ServiceProgramTest, ARootFolderSwappedInForTheDataFolderWhileItWorksStaysEmpty)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount and to act as another account";
    const uid_t account = 1; // daemon
    ServiceProcess service;
    TempDir outside;
    ASSERT_EQ(0, chmod(outside.Path().c_str(), 0700));
    TmpfsMount tmpfs;
    std::string shown;
    std::string why;
    PVTEST_PEER_STARTED_OR_SKIP(MountGivenTmpfs(service, account, tmpfs, shown, why), "tmpfs",
                                why);
    RunAsAccount(account,
                 "cd " + shown + " && mkdir PalvaneApp && ln -s " + outside.Path() + " elsewhere");
    // Each download takes a moment: the cycle's connection, opened before it, writes the
    // file's rows after it, whatever stands at the folder's name by then.
    m_web.AddFile("again.mxf", std::string(20000, 'a'));
    m_web.SetFileFault("again.mxf", FileFault::Throttle, 40000);
    ASSERT_TRUE(m_web.SetDeliveries({Listed(661, "again.mxf", "")}));
    StartService(service, Settings({"LOCALAPPDATA=" + shown, "PALVANE_WEBCALL_PERIOD_MS=200"}));
    ASSERT_TRUE(WaitUntil([&] { return State(service, 661) == "401"; }, 30000)) << service.Output();
    RecorderClient client;
    std::unique_ptr<pvTCPConnection> connection = Connect(client, service);
    ASSERT_TRUE(connection) << service.Log();

    // Whatever is made there, even for a moment, is seen.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, outside.Path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const pid_t exchanger = StartExchanging(account, shown, "PalvaneApp", "elsewhere", 6);
    ASSERT_GT(exchanger, 0);
    // Meanwhile every command opens a connection to the database anew, as fast as they come.
    int status = 0;
    for (int i = 0; waitpid(exchanger, &status, WNOHANG) == 0; ++i)
        Shell(*connection, i % 50 == 0 ? "redownload 661" : "dfid_info 661");
    EXPECT_EQ(ExitCode(status), 0);
    ASSERT_EQ(FolderNames(shown), (std::vector<std::string>{"PalvaneApp", "elsewhere"}));
    connection.reset();
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    EXPECT_TRUE(FolderNames(outside.Path()).empty());
    std::string made;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(watch, events, sizeof(events))) > 0;)
        for (char* at = events; at < events + n;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            made += std::string(event->len ? event->name : "?") + " ";
            at += sizeof(inotify_event) + event->len;
        }
    close(watch);
    EXPECT_EQ(made, "") << "made in root's folder";
    // Each swap fails the connections opened meanwhile: the first failure is told, the others
    // counted, not thousands of lines.
    EXPECT_LE(Occurrences(service.EventLog(), "The database file"), 3u);
}

// Root gives the settings folder's files their owner and mode only where they are root's and
// have one name: another account's file, as an earlier release let it be, or a file with a
// second name elsewhere (whose owner and mode it would change too) stops the start naming the
// file, its owner and mode and what to change, and nothing of it is changed.
TEST_F(ServiceProgramTest, ASettingsFileOfAnotherAccountOrOfTwoNamesIsLeftAsItIs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another account";
    struct Case
    {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool secondName;
        std::string why; // after the file's path
    };
    const Case cases[] = {
        {"another account's file", 65534, 0666, false,
         " belongs to nobody with mode 0666, neither root nor the service's account: nothing of "
         "it is changed; make it root's, or remove it"},
        {"a file with a second name", 0, 0600, true,
         " belongs to root with mode 0600 and has 2 names, so its other names would take its "
         "owner and mode too: nothing of it is "
         "changed; make it a file of its own (copy it, then remove the original)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ServiceProcess service;
        TempDir elsewhere;
        const std::string folder = service.Root() + "/all/PalvaneApp";
        ASSERT_EQ(0, mkdir((service.Root() + "/all").c_str(), 0755));
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        const std::string config = service.ConfigFile();
        const uint16_t port = FreeLoopbackPort();
        WriteFile(config,
                  "local_spot_folder=" + service.Spot() + "\r\naccess_id=" + m_web.AccessCode() +
                      "\r\nipc_port_number=" + std::to_string(port) + "\r\nweb_protocol=http\r\n");
        ASSERT_EQ(0, chown(config.c_str(), c.owner, c.owner));
        ASSERT_EQ(0, chmod(config.c_str(), c.mode));
        const std::string other = elsewhere.File("kept.ini");
        if (c.secondName)
        {
            ASSERT_EQ(0, link(config.c_str(), other.c_str()));
        }
        const std::string configBefore = EntryState(config);
        const std::string folderBefore = EntryState(folder);
        ServiceProcess::Settings settings = Settings();
        settings.keepConfigFile = true;
        settings.ipcPort = port;
        StartService(service, settings);
        EXPECT_EQ(ExitCode(service.Wait(20000)), 1) << service.Output();
        const std::string text = "The data folder " + folder + " is not used: " + config + c.why;
        EXPECT_NE(service.Output().find(text + "\n"), std::string::npos) << service.Output();
        EXPECT_NE(service.EventLog().find(text), std::string::npos) << service.EventLog();
        EXPECT_EQ(EntryState(config), configBefore);
        EXPECT_EQ(EntryState(folder), folderBefore);
        if (c.secondName)
        {
            EXPECT_EQ(EntryState(other), configBefore);
        }
        EXPECT_EQ(m_web.Requests("pull").size(), 0u);
    }
}

// A data folder variable that cannot be used as written stops the start with the reason, and
// nothing is made anywhere else (a name that is not UTF-8 once became /PalvaneApp).
TEST_F(ServiceProgramTest, ADataFolderVariableThatCannotBeUsedStopsTheStart)
{
    struct stat st;
    if (lstat("/PalvaneApp", &st) == 0)
        GTEST_SKIP() << "/PalvaneApp exists on this machine";
    // Removes what a start that took a bad name for "/" made there.
    struct RootFolderRemover
    {
        ~RootFolderRemover() { std::filesystem::remove_all("/PalvaneApp"); }
    } remover;
    struct Case
    {
        const char* variable;
        std::string value;
        std::string shown;
        const char* why;
    };
    const Case cases[] = {
        {"LOCALAPPDATA", "/srv/d\xff", "/srv/d\\xFF",
         "is not UTF-8: set it to the path of a folder written in UTF-8"},
        {"ALLUSERSPROFILE", "/srv/d\xff", "/srv/d\\xFF",
         "is not UTF-8: set it to the path of a folder written in UTF-8"},
        {"LOCALAPPDATA", "relative/data", "relative/data",
         "is not an absolute path: set it to a path that begins with /"},
        // A line break would start a forged line in every log line that names the folder (@:
        // the service's own root, where a start that took the name would make it).
        {"LOCALAPPDATA", "@/d\n20261216 08:00:00 Error: forged",
         "@/d\\x0A20261216 08:00:00 Error: forged",
         "holds a control character: set it to the path of a folder without one"},
        {"ALLUSERSPROFILE", "@/d\tx", "@/d\\x09x",
         "holds a control character: set it to the path of a folder without one"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.shown);
        ServiceProcess service;
        const auto inRoot = [&service](std::string text)
        {
            if (!text.empty() && text[0] == '@')
                text.replace(0, 1, service.Root());
            return text;
        };
        StartService(service, Settings({std::string(c.variable) + "=" + inRoot(c.value)}));
        EXPECT_EQ(ExitCode(service.Wait(20000)), 1) << service.Output();
        const std::string text = std::string("The data folder is not used: $") + c.variable + " (" +
                                 inRoot(c.shown) + ") " + c.why;
        EXPECT_NE(service.Output().find(text + "\n"), std::string::npos) << service.Output();
        EXPECT_NE(service.EventLog().find(text), std::string::npos) << service.EventLog();
        EXPECT_NE(lstat("/PalvaneApp", &st), 0);
        EXPECT_NE(lstat((service.Root() + "/relative").c_str(), &st), 0);
        EXPECT_NE(lstat(inRoot(c.value).c_str(), &st), 0);
    }
}

// An account outside the operators' group that connects and closes in a loop: its refusals
// make a line or two in the log, not a line each.
TEST_F(ServiceProgramTest, AFloodOfRefusedConnectionsLeavesTheLogSmall)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the peers as another account";
    TempDir dir;
    TempSystemUser outsider;
    std::string why;
    if (!outsider.Create("pvflood", "/nonexistent", "/usr/sbin/nologin", dir.File("useradd.log"),
                         why))
        GTEST_SKIP() << why;
    ServiceProcess service;
    RecorderClient client;
    ASSERT_TRUE(StartWithClient(service, client)) << service.Log();
    const size_t before = service.Log().size();

    ChildProcess::Options asOutsider;
    asOutsider.uid = outsider.Uid();
    asOutsider.gid = outsider.Gid();
    std::vector<std::unique_ptr<ChildProcess>> peers;
    for (int i = 0; i < 8; ++i)
        peers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{TestProgramPath("ipc_peer"), "attack",
                                     std::to_string(service.IpcPort()), "0", "400"},
            asOutsider));
    for (auto& peer : peers)
    {
        std::string line;
        EXPECT_TRUE(peer->ReadLine(line, 120000));
        EXPECT_EQ(peer->Wait(10000), 0);
    }
    // A connection made after the flood is answered once every refusal before it was handled.
    ASSERT_TRUE(Connect(client, service));
    const std::string added = service.Log().substr(before);
    EXPECT_LT(added.size(), 20u * 1024u);
    EXPECT_GE(Occurrences(added, "IPC connection refused"), 1u);
    EXPECT_LE(Occurrences(added, "IPC connection refused"), 2u) << added.substr(0, 4000);
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// A reply to the pull of 50 MB that is no JSON costs memory of the order of its size and a
// few lines of log, which cite its beginning and its size.
TEST_F(ServiceProgramTest, AHugePullReplyThatIsNoJsonCostsItsSizeAndAFewLines)
{
    ServiceProcess service;
    RecorderClient client;
    std::unique_ptr<pvTCPConnection> connection = StartWithClient(service, client);
    ASSERT_TRUE(connection) << service.Log();
    ASSERT_TRUE(connection->StartAdvise(PV_IPC_ADVISE_DELIVERY));
    auto& recorder = *static_cast<AdviseRecorder*>(connection.get());
    ASSERT_TRUE(WaitUntil([&] { return SyncsFinished(recorder) >= 1; }, 30000)) << service.Log();

    const long long size = 50LL * 1024 * 1024;
    ASSERT_TRUE(m_web.SetReplyFault("pull", ReplyFault::Garbage, "", 1, size));
    ASSERT_TRUE(ResetPeakResident(service.Pid()));
    const long startKb = ProcessStatusKb(service.Pid(), "VmRSS");
    const size_t logBefore = service.Log().size();
    ASSERT_TRUE(Shell(*connection, "webcall"));
    ASSERT_TRUE(WaitUntil([&] { return SyncsFinished(recorder) >= 2; }, 60000)) << service.Log();
    const long growthKb = ProcessStatusKb(service.Pid(), "VmHWM") - startKb;
    const std::string added = service.Log().substr(logBefore);

    RecordProperty("peak_resident_growth_kib", std::to_string(growthKb));
    RecordProperty("log_growth_bytes", std::to_string(added.size()));
    EXPECT_LT(growthKb, 300L * 1024L);
    EXPECT_LT(added.size(), 10u * 1024u) << added.substr(0, 4000);
    EXPECT_NE(added.find("Failure in PullMasterDatabaseToLocal(): "), std::string::npos) << added;
    EXPECT_NE(added.find("garbage 100% not json; "), std::string::npos) << added;
    EXPECT_NE(added.find("... (" + std::to_string(size) + " bytes)"), std::string::npos) << added;
    connection->Disconnect();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// A "%" in a file name or a command line reaches the log once, as it was written.
TEST_F(ServiceProgramTest, PercentSignsInNamesAndCommandsAreLoggedOnce)
{
    ServiceProcess service;
    RecorderClient client;
    std::unique_ptr<pvTCPConnection> connection = StartWithClient(service, client);
    ASSERT_TRUE(connection) << service.Log();
    ASSERT_TRUE(Shell(*connection, "add_trace_mask webcall shell_command"));
    ASSERT_TRUE(Shell(*connection, "ping 100%"));
    m_web.AddFile("100%_promo.mxf", "promo");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(631, "100%_promo.mxf")}));
    ASSERT_TRUE(Shell(*connection, "webcall"));
    ASSERT_TRUE(WaitUntil([&] { return State(service, 631) == "401"; }, 30000)) << service.Log();

    const std::string log = service.Log();
    EXPECT_NE(log.find("with input: ping 100%\n"), std::string::npos) << log;
    EXPECT_NE(log.find("--- Starting download: 100%_promo.mxf\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("%%"), std::string::npos) << log;
    connection->Disconnect();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

} // namespace

namespace
{
std::vector<std::string> CrashReports(const std::string& folder)
{
    std::vector<std::string> reports;
    for (const std::string& name : FolderNames(folder))
        if (name.rfind("CrD", 0) == 0)
            reports.push_back(name);
    return reports;
}
} // namespace

// A report the crash handler wrote beside the database, while the temporary folder could not
// serve, is listed and sent by the shell after a start with a temporary folder that serves.
TEST_F(ServiceProgramTest, ACrashReportBesideTheDatabaseIsListedAndSentAfterALaterStart)
{
    ServiceProcess service;
    ASSERT_EQ(0, mkdir(service.TempFolder().c_str(), 0755));
    ASSERT_EQ(0, chmod(service.TempFolder().c_str(), 0777));
    StartService(service, Settings({"PALVANE_WEBCALL_PERIOD_MS=600000"}));
    ASSERT_TRUE(m_web.WaitForRequests("pull", 1, 60000)) << service.Log();
    kill(service.Pid(), SIGSEGV);
    ASSERT_NE(service.Wait(30000), -1);
    const std::string beside = service.Root() + "/local/PalvaneApp/temp";
    const std::vector<std::string> reports = CrashReports(beside);
    ASSERT_EQ(reports.size(), 1u) << service.Output();
    // The end is said where the admin looks, with the report's place.
    EXPECT_NE(service.EventLog().find("error\tPalvaneDownloadService\tThe program crashed "
                                      "(signal SIGSEGV); its crash report is " +
                                      beside + "/" + reports[0] + ".\n"),
              std::string::npos)
        << service.EventLog();

    ASSERT_EQ(0, chmod(service.TempFolder().c_str(), 01777));
    RecorderClient client;
    std::unique_ptr<pvTCPConnection> connection = StartWithClient(service, client);
    ASSERT_TRUE(connection) << service.Log();
    const wxString listing = ShellReply(*connection, "crash_reports_listing").get("pvSTDOUT");
    EXPECT_NE(listing.Find(W(" " + reports[0] + " \n")), wxNOT_FOUND) << U(listing);
    const pvHashMap sent = ShellReply(*connection, "upload_crash_report " + reports[0]);
    EXPECT_EQ(sent.get("retval"), "0") << U(sent.get("pvSTDOUT"));
    const std::vector<RecordedUpload> uploads = m_web.Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].filePart, "crash_report_file");
    EXPECT_EQ(uploads[0].data, ReadFile(beside + "/" + reports[0]));
    connection->Disconnect();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// The private folder in a shared temporary folder taken away while the service runs (as a
// cleaner of idle folders does) and another account's folder made at its name: a crash then
// writes nothing into that folder and says why on standard error.
TEST_F(ServiceProgramTest, ACrashAfterItsPrivateFolderWasReplacedWritesNothingThere)
{
    ServiceProcess service;
    ASSERT_EQ(0, mkdir(service.TempFolder().c_str(), 0755));
    ASSERT_EQ(0, chmod(service.TempFolder().c_str(), 01777));
    // No check of the folder between the change and the crash: no cycle, no periodic task.
    StartService(service, Settings({"PALVANE_WEBCALL_PERIOD_MS=600000",
                                    "PALVANE_PERIODIC_TASKS_PERIOD_MS=600000"}));
    ASSERT_TRUE(m_web.WaitForRequests("pull", 1, 60000)) << service.Log();
    const std::string own = service.TempFolder() + "/palvane-" + std::to_string(geteuid());
    ASSERT_TRUE(service.Pause());
    std::error_code ignored;
    std::filesystem::remove_all(own, ignored);
    ASSERT_EQ(0, mkdir(own.c_str(), 0777));
    ASSERT_EQ(0, chown(own.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(own.c_str(), 0777));
    kill(service.Pid(), SIGSEGV);
    service.Resume();
    const int status = service.Wait(30000);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_TRUE(FolderNames(own).empty());
    EXPECT_NE(service.Output().find("No crash report file was written: the temporary folder was "
                                    "removed or replaced since it was checked: " +
                                    own + "/\n"),
              std::string::npos)
        << service.Output();
}

// A line break in a path the service logs (here $TMPDIR's, which it cannot use) is shown as
// "\x0A", as a byte that is not UTF-8 is: the log and the event log get one line, never a
// second one that reads like the service's own.
TEST_F(ServiceProgramTest, ALineBreakInTheTemporaryFolderNameStaysOnItsLogLine)
{
    ServiceProcess service;
    const std::string forged = "20261216 01:02:03 Error: forged";
    StartService(service, Settings({"TMPDIR=" + service.Root() + "/x\n" + forged,
                                    "PALVANE_WEBCALL_PERIOD_MS=600000"}));
    ASSERT_TRUE(m_web.WaitForRequests("pull", 1, 60000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
    const std::string shown = "The temporary folder " + service.Root() + "/x\\x0A" + forged +
                              "/ is not used: its name holds a control character";
    for (const std::string& log : {service.Log(), service.EventLog()})
    {
        EXPECT_NE(log.find(shown), std::string::npos) << log;
        EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    }
}

// A download that fails for want of space says so in its row's own error, not only in a log
// line beside it. The temporary folder is a small file system of the service's own mount
// namespace.
// A spot listed without its size runs the temporary folder full: its row says so, and names the
// folder with its room.
TEST_F(ServiceProgramTest, ADownloadThatRunsOutOfSpaceSaysSoInItsRow)
{
    m_web.AddFile("too big.mxf", std::string(8 * 1024 * 1024, 'b'));
    FixtureDelivery unsized = Listed(131, "too big.mxf", "");
    unsized.noSize = true;
    ASSERT_TRUE(m_web.SetDeliveries({unsized}));
    ServiceProcess service;
    ASSERT_EQ(0, mkdir(service.TempFolder().c_str(), 0755));
    ServiceProcess::Settings settings = Settings({"PALVANE_WEBCALL_PERIOD_MS=600000"});
    settings.runUnder = UnderPrivateTmpfs(service.TempFolder(), "64k");
    std::string err;
    std::vector<std::string> probe = settings.runUnder;
    probe.push_back("/bin/true");
    if (!RunProgram(probe, err))
        GTEST_SKIP() << "no private mount namespace can be made here: " << err;
    StartService(service, settings);
    ASSERT_TRUE(WaitUntil([&] { return State(service, 131) == "-1"; }, 60000)) << service.Log();
    const auto rows = service.Query("SELECT error_message FROM delivery WHERE dfid = 131");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("No space left on device"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find("Not enough space on disk in " + service.TempFolder() + "/: Free="),
              std::string::npos)
        << rows[0];
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// Spots larger than a temporary folder on a small tmpfs (a common /tmp) go through the data
// folder's "temp", which is said once, and each is downloaded once. While neither folder has
// room, the row names both with their room and the need, and nothing is downloaded until a
// cycle finds room.
TEST_F(ServiceProgramTest, SpotsTooLargeForTheTemporaryFolderGoThroughTheDataFoldersTemp)
{
    ServiceProcess service;
    const std::string local = service.Root() + "/local";
    ASSERT_EQ(0, mkdir(service.TempFolder().c_str(), 0755));
    ASSERT_EQ(0, mkdir(local.c_str(), 0755));
    TmpfsMount tmp;
    TmpfsMount data;
    std::string why;
    const PeerServer::StartResult mounted =
        tmp.Start(service.TempFolder(), "size=1m,mode=0755", why);
    if (mounted == PeerServer::StartResult::Unavailable)
        GTEST_SKIP() << why;
    ASSERT_EQ(mounted, PeerServer::StartResult::Started) << why;
    ASSERT_EQ(data.Start(local, "size=2m,mode=0755", why), PeerServer::StartResult::Started) << why;
    std::vector<FixtureDelivery> list;
    for (int i = 0; i < 2; ++i)
    {
        const std::string name = "four megabytes " + std::to_string(i) + ".mxf";
        m_web.AddFile(name, FileContent(4 << 20, static_cast<unsigned>(i)));
        list.push_back(Listed(661 + i, name));
    }
    ASSERT_TRUE(m_web.SetDeliveries(list));
    StartService(service, Settings({"PALVANE_WEBCALL_PERIOD_MS=300"}));

    const std::string dataTemp = local + "/PalvaneApp/temp/";
    const std::string noRoom =
        "No room for the download of DFID 661: Not enough space on disk in " +
        service.TempFolder() + "/: Free=";
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            const auto rows = service.Query("SELECT error_message FROM delivery WHERE dfid = 661");
            return !rows.empty() && rows[0].rfind(noRoom, 0) == 0;
        },
        30000))
        << service.Log();
    const std::string said =
        service.Query("SELECT error_message FROM delivery WHERE dfid = 661")[0];
    EXPECT_NE(said.find(" Need=4194304; Not enough space on disk in " + dataTemp + ": Free="),
              std::string::npos)
        << said;
    ASSERT_TRUE(m_web.WaitForRequests("pull", m_web.Requests("pull").size() + 5, 30000));
    EXPECT_TRUE(m_web.Requests("file").empty());
    EXPECT_EQ(Occurrences(service.Log(), "No room for the download of DFID 661"), 1u)
        << service.Log();

    // The data folder's disk grows; the next cycle finds room there.
    ASSERT_EQ(
        0, mount("tmpfs", local.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=64m"));
    for (const FixtureDelivery& spot : list)
        EXPECT_TRUE(WaitUntil([&] { return State(service, spot.dfid) == "401"; }, 60000))
            << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(ReadFile(service.Spot() + "/four megabytes " + std::to_string(i) + ".mxf") ==
                    FileContent(4 << 20, static_cast<unsigned>(i)));
    EXPECT_EQ(m_web.Requests("file").size(), 2u);
    EXPECT_EQ(service.Query("SELECT count(*) FROM delivery WHERE has_error = 1"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(Occurrences(service.EventLog(), "has too little room for DFID"), 1u)
        << service.EventLog();
    EXPECT_NE(service.EventLog().find("are downloaded into " + dataTemp + "."), std::string::npos);
    EXPECT_TRUE(WithoutRunMarks(FolderNames(dataTemp)).empty());
}
