// The advise of the delivery index to one connected client over the local channel, at 1,000,
// 10,000 and 50,000 rows: the server in this process on the main thread, the client reading
// on a thread of its own as the desktop client does.
//
// The periodic tick's index (BM_Tick*): the service's own index feed is asked for the index
// and the main thread then serves its events until the client has the whole payload. The time
// reported is the longest stretch the main thread was held in one piece by it (the call
// itself or one round of its events); "latency_ms" is the time until the client had the
// payload. "changed": another connection changed a row since the last tick, so the table is
// read again; "unchanged": the index kept from the last tick goes out; "replace": the index
// after a rebuild. BM_AdviseBuiltIndex: serialise and deliver an index built beforehand.
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "BenchFolder.h"
#include "BenchInterleave.h"
#include "BenchRows.h"
#include "connection/IpcChannel.h"
#include "controllers/delivery_controller.h"
#include "data_structures/Settings.h"
#include "database/delivery_table.h"
#include "ipc/ipc_server.h"
#include "platform/FileNames.h"
#include "service_utilities/index_feed.h"
#include "utilities/Utils.h"

namespace
{
using Clock = std::chrono::steady_clock;

wxString f_folder;
// The database file of each row count, filled once.
std::map<int, wxString> f_files;

// Counts the indexes that arrived whole: an index comes in parts, each its header followed by
// rows (a row is never split), and is whole once the parts have brought every row; a client
// that holds the index sent is told so by a header alone ("unchanged"); a payload sent as one
// (the size the server sent) is checked for its size too. Decoding them is the
// client's own work and not measured here.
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
        std::lock_guard<std::mutex> lock(m_lock);
        // A header alone: the index the connection holds is current ("unchanged", a whole index
        // in itself), or the index failed.
        const bool header = maps == 1 && m_rowsSoFar == 0;
        if (maps == 0 || (m_expectedSize != 0 && size != m_expectedSize) ||
            (header && !memmem(data, size, PV_INDEX_UNCHANGED, sizeof(PV_INDEX_UNCHANGED) - 1)))
        {
            m_failed = true;
            ++m_received;
            m_arrived.notify_all();
            return true;
        }
        if (header)
        {
            ++m_received;
            m_arrived.notify_all();
            return true;
        }
        m_rowsSoFar += maps - 1;
        if (m_rowsSoFar >= static_cast<uint64_t>(m_expectedRows))
        {
            m_failed = m_failed || m_rowsSoFar != static_cast<uint64_t>(m_expectedRows);
            m_rowsSoFar = 0;
            ++m_received;
            m_arrived.notify_all();
        }
        return true;
    }
    bool OnDisconnect() override { return true; }

    std::mutex m_lock;
    std::condition_variable m_arrived;
    long m_received = 0;
    bool m_failed = false;
    size_t m_expectedSize = 0; // 0: not checked
    int m_expectedRows = 0;
    uint64_t m_rowsSoFar = 0; // of the index under way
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

// The configured database file holds `rows` delivered rows.
bool UseDatabase(int rows)
{
    auto known = f_files.find(rows);
    if (known == f_files.end())
    {
        const wxString path =
            f_folder + wxString::Format("pvadvisebench_%d_", rows) + GetRandomBase32(10) + ".db";
        gAppSettings.SetDatabaseFileName(path);
        if (pvDatabase().Initialize() != pvOK)
            return false;
        pvDeliveryDatabase db;
        if (db.BeginTransaction() != pvOK)
            return false;
        for (int dfid = 1; dfid <= rows; ++dfid)
        {
            if (db.InsertItem(pvBenchDeliveredFile(dfid)) != pvOK)
                return false;
        }
        if (db.CommitTransaction() != pvOK)
            return false;
        known = f_files.emplace(rows, path).first;
    }
    gAppSettings.SetDatabaseFileName(known->second);
    return true;
}

// Another process's change of one row.
bool ChangeRow(int rows, long n)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(gAppSettings.GetDatabaseFileName().utf8_str(), &db) == SQLITE_OK;
    if (ok)
    {
        sqlite3_busy_timeout(db, 10000);
        const std::string sql = "UPDATE delivery SET title = 'title " + std::to_string(n) +
                                "' WHERE dfid = " + std::to_string(1 + n % rows);
        ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return ok;
}

// The server, one client with the advise started, and the wait for a payload.
struct Channel
{
    pvIpcServer server;
    CountingClient client;
    std::unique_ptr<pvTCPConnection> connection;

    bool Open(int rows)
    {
        gAppSettings.SetIpcPortNumber(0); // any free port; read back from the listener
        if (server.Start() != 0)
            return false;
        const wxString port = wxString::Format("%d", server.GetPort());
        connection.reset(
            OnClient([&]() { return client.MakeConnection("localhost", port, "pvIpcBench"); }));
        Counter().m_expectedRows = rows;
        return connection &&
               OnClient([&]() { return connection->StartAdvise(PV_IPC_ADVISE_DELIVERY); });
    }

    CountingConnection& Counter() { return static_cast<CountingConnection&>(*connection); }

    long Received()
    {
        std::lock_guard<std::mutex> lock(Counter().m_lock);
        return Counter().m_received;
    }

    // Serves until the client has `count` payloads; `longest` is the longest round of the
    // main thread's events meanwhile.
    bool WaitFor(long count, Clock::duration& longest)
    {
        CountingConnection& counter = Counter();
        std::unique_lock<std::mutex> lock(counter.m_lock);
        while (counter.m_received < count)
        {
            lock.unlock();
            const auto start = Clock::now();
            Serve();
            longest = std::max(longest, Clock::now() - start);
            lock.lock();
            counter.m_arrived.wait_for(lock, std::chrono::microseconds(200));
        }
        return !counter.m_failed;
    }
};

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

enum class Tick
{
    Changed,
    Unchanged,
    Replace
};

void BM_Tick(benchmark::State& state, Tick kind)
{
    const int rows = static_cast<int>(state.range(0));
    if (!UseDatabase(rows))
    {
        state.SkipWithError("the database could not be filled");
        return;
    }
    Channel channel;
    if (!channel.Open(rows))
    {
        state.SkipWithError("the channel could not be opened");
        return;
    }
    pvIndexFeed feed(channel.server);
    const wxString options = kind == Tick::Replace ? pvOPTIONS_REPLACE : pvOPTIONS_NONE;
    long sent = 0;
    long changes = 0;
    Clock::duration untilArrived{};
    Clock::duration longest{};
    // The first index of an unchanged table is the one kept.
    if (kind == Tick::Unchanged)
    {
        feed.Notify(options);
        if (!channel.WaitFor(++sent, longest))
        {
            state.SkipWithError("the index was not delivered whole");
            return;
        }
    }
    for (auto _ : state)
    {
        if (kind == Tick::Changed && !ChangeRow(rows, changes++))
        {
            state.SkipWithError("the row could not be changed");
            break;
        }
        const auto start = Clock::now();
        feed.Notify(options);
        Clock::duration held = Clock::now() - start;
        if (!channel.WaitFor(++sent, held))
        {
            state.SkipWithError("the index was not delivered whole");
            break;
        }
        untilArrived += Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(held).count());
        longest = std::max(longest, held);
    }
    state.counters["rows"] = rows;
    state.counters["worst_ms"] = Ms(longest);
    state.counters["latency_ms"] =
        state.iterations() ? Ms(untilArrived) / static_cast<double>(state.iterations()) : 0;
}

void BM_AdviseBuiltIndex(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Channel channel;
    pvArrayHashMap index;
    wxString err;
    if (!UseDatabase(rows) || !channel.Open(rows) ||
        pvDeliveryController().Index(pvOPTIONS_NONE, index, err) != 0)
    {
        state.SkipWithError("the channel or the index could not be made");
        return;
    }
    index[0][PV_SIGNAL_KEY] = PV_SIGNAL_DELIVERY_MODEL;
    size_t bytes = 0;
    index.get_serialized_byte_count(bytes);
    {
        std::lock_guard<std::mutex> lock(channel.Counter().m_lock);
        channel.Counter().m_expectedSize = bytes;
    }
    long sent = 0;
    Clock::duration longest{};
    for (auto _ : state)
    {
        if (!channel.server.AdviseAll(PV_IPC_ADVISE_DELIVERY, index, err) ||
            !channel.WaitFor(++sent, longest))
        {
            state.SkipWithError("the index was not delivered whole");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["payload_bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(BM_Tick, changed, Tick::Changed)->Apply(pvBenchRowsByMedian<3>);
BENCHMARK_CAPTURE(BM_Tick, unchanged, Tick::Unchanged)->Apply(pvBenchRowsByMedian<3>);
BENCHMARK_CAPTURE(BM_Tick, replace, Tick::Replace)->Apply(pvBenchRowsByMedian<3>);
BENCHMARK(BM_AdviseBuiltIndex)
    ->Apply(pvBenchRowCounts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    if (!initializer.IsOk())
        return 1;
    pvSysUseUtf8FileNames();
    wxLog::SetActiveTarget(nullptr);
    std::vector<char*> args = pvBenchInterleavedArgs(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    pvBenchPrivateFolder folder;
    if (!folder.Make("pvadvisebench_"))
    {
        std::fprintf(stderr, "ipc_advise_bench: no folder of its own in the temporary folder\n");
        return 1;
    }
    f_folder = folder.Path();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& file : f_files)
        unlink(file.second.utf8_str());
    return 0;
}
