/*
 * Checks pvAppSettings and its helper functions from the outside: defaults, copy and compare,
 * conversion to and from pvHashMap, port parsing, masking of the access code in log text, and
 * reading, merging and writing the line-based configuration file. Tests that touch files use
 * SettingsFileTest. It points ALLUSERSPROFILE and LOCALAPPDATA into a private temporary root, so
 * Initialize, ReadConfigFile and the save calls build all their paths inside it. Several tests
 * check behaviour under concurrency by using detached threads, an appending thread or a forked
 * process. Tests that change ownership or switch accounts skip themselves unless run as root.
 * Tests that set the process-wide gAppSettings access id restore the previous value at their end.
 */
#include "data_structures/Settings.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "include/Version.h"
#include "support/AccessCodeLines.h"
#include "support/PeerSupport.h"
#include "support/TestSupport.h"
#include "utilities/Utils.h"

namespace fs = std::filesystem;

namespace
{

// The settings of the edge cases: a spot folder, a six-character access id, port 1234, HTTP,
// log and database paths and idle limit 42.
void SetSample(pvAppSettings& s)
{
    // Each value here differs from the defaults that NewObjectHoldsTheDefaults checks (port 4243,
    // HTTPS, idle limit 300). A copy, comparison or round trip that drops any of these fields
    // therefore fails. The share fields are left at their defaults, so tests can tell whether Copy
    // and bEq cover them.
    s.SetLocalSpotFolder("/tmp/spot");
    s.SetAccessId("a1b2c3");
    s.SetIpcPortNumber(1234);
    s.SetWebProtocol(protocol_http);
    s.SetLogFileName("/tmp/log.txt");
    s.SetDatabaseFileName("/tmp/db.sqlite");
    s.SetMaxIdleTimeForWebCall(42);
}

// Configuration folders of a private root.
class SettingsFileTest : public ::testing::Test
{
protected:
    // Members are initialized in declaration order, so the temporary root exists before the two
    // guards call m_root.File. They are destroyed in reverse order, so both variables are restored
    // before the root is removed.
    pvtest::TempDir m_root;
    pvtest::EnvGuard m_allUsers{"ALLUSERSPROFILE", m_root.File("all")};
    pvtest::EnvGuard m_local{"LOCALAPPDATA", m_root.File("local")};

    // The error texts in the tests are compared against these paths, so they must match the ones
    // pvAppSettings builds from ALLUSERSPROFILE during Initialize.
    std::string Folder() const { return m_root.File("all/PalvaneApp"); }
    std::string ConfigPath() const { return Folder() + "/PalvaneConfig.ini"; }

    // Initialize on a fresh object; the result code is checked by the caller.
    int Init(pvAppSettings& s, wxString& err) { return s.Initialize(err); }

    // A fresh root has no settings folder, so it is created first. The text replaces the whole
    // file byte for byte, line ends included.
    void WriteConfig(const std::string& text)
    {
        fs::create_directories(Folder());
        pvtest::WriteFile(ConfigPath(), text);
    }

    // Tests compare this list before and after a save to prove that no temporary file is left
    // beside the configuration.
    std::vector<std::string> FolderNames() const { return pvtest::FolderNames(Folder()); }
};

// The four required entries of a settings file, with HTTP.
const std::string f_required = "local_spot_folder=/srv/spots\r\naccess_id=CODE\r\n"
                               "ipc_port_number=4243\r\nweb_protocol=http\r\n";

// Names of entries, given as "a,b,c".
wxArrayString Keys(const char* list)
{
    // For example, "access_id,smb_user" gives the two names {"access_id", "smb_user"}, in that
    // order, for SaveConfigEntries.
    return wxSplit(list, ',');
}

// Sets a soft resource limit for a scope.
class LimitGuard
{
public:
    // Only the soft limit rlim_cur is changed; the hard limit stays as read. setrlimit fails, and
    // the EXPECT reports it, if the soft value would exceed the hard one.
    LimitGuard(int resource, rlim_t soft) : m_resource(resource)
    {
        // m_previous serves both as the base of the new limit and as the pair the destructor puts
        // back. The limit is therefore restored even when a later assertion leaves the scope
        // early.
        getrlimit(resource, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = soft;
        EXPECT_EQ(0, setrlimit(resource, &limit));
    }
    ~LimitGuard() { setrlimit(m_resource, &m_previous); }

private:
    int m_resource;
    rlimit m_previous;
};

} // namespace

TEST(Settings, NewObjectHoldsTheDefaults)
{
    // The fresh object is never initialized, so every path-like field below is empty rather than
    // derived from the environment.
    pvAppSettings s;
    EXPECT_EQ(4243, s.GetIpcPortNumber());
    EXPECT_EQ("4243", s.GetIpcPortNumberString());
    EXPECT_EQ(protocol_https, s.GetWebProtocol());
    EXPECT_EQ(300, s.GetMaxIdleTimeForWebCall());
    EXPECT_EQ("PalvaneDownloadService", s.GetServiceName());
    EXPECT_EQ("Palvane Delivery Autodownload", s.GetServiceDisplayNameW());
    EXPECT_EQ(wxString("https://") + WEB_SITE_ADDRESS_DEFAULT, s.GetPalvaneWebSite());
    EXPECT_TRUE(wxString(WEB_SITE_ADDRESS_DEFAULT).EndsWith("/ingest_service"));
    EXPECT_EQ(pvAppSettings::Auto, s.GetShareAuthMode());
    // All seven text fields start empty, including the configuration file name, which only
    // Initialize or FromHashMap fills in.
    for (const wxString& empty :
         {s.GetLocalSpotFolder(), s.GetAccessId(), s.GetConfigFileName(), s.GetLogFileName(),
          s.GetDatabaseFileName(), s.GetShareDomain(), s.GetShareUsername()})
        EXPECT_EQ("", empty);
    // The output starts as "x" so the test can see the getter overwrite it with an empty text, and
    // return pvOK, when no password is stored.
    wxString password = "x";
    wxString err;
    EXPECT_EQ(pvOK, s.GetSharePasswordDecrypted(password, err));
    EXPECT_EQ("", password);
}

TEST(Settings, VersionAndSoftwareId)
{
    // The number, its text and the software id must agree: the id is the service name, one blank,
    // then the version text.
    EXPECT_EQ(814, pvGetVersionNumber());
    EXPECT_EQ("814", pvGetVersionString());
    EXPECT_EQ("PalvaneDownloadService 814", pvGetSoftwareId());
}

TEST(Settings, CopyAndCompareCoverTheSettingsProperOnly)
{
    pvAppSettings a;
    SetSample(a);
    pvAppSettings b;
    wxString err;
    // b gets share settings that a lacks, so the checks after Copy show whether the share fields
    // take part in copying and comparing.
    b.SetShareAuthMode(pvAppSettings::ExplicitCreds);
    b.SetShareCreds("DOM", "bob", "", err);
    // Before the copy b still holds every default, so at least the spot folder, access id, port
    // and protocol differ from the sample.
    EXPECT_FALSE(b.bEq(a));
    // Copy returns the object copied into, so bEq can be chained on it. After the copy b equals a
    // even though b's share settings still differ, because bEq ignores them.
    EXPECT_TRUE(b.Copy(a).bEq(a));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(pvAppSettings::ExplicitCreds, b.GetShareAuthMode()) << "share fields not copied";
    EXPECT_EQ("bob", b.GetShareUsername());
    EXPECT_TRUE(a.bEq(a));
    // A copy from an object into itself must return without blocking or changing anything.
    a.Copy(a);

    // A single changed character in the access id is enough for bEq to report a difference, and !=
    // gives the opposite of ==.
    b.SetAccessId("a1b2c4");
    EXPECT_FALSE(b.bEq(a));
    EXPECT_TRUE(a != b);
}

TEST(Settings, CopyAndCompareInCrossedOrderOnTwoThreadsDoNotDeadlock)
{
    // a.Copy(b) on one thread and b.bEq(a) on another take the same two locks in opposite
    // argument order. Threads are detached so a deadlock fails the test instead of hanging it.
    auto a = std::make_shared<pvAppSettings>();
    // shared_ptr ownership lets the detached threads keep both objects and the counter alive, even
    // if the test body returns at the deadline while they are still blocked.
    auto b = std::make_shared<pvAppSettings>();
    SetSample(*a);
    auto finished = std::make_shared<std::atomic<int>>(0);
    std::thread(
        [a, b, finished]
        {
            // 20000 rounds on each thread give the two opposite lock orders many chances to
            // overlap.
            for (int i = 0; i < 20000; ++i)
                a->Copy(*b);
            ++*finished;
        })
        .detach();
    std::thread(
        [a, b, finished]
        {
            for (int i = 0; i < 20000; ++i)
                (void)b->bEq(*a);
            ++*finished;
        })
        .detach();
    // The loop polls every 5 ms and gives up after 30 seconds. A deadlock then shows up as a
    // failed count, while the blocked threads stay parked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (*finished < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(2, finished->load()) << "crossed copy and compare deadlocked";
}

TEST(Settings, ToHashMapWritesElevenKeys)
{
    pvAppSettings s;
    SetSample(s);
    pvHashMap h;
    // A key unknown to the settings must survive, and a key the settings own must be replaced. The
    // expected size of 12 is the eleven written keys plus "other".
    h["other"] = "kept";
    h["access_id"] = "overwritten";
    ASSERT_EQ(pvOK, s.ToHashMap(h));
    // The share settings are not among the written keys. Otherwise the map would hold more than
    // twelve entries.
    EXPECT_EQ(12u, h.size());
    // config_file_name is empty because the object was never initialized. website_address has no
    // scheme, unlike GetPalvaneWebSite, which prefixes one.
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"local_spot_folder", "/tmp/spot"},
        {"access_id", "a1b2c3"},
        {"ipc_port_number", "1234"},
        {"web_protocol", "http"},
        {"service_name", "PalvaneDownloadService"},
        {"service_display_name", "Palvane Delivery Autodownload"},
        {"config_file_name", ""},
        {"log_file_name", "/tmp/log.txt"},
        {"database_file_name", "/tmp/db.sqlite"},
        {"website_address", WEB_SITE_ADDRESS_DEFAULT},
        {"max_idle_time_for_web_call", "42"},
        {"other", "kept"},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(value, h.get(key)) << key;
}

TEST(Settings, FromHashMapAppliesThePresentKeys)
{
    pvHashMap h;
    pvAppSettings sample;
    SetSample(sample);
    sample.ToHashMap(h);
    // Removing these four keys shows that FromHashMap leaves absent fields at their defaults
    // instead of clearing them.
    for (const char* key :
         {"service_name", "service_display_name", "config_file_name", "website_address"})
        h.erase(key);
    // A share key in the map is ignored: the share user name below stays empty.
    h["smb_user"] = "ignored";

    pvAppSettings s;
    wxString err;
    ASSERT_EQ(pvOK, s.FromHashMap(h, err));
    EXPECT_EQ("/tmp/spot", s.GetLocalSpotFolder());
    EXPECT_EQ("a1b2c3", s.GetAccessId());
    EXPECT_EQ(1234, s.GetIpcPortNumber());
    EXPECT_EQ(protocol_http, s.GetWebProtocol());
    EXPECT_EQ("/tmp/log.txt", s.GetLogFileName());
    EXPECT_EQ("/tmp/db.sqlite", s.GetDatabaseFileName());
    EXPECT_EQ(42, s.GetMaxIdleTimeForWebCall());
    EXPECT_EQ("PalvaneDownloadService", s.GetServiceName());
    EXPECT_EQ(wxString("https://") + WEB_SITE_ADDRESS_DEFAULT, pvAppSettings().GetPalvaneWebSite());
    EXPECT_EQ("", s.GetShareUsername());

    // An idle limit that is no number leaves the field alone.
    pvHashMap idle;
    // A value such as "42s" that is not a whole number leaves the field unchanged, and the call
    // still returns pvOK.
    idle["max_idle_time_for_web_call"] = "42s";
    ASSERT_EQ(pvOK, s.FromHashMap(idle, err));
    EXPECT_EQ(42, s.GetMaxIdleTimeForWebCall());
}

TEST(Settings, HashMapRoundTripForEveryProtocol)
{
    // protocol_unknown is written as "unknown" by ToHashMap and read back as unknown, because any
    // text other than http or https maps to it.
    for (settings_protocol protocol : {protocol_https, protocol_http, protocol_unknown})
    {
        pvAppSettings a;
        SetSample(a);
        a.SetWebProtocol(protocol);
        pvHashMap h;
        a.ToHashMap(h);
        pvAppSettings b;
        wxString err;
        ASSERT_EQ(pvOK, b.FromHashMap(h, err));
        EXPECT_TRUE(b.bEq(a)) << protocol;
    }
}

TEST(Settings, ProtocolTextsAndWebSite)
{
    struct Case
    {
        const char* text;
        settings_protocol protocol;
        const char* reported;
        const char* scheme;
    };
    for (const Case& c : std::vector<Case>{{"HTTPS", protocol_https, "https", "https://"},
                                           {"Http", protocol_http, "http", "http://"},
                                           {"ftp", protocol_unknown, "unknown", "https://"},
                                           {"", protocol_unknown, "unknown", "https://"}})
    {
        pvAppSettings s;
        pvHashMap h;
        h["web_protocol"] = c.text;
        h["website_address"] = "host.test/ingest_service";
        wxString err;
        ASSERT_EQ(pvOK, s.FromHashMap(h, err));
        EXPECT_EQ(c.protocol, s.GetWebProtocol()) << c.text;
        pvHashMap out;
        s.ToHashMap(out);
        EXPECT_EQ(c.reported, out.get("web_protocol"));
        EXPECT_EQ(wxString(c.scheme) + "host.test/ingest_service", s.GetPalvaneWebSite());
    }
}

TEST(Settings, FromHashMapRefusesAPortOutsideTheRange)
{
    struct Case
    {
        const char* text;
        bool accepted;
        int port;
    };
    // The accepted range is 1 to 65534, and a leading plus sign is allowed. A leading blank, a
    // minus sign, trailing letters and empty text are refused. "4294967297" is 2^32 + 1: a parse
    // that wrapped at 32 bits would yield the in-range value 1, so this case checks that the
    // overflow is caught.
    for (const Case& c : std::vector<Case>{{"1", true, 1},
                                           {"65534", true, 65534},
                                           {"+8080", true, 8080},
                                           {"0", false, 0},
                                           {"65535", false, 0},
                                           {"70000", false, 0},
                                           {"-5", false, 0},
                                           {"12ab", false, 0},
                                           {"abc", false, 0},
                                           {"", false, 0},
                                           {" 80", false, 0},
                                           {"4294967297", false, 0}})
    {
        SCOPED_TRACE(c.text);
        pvAppSettings s;
        s.SetIpcPortNumber(5000);
        pvHashMap h;
        h["ipc_port_number"] = c.text;
        h["access_id"] = "changed";
        // On success err keeps its earlier text. On failure it holds exactly the port message, so
        // FromHashMap replaces err rather than appending to it.
        wxString err = "earlier";
        if (c.accepted)
        {
            EXPECT_EQ(pvOK, s.FromHashMap(h, err));
            EXPECT_EQ("earlier", err);
            EXPECT_EQ(c.port, s.GetIpcPortNumber());
            EXPECT_EQ("changed", s.GetAccessId());
        }
        else
        {
            EXPECT_EQ(pvERROR, s.FromHashMap(h, err));
            EXPECT_EQ(wxString("ipc_port_number must be a whole number from 1 to 65534, not \"") +
                          c.text + "\"",
                      err);
            EXPECT_EQ(5000, s.GetIpcPortNumber());
            // access_id is in the same map, yet it stays empty. A refused map applies none of its
            // keys.
            EXPECT_EQ("", s.GetAccessId()) << "nothing of a refused change is applied";
        }
    }
}

TEST(Settings, PortNumberFromString)
{
    struct Case
    {
        const char* text;
        int result;
        int port;
    };
    for (const Case& c : std::vector<Case>{{"1", pvOK, 1},
                                           {"65534", pvOK, 65534},
                                           {"0", pvERROR, 4243},
                                           {"65535", pvERROR, 4243},
                                           {"-5", pvERROR, 4243},
                                           {"80x", pvERROR, 4243},
                                           {"", pvERROR, 4243},
                                           {"99999999999", pvERROR, 4243}})
    {
        // The output starts at 7 so the test can see that a refused text resets it to the default
        // 4243 instead of leaving it untouched.
        int port = 7;
        EXPECT_EQ(c.result, pvGetPortNumberFromString(port, c.text)) << c.text;
        EXPECT_EQ(c.port, port) << c.text;
    }
    pvAppSettings s;
    // The text overload refuses 65535 and falls back to the default port. The int overload below
    // stores 70000 as given, without any range check.
    s.SetIpcPortNumber(wxString("65535"));
    EXPECT_EQ(4243, s.GetIpcPortNumber());
    s.SetIpcPortNumber(70000);
    EXPECT_EQ(70000, s.GetIpcPortNumber());
}

TEST(Settings, TextsForLogsShowNoAccessCode)
{
    // gAppSettings is process-wide and other tests read its access id, so the value is saved here
    // and set back at the end.
    const wxString saved = gAppSettings.GetAccessId();
    gAppSettings.SetAccessId("CONFIGUREDCODE77");
    for (const pvtest::AccessCodeLine& c : pvtest::AccessCodeLines())
    {
        const wxString line = wxString::FromUTF8(c.line);
        const wxArrayString words = pvSplitShellWords(line);
        // Each sample line must place access_id=code as its second shell word. This is checked
        // first, so a bad sample fails loudly instead of being masked by chance.
        ASSERT_EQ(words.size() > 1 ? words[1] : wxString(),
                  "access_id=" + wxString::FromUTF8(c.code))
            << c.line;
        EXPECT_EQ(pvMaskAccessCodeIn(line), wxString::FromUTF8(c.traced)) << c.line;
        // Splitting the masked line must still give the same word in the same place, now holding
        // the masked code. Masking therefore keeps the quoting and word boundaries intact.
        EXPECT_EQ(pvSplitShellWords(pvMaskAccessCodeIn(line))[1],
                  "access_id=" + pvMaskAccessCode(wxString::FromUTF8(c.code)))
            << c.line;
    }
    // The configured code wherever it stands, and texts without a setting as they are.
    EXPECT_EQ(pvMaskAccessCodeIn("Error: code CONFIGUREDCODE77 unknown"),
              "Error: code ************DE77 unknown");
    EXPECT_EQ(pvMaskAccessCodeIn("set_app_settings access_id=\"A 1\" access_id=ABCD"),
              "set_app_settings access_id=\"***\" access_id=****");
    EXPECT_EQ(pvMaskAccessCodeIn("ping"), "ping");
    // "access_id" with no "=" after it is no setting and stays as written.
    EXPECT_EQ(pvMaskAccessCodeIn("say \"a b\" access_id"), "say \"a b\" access_id");
    EXPECT_EQ(pvMaskAccessCodeIn(""), "");
    gAppSettings.SetAccessId(saved);
}

TEST(Settings, OutsideTextIsMaskedBeforeItIsCut)
{
    const wxString saved = gAppSettings.GetAccessId();
    gAppSettings.SetAccessId("CONFIGUREDCODE77");
    // Wherever the cut falls in the configured code or in a setting, what is kept is the masked
    // text's beginning, and the note gives the size of the text itself. Bytes read only a
    // beginning of a long text and come to the same.
    const size_t max = 60;
    // A 1000-character tail makes each text far longer than the 60-character limit, so the cut
    // always falls somewhere.
    const wxString tail(1000, '.');
    std::vector<wxString> parts = {"CONFIGUREDCODE77"};
    for (const pvtest::AccessCodeLine& c : pvtest::AccessCodeLines())
        parts.push_back(wxString::FromUTF8(c.line));
    // Every part is tried after 0 to 60 leading dots, so the cut at 60 lands at every position
    // inside it. For example, 50 dots plus the 16-character code give a 66-character masked text.
    // The expected result is its first 60 characters plus "... (66 bytes)", and the byte count is
    // taken from the unmasked text.
    for (const wxString& part : parts)
        for (size_t lead = 0; lead <= max; ++lead)
            for (const wxString& text :
                 {wxString('.', lead) + part, wxString('.', lead) + part + tail})
            {
                const wxString masked = pvMaskAccessCodeIn(text);
                const wxString expected =
                    masked.length() <= max
                        ? masked
                        : masked.Left(max) +
                              wxString::Format("... (%zu bytes)", pvUtf8Length(text));
                const wxCharBuffer utf8 = text.utf8_str();
                EXPECT_EQ(pvMaskedBoundedText(text, max), expected) << part << " at " << lead;
                // The overload that takes raw UTF-8 bytes and a length must give the same text as
                // the wxString overload.
                EXPECT_EQ(pvMaskedBoundedText(utf8.data(), utf8.length(), max), expected)
                    << part << " at " << lead;
            }

    // A word echoed alone is masked as one value, whatever it holds.
    const std::vector<std::pair<wxString, wxString>> words = {
        {"access_id=NEW SECRET CODE 9876", "access_id=****************9876"},
        {"x_access_id=\"AB\" C", "x_access_id=**B\" C"},
        {"access_id=abc", "access_id=***"},
        {"access_id=", "access_id="},
        {"ping", "ping"},
    };
    for (const auto& [word, shown] : words)
        EXPECT_EQ(pvMaskAccessIdWord(word), shown) << word;
    gAppSettings.SetAccessId(saved);
}

TEST(Settings, PrintStateShowsTheMainSettingsOnly)
{
    pvAppSettings s;
    SetSample(s);
    // The text lists the spot folder, port, protocol, a blank line, the service and display names,
    // and the config and log file names. The access id, database path and idle limit are left out.
    EXPECT_EQ("pvAppSettings:\nm_local_spot_folder: /tmp/spot\nm_ipc_port_number: 1234"
              "\nm_web_protocol: http\n\nm_service_name: PalvaneDownloadService"
              "\nm_service_display_name: Palvane Delivery Autodownload\nm_config_file_name: "
              "\nm_log_file_name: /tmp/log.txt",
              s.PrintState());
}

TEST_F(SettingsFileTest, InitializeWithoutAFileSetsPathsAndFolders)
{
    pvAppSettings s;
    s.SetAccessId("before");
    wxString err = "earlier";
    // Without a file, Initialize returns pvNOT_FOUND and replaces err with the missing-file
    // message; "earlier" is gone. It still sets all three paths and creates both folders.
    ASSERT_EQ(pvNOT_FOUND, Init(s, err));
    EXPECT_EQ("Could not find configuration file: " + ConfigPath(), err);
    EXPECT_EQ(ConfigPath(), s.GetConfigFileName());
    EXPECT_EQ(m_root.File("local/PalvaneApp/PalvaneLog.txt"), s.GetLogFileName());
    EXPECT_EQ(m_root.File("local/PalvaneApp/palvane.db"), s.GetDatabaseFileName());
    EXPECT_TRUE(fs::is_directory(Folder()));
    EXPECT_TRUE(fs::is_directory(m_root.File("local/PalvaneApp")));
    // A missing file keeps the fields already set. The access id and port come through unchanged.
    EXPECT_EQ("before", s.GetAccessId());
    EXPECT_EQ(4243, s.GetIpcPortNumber());
}

// Only a file that is truly not there means the defaults: what stands at its name and cannot be
// read is an error that names the file and why, and nothing of the defaults changes.
TEST_F(SettingsFileTest, WhatCannotBeReadAtTheFilesNameIsNoMissingFile)
{
    pvAppSettings s;
    wxString err;
    // Initialize runs first so the object knows the configuration path that ReadConfigFile uses.
    // Its pvNOT_FOUND result is expected because no file exists yet.
    ASSERT_EQ(pvNOT_FOUND, Init(s, err));
    struct Case
    {
        std::function<void()> make;
        std::string why;
    };
    std::vector<Case> cases = {
        {[&] { fs::create_symlink(m_root.File("unmounted/PalvaneConfig.ini"), ConfigPath()); },
         " is a symbolic link to a file that is not there: (2) No such file or directory"},
        {[&] { fs::create_directory(ConfigPath()); }, " cannot be read: (21) Is a directory"},
        // A FIFO is not waited on.
        {[&] { ASSERT_EQ(0, mkfifo(ConfigPath().c_str(), 0600)); },
         " cannot be read: it is not a regular file"},
    };
    // Root refuses a link at the name at its start; one put there later, to a file that reads
    // as settings, is not followed either.
    if (geteuid() == 0)
        cases.push_back({[&]
                         {
                             pvtest::WriteFile(m_root.File("elsewhere.ini"),
                                               "access_id=theirs\r\n");
                             fs::create_symlink(m_root.File("elsewhere.ini"), ConfigPath());
                         },
                         " is a symbolic link, which is not followed: put the file it names in "
                         "its place"});
    for (const Case& c : cases)
    {
        // The previous case left a link, folder or FIFO at the name. fs::remove deletes that entry
        // itself, never a link's target, so each case starts from nothing.
        fs::remove(ConfigPath());
        c.make();
        s.SetAccessId("kept");
        err = "earlier\n";
        // ReadConfigFile appends its message to err: the expected text begins with the "earlier"
        // line. The file is not reported as denied, and the access id set just before stays.
        EXPECT_EQ(pvERROR, s.ReadConfigFile(err)) << c.why;
        EXPECT_EQ("The configuration file " + ConfigPath() + c.why + "\n", err);
        EXPECT_FALSE(s.IsConfigFileDenied());
        EXPECT_EQ("kept", s.GetAccessId());
    }
    fs::remove(ConfigPath());
    // Once the name is empty again, the missing-file result returns, so the errors above came from
    // the entries and not from lasting state.
    EXPECT_EQ(pvNOT_FOUND, s.ReadConfigFile(err));
}

TEST_F(SettingsFileTest, WriteProducesTheFileFormat)
{
    pvAppSettings s;
    wxString err;
    // The result is not checked: with no file yet, Initialize returns pvNOT_FOUND but still sets
    // the configuration path that WriteConfigFile needs.
    Init(s, err);
    // The C literal is the text \\srv\share\x. In the file every backslash is doubled, so it
    // appears as \\\\srv\\share\\x.
    s.SetLocalSpotFolder("\\\\srv\\share\\x");
    s.SetAccessId(wxString::FromUTF8("\xC3\xA4"
                                     "bc"));
    // An unknown protocol is written as "https", not as "unknown" the way ToHashMap writes it.
    s.SetWebProtocol(protocol_unknown);
    err.clear();
    ASSERT_EQ(pvOK, s.WriteConfigFile(err)) << err;
    EXPECT_EQ("", err);
    // Lines end in CR LF. The four share keys are written even when empty, and the non-ASCII
    // access id is stored as its raw UTF-8 bytes.
    EXPECT_EQ("local_spot_folder=\\\\\\\\srv\\\\share\\\\x\r\n"
              "access_id=\xC3\xA4"
              "bc\r\n"
              "ipc_port_number=4243\r\n"
              "web_protocol=https\r\n"
              "smb_auth_mode=auto\r\n"
              "smb_domain=\r\n"
              "smb_user=\r\n"
              "smb_password_b64=\r\n",
              pvtest::ReadFile(ConfigPath()));

    struct stat st;
    ASSERT_EQ(0, stat(ConfigPath().c_str(), &st));
    // Only the permission bits are compared, so the file type bits in st_mode do not matter.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    // The group is checked only where that group exists on the machine.
    if (const group* operators = getgrnam("palvane"))
    {
        EXPECT_EQ(operators->gr_gid, st.st_gid);
    }
    // Beside it only the lock that saves take, the saving account's alone.
    EXPECT_EQ((std::vector<std::string>{"PalvaneConfig.ini", "PalvaneConfig.lock"}), FolderNames());
    ASSERT_EQ(0, stat((Folder() + "/PalvaneConfig.lock").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(SettingsFileTest, WriteThenReadGivesTheSettingsBack)
{
    const wxString longId(300, 'i');
    // The values hold "$", "%", "=", ";", "#", quotes, inner blanks, trailing backslashes,
    // multi-byte UTF-8 and the empty text. Each must come back unchanged, so none is expanded, cut
    // or taken as a comment.
    const std::vector<wxString> folders = {
        "\\\\server\\share\\spots",
        "C:\\Spots\\",
        wxString::FromUTF8("/srv/sp\xC3\xB6ts/\xE6\x97\xA5\xE6\x9C\xAC"),
        "",
        "$HOME/spots",
        "${HOME}/50%",
        "inner blank",
        "\"quoted\"",
        "key=value;#not a comment",
    };
    for (const wxString& folder : folders)
    {
        SCOPED_TRACE(folder.utf8_str().data());
        pvAppSettings a;
        wxString err;
        Init(a, err);
        a.SetLocalSpotFolder(folder);
        // A 300-character access id checks that values of that length are neither cut nor refused.
        a.SetAccessId(longId);
        a.SetIpcPortNumber(65534);
        a.SetWebProtocol(protocol_http);
        a.SetShareAuthMode(pvAppSettings::ExplicitCreds);
        a.SetShareCreds("DOMAIN", wxString::FromUTF8("j\xC3\xB6rg"), "", err);
        err.clear();
        ASSERT_EQ(pvOK, a.WriteConfigFile(err)) << err;

        pvAppSettings b;
        // Reading back now succeeds and adds nothing to err: none of these values causes a notice
        // or an error.
        ASSERT_EQ(pvOK, Init(b, err)) << err;
        EXPECT_EQ("", err);
        EXPECT_TRUE(b.bEq(a));
        EXPECT_EQ(folder, b.GetLocalSpotFolder());
        EXPECT_EQ(longId, b.GetAccessId());
        EXPECT_EQ(pvAppSettings::ExplicitCreds, b.GetShareAuthMode());
        EXPECT_EQ("DOMAIN", b.GetShareDomain());
        EXPECT_EQ(wxString::FromUTF8("j\xC3\xB6rg"), b.GetShareUsername());
    }
}

TEST_F(SettingsFileTest, ValuesNameEnvironmentVariables)
{
    // An EnvGuard given std::nullopt makes sure the variable is unset for the test and restores it
    // afterwards.
    pvtest::EnvGuard spot("PVTEST_SPOT", std::string("/data/spots"));
    pvtest::EnvGuard unset("PVTEST_NOT_SET", std::nullopt);
    const std::string longValue(400, 'v');
    pvtest::EnvGuard big("PVTEST_BIG", longValue);
    WriteConfig("local_spot_folder=%PVTEST_SPOT%/in\r\n"
                "access_id=%PVTEST_NOT_SET%\r\n"
                "ipc_port_number=1234\r\n"
                "web_protocol=http\r\n"
                "smb_user=$PVTEST_SPOT\r\n"
                "smb_domain=%PVTEST_BIG%\r\n");
    pvAppSettings s;
    wxString err;
    ASSERT_EQ(pvOK, Init(s, err)) << err;
    // %NAME% is replaced by the variable's value when it is set. An unset name is left as written,
    // the $NAME form is never expanded, and a 400-character value is inserted whole.
    EXPECT_EQ("/data/spots/in", s.GetLocalSpotFolder());
    EXPECT_EQ("%PVTEST_NOT_SET%", s.GetAccessId());
    EXPECT_EQ("$PVTEST_SPOT", s.GetShareUsername());
    EXPECT_EQ(longValue, s.GetShareDomain());
}

TEST_F(SettingsFileTest, MissingEntriesAreReportedInTheirOrder)
{
    // The access_id below "[group]" lies outside the top level, so all four required entries are
    // missing even though the share entries are present.
    WriteConfig("smb_auth_mode=explicit\r\nsmb_domain=DOM\r\nsmb_user=bob\r\n"
                "smb_password_b64=QUJD\r\n[group]\r\naccess_id=hidden\r\n");
    pvAppSettings s;
    s.SetAccessId("unchanged");
    wxString err;
    // The result of Initialize is not checked. The second read, with err preset, shows that the
    // messages are appended in the order folder, access id, port, protocol.
    Init(s, err);
    err = "earlier\n";
    ASSERT_EQ(pvERROR, s.ReadConfigFile(err));
    const std::string in = " in " + ConfigPath() + ": the entry is missing\n";
    EXPECT_EQ("earlier\nCould not read local_spot_folder" + in + "Could not read access_id" + in +
                  "Could not read ipc_port_number" + in + "Could not read web_protocol" + in,
              err.utf8_string());
    EXPECT_EQ("unchanged", s.GetAccessId()) << "an entry under a group is not at the top level";
    // The share entries are applied even though the read as a whole fails.
    EXPECT_EQ(pvAppSettings::ExplicitCreds, s.GetShareAuthMode());
    EXPECT_EQ("DOM", s.GetShareDomain());
    EXPECT_EQ("bob", s.GetShareUsername());
    wxString password;
    // The stored password bytes cannot be decrypted, so the getter fails with the message checked
    // on the next line.
    EXPECT_EQ(pvERROR, s.GetSharePasswordDecrypted(password, err));
    EXPECT_EQ("CryptUnprotectData failed", err);
}

TEST_F(SettingsFileTest, EntryValuesAreComparedExactly)
{
    WriteConfig("local_spot_folder=\r\naccess_id=abc\r\nipc_port_number=0\r\n"
                "web_protocol=HTTP\r\nsmb_auth_mode=Explicit\r\n");
    pvAppSettings s;
    // These values set before Initialize do not survive. The refused port ends at the default
    // 4243, not at 1234, and the protocol at https, not http.
    s.SetIpcPortNumber(1234);
    s.SetWebProtocol(protocol_http);
    s.SetLocalSpotFolder("before");
    wxString err;
    ASSERT_EQ(pvERROR, Init(s, err));
    EXPECT_EQ("Could not read ipc_port_number in " + ConfigPath() +
                  " (line 3): \"0\" is not a whole number from 1 to 65534\n",
              err.utf8_string());
    EXPECT_EQ(4243, s.GetIpcPortNumber());
    EXPECT_EQ(protocol_https, s.GetWebProtocol());
    EXPECT_EQ(pvAppSettings::Auto, s.GetShareAuthMode());
    // "local_spot_folder=" with nothing after it counts as present and gives an empty folder, not
    // the earlier "before".
    EXPECT_EQ("", s.GetLocalSpotFolder()) << "an empty value counts as present";
    EXPECT_EQ("abc", s.GetAccessId());
    // Unlike FromHashMap, the file reader matches values exactly. "HTTP" is neither http nor
    // https, so it produces a notice and HTTPS is used. "Explicit" leaves the mode at Auto with no
    // notice.
    EXPECT_EQ((std::vector<wxString>{"The value of web_protocol in " + pvtest::W(ConfigPath()) +
                                     " (line 4), \"HTTP\", is neither http nor https; https is "
                                     "used."}),
              pvtest::Texts(s.GetReadNotices()));
}

// A value is one line of text: a line of the file with a control character is refused, named
// with the file, its entry and its line, and not applied; what the other lines hold still is.
TEST_F(SettingsFileTest, ALineWithAControlCharacterIsRefusedAndNamed)
{
    // f_required is used by reference. In the last case, substr(30) drops its first 30 characters,
    // exactly "local_spot_folder=/srv/spots\r\n", so the indented variant takes that entry's
    // place.
    const std::string& good = f_required;
    struct Case
    {
        std::string file;
        std::string reason;
    };
    const std::string at = " in " + ConfigPath();
    const std::vector<Case> cases = {
        // A NUL that swallowed the line end after it, as a writer that ended texts there left it.
        {"local_spot_folder=/srv/spots\r\naccess_id=ADV" + std::string(1, '\0') +
             "ipc_port_number=4243\r\nweb_protocol=http\r\n",
         "Could not read access_id" + at +
             " (line 2): its value holds a control character (U+0000, NUL); a value is one line "
             "of text\nCould not read ipc_port_number" +
             at + ": the entry is missing\n"},
        {"local_spot_folder=/srv/\x1b[2Jspots\r\naccess_id=CODE\r\nipc_port_number=4243\r\n"
         "web_protocol=http\r\n",
         "Could not read local_spot_folder" + at +
             " (line 1): its value holds a control character (U+001B, ESC); a value is one line "
             "of text\n"},
        // The file's own escapes make line breaks as well.
        {good + "smb_user=bob\\nExecStart=x\r\n",
         "Could not read smb_user" + at +
             " (line 5): its value holds a control character (U+000A, line feed); a value is one "
             "line of text\n"},
        {good + "junk\x7f\r\n",
         "Could not read " + ConfigPath() +
             " (line 5): the line holds a control character (U+007F, DEL); a value is one line "
             "of text\n"},
        {good + "smb_domain=DOM\t\r\n",
         "Could not read smb_domain" + at +
             " (line 5): its value holds a control character (U+0009, tab); a value is one line "
             "of text\n"},
        // Comments are free text; blanks and tabs around "=" are no part of a value.
        {"; a comment with \x1b in it\r\n\tlocal_spot_folder\t= /srv/spots\r\n" + good.substr(30),
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        WriteConfig(c.file);
        pvAppSettings s;
        s.SetAccessId("before");
        wxString err;
        // An empty reason means the file must be accepted, so the result and err are checked in
        // both directions by the same loop.
        EXPECT_EQ(c.reason.empty() ? pvOK : pvERROR, Init(s, err));
        EXPECT_EQ(c.reason, err.utf8_string());
        EXPECT_FALSE(s.GetAccessId().Contains("ADV")) << "a refused value is not applied";
        // pvWhyNoSettingValue must find nothing wrong with any value the object holds. A read
        // never leaves a value that a later save would refuse.
        for (const wxString& value :
             {s.GetLocalSpotFolder(), s.GetAccessId(), s.GetShareUsername(), s.GetShareDomain()})
            EXPECT_TRUE(pvWhyNoSettingValue(value).empty()) << value;
    }
}

// A blank at either end of a value is no part of it, and a web_protocol that is neither http
// nor https is HTTPS: each said once, with the file, the line and what is used instead; never
// the access code.
TEST_F(SettingsFileTest, BlanksAtTheEndsAndAnUnknownProtocolAreSaidWithWhatIsUsed)
{
    // The quotes around " bob" are removed first, and then its leading blank is trimmed. access_id
    // is trimmed like the rest, but its notice never quotes the value.
    WriteConfig("local_spot_folder=/srv/spots \r\naccess_id=SECRETCODE \r\n"
                "ipc_port_number=42043 \r\nweb_protocol=http \r\nsmb_user=\" bob\"\r\n");
    pvAppSettings s;
    wxString err;
    ASSERT_EQ(pvOK, Init(s, err)) << err;
    EXPECT_EQ("/srv/spots", s.GetLocalSpotFolder());
    EXPECT_EQ("SECRETCODE", s.GetAccessId());
    EXPECT_EQ(42043, s.GetIpcPortNumber());
    EXPECT_EQ(protocol_http, s.GetWebProtocol());
    EXPECT_EQ("bob", s.GetShareUsername());
    const wxString file = pvtest::W(ConfigPath());
    EXPECT_EQ((std::vector<wxString>{
                  "The value of local_spot_folder in " + file +
                      " (line 1), \"/srv/spots \", ends with a blank; \"/srv/spots\" is used.",
                  "The value of access_id in " + file +
                      " (line 2) ends with a blank; it is used without it.",
                  "The value of ipc_port_number in " + file +
                      " (line 3), \"42043 \", ends with a blank; \"42043\" is used.",
                  "The value of web_protocol in " + file +
                      " (line 4), \"http \", ends with a blank; \"http\" is used.",
                  "The value of smb_user in " + file +
                      " (line 5), \" bob\", begins with a blank; \"bob\" is used."}),
              pvtest::Texts(s.GetReadNotices()));

    WriteConfig("local_spot_folder=/srv/spots\r\naccess_id=x\r\nipc_port_number=42043\r\n"
                "web_protocol=ftp\r\n");
    err.clear();
    // A second read on the same object replaces the earlier notices: only the protocol notice of
    // this read remains.
    ASSERT_EQ(pvOK, s.ReadConfigFile(err)) << err;
    EXPECT_EQ(protocol_https, s.GetWebProtocol());
    EXPECT_EQ((std::vector<wxString>{"The value of web_protocol in " + file +
                                     " (line 4), \"ftp\", is neither http nor https; https is "
                                     "used."}),
              pvtest::Texts(s.GetReadNotices()));
}

// What is not a line of text without blanks at its ends is never written: the file stays as it
// was, byte for byte.
// A line ends at CR LF, LF or CR alone, as the earlier release read it, and a save changes only
// the line of the entry it writes: every other byte and every line's end stay as they were.
TEST_F(SettingsFileTest, EveryKindOfLineEndIsReadAndKeptByASave)
{
    struct Case
    {
        const char* what;
        std::string file;
        std::string saved; // after access_id and smb_user are saved
    };
    const Case cases[] = {
        {"CR alone",
         "; old\rlocal_spot_folder=/srv/spots\raccess_id=CODE\ripc_port_number=4243\r"
         "web_protocol=http\r",
         "; old\rlocal_spot_folder=/srv/spots\raccess_id=NEW\ripc_port_number=4243\r"
         "web_protocol=http\rsmb_user=ops\r"},
        {"mixed, the last line without an end",
         "\xef\xbb\xbf; \xc3\xa9missions\r\nlocal_spot_folder=/srv/\xc3\xa9missions\n"
         "access_id=CODE\ripc_port_number=4243\r\n\r\nweb_protocol=http",
         "\xef\xbb\xbf; \xc3\xa9missions\r\nlocal_spot_folder=/srv/\xc3\xa9missions\n"
         "access_id=NEW\ripc_port_number=4243\r\n\r\nweb_protocol=http\r\nsmb_user=ops\r\n"},
        {"LF, an entry under a group after them",
         "local_spot_folder=/srv/spots\naccess_id=CODE\nipc_port_number=4243\nweb_protocol=http\n"
         "\n[other]\nsmb_user=not-this\n",
         "local_spot_folder=/srv/spots\naccess_id=NEW\nipc_port_number=4243\nweb_protocol=http\n"
         "smb_user=ops\n\n[other]\nsmb_user=not-this\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        WriteConfig(c.file);
        pvAppSettings s;
        wxString err;
        ASSERT_EQ(pvOK, Init(s, err)) << err;
        // Either folder is accepted because the mixed case uses a different folder name from the
        // other two.
        EXPECT_TRUE(s.GetLocalSpotFolder() == "/srv/spots" ||
                    s.GetLocalSpotFolder() == wxString::FromUTF8("/srv/\xc3\xa9missions"))
            << s.GetLocalSpotFolder();
        EXPECT_EQ("CODE", s.GetAccessId());
        EXPECT_EQ(protocol_http, s.GetWebProtocol());
        EXPECT_EQ("", s.GetShareUsername());
        s.SetAccessId("NEW");
        // The domain is empty and only smb_user is in the saved keys, so no smb_domain line is
        // written.
        s.SetShareCreds("", "ops", "", err);
        ASSERT_EQ(pvOK, s.SaveConfigEntries(Keys("access_id,smb_user"), err)) << err;
        // The new smb_user line follows the last top-level entry and uses the examples' line end.
        // In the mixed case the unterminated last line first gets CR LF. In the LF case the new
        // line goes before the blank line and the [other] group, not at the end of the file.
        EXPECT_EQ(c.saved, pvtest::ReadFile(ConfigPath()));
    }
}

// A byte that is not UTF-8, wherever it stands, refuses the file with its line; the file is
// read in no other encoding, and a save leaves it byte for byte.
TEST_F(SettingsFileTest, AByteThatIsNotUtf8IsNamedWithItsLineAndTheFileIsLeftAsItIs)
{
    struct Case
    {
        std::string file;
        size_t line;
        const char* byte;
    };
    // Each case gives the first byte that is not valid UTF-8 and the number of the line that holds
    // it. CR alone, LF, a truncated sequence, a two-byte mark at the start and an overlong
    // sequence are all counted.
    const Case cases[] = {
        {"local_spot_folder=/srv/spots\r\naccess_id=CODE\r\n; \xe9missions\r\n"
         "ipc_port_number=4243\r\nweb_protocol=http\r\n",
         3, "0xE9"},
        {"local_spot_folder=/srv/\xe9missions\rCODE\r", 1, "0xE9"},
        {"access_id=CODE\nipc_port_number=4243\nlocal_spot_folder=/srv/\xc3\n", 3, "0xC3"},
        {"\xff\xfel\0o\0c\0", 1, "0xFF"},
        {f_required + "; overlong \xc0\xaf\r\n", 5, "0xC0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        WriteConfig(c.file);
        pvAppSettings s;
        wxString err;
        EXPECT_EQ(pvERROR, Init(s, err));
        const std::string named = "The configuration file " + ConfigPath() +
                                  wxString::Format(" (line %zu)", c.line).utf8_string() +
                                  " is not UTF-8 text: the byte " + c.byte +
                                  " there is no UTF-8 character; the file is read as UTF-8 only, "
                                  "so correct that line";
        EXPECT_EQ(named + "\n", err.utf8_string());
        // A refused file applies nothing, not even the entries that stand before the bad byte.
        EXPECT_EQ("", s.GetAccessId());
        s.SetAccessId("NEW");
        err.clear();
        // A save is refused with the same text plus " first", so the file is never rewritten
        // around bytes it could not read.
        EXPECT_EQ(pvERROR, s.SaveConfigEntries(Keys("access_id"), err));
        EXPECT_EQ("Could not save data to config file: " + named + " first", err.utf8_string());
        EXPECT_EQ(c.file, pvtest::ReadFile(ConfigPath()));
    }
}

// Keys are matched whatever their case: a slip is named on the line that holds it, and a key
// given twice is named with both lines, the later one used.
TEST_F(SettingsFileTest, SlipsAreNamedOnTheirOwnLineAndAKeyGivenTwiceWithBoth)
{
    WriteConfig("; settings\r\nlocal_spot_folder=/srv/spots\r\naccess_id=CODE\r\n"
                "web_protocol=http\r\n\r\nIPC_Port_Number=99999\r\n");
    pvAppSettings s;
    wxString err;
    EXPECT_EQ(pvERROR, Init(s, err));
    EXPECT_EQ("Could not read ipc_port_number in " + ConfigPath() +
                  " (line 6): \"99999\" is not a whole number from 1 to 65534\n",
              err.utf8_string());

    WriteConfig("local_spot_folder=/srv/spots\r\nAccess_ID=FIRST\r\nipc_port_number=4243\r\n"
                "web_protocol=http\r\naccess_id=SECOND\r\nWeb_Protocol=https \r\n");
    pvAppSettings twice;
    err.clear();
    std::vector<wxString> raw;
    {
        // The capture ends with this block, so only messages logged by Initialize are collected.
        pvtest::CapturingLog capture;
        ASSERT_EQ(pvOK, Init(twice, err)) << err;
        raw = capture.Messages();
    }
    EXPECT_TRUE(raw.empty()) << "no raw warning of the toolkit";
    EXPECT_EQ("SECOND", twice.GetAccessId());
    EXPECT_EQ(protocol_https, twice.GetWebProtocol());
    EXPECT_EQ((std::vector<wxString>{
                  "The configuration file " + wxString::FromUTF8(ConfigPath()) +
                      " gives access_id more than once, on lines 2 and 5; line 5 is used.",
                  "The configuration file " + wxString::FromUTF8(ConfigPath()) +
                      " gives web_protocol more than once, on lines 4 and 6; line 6 is used.",
                  "The value of web_protocol in " + wxString::FromUTF8(ConfigPath()) +
                      " (line 6), \"https \", ends with a blank; \"https\" is used."}),
              pvtest::Texts(twice.GetReadNotices()));
    // A save writes the line that holds.
    twice.SetAccessId("THIRD");
    ASSERT_EQ(pvOK, twice.SaveConfigEntries(Keys("access_id"), err)) << err;
    EXPECT_EQ("local_spot_folder=/srv/spots\r\nAccess_ID=FIRST\r\nipc_port_number=4243\r\n"
              "web_protocol=http\r\naccess_id=THIRD\r\nWeb_Protocol=https \r\n",
              pvtest::ReadFile(ConfigPath()));
}

// Lines an admin appends by hand, taking no lock, while the program saves again and again are
// all kept: a save that finds the file changed just before its rename merges again.
TEST_F(SettingsFileTest, LinesAppendedByHandDuringManySavesAreKept)
{
    WriteConfig(f_required);
    pvAppSettings s;
    wxString err;
    ASSERT_EQ(pvOK, Init(s, err)) << err;
    // 300 appends about 2 ms apart take roughly 600 ms. At least 200 saves run, and saving
    // continues while appends remain, so the two overlap.
    constexpr int appended = 300;
    constexpr int saves = 200;
    std::atomic<bool> appending{true};
    std::thread admin(
        [&]
        {
            // Spread over the saves: a line about every other millisecond.
            for (int i = 0; i < appended; ++i)
            {
                const std::string line = "; note " + std::to_string(i) + "\r\n";
                // O_APPEND with no lock stands for a hand edit that ignores the save lock. Each
                // write adds one whole note line at the end of the file.
                const int fd = open(ConfigPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                EXPECT_LE(0, fd) << strerror(errno);
                EXPECT_EQ(static_cast<ssize_t>(line.size()), write(fd, line.data(), line.size()));
                close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            appending = false;
        });
    bool ok = true;
    int saved = 0;
    // The loop stops at the first failed save. saved counts every attempt, so the last access id
    // written is code(saved - 1).
    for (; ok && (saved < saves || appending); ++saved)
    {
        s.SetAccessId(wxString::Format("code%d", saved));
        ok = s.SaveConfigEntries(Keys("access_id"), err) == pvOK;
    }
    admin.join();
    EXPECT_TRUE(ok) << err;
    const std::string file = pvtest::ReadFile(ConfigPath());
    for (int i = 0; i < appended; ++i)
        EXPECT_NE(std::string::npos, file.find("; note " + std::to_string(i) + "\r\n")) << i;
    EXPECT_NE(std::string::npos,
              file.find(wxString::Format("access_id=code%d\r\n", saved - 1).utf8_string()));
}

// The same change, asked again after a save failed, is saved: the object took nothing of it.
TEST_F(SettingsFileTest, ApplyAndSaveChangesMemoryOnlyOnceTheFileHoldsIt)
{
    WriteConfig(f_required);
    pvAppSettings s;
    wxString err;
    ASSERT_EQ(pvOK, Init(s, err)) << err;
    pvHashMap h;
    h["access_id"] = "NEWCODE";
    h["web_protocol"] = "https";
    wxArrayString changed;
    {
        pvSettingsSave save;
        // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond
        // the limit fails with EFBIG and the save can report it.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        // 16 bytes is less than the required entries alone, so writing the new file fails.
        LimitGuard limit(RLIMIT_FSIZE, 16);
        EXPECT_EQ(pvERROR, s.ApplyAndSave(h, changed, save, err));
        std::signal(SIGXFSZ, previous);
    }
    // The changed list names both keys even though the save failed.
    EXPECT_EQ((std::vector<wxString>{"access_id", "web_protocol"}), pvtest::Texts(changed));
    // Memory keeps the old access id and protocol and the file its old bytes, so the same map can
    // be applied again below.
    EXPECT_EQ("CODE", s.GetAccessId());
    EXPECT_EQ(protocol_http, s.GetWebProtocol());
    EXPECT_EQ(f_required, pvtest::ReadFile(ConfigPath()));
    pvSettingsSave save;
    err.clear();
    ASSERT_EQ(pvOK, s.ApplyAndSave(h, changed, save, err)) << err;
    EXPECT_EQ((std::vector<wxString>{"access_id", "web_protocol"}), pvtest::Texts(changed));
    EXPECT_EQ("NEWCODE", s.GetAccessId());
    EXPECT_EQ(protocol_https, s.GetWebProtocol());
    EXPECT_EQ("local_spot_folder=/srv/spots\r\naccess_id=NEWCODE\r\nipc_port_number=4243\r\n"
              "web_protocol=https\r\n",
              pvtest::ReadFile(ConfigPath()));
}

TEST_F(SettingsFileTest, AValueTheFileCannotKeepIsNotWritten)
{
    const std::string& before = f_required;
    struct Case
    {
        std::function<void(pvAppSettings&)> change;
        const char* key;
        std::string why;
    };
    const std::vector<Case> cases = {
        {[](pvAppSettings& s) { s.SetAccessId(wxString::FromUTF8("ADV\0tail", 8)); }, "access_id",
         "Could not write string for access_id: its value holds a control character (U+0000, "
         "NUL); the configuration file was not changed\n"},
        {[](pvAppSettings& s) { s.SetLocalSpotFolder("/srv/\x1b[2J"); }, "local_spot_folder",
         "Could not write string for local_spot_folder: its value holds a control character "
         "(U+001B, ESC); the configuration file was not changed\n"},
        {[](pvAppSettings& s) { s.SetLocalSpotFolder("/srv/spots "); }, "local_spot_folder",
         "Could not write string for local_spot_folder: its value ends with a blank; the "
         "configuration file was not changed\n"},
        {[](pvAppSettings& s)
         {
             wxString ignored;
             // The error text of SetShareCreds is ignored here; only the later save must refuse
             // the domain.
             s.SetShareCreds("DOM\nsmb_auth_mode=auto", "bob", "", ignored);
         },
         "smb_domain",
         "Could not write smb_domain: its value holds a control character (U+000A, line feed); "
         "the configuration file was not changed\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        WriteConfig(before);
        pvAppSettings s;
        wxString err;
        ASSERT_EQ(pvOK, Init(s, err)) << err;
        c.change(s);
        // The refusal names the key and its reason. Share keys use the shorter "Could not write"
        // form, and the file keeps its bytes.
        EXPECT_EQ(pvERROR, s.SaveConfigEntries(Keys(c.key), err));
        EXPECT_EQ(c.why, err.utf8_string());
        EXPECT_EQ(before, pvtest::ReadFile(ConfigPath()));
    }
}

// A save starts from the file as it stands and changes only the entries asked for: what an
// admin or another process wrote since this object read the file (a share account, a hand
// edit, a comment, an entry of no setting) stays, and is told as changed elsewhere.
TEST_F(SettingsFileTest, ASaveChangesOnlyTheEntriesAskedForAndKeepsTheRest)
{
    WriteConfig("; written by hand\r\nlocal_spot_folder=%PVTEST_SPOT%/in\r\naccess_id=OLD\r\n"
                "ipc_port_number=4243\r\nweb_protocol=http\r\n");
    // The variable is set before Initialize reads the file, so the folder is expanded in memory.
    // The file keeps the literal %PVTEST_SPOT%/in after the save below.
    pvtest::EnvGuard spot("PVTEST_SPOT", std::string("/data/spots"));
    pvAppSettings service;
    wxString err;
    ASSERT_EQ(pvOK, Init(service, err)) << err;

    // Meanwhile another process stores a share account, and an admin edits a folder by hand.
    {
        pvAppSettings other;
        ASSERT_EQ(pvOK, Init(other, err)) << err;
        other.SetShareAuthMode(pvAppSettings::ExplicitCreds);
        other.SetShareCreds("DOM", "opshare", "", err);
        ASSERT_EQ(pvOK, other.SaveConfigEntries(Keys("smb_auth_mode,smb_domain,smb_user"), err))
            << err;
    }
    std::string file = pvtest::ReadFile(ConfigPath());
    // 13 is the length of "access_id=OLD". The hand edit adds an "extra" entry right after it.
    file.replace(file.find("access_id=OLD"), 13, "access_id=OLD\r\nextra=kept");
    // 20 is the length of "ipc_port_number=4243", so only the port digits change.
    file.replace(file.find("ipc_port_number=4243"), 20, "ipc_port_number=4244");
    pvtest::WriteFile(ConfigPath(), file);

    service.SetAccessId("NEW");
    wxArrayString elsewhere;
    // The saved file equals the hand-edited file with only the access id changed. elsewhere lists
    // the settings that differ from what this object read, in key order. "extra" is absent because
    // it is not a setting.
    ASSERT_EQ(pvOK, service.SaveConfigEntries(Keys("access_id"), err, &elsewhere)) << err;
    file.replace(file.find("access_id=OLD"), 13, "access_id=NEW");
    EXPECT_EQ(file, pvtest::ReadFile(ConfigPath()));
    EXPECT_EQ((std::vector<wxString>{"ipc_port_number", "smb_auth_mode", "smb_domain", "smb_user"}),
              pvtest::Texts(elsewhere));

    pvAppSettings after;
    ASSERT_EQ(pvOK, Init(after, err)) << err;
    EXPECT_EQ("/data/spots/in", after.GetLocalSpotFolder());
    EXPECT_EQ("NEW", after.GetAccessId());
    EXPECT_EQ(4244, after.GetIpcPortNumber());
    EXPECT_EQ(pvAppSettings::ExplicitCreds, after.GetShareAuthMode());
    EXPECT_EQ("opshare", after.GetShareUsername());

    // A required entry the file lost is written again from what is in force; the rest stays.
    file = pvtest::ReadFile(ConfigPath());
    // 19 is the length of "web_protocol=http\r\n", so the whole required line is removed.
    file.erase(file.find("web_protocol=http\r\n"), 19);
    pvtest::WriteFile(ConfigPath(), file);
    service.SetLocalSpotFolder("/srv/other");
    ASSERT_EQ(pvOK, service.SaveConfigEntries(Keys("local_spot_folder"), err)) << err;
    const std::string saved = pvtest::ReadFile(ConfigPath());
    // The removed protocol line is written back from the value in force. The share user and the
    // "extra" entry stay.
    EXPECT_NE(std::string::npos, saved.find("local_spot_folder=/srv/other\r\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("web_protocol=http\r\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("smb_user=opshare\r\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("extra=kept\r\n")) << saved;

    // A file that holds a control character is not rewritten: what it says is unclear.
    pvtest::WriteFile(ConfigPath(), saved + "junk=\x1b\r\n");
    err.clear();
    EXPECT_EQ(pvERROR, service.SaveConfigEntries(Keys("access_id"), err));
    EXPECT_EQ("Could not save data to config file: the configuration file " + ConfigPath() +
                  " (line 10) holds a control character (U+001B, ESC); correct it first",
              err.utf8_string());
    EXPECT_EQ(saved + "junk=\x1b\r\n", pvtest::ReadFile(ConfigPath()));
}

// Two processes that save different entries at the same time lose neither: each save starts
// from what the one before it left.
TEST_F(SettingsFileTest, SavesOfTwoProcessesAtOnceLoseNothing)
{
    WriteConfig(f_required);
    constexpr int rounds = 40;
    // Both processes run the same loop on objects of their own. The child saves only smb_user and
    // the parent only access_id, so a lost update shows as a stale final value.
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    const bool inChild = child == 0;
    pvAppSettings s;
    wxString err;
    bool ok = Init(s, err) == pvOK;
    for (int i = 0; ok && i < rounds; ++i)
    {
        if (inChild)
        {
            s.SetShareCreds("DOM", wxString::Format("child%d", i), "", err);
            ok = s.SaveConfigEntries(Keys("smb_user"), err) == pvOK;
        }
        else
        {
            s.SetAccessId(wxString::Format("parent%d", i));
            ok = s.SaveConfigEntries(Keys("access_id"), err) == pvOK;
        }
    }
    if (inChild)
        _exit(ok ? 0 : 1);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(ok) << err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string file = pvtest::ReadFile(ConfigPath());
    EXPECT_NE(std::string::npos,
              file.find(wxString::Format("access_id=parent%d\r\n", rounds - 1).utf8_string()))
        << file;
    EXPECT_NE(std::string::npos,
              file.find(wxString::Format("smb_user=child%d\r\n", rounds - 1).utf8_string()))
        << file;
}

TEST_F(SettingsFileTest, FailedSaveKeepsThePreviousFile)
{
    enum class Failure
    {
        DiskFull,    // the new file cannot be written whole
        NoHandles,   // the new file cannot be created
        NameIsFolder // the new file cannot take the name
    };
    for (Failure failure : {Failure::DiskFull, Failure::NoHandles, Failure::NameIsFolder})
    {
        SCOPED_TRACE(static_cast<int>(failure));
        // Each failure starts from an empty settings folder, so the file written just below is the
        // only one there.
        fs::remove_all(Folder());
        pvAppSettings s;
        wxString err;
        Init(s, err);
        s.SetAccessId("first");
        ASSERT_EQ(pvOK, s.WriteConfigFile(err)) << err;
        std::string target = ConfigPath();
        if (failure == Failure::NameIsFolder)
        {
            target = Folder() + "/folder.ini";
            // The directory holds a file, so renaming the new configuration onto that name fails,
            // and the directory's content must survive.
            fs::create_directories(target);
            pvtest::WriteFile(target + "/inside", "kept");
            pvHashMap h;
            h["config_file_name"] = wxString::FromUTF8(target.c_str());
            ASSERT_EQ(pvOK, s.FromHashMap(h, err));
        }
        const std::vector<std::string> namesBefore = FolderNames();
        const std::string before = pvtest::ReadFile(ConfigPath());
        // 5000 characters make the new file far larger than the 64-byte size limit of the first
        // case.
        s.SetAccessId(wxString(5000, 's'));

        err = "earlier\n";
        int result = pvOK;
        if (failure == Failure::DiskFull)
        {
            const auto previous = std::signal(SIGXFSZ, SIG_IGN);
            LimitGuard limit(RLIMIT_FSIZE, 64);
            result = s.WriteConfigFile(err);
            std::signal(SIGXFSZ, previous);
        }
        else if (failure == Failure::NoHandles)
        {
            // dup returns the lowest free descriptor. A soft RLIMIT_NOFILE equal to that number
            // refuses every new descriptor, since a descriptor must be below the limit.
            const int lowest = dup(0); // every descriptor from here on is refused
            close(lowest);
            LimitGuard limit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest));
            result = s.WriteConfigFile(err);
        }
        else
            result = s.WriteConfigFile(err);

        EXPECT_EQ(pvERROR, result);
        // Each failure is appended after the earlier text, and the reason starts with the error
        // number in parentheses.
        EXPECT_TRUE(err.StartsWith("earlier\nCould not save data to config file: (")) << err;
        EXPECT_EQ(before, pvtest::ReadFile(ConfigPath()));
        EXPECT_NE(std::string::npos, before.find("access_id=first\r\n"));
        // The folder holds the same names as before, so every failed save removed its temporary
        // file.
        EXPECT_EQ(namesBefore, FolderNames()) << "no temporary file left behind";
        if (failure == Failure::NameIsFolder)
        {
            EXPECT_EQ("kept", pvtest::ReadFile(target + "/inside"));
        }
    }
}

TEST_F(SettingsFileTest, SaveReplacesTheModeOfAnOlderFile)
{
    WriteConfig("access_id=old\r\n");
    // The old file is readable and writable by everyone. A save must end with 0640 whatever mode
    // it found.
    ASSERT_EQ(0, chmod(ConfigPath().c_str(), 0666));
    pvAppSettings s;
    wxString err;
    Init(s, err);
    ASSERT_EQ(pvOK, s.WriteConfigFile(err)) << err;
    struct stat st;
    ASSERT_EQ(0, stat(ConfigPath().c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(SettingsFileTest, WriteFailsWhenTheFolderCannotBeMade)
{
    pvtest::WriteFile(m_root.File("blocker"), "a file where a folder should be");
    pvAppSettings s;
    pvHashMap h;
    // The path runs through a regular file, so the folder cannot be created under it.
    h["config_file_name"] = wxString::FromUTF8(m_root.File("blocker/sub/PalvaneConfig.ini"));
    wxString err = "earlier";
    ASSERT_EQ(pvOK, s.FromHashMap(h, err));
    ASSERT_EQ(pvERROR, s.WriteConfigFile(err));
    // Here err starts with the message instead of keeping "earlier", so this failure replaces err
    // rather than appending to it.
    EXPECT_TRUE(err.StartsWith("Could not save config file:\n")) << err;
    EXPECT_EQ("a file where a folder should be", pvtest::ReadFile(m_root.File("blocker")));
}

// A settings folder gone since the start is made again only on a safe way, and given the
// operators' group as at the start; elsewhere nothing is made and the save fails with why.
TEST_F(SettingsFileTest, WriteMakesAMissingSettingsFolderOnlyOnASafeWay)
{
    struct Case
    {
        const char* what;
        mode_t above; // the mode of $ALLUSERSPROFILE
        bool saved;
    };
    // With mode 0755 the way to the folder can be written by no other account, so the folder may
    // be made again. With 0777 and no sticky bit it must not be.
    for (const Case& c : {Case{"writable by root alone", 0755, true},
                          Case{"every account may write above it", 0777, false}})
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(Folder());
        pvAppSettings s;
        wxString err;
        // Initialize creates the folder and reports the missing file. The folder is then removed
        // again to stand for one that vanished after the start.
        ASSERT_EQ(pvNOT_FOUND, Init(s, err)) << err; // no configuration yet
        fs::remove_all(Folder());
        const std::string above = m_root.File("all");
        ASSERT_EQ(0, chmod(above.c_str(), c.above));
        s.SetAccessId("saved");
        err = "earlier\n";
        const int result = s.WriteConfigFile(err);
        // The mode is restored before any assertion, so a failed check cannot leave the shared
        // root open to every account.
        ASSERT_EQ(0, chmod(above.c_str(), 0755));
        struct stat st;
        if (!c.saved)
        {
            EXPECT_EQ(pvERROR, result);
            EXPECT_EQ("earlier\nCould not save data to config file: (13) Permission denied\n"
                      "The data folder " +
                          Folder() + " is not used: the way to it passes through " + above +
                          ", which every account may write and which has no sticky bit, so "
                          "another account could replace what the service keeps there; " +
                          above +
                          " belongs to root with mode 0777: make it writable by no other "
                          "account, or set the sticky bit",
                      err.utf8_string());
            // In the refused case nothing is created at the folder's path, not even an empty
            // folder.
            EXPECT_NE(0, lstat(Folder().c_str(), &st));
            continue;
        }
        ASSERT_EQ(pvOK, result) << err;
        EXPECT_NE(std::string::npos, pvtest::ReadFile(ConfigPath()).find("access_id=saved\r\n"));
        ASSERT_EQ(0, lstat(Folder().c_str(), &st));
        const group* operators = getgrnam("palvane");
        if (geteuid() == 0 && operators)
        {
            EXPECT_EQ(0750u, st.st_mode & 07777);
            EXPECT_EQ(operators->gr_gid, st.st_gid);
        }
    }
}

TEST_F(SettingsFileTest, StoredShareCredentialsSurviveASave)
{
    // The password mixes non-ASCII characters, "$" and "%". None of them may be expanded or lost
    // on the way through the file.
    const wxString password = wxString::FromUTF8("p\xC3\xA4$$ %w\xC3\xB6rd");
    {
        pvAppSettings s;
        wxString err;
        Init(s, err);
        s.SetShareAuthMode(pvAppSettings::ExplicitCreds);
        err.clear();
        s.SetShareCreds("DOM", "svc", password, err);
        ASSERT_EQ("", err);
        ASSERT_EQ(pvOK, s.WriteConfigFile(err)) << err;
    }
    const std::string file = pvtest::ReadFile(ConfigPath());
    // The password's plain bytes must not appear in the file.
    EXPECT_EQ(std::string::npos, file.find("p\xC3\xA4$$")) << "the password is stored protected";
    EXPECT_NE(std::string::npos, file.find("smb_auth_mode=explicit\r\n"));

    pvAppSettings s;
    wxString err;
    ASSERT_EQ(pvOK, Init(s, err)) << err;
    wxString plain;
    ASSERT_EQ(pvOK, s.GetSharePasswordDecrypted(plain, err)) << err;
    EXPECT_EQ(password, plain);

    // Saving again writes the stored form back unchanged; an empty password clears it.
    ASSERT_EQ(pvOK, s.WriteConfigFile(err));
    // Saving the read-back settings gives a byte-identical file, so the stored password form is
    // written back as read.
    EXPECT_EQ(file, pvtest::ReadFile(ConfigPath()));
    s.SetShareCreds("DOM", "svc", "", err);
    // The output starts as "x" so the test can see that clearing the credentials makes the getter
    // return an empty password.
    plain = "x";
    EXPECT_EQ(pvOK, s.GetSharePasswordDecrypted(plain, err));
    EXPECT_EQ("", plain);
}

TEST_F(SettingsFileTest, InitializeGivesTheFolderToTheOperatorsGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files to root and a group needs root";
    // The helper makes sure the operators' group exists before its id is looked up.
    pvtest::EnsurePalvaneGroup();
    const group* operators = getgrnam("palvane");
    ASSERT_NE(nullptr, operators);
    const gid_t gid = operators->gr_gid;

    // A folder, a file and a key of root's left with a wrong group and bits are repaired as
    // well. (A folder of another account's, or one another account may write, is refused, and
    // so is another account's file in it: see below.)
    fs::create_directories(Folder());
    WriteConfig(
        "local_spot_folder=/srv\r\naccess_id=x\r\nipc_port_number=4243\r\nweb_protocol=https\r\n");
    const std::string key = Folder() + "/machine.key";
    pvtest::WriteFile(key, std::string(32, 'k'));
    // Folder, file and key all start with group 1234 and loose modes. Initialize must change them
    // to root's ownership with the modes listed below.
    ASSERT_EQ(0, chown(Folder().c_str(), 0, 1234));
    ASSERT_EQ(0, chmod(Folder().c_str(), 0755));
    for (const std::string& path : {ConfigPath(), key})
    {
        ASSERT_EQ(0, chown(path.c_str(), 0, 1234));
        ASSERT_EQ(0, chmod(path.c_str(), 0777));
    }
    pvAppSettings s;
    wxString err;
    ASSERT_EQ(pvOK, Init(s, err)) << err;

    struct Case
    {
        std::string path;
        gid_t gid;
        unsigned mode;
    };
    // The folder and file go to the operators' group with 0750 and 0640. The key goes to group 0
    // with 0600, readable by root alone.
    for (const Case& c :
         {Case{Folder(), gid, 0750}, Case{ConfigPath(), gid, 0640}, Case{key, 0, 0600}})
    {
        struct stat st;
        ASSERT_EQ(0, lstat(c.path.c_str(), &st)) << c.path;
        EXPECT_EQ(0u, st.st_uid) << c.path;
        EXPECT_EQ(c.gid, st.st_gid) << c.path;
        EXPECT_EQ(c.mode, st.st_mode & 07777) << c.path;
    }

    // A symbolic link in place of the configuration is never followed.
    const std::string elsewhere = m_root.File("elsewhere.ini");
    pvtest::WriteFile(elsewhere, "x");
    ASSERT_EQ(0, chmod(elsewhere.c_str(), 0604));
    ASSERT_EQ(0, unlink(ConfigPath().c_str()));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), ConfigPath().c_str()));
    // With a symbolic link at the configuration's name, the call fails. The target's mode 0604 and
    // group 0 stay as the test set them.
    EXPECT_EQ(pvERROR, pvSetAppDataFolderAccess(err));
    struct stat st;
    ASSERT_EQ(0, stat(elsewhere.c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_gid);

    // Nor is another account's file in its place, nor a file with a second name, changed.
    ASSERT_EQ(0, unlink(ConfigPath().c_str()));
    for (const bool secondName : {false, true})
    {
        SCOPED_TRACE(secondName ? "a file with a second name" : "another account's file");
        // The result is ignored because the name was already removed before the first round.
        unlink(ConfigPath().c_str());
        if (secondName)
        {
            // A hard link gives the file a second name, so its link count of 2 is refused. The
            // owner root and mode 0604 come from the target.
            ASSERT_EQ(0, link(elsewhere.c_str(), ConfigPath().c_str()));
        }
        else
        {
            pvtest::WriteFile(ConfigPath(), "theirs");
            ASSERT_EQ(0, chown(ConfigPath().c_str(), 1234, 1234));
            ASSERT_EQ(0, chmod(ConfigPath().c_str(), 0666));
        }
        err.clear();
        EXPECT_EQ(pvERROR, pvSetAppDataFolderAccess(err));
        // Each refusal names the file, its owner and mode, and the reason: a second name, or an
        // owner that is not root.
        EXPECT_NE(err.Find(wxString::FromUTF8(ConfigPath().c_str()) +
                           (secondName ? " belongs to root with mode 0604 and has 2 names"
                                       : " belongs to 1234 with mode 0666, neither root")),
                  wxNOT_FOUND)
            << err;
        ASSERT_EQ(0, stat(ConfigPath().c_str(), &st));
        EXPECT_EQ(secondName ? 0u : 1234u, st.st_uid);
        EXPECT_EQ(secondName ? 0604u : 0666u, st.st_mode & 07777);
        EXPECT_EQ(secondName ? 0u : 1234u, st.st_gid);
    }
}

// An operator's program (not root) reads the settings in root's folder and keeps its own data
// in a folder of its own account: neither is refused for belonging to root or to itself.
TEST(SettingsAsOperator, AnotherAccountReadsRootsSettingsAndUsesItsOwnDataFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another account";
    pvtest::TempDir root;
    // The temporary root is made traversable so the child, running under another account, can
    // reach the settings folder.
    ASSERT_EQ(0, chmod(root.Path().c_str(), 0755));
    const std::string settings = root.File("all/PalvaneApp");
    fs::create_directories(settings);
    pvtest::WriteFile(settings + "/PalvaneConfig.ini",
                      "local_spot_folder=/srv\r\naccess_id=operator-reads\r\n"
                      "ipc_port_number=4243\r\nweb_protocol=https\r\n");
    ASSERT_EQ(0, chmod((settings + "/PalvaneConfig.ini").c_str(), 0644));
    const std::string home = root.File("home");
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    // The child's data folder must be created under this home, so the home belongs to the account
    // the child switches to.
    ASSERT_EQ(0, chown(home.c_str(), 65534, 65534));
    pvtest::EnvGuard allUsers("ALLUSERSPROFILE", root.File("all"));
    pvtest::EnvGuard local("LOCALAPPDATA", home);
    const pid_t pid = fork();
    if (pid == 0)
    {
        // setgid comes before setuid because once the user id is no longer root, changing the
        // group id is refused. Exit code 3 marks a failed switch.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        pvAppSettings s;
        wxString err;
        // The child reports 0 only if Initialize succeeds and the access id from root's file was
        // read.
        _exit(s.Initialize(err) == pvOK && s.GetAccessId() == "operator-reads" ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st;
    ASSERT_EQ(0, stat((home + "/PalvaneApp").c_str(), &st));
    // The data folder created by the child belongs to the child's account, not to root.
    EXPECT_EQ(65534u, st.st_uid);
}
