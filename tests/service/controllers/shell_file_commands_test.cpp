// The shell's file commands: folder listings, and uploads that land at the web service fixture
// with the right parts and leave no copy behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/datetime.h>

#include "network/ShareConnect.h"
#include "service/controllers/ShellTestSupport.h"
#include "utilities/File.h"

namespace
{

using pvtest::U;
using pvtest::W;

class ShellFileTest : public pvtest::ShellTest
{
protected:
    // The reply, with a check that the temporary folder holds what it held before.
    pvHashMap RunLeavingNoCopy(const wxString& line)
    {
        // The names in the temporary folder are taken before the command runs, so that a copy made
        // for the upload and left behind shows up as a difference; the command line is added to
        // the failure message.
        const std::vector<std::string> before = pvtest::FolderNames(m_dir.Path());
        const pvHashMap reply = Run(line);
        EXPECT_EQ(pvtest::FolderNames(m_dir.Path()), before) << U(line);
        return reply;
    }
};

// The listing of a folder that holds "b.mxf" and "a b.mxf" (a hidden file and a folder
// besides): one line each, with the three times, "RW" and the name.
void ExpectListingOfTwoSpots(const pvHashMap& reply)
{
    // One time column is either eight digits, a dash and hh:mm:ss, or a lone "-"; only the first
    // of the three columns may be "-", and the other two must carry a time.
    const std::string time = "(\\d{8}-\\d\\d:\\d\\d:\\d\\d|-)";
    const std::regex line(time + " \\d{8}-\\d\\d:\\d\\d:\\d\\d \\d{8}-\\d\\d:\\d\\d:\\d\\d RW "
                                 "(a b\\.mxf|b\\.mxf) \\n");
    // '\0' as the escape character turns escaping off. Since each listed line ends in "\n", two
    // files split into three pieces, the last one empty; the hidden file and the folder must add
    // none.
    const wxArrayString lines = wxSplit(reply.get("pvSTDOUT"), '\n', '\0');
    ASSERT_EQ(lines.size(), 3u) << U(reply.get("pvSTDOUT"));
    std::vector<std::string> names;
    for (size_t i = 0; i < 2; ++i)
    {
        // The split removed each "\n", so it is put back before matching; the pattern also needs
        // the blank that stands before it.
        EXPECT_TRUE(std::regex_match(U(lines[i]) + "\n", line)) << U(lines[i]);
        // Four fields (the three times and "RW") are cut at their first blanks, which leaves the
        // name with its trailing blank; "a b.mxf" keeps its inner blank because only four cuts are
        // made.
        names.push_back(
            U(lines[i].AfterFirst(' ').AfterFirst(' ').AfterFirst(' ').AfterFirst(' ')));
    }
    // The listing order is not checked, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a b.mxf ", "b.mxf "}));
}

TEST_F(ShellFileTest, ListingsShowTheFilesOfTheirFolder)
{
    pvtest::WriteFile(m_top.File("b.mxf"), "bb");
    pvtest::WriteFile(m_top.File("a b.mxf"), "a");
    pvtest::WriteFile(m_top.File(".hidden"), "h");
    // A folder in the spot folder, which the listing must leave out just as it leaves out
    // ".hidden".
    ASSERT_EQ(mkdir(m_top.File("sub").c_str(), 0700), 0);
    pvHashMap reply = Run("spot_folder_listing");
    EXPECT_EQ(reply.get("retval"), "0");
    ExpectListingOfTwoSpots(reply);

    // Only the crash handler's files, in any letter case.
    pvtest::WriteFile(m_dir.File("CrD0000abcd.tmp"), "report");
    pvtest::WriteFile(m_dir.File("crdlower.tmp"), "report");
    pvtest::WriteFile(m_dir.File("other.tmp"), "x");
    reply = Run("crash_reports_listing");
    EXPECT_EQ(reply.get("retval"), "0");
    // Matching " RW " and " \n" around a name checks that the whole name column holds it, not only
    // part of a longer name.
    EXPECT_NE(reply.get("pvSTDOUT").Find(" RW CrD0000abcd.tmp \n"), wxNOT_FOUND);
    EXPECT_NE(reply.get("pvSTDOUT").Find(" RW crdlower.tmp \n"), wxNOT_FOUND);
    EXPECT_EQ(reply.get("pvSTDOUT").Find("other.tmp"), wxNOT_FOUND);

    // An empty folder lists as success with no output, and a folder that is not there returns 1
    // with its path in the message.
    gAppSettings.SetLocalSpotFolder(W(m_top.File("sub")));
    reply = Run("spot_folder_listing");
    EXPECT_EQ(reply.get("retval"), "0");
    EXPECT_EQ(reply.get("pvSTDOUT"), "");
    gAppSettings.SetLocalSpotFolder(W(m_top.File("none")));
    reply = Run("spot_folder_listing");
    EXPECT_EQ(reply.get("retval"), "1");
    EXPECT_EQ(U(reply.get("pvSTDOUT")), "Could not open folder: " + m_top.File("none"));
}

// A top folder on a network share is listed through the share layer, with the columns of a
// local listing.
TEST_F(ShellFileTest, SpotFolderListingOfAShare)
{
    pvtest::ShellShare share;
    share.Start();
    // Start reports a skip or a failed assertion only inside its own call, so the test checks for
    // them and returns itself.
    if (IsSkipped() || HasFatalFailure())
        return;
    const pvtest::SambaServer& samba = share.Samba();
    // The forward-slash form, as the settings take it.
    std::string top = samba.UncRoot() + "\\spots";
    // Every backslash becomes a forward slash, which gives the form the settings take.
    std::replace(top.begin(), top.end(), '\\', '/');
    gAppSettings.SetLocalSpotFolder(W(top));
    // The share is reached with the account a delivery's connection has opened.
    wxString err;
    ASSERT_EQ(pvEnsureSMBConnectionForPath(W(top), "", W(samba.User()), W(samba.Password()), err),
              0)
        << U(err);
    // The top folder and its "sub" folder are made through the share layer; the files are then
    // written straight into the served folder on disk.
    ASSERT_EQ(pvMakeDirectory(W(top), err), pvOK) << U(err);
    ASSERT_EQ(pvMakeDirectory(W(top + "/sub"), err), pvOK) << U(err);
    // The files are put in through the folder the share serves.
    for (const char* name : {"b.mxf", "a b.mxf", ".hidden"})
        pvtest::WriteFile(samba.SharePath() + "/spots/" + name, "spot");

    pvHashMap reply = Run("spot_folder_listing");
    EXPECT_EQ(reply.get("retval"), "0") << U(reply.get("pvSTDOUT"));
    ExpectListingOfTwoSpots(reply);

    // An empty folder of the share, and one that is not there.
    gAppSettings.SetLocalSpotFolder(W(top + "/sub"));
    reply = Run("spot_folder_listing");
    EXPECT_EQ(reply.get("retval"), "0");
    EXPECT_EQ(reply.get("pvSTDOUT"), "");
    gAppSettings.SetLocalSpotFolder(W(top + "/none"));
    reply = Run("spot_folder_listing");
    EXPECT_EQ(reply.get("retval"), "1");
    // The message names the path in the forward-slash form it was set in.
    EXPECT_EQ(U(reply.get("pvSTDOUT")), "Could not open folder: " + top + "/none");
}

TEST_F(ShellFileTest, UploadsLandWithTheirParts)
{
    StartWebService();
    // The log holds known text, so its upload can be compared exactly below.
    pvtest::WriteFile(U(gAppSettings.GetLogFileName()), "a log line\n");
    // Explicit credentials make WriteConfigFile store a "smb_password_b64" line; the assertion
    // that follows makes sure there is such a line, so the check that it is left out of the upload
    // has something to find.
    gAppSettings.SetShareAuthMode(pvAppSettings::ExplicitCreds);
    wxString err;
    gAppSettings.SetShareCreds("DOM", "user", "share-secret", err);
    ASSERT_EQ(gAppSettings.WriteConfigFile(err), pvOK) << U(err);
    const std::string config = pvtest::ReadFile(U(gAppSettings.GetConfigFileName()));
    ASSERT_NE(config.find("smb_password_b64="), std::string::npos);
    pvtest::WriteFile(m_dir.File("CrD0000abcd.tmp"), "crash report text");

    // One upload command: the shell line, the multipart part the file must arrive in, and the
    // prefix its file name must start with.
    struct Case
    {
        const char* line;
        const char* part;
        const char* name_prefix;
    };
    // The fifth line puts blanks and newlines around a quoted argument, and the upload must carry
    // that argument with its quotes and backslashes kept; the sixth line has no argument and
    // uploads empty data.
    const Case cases[] = {
        {"upload_log_file", "log_file", "PalvaneLog"},
        {"upload_config_file", "config_file", "PalvaneConfig"},
        {"upload_db_file", "db_file", "palvane_backup_copy_"},
        {"upload_crash_report CrD0000abcd.tmp", "crash_report_file", "CrD0000abcd"},
        {"upload_client_crash_file  \n \"C:\\\\x \\\"quoted\\\"\"  \n", "client_crash_file",
         "ClientCrashUpload_"},
        {"upload_client_crash_file", "client_crash_file", "ClientCrashUpload_"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        const pvHashMap reply = RunLeavingNoCopy(c.line);
        EXPECT_EQ(reply.get("retval"), "0") << U(reply.get("pvSTDOUT"));
        EXPECT_NE(reply.get("pvSTDOUT").Find(wxString("Received ") + c.part), wxNOT_FOUND)
            << U(reply.get("pvSTDOUT"));
        // Uploads pile up across the cases, so the last one is the one this case made.
        const std::vector<pvtest::RecordedUpload> uploads = m_web.Uploads();
        ASSERT_FALSE(uploads.empty());
        const pvtest::RecordedUpload& up = uploads.back();
        // The request recorded is the command word, cut at the first blank and then at the first
        // newline: both "upload_crash_report CrD0000abcd.tmp" and the fifth line give the word
        // alone.
        EXPECT_EQ(up.clientRequest, U(wxString(c.line).BeforeFirst(' ').BeforeFirst('\n')));
        EXPECT_TRUE(up.accessCodeOk);
        EXPECT_EQ(up.filePart, c.part);
        // An rfind that starts at position 0 only matches at the start, so a result of 0 means the
        // name begins with the prefix.
        EXPECT_EQ(up.fileName.rfind(c.name_prefix, 0), 0u) << up.fileName;
    }
    const std::vector<pvtest::RecordedUpload> uploads = m_web.Uploads();
    // There is one upload per case, in table order, so the indexes below follow the table.
    ASSERT_EQ(uploads.size(), 6u);
    EXPECT_EQ(uploads[0].data, "a log line\n");
    // The configuration goes without the stored share password, and only without it.
    EXPECT_EQ(uploads[1].data.find("smb_password_b64"), std::string::npos);
    std::string expected_config;
    // Each line of the stored configuration is kept unless it starts with "smb_password_b64" (16
    // characters). When no '\n' follows, find gives npos, the min gives size-1, and end becomes
    // size, so a last line with no newline is still taken.
    for (size_t start = 0; start < config.size();)
    {
        const size_t end = std::min(config.find('\n', start), config.size() - 1) + 1;
        if (config.compare(start, 16, "smb_password_b64") != 0)
            expected_config += config.substr(start, end - start);
        start = end;
    }
    EXPECT_EQ(uploads[1].data, expected_config);
    // The header is built with an explicit length of 16 so that it keeps its NUL byte; a literal
    // alone would end the string before it.
    EXPECT_EQ(uploads[2].data.rfind(std::string("SQLite format 3\0", 16), 0), 0u);
    EXPECT_EQ(uploads[3].data, "crash report text");
    // This is the argument of the fifth line as it was sent, with the blanks and newlines around
    // it gone.
    EXPECT_EQ(uploads[4].data, "\"C:\\\\x \\\"quoted\\\"\"");
    EXPECT_EQ(uploads[5].data, "");
}

TEST_F(ShellFileTest, UploadsRefuseWhatTheyMustNotSend)
{
    StartWebService();
    const std::string secret = m_top.File("secret.txt");
    pvtest::WriteFile(secret, "not for upload");
    // A link with a crash-report name that points outside the folder, a FIFO with such a name, and
    // a .tmp file whose name does not start with "CrD".
    ASSERT_EQ(symlink(secret.c_str(), m_dir.File("CrD0000link.tmp").c_str()), 0);
    ASSERT_EQ(mkfifo(m_dir.File("CrD0000fifo.tmp").c_str(), 0600), 0);
    pvtest::WriteFile(m_dir.File("notacrash.tmp"), "x");

    struct Case
    {
        const char* line;
        const char* reply; // the start of "pvSTDOUT"
    };
    const std::string folder = m_dir.Path() + "/";
    const std::string missing = "Crash report file does not exist: " + folder + "CrD00000000.tmp";
    // Names with a parent step, a separator or colon, "..", the wrong prefix or the wrong
    // extension are refused by their name alone. The link and the FIFO pass the name check but
    // fail when they are copied, and a name that is not there is reported with its full path.
    const Case cases[] = {
        {"upload_crash_report ../CrD0000abcd.tmp", "upload_crash_report refused: "},
        {"upload_crash_report CrD/x.tmp", "upload_crash_report refused: "},
        {"upload_crash_report CrD\\x.tmp", "upload_crash_report refused: "},
        {"upload_crash_report CrD:x.tmp", "upload_crash_report refused: "},
        {"upload_crash_report ..", "upload_crash_report refused: "},
        {"upload_crash_report notacrash.tmp", "upload_crash_report refused: "},
        {"upload_crash_report CrD0000abcd.log", "upload_crash_report refused: "},
        {"upload_crash_report CrD0000link.tmp", "Could not copy crash report file: "},
        {"upload_crash_report CrD0000fifo.tmp", "Could not copy crash report file: "},
        {"upload_crash_report CrD00000000.tmp", missing.c_str()},
    };
    for (const Case& c : cases)
    {
        const pvHashMap reply = RunLeavingNoCopy(c.line);
        EXPECT_EQ(reply.get("retval"), "1") << c.line;
        EXPECT_EQ(U(reply.get("pvSTDOUT")).rfind(c.reply, 0), 0u)
            << c.line << ": " << U(reply.get("pvSTDOUT"));
    }
    // None of the refused or failed requests may reach the web service.
    EXPECT_TRUE(m_web.Uploads().empty());
}

// Of a crash-report folder other accounts may share, only the service's own reports are listed
// and sent: another account's "CrD" file, or a second name another account gave one of root's
// files, is neither listed nor read, and asking for it is refused by its name.
TEST_F(ShellFileTest, OnlyTheServicesOwnCrashReportsAreListedAndUploaded)
{
    StartWebService();
    pvtest::WriteFile(m_dir.File("CrD0000abcd.tmp"), "the service's report");
    const std::string planted = m_dir.File("CrDF0RE1.tmp");
    pvtest::WriteFile(planted, "another account's report");
    // Giving the file to account 65534 needs the privilege to change owners; the file is then not
    // the service's own.
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    const std::string secret = m_top.File("secret.txt");
    pvtest::WriteFile(secret, "root's, not a report");
    const std::string linked = m_dir.File("CrD0HARD.tmp");
    // A hard link gives root's file a second name inside the crash folder, with the same data as
    // the first.
    ASSERT_EQ(link(secret.c_str(), linked.c_str()), 0);

    const wxString listing = Run("crash_reports_listing").get("pvSTDOUT");
    EXPECT_NE(listing.Find(" CrD0000abcd.tmp \n"), wxNOT_FOUND) << U(listing);
    EXPECT_EQ(listing.Find("CrDF0RE1"), wxNOT_FOUND) << U(listing);
    EXPECT_EQ(listing.Find("CrD0HARD"), wxNOT_FOUND) << U(listing);

    for (const std::string& path : {planted, linked})
    {
        // The name that is asked for is the part after the last '/'; the refusal must name the
        // full path.
        const std::string name = path.substr(path.rfind('/') + 1);
        const pvHashMap reply = RunLeavingNoCopy(W("upload_crash_report " + name));
        EXPECT_EQ(reply.get("retval"), "1") << name;
        EXPECT_EQ(U(reply.get("pvSTDOUT"))
                      .rfind("upload_crash_report refused: " + path +
                                 " is not a crash report of the service's own",
                             0),
                  0u)
            << U(reply.get("pvSTDOUT"));
    }
    EXPECT_TRUE(m_web.Uploads().empty());
    // Refusing leaves both files in place with their content unchanged.
    EXPECT_EQ(pvtest::ReadFile(planted), "another account's report");
    EXPECT_EQ(pvtest::ReadFile(secret), "root's, not a report");

    // The service's own report still uploads after the refusals, and is the only upload.
    EXPECT_EQ(RunLeavingNoCopy("upload_crash_report CrD0000abcd.tmp").get("retval"), "0");
    ASSERT_EQ(m_web.Uploads().size(), 1u);
    EXPECT_EQ(m_web.Uploads()[0].data, "the service's report");
}

// What another account put at the names a database copy of this second or the next once had
// (and at their journals) stays as it was; the upload still goes, with no journal beside its
// copy.
TEST_F(ShellFileTest, ADatabaseUploadLeavesWhatLiesAtTheOldNamesOfItsCopy)
{
    StartWebService();
    std::vector<std::string> planted;
    const wxDateTime now = wxDateTime::Now();
    // The copy is named by the time of the upload, and the command may cross into the next second,
    // so names for both this second and the next are planted; the format packs year to second with
    // a "T" between the date and the time.
    for (int s = 0; s <= 1; ++s)
    {
        const std::string name =
            m_dir.File("palvane_backup_copy_" +
                       U((now + wxTimeSpan::Seconds(s)).Format("%Y%m%dT%H%M%S")) + ".sqlite");
        // The journal that SQLite keeps beside a database is planted too, under the copy's name
        // plus "-journal".
        for (const std::string& path : {name, name + "-journal"})
        {
            pvtest::WriteFile(path, "another account's");
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            planted.push_back(path);
        }
    }
    pvtest::CreatedNames created(m_dir.Path());
    const pvHashMap reply = RunLeavingNoCopy("upload_db_file");
    EXPECT_EQ(reply.get("retval"), "0") << U(reply.get("pvSTDOUT"));
    ASSERT_EQ(m_web.Uploads().size(), 1u);
    EXPECT_EQ(m_web.Uploads()[0].data.rfind(std::string("SQLite format 3\0", 16), 0), 0u);
    // None of the names that CreatedNames reports for the folder may be a journal.
    for (const std::string& name : created.Names())
        EXPECT_EQ(name.find("-journal"), std::string::npos) << name;
    for (const std::string& path : planted)
    {
        // Each planted file keeps its owner and its content.
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 65534u) << path;
        EXPECT_EQ(pvtest::ReadFile(path), "another account's") << path;
    }
}

TEST_F(ShellFileTest, MissingFilesAndFailedTransfersAreErrors)
{
    StartWebService();
    // Each missing file fails before any transfer, with a message that names the kind of file.
    gAppSettings.SetLogFileName(W(m_top.File("no-log.txt")));
    EXPECT_EQ(Run("upload_log_file").get("pvSTDOUT"), "Log file does not exist before upload");
    EXPECT_EQ(Run("upload_config_file").get("pvSTDOUT"),
              "Config file does not exist before upload");
    gAppSettings.SetDatabaseFileName(W(m_top.File("no.db")));
    EXPECT_EQ(Run("upload_db_file").get("pvSTDOUT"), "Database file does not exist before upload");
    EXPECT_TRUE(m_web.Uploads().empty());

    pvtest::WriteFile(m_top.File("no-log.txt"), "log");
    // With the log present and the web service stopped, the transfer itself fails; the message
    // starts with the failure of the communication and stays on one line.
    m_web.Stop();
    const pvHashMap reply = RunLeavingNoCopy("upload_log_file");
    EXPECT_EQ(reply.get("retval"), "1");
    EXPECT_TRUE(reply.get("pvSTDOUT").StartsWith("Log upload failed: Internet comm error: "))
        << U(reply.get("pvSTDOUT"));
    EXPECT_EQ(reply.get("pvSTDOUT").Find('\n'), wxNOT_FOUND);
}

} // namespace
