// The client's delivery model under the service's feed, at 1,000, 10,000 and 50,000 rows: the
// index that arrives every 2 s while the advise stands, and single progress rows.
//
// BM_Advise: the index's bytes as the connection's reading thread gets them go through the
// connection's advise callback on a thread of its own (as the reading thread), then the
// window's event is handled on this thread, the GUI thread, with a view listening that reads
// every changed row back as a transfer list would, and what the model leaves for later turns
// is applied as the window's idle handler applies it. The time reported is the GUI thread's
// longest single stretch in an advise; "gui_total_ms" is all of its time for an advise and
// "reader_ms" the reading thread's. "unchanged": the same index every time (at
// rest); "changed_one": two indexes that differ in one row, in turn (a download under way);
// "changed_all": two indexes that differ in every row, in turn; "replace": the index after a
// rebuild, two such in turn. The view's own drawing comes on top of these figures.
//
// BM_ChangedIndexesHeap: fifty indexes of 50,000 rows in turn, each changing 900 rows (their
// progress, attempts and time of change, as downloads under way change them), through the
// connection as above; what the heap holds in use afterwards, and the process's resident memory
// once the heap has given back what it can, against the same after the first index. Counters:
// growth per changed row in bytes ("heap_bytes_per_changed_row", "resident_bytes_per_changed_row").
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <wx/dataview.h>

#include "BenchInterleave.h"
#include "BenchMain.h"
#include "BenchRows.h"
#include "ipc/ipc_client.h"
#include "model/advise_dispatch.h"
#include "model/delivery_model.h"
#include "model/incorporate_info_event.h"

namespace
{
using Clock = std::chrono::steady_clock;

// Reads every changed row's columns back, as a list refreshing the row does.
class ReadingView : public wxDataViewModelNotifier
{
public:
    bool ItemAdded(const wxDataViewItem&, const wxDataViewItem& item) override
    {
        return Read(item);
    }
    bool ItemDeleted(const wxDataViewItem&, const wxDataViewItem&) override { return true; }
    bool ItemChanged(const wxDataViewItem& item) override { return Read(item); }
    bool ValueChanged(const wxDataViewItem& item, unsigned int) override { return Read(item); }
    bool Cleared() override { return true; }
    void Resort() override {}

private:
    bool Read(const wxDataViewItem& item)
    {
        wxVariant value;
        for (unsigned int col = 0; col < pvDeliveryModel::col_count; ++col)
            GetOwner()->GetValue(value, item, col);
        benchmark::DoNotOptimize(value);
        return true;
    }
};

pvArrayHashMap Index(int rows, const char* options, const wxString& title = "Spring sale")
{
    pvArrayHashMap payload;
    pvHashMap header;
    header["signal"] = "delivery_model";
    header["options"] = options;
    payload.Add(header);
    for (int i = 1; i <= rows; ++i)
    {
        pvDeliveryFile df = pvBenchDeliveredFile(i);
        df.SetTitle(title);
        payload.Add(df.ToHashMap());
    }
    return payload;
}

// The main window's part: advised payloads go through the dispatch into the model.
class Window : public wxEvtHandler
{
public:
    explicit Window(pvDeliveryModel& model) : m_model(model)
    {
        Bind(EVT_INCORPORATE_INFO, [this](pvIncorporateInfoEvent& event)
             { pvDispatchAdvise(event.GetData(), m_model, m_sync, m_when); });
    }

    // Handles the payloads queued to the window, as its event loop would, then what the
    // model left for later turns, as the window's idle handler would: the longest single
    // stretch, and the whole time, in milliseconds.
    void Apply(double& longest, double& total)
    {
        using Clock = std::chrono::steady_clock;
        longest = 0;
        total = 0;
        const auto timed = [&](const auto& part)
        {
            const auto start = Clock::now();
            part();
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            longest = std::max(longest, ms);
            total += ms;
        };
        timed(
            [&]
            {
                if (m_pendingEvents && !m_pendingEvents->IsEmpty())
                    ProcessPendingEvents();
            });
        while (m_model.IsApplying())
            timed([&] { m_model.ApplyPending(); });
    }

private:
    pvDeliveryModel& m_model;
    bool m_sync = false;
    wxDateTime m_when;
};

std::unique_ptr<char[]> Bytes(const pvArrayHashMap& payload, size_t& size)
{
    char* bytes = nullptr;
    wxString err;
    if (payload.serialize(&bytes, size, err) != pvOK)
    {
        delete[] bytes;
        bytes = nullptr;
    }
    return std::unique_ptr<char[]>(bytes);
}

// A model with a view, its window, and the client's connection that feeds the window.
struct Fed
{
    Fed() : model(new pvDeliveryModel()), window(*model), connection(&client)
    {
        model->AddNotifier(new ReadingView());
        client.SetAdviseTarget(&window);
        connection.SetIpcIdentifier("pvIpcBench");
    }
    ~Fed()
    {
        client.SetAdviseTarget(nullptr);
        model->DecRef();
    }

    // The bytes through the advise callback on a reading thread of its own; its time.
    double Read(const char* bytes, size_t size)
    {
        const auto start = Clock::now();
        std::thread reader(
            [&]
            {
                connection.OnAdvise("pvIpcBench", PV_IPC_ADVISE_DELIVERY, bytes, size,
                                    wxIPC_PRIVATE);
            });
        reader.join();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    pvDeliveryModel* model;
    Window window;
    pvIpcClient client;
    pvClientConnection connection;
};

enum class Kind
{
    Unchanged,
    ChangedOne,
    ChangedAll,
    Replace
};

void BM_Advise(benchmark::State& state, Kind kind)
{
    const int rows = static_cast<int>(state.range(0));
    Fed fed;
    const char* options = kind == Kind::Replace ? "replace" : "";
    pvArrayHashMap index = Index(rows, options);
    size_t sizes[2] = {0, 0};
    std::unique_ptr<char[]> bytes[2];
    bytes[0] = Bytes(index, sizes[0]);
    if (kind == Kind::ChangedAll)
        index = Index(rows, options, "Summer sale");
    else
        index[rows / 2]["percent_complete"] = "57";
    bytes[1] = Bytes(index, sizes[1]);
    index.Clear();
    if (!bytes[0] || !bytes[1])
    {
        state.SkipWithError("the index could not be serialised");
        return;
    }
    // The window has applied the index once, as it has when the client is at rest.
    fed.Read(bytes[0].get(), sizes[0]);
    double longest = 0;
    double total = 0;
    fed.window.Apply(longest, total);
    size_t n = 1;
    double reader = 0;
    double worst = 0;
    double gui = 0;
    for (auto _ : state)
    {
        const size_t which = kind == Kind::Unchanged ? 0 : n++ % 2;
        reader += fed.Read(bytes[which].get(), sizes[which]);
        fed.window.Apply(longest, total);
        state.SetIterationTime(longest / 1000);
        worst = std::max(worst, longest);
        gui += total;
    }
    const double iterations = state.iterations() ? static_cast<double>(state.iterations()) : 1;
    state.counters["rows"] = static_cast<double>(fed.model->GetCount());
    state.counters["reader_ms"] = reader / iterations;
    state.counters["gui_total_ms"] = gui / iterations;
    state.counters["worst_ms"] = worst;
    state.counters["payload_bytes"] = static_cast<double>(sizes[0]);
}

void BM_ProgressRow(benchmark::State& state)
{
    pvDeliveryModel* model = new pvDeliveryModel();
    model->AddNotifier(new ReadingView());
    bool sync = false;
    wxDateTime when;
    pvDispatchAdvise(Index(10000, ""), *model, sync, when);
    pvArrayHashMap progress;
    pvHashMap header;
    header["signal"] = "delivery_model";
    header["options"] = "";
    progress.Add(header);
    progress.Add(pvHashMap());
    progress[1]["dfid"] = "5000";
    int percent = 0;
    for (auto _ : state)
    {
        progress[1]["percent_complete"] = wxString::Format("%d", percent++ % 100);
        pvDispatchAdvise(progress, *model, sync, when);
    }
    model->DecRef();
}

// The process's resident memory in bytes.
double ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
    {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) * 1024;
    }
    return 0;
}

// The index through the connection and the window, then what the heap can give back given back.
void ApplyIndex(Fed& fed, const pvArrayHashMap& index)
{
    size_t size = 0;
    std::unique_ptr<char[]> bytes = Bytes(index, size);
    fed.Read(bytes.get(), size);
    bytes.reset();
    double longest = 0;
    double total = 0;
    fed.window.Apply(longest, total);
    pvSysReleaseFreeMemory();
}

void BM_ChangedIndexesHeap(benchmark::State& state)
{
    constexpr int kRows = 50000;
    constexpr int kRounds = 50;
    constexpr int kChangedEvery = 55; // 909 rows of 50,000
    for (auto _ : state)
    {
        Fed fed;
        pvArrayHashMap index = Index(kRows, "");
        const auto apply = [&] { ApplyIndex(fed, index); };
        apply();
        const double heapBefore = static_cast<double>(mallinfo2().uordblks);
        const double residentBefore = ResidentBytes();
        size_t changed = 0;
        for (int round = 1; round <= kRounds; ++round)
        {
            for (int i = round % kChangedEvery; i <= kRows; i += kChangedEvery)
            {
                if (i == 0)
                    continue;
                index[static_cast<size_t>(i)]["percent_complete"] = wxString::Format("%d", round);
                index[static_cast<size_t>(i)]["attempts"] = wxString::Format("%d", round + 1);
                // The service stamps every row it changes.
                index[static_cast<size_t>(i)]["last_modified"] =
                    wxString::Format("2024-03-19T10:%02d:%02d.000Z", round, i % 60);
                ++changed;
            }
            apply();
        }
        const double rows = changed ? static_cast<double>(changed) : 1;
        state.counters["changed_rows"] = static_cast<double>(changed);
        state.counters["heap_bytes_per_changed_row"] =
            (static_cast<double>(mallinfo2().uordblks) - heapBefore) / rows;
        state.counters["resident_bytes_per_changed_row"] =
            (ResidentBytes() - residentBefore) / rows;
        state.counters["resident_mib"] = ResidentBytes() / (1024 * 1024);
    }
}

// BM_EveryTitleChangedHeap: an index of 50,000 rows, fifty indexes that change some rows' progress
// (as above), then one index in which every row's title is longer than before; the growth of
// the heap in use and of the resident memory per row, against the same before that index.
void BM_EveryTitleChangedHeap(benchmark::State& state)
{
    constexpr int kRows = 50000;
    for (auto _ : state)
    {
        Fed fed;
        pvArrayHashMap index = Index(kRows, "");
        const auto apply = [&] { ApplyIndex(fed, index); };
        apply();
        for (int round = 1; round <= 50; ++round)
        {
            for (int i = round % 55 + 1; i <= kRows; i += 55)
                index[static_cast<size_t>(i)]["percent_complete"] = wxString::Format("%d", round);
            apply();
        }
        const double heapBefore = static_cast<double>(mallinfo2().uordblks);
        const double residentBefore = ResidentBytes();
        for (int i = 1; i <= kRows; ++i)
            index[static_cast<size_t>(i)]["title"] = wxString::Format("Autumn sale, cut %d", i);
        apply();
        state.counters["heap_bytes_per_row"] =
            (static_cast<double>(mallinfo2().uordblks) - heapBefore) / kRows;
        state.counters["resident_bytes_per_row"] = (ResidentBytes() - residentBefore) / kRows;
        state.counters["resident_mib"] = ResidentBytes() / (1024 * 1024);
    }
}

BENCHMARK_CAPTURE(BM_Advise, unchanged, Kind::Unchanged)->Apply(pvBenchRowsByMedian<4>);
BENCHMARK_CAPTURE(BM_Advise, changed_one, Kind::ChangedOne)->Apply(pvBenchRowsByMedian<4>);
BENCHMARK_CAPTURE(BM_Advise, changed_all, Kind::ChangedAll)->Apply(pvBenchRowsByMedian<4>);
BENCHMARK_CAPTURE(BM_Advise, replace, Kind::Replace)->Apply(pvBenchRowsByMedian<4>);
BENCHMARK(BM_ProgressRow)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_ChangedIndexesHeap)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EveryTitleChangedHeap)->Iterations(1)->Unit(benchmark::kSecond);
} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args = pvBenchInterleavedArgs(argc, argv);
    return pvBenchMain(static_cast<int>(args.size()), args.data(), true);
}
