// The string map's byte form at the size of the delivery index the service advises: a header
// and 10,000 delivered rows, written into a new buffer and read back into a new array. The
// heap is set up as the client's, the reader of every changed index.
#include <algorithm>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "BenchRows.h"
#include "data_structures/hash_map.h"

namespace
{
constexpr int f_ROWS = 10000;

// The goals are for the best of several runs: other work on the machine only adds time.
double f_Min(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

const pvArrayHashMap& Index()
{
    static const pvArrayHashMap index = []
    {
        pvArrayHashMap built;
        pvHashMap header;
        header["signal"] = "delivery_model";
        header["options"] = "";
        built.Add(header);
        for (int i = 1; i <= f_ROWS; ++i)
            built.Add(pvBenchDeliveredFile(i).ToHashMap());
        return built;
    }();
    return index;
}

void BM_SerializeIndex(benchmark::State& state)
{
    const pvArrayHashMap& index = Index();
    size_t bytes = 0;
    for (auto _ : state)
    {
        char* dest = nullptr;
        size_t size = 0;
        wxString err;
        if (index.serialize(&dest, size, err) != pvOK)
        {
            delete[] dest;
            state.SkipWithError("serialize failed");
            break;
        }
        benchmark::DoNotOptimize(dest);
        delete[] dest;
        bytes = size;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["payload_bytes"] = static_cast<double>(bytes);
}

// `free`: the read array is destroyed inside the timing, as a reader that lets it go pays.
void BM_DeserializeIndex(benchmark::State& state, bool free)
{
    char* bytes = nullptr;
    size_t size = 0;
    wxString err;
    if (Index().serialize(&bytes, size, err) != pvOK)
    {
        delete[] bytes;
        state.SkipWithError("serialize failed");
        return;
    }
    const std::unique_ptr<char[]> owned(bytes);
    for (auto _ : state)
    {
        auto read = std::make_unique<pvArrayHashMap>();
        size_t used = size;
        if (read->deserialize(owned.get(), used, err) != pvOK || read->GetCount() != f_ROWS + 1)
        {
            state.SkipWithError("deserialize failed");
            break;
        }
        benchmark::DoNotOptimize(*read);
        if (!free)
            state.PauseTiming();
        read.reset();
        if (!free)
            state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

BENCHMARK(BM_SerializeIndex)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", f_Min);
BENCHMARK_CAPTURE(BM_DeserializeIndex, read, false)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", f_Min);
BENCHMARK_CAPTURE(BM_DeserializeIndex, read_and_free, true)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", f_Min);
} // namespace

int main(int argc, char** argv)
{
    return pvBenchMain(argc, argv, true);
}
