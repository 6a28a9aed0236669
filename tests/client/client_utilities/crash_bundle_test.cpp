#include "client_utilities/crash_bundle.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <wx/datetime.h>
#include <wx/regex.h>

#include "fixtures/BindMount.h"
#include "include/Common.h"
#include "support/PeerSupport.h"
#include "support/TestSupport.h"
#include "utilities/File.h"

namespace
{

using pvtest::TempDir;
using pvtest::U;
using pvtest::W;

std::string Lines(int n, const std::string& end = "\n")
{
    std::string text;
    for (int i = 1; i <= n; ++i)
        text += "line " + std::to_string(i) + end;
    return text;
}

// The text after the header of an entry.
std::string Body(const wxString& entry)
{
    const std::string text = U(entry);
    const size_t start = text.find("\n\n");
    return start == std::string::npos ? std::string() : text.substr(start + 2);
}

TEST(CrashBundle, EntryKeepsAThousandLinesAndMarksMore)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string body;
    };
    const std::string latin1 = "caf\xe9 cr\xe8me\n";
    const Case cases[] = {
        {"empty", "", "\n\n"},
        {"exactly 1000", Lines(1000), Lines(1000) + "\n\n"},
        {"1001", Lines(1001), Lines(1000) + "... (truncated)\n\n\n"},
        {"1001 without a last line end", Lines(1001).substr(0, Lines(1001).size() - 1),
         Lines(1000) + "... (truncated)\n\n\n"},
        {"line ends", "a\r\nb\rc\nd", "a\nb\nc\nd\n\n\n"},
        {"empty lines", "\n\nx\n", "\n\nx\n\n\n"},
        {"utf-8 mark",
         "\xef\xbb\xbf"
         "caf\xc3\xa9\n",
         "caf\xc3\xa9\n\n\n"},
        {"utf-16 mark",
         std::string("\xff\xfe"
                     "h\0i\0\n\0",
                     8),
         "hi\n\n\n"},
        {"single bytes", latin1, "caf\xc3\xa9 cr\xc3\xa8me\n\n\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("CrD0001.tmp");
        pvtest::WriteFile(path, c.bytes);
        EXPECT_EQ(Body(pvCrashBundleEntry(W(path))), c.body);
    }
}

TEST(CrashBundle, HeaderNamesThePathAndTimesAndAMissingFileSaysSo)
{
    TempDir dir;
    const std::string path = dir.File("CrD00ab.tmp");
    pvtest::WriteFile(path, "report\n");
    const time_t modified = 1700000000; // 2023-11-14 22:13:20 UTC
    const time_t accessed = 1700003600;
    const struct timeval times[2] = {{accessed, 0}, {modified, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);

    const std::string entry = U(pvCrashBundleEntry(W(path)));
    const std::string mtime = U(wxDateTime(modified).Format("%Y%m%d-%H:%M:%S"));
    const std::string atime = U(wxDateTime(accessed).Format("%Y%m%d-%H:%M:%S"));
    EXPECT_EQ(entry.rfind("==== Crash File: " + path + "\nctime: ", 0), 0u) << entry;
    EXPECT_NE(entry.find("\nmtime: " + mtime + "\natime: " + atime + "\n\nreport\n\n\n"),
              std::string::npos)
        << entry;

    EXPECT_EQ(U(pvCrashBundleEntry(W(dir.File("CrDgone.tmp")))),
              "==== Crash File: " + dir.File("CrDgone.tmp") +
                  "\nctime: -\nmtime: -\natime: -\n\n(Could not open file for reading)\n\n\n");
}

TEST(CrashBundle, CommandEscapesBackslashesAndQuotesAndQuotesTheWhole)
{
    EXPECT_EQ(pvClientCrashUploadCommand("C:\\dir \"x\"\n"),
              "upload_client_crash_file \"C:\\\\dir \\\"x\\\"\n\"");
    EXPECT_EQ(pvClientCrashUploadCommand(""), "upload_client_crash_file \"\"");
}

// Only this user's own regular files named CrD*.tmp with one name: links, pipes, folders, other
// names, a file of the user's that another name gives the crash reports' form (as another
// account can where hard links are not protected) and (where the test can make one) another
// user's file are left out.
TEST(CrashBundle, FolderListsOnlyOwnRegularCrashFiles)
{
    TempDir dir;
    pvtest::EnvGuard tmp("TMPDIR", dir.Path());
    // Chosen as the client does at start: the reports go only to that folder.
    ASSERT_EQ(U(pvGetWindowsTempFolder()), dir.Path() + "/");
    TempDir outside;
    pvtest::WriteFile(outside.File("secret"), "not mine to send");
    pvtest::WriteFile(dir.File("CrD0001.tmp"), "one");
    pvtest::WriteFile(dir.File("CrD0002.tmp"), "two");
    pvtest::WriteFile(dir.File("crd0003.tmp"), "other case");
    pvtest::WriteFile(dir.File("CrD0004.log"), "other extension");
    ASSERT_EQ(symlink(outside.File("secret").c_str(), dir.File("CrD0005.tmp").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.File("CrD0006.tmp").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.File("CrD0007.tmp").c_str(), 0700), 0);
    pvtest::WriteFile(outside.File("private"), "the operator's own");
    ASSERT_EQ(link(outside.File("private").c_str(), dir.File("CrD0009.tmp").c_str()), 0);
    if (geteuid() == 0)
    {
        pvtest::WriteFile(dir.File("CrD0008.tmp"), "another user's");
        ASSERT_EQ(chown(dir.File("CrD0008.tmp").c_str(), 65534, 65534), 0);
    }

    wxString folder;
    ASSERT_TRUE(pvGetClientCrashFolder(folder));
    EXPECT_EQ(U(folder), dir.Path() + "/");
    std::vector<wxString> paths;
    ASSERT_EQ(pvListClientCrashFiles(folder, paths), pvOK);
    std::vector<std::string> names;
    for (const wxString& p : paths)
        names.push_back(U(p));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{dir.File("CrD0001.tmp"), dir.File("CrD0002.tmp")}));
    EXPECT_EQ(CountCrashFiles(), 2);

    wxString leftOut;
    const std::string bundle = U(pvBuildClientCrashBundle(paths, leftOut));
    EXPECT_TRUE(leftOut.empty());
    EXPECT_NE(bundle.find("\n\none\n\n\n"), std::string::npos);
    EXPECT_NE(bundle.find("\n\ntwo\n\n\n"), std::string::npos);
    EXPECT_EQ(bundle.find("not mine"), std::string::npos);
    EXPECT_EQ(bundle.find("operator's own"), std::string::npos);
    EXPECT_NE(U(pvCrashBundleEntry(W(dir.File("CrD0009.tmp")))).find("(Could not open file"),
              std::string::npos);

    EXPECT_EQ(pvListClientCrashFiles(W(dir.File("missing")), paths), pvERROR);
    pvtest::EnvGuard gone("TMPDIR", dir.File("missing"));
    pvtest::EnvGuard noData("LOCALAPPDATA", dir.File("missing"));
    EXPECT_EQ(pvGetWindowsTempFolder(), "");
    EXPECT_EQ(CountCrashFiles(), 0);
}

// A start that could not use $TMPDIR wrote its reports beside the database, in the data
// folder's "temp"; after a start with a good $TMPDIR they are still found and sent, with those
// of the folder chosen now.
TEST(CrashBundle, ReportsInTheOtherOwnFolderAreFoundAndSent)
{
    TempDir dir;
    TempDir data;
    pvtest::EnvGuard local("LOCALAPPDATA", data.Path());
    ASSERT_EQ(mkdir(data.File("PalvaneApp").c_str(), 0755), 0);
    std::string earlier;
    {
        pvtest::EnvGuard gone("TMPDIR", dir.File("missing"));
        earlier = U(pvGetWindowsTempFolder());
        ASSERT_EQ(earlier, data.File("PalvaneApp/temp/"));
    }
    pvtest::WriteFile(earlier + "CrD0001.tmp", "beside the database");
    pvtest::EnvGuard tmp("TMPDIR", dir.Path());
    ASSERT_EQ(U(pvGetWindowsTempFolder()), dir.Path() + "/");
    pvtest::WriteFile(dir.File("CrD0002.tmp"), "in the folder chosen now");

    EXPECT_EQ(CountCrashFiles(), 2);
    std::vector<wxString> paths;
    wxString failed;
    ASSERT_EQ(pvListClientCrashFiles(paths, failed), pvOK);
    std::vector<std::string> names;
    for (const wxString& p : paths)
        names.push_back(U(p));
    EXPECT_EQ(names, (std::vector<std::string>{dir.File("CrD0002.tmp"), earlier + "CrD0001.tmp"}));
    wxString leftOut;
    const std::string bundle = U(pvBuildClientCrashBundle(paths, leftOut));
    EXPECT_NE(bundle.find("==== Crash File: " + earlier + "CrD0001.tmp\n"), std::string::npos);
    EXPECT_NE(bundle.find("\n\nbeside the database\n\n\n"), std::string::npos) << bundle;
    EXPECT_NE(bundle.find("\n\nin the folder chosen now\n\n\n"), std::string::npos) << bundle;
}

// A temporary folder on a file system that shows an owner of its own (bindfs with a forced
// owner, as CIFS with uid= or NFS with root squashing show files): the client's reports there
// show that owner and are its own; a second name there is still no report of its.
TEST(CrashBundle, ReportsOnAFileSystemThatShowsAnOwnerOfItsOwnAreFound)
{
    TempDir dir;
    const std::string stored = dir.File("stored");
    const std::string shown = dir.File("shown");
    ASSERT_EQ(mkdir(stored.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shown.c_str(), 0755), 0);
    pvtest::BindMount mount;
    std::string why;
    PVTEST_PEER_STARTED_OR_SKIP(mount.Start(stored, shown,
                                            {"--force-user=nobody", "--force-group=nogroup",
                                             "--perms=0755"},
                                            why),
                                "bindfs", why);
    pvtest::EnvGuard tmp("TMPDIR", shown);
    ASSERT_EQ(U(pvGetWindowsTempFolder()), shown + "/");
    pvtest::WriteFile(shown + "/CrD0003.tmp", "on the mount");
    ASSERT_EQ(link((stored + "/CrD0003.tmp").c_str(), (stored + "/CrD0005.tmp").c_str()), 0);

    std::vector<wxString> paths;
    wxString failed;
    ASSERT_EQ(pvListClientCrashFiles(paths, failed), pvOK);
    // Both names of a file of two names are refused; with the second gone it is one again.
    EXPECT_TRUE(paths.empty());
    ASSERT_EQ(unlink((stored + "/CrD0005.tmp").c_str()), 0);
    // The mount shows a file's attributes as they were for a moment.
    ASSERT_TRUE(pvtest::WaitUntil(
        [&]
        {
            struct stat st;
            return lstat((shown + "/CrD0003.tmp").c_str(), &st) == 0 && st.st_nlink == 1;
        },
        5000));
    ASSERT_EQ(pvListClientCrashFiles(paths, failed), pvOK);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(U(paths[0]), shown + "/CrD0003.tmp");
    wxString leftOut;
    EXPECT_NE(U(pvBuildClientCrashBundle(paths, leftOut)).find("\n\non the mount\n"),
              std::string::npos);
}

// The bytes `text` takes once escaped for the command line.
size_t Escaped(const wxString& text)
{
    return U(pvClientCrashUploadCommand(text)).size() - U(pvClientCrashUploadCommand("")).size();
}

// A bundle fits in one request: whole files, the newest first; then the beginning of the newest
// file that did not fit; what is left out is named at its end and for the log.
TEST(CrashBundle, ABundleKeepsWithinItsRoomNewestFilesFirst)
{
    TempDir dir;
    // Each file: its name in every line, quotes and backslashes that escaping doubles.
    const auto add = [&](const std::string& name, int lines, time_t age)
    {
        const std::string path = dir.File(name);
        std::string text;
        for (int i = 1; i <= lines; ++i)
            text += name + " line " + std::to_string(i) + " \"C:\\x\"\n";
        pvtest::WriteFile(path, text);
        const time_t when = time(nullptr) - age;
        const struct timeval times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(utimes(path.c_str(), times), 0);
        return W(path);
    };
    const wxString oldest = add("CrD01.tmp", 200, 300);
    const wxString newest = add("CrD02.tmp", 200, 100);
    const wxString middle = add("CrD03.tmp", 200, 200);
    const wxString small = add("CrD04.tmp", 2, 400);
    const std::vector<wxString> paths = {oldest, newest, middle, small};

    struct Case
    {
        const char* name;
        size_t room;
        std::vector<wxString> whole; // in order
        wxString cut;                // the file sent in part, if any
        std::vector<wxString> left;  // named as left out
    };
    const std::vector<Case> cases = {
        {"everything fits", 1000000, {newest, middle, oldest, small}, "", {}},
        // Room for the note and about two files: the newest two whole, the oldest small
        // one too, and the beginning of the third.
        {"two of the large ones",
         4096 + 2 * Escaped(pvCrashBundleEntry(newest)) + Escaped(pvCrashBundleEntry(small)) + 600,
         {newest, middle, small},
         oldest,
         {oldest}},
        // Less than the newest alone: the smaller ones first, then the newest begun.
        {"not even the newest",
         4096 + Escaped(pvCrashBundleEntry(small)) + 2000,
         {small},
         newest,
         {newest, middle, oldest}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        wxString leftOut;
        const wxString bundle = pvBuildClientCrashBundle(paths, leftOut, c.room);
        EXPECT_LE(Escaped(bundle), c.room);
        // Whole: the header, then all of the file (the header's times move as files are read).
        size_t at = 0;
        for (const wxString& path : c.whole)
        {
            const size_t found = bundle.find("==== Crash File: " + path + "\n");
            ASSERT_NE(found, wxString::npos) << U(path);
            EXPECT_GE(found, at) << U(path);
            const wxString entry = pvCrashBundleEntry(path);
            const wxString body = entry.Mid(entry.find("\n\n") + 2);
            EXPECT_EQ(bundle.find(body, found), bundle.find("\n\n", found) + 2) << U(path);
            at = found;
        }
        if (c.left.empty())
        {
            EXPECT_EQ(bundle.Find("==== Left out"), wxNOT_FOUND);
            EXPECT_TRUE(leftOut.empty());
            continue;
        }
        // The part sent of the cut file: its header and whole lines, then the mark.
        const wxString entry = pvCrashBundleEntry(c.cut);
        const wxString body = entry.Mid(entry.find("\n\n") + 2);
        const size_t cut = bundle.find("==== Crash File: " + c.cut + "\n");
        ASSERT_NE(cut, wxString::npos);
        const size_t start = bundle.find("\n\n", cut) + 2;
        const size_t mark = bundle.find("... (truncated)\n\n\n", cut);
        ASSERT_NE(mark, wxString::npos);
        const wxString sent = bundle.Mid(start, mark - start);
        EXPECT_TRUE(body.StartsWith(sent)) << U(sent);
        EXPECT_TRUE(sent.EndsWith("\"\n"));
        const size_t lines = sent.Freq('\n');
        EXPECT_GT(lines, 0u);
        const wxString cutNote = c.cut + wxString::Format(" (beyond its first %zu lines)", lines);
        EXPECT_NE(bundle.Find("==== Left out of this upload, which may carry 65536 bytes:\n"),
                  wxNOT_FOUND);
        EXPECT_TRUE(leftOut.StartsWith("Crash upload: left out, as a request may carry 65536 "
                                       "bytes: "))
            << U(leftOut);
        for (const wxString& path : c.left)
        {
            const wxString named = path == c.cut ? cutNote : path;
            EXPECT_NE(bundle.Find("\n" + named + "\n"), wxNOT_FOUND) << U(named);
            EXPECT_NE(leftOut.Find(named), wxNOT_FOUND) << U(named);
        }
        EXPECT_TRUE(bundle.EndsWith("\n\n"));
    }
}

// Many files left out: the note names as many as its room takes, then how many more.
TEST(CrashBundle, ALongListOfFilesLeftOutEndsWithHowManyMore)
{
    TempDir dir;
    std::vector<wxString> paths;
    for (int i = 0; i < 300; ++i)
    {
        const std::string path = dir.File("CrD" + std::to_string(1000 + i) + ".tmp");
        pvtest::WriteFile(path, std::string(200, 'x') + "\n");
        paths.push_back(W(path));
    }
    wxString leftOut;
    const size_t room = 4096 + 3000;
    const wxString bundle = pvBuildClientCrashBundle(paths, leftOut, room);
    EXPECT_LE(Escaped(bundle), room);
    EXPECT_TRUE(wxRegEx("\\.\\.\\. and [0-9]+ more\n\n$").Matches(bundle)) << U(bundle.Right(200));
    EXPECT_TRUE(wxRegEx(", \\.\\.\\. and [0-9]+ more$").Matches(leftOut)) << U(leftOut.Right(200));
}

TEST(CrashBundle, UploadResultReadsTheJsonOnlyOfASuccess)
{
    const struct
    {
        bool failed;
        const char* reply;
        const char* result;
    } cases[] = {
        {false, "{\"response\": \"ok\", \"message\": \"Received\"}",
         "Crash file uploaded successfully."},
        {false, "{\"response\": \"error\", \"message\": \"Invalid access code\"}",
         "Error: Invalid access code"},
        {false, "{\"response\": \"error\"}", "Error: {\"response\": \"error\"}"},
        {false, "{\"message\": \"no response\"}", "Error: {\"message\": \"no response\"}"},
        {false, "<html>502 Bad Gateway</html>", "Error: <html>502 Bad Gateway</html>"},
        {false, "{\"response\": \"OK\"}", "Error: {\"response\": \"OK\"}"},
        {true, "No IPC connection to service.", "Error: No IPC connection to service."},
        // A failure's text is never read as a reply, even when it holds JSON.
        {true, "Error- Client crash file upload failed: HTTP 500\n{\"response\": \"ok\"}",
         "Error: Error- Client crash file upload failed: HTTP 500\n{\"response\": \"ok\"}"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(U(pvClientCrashUploadResult(c.failed, c.reply)), c.result);
    }
}

} // namespace
