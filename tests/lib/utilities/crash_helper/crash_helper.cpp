// Installs the crash handler and crashes in the way its one argument names, so that the tests
// can read the report it leaves. Exits 2 for an unknown kind and 3 when the crash did not
// happen.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "utilities/File.h"
#include "utilities/exception.h"

namespace
{

__attribute__((noinline)) int ReadNull()
{
    volatile int* pointer = nullptr;
    return *pointer;
}

__attribute__((noinline)) int WriteBadAddress()
{
    *reinterpret_cast<volatile int*>(0x10) = 1;
    return 0;
}

__attribute__((noinline)) int DivideByZero()
{
    volatile int dividend = 1;
    volatile int divisor = 0;
    return dividend / divisor;
}

__attribute__((noinline)) int Abort()
{
    std::abort();
}

__attribute__((noinline)) int IllegalInstruction()
{
    __builtin_trap();
}

__attribute__((noinline)) int Breakpoint()
{
    asm volatile("int3");
    return 0;
}

// Reading a mapped page beyond the end of its (empty) file.
__attribute__((noinline)) int ReadBeyondFile()
{
    const int fd = memfd_create("crash_helper", 0);
    if (fd < 0)
        return 0;
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED)
        return 0;
    return *static_cast<volatile char*>(page);
}

__attribute__((noinline)) int Recurse(int depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth < 0)
        return 0;
    return Recurse(depth + 1) + pad[0];
}

// With about a megabyte of address space left: too little to read the debug information when
// the report is written.
__attribute__((noinline)) int ReadNullShortOfMemory()
{
    unsigned long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    if (!read)
        return 0;
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 1024 * 1024;
    const rlimit addressSpace = {limit, limit};
    if (setrlimit(RLIMIT_AS, &addressSpace) != 0)
        return 0;
    return ReadNull();
}

// With no file descriptor left: the debug information cannot be opened when the report is
// written, nor the report file.
__attribute__((noinline)) int ReadNullWithoutDescriptors()
{
    const int next = dup(STDERR_FILENO);
    if (next < 0)
        return 0;
    close(next);
    const rlimit descriptors = {static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0)
        return 0;
    return ReadNull();
}

// The folder chosen for the reports taken away and another account's folder made at its name,
// as a cleaner of idle folders and another account could between two checks.
__attribute__((noinline)) int ReadNullInReplacedFolder()
{
    std::string folder = pvGetWindowsTempFolder().utf8_string();
    folder.pop_back();
    if (rmdir(folder.c_str()) != 0 || mkdir(folder.c_str(), 0777) != 0 ||
        chown(folder.c_str(), 65534, 65534) != 0 || chmod(folder.c_str(), 0777) != 0)
        return 0;
    return ReadNull();
}

__attribute__((noinline)) int OverflowStack()
{
    return Recurse(0);
}

int OnWorkerThread(int (*crash)())
{
    int result = 0;
    std::thread worker(
        [&]
        {
            pvExceptionHandler::PrepareCurrentThread();
            result = crash();
        });
    worker.join();
    return result;
}

struct Kind
{
    const char* name;
    int (*crash)();
    bool onWorker;
};

const Kind f_kinds[] = {
    {"null_read", ReadNull, false},
    {"bad_write", WriteBadAddress, false},
    {"divide_by_zero", DivideByZero, false},
    {"abort", Abort, false},
    {"illegal_instruction", IllegalInstruction, false},
    {"breakpoint", Breakpoint, false},
    {"bus_error", ReadBeyondFile, false},
    {"stack_overflow", OverflowStack, false},
    {"worker_null_read", ReadNull, true},
    {"worker_stack_overflow", OverflowStack, true},
    {"short_of_memory", ReadNullShortOfMemory, false},
    {"short_of_descriptors", ReadNullWithoutDescriptors, false},
    {"replaced_folder", ReadNullInReplacedFolder, false},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    pvExceptionHandler handler;
    // As the programs do at start: the reports go only to the folder chosen.
    pvGetWindowsTempFolder();
    for (const Kind& kind : f_kinds)
    {
        if (std::strcmp(argv[1], kind.name) != 0)
            continue;
        if (kind.onWorker)
            OnWorkerThread(kind.crash);
        else
            kind.crash();
        return 3;
    }
    return 2;
}
