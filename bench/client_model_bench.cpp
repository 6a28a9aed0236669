// The client's delivery model under the service's feed: the 10,000-row index that arrives
// every 2 s while the advise stands, and single progress rows. Each iteration is one advise
// applied on the GUI thread, with a view listening that reads the changed row back as a
// transfer list would. The view's own drawing comes on top of these figures.
#include <benchmark/benchmark.h>

#include <wx/dataview.h>
#include <wx/init.h>
#include <wx/log.h>

#include "BenchRows.h"
#include "model/advise_dispatch.h"
#include "model/delivery_model.h"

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

BENCHMARK_CAPTURE(BM_Index, reapplied, "")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ProgressRow)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Index, replace, "replace")->Unit(benchmark::kMillisecond)->Repetitions(5);
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    if (!initializer.IsOk())
        return 1;
    wxLog::SetActiveTarget(nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
