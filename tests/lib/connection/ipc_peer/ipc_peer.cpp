// The other end of the local channel for the transport tests, run as a process of its own.
//
//   ipc_peer server        listens on a free port of 127.0.0.1, prints "PORT <n>" and
//                          serves until its standard input closes
//   ipc_peer client PORT   connects with the topic "pvIpcPeer" and prints "CONNECTED" or
//                          "REFUSED"
//
// Server behaviour: topics must begin with "pvIpc"; request "echo TEXT" replies TEXT,
// "sent" replies how many advises were sent, anything else fails; execute is accepted; poke
// is accepted for the item "poke" and its data kept for the request "poked"; start advise on
// "feed" sends the numbers 1, 2, 3, ... as advises every millisecond until stop advise.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/timer.h>

#include "connection/IpcTransport.h"

namespace
{
class PeerConnection : public pvTCPConnection
{
public:
    const void* OnRequest(const wxString&, const wxString& item, size_t* size, wxIPCFormat) override
    {
        wxString rest;
        if (item.StartsWith("echo ", &rest))
            m_reply = rest;
        else if (item == "sent")
            m_reply = wxString::Format("%lu", m_sent);
        else if (item == "poked")
            m_reply = m_poked;
        else
            return nullptr;
        m_bytes = m_reply.utf8_str();
        *size = m_bytes.length();
        return m_bytes.data();
    }

    bool OnExecute(const wxString&, const void*, size_t, wxIPCFormat) override { return true; }

    bool OnPoke(const wxString&, const wxString& item, const void* data, size_t size,
                wxIPCFormat) override
    {
        if (item != "poke")
            return false;
        m_poked = wxString::FromUTF8(static_cast<const char*>(data), size);
        return true;
    }

    bool OnStartAdvise(const wxString&, const wxString& item) override
    {
        if (item != "feed")
            return false;
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Feed(); });
        m_timer.Start(1);
        return true;
    }

    bool OnStopAdvise(const wxString&, const wxString&) override
    {
        m_timer.Stop();
        return true;
    }

    bool OnDisconnect() override
    {
        m_timer.Stop();
        return pvTCPConnection::OnDisconnect();
    }

private:
    void Feed()
    {
        const std::string number = std::to_string(m_sent + 1);
        if (Advise("feed", number.data(), number.size(), wxIPC_TEXT))
            ++m_sent;
    }

    wxTimer m_timer;
    unsigned long m_sent = 0;
    wxString m_reply;
    wxString m_poked;
    wxCharBuffer m_bytes;
};

class PeerServer : public pvTCPServer
{
public:
    pvTCPConnection* OnAcceptConnection(const wxString& topic) override
    {
        return topic.StartsWith("pvIpc") ? new PeerConnection() : nullptr;
    }
};

class PeerApp : public wxAppConsole
{
public:
    bool OnInit() override
    {
        if (!m_server.Create("0"))
            return false;
        std::printf("PORT %d\n", m_server.GetPort());
        std::fflush(stdout);
        // The test ends the server by closing our standard input.
        std::thread(
            [this]()
            {
                char c;
                while (read(0, &c, 1) > 0)
                {
                }
                CallAfter([this]() { ExitMainLoop(); });
            })
            .detach();
        return true;
    }

private:
    PeerServer m_server;
};

int RunClient(const char* port)
{
    wxInitializer init;
    pvTCPClient client;
    pvTCPConnection* connection = client.MakeConnection("localhost", port, "pvIpcPeer");
    const bool connected = connection != nullptr;
    std::printf("%s\n", connected ? "CONNECTED" : "REFUSED");
    delete connection;
    return connected ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "client") == 0)
        return RunClient(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "server") == 0)
    {
        wxApp::SetInstance(new PeerApp());
        int one = 1;
        return wxEntry(one, argv);
    }
    std::fprintf(stderr, "usage: ipc_peer server | client PORT\n");
    return 2;
}
