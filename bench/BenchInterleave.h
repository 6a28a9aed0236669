// The benchmarks that compare their figures with each other: each compared by its median over
// repetitions, and the repetitions of all of them run interleaved in a random order (unless the
// caller says otherwise), so that the load of the machine falls on all alike.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// Repetitions of a benchmark compared by its median.
constexpr int PV_BENCH_REPETITIONS = 9;

// For BENCHMARK(...)->Apply: one iteration a repetition, PV_BENCH_REPETITIONS of them, real
// time in milliseconds, only the aggregates (median among them) shown; a file written with
// --benchmark_out holds every repetition too.
inline void pvBenchByMedian(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(PV_BENCH_REPETITIONS)
        ->DisplayAggregatesOnly(true);
}

// For BENCHMARK(...)->Apply: the row counts of the delivery table the benchmarks of the index,
// its advises and the pull run at.
inline void pvBenchRowCounts(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(1000)->Arg(10000)->Arg(50000);
}

// For BENCHMARK(...)->Apply: at each row count, `Iterations` iterations a repetition whose time
// the benchmark reports itself (manual time, milliseconds), PV_BENCH_REPETITIONS of them, shown
// as pvBenchByMedian shows them.
template <int Iterations> void pvBenchRowsByMedian(benchmark::internal::Benchmark* benchmark)
{
    pvBenchRowCounts(benchmark);
    benchmark->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(Iterations)
        ->Repetitions(PV_BENCH_REPETITIONS)
        ->DisplayAggregatesOnly(true);
}

// The same for a benchmark that times each repetition itself (state.SetIterationTime), with
// the fastest and the slowest repetition reported beside the median.
inline void pvBenchByMedianOfManualTime(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(PV_BENCH_REPETITIONS)
        ->ComputeStatistics("min", [](const std::vector<double>& v)
                            { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v)
                            { return *std::max_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly(true);
}

// `argc`/`argv` with "--benchmark_enable_random_interleaving=true" added when the caller gave
// no choice of its own; the texts stay owned by argv and the flag's static text.
inline std::vector<char*> pvBenchInterleavedArgs(int argc, char** argv)
{
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    for (int i = 1; i < argc; ++i)
    {
        if (std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0)
            return args;
    }
    args.insert(args.begin() + 1, interleave);
    return args;
}
