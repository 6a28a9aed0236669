// The client's delivery model under the service's feed: the 10,000-row index that arrives
// every 2 s while the advise stands, and single progress rows. Each iteration is one advise
// applied on the GUI thread, with a view listening that reads the changed row back as a
// transfer list would. The view's own drawing comes on top of these figures.
//
// The client at rest: the advised bytes of that index as the connection's reading thread
// gets them, through the connection's advise callback, the event to the window and the model.
// "unchanged" is the same index every time (at rest), "changed" alternates two indexes that
// differ in one row (a download under way). cpu_pct_every_2s is the share of one CPU that
// one such index every 2 s costs; reading the bytes off the socket comes on top.
#include <memory>

#include <benchmark/benchmark.h>

#include <wx/dataview.h>

#include "BenchMain.h"
#include "BenchRows.h"
#include "ipc/ipc_client.h"
#include "model/advise_dispatch.h"
#include "model/delivery_model.h"
#include "model/incorporate_info_event.h"

namespace
{
constexpr int kRows = 10000;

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

pvArrayHashMap Index(const char* options)
{
    pvArrayHashMap payload;
    pvHashMap header;
    header["signal"] = "delivery_model";
    header["options"] = options;
    payload.Add(header);
    for (int i = 1; i <= kRows; ++i)
        payload.Add(pvBenchDeliveryFile(i).ToHashMap());
    return payload;
}

struct Fed
{
    Fed() : model(new pvDeliveryModel())
    {
        model->AddNotifier(new ReadingView());
        bool sync = false;
        wxDateTime when;
        pvDispatchAdvise(Index(""), *model, sync, when);
    }
    ~Fed() { model->DecRef(); }
    pvDeliveryModel* model;
};

// The whole index again: every row updates its record ("") or the list is rebuilt ("replace").
void BM_Index(benchmark::State& state, const char* options)
{
    Fed fed;
    const pvArrayHashMap index = Index(options);
    bool sync = false;
    wxDateTime when;
    for (auto _ : state)
        pvDispatchAdvise(index, *fed.model, sync, when);
    state.counters["rows"] = static_cast<double>(fed.model->GetCount());
}

void BM_ProgressRow(benchmark::State& state)
{
    Fed fed;
    pvArrayHashMap progress;
    pvHashMap header;
    header["signal"] = "delivery_model";
    header["options"] = "";
    progress.Add(header);
    progress.Add(pvHashMap());
    progress[1]["dfid"] = "5000";
    bool sync = false;
    wxDateTime when;
    int percent = 0;
    for (auto _ : state)
    {
        progress[1]["percent_complete"] = wxString::Format("%d", percent++ % 100);
        pvDispatchAdvise(progress, *fed.model, sync, when);
    }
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

    // Handles the payloads queued to the window, as its event loop would.
    void Apply()
    {
        if (m_pendingEvents && !m_pendingEvents->IsEmpty())
            ProcessPendingEvents();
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

void BM_AdviseAtRest(benchmark::State& state, bool changed)
{
    Fed fed;
    Window window(*fed.model);
    pvIpcClient client;
    client.SetAdviseTarget(&window);
    pvClientConnection connection(&client);
    connection.SetIpcIdentifier("pvIpcBench");

    pvArrayHashMap index = Index("");
    size_t sizes[2] = {0, 0};
    std::unique_ptr<char[]> bytes[2];
    bytes[0] = Bytes(index, sizes[0]);
    index[5000]["percent_complete"] = "57";
    bytes[1] = Bytes(index, sizes[1]);
    if (!bytes[0] || !bytes[1])
    {
        state.SkipWithError("the index could not be serialised");
        return;
    }
    // The window has applied the index once, as it has when the client is at rest.
    connection.OnAdvise("pvIpcBench", PV_IPC_ADVISE_DELIVERY, bytes[0].get(), sizes[0],
                        wxIPC_PRIVATE);
    window.Apply();
    size_t n = 1;
    for (auto _ : state)
    {
        const size_t which = changed ? n++ % 2 : 0;
        connection.OnAdvise("pvIpcBench", PV_IPC_ADVISE_DELIVERY, bytes[which].get(), sizes[which],
                            wxIPC_PRIVATE);
        window.Apply();
    }
    client.SetAdviseTarget(nullptr);
    state.counters["cpu_pct_every_2s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.02,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["payload_bytes"] = static_cast<double>(sizes[0]);
}

BENCHMARK_CAPTURE(BM_AdviseAtRest, unchanged, false)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_AdviseAtRest, changed, true)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Index, reapplied, "")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ProgressRow)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Index, replace, "replace")->Unit(benchmark::kMillisecond)->Repetitions(5);
} // namespace

int main(int argc, char** argv)
{
    return pvBenchMain(argc, argv, true);
}
