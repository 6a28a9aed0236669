#include "platform/Memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

void pvSysShareOneHeap()
{
    // No fast bins: a freed index would otherwise sit in them unmerged until the next large
    // request merges them all at once.
    mallopt(M_MXFAST, 0);
    // A fixed mapping threshold: left to itself it rises with the largest mapped block freed,
    // and the next index's bytes would stay in the heap.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // The heap's top is not given back block by block while work goes on: the list asks for
    // all of its rows once for each row added, and each time the same pages would be given
    // back and faulted in again. What a piece of work freed goes back once it is done
    // (pvSysReleaseFreeMemory).
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    // One heap for every thread: the rows a reading thread builds are kept and freed by the
    // GUI thread, and the reading thread of each new connection would otherwise take a heap
    // of its own while the last one's freed memory serves none but its own thread.
    mallopt(M_ARENA_MAX, 1);
}

void pvSysReleaseFreeMemory()
{
    malloc_trim(0);
}

namespace
{
// The large pages' size, to which a large buffer's mapping is aligned.
constexpr size_t f_largePage = 2 * 1024 * 1024;

size_t f_LargeBufferBytes(size_t bytes)
{
    return (bytes + f_largePage - 1) / f_largePage * f_largePage;
}
} // namespace

void* pvSysAllocLargeBuffer(size_t bytes)
{
    const size_t size = f_LargeBufferBytes(bytes);
    // Mapped a page larger than asked and trimmed to a large page's boundary: a mapping that
    // does not begin on one is backed by small pages only.
    const size_t mapped = size + f_largePage;
    void* at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(at);
    const uintptr_t aligned = (start + f_largePage - 1) / f_largePage * f_largePage;
    if (aligned > start)
        munmap(at, aligned - start);
    const uintptr_t end = start + mapped;
    if (end > aligned + size)
        munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    // Where the system gives large pages only to those who ask, this asks; where it has none,
    // the buffer is backed as any other memory.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void pvSysFreeLargeBuffer(void* buffer, size_t bytes)
{
    if (buffer)
        munmap(buffer, f_LargeBufferBytes(bytes));
}
