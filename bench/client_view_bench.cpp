// The client's transfer list under the service's feed, on a display (run it under
// `xvfb-run -a`), at 1,000, 10,000 and 50,000 rows. Each advise's bytes go through the
// connection's advise callback on a reading thread of its own, as the connection reads them;
// then the GUI thread handles the window's event and lets the list catch up: the toolkit's
// events run until none is left and the list window is brought up to date. The time reported
// is the GUI thread's; the counters give the median and the worst advise in milliseconds.
//
// BM_FeedAdvise: one file downloading (its progress row at 50 a second) and, one advise in 100,
// the index with one row changed. BM_IndexAdvise: indexes alone, "changed_one" (two that differ
// in one row, in turn), "changed_all" (in every row) and "replace" (after a rebuild).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/log.h>

#include "BenchRows.h"
#include "gui/transfer_data_view.h"
#include "ipc/ipc_client.h"
#include "model/advise_dispatch.h"
#include "model/delivery_model.h"
#include "model/incorporate_info_event.h"
#include "platform/KernelServices.h"

namespace
{
// The service sends the whole index every 2 s: one advise in 100 at 50 progress rows a second.
constexpr int kProgressPerIndex = 100;

pvArrayHashMap Header(const char* options = "")
{
    pvArrayHashMap payload;
    pvHashMap header;
    header["signal"] = "delivery_model";
    header["options"] = options;
    payload.Add(header);
    return payload;
}

pvArrayHashMap Index(int rows, const char* options, const wxString& title)
{
    pvArrayHashMap payload = Header(options);
    for (int i = 1; i <= rows; ++i)
    {
        pvDeliveryFile df = pvBenchDeliveryFile(i);
        df.SetTitle(title);
        payload.Add(df.ToHashMap());
    }
    return payload;
}

std::vector<char> Bytes(const pvArrayHashMap& payload)
{
    char* bytes = nullptr;
    size_t size = 0;
    wxString err;
    std::vector<char> out;
    if (payload.serialize(&bytes, size, err) == pvOK)
        out.assign(bytes, bytes + size);
    delete[] bytes;
    return out;
}

// A main window with the transfer list over the model, fed by the client's connection.
struct Window
{
    explicit Window(const std::vector<char>& first) : connection(&client)
    {
        pvCreateDeliveryModel();
        frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(1000, 600));
        view = new pvTransferDataView(frame, wxID_ANY, wxDefaultPosition, wxSize(100, 100), 0);
        frame->Bind(EVT_INCORPORATE_INFO, [this](pvIncorporateInfoEvent& event)
                    { pvDispatchAdvise(event.GetData(), *gDeliveryModel, sync, when); });
        client.SetAdviseTarget(frame);
        connection.SetIpcIdentifier("pvIpcBench");
        frame->Show();
        Read(first);
        CatchUp();
    }
    ~Window()
    {
        client.SetAdviseTarget(nullptr);
        frame->Destroy();
        wxTheApp->Yield(true);
        pvDestroyDeliveryModel();
    }
    // The bytes through the advise callback on a reading thread of its own.
    void Read(const std::vector<char>& bytes)
    {
        std::thread reader(
            [&]
            {
                connection.OnAdvise("pvIpcBench", PV_IPC_ADVISE_DELIVERY, bytes.data(),
                                    bytes.size(), wxIPC_PRIVATE);
            });
        reader.join();
    }
    void CatchUp()
    {
        wxTheApp->Yield(true);
        view->Update();
    }
    pvIpcClient client;
    pvClientConnection connection;
    wxFrame* frame = nullptr;
    pvTransferDataView* view = nullptr;
    bool sync = false;
    wxDateTime when;
};

// The GUI thread's part of one advise whose bytes the reading thread has handed over: the
// window's event and the list's catching up, timed into the state and `ms`.
void Timed(benchmark::State& state, std::vector<double>& ms, Window& window)
{
    const auto start = std::chrono::steady_clock::now();
    window.CatchUp();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
}

void Report(benchmark::State& state, std::vector<double>& ms)
{
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["worst_ms"] = ms.back();
}

void BM_FeedAdvise(benchmark::State& state, bool sorted)
{
    const int rows = static_cast<int>(state.range(0));
    const std::vector<char> indexes[2] = {Bytes(Index(rows, "", "Spring sale")), [&]
                                          {
                                              pvArrayHashMap index = Index(rows, "", "Spring sale");
                                              index[1]["percent_complete"] = "57";
                                              return Bytes(index);
                                          }()};
    Window window(indexes[0]);
    if (sorted)
        window.view->GetColumn(0)->SetSortOrder(true);
    pvArrayHashMap progress = Header();
    progress.Add(pvHashMap());
    progress[1]["dfid"] = "3";
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state)
    {
        if (++n % kProgressPerIndex == 0)
            window.Read(indexes[(n / kProgressPerIndex) % 2]);
        else
        {
            progress[1]["percent_complete"] = wxString::Format("%d", n % 100);
            window.Read(Bytes(progress));
        }
        Timed(state, ms, window);
    }
    Report(state, ms);
}

enum class Kind
{
    ChangedOne,
    ChangedAll,
    Replace
};

void BM_IndexAdvise(benchmark::State& state, Kind kind)
{
    const int rows = static_cast<int>(state.range(0));
    const char* options = kind == Kind::Replace ? "replace" : "";
    std::vector<char> indexes[2];
    indexes[0] = Bytes(Index(rows, options, "Spring sale"));
    if (kind == Kind::ChangedAll)
        indexes[1] = Bytes(Index(rows, options, "Summer sale"));
    else
    {
        pvArrayHashMap index = Index(rows, options, "Spring sale");
        index[rows / 2]["percent_complete"] = "57";
        indexes[1] = Bytes(index);
    }
    Window window(indexes[0]);
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state)
    {
        window.Read(indexes[++n % 2]);
        Timed(state, ms, window);
    }
    Report(state, ms);
}

void FeedArgs(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(1000)->Arg(10000)->Arg(50000);
    benchmark->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);
}

void IndexArgs(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(1000)->Arg(10000)->Arg(50000);
    benchmark->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_FeedAdvise, unsorted, false)->Apply(FeedArgs);
BENCHMARK_CAPTURE(BM_FeedAdvise, sorted_by_status, true)->Apply(FeedArgs);
BENCHMARK_CAPTURE(BM_IndexAdvise, changed_one, Kind::ChangedOne)->Apply(IndexArgs);
BENCHMARK_CAPTURE(BM_IndexAdvise, changed_all, Kind::ChangedAll)->Apply(IndexArgs);
BENCHMARK_CAPTURE(BM_IndexAdvise, replace, Kind::Replace)->Apply(IndexArgs);
} // namespace

int main(int argc, char** argv)
{
    // The heap as the client program sets it up.
    pvSysKeepFreedHeap();
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv))
    {
        fprintf(stderr, "no display: run under xvfb-run -a\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wxEntryCleanup();
    return 0;
}
