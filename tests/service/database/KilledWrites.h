// A process killed at a chosen point of its database work: `work` runs in a child process
// whose SQLite files (the database and its journal) are reached through a file system layer
// that ends the process, as SIGKILL would, just before the n-th change it is asked for
// (create, write, truncate, sync, delete). What is on disk afterwards is what a kill at that
// moment leaves.
#pragma once

#include <functional>

namespace pvtest
{

enum class KillOutcome
{
    Killed,   // the child ended before the n-th change
    Finished, // `work` made fewer changes and returned
    Failed,   // the child ended otherwise or did not end within a minute
};

KillOutcome RunKilledAtChange(int change, const std::function<void()>& work);

} // namespace pvtest
