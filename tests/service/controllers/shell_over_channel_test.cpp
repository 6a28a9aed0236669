// The shell end to end: the running `service` program answers shell requests over the local
// channel and the web service's pending commands, against the delivery web service fixture.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection/IpcTransport.h"
#include "controllers/self_test_controller.h"
#include "data_structures/hash_map.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "ipc/ipc_server.h"
#include "service/ipc/IpcServerTestSupport.h"
#include "support/TestSupport.h"

namespace
{

using pvtest::U;
using pvtest::W;

// The service runs as its own process against a delivery web service fixture and is reached over
// the local channel with one connection per test.
class ShellOverChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(m_web.Start(err)) << err;
        pvtest::ServiceProcess::Settings settings;
        settings.websiteAddress = m_web.Address();
        settings.accessId = m_web.AccessCode();
        // The self test's fallback address is handed to the service as a NAME=value environment
        // entry that points at the fixture's URL.
        settings.environment = {std::string(PV_ENV_SELF_TEST_FALLBACK_ADDRESS) + "=" + m_web.Url()};
        ASSERT_TRUE(m_service.Start(settings, err)) << err;
        // The channel stands once the service has handled its start.
        m_connection =
            pvtest::ConnectWhenListening(m_client, m_service.IpcPort(), "pvIpc_shell_test");
        ASSERT_TRUE(m_connection) << m_service.Log();
    }

    void TearDown() override
    {
        // The connection is closed and dropped before the service stops.
        if (m_connection)
            m_connection->Disconnect();
        m_connection.reset();
        m_service.Stop();
    }

    // The reply map of one shell request; "<no reply>" in "retval" when none came.
    pvHashMap Shell(const std::string& line)
    {
        return pvtest::ShellRequest(*m_connection, W(line));
    }

    pvtest::DeliveryService m_web;
    pvtest::ServiceProcess m_service;
    pvtest::RecorderClient m_client;
    std::unique_ptr<pvTCPConnection> m_connection;
};

TEST_F(ShellOverChannelTest, CommandsAnswerOverTheChannel)
{
    // Leading blanks are skipped and extra words are ignored by "ping"; command words are matched
    // by case, so "PING" is unknown; an empty line succeeds with no output.
    pvHashMap reply = Shell("   ping and more");
    EXPECT_EQ(reply.get("retval"), "0");
    EXPECT_TRUE(reply.get("pvSTDOUT").StartsWith("pong ")) << U(reply.get("pvSTDOUT"));
    reply = Shell("PING");
    EXPECT_EQ(reply.get("retval"), "1");
    EXPECT_EQ(reply.get("pvSTDOUT"), "Unknown command: PING");
    reply = Shell("");
    EXPECT_EQ(reply.get("retval"), "0");
    EXPECT_EQ(reply.get("pvSTDOUT"), "");

    reply = Shell("get_app_settings");
    // get_app_settings answers with exactly 13 keys.
    EXPECT_EQ(reply.size(), 13u);
    EXPECT_EQ(U(reply.get("access_id")), m_web.AccessCode());
    EXPECT_EQ(U(reply.get("config_file_name")), m_service.ConfigFile());

    const std::string folder = m_service.Spot() + "/my \"new\" spots";
    // Inside the quoted argument, \" stands for a quote, so the folder name holds plain quotes.
    const std::string change =
        "set_app_settings \"local_spot_folder=" + m_service.Spot() + "/my \\\"new\\\" spots\"";
    // A port refused refuses the whole change, named.
    reply = Shell(change + " ipc_port_number=70000");
    EXPECT_EQ(reply.get("retval"), "1");
    EXPECT_EQ(U(reply.get("pvSTDOUT")), "Settings not changed: ipc_port_number \"70000\" refused: "
                                        "it is not a whole number from 1 to 65534");
    EXPECT_EQ(pvtest::ReadFile(m_service.ConfigFile()).find("local_spot_folder=" + folder),
              std::string::npos);
    reply = Shell(change);
    EXPECT_EQ(reply.get("pvSTDOUT"), "Settings updated and saved.");
    EXPECT_NE(pvtest::ReadFile(m_service.ConfigFile()).find("local_spot_folder=" + folder),
              std::string::npos)
        << pvtest::ReadFile(m_service.ConfigFile());
    EXPECT_EQ(U(Shell("get_app_settings").get("local_spot_folder")), folder);
    // The spot folder is set back for the steps that follow.
    reply = Shell("set_app_settings local_spot_folder=" + m_service.Spot());
    EXPECT_EQ(reply.get("pvSTDOUT"), "Settings updated and saved.");

    reply = Shell("self_test");
    EXPECT_EQ(reply.get("retval"), "0");
    EXPECT_TRUE(reply.get("pvSTDOUT").StartsWith("Overall: PASS\n")) << U(reply.get("pvSTDOUT"));

    // Old requests are cleared, so the wait counts only the "pull" that this webcall makes, for up
    // to 20000 ms.
    m_web.ClearRequests();
    reply = Shell("webcall");
    EXPECT_EQ(reply.get("pvSTDOUT"), "Call to Palvane servers initiated.");
    EXPECT_TRUE(m_web.WaitForRequests("pull", 1, 20000)) << m_service.Log();

    // stop_service fails over the shell, and the process keeps running.
    reply = Shell("stop_service");
    EXPECT_EQ(reply.get("retval"), "1");
    EXPECT_TRUE(m_service.Running());
}

// A word echoed into a reply or a log line is masked as the one word it is, blanks included:
// here a setting written where the command word goes, as an operator who mistyped the order
// sends it, and as the argument of commands that echo theirs.
TEST_F(ShellOverChannelTest, AnEchoedWordShowsNoAccessCode)
{
    // Tracing shell commands makes each line reach the log, so the log check also covers the line
    // as it was received.
    ASSERT_EQ(Shell("add_trace_mask shell_command").get("retval"), "0");
    const std::string word = "\"access_id=NEW SECRET CODE 9876\"";
    // The 20-character value is shown as 16 stars and its last four characters, with the quotes
    // gone.
    const std::string shown = "access_id=****************9876";
    const struct
    {
        std::string line;
        // An empty reply checks only that "SECRET" does not appear.
        std::string reply; // empty: any text that shows no code
    } cases[] = {
        {word + " set_app_settings", "Unknown command: " + shown},
        {"set_log_level " + word, "Invalid log level: " + shown +
                                      ". Valid levels are: ERROR, WARNING, VERBOSE, DEBUG, TRACE"},
        {"dfid_info " + word, "Failed to retrieve dfid " + shown +
                                  " from database: pvDatabase::BindInt: Could not convert " +
                                  shown + " to long for key dfid"},
        {"redownload " + word, ""},
        {"remove_trace_mask " + word, ""},
        {"upload_crash_report " + word, "upload_crash_report refused: \"" + shown +
                                            "\" is not the name of a crash report (CrD*.tmp) in "
                                            "the crash report folder"},
        {"upload_crash_report \"CrD access_id=NEW SECRET CODE 9876.tmp\"", ""},
        {"set_app_settings \"local_spot_folder=" + word.substr(1), ""},
    };
    for (const auto& c : cases)
    {
        const std::string reply = U(Shell(c.line).get("pvSTDOUT"));
        EXPECT_EQ(reply.find("SECRET"), std::string::npos) << c.line << ": " << reply;
        if (!c.reply.empty())
        {
            EXPECT_EQ(reply, c.reply) << c.line;
        }
    }
    const std::string log = m_service.Log();
    EXPECT_NE(log.find("hERROR: Unknown command: " + shown + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

TEST_F(ShellOverChannelTest, PendingCommandsAreAnswered)
{
    // Queued commands are fetched on "sync", and each is answered with its own "command_response";
    // the test waits for two of them for up to 30 s.
    ASSERT_TRUE(m_web.QueueCommand("get_diagnostic_info", "41"));
    ASSERT_TRUE(m_web.QueueCommand("no_such_command", "42"));
    ASSERT_EQ(Shell("sync").get("retval"), "0");
    ASSERT_TRUE(m_web.WaitForRequests("command_response", 2, 30000)) << m_service.Log();
    const std::vector<pvtest::CommandResponse> responses = m_web.CommandResponses();
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].commandId, "41");
    EXPECT_EQ(responses[0].status, "completed");
    // The diagnostic report shows the access code masked and never in the clear.
    EXPECT_NE(responses[0].response.find("\nAccess Code: ***"), std::string::npos)
        << responses[0].response;
    EXPECT_EQ(responses[0].response.find(m_web.AccessCode()), std::string::npos);
    EXPECT_EQ(responses[1].commandId, "42");
    EXPECT_EQ(responses[1].status, "failed");
    EXPECT_EQ(responses[1].response, "Unknown command: no_such_command");
}

// The self test runs to its end before the reply goes out; a shell request waits the shell's
// reply time-out, not the transport's 10 s, so it gets the report even from a slow web service.
TEST_F(ShellOverChannelTest, ASlowSelfTestStillGetsItsReply)
{
    ASSERT_TRUE(m_web.SetReplyFault("ping", pvtest::ReplyFault::Hang));
    // The ping hangs for 12 s, longer than the transport's 10 s, before this thread lets it
    // answer; joining before the checks makes sure the fault is cleared.
    std::thread release(
        [this]
        {
            std::this_thread::sleep_for(std::chrono::seconds(12));
            m_web.SetReplyFault("ping", pvtest::ReplyFault::None);
        });
    const pvHashMap reply = Shell("self_test");
    release.join();
    EXPECT_EQ(reply.get("retval"), "0");
    // The self test still reports, with FAIL overall and the ping named as not answering.
    EXPECT_TRUE(reply.get("pvSTDOUT").StartsWith("Overall: FAIL\n")) << U(reply.get("pvSTDOUT"));
    EXPECT_NE(reply.get("pvSTDOUT").Find("Access Code Validation: Error: Server did not respond: "),
              wxNOT_FOUND)
        << U(reply.get("pvSTDOUT"));
}

TEST_F(ShellOverChannelTest, UploadsLandAtTheWebServiceAndLinksAreRefused)
{
    const std::string temp = m_service.TempFolder();
    pvtest::WriteFile(temp + "/CrD00001234.tmp", "application crashed: test report");
    const std::string secret = m_service.Root() + "/secret.txt";
    pvtest::WriteFile(secret, "not for upload");
    // The link is refused when it is copied, before anything is sent.
    ASSERT_EQ(symlink(secret.c_str(), (temp + "/CrD0000beef.tmp").c_str()), 0);

    pvHashMap reply = Shell("upload_crash_report CrD0000beef.tmp");
    EXPECT_EQ(reply.get("retval"), "1");
    EXPECT_TRUE(reply.get("pvSTDOUT").StartsWith("Could not copy crash report file: "))
        << U(reply.get("pvSTDOUT"));
    EXPECT_TRUE(m_web.Uploads().empty());

    reply = Shell("crash_reports_listing");
    EXPECT_NE(reply.get("pvSTDOUT").Find(" CrD00001234.tmp \n"), wxNOT_FOUND);
    for (const char* line :
         {"upload_crash_report CrD00001234.tmp", "upload_log_file", "upload_config_file",
          "upload_db_file", "upload_client_crash_file \"client text\""})
    {
        reply = Shell(line);
        EXPECT_EQ(reply.get("retval"), "0") << line << ": " << U(reply.get("pvSTDOUT"));
    }
    // The five uploads arrive in the order of the loop.
    const std::vector<pvtest::RecordedUpload> uploads = m_web.Uploads();
    ASSERT_EQ(uploads.size(), 5u);
    EXPECT_EQ(uploads[0].filePart, "crash_report_file");
    EXPECT_EQ(uploads[0].data, "application crashed: test report");
    EXPECT_EQ(uploads[1].filePart, "log_file");
    // The running service's log holds a "Started" line.
    EXPECT_NE(uploads[1].data.find("Started"), std::string::npos);
    EXPECT_EQ(uploads[2].filePart, "config_file");
    // The configuration goes with its access_id in the clear.
    EXPECT_NE(uploads[2].data.find("access_id=" + m_web.AccessCode()), std::string::npos);
    EXPECT_EQ(uploads[3].filePart, "db_file");
    EXPECT_EQ(uploads[4].data, "\"client text\"");
    // Each upload carried the access code the fixture expects.
    for (const pvtest::RecordedUpload& upload : uploads)
        EXPECT_TRUE(upload.accessCodeOk) << upload.filePart;
}

} // namespace
