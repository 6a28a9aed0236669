// The client's transfer list under the service's feed, on a display (run it under
// `xvfb-run -a`), at 1,000, 10,000 and 50,000 rows. Each advise's bytes go through the
// connection's advise callback on a reading thread of its own, as the connection reads them;
// then the GUI thread handles the window's event, applies what the model left for later turns
// and lets the list catch up (the toolkit's events run until none is left and the list window
// is brought up to date). The time reported is the longest single stretch of the GUI thread in
// an advise; the counters give its median and worst in milliseconds, the median of the GUI
// thread's whole time for an advise, and the slices a large advise took.
//
// BM_FeedAdvise: one file downloading (its progress row at 50 a second) and, one advise in 100,
// the index with one row changed; in a list as it comes, and sorted by status (sorted while the
// rest of the first index is applied). BM_IndexAdvise: indexes alone, "changed_one" (two that
// differ in one row, in turn), "changed_all" (in every row) and "replace" (after a rebuild),
// the last also into a list sorted by status (each one fills the sorted list anew).
//
// BM_TypeToFind: find-as-you-type in the list, a letter at a time, the letters of a file name
// from the middle of the list (its first letter matches every row); each letter's time is the
// list's handling of the typed character (the search, the selection, the scroll to the row
// found) and the list catching up after it (its rows drawn again); the list's handling alone is
// counted as well, and the process's CPU time for each letter. In a list as it comes, and
// sorted by each shown column in either order.
//
// BM_RemoveSelected: every row of the list selected, then an index that marks two rows in five
// deleted (20,000 of 50,000), spread through the list: the process's CPU time from the advise's
// bytes until the list has caught up, in a list as it comes and sorted by file name.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/log.h>

#include "BenchInterleave.h"
#include "BenchRows.h"
#include "gui/transfer_data_view.h"
#include "ipc/ipc_client.h"
#include "model/advise_dispatch.h"
#include "model/delivery_model.h"
#include "model/incorporate_info_event.h"
#include "platform/Memory.h"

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

// The GUI thread's times of each advise: its longest single stretch (the window's event, one
// of the slices the model applies a large payload in, or one round of the list catching up in
// between and after), and all of it.
struct Times
{
    std::vector<double> longest_ms;
    std::vector<double> total_ms;
    size_t slices = 0;
};

// The GUI thread's part of one advise whose bytes the reading thread has handed over: the
// window's event, then the model's further slices with the list catching up in between, as
// the main window's idle handler goes on with them; timed into the state and `times`.
void Timed(benchmark::State& state, Times& times, Window& window)
{
    using Clock = std::chrono::steady_clock;
    double longest = 0;
    double total = 0;
    const auto timed = [&](const auto& part)
    {
        const auto start = Clock::now();
        part();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        longest = std::max(longest, ms);
        total += ms;
    };
    timed([&] { static_cast<wxEvtHandler*>(window.frame)->ProcessPendingEvents(); });
    while (gDeliveryModel->IsApplying())
    {
        timed([&] { window.CatchUp(); });
        timed([&] { gDeliveryModel->ApplyPending(); });
        ++times.slices;
    }
    timed([&] { window.CatchUp(); });
    state.SetIterationTime(longest / 1000);
    times.longest_ms.push_back(longest);
    times.total_ms.push_back(total);
}

void Report(benchmark::State& state, Times& times)
{
    if (times.longest_ms.empty())
        return;
    const auto median = [](std::vector<double>& ms)
    {
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    };
    state.counters["median_ms"] = median(times.longest_ms);
    state.counters["worst_ms"] = times.longest_ms.back();
    state.counters["total_median_ms"] = median(times.total_ms);
    state.counters["slices_per_advise"] =
        static_cast<double>(times.slices) / static_cast<double>(times.longest_ms.size());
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
    {
        window.view->GetColumn(0)->SetSortOrder(true);
        gDeliveryModel->Resort();
    }
    pvArrayHashMap progress = Header();
    progress.Add(pvHashMap());
    progress[1]["dfid"] = "3";
    Times times;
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
        Timed(state, times, window);
    }
    Report(state, times);
}

enum class Kind
{
    ChangedOne,
    ChangedAll,
    Replace
};

void BM_IndexAdvise(benchmark::State& state, Kind kind, bool sorted = false)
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
    if (sorted)
    {
        window.view->GetColumn(0)->SetSortOrder(true);
        gDeliveryModel->Resort();
    }
    Times times;
    int n = 0;
    for (auto _ : state)
    {
        window.Read(indexes[++n % 2]);
        Timed(state, times, window);
    }
    Report(state, times);
}

// The process's CPU time so far, in milliseconds.
double CpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_TypeToFind(benchmark::State& state, int sortColumn, bool ascending)
{
    const int rows = static_cast<int>(state.range(0));
    Window window(Bytes(Index(rows, "", "Spring sale")));
    gDeliveryModel->FinishPending();
    if (sortColumn >= 0)
    {
        window.view->GetColumn(static_cast<unsigned int>(sortColumn))->SetSortOrder(ascending);
        gDeliveryModel->Resort();
    }
    window.view->SetFocus();
    window.CatchUp();
    const wxString name = pvBenchDeliveryFile(rows / 2 + 1).GetFileName();
    const pvDeliveryFile* wanted = gDeliveryModel->FindByDfid(wxString::Format("%d", rows / 2 + 1));
    std::vector<double> letters_ms;
    std::vector<double> handled_ms;
    std::vector<double> cpu_ms;
    long timestamp = 0;
    size_t next = 0;
    bool found = true;
    for (auto _ : state)
    {
        // A new search after a pause, once the whole name has been typed.
        if (next == name.length())
        {
            next = 0;
            timestamp += 10 * PV_TYPE_AHEAD_PAUSE_MS;
            found = found && window.view->GetSelectedFile() == wanted;
        }
        wxKeyEvent key(wxEVT_CHAR);
        key.m_uniChar = static_cast<wxChar>(name[next++].GetValue());
        key.m_keyCode = static_cast<long>(key.m_uniChar);
        key.SetTimestamp(timestamp += 100);
        key.SetEventObject(window.view);
        const double cpuStart = CpuMs();
        const auto start = std::chrono::steady_clock::now();
        window.view->ProcessWindowEvent(key);
        const double handled =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        window.CatchUp();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        cpu_ms.push_back(CpuMs() - cpuStart);
        state.SetIterationTime(ms / 1000);
        letters_ms.push_back(ms);
        handled_ms.push_back(handled);
    }
    if (!found)
        state.SkipWithError("the typed name did not select its row");
    for (auto* ms : {&letters_ms, &handled_ms, &cpu_ms})
        std::sort(ms->begin(), ms->end());
    state.counters["median_ms"] = letters_ms[letters_ms.size() / 2];
    state.counters["worst_ms"] = letters_ms.back();
    state.counters["list_median_ms"] = handled_ms[handled_ms.size() / 2];
    state.counters["list_worst_ms"] = handled_ms.back();
    state.counters["cpu_median_ms"] = cpu_ms[cpu_ms.size() / 2];
    state.counters["cpu_worst_ms"] = cpu_ms.back();
}

void BM_RemoveSelected(benchmark::State& state, bool sorted)
{
    const int rows = static_cast<int>(state.range(0));
    pvArrayHashMap index = Index(rows, "", "Spring sale");
    const std::vector<char> first = Bytes(index);
    size_t removed = 0;
    for (int i = 1; i <= rows; ++i)
    {
        if (i % 5 < 2)
        {
            index[static_cast<size_t>(i)]["is_deleted"] = "1";
            ++removed;
        }
    }
    const std::vector<char> second = Bytes(index);
    index.Clear();
    std::vector<double> cpu_ms;
    bool kept = true;
    for (auto _ : state)
    {
        Window window(first);
        gDeliveryModel->FinishPending();
        if (sorted)
        {
            window.view->GetColumn(1)->SetSortOrder(true);
            gDeliveryModel->Resort();
        }
        window.view->SelectAll();
        window.CatchUp();
        const double start = CpuMs();
        window.Read(second);
        static_cast<wxEvtHandler*>(window.frame)->ProcessPendingEvents();
        while (gDeliveryModel->IsApplying())
        {
            window.CatchUp();
            gDeliveryModel->ApplyPending();
        }
        window.CatchUp();
        const double ms = CpuMs() - start;
        state.SetIterationTime(ms / 1000);
        cpu_ms.push_back(ms);
        kept = kept && gDeliveryModel->GetCount() == static_cast<size_t>(rows) - removed &&
               window.view->GetSelectedItemsCount() == static_cast<int>(rows - removed);
    }
    if (!kept)
        state.SkipWithError("the rows left are not the rows kept, all selected");
    std::sort(cpu_ms.begin(), cpu_ms.end());
    state.counters["cpu_median_ms"] = cpu_ms[cpu_ms.size() / 2];
    state.counters["rows_removed"] = static_cast<double>(removed);
}

void FeedArgs(benchmark::internal::Benchmark* benchmark)
{
    pvBenchRowCounts(benchmark);
    benchmark->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);
}

void IndexArgs(benchmark::internal::Benchmark* benchmark)
{
    pvBenchRowCounts(benchmark);
    benchmark->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
}

// Each file name ("spot_25001.mpg") typed eight times over.
void TypeArgs(benchmark::internal::Benchmark* benchmark)
{
    pvBenchRowCounts(benchmark);
    benchmark->UseManualTime()->Iterations(8 * 14)->Unit(benchmark::kMillisecond);
}

// 50,000 rows, two in five removed.
void RemoveArgs(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(50000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_FeedAdvise, unsorted, false)->Apply(FeedArgs);
BENCHMARK_CAPTURE(BM_FeedAdvise, sorted_by_status, true)->Apply(FeedArgs);
BENCHMARK_CAPTURE(BM_IndexAdvise, changed_one, Kind::ChangedOne)->Apply(IndexArgs);
BENCHMARK_CAPTURE(BM_IndexAdvise, changed_all, Kind::ChangedAll)->Apply(IndexArgs);
BENCHMARK_CAPTURE(BM_IndexAdvise, replace, Kind::Replace)->Apply(IndexArgs);
BENCHMARK_CAPTURE(BM_IndexAdvise, replace_sorted_by_status, Kind::Replace, true)->Apply(IndexArgs);
BENCHMARK_CAPTURE(BM_RemoveSelected, unsorted, false)->Apply(RemoveArgs);
BENCHMARK_CAPTURE(BM_RemoveSelected, sorted_by_file, true)->Apply(RemoveArgs);
// Find-as-you-type in a list as it comes, and sorted by each shown column in either order.
void RegisterTypeToFind()
{
    benchmark::RegisterBenchmark("BM_TypeToFind/unsorted", BM_TypeToFind, -1, true)
        ->Apply(TypeArgs);
    const struct
    {
        const char* name;
        int column;
    } columns[] = {
        {"status", pvDeliveryModel::col_status},    {"file", pvDeliveryModel::col_filename},
        {"time", pvDeliveryModel::col_upload_time}, {"advertiser", pvDeliveryModel::col_advertiser},
        {"isci", pvDeliveryModel::col_isci},        {"title", pvDeliveryModel::col_title}};
    for (const auto& column : columns)
    {
        for (const bool ascending : {true, false})
        {
            const std::string name =
                std::string("BM_TypeToFind/by_") + column.name + (ascending ? "" : "_descending");
            benchmark::RegisterBenchmark(name.c_str(), BM_TypeToFind, column.column, ascending)
                ->Apply(TypeArgs);
        }
    }
}
} // namespace

int main(int argc, char** argv)
{
    // The heap as the client program sets it up.
    pvSysShareOneHeap();
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv))
    {
        fprintf(stderr, "no display: run under xvfb-run -a\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(nullptr);
    benchmark::Initialize(&argc, argv);
    RegisterTypeToFind();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wxEntryCleanup();
    return 0;
}
