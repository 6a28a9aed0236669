// Command lines of the benchmarks that compare figures with each other: the repetitions of all
// their benchmarks run interleaved in a random order (unless the caller says otherwise), so
// that the load of the machine falls on all alike.
#pragma once

#include <string>
#include <vector>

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
