// The service's IPC server under test: a real server on a free port of 127.0.0.1 in this
// process, served on this (the main) thread, and clients built on the transport's client side
// that run on threads of their own.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>

#include "../database/DatabaseTestSupport.h"
#include "data_structures/Settings.h"
#include "ipc/ipc_server.h"
#include "support/PeerSupport.h"

namespace pvtest
{

// A client connection that decodes every advise as the client does: one array of maps.
class AdviseRecorder : public pvTCPConnection
{
public:
    bool OnAdvise(const wxString&, const wxString& item, const void* data, size_t size,
                  wxIPCFormat format) override
    {
        pvArrayHashMap payload;
        size_t count = size;
        wxString err;
        const bool ok = format == wxIPC_PRIVATE && item == PV_IPC_ADVISE_DELIVERY &&
                        payload.deserialize(static_cast<const char*>(data), count, err) == pvOK &&
                        count == size;
        std::lock_guard<std::mutex> lock(m_lock);
        if (ok)
            m_payloads.push_back(payload);
        else
            ++m_bad;
        return true;
    }
    bool OnDisconnect() override
    {
        m_disconnected = true;
        return true; // the test owns the object
    }
    std::vector<pvArrayHashMap> Payloads()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_payloads;
    }
    size_t PayloadCount()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_payloads.size();
    }
    int BadCount()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bad;
    }
    std::atomic<bool> m_disconnected{false};

private:
    std::mutex m_lock;
    std::vector<pvArrayHashMap> m_payloads;
    int m_bad = 0;
};

class RecorderClient : public pvTCPClient
{
public:
    pvTCPConnection* OnMakeConnection() override { return new AdviseRecorder(); }
};

// A connection of `client` to the channel at `port` of 127.0.0.1, made as soon as something
// listens there (a service that is still starting); null after `timeoutMs`.
inline std::unique_ptr<pvTCPConnection> ConnectWhenListening(pvTCPClient& client, uint16_t port,
                                                             const wxString& topic,
                                                             int timeoutMs = 20000)
{
    std::unique_ptr<pvTCPConnection> connection;
    WaitUntil(
        [&]
        {
            connection.reset(
                client.MakeConnection("localhost", wxString::Format("%u", port), topic));
            return connection != nullptr;
        },
        timeoutMs);
    return connection;
}

// The reply map of one shell request on `connection`, the line sent as the client sends it;
// "<no reply>" in "retval" when none came.
inline pvHashMap ShellRequest(pvTCPConnection& connection, const wxString& line)
{
    pvHashMap reply;
    size_t size = 0;
    const void* data = connection.Request(PV_IPC_SHELL_COMMAND " " + line, &size, wxIPC_PRIVATE,
                                          PV_IPC_SHELL_COMMAND_REPLY_TIMEOUT_MS);
    if (!data)
    {
        reply["retval"] = "<no reply>";
        return reply;
    }
    wxString err;
    EXPECT_EQ(reply.deserialize(static_cast<const char*>(data), size, err), pvOK) << err;
    return reply;
}

// Answers every command line with "retval" "0" and the line, unless the test sets a reply
// of its own; `during` runs inside the command, as a command that acts on the service would.
class FakeShell : public pvCommandExecutor
{
public:
    int ExecuteCommand(const wxString& commandLine, pvHashMap& reply) override
    {
        m_lines.push_back(commandLine);
        if (m_during)
            m_during();
        if (!m_reply.empty())
        {
            reply = m_reply;
            return pvOK;
        }
        reply["retval"] = "0";
        reply["pvSTDOUT"] = commandLine;
        return pvOK;
    }
    std::vector<wxString> m_lines;
    pvHashMap m_reply;
    std::function<void()> m_during;
};

// Stands for the application: its periodic-tasks timer as a flag, and the event-log entries.
class FakeHost : public pvIpcServerHost
{
public:
    bool IsServicePeriodicTasksTimerRunning() const override { return m_timerRunning; }
    void StartServicePeriodicTasksTimer() override
    {
        m_timerRunning = true;
        ++m_timerStarts;
    }
    void LogErrorEvent(const wxString& message) override { m_events.push_back(message); }
    void LogInformationEvent(const wxString& message) override { m_events.push_back(message); }

    bool m_timerRunning = false;
    int m_timerStarts = 0;
    std::vector<wxString> m_events;
};

// A database with the schema (DatabaseTest), the IPC port set to a free one, and the server.
class IpcServerTest : public DatabaseTest
{
protected:
    IpcServerTest()
    {
        m_savedPort = gAppSettings.GetIpcPortNumber();
        m_port = FreeLoopbackPort();
        gAppSettings.SetIpcPortNumber(static_cast<int>(m_port));
        m_server = std::make_unique<pvIpcServer>();
        m_server->SetHost(&m_host);
        m_server->SetShellCommandExecutor(&m_shell);
    }
    ~IpcServerTest() override
    {
        m_server.reset();
        gAppSettings.SetIpcPortNumber(m_savedPort);
    }

    std::string Port() const { return std::to_string(m_port); }

    // Runs the server's queued callbacks on this thread, as the main loop does.
    void Serve() { wxTheApp->ProcessPendingEvents(); }

    // Serves until `done` holds or `timeoutMs` passed; the final value of `done`.
    template <typename Pred> bool ServeUntil(Pred done, int timeoutMs = 5000)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Serve();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Runs a client call on a thread of its own while this thread serves.
    template <typename Fn> auto OnClient(Fn fn) -> decltype(fn())
    {
        auto result = std::async(std::launch::async, fn);
        ServeUntil(
            [&]() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            20000);
        return result.get();
    }

    std::unique_ptr<pvTCPConnection> Connect(const wxString& topic)
    {
        return std::unique_ptr<pvTCPConnection>(
            OnClient([&]() { return m_client.MakeConnection("localhost", Port(), topic); }));
    }

    // A request's reply decoded as a map; false when the server sent no data.
    bool Request(pvTCPConnection& connection, const wxString& item, pvHashMap& reply)
    {
        return OnClient(
            [&]()
            {
                size_t size = 0;
                const void* data = connection.Request(item, &size, wxIPC_PRIVATE);
                if (!data)
                    return false;
                size_t count = size;
                wxString err;
                return reply.deserialize(static_cast<const char*>(data), count, err) == pvOK &&
                       count == size;
            });
    }

    uint16_t m_port = 0;
    int m_savedPort = 0;
    FakeHost m_host;
    FakeShell m_shell;
    RecorderClient m_client;
    std::unique_ptr<pvIpcServer> m_server;
};

inline AdviseRecorder& Recorder(const std::unique_ptr<pvTCPConnection>& connection)
{
    return static_cast<AdviseRecorder&>(*connection);
}

} // namespace pvtest
