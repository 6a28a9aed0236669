// The service program's life beside the rest of the machine: one service per data folder (also
// when its folder is renamed away and made anew), services that share a temporary folder, the
// signals of logrotate, a closed terminal and an admin, a log whose disk runs full and a data
// disk full at the first start. The real `service` process in a private root against the
// delivery web service fixture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "fixtures/TmpfsMount.h"
#include "support/PeerSupport.h"

namespace
{
using namespace pvtest;

class ServiceLifeTest : public ServiceWithWebServiceTest
{
protected:
    // Lists `count` spots "<stem> <i>.mxf" of `size` bytes from `dfid` on, each served at
    // `rate` bytes a second.
    void ListSlowSpots(const std::string& stem, int count, size_t size, long dfid, long long rate)
    {
        std::vector<FixtureDelivery> list;
        for (int i = 0; i < count; ++i)
        {
            const std::string name = stem + " " + std::to_string(i) + ".mxf";
            m_web.AddFile(name, FileContent(size, static_cast<unsigned>(dfid + i)));
            ASSERT_TRUE(m_web.SetFileFault(name, FileFault::Throttle, rate));
            list.push_back(Listed(dfid + i, name));
        }
        ASSERT_TRUE(m_web.SetDeliveries(list));
    }
};

// A download from the fixture has begun and not ended.
bool DownloadUnderWay(const DeliveryService& web)
{
    for (const pvJsonValue& entry : web.Requests("file"))
    {
        int64_t sent = 0;
        bool complete = true;
        if (entry.Item("bytes_sent").AsInt64(sent) && sent > 0 &&
            entry.Item("complete").AsBool(complete) && !complete)
            return true;
    }
    return false;
}

// Fills the disk of `folder` with the file `filler` until `left` bytes (or fewer, to the page)
// remain free; false when that cannot be done.
bool FillDiskLeaving(const std::string& folder, const std::string& filler, uint64_t left)
{
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) != 0)
        return false;
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free <= left)
        return false;
    uint64_t rest = free - left;
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string block(64 * 1024, 'f');
    while (rest > 0)
    {
        const ssize_t wrote = write(fd, block.data(), std::min<uint64_t>(rest, block.size()));
        if (wrote <= 0)
            break;
        rest -= static_cast<uint64_t>(wrote);
    }
    close(fd);
    return rest == 0 || left == 0;
}

std::string State(const ServiceProcess& service, long dfid)
{
    const auto rows =
        service.Query("SELECT percent_complete FROM delivery WHERE dfid = " + std::to_string(dfid));
    return rows.empty() ? std::string() : rows[0];
}

// How many times each served file was fetched.
std::map<std::string, int> Fetches(const DeliveryService& web)
{
    std::map<std::string, int> fetched;
    for (const pvJsonValue& entry : web.Requests("file"))
        ++fetched[entry.Item("file").AsString().utf8_str().data()];
    return fetched;
}

// An admin tries the program in the foreground beside the installed one, on the same folders:
// the second start ends at once and says why, and every spot is fetched by the first alone.
TEST_F(ServiceLifeTest, ASecondServiceOnTheSameDataFolderEndsAndEverySpotIsFetchedOnce)
{
    // Slow enough that two services that both ran would fetch the same files side by side.
    ListSlowSpots("spot", 8, 150000, 601, 200 * 1024);

    ServiceProcess first;
    ServiceProcess second;
    std::string err;
    ASSERT_TRUE(first.Start(Settings(), err)) << err;
    ASSERT_TRUE(WaitUntil(
        [&]
        { return first.EventLog().find("PalvaneDownloadService\tStarted") != std::string::npos; },
        20000))
        << first.Output();
    // The installed one's folders, as a copy run by hand with its environment would use them;
    // then a copied configuration that names another port, beside the same local data folder.
    const std::string reason = "A service (process " + std::to_string(first.Pid()) +
                               ") already uses the data folder " + first.Root() +
                               "/local/PalvaneApp; this start ends.";
    for (const bool ownSettings : {false, true})
    {
        SCOPED_TRACE(ownSettings ? "a copied configuration" : "the same folders");
        std::vector<std::string> environment = {"LOCALAPPDATA=" + first.Root() + "/local",
                                                "TMPDIR=" + first.TempFolder()};
        if (!ownSettings)
            environment.push_back("ALLUSERSPROFILE=" + first.Root() + "/all");
        ASSERT_TRUE(second.Start(Settings(environment), err)) << err;
        EXPECT_EQ(ExitCode(second.Wait(20000)), 1) << second.Output();
        EXPECT_NE(second.Output().find(reason + "\n"), std::string::npos) << second.Output();
        const std::string events = second.EventLog();
        EXPECT_EQ(Occurrences(events, "error\tPalvaneDownloadService\t" + reason),
                  ownSettings ? 2u : 1u)
            << events;
        EXPECT_EQ(events.find("\tStarted"), std::string::npos) << events;
    }

    // The first goes on untouched and delivers every spot, each fetched once.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            return first.Query("SELECT count(*) FROM delivery WHERE percent_complete = 401") ==
                   std::vector<std::string>{"8"};
        },
        90000))
        << first.Log();
    const std::map<std::string, int> fetched = Fetches(m_web);
    EXPECT_EQ(fetched.size(), 8u);
    for (const auto& [file, count] : fetched)
        EXPECT_EQ(count, 1) << file;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ReadFile(first.Spot() + "/spot " + std::to_string(i) + ".mxf"),
                  FileContent(150000, static_cast<unsigned>(601 + i)));
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(ExitedCleanly(first.Stop()));

    // Once the first has ended, the folder serves the next start.
    ASSERT_TRUE(second.Start(
        Settings({"ALLUSERSPROFILE=" + first.Root() + "/all",
                  "LOCALAPPDATA=" + first.Root() + "/local", "TMPDIR=" + first.TempFolder()}),
        err))
        << err;
    EXPECT_TRUE(WaitUntil(
        [&]
        { return second.EventLog().find("PalvaneDownloadService\tStarted") != std::string::npos; },
        20000))
        << second.Output();
    EXPECT_TRUE(ExitedCleanly(second.Stop()));
}

// logrotate moves the log away and sends SIGHUP (a closed terminal sends it too): the service
// goes on, says so, and writes on into a new log at the old name.
TEST_F(ServiceLifeTest, AHangUpReopensTheLogAndTheServiceGoesOn)
{
    ServiceProcess service;
    std::string err;
    ASSERT_TRUE(service.Start(Settings({"PALVANE_WEBCALL_PERIOD_MS=500"}), err)) << err;
    ASSERT_TRUE(m_web.WaitForRequests("pull", 1, 30000)) << service.Output();
    const std::string moved = service.LogFile() + ".1";
    ASSERT_EQ(0, rename(service.LogFile().c_str(), moved.c_str()));
    const size_t pulls = m_web.Requests("pull").size();
    ASSERT_EQ(0, kill(service.Pid(), SIGHUP));

    EXPECT_TRUE(service.WaitForLog("SIGHUP: the log file is reopened; the service goes on.", 20000))
        << service.Output();
    EXPECT_TRUE(m_web.WaitForRequests("pull", pulls + 3, 30000));
    EXPECT_TRUE(service.Running());
    EXPECT_EQ(ReadFile(moved).find("SIGHUP"), std::string::npos);
    const int status = service.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << status << "\n" << service.Output();
    EXPECT_NE(service.Log().find("EVENTLOG_INFORMATION_TYPE: Stopped"), std::string::npos)
        << service.Log();
    EXPECT_NE(service.EventLog().find("PalvaneDownloadService\tStopped"), std::string::npos);
}

// The data folder's disk runs full while the service works: the lines of that time are lost
// whole, the event log says so once, and the first line written after space returned tells how
// many were lost and since when.
TEST_F(ServiceLifeTest, ALogOnAFullDiskLosesWholeLinesSaysSoAndCountsThem)
{
    // Every cycle logs the failed pull: lines come while the disk is full.
    ASSERT_TRUE(m_web.SetReplyFault("pull", ReplyFault::Error, "Failure for the full disk"));
    ServiceProcess service;
    const std::string local = service.Root() + "/local";
    ASSERT_EQ(0, mkdir(local.c_str(), 0755));
    ServiceProcess::Settings settings = Settings({"PALVANE_WEBCALL_PERIOD_MS=200"});
    settings.runUnder = UnderPrivateTmpfs(local, "512k");
    std::string err;
    std::vector<std::string> probe = settings.runUnder;
    probe.push_back("/bin/true");
    if (!RunProgram(probe, err))
        GTEST_SKIP() << "no private mount namespace can be made here: " << err;
    ASSERT_TRUE(service.Start(settings, err)) << err;
    ASSERT_TRUE(m_web.WaitForRequests("pull", 2, 30000)) << service.Output();
    // The service's own view of its data folder: the small file system is mounted there alone.
    const std::string seen = "/proc/" + std::to_string(service.Pid()) + "/root" + local;
    const std::string log = seen + "/PalvaneApp/PalvaneLog.txt";
    ASSERT_NE(ReadFile(log).find("Failure for the full disk"), std::string::npos);

    // Filled to the last byte, while the service goes on logging.
    const std::string filler = seen + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0)
    {
    }
    while (write(fd, "f", 1) > 0)
    {
    }
    close(fd);
    const std::string lost = "Log lines are lost: the log file \"" + service.LogFile() +
                             "\" cannot be written: " + "(28) No space left on device";
    EXPECT_TRUE(
        WaitUntil([&] { return service.EventLog().find(lost) != std::string::npos; }, 20000))
        << service.EventLog();
    const size_t pulls = m_web.Requests("pull").size();
    EXPECT_TRUE(m_web.WaitForRequests("pull", pulls + 10, 30000));
    ASSERT_EQ(0, unlink(filler.c_str()));

    EXPECT_TRUE(
        WaitUntil([&] { return ReadFile(log).find(" lost since ") != std::string::npos; }, 20000));
    EXPECT_TRUE(m_web.WaitForRequests("pull", m_web.Requests("pull").size() + 3, 30000));
    // Read while the service stands still, so that no line is caught half written.
    ASSERT_TRUE(service.Pause());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string text = ReadFile(log);
    service.Resume();

    EXPECT_EQ(Occurrences(service.EventLog(), "Log lines are lost"), 1u) << service.EventLog();
    const std::regex notice(
        "\\n\\d{8} \\d\\d:\\d\\d:\\d\\d Warning: (\\d+) log lines? (was|were) lost since "
        "\\d{8} \\d\\d:\\d\\d:\\d\\d: the log file could not be written: \\(28\\) No space left "
        "on device\\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text, found, notice)) << text;
    EXPECT_GE(std::stoi(found[1].str()), 10);
    EXPECT_EQ(Occurrences(text, " lost since "), 1u);
    // No line was cut and had the next one run into it: a time stamp stands only at the
    // beginning of a line (the notice's own time aside), and the file ends with a whole line.
    std::string rest = text;
    rest.replace(found.position(0), found.length(0), "\n");
    const std::regex glued("[^\\n]\\d{8} \\d\\d:\\d\\d:\\d\\d ");
    EXPECT_FALSE(std::regex_search(rest, glued)) << text;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Lines of the time after space returned are there.
    EXPECT_GT(Occurrences(text.substr(found.position(0)), "Failure for the full disk"), 0u);
    const int status = service.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << status << "\n" << service.Output() << service.EventLog();
}

// SIGUSR1 and SIGUSR2, which admins send to have a daemon reopen its log, reopen it in the
// middle of a download and the service goes on; SIGQUIT (Ctrl-\) stops it as SIGTERM does. The
// service runs with every signal at its default, as systemd starts it. A signal it does not
// take still ends it, with a line in the event log.
TEST_F(ServiceLifeTest, UserSignalsReopenTheLogMidDownloadAndQuitStopsCleanly)
{
    const std::string name = "long spot.mxf";
    const std::string data = FileContent(600000, 3);
    m_web.AddFile(name, data);
    ASSERT_TRUE(m_web.SetFileFault(name, FileFault::Throttle, 100 * 1024));
    ASSERT_TRUE(m_web.SetDeliveries({Listed(611, name)}));
    ServiceProcess service;
    std::string err;
    ASSERT_TRUE(service.Start(Settings(), err)) << err;
    ASSERT_TRUE(WaitUntil([&] { return DownloadUnderWay(m_web); }, 30000)) << service.Log();
    for (const int signal : {SIGUSR1, SIGUSR2})
    {
        const std::string said = std::string(signal == SIGUSR1 ? "SIGUSR1" : "SIGUSR2") +
                                 ": the log file is reopened; the service goes on.";
        ASSERT_EQ(0, kill(service.Pid(), signal));
        EXPECT_TRUE(service.WaitForLog(said, 10000)) << service.Output();
        EXPECT_TRUE(service.Running());
    }
    // Both came while the file was on its way.
    EXPECT_TRUE(DownloadUnderWay(m_web));
    EXPECT_TRUE(WaitUntil([&] { return State(service, 611) == "401"; }, 30000)) << service.Log();
    EXPECT_EQ(ReadFile(service.Spot() + "/" + name), data);
    EXPECT_EQ(m_web.Requests("file").size(), 1u);

    ASSERT_EQ(0, kill(service.Pid(), SIGQUIT));
    const int status = service.Wait(20000);
    EXPECT_TRUE(ExitedCleanly(status)) << status << "\n" << service.Output();
    EXPECT_NE(service.EventLog().find("PalvaneDownloadService\tStopped"), std::string::npos)
        << service.EventLog();

    ASSERT_TRUE(service.Start(Settings(), err)) << err;
    ASSERT_TRUE(WaitUntil(
        [&]
        { return service.EventLog().find("\tStarted") != service.EventLog().rfind("\tStarted"); },
        20000));
    ASSERT_EQ(0, kill(service.Pid(), SIGALRM));
    const int ended = service.Wait(20000);
    EXPECT_TRUE(ended != -1 && WIFSIGNALED(ended) && WTERMSIG(ended) == SIGALRM) << ended;
    EXPECT_NE(service.EventLog().find("error\tPalvaneDownloadService\tThe service ends on signal "
                                      "SIGALRM."),
              std::string::npos)
        << service.EventLog();
}

// The data folder renamed away under a running service, and a second start that makes it anew
// at the same path before the first comes back to it: the two never share it. The second, which
// made it, holds its lock, and the first says once that it does not use the folder. Every spot
// is fetched once, and nothing in the new folder is of the first.
TEST_F(ServiceLifeTest, AServiceWhoseDataFolderWasMadeAnewNeverSharesItsDatabase)
{
    ServiceProcess first;
    ServiceProcess second;
    std::string err;
    ASSERT_TRUE(first.Start(Settings({"PALVANE_WEBCALL_PERIOD_MS=300"}), err)) << err;
    ASSERT_TRUE(m_web.WaitForRequests("pull", 2, 30000)) << first.Log();
    const std::string folder = first.Root() + "/local/PalvaneApp";
    // The first stands still meanwhile: left to run, it would make its folder again itself.
    ASSERT_TRUE(first.Pause());
    ASSERT_EQ(0, rename(folder.c_str(), (folder + ".away").c_str()));
    ASSERT_TRUE(
        second.Start(Settings({"ALLUSERSPROFILE=" + first.Root() + "/all",
                               "LOCALAPPDATA=" + first.Root() + "/local",
                               "TMPDIR=" + first.TempFolder(), "PALVANE_WEBCALL_PERIOD_MS=300"}),
                     err))
        << err;
    const bool secondStarted = WaitUntil(
        [&] { return ReadFile(folder + "/palvane.lock") == std::to_string(second.Pid()) + "\n"; },
        30000);
    first.Resume();
    ASSERT_TRUE(secondStarted) << second.Output();
    const std::string refused = "The service does not use its data folder any more: the data "
                                "folder " +
                                folder + " was made anew and another service (process " +
                                std::to_string(second.Pid()) + ") holds it.";
    ASSERT_TRUE(
        WaitUntil([&] { return first.EventLog().find(refused) != std::string::npos; }, 30000))
        << first.EventLog() << second.Output();

    // The database at the path (the path of the first's root), the second's.
    const ServiceProcess& atThePath = first;
    ListSlowSpots("anew", 4, 120000, 621, 200 * 1024);
    EXPECT_TRUE(WaitUntilPlaced(atThePath, 4, 120000)) << ReadFile(folder + "/PalvaneLog.txt");
    // Cycles meanwhile.
    ASSERT_TRUE(m_web.WaitForRequests("pull", m_web.Requests("pull").size() + 4, 30000));
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(ExitedCleanly(second.Stop())) << second.Output();
    EXPECT_TRUE(ExitedCleanly(first.Stop())) << first.Output();

    for (const auto& [file, count] : Fetches(m_web))
        EXPECT_EQ(count, 1) << file;
    EXPECT_EQ(Fetches(m_web).size(), 4u);
    EXPECT_EQ(atThePath.Query("SELECT count(*) FROM delivery WHERE has_error = 1"),
              std::vector<std::string>{"0"});
    const std::string log = ReadFile(folder + "/PalvaneLog.txt");
    EXPECT_EQ(log.find("CRC failed"), std::string::npos) << log;
    EXPECT_EQ(Occurrences(first.EventLog(), refused), 1u) << first.EventLog();
    EXPECT_EQ(first.EventLog().find("can be opened again"), std::string::npos) << first.EventLog();
    // The new folder's log holds the second's lines alone.
    EXPECT_EQ(Occurrences(log, "EVENTLOG_INFORMATION_TYPE: Started"), 1u) << log;
}

// Two services with data folders of their own that share one temporary folder (run in the
// foreground beside each other, outside the unit's private /tmp): neither removes a download
// of the other while the other lives, and each delivers every spot, fetched once for each.
TEST_F(ServiceLifeTest, ServicesThatShareATemporaryFolderLeaveEachOthersDownloads)
{
    // Slow enough that the cycles of each start while the other downloads.
    ListSlowSpots("shared", 4, 300000, 641, 150 * 1024);
    ServiceProcess first;
    ServiceProcess second;
    std::string err;
    ASSERT_TRUE(first.Start(Settings({"PALVANE_WEBCALL_PERIOD_MS=300"}), err)) << err;
    ASSERT_TRUE(second.Start(
        Settings({"TMPDIR=" + first.TempFolder(), "PALVANE_WEBCALL_PERIOD_MS=300"}), err))
        << err;
    for (ServiceProcess* service : {&first, &second})
        EXPECT_TRUE(WaitUntil(
            [&]
            {
                return service->Query(
                           "SELECT count(*) FROM delivery WHERE percent_complete = 401") ==
                       std::vector<std::string>{"4"};
            },
            90000))
            << service->Log();
    EXPECT_TRUE(ExitedCleanly(first.Stop())) << first.Output();
    EXPECT_TRUE(ExitedCleanly(second.Stop())) << second.Output();
    for (const auto& [file, count] : Fetches(m_web))
        EXPECT_EQ(count, 2) << file;
    for (ServiceProcess* service : {&first, &second})
    {
        EXPECT_EQ(service->Log().find("CRC failed"), std::string::npos) << service->Log();
        EXPECT_EQ(service->Query("SELECT count(*) FROM delivery WHERE attempts <> 1"),
                  std::vector<std::string>{"0"});
    }
    EXPECT_TRUE(FolderNames(first.TempFolder()).empty());
}

// The data folder's disk is full at the very first start: the database cannot be made. Once
// space returns, the next web call makes it and delivers, without a restart; each is said once.
TEST_F(ServiceLifeTest, ADatabaseThatCouldNotBeMadeAtTheStartIsMadeByALaterCycle)
{
    m_web.AddFile("after the space returned.mxf", "delivered without a restart");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(651, "after the space returned.mxf")}));
    ServiceProcess service;
    const std::string local = service.Root() + "/local";
    ASSERT_EQ(0, mkdir(local.c_str(), 0755));
    ServiceProcess::Settings settings = Settings({"PALVANE_WEBCALL_PERIOD_MS=300"});
    // A small disk of its own at the data folder, filled to the last byte before the start.
    settings.runUnder = {"/usr/bin/unshare",
                         "-m",
                         "--propagation",
                         "private",
                         "sh",
                         "-c",
                         "set -e; mount -t tmpfs -o size=512k,mode=0755 none \"$1\"; "
                         "cat /dev/zero > \"$1/filler\" 2>/dev/null || true; shift; exec \"$@\"",
                         "sh",
                         local};
    std::string err;
    std::vector<std::string> probe = UnderPrivateTmpfs(local, "512k");
    probe.push_back("/bin/true");
    if (!RunProgram(probe, err))
        GTEST_SKIP() << "no private mount namespace can be made here: " << err;
    ASSERT_TRUE(service.Start(settings, err)) << err;
    const std::string notMade =
        "The database file " + service.DatabaseFile() + " could not be made: ";
    ASSERT_TRUE(
        WaitUntil([&] { return service.EventLog().find(notMade) != std::string::npos; }, 20000))
        << service.EventLog() << service.Output();
    const size_t pulls = m_web.Requests("pull").size();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(m_web.Requests("pull").size(), pulls);

    // The service's own view of its data folder: the small file system is mounted there alone.
    const std::string seen = "/proc/" + std::to_string(service.Pid()) + "/root" + local;
    ASSERT_EQ(0, unlink((seen + "/filler").c_str()));
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            for (const auto& row : m_web.PushedRows())
                if (row.at("dfid") == "651" && row.at("percent_complete") == "401")
                    return true;
            return false;
        },
        30000))
        << service.EventLog();
    EXPECT_EQ(ReadFile(service.Spot() + "/after the space returned.mxf"),
              "delivered without a restart");
    EXPECT_TRUE(service.Running());
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    const std::string events = service.EventLog();
    EXPECT_EQ(Occurrences(events, notMade), 1u) << events;
    EXPECT_EQ(Occurrences(events, "The database file " + service.DatabaseFile() +
                                      " is made now; the service goes on with its work."),
              1u)
        << events;
    EXPECT_EQ(events.find("no such table"), std::string::npos) << events;
}

// The data folder renamed away and made anew by an admin (mkdir -m 750), then removed outright,
// under the running service: each time the service holds the folder at the path with its lock,
// makes the database there as at its first start and delivers again within two cycles of its
// own, without a restart.
TEST_F(ServiceLifeTest, ADataFolderMadeAnewOrRemovedComesBackWholeWithoutARestart)
{
    m_web.AddFile("before.mxf", "delivered before");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(661, "before.mxf")}));
    ServiceProcess service;
    std::string err;
    ASSERT_TRUE(service.Start(Settings({"PALVANE_WEBCALL_PERIOD_MS=300"}), err)) << err;
    ASSERT_TRUE(WaitUntil([&] { return State(service, 661) == "401"; }, 30000)) << service.Log();
    const std::string folder = service.Root() + "/local/PalvaneApp";
    for (const bool removed : {false, true})
    {
        SCOPED_TRACE(removed ? "removed outright" : "made anew");
        const long dfid = removed ? 663 : 662;
        const std::string name = removed ? "after removal.mxf" : "after renewal.mxf";
        // Changed while the service stands still: every cycle counted below begins afterwards.
        ASSERT_TRUE(service.Pause());
        if (removed)
        {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            ASSERT_FALSE(std::filesystem::exists(folder));
        }
        else
        {
            ASSERT_EQ(0, rename(folder.c_str(), (folder + ".away").c_str()));
            ASSERT_EQ(0, mkdir(folder.c_str(), 0750));
        }
        m_web.AddFile(name, "delivered from the folder " + name);
        ASSERT_TRUE(m_web.SetDeliveries({Listed(dfid, name)}));
        const size_t pulls = m_web.Requests("pull").size();
        service.Resume();

        EXPECT_TRUE(WaitUntil([&] { return State(service, dfid) == "401"; }, 60000))
            << service.EventLog() << ReadFile(folder + "/PalvaneLog.txt");
        // The cycle that was under way when the folder changed, and two more at most.
        EXPECT_LE(m_web.Requests("pull").size(), pulls + 3);
        EXPECT_EQ(ReadFile(service.Spot() + "/" + name), "delivered from the folder " + name);
        EXPECT_EQ(ReadFile(folder + "/palvane.lock"), std::to_string(service.Pid()) + "\n");
        EXPECT_TRUE(service.Running());
    }
    EXPECT_EQ(Occurrences(service.EventLog(), "The data folder " + folder +
                                                  " was made anew while the service ran; the "
                                                  "service took its lock and uses it."),
              2u)
        << service.EventLog();
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
    EXPECT_EQ(service.EventLog().find("no such table"), std::string::npos) << service.EventLog();
    EXPECT_EQ(ReadFile(folder + "/PalvaneLog.txt").find("no such table"), std::string::npos);
}

// The data folder gone where no folder can be made in its place (a disk without a free inode
// mounted over the folder that held it): the service says why and ends with a failure status,
// so that systemd starts it anew.
TEST_F(ServiceLifeTest, ADataFolderThatCannotBeMadeAgainEndsTheServiceWithAFailure)
{
    ServiceProcess service;
    std::string err;
    ASSERT_TRUE(service.Start(Settings({"PALVANE_WEBCALL_PERIOD_MS=300"}), err)) << err;
    ASSERT_TRUE(m_web.WaitForRequests("pull", 2, 30000)) << service.Output();
    const std::string local = service.Root() + "/local";
    TmpfsMount disk;
    std::string why;
    const auto mounted = disk.Start(local, "nr_inodes=16,mode=0755", why);
    if (mounted == PeerServer::StartResult::Unavailable)
        GTEST_SKIP() << why;
    ASSERT_EQ(mounted, PeerServer::StartResult::Started) << why;
    for (int n = 0; n < 100; ++n)
    {
        const int fd = open((local + "/f" + std::to_string(n)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        close(fd);
    }

    const int status = service.Wait(60000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n"
                                                                               << service.Output();
    const std::string reason = "The data folder " + local +
                               "/PalvaneApp is gone and cannot be made again and held for this "
                               "service: ";
    EXPECT_NE(service.EventLog().find(reason), std::string::npos) << service.EventLog();
    EXPECT_NE(service.Output().find(reason), std::string::npos) << service.Output();
    EXPECT_NE(service.EventLog().find("The service ends so that it is started anew."),
              std::string::npos);
}

// A spot that would leave the disk holding both the database and the downloads with a few KB:
// its download is not begun, the row names the room it waits for, and once room returns the
// spot is fetched once and delivered.
TEST_F(ServiceLifeTest, ASpotThatWouldFillTheDatabaseDiskWaitsForRoomAndIsFetchedOnce)
{
    ServiceProcess service;
    const std::string local = service.Root() + "/local";
    ASSERT_EQ(0, mkdir(local.c_str(), 0755));
    TmpfsMount disk;
    std::string why;
    const auto mounted = disk.Start(local, "size=4m,mode=0755", why);
    if (mounted == PeerServer::StartResult::Unavailable)
        GTEST_SKIP() << why;
    ASSERT_EQ(mounted, PeerServer::StartResult::Started) << why;
    std::string err;
    ASSERT_TRUE(service.Start(Settings({"PALVANE_WEBCALL_PERIOD_MS=300", "TMPDIR=" + local}), err))
        << err;
    ASSERT_TRUE(m_web.WaitForRequests("pull", 2, 30000)) << service.Output();

    const size_t size = 1024 * 1024;
    const std::string name = "just fits.mxf";
    const std::string data = FileContent(size, 671);
    m_web.AddFile(name, data);
    ASSERT_TRUE(FillDiskLeaving(local, local + "/filler", size + 6 * 1024));
    ASSERT_TRUE(m_web.SetDeliveries({Listed(671, name)}));
    const auto error = [&]
    {
        const auto rows =
            service.Query("SELECT error_message FROM delivery WHERE dfid = 671 AND has_error = 1");
        return rows.empty() ? std::string() : rows[0];
    };
    EXPECT_TRUE(WaitUntil([&] { return !error().empty(); }, 30000)) << service.Log();
    EXPECT_NE(error().find("No room for the download of DFID 671: Not enough space on disk in "),
              std::string::npos)
        << error();
    EXPECT_NE(error().find("kept free for the database on the same disk"), std::string::npos)
        << error();
    // Cycles meanwhile: none begins it.
    ASSERT_TRUE(m_web.WaitForRequests("pull", m_web.Requests("pull").size() + 5, 30000));
    EXPECT_EQ(Fetches(m_web)[name], 0);

    ASSERT_EQ(0, unlink((local + "/filler").c_str()));
    EXPECT_TRUE(WaitUntil([&] { return State(service, 671) == "401"; }, 60000)) << service.Log();
    EXPECT_EQ(ReadFile(service.Spot() + "/" + name), data);
    EXPECT_EQ(Fetches(m_web)[name], 1);
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
}

// The disk of the database runs full while a spot downloads onto another disk: the end of the
// download cannot be recorded, and the file is kept; once the database writes again, a later
// cycle records it and delivers it, without downloading it again.
TEST_F(ServiceLifeTest, ADownloadWhoseEndCannotBeRecordedIsKeptAndDeliveredOnceTheDatabaseWrites)
{
    ServiceProcess service;
    const std::string local = service.Root() + "/local";
    ASSERT_EQ(0, mkdir(local.c_str(), 0755));
    TmpfsMount disk;
    std::string why;
    const auto mounted = disk.Start(local, "size=4m,mode=0755", why);
    if (mounted == PeerServer::StartResult::Unavailable)
        GTEST_SKIP() << why;
    ASSERT_EQ(mounted, PeerServer::StartResult::Started) << why;
    const std::string name = "ends on a full disk.mxf";
    const std::string data = FileContent(400000, 672);
    m_web.AddFile(name, data);
    ASSERT_TRUE(m_web.SetFileFault(name, FileFault::Throttle, 100 * 1024));
    ASSERT_TRUE(m_web.SetDeliveries({Listed(672, name)}));
    std::string err;
    ASSERT_TRUE(service.Start(Settings({"PALVANE_WEBCALL_PERIOD_MS=300"}), err)) << err;
    ASSERT_TRUE(WaitUntil([&] { return DownloadUnderWay(m_web); }, 30000)) << service.Log();
    // Filled to the last byte while the file is on its way.
    ASSERT_TRUE(FillDiskLeaving(local, local + "/filler", 0));
    // The whole file was sent.
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            for (const pvJsonValue& entry : m_web.Requests("file"))
            {
                bool complete = false;
                if (entry.Item("complete").AsBool(complete) && complete)
                    return true;
            }
            return false;
        },
        30000));
    ASSERT_TRUE(m_web.WaitForRequests("pull", m_web.Requests("pull").size() + 3, 30000));
    EXPECT_EQ(Fetches(m_web)[name], 1);

    ASSERT_EQ(0, unlink((local + "/filler").c_str()));
    EXPECT_TRUE(WaitUntil([&] { return State(service, 672) == "401"; }, 60000)) << service.Log();
    EXPECT_EQ(ReadFile(service.Spot() + "/" + name), data);
    EXPECT_EQ(Fetches(m_web)[name], 1);
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
}

// A storm of reopen signals (a script that sends SIGHUP in a loop): the log says the first and
// sums the others up once a minute, as it does every counted notice; the service goes on.
TEST_F(ServiceLifeTest, AStormOfReopenSignalsIsSummedUp)
{
    ServiceProcess service;
    std::string err;
    ASSERT_TRUE(service.Start(Settings({"PALVANE_WEBCALL_PERIOD_MS=500"}), err)) << err;
    ASSERT_TRUE(m_web.WaitForRequests("pull", 1, 30000)) << service.Output();
    const std::string said = "SIGHUP: the log file is reopened; the service goes on.";
    for (int i = 0; i < 300; ++i)
    {
        ASSERT_EQ(0, kill(service.Pid(), SIGHUP));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(service.WaitForLog(said, 20000)) << service.Output();
    ASSERT_TRUE(m_web.WaitForRequests("pull", m_web.Requests("pull").size() + 3, 30000));
    EXPECT_EQ(Occurrences(service.Log(), said), 1u) << service.Log();
    // Summed up a minute after the first.
    const std::regex summary(
        "SIGHUP: the log file was reopened (\\d+) more times? in the last minute, on "
        "signals that were counted, not told one by one; the service goes "
        "on\\.");
    std::smatch found;
    std::string log;
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            log = service.Log();
            return std::regex_search(log, found, summary);
        },
        120000))
        << log;
    if (!found.empty()) {
        EXPECT_GE(std::stoi(found[1].str()), 1);
    }
    EXPECT_TRUE(service.Running());
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
}

// The temporary folder's file system runs out of inodes while the service runs (a small tmpfs
// /tmp full of little files): the temporary files go to the data folder's temporary folder
// instead, which is said naming the inodes, and a spot is delivered once.
TEST_F(ServiceLifeTest, ATemporaryFolderOutOfInodesIsNamedSoAndTheSpotGoesThroughTheDataFolder)
{
    ServiceProcess service;
    const std::string tmp = service.Root() + "/small tmp";
    ASSERT_EQ(0, mkdir(tmp.c_str(), 01777));
    TmpfsMount disk;
    std::string why;
    const auto mounted = disk.Start(tmp, "nr_inodes=64,mode=1777", why);
    if (mounted == PeerServer::StartResult::Unavailable)
        GTEST_SKIP() << why;
    ASSERT_EQ(mounted, PeerServer::StartResult::Started) << why;
    std::string err;
    ASSERT_TRUE(service.Start(Settings({"PALVANE_WEBCALL_PERIOD_MS=300", "TMPDIR=" + tmp}), err))
        << err;
    ASSERT_TRUE(m_web.WaitForRequests("pull", 2, 30000)) << service.Output();
    // Little files until no inode is left.
    for (int n = 0; n < 200; ++n)
    {
        const int fd = open((tmp + "/f" + std::to_string(n)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        close(fd);
    }
    const std::string name = "no inode left.mxf";
    m_web.AddFile(name, "delivered through the data folder");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(681, name)}));
    EXPECT_TRUE(WaitUntil([&] { return State(service, 681) == "401"; }, 60000)) << service.Log();
    EXPECT_EQ(ReadFile(service.Spot() + "/" + name), "delivered through the data folder");
    EXPECT_EQ(Fetches(m_web)[name], 1);
    EXPECT_NE(service.EventLog().find("The temporary folder " + tmp +
                                      "/ is not used: the service's folder in it, " + tmp +
                                      "/palvane-0/, has no free inode for a new file: (28) No "
                                      "space left on device"),
              std::string::npos)
        << service.EventLog();
    EXPECT_TRUE(ExitedCleanly(service.Stop())) << service.Output();
}

} // namespace
