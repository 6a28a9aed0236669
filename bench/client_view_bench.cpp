// The client's transfer list under the service's feed, on a display (run it under
// `xvfb-run -a`): a 10,000-row index and 50 progress rows a second. Each iteration applies one
// advise to the model on the GUI thread and lets the list catch up: the toolkit's events run
// until none is left and the list window is brought up to date. The counters give the median
// and the worst time of one advise in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/log.h>

#include "BenchRows.h"
#include "gui/transfer_data_view.h"
#include "model/advise_dispatch.h"
#include "model/delivery_model.h"

namespace
{
constexpr int kRows = 10000;
// The service sends the whole index every 2 s: one advise in 100 at 50 progress rows a second.
constexpr int kProgressPerIndex = 100;

pvArrayHashMap Header()
{
    pvArrayHashMap payload;
    pvHashMap header;
    header["signal"] = "delivery_model";
    header["options"] = "";
    payload.Add(header);
    return payload;
}

pvArrayHashMap Index()
{
    pvArrayHashMap payload = Header();
    for (int i = 1; i <= kRows; ++i)
        payload.Add(pvBenchDeliveryFile(i).ToHashMap());
    return payload;
}

// A main window with the transfer list over the fed model.
struct Window
{
    Window()
    {
        pvCreateDeliveryModel();
        frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(1000, 600));
        view = new pvTransferDataView(frame, wxID_ANY, wxDefaultPosition, wxSize(100, 100), 0);
        frame->Show();
        Apply(Index());
        CatchUp();
    }
    ~Window()
    {
        frame->Destroy();
        wxTheApp->Yield(true);
        pvDestroyDeliveryModel();
    }
    void Apply(const pvArrayHashMap& payload)
    {
        pvDispatchAdvise(payload, *gDeliveryModel, sync, when);
    }
    void CatchUp()
    {
        wxTheApp->Yield(true);
        view->Update();
    }
    wxFrame* frame = nullptr;
    pvTransferDataView* view = nullptr;
    bool sync = false;
    wxDateTime when;
};

// Runs one advise and the list's catching up, timed into the state and `ms`.
template <typename Advise>
void Timed(benchmark::State& state, std::vector<double>& ms, Window& window, Advise advise)
{
    const auto start = std::chrono::steady_clock::now();
    advise();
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

// One file downloading (its progress row at 50 a second) and the index every 2 s.
void BM_FeedAdvise(benchmark::State& state, bool sorted)
{
    Window window;
    if (sorted)
        window.view->GetColumn(0)->SetSortOrder(true);
    const pvArrayHashMap index = Index();
    pvArrayHashMap progress = Header();
    progress.Add(pvHashMap());
    progress[1]["dfid"] = "3";
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state)
    {
        Timed(state, ms, window,
              [&]
              {
                  if (++n % kProgressPerIndex == 0)
                      window.Apply(index);
                  else
                  {
                      progress[1]["percent_complete"] = wxString::Format("%d", n % 100);
                      window.Apply(progress);
                  }
              });
    }
    Report(state, ms);
}

// The index alone (the costliest advise).
void BM_IndexAdvise(benchmark::State& state)
{
    Window window;
    const pvArrayHashMap index = Index();
    std::vector<double> ms;
    for (auto _ : state)
    {
        Timed(state, ms, window, [&] { window.Apply(index); });
    }
    Report(state, ms);
}

BENCHMARK_CAPTURE(BM_FeedAdvise, unsorted, false)
    ->UseManualTime()
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FeedAdvise, sorted_by_status, true)
    ->UseManualTime()
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexAdvise)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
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
