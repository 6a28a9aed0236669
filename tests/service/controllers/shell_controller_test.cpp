// The shell interpreter: the command table, the word splitting, the settings commands and the
// web service's pending commands answered through it.
#include "controllers/shell_controller.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/wfstream.h>

#include "database/delivery_table.h"
#include "service/controllers/ShellTestSupport.h"
#include "service_utilities/webcall.h"
#include "support/AccessCodeLines.h"
#include "utilities/File.h"
#include "utilities/Logging.h"
#include "utilities/Utils.h"

namespace
{

using pvtest::ShellTest;
using pvtest::U;
using pvtest::W;

TEST(ShellWords, SplitsAtSeparatorsAndKeepsQuotedWordsWhole)
{
    struct Case
    {
        const char* line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {" \t\r\n ", {}},
        {"ping", {"ping"}},
        {"   ping  extra\twords\r\n", {"ping", "extra", "words"}},
        {"di \\\\server\\share C:\\x", {"di", "\\\\server\\share", "C:\\x"}},
        {"set \"a b\"", {"set", "a b"}},
        {"set local_spot_folder=\"/srv/my spots\" x",
         {"set", "local_spot_folder=/srv/my spots", "x"}},
        {"set \"say \\\"hi\\\" \\\\ end\"", {"set", "say \"hi\" \\ end"}},
        {"set \"\\x\"", {"set", "\\x"}},
        {"set \"\"", {"set", ""}},
        {"set \"open to the end", {"set", "open to the end"}},
    };
    for (const Case& c : cases)
    {
        // Each word is turned into UTF-8, so gtest can print a mismatch as a plain vector of
        // std::string.
        const wxArrayString words = pvSplitShellWords(c.line);
        std::vector<std::string> got;
        for (const wxString& w : words)
            got.push_back(U(w));
        EXPECT_EQ(got, c.words) << c.line;
    }
}

// An empty subclass, so that the command tests get their own suite name while using ShellTest's
// fixture: Run, m_host, m_top and the database path.
class ShellCommandTest : public ShellTest
{
};

// A row another program wrote with bytes that are not UTF-8 shows them as U+FFFD in the
// listings of one delivery and of all, the rest of the text as it is.
TEST_F(ShellCommandTest, TextsThatAreNotUtf8ShowWithReplacementCharacters)
{
    {
        // The braces end the database object before the raw connection opens the same file.
        pvDeliveryDatabase db;
        ASSERT_EQ(db.InsertItem(pvtest::MakeDeliveryFile(101, "f101.mxf")), pvOK);
    }
    // The raw connection writes past the delivery code. Casting a blob to TEXT makes SQLite store
    // the bytes as they are, unchecked.
    pvtest::RawDb raw(DbPath());
    // "Die Gro" then a lead byte without its continuation, then "e Stille".
    ASSERT_EQ(raw.Exec("UPDATE delivery SET title = CAST(X'4469652047726FC36520537469966C6C65' "
                       "AS TEXT) WHERE dfid = 101"),
              SQLITE_OK)
        << raw.Error();
    // Both listings must show the same text. The sequence \xEF\xBF\xBD is the UTF-8 form of
    // U+FFFD, and each appears where a byte could not be read.
    for (const char* line : {"di 101", "list_all_items"})
    {
        const pvHashMap reply = Run(line);
        EXPECT_EQ(reply.get("retval"), "0") << line;
        EXPECT_TRUE(reply.get("pvSTDOUT")
                        .Contains(wxString::FromUTF8("\ntitle: Die Gro\xEF\xBF\xBD"
                                                     "e Sti\xEF\xBF\xBDlle\n")))
            << line << "\n"
            << U(reply.get("pvSTDOUT"));
    }
}

TEST_F(ShellCommandTest, EveryWordOfTheTableAnswers)
{
    {
        pvDeliveryDatabase db;
        // Each delivery gets download times and a percent_complete of 401. Redownload later sets
        // 101 and 102 to -1, which is checked at the end, while 103 keeps that value and stays out
        // of the download listings.
        for (int dfid : {101, 102, 103})
        {
            pvDeliveryFile df = pvtest::MakeDeliveryFile(dfid, wxString::Format("f%d.mxf", dfid));
            ASSERT_EQ(db.InsertItem(df), pvOK);
            pvHashMap done;
            done["dfid"] = df.GetDfidString();
            done["download_begin_time"] = "2024-01-01T00:00:00.000Z";
            done["download_end_time"] = "2024-01-01T00:01:00.000Z";
            done["percent_complete"] = "401";
            ASSERT_EQ(db.UpdateItem(done), pvOK);
        }
    }
    // Twelve characters, so the diagnostic info masks the first eight as asterisks and shows
    // "1234", as the pattern \*{8}1234 below expects.
    gAppSettings.SetAccessId("abcdefgh1234");

    struct Case
    {
        const char* line;
        const char* retval;
        const char* text; // an ECMAScript pattern for the whole of "pvSTDOUT"
    };
    // The cases run in order and share state. The masks pv_a and pv_b are listed after being added
    // and are gone after clear_trace_masks. "redownload 101 102" runs before the mixed "rd" lines.
    // Names are case-sensitive, so PING and Sync are unknown, and words after ping are ignored. In
    // the listing patterns, the lookahead (?![\s\S]*dfid: 103\n) placed first forbids 103 anywhere
    // in the text.
    const Case cases[] = {
        {"", "0", ""},
        {"   \t ", "0", ""},
        {"ping", "0", "pong \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"},
        {"   ping more words", "0", "pong \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"},
        {"PING", "1", "Unknown command: PING"},
        {"Sync", "1", "Unknown command: Sync"},
        {"frobnicate now", "1", "Unknown command: frobnicate"},
        {"add_trace_mask", "0", ""},
        {"add_trace_mask pv_a pv_b", "0", ""},
        {"list_trace_masks", "0", "(.* )?pv_a pv_b( .*)?"},
        {"remove_trace_mask pv_a", "0", ""},
        {"clear_trace_masks", "0", ""},
        {"list_trace_masks", "0", ""},
        {"stop_service", "1",
         "Service must be stopped by its service manager: systemctl stop PalvaneDownloadService"},
        {"redownload", "1", "mark_undownloaded missing dfid\\(s\\)"},
        {"rd", "1", "mark_undownloaded missing dfid\\(s\\)"},
        {"  redownload 101 102", "0", ""},
        // The known ones are marked; each one not known is named, and so is each one marked.
        {"rd 999 101 998", "1",
         "Error while marking item\\(s\\) for redownload:\\n"
         "999: DFID not known: no delivery in the database has it\\n"
         "998: DFID not known: no delivery in the database has it\\n"
         "Marked for redownload: 101\\n"},
        {"redownload 102 999", "1",
         "Error while marking item\\(s\\) for redownload:\\n"
         "999: DFID not known: no delivery in the database has it\\n"
         "Marked for redownload: 102\\n"},
        {"dfid_info", "1", "dfid_info missing dfid"},
        {"di 7 101", "1",
         "Failed to retrieve dfid 7 from database: DFID not known: no delivery in the database "
         "has it\\."},
        {"dfid_info 101 7", "0", "[\\s\\S]*\\ndfid: 101\\n[\\s\\S]*"},
        {"list_all_items", "0", "pvArrayDeliveryFile::Format\\n[\\s\\S]*dfid: 103[\\s\\S]*"},
        // 101 and 102 are due again; 103 is delivered.
        {"list_download_items", "0",
         "(?![\\s\\S]*dfid: 103\\n)[\\s\\S]*dfid: 101\\n[\\s\\S]*dfid: 102\\n[\\s\\S]*"},
        {"ldi", "0", "(?![\\s\\S]*dfid: 103\\n)[\\s\\S]*dfid: 102\\n[\\s\\S]*"},
        {"get_all_deliveries", "0", "\\npvHashMap 0: \\n[\\s\\S]*pvHashMap 2: [\\s\\S]*"},
        {"sync", "0", "Call to Palvane servers initiated\\."},
        {"webcall", "0", "Call to Palvane servers initiated\\."},
        {"db_rebuild", "0", "Call to Palvane servers initiated\\."},
        {"redownload_all", "0", "Call to Palvane servers initiated\\."},
        {"set_log_level", "1", "set_log_level missing level"},
        {"set_log_level debug", "0", "Log level set to DEBUG"},
        {"set_log_level loud", "1",
         "Invalid log level: loud\\. Valid levels are: ERROR, WARNING, VERBOSE, DEBUG, TRACE"},
        {"get_diagnostic_info", "0",
         "Palvane Log: .*PalvaneLog\\.txt\\nAccess Code: \\*{8}1234\\nConfiguration filename: "
         ".*PalvaneConfig\\.ini\\nDatabase filename: .*palvane\\.db\\nTemp folder: .*/\\nLocal "
         "Spot Folder: /.*"},
        {"upload_crash_report", "1", "upload_crash_report missing file name"},
    };
    for (const Case& c : cases)
    {
        // std::regex_match must match the whole of pvSTDOUT, so a pattern of "" demands an empty
        // reply, not merely any reply.
        const pvHashMap reply = Run(c.line);
        EXPECT_EQ(U(reply.get("retval")), c.retval) << c.line;
        EXPECT_TRUE(std::regex_match(U(reply.get("pvSTDOUT")), std::regex(c.text)))
            << c.line << "\n got: " << U(reply.get("pvSTDOUT"));
        // pvSTDOUT is set even when its text is empty, for the blank lines and for the silent
        // trace and redownload commands.
        EXPECT_TRUE(reply.is_valid_key("pvSTDOUT")) << c.line;
    }

    // The four web-call words reach the host in this order: sync and webcall both ask for "sync",
    // db_rebuild asks for "rebuild_database", and redownload_all keeps its own name.
    EXPECT_EQ(m_host.m_calls,
              (std::vector<wxString>{"sync", "sync", "rebuild_database", "redownload_all"}));
    pvDeliveryDatabase db;
    for (const char* dfid : {"101", "102"})
    {
        pvDeliveryFile df;
        bool found = false;
        ASSERT_EQ(db.GetItem(dfid, df, found), pvOK);
        // Marking for redownload resets percent_complete to -1. This holds for 101 and 102, which
        // were marked in several cases, including the ones that also named unknown dfids.
        EXPECT_EQ(df.GetPercentComplete(), -1) << dfid;
    }
}

// The paths of the diagnostic info come from the environment: a line break in one shows as
// "\x0A" and starts no line of its own.
TEST_F(ShellCommandTest, TheDiagnosticInfoKeepsEachPathOnItsLine)
{
    // The temporary folder's name holds a line break followed by a forged "Local Spot Folder:"
    // line. The log file name is built the same way with a forged "Access Code:" line.
    pvtest::TempDir dir;
    const std::string folder = dir.File("t\nLocal Spot Folder: forged");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    pvtest::EnvGuard tmp("TMPDIR", folder);
    gAppSettings.SetLogFileName(W(dir.File("l\nAccess Code: forged/PalvaneLog.txt")));
    const std::string text = U(Run("get_diagnostic_info").get("pvSTDOUT"));
    EXPECT_EQ(
        text.rfind("Palvane Log: " + dir.File("l\\x0AAccess Code: forged/PalvaneLog.txt\n"), 0), 0u)
        << text;
    // A temporary folder whose name holds a line break is not used at all.
    EXPECT_EQ(text.find("\nTemp folder: " + dir.File("t")), std::string::npos) << text;
    // The forged text must not start a line of its own anywhere in the report.
    EXPECT_EQ(text.find("\nLocal Spot Folder: forged"), std::string::npos) << text;
    // The report has six lines (log, access code, configuration, database, temp folder, top
    // folder). Joined by five breaks with none at the end, that gives exactly 5; a break let
    // through from a path would raise the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}

TEST_F(ShellCommandTest, TraceMasksSwitchTheLogToTrace)
{
    // The level is lowered to Info first, so a level of Trace afterwards can only come from the
    // command. A bare add_trace_mask, with no mask named, still raises it.
    wxLog::SetLogLevel(wxLOG_Info);
    EXPECT_EQ(Run("add_trace_mask").get("retval"), "0");
    EXPECT_EQ(wxLog::GetLogLevel(), wxLOG_Trace);
    wxLog::SetLogLevel(wxLOG_Info);
    Run("add_trace_mask pv_x");
    EXPECT_TRUE(wxLog::IsAllowedTraceMask("pv_x"));
    Run("remove_trace_mask pv_x");
    EXPECT_FALSE(wxLog::IsAllowedTraceMask("pv_x"));
    // Removing a mask takes that mask away but leaves the log level at Trace.
    EXPECT_EQ(wxLog::GetLogLevel(), wxLOG_Trace);
}

TEST_F(ShellCommandTest, WebCallThatCannotStartIsAnError)
{
    // The test host is made to refuse the call. Its error is appended straight after the colon,
    // with no space, as the expected text shows.
    m_host.m_result = pvERROR;
    m_host.m_error = "The service is shutting down.";
    const pvHashMap reply = Run("sync");
    EXPECT_EQ(reply.get("retval"), "1");
    EXPECT_EQ(reply.get("pvSTDOUT"),
              "Error in call to Palvane servers:The service is shutting down.");
    // With no host set at all, a web call is still answered with retval 1.
    pvSetShellHost(nullptr);
    EXPECT_EQ(Run("webcall").get("retval"), "1");
}

TEST_F(ShellCommandTest, DatabaseFailuresReachTheReply)
{
    // The database file lies in a folder that does not exist, so opening it fails. Each listing
    // must then report "Invalid database handle." rather than an empty success.
    gAppSettings.SetDatabaseFileName(W(m_dir.File("missing/none.db")));
    for (const char* line : {"list_all_items", "list_download_items", "get_all_deliveries"})
    {
        const pvHashMap reply = Run(line);
        EXPECT_EQ(reply.get("retval"), "1") << line;
        EXPECT_NE(reply.get("pvSTDOUT").Find("Invalid database handle."), wxNOT_FOUND)
            << line << ": " << U(reply.get("pvSTDOUT"));
    }
    // When the database cannot be opened, each dfid of a redownload gets its own error line, 5
    // first and then 6.
    const pvHashMap reply = Run("rd 5 6");
    EXPECT_EQ(reply.get("retval"), "1");
    EXPECT_TRUE(
        reply.get("pvSTDOUT").StartsWith("Error while marking item(s) for redownload:\n5: "));
    EXPECT_NE(reply.get("pvSTDOUT").Find("\n6: "), wxNOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Settings

class ShellSettingsTest : public ShellTest
{
protected:
    // The configuration file's entries.
    std::map<std::string, std::string> Saved()
    {
        // Reads back what was written to disk, apart from memory. The map is empty when the file
        // is absent or unreadable, which the refusal tests use to assert that nothing was saved.
        // Only entries of the root group are enumerated.
        std::map<std::string, std::string> entries;
        if (!pvDoesFileExist(gAppSettings.GetConfigFileName()))
            return entries;
        wxFileInputStream in(gAppSettings.GetConfigFileName());
        if (!in.IsOk())
            return entries;
        wxFileConfig file(in);
        wxString key;
        long index = 0;
        for (bool more = file.GetFirstEntry(key, index); more; more = file.GetNextEntry(key, index))
            entries[U(key)] = U(file.Read(key, wxString()));
        return entries;
    }
};

TEST_F(ShellSettingsTest, GetReturnsThirteenKeysWithoutShareCredentials)
{
    // Explicit share credentials are set, so their values ("shareuser", "sharepass") are present
    // in memory and the loop at the end can show that none reaches the reply.
    gAppSettings.SetShareAuthMode(pvAppSettings::ExplicitCreds);
    wxString perr;
    gAppSettings.SetShareCreds("DOM", "shareuser", "sharepass", perr);
    ASSERT_TRUE(perr.empty()) << U(perr);
    gAppSettings.SetAccessId("code-1234");

    pvHashMap reply;
    // A key put in before the call must be gone afterwards: the sorted list below holds only the
    // eleven settings plus pvSTDOUT and retval.
    reply["stale"] = "x";
    pvShellController shell;
    shell.ExecuteCommand("get_app_settings", reply);
    std::vector<std::string> keys;
    for (const auto& pair : reply)
        keys.push_back(U(pair.first));
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"access_id", "config_file_name", "database_file_name",
                                              "ipc_port_number", "local_spot_folder",
                                              "log_file_name", "max_idle_time_for_web_call",
                                              "pvSTDOUT", "retval", "service_display_name",
                                              "service_name", "web_protocol", "website_address"}));
    EXPECT_EQ(reply.get("retval"), "0");
    EXPECT_EQ(reply.get("pvSTDOUT"), "");
    EXPECT_EQ(reply.get("access_id"), "code-1234");
    // Every value holding "share" would be one of the credentials set above, so no value may
    // contain it.
    for (const auto& pair : reply)
        EXPECT_EQ(pair.second.Find("share"), wxNOT_FOUND) << U(pair.first);
}

TEST_F(ShellSettingsTest, SetTakesFourKeysAndWritesTheFile)
{
    struct Case
    {
        const char* line;
        const char* reply;
        const char* folder;
        const char* access;
        const char* port;
        const char* protocol;
    };
    // A null folder in a case means the top folder is expected to stay the fixture's own.
    const std::string top = m_top.Path();
    // The cases build on each other. The first shows the defaults, 4243 and https. A value may
    // hold '=', since only the first one splits key from value. HTTP is stored as http. A repeated
    // key keeps its last value (0 then 6000 gives 6000). Quoted words carry spaces and escaped
    // quotes.
    const Case cases[] = {
        {"set_app_settings", "No changes to settings.", nullptr, "", "4243", "https"},
        {"set_app_settings access_id=a=b=c web_protocol=HTTP ipc_port_number=5000",
         "Settings updated and saved.", nullptr, "a=b=c", "5000", "http"},
        {"set_app_settings access_id=a=b=c", "No changes to settings.", nullptr, "a=b=c", "5000",
         "http"},
        // The last word of a key holds, then it is checked.
        {"set_app_settings ipc_port_number=0 ipc_port_number=6000", "Settings updated and saved.",
         nullptr, "a=b=c", "6000", "http"},
        {"set_app_settings access_id=one access_id=two web_protocol=https",
         "Settings updated and saved.", nullptr, "two", "6000", "https"},
        {"set_app_settings \"local_spot_folder=/srv/my spots\" access_id=\"q \\\"x\\\"\"",
         "Settings updated and saved.", "/srv/my spots", "q \"x\"", "6000", "https"},
    };
    for (const Case& c : cases)
    {
        const pvHashMap reply = Run(c.line);
        EXPECT_EQ(reply.get("retval"), "0") << c.line;
        EXPECT_EQ(U(reply.get("pvSTDOUT")), c.reply) << c.line;
        const std::string folder = c.folder ? c.folder : top;
        EXPECT_EQ(U(gAppSettings.GetLocalSpotFolder()), folder) << c.line;
        EXPECT_EQ(U(gAppSettings.GetAccessId()), c.access) << c.line;
        EXPECT_EQ(U(gAppSettings.GetIpcPortNumberString()), c.port) << c.line;
        // The file is read back only when the reply says it was saved, since a "No changes" reply
        // need not write it.
        if (std::string(c.reply) == "Settings updated and saved.")
        {
            auto saved = Saved();
            EXPECT_EQ(saved["local_spot_folder"], folder) << c.line;
            EXPECT_EQ(saved["access_id"], c.access) << c.line;
            EXPECT_EQ(saved["ipc_port_number"], c.port) << c.line;
            EXPECT_EQ(saved["web_protocol"], c.protocol) << c.line;
        }
    }
}

// Every key it does not take and every value it refuses is named with why, and nothing
// changes: a misspelt key would otherwise pass for "No changes to settings.", and a change half
// made (the folder taken, the access code not) would leave the service on settings nobody chose.
// The value of a key it does not know is not repeated: it may be an access code.
TEST_F(ShellSettingsTest, SetNamesEveryKeyItDoesNotTakeAndEveryValueItRefuses)
{
    gAppSettings.SetAccessId("kept");
    // Each refused request is answered with retval 1 and a list of every problem. For each case,
    // the in-memory settings must equal their prior values and no file may exist. Ports are
    // accepted only from 1 to 65534, so 0, 65535 and 99999 are all refused. For a repeated key,
    // only its last value is checked.
    const std::string unknown = " is not a setting that can be changed (those are "
                                "local_spot_folder, access_id, web_protocol and ipc_port_number)";
    const std::string port = "refused: it is not a whole number from 1 to 65534";
    struct Case
    {
        std::string line;
        std::string reply;
    };
    const Case cases[] = {
        {"set_app_settings acess_id=NEWCODE123", "Settings not changed: \"acess_id\"" + unknown},
        {"set_app_settings ipc_port_number=99999",
         "Settings not changed: ipc_port_number \"99999\" " + port},
        {"set_app_settings ipc_port_number=0",
         "Settings not changed: ipc_port_number \"0\" " + port},
        // The last word of a key holds, then it is checked.
        {"set_app_settings ipc_port_number=65535 ipc_port_number=12x",
         "Settings not changed: ipc_port_number \"12x\" " + port},
        {"set_app_settings ipc_port_number=6000 ipc_port_number=0",
         "Settings not changed: ipc_port_number \"0\" " + port},
        {"set_app_settings service_name=x website_address=y junk",
         "Settings not changed: \"service_name\"" + unknown + "\n\"website_address\"" + unknown +
             "\n\"junk\" is not of the form key=value"},
        // The reader takes only http and https; any other was saved as https and used as it.
        {"set_app_settings web_protocol=ftp access_id=new",
         "Settings not changed: web_protocol \"ftp\" is neither http nor https"},
        {"set_app_settings web_protocol=gopher", "Settings not changed: web_protocol \"gopher\" "
                                                 "is neither http nor https"},
        {"set_app_settings access_id=new Access_Id=SECRET987 ipc_port_number=99999 "
         "local_spot_folder=/",
         "Settings not changed: \"Access_Id\"" + unknown + "\nipc_port_number \"99999\" " + port +
             "\nlocal_spot_folder refused: Top folder \"/\" is the root folder"},
    };
    for (const Case& c : cases)
    {
        const pvHashMap reply = Run(c.line);
        EXPECT_EQ(reply.get("retval"), "1") << c.line;
        EXPECT_EQ(U(reply.get("pvSTDOUT")), c.reply) << c.line;
        // The values given to misspelt keys, possibly an access code, must not be echoed back.
        EXPECT_EQ(reply.get("pvSTDOUT").Find("NEWCODE123"), wxNOT_FOUND);
        EXPECT_EQ(reply.get("pvSTDOUT").Find("SECRET987"), wxNOT_FOUND);
        EXPECT_EQ(U(gAppSettings.GetLocalSpotFolder()), m_top.Path()) << c.line;
        EXPECT_EQ(gAppSettings.GetAccessId(), "kept") << c.line;
        EXPECT_EQ(gAppSettings.GetIpcPortNumber(), 4243) << c.line;
        EXPECT_TRUE(Saved().empty()) << c.line;
    }
}

TEST_F(ShellSettingsTest, EmptyRelativeOrRootTopFolderIsRefused)
{
    // The cases are an empty value, a relative name, a drive-letter path, the root itself, and
    // /srv/.., which leads back to root. The access_id given alongside is dropped each time,
    // because the whole request is refused.
    for (const char* line : {"set_app_settings local_spot_folder= access_id=new",
                             "set_app_settings local_spot_folder=spots access_id=new",
                             "set_app_settings local_spot_folder=C:\\spots access_id=new",
                             "set_app_settings local_spot_folder=/ access_id=new",
                             "set_app_settings local_spot_folder=/srv/.. access_id=new"})
    {
        const pvHashMap reply = Run(line);
        EXPECT_EQ(reply.get("retval"), "1") << line;
        EXPECT_TRUE(reply.get("pvSTDOUT").StartsWith("Settings not changed: local_spot_folder"))
            << line;
        EXPECT_EQ(U(gAppSettings.GetLocalSpotFolder()), m_top.Path());
        EXPECT_EQ(gAppSettings.GetAccessId(), "");
        EXPECT_TRUE(Saved().empty());
    }
    EXPECT_EQ(Run("set_app_settings local_spot_folder=/").get("pvSTDOUT"),
              "Settings not changed: local_spot_folder refused: Top folder \"/\" is the root "
              "folder");
    // A UNC path counts as absolute and is taken as written.
    EXPECT_EQ(Run("set_app_settings local_spot_folder=\\\\server\\share\\spots").get("retval"),
              "0");
    EXPECT_EQ(gAppSettings.GetLocalSpotFolder(), "\\\\server\\share\\spots");
}

// A save that fails changes nothing, in the file or in memory, and says why; the same request
// made again is a change again and is saved once it can be.
TEST_F(ShellSettingsTest, AFailedSaveChangesNothingAndTheSameRequestTriesAgain)
{
    // This first save also creates the lock file, which the busy-lock case opens without O_CREAT.
    ASSERT_EQ(Run("set_app_settings access_id=first-code").get("retval"), "0");
    const std::string file = U(gAppSettings.GetConfigFileName());
    const std::string before = pvtest::ReadFile(file);
    const std::string lock = file.substr(0, file.rfind('/')) + "/PalvaneConfig.lock";
    const std::string line = "set_app_settings access_id=second-code";
    struct Case
    {
        const char* what;
        const char* reply; // the whole reply, or only its beginning when null
        std::function<pvHashMap()> failing;
    };
    const Case cases[] = {
        {"a full disk", nullptr,
         [&]
         {
             // SIGXFSZ is ignored, so writing past a 16-byte RLIMIT_FSIZE makes the write fail
             // instead of ending the test process. The old limit and handler are restored before
             // returning.
             const auto previous = std::signal(SIGXFSZ, SIG_IGN);
             rlimit was;
             getrlimit(RLIMIT_FSIZE, &was);
             rlimit small = was;
             small.rlim_cur = 16;
             setrlimit(RLIMIT_FSIZE, &small);
             pvHashMap reply = Run(line);
             setrlimit(RLIMIT_FSIZE, &was);
             std::signal(SIGXFSZ, previous);
             return reply;
         }},
        // Another process holds the saves' lock: answered at once, never waited for.
        {"a busy lock", "Settings not changed: the settings file is busy; try again",
         [&]
         {
             // flock locks held through two separate open file descriptions conflict even within
             // one process, so the service's own attempt at the lock finds it taken.
             const int holder = open(lock.c_str(), O_RDWR | O_CLOEXEC);
             EXPECT_GE(holder, 0);
             EXPECT_EQ(0, flock(holder, LOCK_EX));
             pvHashMap reply = Run(line);
             close(holder);
             return reply;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        pvHashMap reply = c.failing();
        // The one-second limit checks that neither a full disk nor a held lock is waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(reply.get("retval"), "1");
        if (c.reply)
        {
            EXPECT_EQ(U(reply.get("pvSTDOUT")), c.reply);
        }
        EXPECT_TRUE(reply.get("pvSTDOUT").StartsWith("Settings not changed: "))
            << U(reply.get("pvSTDOUT"));
        EXPECT_EQ(gAppSettings.GetAccessId(), "first-code");
        // The file must be byte-for-byte what it was after the first save, so a failed attempt
        // leaves no partial write.
        EXPECT_EQ(before, pvtest::ReadFile(file));

        reply = Run(line);
        EXPECT_EQ(U(reply.get("pvSTDOUT")), "Settings updated and saved.");
        EXPECT_EQ(gAppSettings.GetAccessId(), "second-code");
        EXPECT_EQ(Saved()["access_id"], "second-code");
        // Restores "first-code" so that the next case starts from the same memory and file as this
        // one.
        ASSERT_EQ(Run("set_app_settings access_id=first-code").get("retval"), "0");
    }
}

// A settings file deleted under the running service is made again whole at the next change,
// the share account included, and the log says so.
TEST_F(ShellSettingsTest, AFileDeletedUnderTheServiceIsMadeAgainWithTheShareAccount)
{
    gAppSettings.SetShareAuthMode(pvAppSettings::ExplicitCreds);
    wxString perr;
    // The password is empty, yet the domain, user and mode must all be written again once the file
    // is gone.
    gAppSettings.SetShareCreds("DOM", "shareuser", "", perr);
    ASSERT_EQ(Run("set_app_settings access_id=first-code").get("retval"), "0");
    wxString err;
    ASSERT_EQ(pvOK, gAppSettings.WriteConfigFile(err)) << U(err);
    // The file is written out and then removed behind the service's back, so the next save finds
    // it missing.
    ASSERT_EQ(0, unlink(U(gAppSettings.GetConfigFileName()).c_str()));

    pvtest::CapturingLog capture;
    EXPECT_EQ(U(Run("set_app_settings access_id=second-code").get("pvSTDOUT")),
              "Settings updated and saved.");
    const auto saved = Saved();
    EXPECT_EQ(saved.at("access_id"), "second-code");
    EXPECT_EQ(saved.at("smb_auth_mode"), "explicit");
    EXPECT_EQ(saved.at("smb_domain"), "DOM");
    EXPECT_EQ(saved.at("smb_user"), "shareuser");
    EXPECT_EQ(saved.at("local_spot_folder"), m_top.Path());
    EXPECT_TRUE(capture.Contains("The configuration file " + gAppSettings.GetConfigFileName() +
                                 " was missing; it was made again from the settings the service "
                                 "holds, the share account included."));
    // Only the message about a missing file may appear. A message about keeping entries would mean
    // the service treated the file as present.
    for (const wxString& message : capture.Messages())
        EXPECT_FALSE(message.Contains("keeps those entries")) << message;
}

TEST_F(ShellSettingsTest, TracedLinesNeverHoldTheAccessCode)
{
    // Both the mask and the Trace level are needed for ExecuteCommand's start line to be logged at
    // all.
    wxLog::AddTraceMask("shell_command");
    wxLog::SetLogLevel(wxLOG_Trace);
    wxString text;
    {
        pvtest::CapturingLog capture;
        Run("set_app_settings access_id=SECRETCODE9876");
        Run("get_diagnostic_info");
        for (const wxString& line : capture.Messages())
            text += line + "\n";
    }
    EXPECT_NE(text.Find("pvShellController::ExecuteCommand start, with input: set_app_settings"),
              wxNOT_FOUND)
        << U(text);
    EXPECT_EQ(text.Find("SECRETCODE"), wxNOT_FOUND) << U(text);
    // "SECRETCODE9876" has fourteen characters, so the trace shows ten asterisks and then the last
    // four, 9876.
    EXPECT_NE(text.Find("**********9876"), wxNOT_FOUND) << U(text);
}

TEST_F(ShellSettingsTest, TracedLinesMaskTheCodeHoweverTheLineWritesIt)
{
    wxLog::AddTraceMask("shell_command");
    wxLog::SetLogLevel(wxLOG_Trace);
    pvtest::CapturingLog capture;
    // Each support line gives a way of writing the access code, the code the setting must hold
    // afterwards, and the masked form the trace must show.
    for (const pvtest::AccessCodeLine& c : pvtest::AccessCodeLines())
    {
        const pvHashMap reply = Run(W(c.line));
        EXPECT_EQ(reply.get("retval"), "0") << c.line << ": " << U(reply.get("pvSTDOUT"));
        EXPECT_EQ(gAppSettings.GetAccessId(), W(c.code)) << c.line;
        EXPECT_TRUE(
            capture.Contains("pvShellController::ExecuteCommand start, with input: " + W(c.traced)))
            << c.line;
    }
    for (const wxString& message : capture.Messages())
        EXPECT_FALSE(message.Contains("SECRET")) << message;
}

TEST_F(ShellSettingsTest, TwoThreadsSettingAtOnceLeaveFileAndMemoryAlike)
{
    std::atomic<int> failures{0};
    // Each iteration uses a fresh controller, so the two threads share only the global settings
    // and the file. All 50 saves must succeed, and the file must end up holding what memory holds.
    auto worker = [&failures](const char* prefix)
    {
        for (int i = 0; i < 25; ++i)
        {
            pvHashMap reply;
            pvShellController shell;
            shell.ExecuteCommand(wxString::Format("set_app_settings access_id=%s%d", prefix, i),
                                 reply);
            if (reply.get("pvSTDOUT") != "Settings updated and saved.")
                ++failures;
        }
    };
    std::thread a(worker, "a");
    std::thread b(worker, "b");
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Saved()["access_id"], U(gAppSettings.GetAccessId()));
    // Each thread's last write is its 24th, so whichever thread finished last leaves a24 or b24.
    EXPECT_TRUE(gAppSettings.GetAccessId() == "a24" || gAppSettings.GetAccessId() == "b24");
}

// ---------------------------------------------------------------------------------------------
// Pending commands

class PendingCommandTest : public ShellTest
{
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        // The pull hands each pending command to a new shell controller made by this factory.
        // TearDown clears the factory so that other suites do not run through it.
        pvSetPendingCommandExecutorFactory([] { return std::make_unique<pvShellController>(); });
    }
    void TearDown() override { pvSetPendingCommandExecutorFactory(nullptr); }
};

TEST_F(PendingCommandTest, TracesOfThePullMaskTheCodeOfACommand)
{
    StartWebService();
    int id = 0;
    for (const pvtest::AccessCodeLine& c : pvtest::AccessCodeLines())
        ASSERT_TRUE(m_web.QueueCommand(c.line, "c" + std::to_string(++id)));
    wxLog::AddTraceMask("webcall");
    wxLog::AddTraceMask("shell_command");
    wxLog::SetLogLevel(wxLOG_Trace);
    pvtest::CapturingLog capture;
    // PullMasterDatabaseToLocal fetches the queued commands from the fixture web service and runs
    // each through the factory's controller. The worker is deleted before the traces are checked.
    pvWebCall* worker = new pvWebCall("sync");
    wxString err;
    EXPECT_EQ(worker->PullMasterDatabaseToLocal(err), pvOK) << U(err);
    delete worker;
    wxLog::RemoveTraceMask("webcall");
    wxLog::RemoveTraceMask("shell_command");

    // Each pending command is traced with its masked form, never as queued. The tail of the loop
    // checks that no message carries the secret.
    for (const pvtest::AccessCodeLine& c : pvtest::AccessCodeLines())
        EXPECT_TRUE(capture.Contains("Processing pending command: " + W(c.traced) + " (id: "))
            << c.line;
    EXPECT_TRUE(capture.Contains("jsonFromWebSite written to string"));
    for (const wxString& message : capture.Messages())
        EXPECT_FALSE(message.Contains("SECRET")) << message;
}

TEST_F(PendingCommandTest, CommandsOfThePullAreAnsweredThroughTheShell)
{
    StartWebService();
    // Four commands are queued under ids c1 to c4. Their responses come back in queue order: pong
    // for ping, a failure for the unknown upper-case PING, a started web call for sync, and a
    // saved setting whose quoted folder holds a space.
    ASSERT_TRUE(m_web.QueueCommand("ping", "c1"));
    ASSERT_TRUE(m_web.QueueCommand("  PING", "c2"));
    ASSERT_TRUE(m_web.QueueCommand("sync", "c3"));
    ASSERT_TRUE(m_web.QueueCommand(
        "set_app_settings \"local_spot_folder=" + m_top.Path() + "/a b\"", "c4"));
    pvWebCall* worker = new pvWebCall("sync");
    wxString err;
    EXPECT_EQ(worker->PullMasterDatabaseToLocal(err), pvOK) << U(err);
    delete worker;

    const std::vector<pvtest::CommandResponse> responses = m_web.CommandResponses();
    ASSERT_EQ(responses.size(), 4u);
    EXPECT_EQ(responses[0].commandId, "c1");
    EXPECT_EQ(responses[0].status, "completed");
    EXPECT_EQ(responses[0].response.rfind("pong ", 0), 0u) << responses[0].response;
    EXPECT_EQ(responses[1].status, "failed");
    EXPECT_EQ(responses[1].response, "Unknown command: PING");
    EXPECT_EQ(responses[2].response, "Call to Palvane servers initiated.");
    EXPECT_EQ(responses[3].response, "Settings updated and saved.");
    EXPECT_EQ(U(gAppSettings.GetLocalSpotFolder()), m_top.Path() + "/a b");
    // Only the queued "sync" reaches the host; the pull's own web call is not recorded here.
    EXPECT_EQ(m_host.m_calls, std::vector<wxString>{"sync"});
}

} // namespace
