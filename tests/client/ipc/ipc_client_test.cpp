// The client's connection against the real `service` program and the delivery web service
// fixture: connect, advise feed into the model, shell requests, reconnection after the
// service restarts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>

#include "client/ClientServiceTestSupport.h"
#include "ipc/ipc_client.h"
#include "model/advise_dispatch.h"
#include "model/delivery_model.h"
#include "model/incorporate_info_event.h"

namespace
{
using namespace pvtest;

// The main window's part: advised payloads go through the dispatch into a model.
class Window : public wxEvtHandler
{
public:
    Window() : model(new pvDeliveryModel())
    {
        Bind(EVT_INCORPORATE_INFO,
             [this](pvIncorporateInfoEvent& event)
             {
                 ++payloads;
                 pvDispatchAdvise(event.GetData(), *model, syncInProgress, syncTime);
             });
    }
    ~Window() override { model->DecRef(); }
    bool Holds(const char* dfid) const { return model->FindByDfid(dfid) != nullptr; }

    pvDeliveryModel* model;
    int payloads = 0;
    bool syncInProgress = false;
    wxDateTime syncTime;
};

class Host : public pvIpcClientHost
{
public:
    void RestartServiceFeed() override { ++restarts; }
    int restarts = 0;
};

class IpcClientTest : public ClientServiceTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ClientServiceTest::SetUp());
        m_web.AddFile("one.mxf", "first spot");
        m_web.AddFile("two.mxf", "second spot");
        ASSERT_TRUE(m_web.SetDeliveries({Listed(801, "one.mxf"), Listed(802, "two.mxf")}));
    }

    // Connects and starts the advise, retrying while the service is still starting.
    bool StartFeed(pvIpcClient& client)
    {
        wxString err;
        return PumpPendingUntil([&] { return client.StartFeedAdviseDelivery(err) == pvOK; }, 20000);
    }
};

pvHashMap Shell(pvIpcClient& client, const wxString& line)
{
    pvHashMap reply;
    wxCharBuffer bytes;
    size_t size = 0;
    wxString err;
    if (client.RequestReply(PV_IPC_SHELL_COMMAND " " + line, bytes, size, err) != pvOK)
    {
        reply["retval"] = "<no reply> " + err;
        return reply;
    }
    size_t used = size;
    if (reply.deserialize(bytes.data(), used, err) != pvOK)
        reply["retval"] = "<undecodable> " + err;
    return reply;
}

TEST_F(IpcClientTest, WithoutAServiceNothingConnects)
{
    pvIpcClient client;
    EXPECT_EQ(client.ServiceConnect(), pvERROR);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(client.GetIpcIdentifier().empty());
    wxString err;
    EXPECT_EQ(client.StartFeedAdviseDelivery(err), pvERROR);
    EXPECT_EQ(err, "Could not connect to service.");
    EXPECT_EQ(client.StopFeedAdviseDelivery(err), pvOK);
    wxCharBuffer reply;
    size_t size = 1;
    EXPECT_EQ(client.RequestReply("shell_command help", reply, size, err), pvNOT_FOUND);
    EXPECT_EQ(size, 0u);
}

TEST_F(IpcClientTest, FeedsTheModelAnswersShellCommandsAndReconnectsAfterARestart)
{
    std::string err;
    ASSERT_TRUE(m_service.Start(m_settings, err)) << err;
    Window window;
    Host host;
    auto* client = new pvIpcClient();
    client->SetHost(&host);
    client->SetAdviseTarget(&window);

    ASSERT_TRUE(StartFeed(*client)) << m_service.Log();
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(client->IsAdviseInProgress());
    const wxString id = client->GetIpcIdentifier();
    EXPECT_EQ(id, wxString::Format("pvIpc%lu_%p", static_cast<unsigned long>(getpid()),
                                   static_cast<void*>(client)));
    {
        CapturingLog log;
        wxString text;
        EXPECT_EQ(client->StartFeedAdviseDelivery(text), pvOK);
        EXPECT_TRUE(log.Contains("pvIpcClient::StartFeedAdviseDelivery already in progress"));
    }

    // The index after the first pull, then the sync signals of that cycle.
    EXPECT_TRUE(PumpPendingUntil([&] { return window.Holds("801") && window.Holds("802"); }, 30000))
        << m_service.Log();
    EXPECT_TRUE(PumpPendingUntil([&] { return window.syncTime.IsValid(); }, 30000));

    // Both files are delivered by now, so nothing waits for a download.
    EXPECT_TRUE(PumpPendingUntil(
        [&]
        {
            const pvHashMap pending = Shell(*client, "list_download_items");
            return pending.get("retval") == "0" &&
                   pending.get("pvSTDOUT").find(".mxf") == wxString::npos;
        },
        30000));
    const pvHashMap list = Shell(*client, "list_all_items");
    EXPECT_EQ(list.get("retval"), "0");
    EXPECT_NE(list.get("pvSTDOUT").find("one.mxf"), wxString::npos) << list.get("pvSTDOUT");

    // A worker thread's request takes its turn with the GUI thread's.
    pvHashMap fromWorker;
    std::thread worker([&] { fromWorker = Shell(*client, "ping"); });
    const pvHashMap fromGui = Shell(*client, "ping");
    worker.join();
    EXPECT_EQ(fromWorker.get("retval"), "0");
    EXPECT_EQ(fromGui.get("retval"), "0");

    // The service goes: the loss reaches the GUI thread, the connection is dropped and the
    // host is asked to reconnect.
    EXPECT_EQ(m_service.Stop(), 0);
    EXPECT_TRUE(
        PumpPendingUntil([&] { return host.restarts == 1 && !client->IsConnected(); }, 20000));
    EXPECT_FALSE(client->IsAdviseInProgress());
    wxCharBuffer none;
    size_t size = 0;
    wxString text;
    EXPECT_EQ(client->RequestReply("shell_command ping", none, size, text), pvNOT_FOUND);

    // It comes back on the same port: the feed starts again and the index arrives anew.
    ASSERT_TRUE(m_service.Start(m_settings, err)) << err;
    const int before = window.payloads;
    ASSERT_TRUE(StartFeed(*client)) << m_service.Log();
    EXPECT_TRUE(PumpPendingUntil([&] { return window.payloads > before; }, 30000));
    EXPECT_EQ(Shell(*client, "ping").get("retval"), "0");

    // Closing: no reconnect is asked for, and advises after the close are not passed on.
    wxTheApp->ProcessPendingEvents();
    gExiting = true;
    const int atClose = window.payloads;
    // The index goes out every 2 s while the advise stands.
    PumpPendingUntil([] { return false; }, 2500);
    EXPECT_EQ(window.payloads, atClose);
    client->ServiceDisconnect();
    EXPECT_EQ(host.restarts, 1);
    delete client;
    gExiting = false;
}

TEST_F(IpcClientTest, TheClientGoesWhileTheServiceFeedsIt)
{
    std::string err;
    ASSERT_TRUE(m_service.Start(m_settings, err)) << err;
    Window window;
    {
        pvIpcClient client;
        client.SetAdviseTarget(&window);
        ASSERT_TRUE(StartFeed(client)) << m_service.Log();
        EXPECT_TRUE(PumpPendingUntil([&] { return window.payloads > 0; }, 30000));
    }
    // The client stopped its advise and closed; the service goes on serving others.
    pvIpcClient other;
    EXPECT_EQ(other.ServiceConnect(), pvOK);
    EXPECT_TRUE(m_service.Running());
}

// The number of established connections from this machine to the loopback `port`, as the
// kernel lists them (the listener's end of one still queued counts as well).
int EstablishedTo(uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[16];
    snprintf(wanted, sizeof(wanted), ":%04X", port);
    int count = 0;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == wanted)
            ++count;
    }
    return count;
}

// A client destroyed while its connection attempt waits for a hung service ends the attempt at
// once, not at the connect time-out, and hands its outcome to no one.
TEST_F(IpcClientTest, AClientGoesWhileItsAttemptWaitsForAHungService)
{
    std::string err;
    ASSERT_TRUE(m_service.Start(m_settings, err)) << err;
    {
        pvIpcClient listening;
        ASSERT_TRUE(PumpPendingUntil([&] { return listening.ServiceConnect() == pvOK; }, 20000))
            << m_service.Log();
    }
    // Longer than the hang lasts at the latest.
    pvTCPConnection::SetTimeoutsForTesting(10 * 60 * 1000, 10000);
    bool handed = false;
    bool outlasted = false;
    {
        HungService hung(m_service);
        auto client = std::make_unique<pvIpcClient>();
        ASSERT_TRUE(client->StartConnectAttempt([&](const pvConnectAttempt&) { handed = true; }));
        EXPECT_TRUE(client->IsConnectAttemptRunning());
        EXPECT_FALSE(client->StartConnectAttempt([](const pvConnectAttempt&) {}));
        // The attempt's link stands: it waits for the service's answer.
        EXPECT_TRUE(PumpPendingUntil([&] { return EstablishedTo(m_settings.ipcPort) > 0; }, 20000));
        client.reset();
        outlasted = hung.ResumedAtTheLatest();
    }
    pvTCPConnection::SetTimeoutsForTesting(10000, 10000);
    EXPECT_FALSE(outlasted);
    PumpPendingUntil([] { return false; }, 200);
    EXPECT_FALSE(handed);
}

// The other end played by the test: accepts every topic and the advise, and advises what the
// test gives it.
class AdviseServer : public pvTCPServer
{
public:
    class End : public pvTCPConnection
    {
    public:
        bool OnStartAdvise(const wxString&, const wxString&) override { return true; }
        bool OnStopAdvise(const wxString&, const wxString&) override { return true; }
    };
    pvTCPConnection* OnAcceptConnection(const wxString& topic) override
    {
        topics.push_back(topic);
        end = new End();
        return end;
    }
    std::vector<wxString> topics;
    End* end = nullptr;
};

// The test's server, and a client feeding `window` whose advise that server has accepted.
struct FedByTheTest
{
    AdviseServer server;
    Window window;
    pvIpcClient client;
    wxString err;

    bool Start()
    {
        if (!server.Create("0"))
            return false;
        gAppSettings.SetIpcPortNumber(server.GetPort());
        client.SetAdviseTarget(&window);
        return OffTheMainThread([&] { return client.StartFeedAdviseDelivery(err); }) == pvOK;
    }

    // The server advises `payload`'s bytes under `item`; false with `err` when it cannot.
    bool Advise(const pvArrayHashMap& payload, const wxString& item = PV_IPC_ADVISE_DELIVERY)
    {
        char* bytes = nullptr;
        size_t size = 0;
        if (payload.serialize(&bytes, size, err) != pvOK)
            return false;
        std::unique_ptr<char[]> owned(bytes);
        if (server.end->Advise(item, bytes, size))
            return true;
        err = "the server did not advise";
        return false;
    }
};

TEST_F(IpcClientTest, AdvisesWithAnotherItemOrUndecodableBytesAreDropped)
{
    FedByTheTest fed;
    ASSERT_TRUE(fed.Start()) << fed.err;
    ASSERT_EQ(fed.server.topics.size(), 1u);
    EXPECT_EQ(fed.server.topics[0], fed.client.GetIpcIdentifier());

    pvArrayHashMap payload;
    payload.Add(pvHashMap());
    payload[0]["signal"] = "sync_start";
    CapturingLog log;
    ASSERT_TRUE(fed.Advise(payload, "other_item")) << fed.err;
    ASSERT_TRUE(fed.server.end->Advise(PV_IPC_ADVISE_DELIVERY, "1234567", 7));
    ASSERT_TRUE(fed.Advise(payload)) << fed.err;
    EXPECT_TRUE(PumpPendingUntil([&] { return fed.window.payloads > 0; }, 10000));
    PumpPendingUntil([] { return false; }, 300);
    EXPECT_EQ(fed.window.payloads, 1);
    EXPECT_TRUE(fed.window.syncInProgress);
    wxLog::FlushActive(); // what the reading thread logged
    EXPECT_TRUE(log.Contains("Error during deserialization: "));
    EXPECT_EQ(OffTheMainThread([&] { return fed.client.StopFeedAdviseDelivery(fed.err); }), pvOK)
        << fed.err;
}

// An advise whose topic is another client's is not this client's business: it is dropped
// before it reaches the window; the same payload under the connection's own topic does.
TEST(IpcClientAdviseTest, AnAdviseForAnotherClientsTopicIsIgnored)
{
    Window window;
    pvIpcClient client;
    client.SetAdviseTarget(&window);
    pvClientConnection connection(&client);
    connection.SetIpcIdentifier("pvIpc1_0x1");

    pvArrayHashMap payload;
    payload.Add(pvHashMap());
    payload[0]["signal"] = "sync_start";
    char* bytes = nullptr;
    size_t size = 0;
    wxString err;
    ASSERT_EQ(payload.serialize(&bytes, size, err), pvOK) << err;
    std::unique_ptr<char[]> owned(bytes);

    for (const char* topic : {"pvIpc2_0x2", "pvIpc1_0x10", "pvIpc1_0x"})
    {
        EXPECT_FALSE(connection.OnAdvise(topic, PV_IPC_ADVISE_DELIVERY, bytes, size, wxIPC_PRIVATE))
            << topic;
    }
    PumpPendingUntil([] { return false; }, 200);
    EXPECT_EQ(window.payloads, 0);
    EXPECT_FALSE(window.syncInProgress);

    EXPECT_TRUE(
        connection.OnAdvise("pvIpc1_0x1", PV_IPC_ADVISE_DELIVERY, bytes, size, wxIPC_PRIVATE));
    EXPECT_TRUE(PumpPendingUntil([&] { return window.payloads == 1; }, 5000));
    EXPECT_TRUE(window.syncInProgress);
    client.SetAdviseTarget(nullptr);
}

// The service re-sends the whole index every 2 s. An index whose bytes equal the last
// delivery-model payload handed to the window is dropped before it is decoded; any other
// delivery-model payload in between (a progress row) makes the next index count again, and a
// changed index reaches the model.
TEST_F(IpcClientTest, AnIndexEqualToTheLastOneAppliedIsDropped)
{
    FedByTheTest fed;
    ASSERT_TRUE(fed.Start()) << fed.err;

    const auto payload = [](const char* signal, const std::vector<pvHashMap>& rows)
    {
        pvArrayHashMap array;
        array.Add(pvHashMap());
        array[0]["signal"] = signal;
        for (const auto& row : rows)
            array.Add(row);
        return array;
    };
    const auto row = [](const char* dfid, const char* title, const char* percent)
    {
        pvHashMap map;
        map["dfid"] = dfid;
        map["file_name"] = wxString("spot_") + dfid + ".mxf";
        map["title"] = title;
        map["percent_complete"] = percent;
        return map;
    };
    const pvArrayHashMap index =
        payload("delivery_model", {row("1", "Sale", "0"), row("2", "News", "401")});
    const pvArrayHashMap changed =
        payload("delivery_model", {row("1", "Sale", "0"), row("2", "Late news", "401")});
    pvHashMap progressRow;
    progressRow["dfid"] = "1";
    progressRow["percent_complete"] = "50";
    const pvArrayHashMap progress = payload("delivery_model", {progressRow});
    const pvArrayHashMap sync = payload("sync_start", {});

    // Each step advises its payloads and waits for the last one, which always arrives: the
    // window has then handled `handled` payloads in all.
    const auto advise = [&](const std::vector<const pvArrayHashMap*>& payloads, int handled)
    {
        for (const pvArrayHashMap* p : payloads)
            ASSERT_TRUE(fed.Advise(*p)) << fed.err;
        EXPECT_TRUE(PumpPendingUntil([&] { return fed.window.payloads >= handled; }, 10000));
        PumpPendingUntil([] { return false; }, 200);
        EXPECT_EQ(fed.window.payloads, handled);
    };
    const auto percent = [&](const char* dfid)
    {
        const pvDeliveryFile* record = fed.window.model->FindByDfid(dfid);
        return record ? record->GetPercentComplete() : -100;
    };

    advise({&index}, 1);
    EXPECT_EQ(percent("1"), 0);
    advise({&index, &sync}, 2); // the same index again: dropped
    advise({&progress}, 3);
    EXPECT_EQ(percent("1"), 50);
    advise({&index}, 4); // the index counts again after another delivery-model payload
    EXPECT_EQ(percent("1"), 0);
    advise({&changed}, 5);
    ASSERT_NE(fed.window.model->FindByDfid("2"), nullptr);
    EXPECT_EQ(fed.window.model->FindByDfid("2")->GetTitle(), "Late news");
    advise({&sync, &changed, &sync}, 7); // sync signals leave the model alone

    // A new target has applied nothing: the same index reaches it.
    Window second;
    fed.client.SetAdviseTarget(&second);
    const int handledBefore = fed.window.payloads;
    ASSERT_TRUE(fed.Advise(changed)) << fed.err;
    EXPECT_TRUE(PumpPendingUntil([&] { return second.payloads == 1; }, 10000));
    EXPECT_TRUE(second.Holds("2"));
    EXPECT_EQ(fed.window.payloads, handledBefore);
    fed.client.SetAdviseTarget(nullptr);

    EXPECT_EQ(OffTheMainThread([&] { return fed.client.StopFeedAdviseDelivery(fed.err); }), pvOK)
        << fed.err;
}

// A delivery-model payload of the rows with dfids `first` to `last`, each a file of its own.
pvArrayHashMap SpotRows(int first, int last)
{
    pvArrayHashMap array;
    array.Add(pvHashMap());
    array[0]["signal"] = "delivery_model";
    for (int i = first; i <= last; ++i)
    {
        pvHashMap row;
        row["dfid"] = wxString::Format("%d", i);
        row["file_name"] = wxString::Format("spot_%d.mxf", i);
        row["percent_complete"] = "0";
        array.Add(row);
    }
    return array;
}

// A large index is read on the connection's reading thread: the GUI thread gets its rows
// ready for the model, with no map to read, and applies it a slice a turn; a progress row
// advised after it waits its turn.
TEST_F(IpcClientTest, ALargeIndexReachesTheGuiThreadReadAndIsAppliedASliceATurn)
{
    FedByTheTest fed;
    ASSERT_TRUE(fed.Start()) << fed.err;
    const int rows = 3 * static_cast<int>(PV_MODEL_SLICE_NOTICES);
    const pvArrayHashMap index = SpotRows(1, rows);
    pvArrayHashMap progress;
    progress.Add(index[0]);
    progress.Add(pvHashMap());
    progress[1]["dfid"] = wxString::Format("%d", rows);
    progress[1]["percent_complete"] = "50";

    // What reaches the GUI thread, seen before the window applies it.
    std::vector<size_t> maps;
    std::vector<size_t> prepared;
    fed.window.Bind(EVT_INCORPORATE_INFO,
                    [&](pvIncorporateInfoEvent& event)
                    {
                        const pvAdvisePayload& payload = event.GetData();
                        maps.push_back(payload.GetCount());
                        prepared.push_back(payload.HasPreparedRows()
                                               ? payload.GetSharedRows()->size()
                                               : 0);
                        event.Skip();
                    });
    ASSERT_TRUE(fed.Advise(index)) << fed.err;
    ASSERT_TRUE(fed.Advise(progress)) << fed.err;
    ASSERT_TRUE(PumpPendingUntil([&] { return fed.window.payloads == 2; }, 20000));
    EXPECT_EQ(maps, (std::vector<size_t>{1, 1}));
    EXPECT_EQ(prepared, (std::vector<size_t>{static_cast<size_t>(rows), 1}));

    pvDeliveryModel& model = *fed.window.model;
    EXPECT_TRUE(model.IsApplying());
    EXPECT_LT(model.GetCount(), static_cast<size_t>(rows));
    while (model.ApplyPending())
    {
    }
    ASSERT_EQ(model.GetCount(), static_cast<size_t>(rows));
    EXPECT_EQ(model.FindByDfid(wxString::Format("%d", rows))->GetPercentComplete(), 50);
    EXPECT_EQ(OffTheMainThread([&] { return fed.client.StopFeedAdviseDelivery(fed.err); }), pvOK)
        << fed.err;
}

// An index too large for one message comes in parts: the client puts them together on its
// reading thread and the window gets the whole list once, which the list then is exactly (a
// row the service no longer lists leaves). Parts cut short by another payload, or a part that
// cannot be read, give no list: the window is told the list could not be received, and the
// client connects again, so that the service sends the whole list anew.
TEST_F(IpcClientTest, AnIndexInPartsReachesTheWindowAsOneWholeList)
{
    FedByTheTest fed;
    ASSERT_TRUE(fed.Start()) << fed.err;
    const auto part = [](const char* index, int first, int last)
    {
        pvArrayHashMap array = SpotRows(first, last);
        array[0]["options"] = "";
        array[0]["index"] = index;
        return array;
    };
    const auto applied = [&](int payloads)
    {
        EXPECT_TRUE(PumpPendingUntil([&] { return fed.window.payloads >= payloads; }, 10000));
        PumpPendingUntil([] { return false; }, 200);
        while (fed.window.model->ApplyPending())
        {
        }
        return fed.window.payloads;
    };
    std::vector<wxString> failures;
    fed.window.Bind(EVT_INCORPORATE_INFO,
                    [&](pvIncorporateInfoEvent& event)
                    {
                        if (event.GetData()[0].get("index") == "failed")
                            failures.push_back(event.GetData()[0].get("error"));
                        event.Skip();
                    });
    // A row of an earlier list that the next one does not hold.
    ASSERT_TRUE(fed.Advise(part("last", 9999, 9999))) << fed.err;
    ASSERT_EQ(applied(1), 1);
    ASSERT_TRUE(fed.window.Holds("9999"));

    ASSERT_TRUE(fed.Advise(part("part", 1, 400))) << fed.err;
    ASSERT_TRUE(fed.Advise(part("part", 401, 800))) << fed.err;
    EXPECT_EQ(applied(1), 1) << "a part reached the window on its own";
    ASSERT_TRUE(fed.Advise(part("last", 801, 1000))) << fed.err;
    EXPECT_EQ(applied(2), 2);
    EXPECT_EQ(fed.window.model->GetCount(), 1000u);
    EXPECT_TRUE(fed.window.Holds("1"));
    EXPECT_TRUE(fed.window.Holds("1000"));
    EXPECT_FALSE(fed.window.Holds("9999"));

    // Parts that another payload cuts short, or a part that cannot be read: no list, the
    // window told, the connection made again; the list shown stays as it was.
    for (const std::string between : {"sync", "undecodable"})
    {
        const int before = fed.window.payloads;
        const size_t accepted = fed.server.topics.size();
        ASSERT_TRUE(fed.Advise(part("part", 1, 10))) << fed.err;
        if (between == "sync")
        {
            pvArrayHashMap sync;
            sync.Add(pvHashMap());
            sync[0]["signal"] = "sync_start";
            ASSERT_TRUE(fed.Advise(sync)) << fed.err;
        }
        else
        {
            // The next part, its last bytes lost: its header reads, its rows do not.
            char* bytes = nullptr;
            size_t size = 0;
            ASSERT_EQ(part("part", 11, 20).serialize(&bytes, size, fed.err), pvOK) << fed.err;
            std::unique_ptr<char[]> owned(bytes);
            ASSERT_TRUE(fed.server.end->Advise(PV_IPC_ADVISE_DELIVERY, bytes, size - 3));
        }
        EXPECT_EQ(applied(before + 1), before + 1) << between;
        ASSERT_EQ(failures.size(), between == "sync" ? 1u : 2u) << between;
        EXPECT_TRUE(failures.back().StartsWith(
            between == "sync" ? "the service's list was cut short" : "it could not be read: "))
            << failures.back();
        EXPECT_EQ(fed.window.model->GetCount(), 1000u) << between;
        EXPECT_TRUE(PumpPendingUntil([&] { return !fed.client.IsConnected(); }, 10000)) << between;
        EXPECT_EQ(OffTheMainThread([&] { return fed.client.StartFeedAdviseDelivery(fed.err); }),
                  pvOK)
            << fed.err;
        ASSERT_EQ(fed.server.topics.size(), accepted + 1) << between;
    }
    ASSERT_TRUE(fed.Advise(part("last", 1, 5))) << fed.err;
    applied(fed.window.payloads + 1);
    EXPECT_EQ(fed.window.model->GetCount(), 5u);
    EXPECT_EQ(OffTheMainThread([&] { return fed.client.StopFeedAdviseDelivery(fed.err); }), pvOK)
        << fed.err;
}

} // namespace
