/*
 * Checks the IPC server over loopback TCP against real client connections: which connect topics it
 * accepts, how shell_command requests reach the test shell and how large replies are cut to fit
 * the byte form, how the delivery advise feed reaches only clients that asked for it, and how
 * Stop, a taken port, access codes in traces, the connection cap and silent sockets are handled.
 * Most tests start the server first, then connect. The server is driven on the test thread through
 * Serve and ServeUntil. Client calls that need the server's answer, such as StartAdvise or a raw
 * handshake, are wrapped in OnClient.
 */
#include "ipc/ipc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "IpcServerTestSupport.h"
#include "controllers/delivery_controller.h"
#include "database/delivery_table.h"
#include "platform/Accounts.h"
#include "support/AccessCodeLines.h"
#include "support/ChildProcess.h"
#include "utilities/Utils.h"

using pvtest::IpcServerTest;
using pvtest::Recorder;

namespace
{
// What the application's periodic tick sends: the index behind its header.
bool AdviseIndex(pvIpcServer& server, const wxString& options, wxString& err)
{
    // Builds the delivery index through the controller, then advises it to every advising client.
    // If Index returns nonzero, err is left as the controller set it and nothing is sent.
    pvArrayHashMap index;
    pvDeliveryController controller;
    if (controller.Index(options, index, err) != 0)
        return false;
    // Row 0 is the header; the advise test expects it to hold exactly this signal key and the
    // options key that Index writes there.
    index[0][PV_SIGNAL_KEY] = PV_SIGNAL_DELIVERY_MODEL;
    return server.AdviseAll(PV_IPC_ADVISE_DELIVERY, index, err);
}

// Builds a string from a UTF-8 piece repeated `times` times; the reserve keeps the 200000-fold
// listing below from reallocating on each append.
wxString Utf8Repeat(const char* text, size_t times)
{
    wxString out;
    const wxString piece = wxString::FromUTF8(text);
    out.reserve(piece.length() * times);
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Counts bytes of the UTF-8 form, not characters: three "é" give 6 here but a length() of 3, and
// the byte limits under test are in bytes.
size_t Utf8Length(const wxString& text)
{
    return text.utf8_str().length();
}
} // namespace

// A topic is accepted only when it starts with "pvIpc" exactly, case and all. The bare prefix
// counts; a leading character, a different case or an empty topic is refused and logged.
TEST_F(IpcServerTest, AcceptsOnlyTopicsBeginningWithThePrefix)
{
    ASSERT_EQ(m_server->Start(), 0);
    EXPECT_TRUE(m_server->IsListening());
    struct Case
    {
        const char* topic;
        bool accepted;
    };
    const Case cases[] = {
        {"pvIpc4242_0x55d0c0ffee", true}, {"pvIpc", true},    {"PVIPC4242_0x1", false},
        {"pvipc4242_0x1", false},         {"xpvIpc1", false}, {"", false},
    };
    for (const Case& c : cases)
    {
        // A fresh log for each case, so Contains sees only the messages of that one connect.
        pvtest::CapturingLog log;
        auto connection = Connect(c.topic);
        EXPECT_EQ(connection != nullptr, c.accepted) << c.topic;
        EXPECT_EQ(log.Contains("Unknown connect topic"), !c.accepted) << c.topic;
    }
    // Accepted clients that went are removed from the list.
    EXPECT_TRUE(ServeUntil([&]() { return m_server->ConnectionCount() == 0; }));
}

// An item may start with blanks, then needs "shell_command" in that case, then either its end or
// one whitespace character. Exactly one separator is dropped and the rest goes to the shell
// verbatim, so three spaces before "ping" reach it as "  ping".
TEST_F(IpcServerTest, ShellRequestsReachTheInterpreter)
{
    ASSERT_EQ(m_server->Start(), 0);
    auto connection = Connect("pvIpc1_0x1");
    ASSERT_NE(connection, nullptr);
    struct Case
    {
        const char* item;
        const char* line; // nullptr: the request fails without data
    };
    const Case cases[] = {
        {"shell_command ping", "ping"},
        {"shell_command", ""},
        {"shell_command   ping", "  ping"},
        {" \tshell_command\tlist_all_items now", "list_all_items now"},
        {"shell_command\nredownload 12 13", "redownload 12 13"},
        {"shell_command\xc4\xa0ping", nullptr}, // U+0120 is no separator
        {"ping", nullptr},
        {"SHELL_COMMAND ping", nullptr},
        {"shell_commandping", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases)
    {
        // Cleared for each case, so the size check counts only the line this request sent.
        m_shell.m_lines.clear();
        pvHashMap reply;
        const bool got = Request(*connection, wxString::FromUTF8(c.item), reply);
        // A case without a line must fail the request and must not reach the shell at all.
        if (!c.line)
        {
            EXPECT_FALSE(got) << c.item;
            EXPECT_TRUE(m_shell.m_lines.empty()) << c.item;
            continue;
        }
        ASSERT_TRUE(got) << c.item;
        ASSERT_EQ(m_shell.m_lines.size(), 1u) << c.item;
        EXPECT_EQ(m_shell.m_lines[0], c.line);
        EXPECT_EQ(reply.get("retval"), "0");
        EXPECT_EQ(reply.get("pvSTDOUT"), c.line);
    }
    // The connection still serves after the refused requests.
    pvHashMap reply;
    EXPECT_TRUE(Request(*connection, "shell_command ping", reply));
}

TEST(IpcServerReply, ValuesTooLongForTheByteFormAreCut)
{
    const size_t limit = BUFFER_MAX - 2; // bytes of a value without its terminator
    struct Case
    {
        wxString value;
        bool cut;
    };
    // With an even limit, the "é" case is (limit/2+1)*2 = limit+2 bytes, two over. The "€" case is
    // three times the limit, so its cut must land between three-byte characters.
    const Case cases[] = {
        {wxString('a', limit), false},
        {wxString('a', limit + 1), true},
        {Utf8Repeat("\xc3\xa9", limit / 2 + 1), true}, // "é", two bytes each
        {Utf8Repeat("\xe2\x82\xac", limit), true},     // "€", three bytes each
    };
    for (const Case& c : cases)
    {
        pvHashMap reply;
        reply["retval"] = "0";
        reply["pvSTDOUT"] = c.value;
        // FitReply edits the map in place and returns whether it cut anything; retval must come
        // through untouched either way.
        EXPECT_EQ(pvServerConnection::FitReply(reply), c.cut);
        const wxString out = reply.get("pvSTDOUT");
        EXPECT_LE(Utf8Length(out), limit);
        EXPECT_EQ(reply.get("retval"), "0");
        if (!c.cut)
        {
            EXPECT_EQ(out, c.value);
            continue;
        }
        EXPECT_TRUE(out.EndsWith("\n" PV_OUTPUT_TRUNCATED));
        // Length of the marker with its newline, taken off the end to recover the text that was
        // kept.
        const size_t marker = wxStrlen("\n" PV_OUTPUT_TRUNCATED);
        const wxString kept = out.substr(0, out.length() - marker);
        // The kept text is a prefix of the original; if the cut had split a character, the decoded
        // tail would no longer match.
        EXPECT_TRUE(c.value.StartsWith(kept)) << "cut within a character";
        // Kept bytes plus marker plus 3 must exceed the limit, so at most 2 bytes were left
        // unused. That is the most a boundary between three-byte "€" characters can waste.
        EXPECT_GT(Utf8Length(kept) + marker + 3, limit) << "more cut than needed";
        char* bytes = nullptr;
        size_t size = 0;
        wxString err;
        // The cut reply must now serialize, which the oversized key in the trace test shows
        // failing when a reply is too long.
        EXPECT_EQ(reply.serialize(&bytes, size, err), pvOK) << err;
        // serialize hands back a buffer allocated with new[], which the caller frees.
        delete[] bytes;
    }
}

TEST_F(IpcServerTest, AnOversizedReplyArrivesTruncated)
{
    ASSERT_EQ(m_server->Start(), 0);
    auto connection = Connect("pvIpc1_0x1");
    ASSERT_NE(connection, nullptr);
    // Each piece is 15 bytes in UTF-8 (5 + 2 + 1 + 2 + 4 + 1), so 200000 pieces make 3,000,000
    // bytes, far past BUFFER_MAX.
    const wxString listing = Utf8Repeat("spot_\xc3\xa9t\xc3\xa9.mxf\n", 200000); // 3 MB
    m_shell.m_reply["retval"] = "0";
    m_shell.m_reply["pvSTDOUT"] = listing;
    pvHashMap reply;
    ASSERT_TRUE(Request(*connection, "shell_command spot_folder_listing", reply));
    EXPECT_EQ(reply.get("retval"), "0");
    const wxString out = reply.get("pvSTDOUT");
    EXPECT_TRUE(out.EndsWith(PV_OUTPUT_TRUNCATED));
    // Only the start is compared; the cut keeps the head of the listing and drops the tail.
    EXPECT_TRUE(listing.StartsWith(out.substr(0, 1000)));
    EXPECT_LT(Utf8Length(out), BUFFER_MAX);
}

// A client that asks for large listings again and again pins no memory: each reply is let go
// once it is on its way.
TEST_F(IpcServerTest, LargeRepliesAreFreedOnceSent)
{
    ASSERT_EQ(m_server->Start(), 0);
    auto connection = Connect("pvIpc1_0x1");
    ASSERT_NE(connection, nullptr);
    // Kept, 2,000 replies of 64 KiB would hold 128 MiB.
    constexpr size_t replyBytes = 64 * 1024;
    constexpr int requests = 2000;
    m_shell.m_reply["retval"] = "0";
    m_shell.m_reply["pvSTDOUT"] = wxString('x', replyBytes);
    // Resident size of this process in kB, taken before any request, so the check at the end
    // measures growth only.
    const long startKb = pvtest::ProcessStatusKb(getpid(), "VmRSS");
    ASSERT_GT(startKb, 0);
    // The client runs on its own thread because each Request waits for an answer that only the
    // server, served on this thread, can give.
    auto client = std::async(
        std::launch::async,
        [&]()
        {
            int answered = 0;
            size_t size = 0;
            // The loop stops at the first failed request or at a reply no larger than its 64 KiB
            // payload. Either way, the count then falls short of 2000.
            while (answered < requests &&
                   connection->Request("shell_command spot_folder_listing", &size, wxIPC_PRIVATE) &&
                   size > replyBytes)
                ++answered;
            return answered;
        });
    // Serves until the client thread has finished, allowing up to ten minutes for the 2000 round
    // trips.
    ServeUntil([&]()
               { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
               600000);
    EXPECT_EQ(client.get(), requests);
    // 50 MiB of growth is allowed, well under the roughly 125 MiB that 2000 kept replies of 64 KiB
    // would hold.
    EXPECT_LT(pvtest::ProcessStatusKb(getpid(), "VmRSS") - startKb, 50 * 1024);
}

TEST_F(IpcServerTest, AdviseFeedReachesOnlyAdvisingClients)
{
    {
        // The database handle lives only in this block, so the rows are written before the server
        // starts.
        pvDeliveryDatabase db;
        for (int dfid : {101, 102, 103})
            ASSERT_EQ(
                db.InsertItem(pvtest::MakeDeliveryFile(dfid, wxString::Format("s%d.mxf", dfid))),
                pvOK)
                << db.GetLastErrorMessage();
    }
    ASSERT_EQ(m_server->Start(), 0);
    auto advising = Connect("pvIpc1_0xa");
    auto silent = Connect("pvIpc2_0xb");
    ASSERT_NE(advising, nullptr);
    ASSERT_NE(silent, nullptr);
    ASSERT_TRUE(ServeUntil([&]() { return m_server->ConnectionCount() == 2; }));

    // An unknown advise item is refused and must not start the host's tick timer.
    EXPECT_FALSE(OnClient([&]() { return advising->StartAdvise("advise_other"); }));
    EXPECT_EQ(m_host.m_timerStarts, 0);
    ASSERT_TRUE(OnClient([&]() { return advising->StartAdvise(PV_IPC_ADVISE_DELIVERY); }));
    EXPECT_EQ(m_host.m_timerStarts, 1) << "the next tick brings the index";

    // The full index: header, then every row with all 24 columns.
    wxString err;
    // With three rows in the table, the index comes as the header plus three rows, which gives the
    // count of 4 checked below.
    ASSERT_TRUE(AdviseIndex(*m_server, pvOPTIONS_NONE, err)) << err;
    ASSERT_TRUE(ServeUntil([&]() { return Recorder(advising).PayloadCount() == 1; }));
    pvArrayHashMap index = Recorder(advising).Payloads()[0];
    ASSERT_EQ(index.GetCount(), 4u);
    EXPECT_EQ(index[0].size(), 2u);
    EXPECT_EQ(index[0].get(PV_SIGNAL_KEY), PV_SIGNAL_DELIVERY_MODEL);
    EXPECT_EQ(index[0].get(PV_OPTIONS_KEY), "");
    std::set<wxString> dfids;
    for (size_t i = 1; i < index.GetCount(); ++i)
    {
        EXPECT_EQ(index[i].size(), 24u);
        dfids.insert(index[i].get("dfid"));
    }
    EXPECT_EQ(dfids, (std::set<wxString>{"101", "102", "103"}));

    // Progress: the row written, then advised behind its header.
    pvHashMap progress;
    progress["dfid"] = "102";
    progress["percent_complete"] = "42";
    pvDeliveryController controller;
    // The update writes percent_complete to the table, so the replacing index below can read it
    // back.
    ASSERT_EQ(controller.Update(pvOPTIONS_NONE, progress, err), 0) << err;
    pvArrayHashMap progressPayload;
    pvHashMap header;
    header[PV_OPTIONS_KEY] = "";
    header[PV_SIGNAL_KEY] = PV_SIGNAL_DELIVERY_MODEL;
    progressPayload.Add(header);
    progressPayload.Add(progress);
    // The progress advise carries only the header and the two changed keys, not the full 24-column
    // row.
    ASSERT_TRUE(m_server->AdviseAll(PV_IPC_ADVISE_DELIVERY, progressPayload, err)) << err;

    // Sync signals: one map, no rows.
    pvHashMap signal;
    signal[PV_SIGNAL_KEY] = PV_SIGNAL_SYNC_START;
    signal["timestamp"] = "2026-12-14T12:00:00";
    ASSERT_TRUE(m_server->AdviseAll(PV_IPC_ADVISE_DELIVERY, signal, err)) << err;
    signal[PV_SIGNAL_KEY] = PV_SIGNAL_SYNC_FINISHED;
    ASSERT_TRUE(m_server->AdviseAll(PV_IPC_ADVISE_DELIVERY, signal, err)) << err;

    // After a rebuild the index tells the clients to replace their list.
    ASSERT_TRUE(AdviseIndex(*m_server, pvOPTIONS_REPLACE, err)) << err;

    // Five payloads in order: index, progress, sync start, sync finished, replacing index.
    ASSERT_TRUE(ServeUntil([&]() { return Recorder(advising).PayloadCount() == 5; }));
    const std::vector<pvArrayHashMap> payloads = Recorder(advising).Payloads();
    ASSERT_EQ(payloads[1].GetCount(), 2u);
    EXPECT_EQ(payloads[1][1].get("dfid"), "102");
    EXPECT_EQ(payloads[1][1].get("percent_complete"), "42");
    EXPECT_EQ(payloads[1][1].size(), 2u);
    ASSERT_EQ(payloads[2].GetCount(), 1u);
    EXPECT_EQ(payloads[2][0].get(PV_SIGNAL_KEY), PV_SIGNAL_SYNC_START);
    EXPECT_EQ(payloads[2][0].get("timestamp"), "2026-12-14T12:00:00");
    EXPECT_EQ(payloads[3][0].get(PV_SIGNAL_KEY), PV_SIGNAL_SYNC_FINISHED);
    ASSERT_EQ(payloads[4].GetCount(), 4u);
    EXPECT_EQ(payloads[4][0].get(PV_OPTIONS_KEY), pvOPTIONS_REPLACE);
    bool sawProgress = false;
    // The last row with dfid 102 decides; the index must show the 42 that the update wrote.
    for (size_t i = 1; i < payloads[4].GetCount(); ++i)
        if (payloads[4][i].get("dfid") == "102")
            sawProgress = payloads[4][i].get("percent_complete") == "42";
    EXPECT_TRUE(sawProgress) << "the index reads the row the progress wrote";
    EXPECT_EQ(Recorder(advising).BadCount(), 0);
    EXPECT_EQ(Recorder(silent).PayloadCount(), 0u) << "a client without advise gets nothing";

    // Stop advise with any item ends the advise.
    ASSERT_TRUE(OnClient([&]() { return advising->StopAdvise("whatever"); }));
    // After StopAdvise this index goes to no one; the short wait gives a stray payload time to
    // arrive.
    ASSERT_TRUE(AdviseIndex(*m_server, pvOPTIONS_NONE, err)) << err;
    Serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Recorder(advising).PayloadCount(), 5u);

    // Without any client the array form fails and leaves the text alone.
    advising.reset();
    silent.reset();
    ASSERT_TRUE(ServeUntil([&]() { return m_server->ConnectionCount() == 0; }));
    // A sentinel, so the check below can see that AdviseAll with no advising client returns false
    // without writing err.
    err = "untouched";
    EXPECT_FALSE(m_server->AdviseAll(PV_IPC_ADVISE_DELIVERY, signal, err));
    EXPECT_EQ(err, "untouched");
}

TEST_F(IpcServerTest, RestartingTheAdviseNeverPostponesAnArmedTick)
{
    ASSERT_EQ(m_server->Start(), 0);
    auto connection = Connect("pvIpc1_0x1");
    ASSERT_NE(connection, nullptr);
    // StartAdvise starts the timer only when the host says it is not running. Twenty start and
    // stop cycles against a running timer must start it zero times.
    m_host.m_timerRunning = true; // the periodic tick is armed
    for (int i = 0; i < 20; ++i)
    {
        ASSERT_TRUE(OnClient([&]() { return connection->StartAdvise(PV_IPC_ADVISE_DELIVERY); }));
        ASSERT_TRUE(OnClient([&]() { return connection->StopAdvise(PV_IPC_ADVISE_DELIVERY); }));
    }
    EXPECT_EQ(m_host.m_timerStarts, 0);
    m_host.m_timerRunning = false; // a timer that failed to start comes back with an advise
    ASSERT_TRUE(OnClient([&]() { return connection->StartAdvise(PV_IPC_ADVISE_DELIVERY); }));
    EXPECT_EQ(m_host.m_timerStarts, 1);
}

TEST_F(IpcServerTest, StopDisconnectsEveryClientAndRefusesNewTopics)
{
    ASSERT_EQ(m_server->Start(), 0);
    std::vector<std::unique_ptr<pvTCPConnection>> clients;
    for (int i = 0; i < 3; ++i)
    {
        clients.push_back(Connect(wxString::Format("pvIpc%d_0x1", i)));
        ASSERT_NE(clients.back(), nullptr);
    }
    ASSERT_TRUE(ServeUntil([&]() { return m_server->ConnectionCount() == 3; }));
    // Stop drops every connection at once, which is why the count is checked without serving
    // first.
    m_server->Stop();
    EXPECT_EQ(m_server->ConnectionCount(), 0u);
    for (auto& client : clients)
        EXPECT_TRUE(ServeUntil([&]() { return !client->IsConnected(); })) << "client not told";

    EXPECT_EQ(Connect("pvIpc9_0x1"), nullptr) << "a topic accepted after the stop";
    EXPECT_EQ(m_server->ConnectionCount(), 0u);

    // The port is free again: the listening socket closed with the stop.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(Port())));
    const int one = 1;
    // SO_REUSEADDR lets the bind ignore sockets still closing from the dropped connections. It
    // then fails only if something still listens on the port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
        << "the port is still taken after the stop";
    close(fd);
}

TEST_F(IpcServerTest, AConnectionStoppedInsideItsOwnRequestOutlivesTheCallback)
{
    ASSERT_EQ(m_server->Start(), 0);
    auto connection = Connect("pvIpc1_0x1");
    ASSERT_NE(connection, nullptr);
    auto other = Connect("pvIpc2_0x1");
    ASSERT_NE(other, nullptr);
    // As the shell's command that stops the service: the server drops every connection,
    // the requesting one included, while its request callback still runs.
    m_shell.m_during = [&]() { m_server->Stop(); };
    pvHashMap reply;
    // The stopped connection sends no reply, so the request fails; reaching the checks after it
    // without a crash is the point.
    EXPECT_FALSE(Request(*connection, "shell_command stop_service", reply));
    EXPECT_EQ(m_server->ConnectionCount(), 0u);
    EXPECT_TRUE(ServeUntil([&]() { return !connection->IsConnected() && !other->IsConnected(); }));
}

TEST_F(IpcServerTest, AListenerThatCannotBeCreatedIsReported)
{
    // Another program holds the port.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is bound and listened on by this process, so the server's own listen on it fails.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    pvtest::CapturingLog log;
    // The service tries again on every periodic tick while the port stays taken: one report.
    for (int tick = 0; tick < 20; ++tick)
        EXPECT_EQ(m_server->Start(), 1);
    EXPECT_FALSE(m_server->IsListening());
    // The cause is named: the port in use, by this very test process.
    std::string self;
    // The failure text names the process found listening; here that is this test process, so its
    // own name is read for the expected text.
    std::getline(std::ifstream("/proc/self/comm"), self);
    const wxString text = wxString::Format("TCP IPC server failed to start on %s: port %s is in "
                                           "use by a program listening there, %s (pid %ld, user "
                                           "%s)",
                                           Port(), Port(), wxString::FromUTF8(self.c_str()),
                                           static_cast<long>(getpid()),
                                           pvSysGetAccountName(geteuid()));
    // Twenty failed starts produce one host event and one log line, not twenty.
    EXPECT_EQ(m_host.m_events, std::vector<wxString>{text});
    const auto messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), text), 1);
    close(holder);
    EXPECT_EQ(m_server->Start(), 0) << "a later start may listen";
    // Listening again is reported once as well.
    EXPECT_EQ(m_server->Start(), 0);
    EXPECT_EQ(m_host.m_events,
              (std::vector<wxString>{text, "The IPC server listens on port " + Port() + "."}));
}

TEST_F(IpcServerTest, TracesNeverShowTheAccessCode)
{
    ASSERT_EQ(m_server->Start(), 0);
    auto connection = Connect("pvIpc1_0x1");
    ASSERT_NE(connection, nullptr);
    // Both trace masks are enabled so that connection traces are written and can be checked for
    // the code.
    wxLog::AddTraceMask(PV_TRACE_IPC_CONNECTION);
    wxLog::AddTraceMask(PV_TRACE_IPC_CONNECTION_BASE);
    pvtest::CapturingLog log;
    const wxString code = "K7Q2ZX9PLM4W1234";
    // The settings reply holds the code; a key too long for the byte form makes it fail
    // and be logged whole.
    m_shell.m_reply["retval"] = "0";
    m_shell.m_reply["access_id"] = code;
    m_shell.m_reply[wxString('k', BUFFER_MAX)] = "x";
    pvHashMap reply;
    // The oversized key makes serializing the reply fail, so the request fails and the reply is
    // logged.
    EXPECT_FALSE(Request(*connection, "shell_command set_app_settings access_id=" + code, reply));
    EXPECT_FALSE(OnClient([&]() { return connection->StartAdvise("access_id=" + code); }));
    // An item is one name, blanks and all.
    const wxString spaced = "NEW SECRET CODE 9876";
    // The whole remainder after "access_id=" is masked as one value, blanks included.
    EXPECT_FALSE(OnClient([&]() { return connection->StartAdvise("access_id=" + spaced); }));
    wxLog::RemoveTraceMask(PV_TRACE_IPC_CONNECTION);
    wxLog::RemoveTraceMask(PV_TRACE_IPC_CONNECTION_BASE);

    EXPECT_TRUE(log.Contains("OnRequest for item shell_command set_app_settings access_id=" +
                             pvMaskAccessCode(code)));
    EXPECT_TRUE(log.Contains("failed to serialize return hash"));
    EXPECT_TRUE(log.Contains("access_id: " + pvMaskAccessCode(code)));
    EXPECT_TRUE(log.Contains("Unknown item access_id=" + pvMaskAccessCode(code)));
    EXPECT_TRUE(log.Contains("Unknown item access_id=" + pvMaskAccessCode(spaced)));
    // The unmasked code must appear in no captured message.
    EXPECT_FALSE(log.Contains(code));
    EXPECT_FALSE(log.Contains("SECRET"));
}

TEST_F(IpcServerTest, TracesMaskTheCodeHoweverTheLineWritesIt)
{
    ASSERT_EQ(m_server->Start(), 0);
    auto connection = Connect("pvIpc1_0x1");
    ASSERT_NE(connection, nullptr);
    wxLog::AddTraceMask(PV_TRACE_IPC_CONNECTION);
    wxLog::AddTraceMask(PV_TRACE_IPC_CONNECTION_BASE);
    pvtest::CapturingLog log;
    // Each table entry pairs a shell line with the form its trace must take once the code is
    // masked.
    for (const pvtest::AccessCodeLine& c : pvtest::AccessCodeLines())
    {
        pvHashMap reply;
        EXPECT_TRUE(Request(*connection, "shell_command " + pvtest::W(c.line), reply)) << c.line;
        EXPECT_TRUE(log.Contains("OnRequest for item shell_command " + pvtest::W(c.traced)))
            << c.line;
    }
    wxLog::RemoveTraceMask(PV_TRACE_IPC_CONNECTION);
    wxLog::RemoveTraceMask(PV_TRACE_IPC_CONNECTION_BASE);
    // Checked over every captured message, not only the request traces.
    for (const wxString& message : log.Messages())
        EXPECT_FALSE(message.Contains("SECRET")) << message;
}

TEST_F(IpcServerTest, AFailedAdviseLeavesTheOtherClientsServed)
{
    ASSERT_EQ(m_server->Start(), 0);
    auto gone = Connect("pvIpc1_0x1");
    auto staying = Connect("pvIpc2_0x1");
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(staying, nullptr);
    ASSERT_TRUE(OnClient([&]() { return gone->StartAdvise(PV_IPC_ADVISE_DELIVERY); }));
    ASSERT_TRUE(OnClient([&]() { return staying->StartAdvise(PV_IPC_ADVISE_DELIVERY); }));

    // The client goes; until the main loop hears of it, its advises fail.
    gone->Disconnect();
    pvHashMap signal;
    signal[PV_SIGNAL_KEY] = PV_SIGNAL_SYNC_START;
    wxString err;
    size_t sent = 0;
    bool failed = false;
    // Advises until one call fails, for at most 5 seconds. sent also counts the failing call,
    // which still delivered to the staying client.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!failed && std::chrono::steady_clock::now() < deadline)
    {
        failed = !m_server->AdviseAll(PV_IPC_ADVISE_DELIVERY, signal, err);
        ++sent;
    }
    ASSERT_TRUE(failed);
    // The failure is reported with a fixed message rather than a per-client one.
    EXPECT_EQ(err, "IPC Server failed to advise client.");
    // The gone client stays in the list until serving lets the server hear of its disconnect.
    EXPECT_EQ(m_server->ConnectionCount(), 2u);
    // The staying client gets every advise, the failed one included, so one client's failure stops
    // no delivery to the others.
    EXPECT_TRUE(ServeUntil([&]() { return Recorder(staying).PayloadCount() == sent; }));
    EXPECT_TRUE(ServeUntil([&]() { return m_server->ConnectionCount() == 1; }));
}

namespace
{
// A raw connection to the channel at `port` that has sent its topic: the socket once the
// server answered CONNECT_OK, or -1 when the server closed it instead (refused).
int RawConnection(const std::string& port)
{
    // Does the handshake by hand, outside the connection classes, so a test can hold many sockets
    // or see a refusal directly.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One branch covers both a failed socket and a failed connect; close is called only on a valid
    // descriptor.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const std::string topic = "pvIpcRaw";
    // The frame is zeroed. Byte 0 holds the message type and byte 4 the topic length. The 8-byte
    // topic fills the space after the header exactly.
    char frame[PV_IPC_FRAME_HEADER + 8] = {};
    frame[0] = static_cast<char>(pvIPC_CONNECT);
    frame[4] = static_cast<char>(topic.size());
    std::copy(topic.begin(), topic.end(), frame + PV_IPC_FRAME_HEADER);
    char answer[PV_IPC_FRAME_HEADER] = {};
    timeval wait{10, 0};
    // A 10-second receive time-out, so a server that neither answers nor closes makes this return
    // -1 instead of hanging.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // MSG_NOSIGNAL keeps a send to an already closed socket from raising SIGPIPE. MSG_WAITALL
    // waits for the whole answer header.
    if (send(fd, frame, sizeof(frame), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(frame)) ||
        recv(fd, answer, sizeof(answer), MSG_WAITALL) != static_cast<ssize_t>(sizeof(answer)) ||
        answer[0] != pvIPC_CONNECT_OK)
    {
        close(fd);
        return -1;
    }
    return fd;
}
} // namespace

// A peer that keeps the server at its cap of connections and knocks again each time one is
// freed gets one line for its refusals, not one each time room was found in between.
TEST_F(IpcServerTest, RefusalsAtTheConnectionCapAreLoggedOnceABurst)
{
    ASSERT_EQ(m_server->Start(), 0);
    std::vector<int> held;
    // Fills every slot but one, so each round can take the last free place and then be refused
    // once.
    for (int i = 0; i + 1 < PV_IPC_MAX_CONNECTIONS; ++i)
    {
        const int fd = OnClient([&] { return RawConnection(Port()); });
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    // The log starts after the slots are filled, so it sees only the refusal rounds.
    pvtest::CapturingLog log;
    const int rounds = 10;
    for (int round = 0; round < rounds; ++round)
    {
        const int last = OnClient([&] { return RawConnection(Port()); });
        ASSERT_GE(last, 0) << "round " << round << ": the last free place";
        EXPECT_EQ(OnClient([&] { return RawConnection(Port()); }), -1) << "round " << round;
        // Freeing the last slot between refusals splits them into ten separate bursts, which must
        // still give one log line.
        close(last);
        // Waits until the server has noticed the close and the slot is free again before the next
        // round.
        ASSERT_TRUE(
            ServeUntil([&] { return m_server->ConnectionCount() + 1 == PV_IPC_MAX_CONNECTIONS; }));
    }
    // One more serve, so any late refusal line would show in the count.
    Serve();
    size_t refusalLines = 0;
    for (const wxString& message : log.Messages())
        refusalLines += message.Contains("IPC connections refused") ? 1 : 0;
    EXPECT_EQ(refusalLines, 1u);
    for (const int fd : held)
        close(fd);
}

// Sockets that connect and never send their topic hold a slot only for the short handshake
// time-out, not for the connect time-out a client waits for its answer; their closing is said
// once for the burst, not once a socket.
TEST_F(IpcServerTest, ConnectionsThatNeverSendATopicAreClosedSoonAndSaidOnce)
{
    ASSERT_EQ(m_server->Start(), 0);
    pvtest::CapturingLog log;
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(m_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        silent.push_back(fd);
    }
    const auto began = std::chrono::steady_clock::now();
    const bool closed = OnClient(
        [&]
        {
            for (const int fd : silent)
            {
                // The receive time-out is 3 seconds past the server's handshake time-out, so the
                // server's close comes first.
                timeval wait{PV_IPC_HANDSHAKE_TIMEOUT_MS / 1000 + 3, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
                char c;
                // recv returns 0 only when the server closed the socket. A time-out or error
                // returns -1, and a byte would mean the server sent something.
                if (recv(fd, &c, 1, 0) != 0)
                    return false;
            }
            return true;
        });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
    EXPECT_TRUE(closed);
    // All ten sockets connected together, so all of them close about one handshake time-out later,
    // with 200 ms of slack early and 2 s late.
    EXPECT_GE(took, PV_IPC_HANDSHAKE_TIMEOUT_MS - 200);
    EXPECT_LT(took, PV_IPC_HANDSHAKE_TIMEOUT_MS + 2000);
    ServeUntil([&] { return log.Contains("sent no topic"); });
    // One more serve after the first line, so a second "sent no topic" line would be counted.
    Serve();
    size_t lines = 0;
    for (const wxString& message : log.Messages())
        lines += message.Contains("sent no topic") ? 1 : 0;
    EXPECT_EQ(lines, 1u);
    for (const int fd : silent)
        close(fd);
    // The slots are free again.
    std::unique_ptr<pvTCPConnection> connection = Connect("pvIpcAfter");
    EXPECT_NE(connection, nullptr);
}
