// The download cycle against the delivery web service fixture: files delivered byte-equal into
// their folders, per-file failures recorded in their rows and retried, the sweep of temporary
// downloads and the guarded progress of a download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "controllers/shell_controller.h"
#include "platform/MonotonicClock.h"
#include "service/service_utilities/WebCallTestSupport.h"
#include "utilities/File.h"
#include "utilities/Placement.h"
#include "utilities/crc32.h"

namespace
{

using namespace pvtest;

// Sets a file's (or, with `link`, a symbolic link's own) modification time `seconds` back
// (forward when negative).
void Age(const std::string& path, time_t seconds, bool link = false)
{
    const timespec when = {time(nullptr) - seconds, 0};
    const timespec times[2] = {when, when};
    EXPECT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0)) << path;
}

class DownloadCycleTest : public WebCallTest
{
protected:
    // A pull and a download cycle on one worker, as a cycle runs them.
    void PullAndDownload(const wxString& options = "sync")
    {
        pvWebCall webcall(options);
        wxString err;
        ASSERT_EQ(pvOK, webcall.PullMasterDatabaseToLocal(err)) << U(err);
        ASSERT_EQ(pvOK, webcall.DownloadCycle(err)) << U(err);
    }

    // The same for a cycle that starts at `start_ms`.
    void PullAndDownloadAt(int64_t start_ms, const wxString& options = "sync")
    {
        pvWebCall webcall(options);
        wxString err;
        ASSERT_EQ(pvOK, webcall.PullMasterDatabaseToLocal(err)) << U(err);
        ASSERT_EQ(pvOK, webcall.DownloadCycle(err, start_ms)) << U(err);
    }

    // How often the served file `name` was asked for.
    size_t Downloads(const std::string& name)
    {
        size_t count = 0;
        for (const auto& request : m_service.Requests("file"))
            count += U(request.Item("file").AsString()) == name ? 1 : 0;
        return count;
    }

    // The row left as a stop during its copies leaves it: checked, with the kept download
    // `path` named in full_path.
    void LeaveCheckedRow(long dfid, const std::string& path)
    {
        const std::string now = U(pvGetDatabaseTimeNow());
        RawDb raw(DbPath(), 5000);
        ASSERT_EQ(SQLITE_OK, raw.Exec("UPDATE delivery SET download_begin_time = '" + now +
                                      "', download_end_time = '" + now +
                                      "', percent_complete = 301, attempts = 1, full_path = '" +
                                      path + "' WHERE dfid = " + std::to_string(dfid) + ";"));
    }

    std::vector<std::string> TempDownloads()
    {
        std::vector<std::string> left;
        for (const std::string& name : FolderNames(TempFolder()))
            if (name.rfind("palvane_download_", 0) == 0)
                left.push_back(name);
        return left;
    }
};

TEST_F(DownloadCycleTest, DeliversFilesByteEqualIntoOneAndSeveralFolders)
{
    const std::string one = Serve("one.mxf", 300000, 1);
    const std::string multi = Serve("multi file.mxf", 70000, 2);
    const std::string nested = Serve("nested.mxf", 5000, 3);
    std::vector<FixtureDelivery> list(3);
    list[0] = Listed(1, "one.mxf", "");
    list[1] = Listed(2, "multi file.mxf", "news:promo");
    list[2] = Listed(3, "nested.mxf", "a\\b");
    ASSERT_TRUE(m_service.SetDeliveries(list));

    PullAndDownload();

    EXPECT_EQ(one, ReadFile(TopFolder() + "/one.mxf"));
    EXPECT_EQ(multi, ReadFile(TopFolder() + "/news/multi file.mxf"));
    EXPECT_EQ(multi, ReadFile(TopFolder() + "/promo/multi file.mxf"));
    EXPECT_EQ(nested, ReadFile(TopFolder() + "/a/b/nested.mxf"));
    for (int dfid : {1, 2, 3})
    {
        EXPECT_EQ("401", Column(dfid, "percent_complete")) << dfid;
        EXPECT_EQ("0", Column(dfid, "has_error")) << dfid;
        EXPECT_EQ("1", Column(dfid, "attempts")) << dfid;
    }
    EXPECT_EQ(TopFolder() + "/one.mxf", Column(1, "full_path"));
    EXPECT_EQ(TopFolder() + "/news:promo/multi file.mxf", Column(2, "full_path"));
    EXPECT_EQ(TopFolder() + "/a/b/nested.mxf", Column(3, "full_path"));
    EXPECT_TRUE(TempDownloads().empty());

    // Delivered rows are not taken again.
    m_service.ClearRequests();
    pvWebCall webcall("sync");
    wxString err;
    ASSERT_EQ(pvOK, webcall.DownloadCycle(err)) << U(err);
    EXPECT_TRUE(m_service.Requests("file").empty());
}

TEST_F(DownloadCycleTest, PerFileFailuresLeaveTheirRowInErrorNothingOutsideTheTopAndAreRetried)
{
    struct Case
    {
        long dfid;
        std::string file;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {11, "missing.mxf", "Download of DFID 11 failed: "},
        {12, "wrongcrc.mxf", "Error in CRC"},
        {13, "cut.mxf", "Download of DFID 13 failed: "},
        {14, "evil.mxf", "Unsafe delivery_file fields for dfid 14: "},
        {15, "escape.mxf", "Unsafe delivery_file fields for dfid 15: "},
    };
    std::vector<FixtureDelivery> list;
    std::map<long, std::string> content;
    for (const Case& c : cases)
    {
        content[c.dfid] = Serve(c.file, 50000, static_cast<unsigned>(c.dfid));
        FixtureDelivery d;
        d.dfid = c.dfid;
        d.fileName = c.file;
        list.push_back(d);
    }
    list[1].wrongCrc = true;
    list[3].members = {{"file_name", "\"../evil.mxf\""}};
    list[4].directory = "../../escape";
    ASSERT_TRUE(m_service.SetDeliveries(list));
    ASSERT_TRUE(m_service.SetFileFault("missing.mxf", FileFault::Missing));
    ASSERT_TRUE(m_service.SetFileFault("cut.mxf", FileFault::Cut));

    PullAndDownload();

    for (const Case& c : cases)
    {
        EXPECT_EQ("1", Column(c.dfid, "has_error")) << c.file;
        EXPECT_EQ("-1", Column(c.dfid, "percent_complete")) << c.file;
        EXPECT_EQ(0u, Column(c.dfid, "error_message").find(c.error_start))
            << c.file << ": " << Column(c.dfid, "error_message");
    }
    // Later cycles take every row again.
    pvDeliveryDatabase db;
    pvArrayDeliveryFile due;
    ASSERT_EQ(pvOK, db.GetDownloadItems(due));
    EXPECT_EQ(cases.size(), due.GetCount());
    EXPECT_EQ(std::vector<std::string>({"top"}), FolderNames(OuterFolder()));
    EXPECT_TRUE(FolderNames(TopFolder()).empty());
    EXPECT_TRUE(TempDownloads().empty());
    // Unsafe names are never asked for.
    for (const auto& request : m_service.Requests("file"))
        EXPECT_EQ(std::string::npos, U(request.Item("path").AsString()).find("evil"));

    // With the faults gone the next cycle delivers what it can.
    ASSERT_TRUE(m_service.SetFileFault("missing.mxf", FileFault::None));
    ASSERT_TRUE(m_service.SetFileFault("cut.mxf", FileFault::None));
    PullAndDownload();
    EXPECT_EQ(content[11], ReadFile(TopFolder() + "/missing.mxf"));
    EXPECT_EQ(content[13], ReadFile(TopFolder() + "/cut.mxf"));
    EXPECT_EQ("401", Column(11, "percent_complete"));
    EXPECT_EQ("2", Column(11, "attempts"));
    EXPECT_EQ("2", Column(12, "attempts"));
    EXPECT_EQ("-1", Column(12, "percent_complete"));
    EXPECT_EQ(std::vector<std::string>({"top"}), FolderNames(OuterFolder()));
}

// A row as a stop or a crash of the service leaves it: its state, whether the download it names
// is still in the temporary folder, whether that is still the listed file, and how often the
// next cycle has to download it.
struct LeftRow
{
    const char* file;
    int percent;
    bool kept;
    bool intact;
    size_t downloads;
};

TEST_F(DownloadCycleTest, ARowLeftInTheMiddleOfItsWorkIsFinishedByTheNextCycle)
{
    const LeftRow rows[] = {
        {"checking.mxf", 201, true, true, 0},  // stopped during the CRC check
        {"copying.mxf", 301, true, true, 0},   // stopped during the copies
        {"lost.mxf", 301, false, false, 1},    // its download gone with the temporary folder
        {"damaged.mxf", 301, true, false, 1},  // its download no longer the listed file
        {"receiving.mxf", 40, true, false, 1}, // stopped during the download
    };
    std::vector<FixtureDelivery> list;
    std::map<std::string, std::string> content;
    long dfid = 51;
    for (const LeftRow& row : rows)
    {
        content[row.file] = Serve(row.file, 200000, static_cast<unsigned>(dfid));
        list.push_back(Listed(dfid++, row.file, "a:b"));
    }
    ASSERT_TRUE(m_service.SetDeliveries(list));
    {
        pvWebCall pull("sync");
        wxString err;
        ASSERT_EQ(pvOK, pull.PullMasterDatabaseToLocal(err)) << U(err);
    }
    // What an earlier run left: the rows and their downloads, a copy cut short in a, a
    // download no row names. A copy and a download of this run and links of our names stay.
    // The clock was stepped back since: this run's files look old, the earlier run's new.
    const std::string now = U(pvGetDatabaseTimeNow());
    dfid = 51;
    for (const LeftRow& row : rows)
    {
        const std::string path = TempFolder() + "/palvane_download_0123456789_" + row.file;
        if (row.kept)
        {
            WriteFile(path, row.intact ? content[row.file] : content[row.file].substr(1000));
            Age(path, -3600);
        }
        RawDb raw(DbPath(), 5000);
        const bool ended = row.percent > 100;
        ASSERT_EQ(SQLITE_OK, raw.Exec("UPDATE delivery SET download_begin_time = '" + now +
                                      "', download_end_time = '" + (ended ? now : "") +
                                      "', percent_complete = " + std::to_string(row.percent) +
                                      ", attempts = 1, full_path = '" + (ended ? path : "") +
                                      "' WHERE dfid = " + std::to_string(dfid++) + ";"));
    }
    for (const char* folder : {"/a", "/b"})
        ASSERT_EQ(0, mkdir((TopFolder() + folder).c_str(), 0750));
    const std::string cut_copy = TopFolder() + "/a/.palvane_copy_OTHERRUN00_ABCDEFGHIJ.tmp";
    WriteFile(cut_copy, "half a copy");
    Age(cut_copy, -3600);
    const std::string running_copy =
        TopFolder() + "/b/" + U(pvRunTemporaryPrefix(".palvane_copy_")) + "KLMNOPQRST.tmp";
    WriteFile(running_copy, "a copy of this run");
    Age(running_copy, 3 * 86400);
    const std::string running_download =
        U(pvRunTemporaryPrefix("palvane_download_")) + "0123456789_running.mxf";
    WriteFile(TempFolder() + "/" + running_download, "a download of this run");
    Age(TempFolder() + "/" + running_download, 3 * 86400);
    const std::string target = OuterFolder() + "/target";
    WriteFile(target, "not ours");
    for (const std::string& link :
         {TopFolder() + "/a/.palvane_copy_UVWXYZ0123.tmp", TempFolder() + "/palvane_download_link"})
    {
        ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
        Age(link, 3600, true);
    }
    const std::string orphan = TempFolder() + "/palvane_download_OTHERRUN00_9876543210_gone.mxf";
    WriteFile(orphan, "a download cut short");
    Age(orphan, -3600);
    m_service.ClearRequests();

    pvWebCall webcall("sync");
    wxString err;
    ASSERT_EQ(pvOK, webcall.DownloadCycle(err)) << U(err);

    dfid = 51;
    for (const LeftRow& row : rows)
    {
        EXPECT_EQ("401", Column(dfid, "percent_complete")) << row.file;
        EXPECT_EQ("0", Column(dfid++, "has_error")) << row.file;
        EXPECT_TRUE(ReadFile(TopFolder() + "/a/" + row.file) == content[row.file]) << row.file;
        EXPECT_TRUE(ReadFile(TopFolder() + "/b/" + row.file) == content[row.file]) << row.file;
        EXPECT_EQ(row.downloads, Downloads(row.file)) << row.file;
    }
    EXPECT_EQ(std::vector<std::string>({running_download, "palvane_download_link"}),
              TempDownloads());
    EXPECT_EQ(std::vector<std::string>({".palvane_copy_UVWXYZ0123.tmp", "checking.mxf",
                                        "copying.mxf", "damaged.mxf", "lost.mxf", "receiving.mxf"}),
              FolderNames(TopFolder() + "/a"));
    EXPECT_EQ("a copy of this run", ReadFile(running_copy));
    EXPECT_EQ("not ours", ReadFile(target));
}

// The service run in the foreground with a temporary folder every account may write: a row
// names a kept download there, as an earlier version left it, and another account has written
// 42 bytes of its own under that name, forged to the listed CRC-32.
TEST_F(DownloadCycleTest, AFileAnotherAccountPutAtAKeptDownloadsNameInASharedFolderIsNotDelivered)
{
    TempDir shared;
    ASSERT_EQ(0, chmod(shared.Path().c_str(), 01777));
    EnvGuard tmp("TMPDIR", shared.Path());
    const std::string data = Serve("spot.mxf", 65536, 41);
    ASSERT_TRUE(m_service.SetDeliveries({Listed(401, "spot.mxf")}));
    {
        pvWebCall pull("sync");
        wxString err;
        ASSERT_EQ(pvOK, pull.PullMasterDatabaseToLocal(err)) << U(err);
    }
    const std::string planted = shared.File("palvane_download_0123456789_spot.mxf");
    const std::string forged =
        WithCrc32(std::string(38, 'n'), crc32buf(const_cast<char*>(data.data()), data.size()));
    WriteFile(planted, forged);
    ASSERT_EQ(0, chown(planted.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(planted.c_str(), 0644));
    LeaveCheckedRow(401, planted);
    m_service.ClearRequests();

    pvWebCall webcall("sync");
    wxString err;
    ASSERT_EQ(pvOK, webcall.DownloadCycle(err)) << U(err);

    EXPECT_EQ("401", Column(401, "percent_complete"));
    EXPECT_TRUE(ReadFile(TopFolder() + "/spot.mxf") == data);
    EXPECT_EQ(1u, Downloads("spot.mxf"));
    EXPECT_EQ(forged, ReadFile(planted));
    struct stat st;
    ASSERT_EQ(0, stat(planted.c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
}

// A kept download is taken only when it is the service's own file as the service left it:
// anything else at its name is downloaded again, and what is not the service's own stays.
TEST_F(DownloadCycleTest, OnlyTheServicesOwnKeptDownloadOfTheListedSizeIsReused)
{
    struct Case
    {
        const char* file;
        std::function<void(const std::string& path, const std::string& content)> make;
        size_t downloads;
    };
    const std::string outside = OuterFolder() + "/outside.mxf";
    const std::string second_name = OuterFolder() + "/second name.mxf";
    const Case cases[] = {
        {"nobodys.mxf",
         [](const std::string& path, const std::string& content)
         {
             WriteFile(path, content);
             ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
             ASSERT_EQ(0, chmod(path.c_str(), 0600));
         },
         1},
        {"link.mxf",
         [&](const std::string& path, const std::string& content)
         {
             WriteFile(outside, content);
             ASSERT_EQ(0, symlink(outside.c_str(), path.c_str()));
         },
         1},
        {"hard link.mxf",
         [&](const std::string& path, const std::string& content)
         {
             WriteFile(path, content);
             ASSERT_EQ(0, chmod(path.c_str(), 0600));
             ASSERT_EQ(0, link(path.c_str(), second_name.c_str()));
         },
         1},
        {"group writable.mxf",
         [](const std::string& path, const std::string& content)
         {
             WriteFile(path, content);
             ASSERT_EQ(0, chmod(path.c_str(), 0660));
         },
         1},
        {"others writable.mxf",
         [](const std::string& path, const std::string& content)
         {
             WriteFile(path, content);
             ASSERT_EQ(0, chmod(path.c_str(), 0602));
         },
         1},
        {"forged.mxf",
         [](const std::string& path, const std::string& content)
         {
             WriteFile(path, WithCrc32("short", crc32buf(const_cast<char*>(content.data()),
                                                         content.size())));
             ASSERT_EQ(0, chmod(path.c_str(), 0600));
         },
         1},
        {"own.mxf",
         [](const std::string& path, const std::string& content)
         {
             WriteFile(path, content);
             ASSERT_EQ(0, chmod(path.c_str(), 0600));
         },
         0},
    };
    std::vector<FixtureDelivery> list;
    std::map<std::string, std::string> content;
    long dfid = 90;
    for (const Case& c : cases)
    {
        content[c.file] = Serve(c.file, 30000, static_cast<unsigned>(dfid));
        list.push_back(Listed(dfid++, c.file));
    }
    ASSERT_TRUE(m_service.SetDeliveries(list));
    {
        pvWebCall pull("sync");
        wxString err;
        ASSERT_EQ(pvOK, pull.PullMasterDatabaseToLocal(err)) << U(err);
    }
    dfid = 90;
    for (const Case& c : cases)
    {
        const std::string path = TempFolder() + "/palvane_download_0123456789_" + c.file;
        c.make(path, content[c.file]);
        LeaveCheckedRow(dfid++, path);
    }
    m_service.ClearRequests();

    pvWebCall webcall("sync");
    wxString err;
    ASSERT_EQ(pvOK, webcall.DownloadCycle(err)) << U(err);

    dfid = 90;
    for (const Case& c : cases)
    {
        EXPECT_EQ("401", Column(dfid++, "percent_complete")) << c.file;
        EXPECT_TRUE(ReadFile(TopFolder() + "/" + c.file) == content[c.file]) << c.file;
        EXPECT_EQ(c.downloads, Downloads(c.file)) << c.file;
    }
    const std::string nobodys = TempFolder() + "/palvane_download_0123456789_nobodys.mxf";
    EXPECT_TRUE(ReadFile(nobodys) == content["nobodys.mxf"]);
    struct stat st;
    ASSERT_EQ(0, stat(nobodys.c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_TRUE(ReadFile(outside) == content["link.mxf"]);
    EXPECT_TRUE(ReadFile(second_name) == content["hard link.mxf"]);
}

TEST_F(DownloadCycleTest, ALinkAnotherAccountPlacedIsNeverWrittenThroughARootOwnedOneIsFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "links of another account need root";
    const std::string outside = OuterFolder() + "/outside";
    const std::string mounted = OuterFolder() + "/mounted";
    for (const std::string& folder : {outside, mounted})
        ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
    // A world-writable top folder: another account placed a link in it.
    ASSERT_EQ(0, chmod(TopFolder().c_str(), 0777));
    ASSERT_EQ(0, symlink(outside.c_str(), (TopFolder() + "/placed").c_str()));
    ASSERT_EQ(0, lchown((TopFolder() + "/placed").c_str(), 65534, 65534));
    ASSERT_EQ(0, symlink(mounted.c_str(), (TopFolder() + "/mount").c_str()));
    // Root's own link whose target runs through a folder another account owns, where that
    // account has made the next part a link of its own.
    const std::string owned = OuterFolder() + "/owned";
    ASSERT_EQ(0, mkdir(owned.c_str(), 0755));
    ASSERT_EQ(0, chown(owned.c_str(), 65534, 65534));
    ASSERT_EQ(0, symlink((owned + "/cur").c_str(), (TopFolder() + "/alias").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (owned + "/cur").c_str()));
    ASSERT_EQ(0, lchown((owned + "/cur").c_str(), 65534, 65534));
    const std::string otherRuns = ".palvane_copy_OTHERRUN00_AAAAAAAAAA.tmp";
    WriteFile(outside + "/" + otherRuns, "another run's");
    Serve("placed.mxf", 20000, 12);
    const std::string data = Serve("mounted.mxf", 20000, 14);
    Serve("aliased.mxf", 20000, 15);
    ASSERT_TRUE(m_service.SetDeliveries({Listed(91, "placed.mxf", "placed"),
                                         Listed(92, "mounted.mxf", "mount/east"),
                                         Listed(94, "aliased.mxf", "alias/sub")}));

    PullAndDownload();

    EXPECT_EQ("-1", Column(91, "percent_complete"));
    EXPECT_EQ("1", Column(91, "has_error"));
    const std::string error = Column(91, "error_message");
    EXPECT_EQ(0u, error.find("Copy to final destination " + TopFolder() + "/placed/placed.mxf"))
        << error;
    EXPECT_NE(std::string::npos, error.find(": Refused destination folder " + TopFolder() +
                                            "/placed: it is a symbolic link whose owner is not "
                                            "root"))
        << error;
    EXPECT_EQ("1", Column(94, "has_error"));
    EXPECT_NE(std::string::npos, Column(94, "error_message")
                                     .find(": Refused destination folder " + TopFolder() +
                                           "/alias: the way to it passes through " + owned +
                                           "/cur, a symbolic link whose owner is not root"))
        << Column(94, "error_message");
    // Nothing written, made or removed there.
    EXPECT_EQ(std::vector<std::string>{otherRuns}, FolderNames(outside));
    EXPECT_EQ("401", Column(92, "percent_complete")) << Column(92, "error_message");
    EXPECT_EQ(data, ReadFile(mounted + "/east/mounted.mxf"));
}

TEST_F(DownloadCycleTest, AFolderAnotherAccountMadeInATopFolderEveryAccountMayWriteIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a folder of another account needs root";
    // Another account made "News" first in a sticky top folder every account may write; root
    // made "Sports" beside it.
    ASSERT_EQ(0, chmod(TopFolder().c_str(), 01777));
    const std::string news = TopFolder() + "/News";
    ASSERT_EQ(0, mkdir(news.c_str(), 0755));
    ASSERT_EQ(0, chown(news.c_str(), 65534, 65534));
    ASSERT_EQ(0, mkdir((TopFolder() + "/Sports").c_str(), 0755));
    Serve("news.mxf", 20000, 16);
    const std::string sports = Serve("sports.mxf", 20000, 17);
    ASSERT_TRUE(m_service.SetDeliveries(
        {Listed(95, "news.mxf", "News"), Listed(96, "sports.mxf", "Sports")}));

    PullAndDownload();

    EXPECT_EQ("-1", Column(95, "percent_complete"));
    EXPECT_EQ("1", Column(95, "has_error"));
    EXPECT_NE(std::string::npos,
              Column(95, "error_message")
                  .find(": Refused destination folder " + news +
                        ": it belongs to another account in a folder every account may write"))
        << Column(95, "error_message");
    // Nothing made, written or changed in or of that folder.
    struct stat st;
    ASSERT_EQ(0, lstat(news.c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_TRUE(FolderNames(news).empty());
    EXPECT_EQ("401", Column(96, "percent_complete")) << Column(96, "error_message");
    EXPECT_TRUE(sports == ReadFile(TopFolder() + "/Sports/sports.mxf"));
}

// The cycle runs on this thread; the log hook acts between the opening of the destination's
// folder and the copy into it, moving the folder away and putting a link to another folder, or
// nothing, in its place.
TEST_F(DownloadCycleTest, AFolderSwappedAfterItWasOpenedRedirectsNoWriteNorItsSpaceCheck)
{
    for (const bool link : {true, false})
    {
        SCOPED_TRACE(link ? "a link in its place" : "nothing in its place");
        const int dfid = link ? 93 : 97;
        const std::string name = link ? "swapped.mxf" : "moved.mxf";
        const std::string outside = OuterFolder() + "/outside";
        const std::string moved = TopFolder() + "/moved";
        ASSERT_EQ(0, mkdir(outside.c_str(), 0777));
        ASSERT_EQ(0, mkdir((TopFolder() + "/a").c_str(), 0777));
        const std::string data = Serve(name, 20000, 13);
        ASSERT_TRUE(m_service.SetDeliveries({Listed(dfid, name, "a")}));
        {
            pvWebCall pull("sync");
            wxString err;
            ASSERT_EQ(pvOK, pull.PullMasterDatabaseToLocal(err)) << U(err);
        }
        TraceMaskGuard trace("file_functions");
        LogCapture log;
        bool swapped = false;
        log.SetHook(
            [&](const std::string& text)
            {
                if (swapped || text.find("directory already exists: '" + TopFolder() + "/a'") ==
                                   std::string::npos)
                    return;
                swapped = rename((TopFolder() + "/a").c_str(), moved.c_str()) == 0 &&
                          (!link || symlink(outside.c_str(), (TopFolder() + "/a").c_str()) == 0);
            });
        pvWebCall webcall("sync");
        wxString err;
        ASSERT_EQ(pvOK, webcall.DownloadCycle(err)) << U(err);
        log.SetHook(nullptr);

        ASSERT_TRUE(swapped);
        EXPECT_TRUE(FolderNames(outside).empty());
        // The copy went into the folder that was opened, wherever it stands now, and its free
        // space was read there.
        EXPECT_EQ("401", Column(dfid, "percent_complete")) << Column(dfid, "error_message");
        EXPECT_TRUE(data == ReadFile(moved + "/" + name));

        // The next round starts afresh.
        std::filesystem::remove_all(outside);
        std::filesystem::remove_all(moved);
        std::filesystem::remove(TopFolder() + "/a");
    }
}

// The copies read the very file whose CRC and size were checked: a download written again or
// replaced between the check and a copy fails its row, nothing more is placed, and the next
// attempt downloads it again and delivers the listed bytes into every folder, those placed
// before the change was seen included.
TEST_F(DownloadCycleTest, ACopyReadsOnlyTheFileWhoseCrcWasChecked)
{
    const auto writeInPlace = [](const std::string& download)
    {
        const int fd = open(download.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(1, pwrite(fd, "X", 1, 0));
        close(fd);
    };
    struct Case
    {
        const char* what;
        int dfid;
        // The folders, and the one whose copy sees the change.
        std::vector<std::string> folders;
        std::function<void(const std::string& download)> change;
    };
    const Case cases[] = {
        {"written again in place", 81, {"a"}, writeInPlace},
        {"replaced by another file of the same bytes",
         82,
         {"a"},
         [](const std::string& download)
         {
             const std::string other = download + ".other";
             WriteFile(other, ReadFile(download));
             ASSERT_EQ(0, rename(other.c_str(), download.c_str()));
         }},
        {"written again after the first of two copies", 83, {"a", "b"}, writeInPlace},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string name = "checked" + std::to_string(c.dfid) + ".mxf";
        const std::string data = Serve(name, 40000, static_cast<unsigned>(c.dfid));
        std::string directory;
        for (const std::string& folder : c.folders)
        {
            ASSERT_EQ(0, mkdir((TopFolder() + "/" + folder).c_str(), 0755));
            directory += (directory.empty() ? "" : ":") + folder;
        }
        const std::string last = TopFolder() + "/" + c.folders.back();
        ASSERT_TRUE(m_service.SetDeliveries({Listed(c.dfid, name, directory)}));
        {
            pvWebCall pull("sync");
            wxString err;
            ASSERT_EQ(pvOK, pull.PullMasterDatabaseToLocal(err)) << U(err);
        }
        // Between the check and the last copy: that copy's walk reaches its folder.
        TraceMaskGuard trace("file_functions");
        LogCapture log;
        bool changed = false;
        log.SetHook(
            [&](const std::string& text)
            {
                if (changed ||
                    text.find("directory already exists: '" + last + "'") == std::string::npos)
                    return;
                const std::vector<std::string> downloads = TempDownloads();
                ASSERT_EQ(1u, downloads.size());
                c.change(TempFolder() + "/" + downloads[0]);
                changed = true;
            });
        // Cycles on a clock of the test's own.
        const int64_t start = 1000000000LL * (c.dfid - 80);
        {
            pvWebCall webcall("sync");
            wxString err;
            ASSERT_EQ(pvOK, webcall.DownloadCycle(err, start)) << U(err);
        }
        log.SetHook(nullptr);
        ASSERT_TRUE(changed);
        EXPECT_EQ("1", Column(c.dfid, "has_error"));
        EXPECT_NE(
            std::string::npos,
            Column(c.dfid, "error_message").find("the file is not the one whose CRC was checked"))
            << Column(c.dfid, "error_message");
        EXPECT_EQ(std::vector<std::string>(), FolderNames(last));
        EXPECT_TRUE(TempDownloads().empty());
        // A copy placed before the change: placed again by the next attempt.
        struct stat before = {};
        const bool placedBefore =
            c.folders.size() > 1 &&
            stat((TopFolder() + "/" + c.folders[0] + "/" + name).c_str(), &before) == 0;
        EXPECT_EQ(placedBefore, c.folders.size() > 1);

        // The next attempt, once the failure's wait is over.
        PullAndDownloadAt(start + 24LL * 3600 * 1000);
        EXPECT_EQ("401", Column(c.dfid, "percent_complete")) << Column(c.dfid, "error_message");
        for (const std::string& folder : c.folders)
            EXPECT_TRUE(data == ReadFile(TopFolder() + "/" + folder + "/" + name)) << folder;
        if (placedBefore)
        {
            struct stat after = {};
            ASSERT_EQ(0, stat((TopFolder() + "/" + c.folders[0] + "/" + name).c_str(), &after));
            EXPECT_NE(before.st_ino, after.st_ino) << "the first folder's copy was kept";
        }
        EXPECT_EQ(2u, Downloads(name));
        for (const std::string& folder : c.folders)
            std::filesystem::remove_all(TopFolder() + "/" + folder);
    }
}

// One step of a file that keeps failing: what happens at `at_ms` (cycles start on a clock of
// the test's own), and whether the file is downloaded then.
struct BackoffStep
{
    int64_t at_ms;
    const char* action;
    bool downloaded;
};

TEST_F(DownloadCycleTest, FailuresOfAFileBackOffUnlessTheOperatorOrTheListingAsks)
{
    const int64_t period = 1000;
    pvWebCall::SetWebCallPeriodMs(period);
    Serve("wrong.mxf", 20000, 7);
    FixtureDelivery listed = Listed(71, "wrong.mxf", "", true);
    ASSERT_TRUE(m_service.SetDeliveries({listed}));
    // After the n-th failure the wait is min(2^(n-1), 32) periods, counted between the starts
    // of cycles; a cycle that starts up to a quarter period early counts.
    const BackoffStep steps[] = {
        {0, "cycle", true},          {700, "cycle", false},           {750, "cycle", true},
        {2000, "cycle", false},      {2750, "cycle", true},           {6000, "cycle", false},
        {6750, "cycle", true},       {14000, "cycle", false},         {14750, "cycle", true},
        {30000, "cycle", false},     {30750, "cycle", true},          {62000, "cycle", false},
        {62750, "cycle", true},      {94000, "cycle", false},         {94750, "cycle", true},
        {94800, "redownload", true}, {94900, "cycle", false},         {95000, "relist", true},
        {95100, "cycle", false},     {95200, "redownload_all", true}, {95300, "cycle", false},
    };
    size_t downloads = 0;
    for (const BackoffStep& step : steps)
    {
        const std::string action = step.action;
        if (action == "redownload")
        {
            pvShellController shell;
            pvHashMap reply;
            ASSERT_EQ(pvOK, shell.ExecuteCommand("redownload 71", reply));
            ASSERT_EQ("0", reply.get("retval")) << U(reply.get("pvSTDOUT"));
        }
        else if (action == "relist")
        {
            // The web service lists the file anew (another upload time).
            listed.members = {{"file_upload_time", "\"2031-01-01T00:00:00.000Z\""}};
            ASSERT_TRUE(m_service.SetDeliveries({listed}));
        }
        PullAndDownloadAt(step.at_ms, action == "redownload_all" ? "redownload_all" : "sync");
        downloads += step.downloaded ? 1 : 0;
        EXPECT_EQ(downloads, Downloads("wrong.mxf")) << step.at_ms << " " << action;
        EXPECT_EQ("Error in CRC", Column(71, "error_message"));
    }
}

TEST_F(DownloadCycleTest, ARefusedTopFolderIsAnErrorOfTheFileAndNothingIsDownloaded)
{
    struct Case
    {
        const char* top;
        const char* directory;
        const char* error;
    };
    // The root folder cases list no folder: were they taken, nothing could be written anyway.
    const Case cases[] = {
        {"relative/top", "x", "Top folder is not an absolute path: \"relative/top\" (DFID 21)"},
        {"", "x", "Setting for top folder is empty. (DFID 21)"},
        {"/", "", "Top folder \"/\" is the root folder (DFID 21)"},
        {"/srv/..", "", "Top folder \"/srv/..\" is the root folder (DFID 21)"},
    };
    Serve("spot.mxf", 1000, 4);
    for (const Case& c : cases)
    {
        ASSERT_TRUE(m_service.SetDeliveries({Listed(21, "spot.mxf", c.directory)}));
        pvHashMap settings;
        settings["local_spot_folder"] = c.top;
        wxString err;
        ASSERT_EQ(pvOK, gAppSettings.FromHashMap(settings, err));
        PullAndDownload();
        EXPECT_EQ("1", Column(21, "has_error")) << c.top;
        EXPECT_EQ(c.error, Column(21, "error_message")) << c.top;
        EXPECT_EQ("", Column(21, "download_begin_time")) << c.top;
    }
    EXPECT_TRUE(m_service.Requests("file").empty());
}

TEST_F(DownloadCycleTest, AFileNameOfTheLongestLengthIsDelivered)
{
    // 255 bytes each: the temporary names made from them must still fit a folder entry.
    std::string accented;
    while (accented.size() + 2 <= 250)
        accented += "\xc3\xa9";
    const std::vector<std::string> names = {std::string(251, 'n') + ".mxf", accented + "a.mxf"};
    std::vector<FixtureDelivery> list;
    std::vector<std::string> content;
    for (size_t i = 0; i < names.size(); ++i)
    {
        ASSERT_EQ(255u, names[i].size());
        content.push_back(Serve(names[i], 20000, static_cast<unsigned>(i)));
        list.push_back(Listed(static_cast<long>(41 + i), names[i], "east:west"));
    }
    ASSERT_TRUE(m_service.SetDeliveries(list));

    PullAndDownload();

    for (size_t i = 0; i < names.size(); ++i)
    {
        const int dfid = static_cast<int>(41 + i);
        EXPECT_EQ("401", Column(dfid, "percent_complete")) << Column(dfid, "error_message");
        EXPECT_TRUE(content[i] == ReadFile(TopFolder() + "/east/" + names[i])) << dfid;
        EXPECT_TRUE(content[i] == ReadFile(TopFolder() + "/west/" + names[i])) << dfid;
    }
    // Only the delivered files: no temporary name is left anywhere.
    ASSERT_EQ(std::vector<std::string>({"east", "west"}), FolderNames(TopFolder()));
    EXPECT_EQ(2u, FolderNames(TopFolder() + "/east").size());
    EXPECT_EQ(2u, FolderNames(TopFolder() + "/west").size());
    EXPECT_TRUE(TempDownloads().empty());
}

TEST_F(DownloadCycleTest, AFailedCopyIsRecordedAndMadeAgainFromTheKeptDownload)
{
    const std::string data = Serve("spot.mxf", 30000, 8);
    ASSERT_TRUE(m_service.SetDeliveries({Listed(61, "spot.mxf", "a:b:c")}));
    // A file where the second folder should be.
    WriteFile(TopFolder() + "/b", "not a folder");

    PullAndDownload();

    EXPECT_EQ("1", Column(61, "has_error"));
    EXPECT_EQ("-1", Column(61, "percent_complete"));
    const std::string error = Column(61, "error_message");
    EXPECT_EQ(0u, error.find("Copy to final destination " + TopFolder() + "/b/spot.mxf from "))
        << error;
    EXPECT_NE(std::string::npos, error.find("exists but is not a directory")) << error;
    EXPECT_EQ(data, ReadFile(TopFolder() + "/a/spot.mxf"));
    // Later folders are not tried; the download is kept for the next attempt.
    EXPECT_EQ(std::vector<std::string>({"a", "b"}), FolderNames(TopFolder()));
    const std::vector<std::string> kept = TempDownloads();
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(TempFolder() + "/" + kept[0], Column(61, "full_path"));

    // The next attempt makes the copies from it.
    ASSERT_EQ(0, unlink((TopFolder() + "/b").c_str()));
    PullAndDownload();
    EXPECT_EQ("401", Column(61, "percent_complete"));
    EXPECT_EQ("0", Column(61, "has_error"));
    for (const char* folder : {"/a/", "/b/", "/c/"})
        EXPECT_EQ(data, ReadFile(TopFolder() + folder + "spot.mxf")) << folder;
    EXPECT_EQ(1u, Downloads("spot.mxf"));
    EXPECT_EQ("1", Column(61, "attempts"));
    EXPECT_TRUE(TempDownloads().empty());
}

// The cycle under test runs on this thread; the log hook acts while it is inside a step.
TEST_F(DownloadCycleTest, ARowOneCycleHandlesIsSkippedByAnotherCycle)
{
    const std::string data = Serve("shared.mxf", 100000, 9);
    ASSERT_TRUE(m_service.SetDeliveries({Listed(62, "shared.mxf", "in")}));
    {
        pvWebCall pull("sync");
        wxString err;
        ASSERT_EQ(pvOK, pull.PullMasterDatabaseToLocal(err)) << U(err);
    }
    TraceMaskGuard trace("webcall");
    LogCapture log;
    int second = -1;
    std::string second_error;
    log.SetHook(
        [&](const std::string& text)
        {
            if (second != -1 || text.find("--- puHttpDownloadFile:") == std::string::npos)
                return;
            // The row is begun and not ended: the other cycle selects it too.
            std::thread other(
                [&]
                {
                    pvWebCall webcall("sync");
                    wxString err;
                    second = webcall.DownloadCycle(err);
                    second_error = U(err);
                });
            other.join();
        });
    pvWebCall first("sync");
    wxString err;
    ASSERT_EQ(pvOK, first.DownloadCycle(err)) << U(err);
    log.SetHook(nullptr);

    EXPECT_EQ(pvOK, second) << second_error;
    EXPECT_EQ(1u, m_service.Requests("file").size());
    EXPECT_EQ("401", Column(62, "percent_complete"));
    EXPECT_EQ("1", Column(62, "attempts"));
    EXPECT_EQ(data, ReadFile(TopFolder() + "/in/shared.mxf"));
}

// The inode of a file; 0 when it cannot be read.
ino_t Inode(const std::string& path)
{
    struct stat st
    {
    };
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DeliveryCutShortTest : public DownloadCycleTest
{
protected:
    // The listing of `name` into `folders` with a fixed upload time (a new listing of the same
    // file is the same listing).
    FixtureDelivery Listing(long dfid, const std::string& name, const std::string& folders)
    {
        FixtureDelivery listed = Listed(dfid, name, folders);
        listed.members = {{"file_upload_time", "\"2030-01-01T00:00:00.000Z\""}};
        return listed;
    }

    // A cycle interrupted, as the watchdog interrupts it, once `copies` copies are in place.
    void CycleCutShortAfter(int copies)
    {
        pvWebCall webcall("sync");
        wxString err;
        ASSERT_EQ(pvOK, webcall.PullMasterDatabaseToLocal(err)) << U(err);
        TraceMaskGuard trace("webcall");
        LogCapture log;
        int placed = 0;
        log.SetHook(
            [&](const std::string& text)
            {
                if (text.find(" copy placed: ") != std::string::npos && ++placed == copies)
                    webcall.SetThreadInterrupt(true);
            });
        ASSERT_EQ(pvOK, webcall.DownloadCycle(err)) << U(err);
        log.SetHook(nullptr);
        ASSERT_EQ(copies, placed);
    }

    // Keeps each placed copy's file alive under another name (its inode is not reused), so
    // that a copy made again shows as another inode.
    std::map<std::string, ino_t> Hold(const std::vector<std::string>& copies)
    {
        std::map<std::string, ino_t> held;
        for (const std::string& copy : copies)
        {
            const std::string path = TopFolder() + "/" + copy;
            std::string name = copy;
            std::replace(name.begin(), name.end(), '/', '_');
            EXPECT_EQ(0, link(path.c_str(), (OuterFolder() + "/held_" + name).c_str()))
                << path << " " << errno << " "
                << ::testing::PrintToString(FolderNames(TopFolder() + "/a"));
            held[copy] = Inode(path);
        }
        return held;
    }
};

TEST_F(DeliveryCutShortTest, ADeliveryCutShortGoesOnWithTheFoldersNotYetDone)
{
    const std::string data = Serve("spot.mxf", 200000, 12);
    ASSERT_TRUE(m_service.SetDeliveries({Listing(65, "spot.mxf", "a:b:c:d:e")}));
    CycleCutShortAfter(3);
    EXPECT_EQ("301", Column(65, "percent_complete"));
    EXPECT_EQ("0", Column(65, "has_error"));
    EXPECT_EQ(std::vector<std::string>({"a", "b", "c"}), FolderNames(TopFolder()));

    // Meanwhile someone removes the copy in b and puts another file of the same size in c.
    const auto held = Hold({"a/spot.mxf", "c/spot.mxf"});
    ASSERT_EQ(0, unlink((TopFolder() + "/b/spot.mxf").c_str()));
    const std::string other = OuterFolder() + "/other.mxf";
    WriteFile(other, std::string(data.size(), 'o'));
    ASSERT_EQ(0, rename(other.c_str(), (TopFolder() + "/c/spot.mxf").c_str()));
    const ino_t replaced = Inode(TopFolder() + "/c/spot.mxf");
    m_service.ClearRequests();

    PullAndDownload();

    EXPECT_EQ("401", Column(65, "percent_complete")) << Column(65, "error_message");
    EXPECT_EQ("0", Column(65, "has_error"));
    EXPECT_EQ(0u, Downloads("spot.mxf"));
    // The copy still in place is not made again; the others are made.
    EXPECT_EQ(held.at("a/spot.mxf"), Inode(TopFolder() + "/a/spot.mxf"));
    EXPECT_NE(replaced, Inode(TopFolder() + "/c/spot.mxf"));
    for (const char* folder : {"/a/", "/b/", "/c/", "/d/", "/e/"})
        EXPECT_TRUE(ReadFile(TopFolder() + folder + "spot.mxf") == data) << folder;
    EXPECT_TRUE(TempDownloads().empty());
}

// What makes every copy of a file again though some were placed before.
struct MadeWhole
{
    const char* what;
    bool delivered;          // the earlier attempt delivered the file; else it was cut short
    const char* upload_time; // of a new listing (JSON), or none
    bool redownload;         // an operator's redownload in between
    const char* options;     // of the next cycle
};

TEST_F(DeliveryCutShortTest, ADeliveredFileANewListingOrAskingAgainMakesEveryCopyAgain)
{
    const MadeWhole cases[] = {
        {"the listing changes the file", false, "\"2031-01-01T00:00:00.000Z\"", false, "sync"},
        {"an operator's redownload", false, "", true, "sync"},
        {"redownload_all", false, "", false, "redownload_all"},
        {"the server asks again for a delivered file", true, "", false, "sync"},
    };
    long dfid = 66;
    for (const MadeWhole& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string name = "spot" + std::to_string(dfid) + ".mxf";
        const std::string data = Serve(name, 100000, static_cast<unsigned>(dfid));
        ASSERT_TRUE(m_service.SetDeliveries({Listing(dfid, name, "a:b:c")}));
        if (c.delivered)
        {
            PullAndDownload();
            ASSERT_EQ("401", Column(dfid, "percent_complete"));
        }
        else
        {
            CycleCutShortAfter(2);
        }
        const auto held = Hold({"a/" + name, "b/" + name});
        FixtureDelivery listing = Listing(dfid, name, "a:b:c");
        if (*c.upload_time)
            listing.members = {{"file_upload_time", c.upload_time}};
        if (c.delivered)
        {
            // Asked for after the delivery ended.
            SleepMs(5);
            listing.members.push_back(
                {"server_download_start", "\"" + U(pvGetDatabaseTimeNow()) + "\""});
        }
        ASSERT_TRUE(m_service.SetDeliveries({listing}));
        if (c.redownload)
        {
            pvShellController shell;
            pvHashMap reply;
            ASSERT_EQ(pvOK, shell.ExecuteCommand(wxString::Format("redownload %ld", dfid), reply));
            ASSERT_EQ("0", reply.get("retval")) << U(reply.get("pvSTDOUT"));
        }

        PullAndDownload(c.options);

        EXPECT_EQ("401", Column(dfid, "percent_complete")) << Column(dfid, "error_message");
        for (const auto& copy : held)
            EXPECT_NE(copy.second, Inode(TopFolder() + "/" + copy.first)) << copy.first;
        for (const char* folder : {"/a/", "/b/", "/c/"})
            EXPECT_TRUE(ReadFile(TopFolder() + folder + name) == data) << folder;
        // Done: later cycles leave the file alone.
        m_service.ClearRequests();
        PullAndDownload();
        EXPECT_EQ(0u, Downloads(name));
        ++dfid;
    }
}

TEST_F(DownloadCycleTest, TheHeartbeatIsRenewedForTheNextFileOfACycle)
{
    pvHashMap settings;
    settings["max_idle_time_for_web_call"] = "1";
    wxString err;
    ASSERT_EQ(pvOK, gAppSettings.FromHashMap(settings, err));
    Serve("first.mxf", 20000, 10);
    Serve("second.mxf", 20000, 11);
    ASSERT_TRUE(m_service.SetDeliveries({Listed(63, "first.mxf"), Listed(64, "second.mxf")}));
    {
        pvWebCall pull("sync");
        ASSERT_EQ(pvOK, pull.PullMasterDatabaseToLocal(err)) << U(err);
    }
    pvWebCall webcall("sync");
    TraceMaskGuard trace("webcall");
    LogCapture log;
    std::vector<bool> healthy_at_start;
    log.SetHook(
        [&](const std::string& text)
        {
            if (text.find("--- Starting download: ") != std::string::npos)
                healthy_at_start.push_back(webcall.IsHealthy());
            // The first file's work outlasts the idle limit.
            else if (text.find("Successful distribution of files") != std::string::npos &&
                     healthy_at_start.size() == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        });
    ASSERT_EQ(pvOK, webcall.DownloadCycle(err)) << U(err);
    log.SetHook(nullptr);

    EXPECT_EQ(std::vector<bool>({true, true}), healthy_at_start);
    EXPECT_EQ("401", Column(64, "percent_complete"));
}

TEST_F(DownloadCycleTest, SweepDeletesOnlyOwnRegularFilesOlderThanSixWholeHours)
{
    const time_t now = time(nullptr);
    const int64_t monotonic = pvSysMonotonicMs();
    auto make = [this](const std::string& name, time_t modified)
    {
        const std::string path = TempFolder() + "/" + name;
        WriteFile(path, "x");
        struct utimbuf times = {modified, modified};
        EXPECT_EQ(0, utime(path.c_str(), &times));
        return path;
    };
    make("palvane_download_young_a.mxf", now - (6 * 3600 + 59 * 60));
    const std::string old_path = make("palvane_download_old_b.mxf", now - 7 * 3600);
    make("palvane_download_future.mxf", now + 3600);
    make("other_download.mxf", now - 30 * 3600);
    TempDir elsewhere;
    const std::string target = elsewhere.File("target.mxf");
    WriteFile(target, "keep");
    struct utimbuf old_times = {now - 30 * 3600, now - 30 * 3600};
    ASSERT_EQ(0, utime(target.c_str(), &old_times));
    ASSERT_EQ(0, symlink(target.c_str(), (TempFolder() + "/palvane_download_link.mxf").c_str()));

    const std::string report = U(pvWebCall::DeleteOldTempDownloads(now, monotonic));

    EXPECT_NE(std::string::npos, report.find("Deleted: " + old_path + "\n")) << report;
    EXPECT_EQ(std::string::npos, report.find("Failed")) << report;
    EXPECT_NE(std::string::npos, report.find("\n\nFound ")) << report;
    std::vector<std::string> names;
    for (const std::string& name : FolderNames(TempFolder()))
        if (name.rfind("pvtest_", 0) != 0)
            names.push_back(name);
    const std::vector<std::string> expected = {
        "other_download.mxf", "palvane.db", "palvane_download_future.mxf",
        "palvane_download_link.mxf", "palvane_download_young_a.mxf"};
    EXPECT_EQ(expected, names);
    EXPECT_EQ("keep", ReadFile(target));
}

// In a temporary folder the service uses itself, another account's file of the downloads' name
// is counted but never removed, however old; the service's own old download goes.
TEST_F(DownloadCycleTest, SweepLeavesAnotherAccountsDownloadsWhereTheyAre)
{
    const time_t eight_hours_ago = time(nullptr) - 8 * 3600;
    struct utimbuf times = {eight_hours_ago, eight_hours_ago};
    const std::string victim = TempFolder() + "/palvane_download_victim.dat";
    WriteFile(victim, "another account's");
    ASSERT_EQ(0, chown(victim.c_str(), 65534, 65534));
    ASSERT_EQ(0, utime(victim.c_str(), &times));
    const std::string own = TempFolder() + "/palvane_download_own.dat";
    WriteFile(own, "the service's own");
    ASSERT_EQ(0, utime(own.c_str(), &times));

    const std::string report = U(pvWebCall::DeleteOldTempDownloads());

    EXPECT_EQ("Deleted: " + own + "\n\n\nFound 2 files in " + TempFolder() + "/", report);
    EXPECT_EQ("another account's", ReadFile(victim));
    EXPECT_NE(0, access(own.c_str(), F_OK));
}

// Where the service keeps its files in a folder of its own below a shared temporary folder,
// what an earlier release left directly in the shared folder (its own downloads) goes by the
// same age rule; crash reports (the operator's to read), another account's files and other
// names stay.
TEST_F(DownloadCycleTest, SweepRemovesWhatAnEarlierReleaseLeftInTheSharedTemporaryFolder)
{
    TempDir shared;
    ASSERT_EQ(0, chmod(shared.Path().c_str(), 01777));
    EnvGuard tmp("TMPDIR", shared.Path());
    const std::string own = U(pvGetWindowsTempFolder());
    ASSERT_EQ(shared.File("palvane-" + std::to_string(geteuid()) + "/"), own);
    const time_t now = time(nullptr);
    const int64_t monotonic = pvSysMonotonicMs();
    const auto make = [&](const std::string& name, time_t age, uid_t owner)
    {
        const std::string path = shared.File(name);
        WriteFile(path, "x");
        EXPECT_EQ(0, chown(path.c_str(), owner, owner));
        Age(path, age);
        return path;
    };
    const std::string download = make("palvane_download_OLD_spot.mxf", 7 * 3600, 0);
    const std::string report = make("CrD00A1.tmp", 7 * 3600, 0);
    make("palvane_download_YOUNG_spot.mxf", 3600, 0);
    make("CrD00A2.tmp", 7 * 3600, 65534);
    make("CrD00A3.log", 7 * 3600, 0);
    make("other.tmp", 7 * 3600, 0);

    const std::string text = U(pvWebCall::DeleteOldTempDownloads(now, monotonic));

    EXPECT_NE(std::string::npos, text.find("Deleted: " + download + "\n")) << text;
    EXPECT_EQ(std::string::npos, text.find(report)) << text;
    std::vector<std::string> left = FolderNames(shared.Path());
    const std::vector<std::string> expected = {"CrD00A1.tmp",
                                               "CrD00A2.tmp",
                                               "CrD00A3.log",
                                               "other.tmp",
                                               "palvane-" + std::to_string(geteuid()),
                                               "palvane_download_YOUNG_spot.mxf"};
    EXPECT_EQ(expected, left);

    // The shared folder is looked at once an hour: the sweep runs every few seconds.
    const std::string later = make("palvane_download_LATER_spot.mxf", 7 * 3600, 0);
    EXPECT_EQ(std::string::npos,
              U(pvWebCall::DeleteOldTempDownloads(now + 60, monotonic + 60 * 1000)).find(later));
    EXPECT_NE(std::string::npos,
              U(pvWebCall::DeleteOldTempDownloads(now + 3600, monotonic + 3600 * 1000))
                  .find("Deleted: " + later + "\n"));
}

// A start that chose the other of the service's own folders (the private folder in the
// temporary folder, or the data folder's "temp") left its downloads there: the sweep takes them
// by the same age rule.
TEST_F(DownloadCycleTest, SweepTakesOldDownloadsFromTheOwnFolderNotChosen)
{
    TempDir shared;
    ASSERT_EQ(0, chmod(shared.Path().c_str(), 01777));
    EnvGuard tmp("TMPDIR", shared.Path());
    TempDir local;
    EnvGuard data("LOCALAPPDATA", local.Path());
    const std::string own = U(pvGetWindowsTempFolder());
    ASSERT_EQ(shared.File("palvane-" + std::to_string(geteuid()) + "/"), own);
    const std::string other = local.File("PalvaneApp/temp");
    ASSERT_EQ(0, mkdir(local.File("PalvaneApp").c_str(), 0700));
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    const std::string old = other + "/palvane_download_OLD_spot.mxf";
    const std::string young = other + "/palvane_download_YOUNG_spot.mxf";
    WriteFile(old, "left by a start that used the data folder");
    WriteFile(young, "still in use");
    Age(old, 8 * 3600);
    Age(young, 3600);

    const time_t now = time(nullptr);
    const int64_t monotonic = pvSysMonotonicMs();
    const std::string text = U(pvWebCall::DeleteOldTempDownloads(now, monotonic));

    EXPECT_NE(std::string::npos, text.find("Deleted: " + old + "\n")) << text;
    EXPECT_EQ(std::vector<std::string>{"palvane_download_YOUNG_spot.mxf"}, FolderNames(other));

    // As the shared folder, the other own folders are looked at once an hour.
    const std::string later = other + "/palvane_download_LATER_spot.mxf";
    WriteFile(later, "left too");
    Age(later, 8 * 3600);
    EXPECT_EQ(std::string::npos,
              U(pvWebCall::DeleteOldTempDownloads(now + 60, monotonic + 60 * 1000)).find(later));
    EXPECT_NE(std::string::npos,
              U(pvWebCall::DeleteOldTempDownloads(now + 3600, monotonic + 3600 * 1000))
                  .find("Deleted: " + later + "\n"));
}

TEST_F(DownloadCycleTest, ProgressChangesOnlyARowThatIsDownloading)
{
    {
        pvDeliveryDatabase db;
        ASSERT_EQ(pvOK, db.InsertItem(MakeDeliveryFile(31, "a.mxf")));
        ASSERT_EQ(pvOK, db.InsertItem(MakeDeliveryFile(32, "b.mxf")));
        RawDb raw(DbPath(), 5000);
        ASSERT_EQ(SQLITE_OK,
                  raw.Exec("UPDATE delivery SET percent_complete = 401 WHERE dfid = 32;"));
    }
    for (const char* dfid : {"31", "32"})
    {
        pveUpdateFileProgress event;
        event.Init(wxLongLong(1000), wxLongLong(456), 1.0, dfid);
        pvArrayHashMap payload;
        wxString err;
        ASSERT_EQ(pvOK, pvWebCall::ApplyFileProgress(event, payload, err)) << U(err);
        if (wxString(dfid) == "31")
        {
            ASSERT_EQ(2u, payload.GetCount());
            EXPECT_EQ("delivery_model", payload[0].get("signal"));
            EXPECT_EQ("45", payload[1].get("percent_complete"));
        }
        else
        {
            EXPECT_EQ(0u, payload.GetCount());
        }
    }
    EXPECT_EQ("45", Column(31, "percent_complete"));
    EXPECT_EQ("401", Column(32, "percent_complete"));
}

} // namespace
