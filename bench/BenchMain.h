// The main of a benchmark that needs wxWidgets and nothing else set up: log output off.
// `clientHeap`: the heap is set up as the client program sets up its own, for benchmarks of
// what the client does with the delivery index.
#pragma once

#include <benchmark/benchmark.h>

#include <wx/init.h>
#include <wx/log.h>

#include "platform/Memory.h"

inline int pvBenchMain(int argc, char** argv, bool clientHeap = false)
{
    if (clientHeap)
        pvSysShareOneHeap();
    wxInitializer initializer;
    if (!initializer.IsOk())
        return 1;
    wxLog::SetActiveTarget(nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
