/*
 * Runs a caller's database work in a forked child and reports how the child ended. In the child,
 * every SQLite connection that opens by the held-folder file layer's name goes through a wrapping
 * layer instead. That layer counts each change (an open that may create, a write, a truncate, a
 * sync, a delete) and calls _exit with a marker code just before the chosen one reaches the real
 * layer. The parent only polls for the child's end and maps the exit status to an outcome. The
 * counters and both layer pointers are set only in the child after the fork, so the parent's
 * copies stay at their initial values.
 */
#include "service/database/KilledWrites.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <sqlite3.h>

#include "database/held_folder_vfs.h"

namespace pvtest
{
namespace
{

// The marker exit code for a deliberate kill. The parent tells it apart from 0 (the work returned)
// and from any other status (failure). _exit skips destructors and atexit handlers, as a real kill
// would.
constexpr int f_killed_exit = 77;

// Set in the child only.
sqlite3_vfs* f_real = nullptr;
sqlite3_vfs f_killing;
int f_changes = 0;
int f_kill_at = 0;

// The count starts at one, so a kill_at of zero or below never matches and the work runs to its
// end. With kill_at 3, the first two changes pass and the third exits before its real call runs,
// so that change never reaches the disk.
void f_change()
{
    if (++f_changes == f_kill_at)
        _exit(f_killed_exit);
}

// SQLite allocates szOsFile bytes for each open file. f_open puts the real layer's file directly
// after this header, at killing + 1. base comes first so that SQLite's sqlite3_file pointer and
// the KillingFile pointer are the same address.
struct KillingFile
{
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* f_real_of(sqlite3_file* file)
{
    return reinterpret_cast<KillingFile*>(file)->real;
}

// Every method hands the call to the real file. Only write, truncate and sync count a change
// first; reads, locks, size queries and controls pass without counting.
int f_close(sqlite3_file* file)
{
    return f_real_of(file)->pMethods->xClose(f_real_of(file));
}

int f_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    return f_real_of(file)->pMethods->xRead(f_real_of(file), buffer, amount, offset);
}

int f_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    f_change();
    return f_real_of(file)->pMethods->xWrite(f_real_of(file), buffer, amount, offset);
}

int f_truncate(sqlite3_file* file, sqlite3_int64 size)
{
    f_change();
    return f_real_of(file)->pMethods->xTruncate(f_real_of(file), size);
}

int f_sync(sqlite3_file* file, int flags)
{
    f_change();
    return f_real_of(file)->pMethods->xSync(f_real_of(file), flags);
}

int f_file_size(sqlite3_file* file, sqlite3_int64* size)
{
    return f_real_of(file)->pMethods->xFileSize(f_real_of(file), size);
}

int f_lock(sqlite3_file* file, int level)
{
    return f_real_of(file)->pMethods->xLock(f_real_of(file), level);
}

int f_unlock(sqlite3_file* file, int level)
{
    return f_real_of(file)->pMethods->xUnlock(f_real_of(file), level);
}

int f_check_reserved_lock(sqlite3_file* file, int* out)
{
    return f_real_of(file)->pMethods->xCheckReservedLock(f_real_of(file), out);
}

int f_file_control(sqlite3_file* file, int op, void* arg)
{
    return f_real_of(file)->pMethods->xFileControl(f_real_of(file), op, arg);
}

int f_sector_size(sqlite3_file* file)
{
    return f_real_of(file)->pMethods->xSectorSize(f_real_of(file));
}

int f_device_characteristics(sqlite3_file* file)
{
    return f_real_of(file)->pMethods->xDeviceCharacteristics(f_real_of(file));
}

// Version 1: no shared memory (the file keeps its rollback journal) and no memory mapping.
sqlite3_io_methods f_io_methods()
{
    sqlite3_io_methods io{};
    io.iVersion = 1;
    io.xClose = f_close;
    io.xRead = f_read;
    io.xWrite = f_write;
    io.xTruncate = f_truncate;
    io.xSync = f_sync;
    io.xFileSize = f_file_size;
    io.xLock = f_lock;
    io.xUnlock = f_unlock;
    io.xCheckReservedLock = f_check_reserved_lock;
    io.xFileControl = f_file_control;
    io.xSectorSize = f_sector_size;
    io.xDeviceCharacteristics = f_device_characteristics;
    return io;
}
// Built once at static initialisation. Its address is what f_open installs on each successfully
// opened file.
const sqlite3_io_methods f_io = f_io_methods();

int f_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags)
{
    // Only opens allowed to create count, such as the journal's creation. Reopening an existing
    // file is not a change.
    if (flags & SQLITE_OPEN_CREATE)
        f_change();
    auto* killing = reinterpret_cast<KillingFile*>(file);
    killing->real = reinterpret_cast<sqlite3_file*>(killing + 1);
    const int rc = f_real->xOpen(f_real, name, killing->real, flags, out_flags);
    // On failure, pMethods is left null, so SQLite does not call xClose through the wrapper for a
    // file the real layer did not open.
    killing->base.pMethods = rc == SQLITE_OK && killing->real->pMethods ? &f_io : nullptr;
    return rc;
}

int f_delete(sqlite3_vfs*, const char* name, int sync_dir)
{
    // Deleting a file, such as a rollback journal at commit, counts as a change.
    f_change();
    return f_real->xDelete(f_real, name, sync_dir);
}

// Over the service's own file layer, under its name: the service's connections open through it.
void f_install(int kill_at)
{
    // The real layer is registered first so that the lookup finds it before the wrapper takes its
    // name.
    pvRegisterHeldFolderVfs();
    f_real = sqlite3_vfs_find(PV_SQLITE_HELD_VFS);
    // Copying every field keeps every other VFS entry (access, full path, randomness, time)
    // pointing at the real layer's functions. Only open and delete are replaced below.
    f_killing = *f_real;
    // Each file needs room for the wrapper header plus the real layer's own file structure.
    f_killing.szOsFile = static_cast<int>(sizeof(KillingFile)) + f_real->szOsFile;
    // Found first by that name: registered at the head of SQLite's list.
    f_killing.zName = PV_SQLITE_HELD_VFS;
    // The copied list link belongs to the real layer; sqlite3_vfs_register sets the wrapper's own.
    f_killing.pNext = nullptr;
    f_killing.xOpen = f_open;
    f_killing.xDelete = f_delete;
    f_kill_at = kill_at;
    sqlite3_vfs_register(&f_killing, 1);
}

} // namespace

KillOutcome RunKilledAtChange(int change, const std::function<void()>& work)
{
    // A fork failure is reported as Failed without running the work.
    const pid_t pid = fork();
    if (pid < 0)
        return KillOutcome::Failed;
    if (pid == 0)
    {
        // Installed only in the child, so the parent's later connections still use the unwrapped
        // layer.
        f_install(change);
        work();
        // _exit keeps the child from running the test framework's teardown and the static
        // destructors it inherited from the parent.
        _exit(0);
    }
    // Polls every 2 ms with WNOHANG, up to one minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            // A child still running at the deadline is killed and reaped, so no zombie is left.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return KillOutcome::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Any end by a signal, rather than by an exit, counts as Failed.
    if (!WIFEXITED(status))
        return KillOutcome::Failed;
    if (WEXITSTATUS(status) == f_killed_exit)
        return KillOutcome::Killed;
    return WEXITSTATUS(status) == 0 ? KillOutcome::Finished : KillOutcome::Failed;
}

} // namespace pvtest
