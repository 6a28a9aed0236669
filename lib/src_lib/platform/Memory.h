// How the programs' heap is set up and given back to the system, and large buffers of their own
// mapping, for processes that build and free large structures again and again.
#pragma once

#include <cstddef>

// Sets the heap up for a process that builds and frees large structures of small blocks again
// and again (a decoded delivery index of 10,000 rows is some 700,000 texts and nodes) and gives
// what they held back to the system: freed blocks are merged as they are freed rather than in
// one long pass inside a later allocation, every thread shares the one heap (the rows one
// thread reads, another keeps and frees), and a large block (a whole index in byte form) is a
// mapping of its own, gone when it is freed. The rest of what is freed goes back with
// pvSysReleaseFreeMemory once such a structure has been freed, not piecemeal meanwhile. Call it
// at start-up, before the process starts threads or allocates much.
void pvSysShareOneHeap();

// Gives the heap's free memory back to the system (after a large transient structure, such as
// the delivery index, has been freed), so a long-running process stays small.
void pvSysReleaseFreeMemory();

// Room of `bytes` for a large buffer that is made and given back again and again (a whole
// delivery index read every few seconds): a mapping of its own, backed by large pages where the
// system has them, so that filling it costs a few faults rather than thousands. Null when it
// cannot be had. pvSysFreeLargeBuffer gives it back, with the same size.
void* pvSysAllocLargeBuffer(size_t bytes);
void pvSysFreeLargeBuffer(void* buffer, size_t bytes);
