// The client's remote commands and its worker registry against the real `service` program and
// the delivery web service fixture, and against a channel peer played by the test for the
// failures the service never produces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>

#include <wx/app.h>
#include <wx/log.h>

#include "client/ClientServiceTestSupport.h"
#include "client_utilities/client_thread.h"
#include "client_utilities/process_remote_command.h"
#include "ipc/ipc_client.h"
#include "support/ChildProcess.h"

namespace
{
using namespace pvtest;

const char* const f_port_variable = "PV_TEST_CLIENT_IPC_PORT";

struct FormResult
{
    int mapRc;
    pvHashMap map;
    int textRc;
    wxString text;
    wxString shown;
};

FormResult RunAllForms(const wxString& line)
{
    FormResult r;
    r.mapRc = pvProcessRemoteCommand::ExecuteRemoteCommand(line, r.map);
    r.textRc = pvProcessRemoteCommand::ExecuteRemoteCommand(line, r.text);
    r.shown = pvProcessRemoteCommand::ExecuteRemoteCommand(line);
    return r;
}

// Every form failed with the client's own `text`: none came from the service.
void ExpectClientText(const FormResult& r, const wxString& text)
{
    EXPECT_EQ(r.mapRc, 1);
    EXPECT_EQ(r.map.get("retval"), "1");
    EXPECT_EQ(r.map.get("pvSTDOUT"), text);
    EXPECT_EQ(r.textRc, 1);
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(r.shown, text);
}

TEST(RemoteCommandTest, WithoutAConnectionEveryFormShowsTheClientText)
{
    pvIpcClient unconnected;
    for (pvIpcClient* client : {static_cast<pvIpcClient*>(nullptr), &unconnected})
    {
        SCOPED_TRACE(client ? "unconnected client" : "no client");
        gIpcClient = client;
        ExpectClientText(RunAllForms("ping"), "No IPC connection to service.");
    }
    gIpcClient = nullptr;
}

// The channel's other end played by the test: answers every request with `reply` (null:
// refuses it) and keeps the items it got.
class FakeService : public pvTCPServer
{
public:
    class End : public pvTCPConnection
    {
    public:
        explicit End(FakeService* server) : m_server(server) {}
        const void* OnRequest(const wxString&, const wxString& item, size_t* size,
                              wxIPCFormat format) override
        {
            m_server->items.push_back(item);
            m_server->formats.push_back(format);
            if (!m_server->reply)
                return nullptr;
            *size = strlen(m_server->reply);
            return m_server->reply;
        }

    private:
        FakeService* m_server;
    };
    pvTCPConnection* OnAcceptConnection(const wxString&) override { return new End(this); }

    const char* reply = nullptr;
    std::vector<wxString> items;
    std::vector<wxIPCFormat> formats;
};

// The client connected to a channel peer played by the test.
class RemoteCommandPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedPort = gAppSettings.GetIpcPortNumber();
        ASSERT_TRUE(m_server.Create("0"));
        gAppSettings.SetIpcPortNumber(m_server.GetPort());
        gIpcClient = &m_client;
        ASSERT_EQ(OffTheMainThread([&] { return m_client.ServiceConnect(); }), pvOK);
    }
    void TearDown() override
    {
        gIpcClient = nullptr;
        gAppSettings.SetIpcPortNumber(m_savedPort);
    }

    FakeService m_server;

private:
    pvIpcClient m_client;
    int m_savedPort = 0;
};

TEST_F(RemoteCommandPeerTest, ARefusedOrUndecodableReplyShowsItsClientText)
{
    const FormResult refused = OffTheMainThread([] { return RunAllForms(" two  words "); });
    ExpectClientText(refused, "Request returned NULL, size=0");
    // The line goes out exactly as given, in the private format.
    ASSERT_FALSE(m_server.items.empty());
    EXPECT_EQ(m_server.items[0], "shell_command  two  words ");
    EXPECT_EQ(m_server.formats[0], wxIPC_PRIVATE);

    m_server.reply = "not a map";
    const FormResult garbled = OffTheMainThread([] { return RunAllForms("ping"); });
    EXPECT_EQ(garbled.mapRc, 1);
    EXPECT_EQ(garbled.map.get("retval"), "1");
    EXPECT_TRUE(garbled.map.get("pvSTDOUT").StartsWith("deserialize error: "))
        << garbled.map.get("pvSTDOUT");
    EXPECT_GT(garbled.map.get("pvSTDOUT").length(), wxStrlen("deserialize error: "));
    EXPECT_EQ(garbled.textRc, 1);
    EXPECT_EQ(garbled.text, garbled.map.get("pvSTDOUT"));
}

// A request's item is "shell_command", a blank and the line: at most 64 KiB of UTF-8. A longer
// line is told as such and never sent.
TEST_F(RemoteCommandPeerTest, ALineLongerThanOneRequestCarriesIsToldAndNotSent)
{
    const wxString accented = wxString::FromUTF8("\xc3\xa9");
    struct
    {
        wxString line;
        bool sent;
    } lines[] = {
        {wxString('x', 65522), true},                // as many bytes as the item has room for
        {wxString('x', 65523), false},               // one more
        {wxString(accented[0], 32761), true},        // two bytes a letter, as many
        {wxString(accented[0], 32761) + "x", false}, // one more
        {wxString('x', 100000), false},
    };
    for (const auto& line : lines)
    {
        SCOPED_TRACE(line.line.utf8_str().length());
        m_server.items.clear();
        const FormResult r = OffTheMainThread([&] { return RunAllForms(line.line); });
        if (line.sent)
        {
            ExpectClientText(r, "Request returned NULL, size=0");
            ASSERT_EQ(m_server.items.size(), 3u);
            EXPECT_TRUE(m_server.items[0] == "shell_command " + line.line);
        }
        else
        {
            ExpectClientText(r, wxString::Format("The command is %zu bytes long; the connection "
                                                 "to the service takes at most 65522.",
                                                 line.line.utf8_str().length()));
            EXPECT_TRUE(m_server.items.empty());
        }
    }
}

TEST(ClientThreadTest, ShutdownWithNoWorkersEndsAtOnceAndAStrangerIsOnlyLogged)
{
    wxLog::AddTraceMask(PV_TRACE_APPLICATION_EXIT);
    CapturingLog log;
    EXPECT_EQ(gThreadManager.Shutdown(), 0u);
    EXPECT_TRUE(gExiting);
    wxLog::FlushActive();
    EXPECT_TRUE(log.Contains("pvClientThreadManager::Shutdown  Exiting with no threads running."));
    EXPECT_FALSE(log.Contains("Waiting for"));
    gThreadManager.RemoveThread(nullptr);
    EXPECT_TRUE(log.Contains("pvClientThread thread not found."));
    EXPECT_EQ(gThreadManager.CountThreads(), 0u);
    wxLog::RemoveTraceMask(PV_TRACE_APPLICATION_EXIT);
    gExiting = false;
}

// The client on its own connection to a running service.
class ServiceCommandTest : public ClientServiceTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ClientServiceTest::SetUp());
        ASSERT_TRUE(m_web.SetDeliveries({}));
        // The self test's second address is the fixture too: nothing leaves this machine.
        m_settings.environment = {"PALVANE_SELF_TEST_FALLBACK_ADDRESS=" + m_web.Url()};
        std::string err;
        ASSERT_TRUE(m_service.Start(m_settings, err)) << err;
        m_client = new pvIpcClient();
        ASSERT_TRUE(PumpPendingUntil([&] { return m_client->ServiceConnect() == pvOK; }, 20000))
            << m_service.Log();
        gIpcClient = m_client;
        wxLog::SetVerbose(true);
    }
    void TearDown() override
    {
        m_web.SetReplyFault("*", ReplyFault::None);
        gIpcClient = nullptr;
        delete m_client;
        m_client = nullptr;
        PumpPendingUntil([] { return gThreadManager.CountThreads() == 0; }, 30000);
        wxLog::SetVerbose(false);
        gExiting = false;
        ClientServiceTest::TearDown();
    }

    pvIpcClient* m_client = nullptr;
};

TEST_F(ServiceCommandTest, TheFormsShowTheServiceReplyOrItsError)
{
    const FormResult pong = RunAllForms("ping");
    EXPECT_EQ(pong.mapRc, 0);
    EXPECT_EQ(pong.map.get("retval"), "0");
    EXPECT_EQ(pong.textRc, 0);
    EXPECT_TRUE(pong.text.StartsWith("pong ")) << pong.text;
    EXPECT_TRUE(pong.shown.StartsWith("pong ")) << pong.shown;

    // A word that names no command: the service's own error, behind "Error- ".
    const FormResult unknown = RunAllForms("Time");
    EXPECT_EQ(unknown.mapRc, 0);
    EXPECT_EQ(unknown.map.get("retval"), "1");
    EXPECT_EQ(unknown.map.get("pvSTDOUT"), "Unknown command: Time");
    EXPECT_EQ(unknown.textRc, 1);
    EXPECT_EQ(unknown.text, "Error- Unknown command: Time");
    EXPECT_EQ(unknown.shown, "Error- Unknown command: Time");

    const FormResult empty = RunAllForms("");
    EXPECT_EQ(empty.mapRc, 0);
    EXPECT_EQ(empty.textRc, 0);
    EXPECT_EQ(empty.text, "");
}

TEST_F(ServiceCommandTest, WorkersLogTheReplyAndLeaveTheRegistry)
{
    CapturingLog log;
    ASSERT_EQ(DoRemoteCommand("ping"), 0);
    ASSERT_EQ(DoRemoteCommand("Time"), 0);
    ASSERT_TRUE(PumpPendingUntil([] { return gThreadManager.CountThreads() == 0; }, 20000));
    wxLog::FlushActive();
    EXPECT_TRUE(log.Contains("pvProcessRemoteCommand::Entry for command ping"));
    bool pong = false, error = false;
    for (const auto& line : log.lines)
    {
        pong |= line.first == wxLOG_Info && line.second.StartsWith("ping: pong ");
        error |= line.first == wxLOG_Error && line.second == "Time: Error- Unknown command: Time";
    }
    EXPECT_TRUE(pong);
    EXPECT_TRUE(error);
}

TEST_F(ServiceCommandTest, ShutdownLeavesAWorkerInARequestAndTheClosedConnectionEndsIt)
{
    // The service's self test waits for the web service, which does not answer.
    ASSERT_TRUE(m_web.SetReplyFault("get", ReplyFault::Hang));
    wxLog::AddTraceMask(PV_TRACE_APPLICATION_EXIT);
    CapturingLog log;
    ASSERT_EQ(DoRemoteCommand("self_test"), 0);
    ASSERT_TRUE(m_web.WaitForRequests("get", 1, 30000));
    EXPECT_EQ(gThreadManager.CountThreads(), 1u);

    // The close: the connection is forgotten without waiting for the reply, the wait for the
    // worker runs out and leaves it running.
    gExiting = true;
    m_client->ServiceDisconnect();
    EXPECT_FALSE(m_client->IsConnected());
    EXPECT_EQ(gThreadManager.Shutdown(300), 1u);
    EXPECT_EQ(gThreadManager.CountThreads(), 1u);
    wxLog::FlushActive();
    EXPECT_TRUE(log.Contains("pvClientThreadManager::Shutdown  Waiting for 1 thread(s) to stop."));
    EXPECT_TRUE(log.Contains("Timeout occurred without receiving semaphore during shutdown."));
    EXPECT_TRUE(
        log.Contains("pvClientThreadManager::Shutdown Post Semaphore - 1 thread(s) running"));

    // The client goes: its closed connection fails the request, and the worker ends.
    gIpcClient = nullptr;
    delete m_client;
    m_client = nullptr;
    EXPECT_EQ(gThreadManager.WaitForThreads(10000), 0u);
    wxLog::FlushActive();
    EXPECT_TRUE(log.Contains("self_test: The connection to the service was lost."));
    wxLog::RemoveTraceMask(PV_TRACE_APPLICATION_EXIT);
}

TEST_F(ServiceCommandTest, TheProcessEndsCleanlyWhileAWorkerWaitsForItsReply)
{
    ASSERT_TRUE(m_web.SetReplyFault("get", ReplyFault::Hang));
    ChildProcess::Options options;
    options.environment = {std::string(f_port_variable) + "=" + std::to_string(m_settings.ipcPort)};
    options.mergeStderr = true;
    ChildProcess child({SelfPath(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=DISABLED_ClientExit.LeavesAWorkerWaiting"},
                       options);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(m_web.WaitForRequests("get", 1, 30000));
    ASSERT_TRUE(child.WriteInput("go\n"));
    const std::string output = child.ReadAll(30000);
    const int status = child.Wait(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
    EXPECT_NE(output.find("left running: 1"), std::string::npos) << output;
    EXPECT_NE(output.find("still running: 0"), std::string::npos) << output;
}

// The toolkit ends a worker's thread after its object and registry entry are gone; the wait
// for the workers outlasts that too. Here the thread's end holds a part of its own that takes
// 300 ms, which ends before the worker's own mark of the thread as ending.
TEST(ClientThreadTest, TheWaitForTheWorkersOutlastsTheEndOfTheirThreads)
{
    static std::atomic<bool> gone{false};
    struct LateEnd
    {
        ~LateEnd()
        {
            wxMilliSleep(300);
            gone = true;
        }
    };
    class Worker : public pvClientThread
    {
    public:
        Worker() : pvClientThread("late end") {}

    protected:
        ExitCode Entry() override { return nullptr; }
        void OnExit() override
        {
            pvClientThread::OnExit();
            static thread_local LateEnd late;
            (void)&late;
        }
    };
    auto* worker = new Worker();
    ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(gThreadManager.Shutdown(10000), 0u);
    EXPECT_EQ(gThreadManager.WaitForThreads(10000), 0u);
    EXPECT_TRUE(gone);
    gExiting = false;
}

// Run by the test above as a process of its own: a client that closes while its worker waits
// for the service's reply, then ends as the program does.
TEST(DISABLED_ClientExit, LeavesAWorkerWaiting)
{
    const char* port = std::getenv(f_port_variable);
    ASSERT_NE(port, nullptr);
    gAppSettings.SetIpcPortNumber(std::atoi(port));
    gIpcClient = new pvIpcClient();
    ASSERT_EQ(gIpcClient->ServiceConnect(), pvOK);
    ASSERT_EQ(DoRemoteCommand("self_test"), 0);
    std::string line;
    std::getline(std::cin, line);
    gExiting = true;
    gIpcClient->ServiceDisconnect();
    std::cout << "left running: " << gThreadManager.Shutdown(300) << std::endl;
    delete gIpcClient;
    gIpcClient = nullptr;
    std::cout << "still running: " << gThreadManager.WaitForThreads(5000) << std::endl;
}

} // namespace
