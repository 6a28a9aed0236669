// What operators and admins write into the settings is kept whole, and a slip in them is named
// where they look: the real `service` program and its settings file, changed over the local
// channel, by --set-share-credentials beside it and by hand; its web service's address; and the
// unit that runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../ipc/IpcServerTestSupport.h"
#include "ServiceTestSupport.h"
#include "connection/IpcTransport.h"
#include "data_structures/hash_map.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/SambaServer.h"
#include "fixtures/ServiceProcess.h"
#include "ipc/ipc_server.h"
#include "platform/RunProgram.h"
#include "support/PeerSupport.h"

namespace
{
using namespace pvtest;

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    return lstat(path.c_str(), &st) == 0;
}

// CMake's message as one line: it wraps its lines and indents them.
std::string Unwrapped(const wxString& text)
{
    std::string line;
    bool blank = false;
    for (const char c : U(text))
    {
        if (c == '\n' || c == ' ')
            blank = true;
        else
        {
            if (blank && !line.empty())
                line += ' ';
            blank = false;
            line += c;
        }
    }
    return line;
}

// Bytes as they are, NUL included, as a wxString.
wxString Bytes(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

class SettingsProgramTest : public ServiceWithWebServiceTest
{
protected:
    void StartService(ServiceProcess& service, const ServiceProcess::Settings& settings)
    {
        std::string err;
        ASSERT_TRUE(service.Start(settings, err)) << err;
    }

    // A client's connection to the service, once it listens; null when it does not.
    std::unique_ptr<pvTCPConnection> Connect(const ServiceProcess& service)
    {
        return ConnectWhenListening(m_client, service.IpcPort(), "pvIpc_settings_test");
    }

    // Stops the service, its client's connection first, and starts it again on the settings
    // file it left; a new connection, null when it does not listen.
    std::unique_ptr<pvTCPConnection> Restart(ServiceProcess& service,
                                             ServiceProcess::Settings settings,
                                             std::unique_ptr<pvTCPConnection> connection)
    {
        if (connection)
            connection->Disconnect();
        connection.reset();
        EXPECT_TRUE(ExitedCleanly(service.Stop()));
        settings.keepConfigFile = true;
        StartService(service, settings);
        return Connect(service);
    }

    // The reply map of one shell request, the line's bytes as they are (a NUL included).
    static pvHashMap Shell(pvTCPConnection& connection, const std::string& line)
    {
        return ShellRequest(connection, Bytes(line));
    }

    RecorderClient m_client;
};

} // namespace

// A value is one line of text: a NUL (which ended the value and swallowed the line end after it
// in the file), an escape sequence or a line break in a value sent over the channel is refused,
// named with its setting and why, and the file stays as it was, byte for byte; the service
// starts again on it.
TEST_F(SettingsProgramTest, AValueThatIsNoLineOfTextIsRefusedAndTheServiceStartsAgain)
{
    ServiceProcess service;
    auto settings = Settings();
    StartService(service, settings);
    auto connection = Connect(service);
    ASSERT_TRUE(connection) << service.Log();
    const std::string before = ReadFile(service.ConfigFile());

    struct Case
    {
        std::string line;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"set_app_settings access_id=ADV" + std::string(1, '\0') + "tail",
         "Settings not changed: access_id refused: its value holds a control character (U+0000, "
         "NUL); a setting's value is one line of text without a blank at either end"},
        {"set_app_settings local_spot_folder=" + service.Spot() + "\x1b[2Jx",
         "Settings not changed: local_spot_folder refused: \"" + service.Spot() +
             "\\x1B[2Jx\" holds a control character (U+001B, ESC); a setting's value is one line "
             "of text without a blank at either end"},
        {"set_app_settings \"access_id=NEW\nipc_port_number=1\" web_protocol=https",
         "Settings not changed: access_id refused: its value holds a control character (U+000A, "
         "line feed); a setting's value is one line of text without a blank at either end"},
        {"set_app_settings \"local_spot_folder=" + service.Spot() + " \"",
         "Settings not changed: local_spot_folder refused: \"" + service.Spot() +
             " \" ends with a blank; a setting's value is one line of text without a blank at "
             "either end"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.refusal);
        const pvHashMap reply = Shell(*connection, c.line);
        EXPECT_EQ(reply.get("retval"), "1");
        EXPECT_EQ(U(reply.get("pvSTDOUT")), c.refusal);
        EXPECT_EQ(ReadFile(service.ConfigFile()), before);
    }
    pvHashMap settingsNow = Shell(*connection, "get_app_settings");
    EXPECT_EQ(U(settingsNow.get("access_id")), m_web.AccessCode());
    EXPECT_EQ(U(settingsNow.get("local_spot_folder")), service.Spot());
    connection = Restart(service, settings, std::move(connection));
    ASSERT_TRUE(connection) << service.Output();
    EXPECT_EQ(Shell(*connection, "ping").get("retval"), "0");
    connection->Disconnect();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// The share account stored by --set-share-credentials while the service runs is kept when an
// operator then applies settings in the client, and used once the service is restarted, as the
// command says; the running service's log says that the file was changed beside it.
TEST_F(SettingsProgramTest, TheShareAccountStoredBesideTheRunningServiceOutlastsAnApply)
{
    SambaServer samba;
    std::string why;
    PVTEST_PEER_STARTED_OR_SKIP(samba.Start(why), "Samba", why);
    const std::string share = "//127.0.0.1/" + samba.ShareName();

    ServiceProcess service;
    auto settings = Settings({"PALVANE_SMB_PORT=" + std::to_string(samba.Port())});
    settings.spotFolder = share + "/spots";
    StartService(service, settings);
    auto connection = Connect(service);
    ASSERT_TRUE(connection) << service.Log();

    std::string output;
    ASSERT_EQ(ExitCode(service.RunBeside(settings, {"--set-share-credentials", "", samba.User()},
                                         samba.Password() + "\n", output)),
              0)
        << output;
    EXPECT_NE(output.find("Share credentials stored for user " + samba.User() + " in " +
                          service.ConfigFile() + ".\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("A service already running uses the share account it read at its start "
                          "until it is restarted (systemctl restart PalvaneDownloadService).\n"),
              std::string::npos)
        << output;

    // The operator's Application Settings: the wizard sends the code and the folder.
    const pvHashMap reply = Shell(*connection, "set_app_settings access_id=" + m_web.AccessCode() +
                                                   " local_spot_folder=" + share + "/applied");
    EXPECT_EQ(reply.get("retval"), "0");
    EXPECT_EQ(reply.get("pvSTDOUT"), "Settings updated and saved.");
    const std::string config = ReadFile(service.ConfigFile());
    for (const std::string& entry :
         {std::string("smb_auth_mode=explicit\r\n"), "smb_user=" + samba.User() + "\r\n",
          "local_spot_folder=" + share + "/applied\r\n"})
        EXPECT_NE(config.find(entry), std::string::npos) << entry << " in:\n" << config;
    EXPECT_TRUE(service.WaitForLog("Settings changed by set_app_settings and saved in " +
                                       service.ConfigFile() + ": local_spot_folder \"" + share +
                                       "/applied\"\n",
                                   5000))
        << service.Log();
    EXPECT_TRUE(service.WaitForLog(
        "The configuration file " + service.ConfigFile() +
            " was changed since the service read it (smb_auth_mode, smb_domain, smb_user, "
            "smb_password_b64): the file keeps those entries as they were written there, and the "
            "service uses them from its next start (systemctl restart PalvaneDownloadService).",
        5000))
        << service.Log();
    connection->Disconnect();
    connection.reset();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));

    // After the restart the file's account takes the delivery onto the share.
    m_web.AddFile("kept account.mxf", "placed with the stored account");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(801, "kept account.mxf")}));
    settings.keepConfigFile = true;
    StartService(service, settings);
    EXPECT_TRUE(WaitUntilPlaced(service, 1, 60000)) << service.Log();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
    EXPECT_EQ(ReadFile(samba.SharePath() + "/applied/kept account.mxf"),
              "placed with the stored account");
    EXPECT_EQ(service.Log().find(samba.Password()), std::string::npos);
}

// An admin's hand edit and an operator's Apply made before the restart are both kept: the Apply
// writes only what it changes (the wizard also sends the folder it showed, as the service read
// it), the log names what changed without the access code, and says that the file was changed
// beside the service.
TEST_F(SettingsProgramTest, AHandEditAndAnApplyAreBothKept)
{
    ServiceProcess service;
    auto settings = Settings();
    StartService(service, settings);
    auto connection = Connect(service);
    ASSERT_TRUE(connection) << service.Log();

    const std::string edited = service.Root() + "/spot by hand";
    ASSERT_EQ(0, mkdir(edited.c_str(), 0755));
    std::string file = ReadFile(service.ConfigFile());
    const std::string line = "local_spot_folder=" + service.Spot() + "\r\n";
    ASSERT_NE(file.find(line), std::string::npos) << file;
    file.replace(file.find(line), line.size(), "local_spot_folder=" + edited + "\r\n");
    WriteFile(service.ConfigFile(), file);

    const std::string code = "NEWSECRETCODE4321";
    const pvHashMap reply = Shell(*connection, "set_app_settings access_id=" + code +
                                                   " local_spot_folder=\"" + service.Spot() + "\"");
    EXPECT_EQ(reply.get("pvSTDOUT"), "Settings updated and saved.");
    const std::string saved = ReadFile(service.ConfigFile());
    EXPECT_NE(saved.find("local_spot_folder=" + edited + "\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("access_id=" + code + "\r\n"), std::string::npos) << saved;
    EXPECT_TRUE(service.WaitForLog("Settings changed by set_app_settings and saved in " +
                                       service.ConfigFile() + ": access_id\n",
                                   5000))
        << service.Log();
    EXPECT_TRUE(service.WaitForLog("The configuration file " + service.ConfigFile() +
                                       " was changed since the service read it "
                                       "(local_spot_folder): the file keeps those entries",
                                   5000))
        << service.Log();
    EXPECT_EQ(service.Log().find(code), std::string::npos) << service.Log();
    connection = Restart(service, settings, std::move(connection));
    ASSERT_TRUE(connection) << service.Output();
    const pvHashMap after = Shell(*connection, "get_app_settings");
    EXPECT_EQ(U(after.get("local_spot_folder")), edited);
    EXPECT_EQ(U(after.get("access_id")), code);
    connection->Disconnect();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// A slip in the settings file is named where the admin looks. A blank at the end of a value is
// dropped and said once at the start, in the event log and the log, with the file, the line and
// what is used (the port listens, the code and the protocol reach the web service); a value
// that cannot be read ends the start, naming the file, the entry and the value in quotes.
TEST_F(SettingsProgramTest, ASlipInTheSettingsFileIsNamedWithTheFileAndTheValue)
{
    m_web.AddFile("slip.mxf", "delivered on the values used");
    ASSERT_TRUE(m_web.SetDeliveries({Listed(811, "slip.mxf")}));
    {
        ServiceProcess service;
        auto settings = Settings();
        const uint16_t port = FreeLoopbackPort();
        settings.configText =
            "local_spot_folder=" + service.Spot() + "\r\naccess_id=" + m_web.AccessCode() +
            " \r\nipc_port_number=" + std::to_string(port) + " \r\nweb_protocol=http \r\n";
        settings.ipcPort = port;
        StartService(service, settings);
        EXPECT_TRUE(WaitUntilPlaced(service, 1, 60000)) << service.Output() << service.Log();
        auto connection = Connect(service);
        EXPECT_TRUE(connection) << "the port without its blank listens";
        if (connection)
            connection->Disconnect();
        connection.reset();
        EXPECT_TRUE(ExitedCleanly(service.Stop()));
        const std::string file = service.ConfigFile();
        for (const std::string& notice :
             {"The value of access_id in " + file +
                  " (line 2) ends with a blank; it is used without it.",
              "The value of ipc_port_number in " + file + " (line 3), \"" + std::to_string(port) +
                  " \", ends with a blank; \"" + std::to_string(port) + "\" is used.",
              "The value of web_protocol in " + file +
                  " (line 4), \"http \", ends with a blank; \"http\" is used."})
        {
            EXPECT_EQ(Occurrences(service.EventLog(), notice), 1u) << service.EventLog();
            EXPECT_EQ(Occurrences(service.Log(), notice), 1u) << service.Log();
        }
    }
    {
        ServiceProcess service;
        auto settings = Settings();
        settings.configText = "local_spot_folder=" + service.Spot() +
                              "\r\naccess_id=x\r\nipc_port_number=42043x\r\nweb_protocol=http\r\n";
        StartService(service, settings);
        EXPECT_EQ(ExitCode(service.Wait(20000)), 1);
        const std::string reason = "Could not read ipc_port_number in " + service.ConfigFile() +
                                   " (line 3): \"42043x\" is not a whole number from 1 to 65534";
        EXPECT_NE(service.Output().find(reason), std::string::npos) << service.Output();
        EXPECT_NE(service.EventLog().find(reason), std::string::npos) << service.EventLog();
    }
}

// The web service's address is a host and a path: one with a scheme, a blank or a control
// character, on which every web call would fail, is refused at the start (status 1, the reason
// on standard error and in the event log, naming where it came from) and by the build's
// configuration.
TEST_F(SettingsProgramTest, AnAddressEveryWebCallWouldFailOnIsRefusedAtTheStartAndByTheBuild)
{
    struct Case
    {
        std::string address;
        std::string shown;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"http://" + m_web.Address(), "http://" + m_web.Address(),
         "it holds a scheme (\"http://\"); the protocol is the setting web_protocol"},
        {m_web.Address() + " /x", m_web.Address() + " /x", "it holds a blank"},
        {m_web.Address() + "\t", m_web.Address() + "\\x09",
         "it holds a control character (U+0009, tab)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shown);
        ServiceProcess service;
        auto settings = Settings();
        settings.websiteAddress = c.address;
        StartService(service, settings);
        EXPECT_EQ(ExitCode(service.Wait(20000)), 1) << service.Output();
        const std::string reason = "The delivery web service's address \"" + c.shown +
                                   "\" (the environment variable PALVANE_WEBSITE_ADDRESS) is "
                                   "not used: " +
                                   c.why;
        EXPECT_NE(service.Output().find(reason), std::string::npos) << service.Output();
        EXPECT_NE(service.EventLog().find(reason), std::string::npos) << service.EventLog();
        EXPECT_FALSE(Exists(service.DatabaseFile()));
        EXPECT_TRUE(m_web.Requests().empty());
    }

    // The build option: checked when the build is configured.
    TempDir build;
    pvSysProgramResult configured;
    wxString err;
    ASSERT_EQ(pvSysRunProgram({PALVANE_CMAKE_COMMAND, "-S", PALVANE_SOURCE_FOLDER, "-B",
                               W(build.Path()), "-DPALVANE_WEBSITE_ADDRESS=https://host.example/x"},
                              120000, configured, err),
              pvOK)
        << err;
    EXPECT_NE(configured.exitCode, 0);
    EXPECT_NE(Unwrapped(configured.errors)
                  .find("PALVANE_WEBSITE_ADDRESS \"https://host.example/x\" is not used: it holds "
                        "a scheme; the protocol is the setting web_protocol. Give the delivery web "
                        "service's host and path alone, such as host.example/ingest_service."),
              std::string::npos)
        << configured.errors;
    // Each kind of slip, with the check the configuration runs.
    const std::vector<std::pair<std::string, std::string>> options = {
        {"host.example/ingest_service", ""},
        {"127.0.0.1:8080/ingest_service", ""},
        {"HTTP:host.example/x", "\"HTTP:host.example/x\" is not used: it holds a scheme"},
        {"host.example/a b", "\"host.example/a b\" is not used: it holds a blank"},
        {"host.example/\x1b[2J", "\"host.example/?[2J\" is not used: it holds a control character"},
        {"host.example/\xc2\x85", "\"host.example/?\" is not used: it holds a control character"},
        {"", "\"\" is not used: it is empty"},
    };
    for (const auto& [option, why] : options)
    {
        SCOPED_TRACE(option);
        pvSysProgramResult checked;
        ASSERT_EQ(
            pvSysRunProgram({PALVANE_CMAKE_COMMAND, "-DPALVANE_WEBSITE_ADDRESS=" + Bytes(option),
                             "-P", PALVANE_SOURCE_FOLDER "/cmake/PalvaneWebsiteAddress.cmake"},
                            60000, checked, err),
            pvOK)
            << err;
        EXPECT_EQ(checked.exitCode == 0, why.empty()) << checked.errors;
        if (!why.empty())
        {
            EXPECT_NE(Unwrapped(checked.errors).find(why), std::string::npos) << checked.errors;
        }
    }
}

// A start the program refuses (exit status 1: a slip in the settings) is not started again and
// again by the unit --install writes: systemd restarts it after a failure, but not after that
// status, and reads the setting that says so.
TEST_F(SettingsProgramTest, TheUnitDoesNotRestartAStartTheProgramRefused)
{
    TempDir units;
    ServiceProcess install;
    std::string output;
    auto settings = Settings({"PALVANE_SYSTEMD_UNIT_DIR=" + units.Path()});
    ASSERT_EQ(ExitCode(install.RunBeside(settings, {"--install"}, "", output)), 0) << output;
    const std::string unitPath = units.File("PalvaneDownloadService.service");
    const std::string unit = ReadFile(unitPath);
    std::vector<std::string> prevented;
    bool restarts = false;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
    {
        restarts = restarts || line == "Restart=on-failure";
        if (line.rfind("RestartPreventExitStatus=", 0) == 0)
        {
            std::istringstream words(line.substr(line.find('=') + 1));
            for (std::string word; words >> word;)
                prevented.push_back(word);
        }
    }
    EXPECT_TRUE(restarts) << unit;

    ServiceProcess refused;
    auto slip = Settings();
    slip.configText = "local_spot_folder=" + refused.Spot() + "\r\nipc_port_number=4243\r\n";
    StartService(refused, slip);
    const int status = ExitCode(refused.Wait(20000));
    EXPECT_EQ(status, 1) << refused.Output();
    EXPECT_NE(std::find(prevented.begin(), prevented.end(), std::to_string(status)),
              prevented.end())
        << unit;

    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed: the unit was not verified";
    pvSysProgramResult verify;
    wxString err;
    ASSERT_EQ(
        pvSysRunProgram({"/usr/bin/systemd-analyze", "verify", W(unitPath)}, 60000, verify, err),
        pvOK)
        << err;
    EXPECT_EQ(verify.exitCode, 0) << verify.errors;
    // A setting systemd does not know is only warned about, and ignored.
    EXPECT_EQ(U(verify.output + verify.errors), "") << unit;
}

// A save never makes the service wait for the settings file's lock: while another process
// holds it, an Apply is answered at once with "busy" and nothing changed, a ping on another
// connection is answered meanwhile, and the same Apply once the lock is free is saved.
TEST_F(SettingsProgramTest, ASaveWhileAnotherProcessHoldsTheLockKeepsTheServiceAnswering)
{
    ServiceProcess service;
    auto settings = Settings();
    StartService(service, settings);
    auto connection = Connect(service);
    ASSERT_TRUE(connection) << service.Log();
    auto other = Connect(service);
    ASSERT_TRUE(other) << service.Log();
    const std::string before = ReadFile(service.ConfigFile());
    const std::string file = service.ConfigFile();
    const std::string lock = file.substr(0, file.rfind('/')) + "/PalvaneConfig.lock";

    // The holder is another process, as an admin's --set-share-credentials would be.
    ChildProcess holder({"/usr/bin/flock", lock, "/bin/sh", "-c", "echo held; cat >/dev/null"});
    std::string line;
    ASSERT_TRUE(holder.ReadLine(line, 20000)) << "flock did not take the lock";
    ASSERT_EQ("held", line);

    const std::string apply = "set_app_settings access_id=NEWCODE2468";
    auto start = std::chrono::steady_clock::now();
    pvHashMap reply = Shell(*connection, apply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(U(reply.get("pvSTDOUT")),
              "Settings not changed: the settings file is busy; try again");
    EXPECT_EQ(reply.get("retval"), "1");
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Shell(*other, "ping").get("pvSTDOUT").StartsWith("pong "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(before, ReadFile(file));
    EXPECT_EQ(U(Shell(*other, "get_app_settings").get("access_id")), m_web.AccessCode());

    holder.CloseInput();
    EXPECT_EQ(0, holder.Wait(20000));
    reply = Shell(*connection, apply);
    EXPECT_EQ(U(reply.get("pvSTDOUT")), "Settings updated and saved.");
    EXPECT_NE(ReadFile(file).find("access_id=NEWCODE2468\r\n"), std::string::npos);
    other->Disconnect();
    connection->Disconnect();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

// The settings file's bytes are the admin's: a byte that is not UTF-8, even in a comment, is
// named with its line and an Apply leaves the file byte for byte; a file whose lines end in CR
// alone or in a mix of ends is read as the earlier release read it, and an Apply keeps each end.
TEST_F(SettingsProgramTest, TheSettingsFilesBytesAndLineEndsStayTheAdmins)
{
    ServiceProcess service;
    auto settings = Settings();
    StartService(service, settings);
    auto connection = Connect(service);
    ASSERT_TRUE(connection) << service.Log();
    const std::string file = service.ConfigFile();
    const std::string latin1 = ReadFile(file) + "; \xe9missions du soir\r\n";
    WriteFile(file, latin1);
    const size_t line = static_cast<size_t>(std::count(latin1.begin(), latin1.end(), '\n'));
    pvHashMap reply = Shell(*connection, "set_app_settings access_id=NEWCODE1357");
    EXPECT_EQ(reply.get("retval"), "1");
    EXPECT_NE(U(reply.get("pvSTDOUT"))
                  .find("(line " + std::to_string(line) + ") is not UTF-8 text: the byte 0xE9"),
              std::string::npos)
        << U(reply.get("pvSTDOUT"));
    EXPECT_EQ(latin1, ReadFile(file));
    connection->Disconnect();
    connection.reset();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));

    // The earlier release's line ends: CR alone, and CR, LF and CR LF mixed.
    const uint16_t port = FreeLoopbackPort();
    for (const std::string& end : {std::string("\r"), std::string("mixed")})
    {
        SCOPED_TRACE(end == "\r" ? "CR" : "mixed");
        const auto lineEnd = [&](int n) {
            return end != "mixed" ? end : n % 3 == 0 ? "\r" : n % 3 == 1 ? "\n" : "\r\n";
        };
        const std::string text = "; written by hand" + lineEnd(0) +
                                 "local_spot_folder=" + service.Spot() + lineEnd(1) +
                                 "access_id=" + m_web.AccessCode() + lineEnd(2) +
                                 "ipc_port_number=" + std::to_string(port) + lineEnd(3) +
                                 "web_protocol=http" + lineEnd(4);
        settings.configText = text;
        settings.ipcPort = port;
        StartService(service, settings);
        connection = Connect(service);
        ASSERT_TRUE(connection) << service.Output() << service.Log();
        EXPECT_EQ(U(Shell(*connection, "get_app_settings").get("local_spot_folder")),
                  service.Spot());
        reply = Shell(*connection, "set_app_settings access_id=NEWCODE1357");
        EXPECT_EQ(U(reply.get("pvSTDOUT")), "Settings updated and saved.");
        std::string expected = text;
        expected.replace(expected.find("access_id=" + m_web.AccessCode()),
                         10 + m_web.AccessCode().size(), "access_id=NEWCODE1357");
        EXPECT_EQ(expected, ReadFile(file));
        connection->Disconnect();
        connection.reset();
        EXPECT_TRUE(ExitedCleanly(service.Stop()));
    }
}

// A settings file deleted under the running service is made again at the next Apply from all
// the service holds, its share account included, and the log says so; the service starts again
// on it.
TEST_F(SettingsProgramTest, ASettingsFileDeletedUnderTheServiceIsMadeAgainWithTheShareAccount)
{
    ServiceProcess service;
    auto settings = Settings();
    const uint16_t port = FreeLoopbackPort();
    settings.ipcPort = port;
    settings.configText = "local_spot_folder=" + service.Spot() +
                          "\r\naccess_id=" + m_web.AccessCode() +
                          "\r\nipc_port_number=" + std::to_string(port) +
                          "\r\nweb_protocol=http\r\nsmb_auth_mode=explicit\r\nsmb_domain=DOM\r\n"
                          "smb_user=shareuser\r\n";
    StartService(service, settings);
    auto connection = Connect(service);
    ASSERT_TRUE(connection) << service.Log();
    ASSERT_EQ(0, unlink(service.ConfigFile().c_str()));

    const pvHashMap reply = Shell(*connection, "set_app_settings access_id=NEWCODE9753");
    EXPECT_EQ(U(reply.get("pvSTDOUT")), "Settings updated and saved.");
    const std::string config = ReadFile(service.ConfigFile());
    for (const std::string& entry :
         {"local_spot_folder=" + service.Spot() + "\r\n", std::string("access_id=NEWCODE9753\r\n"),
          "ipc_port_number=" + std::to_string(port) + "\r\n", std::string("web_protocol=http\r\n"),
          std::string("smb_auth_mode=explicit\r\n"), std::string("smb_domain=DOM\r\n"),
          std::string("smb_user=shareuser\r\n")})
        EXPECT_NE(config.find(entry), std::string::npos) << entry << " in:\n" << config;
    EXPECT_TRUE(service.WaitForLog("The configuration file " + service.ConfigFile() +
                                       " was missing; it was made again from the settings the "
                                       "service holds, the share account included.",
                                   5000))
        << service.Log();
    EXPECT_EQ(service.Log().find("keeps those entries"), std::string::npos) << service.Log();
    connection = Restart(service, settings, std::move(connection));
    ASSERT_TRUE(connection) << service.Output();
    EXPECT_EQ(U(Shell(*connection, "get_app_settings").get("access_id")), "NEWCODE9753");
    connection->Disconnect();
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}
