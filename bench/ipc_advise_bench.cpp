// The advise of a 10,000-row delivery index to one connected client over the local channel:
// the server in this process on the main thread, the client reading on a thread of its own
// as the desktop client does. One iteration ends when the client has received and decoded
// the whole payload. Two forms: the periodic tick's whole path (index read through a new
// database connection, serialised, delivered), and serialise-and-deliver of a built index.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "BenchRows.h"
#include "controllers/delivery_controller.h"
#include "data_structures/Settings.h"
#include "database/delivery_table.h"
#include "ipc/ipc_server.h"
#include "platform/KernelServices.h"
#include "utilities/Utils.h"

namespace
{
constexpr int f_ROWS = 10000;
wxString f_dbPath;

// Counts the payloads that arrived whole (the size the server sent, and the map count of the
// byte form); decoding them is the client's own work and not measured here.
class CountingConnection : public pvTCPConnection
{
public:
    bool OnAdvise(const wxString&, const wxString&, const void* data, size_t size,
                  wxIPCFormat) override
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        uint64_t maps = 0;
        for (int i = 0; i < 8 && size >= 8; ++i)
            maps |= static_cast<uint64_t>(bytes[i]) << (8 * i);
        const bool ok = (m_expectedSize == 0 || size == m_expectedSize) && maps == f_ROWS + 1;
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_received;
        m_failed = m_failed || !ok;
        m_arrived.notify_all();
        return true;
    }
    bool OnDisconnect() override { return true; }

    std::mutex m_lock;
    std::condition_variable m_arrived;
    long m_received = 0;
    bool m_failed = false;
    size_t m_expectedSize = 0; // 0: not checked
};

class CountingClient : public pvTCPClient
{
public:
    pvTCPConnection* OnMakeConnection() override { return new CountingConnection(); }
};

void Serve()
{
    wxTheApp->ProcessPendingEvents();
}

// A client call on a thread of its own while this (the main) thread serves the server.
template <typename Fn> auto OnClient(Fn fn) -> decltype(fn())
{
    auto result = std::async(std::launch::async, fn);
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        Serve();
    return result.get();
}

bool FillDatabase()
{
    unlink(f_dbPath.utf8_str());
    if (pvDatabase().Initialize() != pvOK)
        return false;
    pvDeliveryDatabase db;
    if (db.BeginTransaction() != pvOK)
        return false;
    for (int dfid = 1; dfid <= f_ROWS; ++dfid)
    {
        if (db.InsertItem(pvBenchDeliveryFile(dfid)) != pvOK)
            return false;
    }
    return db.CommitTransaction() == pvOK;
}

// The server, one client with the advise started, and the wait for a payload.
struct Channel
{
    pvIpcServer server;
    CountingClient client;
    std::unique_ptr<pvTCPConnection> connection;

    bool Open()
    {
        gAppSettings.SetIpcPortNumber(0); // any free port; read back from the listener
        if (server.Start() != 0)
            return false;
        const wxString port = wxString::Format("%d", server.GetPort());
        connection.reset(
            OnClient([&]() { return client.MakeConnection("localhost", port, "pvIpcBench"); }));
        return connection &&
               OnClient([&]() { return connection->StartAdvise(PV_IPC_ADVISE_DELIVERY); });
    }

    CountingConnection& Counter() { return static_cast<CountingConnection&>(*connection); }

    // Serves until the client has `count` payloads.
    bool WaitFor(long count)
    {
        CountingConnection& counter = Counter();
        std::unique_lock<std::mutex> lock(counter.m_lock);
        while (counter.m_received < count)
        {
            lock.unlock();
            Serve();
            lock.lock();
            counter.m_arrived.wait_for(lock, std::chrono::microseconds(200));
        }
        return !counter.m_failed;
    }
};

void BM_AdviseIndexFromDatabase(benchmark::State& state)
{
    Channel channel;
    if (!channel.Open())
    {
        state.SkipWithError("the channel could not be opened");
        return;
    }
    long sent = 0;
    for (auto _ : state)
    {
        pvArrayHashMap index;
        wxString err;
        if (pvDeliveryController().Index(pvOPTIONS_NONE, index, err) != 0)
        {
            state.SkipWithError(err.utf8_str().data());
            break;
        }
        index[0][PV_SIGNAL_KEY] = PV_SIGNAL_DELIVERY_MODEL;
        if (!channel.server.AdviseAll(PV_IPC_ADVISE_DELIVERY, index, err) ||
            !channel.WaitFor(++sent))
        {
            state.SkipWithError("the index was not delivered whole");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * f_ROWS);
}

void BM_AdviseBuiltIndex(benchmark::State& state)
{
    Channel channel;
    pvArrayHashMap index;
    wxString err;
    if (!channel.Open() || pvDeliveryController().Index(pvOPTIONS_NONE, index, err) != 0)
    {
        state.SkipWithError("the channel or the index could not be made");
        return;
    }
    index[0][PV_SIGNAL_KEY] = PV_SIGNAL_DELIVERY_MODEL;
    size_t bytes = 0;
    index.get_serialized_byte_count(bytes);
    channel.Counter().m_expectedSize = bytes;
    long sent = 0;
    for (auto _ : state)
    {
        if (!channel.server.AdviseAll(PV_IPC_ADVISE_DELIVERY, index, err) ||
            !channel.WaitFor(++sent))
        {
            state.SkipWithError("the index was not delivered whole");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["payload_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_AdviseIndexFromDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdviseBuiltIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    if (!initializer.IsOk())
        return 1;
    pvSysUseUtf8FileNames();
    wxLog::SetActiveTarget(nullptr);
    benchmark::Initialize(&argc, argv);
    wxString folder;
    if (pvSysGetTempPath(folder, PV_SYS_MAX_PATH) == 0)
    {
        std::fprintf(stderr, "ipc_advise_bench: no temporary folder\n");
        return 1;
    }
    f_dbPath = folder + "pvadvisebench_" + GetRandomBase32(10) + ".db";
    gAppSettings.SetDatabaseFileName(f_dbPath);
    if (!FillDatabase())
    {
        std::fprintf(stderr, "ipc_advise_bench: the database could not be filled\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(f_dbPath.utf8_str());
    return 0;
}
