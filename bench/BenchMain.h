// The main of a benchmark that needs wxWidgets and nothing else set up: log output off.
#pragma once

#include <benchmark/benchmark.h>

#include <wx/init.h>
#include <wx/log.h>

inline int pvBenchMain(int argc, char** argv)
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
