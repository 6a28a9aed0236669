#include "utilities/exception.h"

#include <backtrace.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/EventLog.h"
#include "platform/FileNames.h"
#include "platform/SystemError.h"
#include "platform/TempFolder.h"
#include "platform/UniqueTempFile.h"

// Everything the handler calls at crash time is async-signal-safe or close to it (libbacktrace
// allocates with mmap, dladdr takes the loader lock): the report is built in a buffer
// allocated at install time, numbers are formatted by hand, and output goes through write().

namespace
{

constexpr size_t BUFFER_MAX = 16 * 1024;

// The Windows exception codes the report names; signals are translated into them.
constexpr uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr uint32_t EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr uint32_t EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr uint32_t EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025;
constexpr uint32_t EXCEPTION_INVALID_DISPOSITION = 0xC0000026;
constexpr uint32_t EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr uint32_t EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
constexpr uint32_t EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr uint32_t EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr uint32_t EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr uint32_t EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr uint32_t EXCEPTION_FLT_STACK_CHECK = 0xC0000092;
constexpr uint32_t EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr uint32_t EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr uint32_t EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr uint32_t EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr uint32_t EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
constexpr uint32_t EXCEPTION_SINGLE_STEP = 0x80000004;
constexpr uint32_t EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr uint32_t EXCEPTION_BREAKPOINT = 0x80000003;
// What Windows raises for abort(); it has no name in the report.
constexpr uint32_t STATUS_FATAL_APP_EXIT = 0x40000015;

struct pvExceptionName
{
    uint32_t code;
    const char* name;
};

const pvExceptionName f_exceptionNames[] = {
    {EXCEPTION_ACCESS_VIOLATION, " (ACCESS_VIOLATION)"},
    {EXCEPTION_IN_PAGE_ERROR, " (IN_PAGE_ERROR)"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, " (ILLEGAL_INSTRUCTION)"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, " (NONCONTINUABLE_EXCEPTION)"},
    {EXCEPTION_INVALID_DISPOSITION, " (INVALID_DISPOSITION)"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, " (ARRAY_BOUNDS_EXCEEDED)"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, " (FLT_DENORMAL_OPERAND)"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, " (FLT_DIVIDE_BY_ZERO)"},
    {EXCEPTION_FLT_INEXACT_RESULT, " (FLT_INEXACT_RESULT)"},
    {EXCEPTION_FLT_INVALID_OPERATION, " (FLT_INVALID_OPERATION)"},
    {EXCEPTION_FLT_OVERFLOW, " (FLT_OVERFLOW)"},
    {EXCEPTION_FLT_STACK_CHECK, " (FLT_STACK_CHECK)"},
    {EXCEPTION_FLT_UNDERFLOW, " (FLT_UNDERFLOW)"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, " (INT_DIVIDE_BY_ZERO)"},
    {EXCEPTION_INT_OVERFLOW, " (INT_OVERFLOW)"},
    {EXCEPTION_PRIV_INSTRUCTION, " (PRIV_INSTRUCTION)"},
    {EXCEPTION_STACK_OVERFLOW, " (STACK_OVERFLOW)"},
    {EXCEPTION_SINGLE_STEP, " (SINGLE_STEP)"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, " (DATATYPE_MISALIGNMENT)"},
    {EXCEPTION_BREAKPOINT, " (BREAKPOINT)"},
};

// Kinds of access of an access violation, numbered as Windows numbers them.
constexpr uintptr_t PV_ACCESS_READ = 0;
constexpr uintptr_t PV_ACCESS_WRITE = 1;
constexpr uintptr_t PV_ACCESS_EXECUTE = 8;

// Bits of the x86-64 page-fault error code.
constexpr greg_t PV_PAGE_FAULT_TRAP = 14;
constexpr greg_t PV_PAGE_FAULT_WRITE = 0x2;
constexpr greg_t PV_PAGE_FAULT_FETCH = 0x10;

const int f_handledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t PV_HANDLED_SIGNAL_COUNT = sizeof(f_handledSignals) / sizeof(f_handledSignals[0]);

const char PV_RESOLVED_PREFIX[] = "                     stack ";
const char PV_NO_DEBUG_INFO_PREFIX[] = "(dwst no_dbg_sym)    stack ";

// Room of the alternate signal stack: enough for the unwinder and the debug-information
// lookups, below it one inaccessible page so that an overflow there cannot go unnoticed.
constexpr size_t PV_ALT_STACK_SIZE = 256 * 1024;
// A fault this far below a thread's stack still counts as its overflow (the kernel keeps a
// gap of this size below a growing stack).
constexpr uintptr_t PV_STACK_OVERFLOW_REACH = 1024 * 1024;

// The report buffer; null while no handler is installed.
char* g_output = nullptr;
// The signal actions that were in place before the handler, in the order of f_handledSignals.
struct sigaction g_prev[PV_HANDLED_SIGNAL_COUNT];

// Made once per process at install time (libbacktrace cannot free it); it reads the debug
// information on the first walk.
backtrace_state* f_backtraceState = nullptr;

// The thread writing a report; a second thread that crashes meanwhile waits for the end.
std::atomic<long> f_reportingThread{0};

// The calling thread's stack as seen when it was prepared: its lowest usable address (0 when
// unknown) and how far below that a fault still counts as an overflow. Plain values, so that
// the handler reads them without any initialisation code running.
thread_local uintptr_t f_stackLow = 0;
thread_local uintptr_t f_stackReach = 0;
// Read at install time, for the handler.
uintptr_t f_pageSize = 4096;

// Owns the thread's alternate signal stack and lets it go when the thread ends.
struct pvAltStack
{
    void* base = nullptr;
    size_t size = 0;

    ~pvAltStack()
    {
        if (!base)
            return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 &&
            current.ss_sp == static_cast<char*>(base) + (size - PV_ALT_STACK_SIZE))
        {
            if (current.ss_flags & SS_ONSTACK)
                return; // still in use: leave it
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(base, size);
    }
};
thread_local pvAltStack f_altStack;

// A bounded text builder over a fixed buffer; the text is always zero-terminated and what
// does not fit is cut.
struct pv_output_buffer
{
    char* buf;
    size_t sz;
    size_t ptr;
};

// The walk context handed to every frame callback.
struct pv_exception_info
{
    int count;      // number of the next stack line
    void* lastBase; // module base printed last
    pv_output_buffer* ob;
    uintptr_t faultPc; // frames before the faulting one are the handler's own
    bool started;
};

// What a signal amounts to as a Windows exception record.
struct pvExceptionRecord
{
    uint32_t code;
    int parameterCount;
    uintptr_t parameters[2];
};

void output_init(pv_output_buffer* ob, char* buf, size_t sz)
{
    ob->buf = buf;
    ob->sz = sz;
    ob->ptr = 0;
    buf[0] = '\0';
}

bool output_full(const pv_output_buffer* ob)
{
    return ob->ptr + 1 >= ob->sz;
}

void output_print(pv_output_buffer* ob, const char* text)
{
    while (*text && !output_full(ob))
        ob->buf[ob->ptr++] = *text++;
    ob->buf[ob->ptr] = '\0';
}

void output_repeat(pv_output_buffer* ob, char c, int count)
{
    const char one[2] = {c, '\0'};
    for (int i = 0; i < count; ++i)
        output_print(ob, one);
}

// Upper-case hexadecimal with exactly `digits` digits.
void output_hex(pv_output_buffer* ob, uint64_t value, int digits)
{
    static const char hex[] = "0123456789ABCDEF";
    char text[17];
    for (int i = digits - 1; i >= 0; --i)
    {
        text[i] = hex[value & 0xF];
        value >>= 4;
    }
    text[digits] = '\0';
    output_print(ob, text);
}

// Decimal with at least `width` digits (zero-padded), as "%0*d" would.
void output_dec(pv_output_buffer* ob, long value, int width)
{
    char text[24];
    int at = sizeof(text) - 1;
    text[at] = '\0';
    const bool negative = value < 0;
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : value;
    int digits = 0;
    do
    {
        text[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
        ++digits;
    } while (magnitude != 0);
    for (; digits < width; ++digits)
        text[--at] = '0';
    if (negative)
        text[--at] = '-';
    output_print(ob, text + at);
}

// "0x" and the address as 16 upper-case hexadecimal digits.
void output_pointer(pv_output_buffer* ob, uintptr_t address)
{
    output_print(ob, "0x");
    output_hex(ob, address, 16);
}

// The part of a path after its last "/" and then after its last "\".
const char* f_BaseName(const char* path)
{
    const char* name = path;
    for (const char* at = path; *at; ++at)
        if (*at == '/')
            name = at + 1;
    for (const char* at = name; *at; ++at)
        if (*at == '\\')
            name = at + 1;
    return name;
}

// One module or frame line.
void outputAddr(pv_output_buffer* ob, const char* beg, int num, void* ptr, const char* posFile,
                int posLine, const char* funcName, int posColumn)
{
    if (ptr)
    {
        output_print(ob, beg);
        if (num >= 0)
            output_dec(ob, num, 2);
        output_print(ob, ": ");
        output_pointer(ob, reinterpret_cast<uintptr_t>(ptr));
    }
    else
    {
        output_repeat(ob, ' ', 14 + 18);
    }
    if (posFile)
    {
        output_print(ob, " (");
        output_print(ob, posFile);
        if (posLine > 0)
        {
            output_print(ob, ":");
            output_dec(ob, posLine, 0);
            if (posColumn > 0)
            {
                output_print(ob, ":");
                output_dec(ob, posColumn, 0);
            }
        }
        output_print(ob, ")");
    }
    if (funcName)
    {
        output_print(ob, " [");
        output_print(ob, funcName);
        output_print(ob, "]");
    }
    output_print(ob, "\n");
}

// The per-frame callback of the stack walk. libbacktrace reports no columns, and for a frame
// without debug information it cannot tell a module without any from an address missing in
// it, so such frames all carry the "no debug information" tag.
int stderrPrint(void* context, uintptr_t pc, const char* filename, int lineno, const char* function)
{
    auto* ei = static_cast<pv_exception_info*>(context);
    // The outermost frame's return address 0, less one: the end of the stack, not a frame.
    if (pc == UINTPTR_MAX)
        return 0;
    if (!ei->started)
    {
        if (pc != ei->faultPc)
            return 0;
        ei->started = true;
    }

    void* address = reinterpret_cast<void*>(pc);
    Dl_info module{};
    const bool haveModule = pc != 0 && dladdr(address, &module) != 0;
    if (haveModule && module.dli_fbase && module.dli_fbase != ei->lastBase)
    {
        ei->lastBase = module.dli_fbase;
        outputAddr(ei->ob, "base address", -1, module.dli_fbase,
                   f_BaseName(module.dli_fname ? module.dli_fname : ""), 0, nullptr, 0);
    }

    if (filename)
    {
        outputAddr(ei->ob, PV_RESOLVED_PREFIX, ei->count, address, f_BaseName(filename), lineno,
                   function, 0);
        if (address)
            ++ei->count;
    }
    else
    {
        // The module's symbol table names the function when the debug information does not.
        if (!function && haveModule && module.dli_sname && module.dli_saddr)
            function = module.dli_sname;
        outputAddr(ei->ob, PV_NO_DEBUG_INFO_PREFIX, ei->count, address, nullptr, 0, function, 0);
        ++ei->count;
    }
    // Nothing more fits; a deep recursion would otherwise be walked to its end for nothing.
    return output_full(ei->ob) ? 1 : 0;
}

void f_IgnoreBacktraceError(void*, const char*, int) {}

void f_WriteAll(int fd, const char* text, size_t length)
{
    while (length > 0)
    {
        const ssize_t written = write(fd, text, length);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

size_t f_Length(const char* text)
{
    size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

void f_WriteText(int fd, const char* text)
{
    f_WriteAll(fd, text, f_Length(text));
}

// The process's own temporary folder into `path` (room PV_SYS_MAX_PATH, which every folder
// chosen fits): 0 found, 1 not. Reports go nowhere else: a folder not checked may be another
// account's way to have the process write where it says.
int get_temp_file_path(char* path)
{
    const size_t length = pvSysGetOwnTempFolderA(path, PV_SYS_MAX_PATH);
    return (length > 0 && length < PV_SYS_MAX_PATH) ? 0 : 1;
}

// Creates the report file "CrD<hex>.tmp" in the folder the process chose, through the
// descriptor held since that folder was checked: whatever stands at its name now never gets
// the report. Returns the open descriptor with the folder in `folder` and the file's name in
// `name`, or -1 with `why` telling why no file was made, followed by `folder` where that is
// about the folder.
int get_temp_file_name(const char*& folder, char* name, size_t room, const char*& why)
{
    int dirfd = -1;
    folder = "";
    const int state = pvSysGetOwnTempFolderForReport(dirfd, folder);
    if (state == ENOENT)
    {
        why = pvSysNoOwnTempFolderWhy();
        return -1;
    }
    // Removed, or another folder at its name: the report would be lost in a folder no listing
    // finds.
    if (state != 0)
    {
        why = "the temporary folder was removed or replaced since it was checked: ";
        return -1;
    }
    const int fd = pvSysCreateUniqueTempFileAt(dirfd, "CrD", name, room);
    if (fd < 0)
    {
        why = "the file could not be made";
        folder = "";
    }
    return fd;
}

// True when a fault address lies at or just below the calling thread's stack.
bool f_IsStackOverflow(uintptr_t address)
{
    const uintptr_t low = f_stackLow;
    if (low == 0)
        return false;
    if (address >= low)
        return address - low < f_pageSize;
    return low - address <= f_stackReach;
}

pvExceptionRecord f_ExceptionRecord(int sig, const siginfo_t* info, const ucontext_t* uc)
{
    pvExceptionRecord record{0, 0, {0, 0}};
    const int code = info->si_code;
    // Only faults the kernel raised carry an address; a signal sent by kill() does not.
    const bool fromKernel = code > 0;
    switch (sig)
    {
    case SIGSEGV:
    {
        const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
        if (fromKernel && code != SI_KERNEL && f_IsStackOverflow(address))
        {
            record.code = EXCEPTION_STACK_OVERFLOW;
            break;
        }
        record.code = EXCEPTION_ACCESS_VIOLATION;
        if (!fromKernel)
            break;
        uintptr_t access = PV_ACCESS_READ;
        if (uc->uc_mcontext.gregs[REG_TRAPNO] == PV_PAGE_FAULT_TRAP)
        {
            const greg_t error = uc->uc_mcontext.gregs[REG_ERR];
            if (error & PV_PAGE_FAULT_FETCH)
                access = PV_ACCESS_EXECUTE;
            else if (error & PV_PAGE_FAULT_WRITE)
                access = PV_ACCESS_WRITE;
        }
        record.parameterCount = 2;
        record.parameters[0] = access;
        record.parameters[1] = address;
        break;
    }
    case SIGBUS:
        record.code =
            (code == BUS_ADRALN) ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
        break;
    case SIGILL:
        record.code = (code == ILL_PRVOPC || code == ILL_PRVREG) ? EXCEPTION_PRIV_INSTRUCTION
                                                                 : EXCEPTION_ILLEGAL_INSTRUCTION;
        break;
    case SIGFPE:
        switch (code)
        {
        case FPE_INTDIV:
            record.code = EXCEPTION_INT_DIVIDE_BY_ZERO;
            break;
        case FPE_INTOVF:
            record.code = EXCEPTION_INT_OVERFLOW;
            break;
        case FPE_FLTDIV:
            record.code = EXCEPTION_FLT_DIVIDE_BY_ZERO;
            break;
        case FPE_FLTOVF:
            record.code = EXCEPTION_FLT_OVERFLOW;
            break;
        case FPE_FLTUND:
            record.code = EXCEPTION_FLT_UNDERFLOW;
            break;
        case FPE_FLTRES:
            record.code = EXCEPTION_FLT_INEXACT_RESULT;
            break;
        default:
            record.code = EXCEPTION_FLT_INVALID_OPERATION;
            break;
        }
        break;
    case SIGTRAP:
        record.code = (code == TRAP_TRACE) ? EXCEPTION_SINGLE_STEP : EXCEPTION_BREAKPOINT;
        break;
    default: // SIGABRT
        record.code = STATUS_FATAL_APP_EXIT;
        break;
    }
    return record;
}

const char* f_ExceptionName(uint32_t code)
{
    for (const pvExceptionName& entry : f_exceptionNames)
        if (entry.code == code)
            return entry.name;
    return "";
}

// Lets the signal take its default course once the handler returns: it stays blocked (and
// pending) until then.
void f_DieOf(int sig)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig);
}

// The frame callback of a walk without debug information.
int f_PrintAddress(void* context, uintptr_t pc)
{
    return stderrPrint(context, pc, nullptr, 0, nullptr);
}

void f_WalkStack(pv_output_buffer* ob, uintptr_t faultPc)
{
    if (!f_backtraceState)
        return;
    pv_exception_info ei{0, nullptr, ob, faultPc, false};
    backtrace_full(f_backtraceState, 0, stderrPrint, f_IgnoreBacktraceError, &ei);
    if (!ei.started)
    {
        // The walk never reached the faulting frame (a jump to a bad address leaves nothing to
        // unwind from): show the whole walk rather than nothing.
        ei.started = true;
        backtrace_full(f_backtraceState, 0, stderrPrint, f_IgnoreBacktraceError, &ei);
    }
    if (ei.count > 0)
        return;
    // The debug information could not be read (no memory left for it, say), and libbacktrace
    // then reports no frames at all: the addresses with their modules are still worth having.
    ei = pv_exception_info{0, nullptr, ob, faultPc, false};
    backtrace_simple(f_backtraceState, 0, f_PrintAddress, f_IgnoreBacktraceError, &ei);
    if (!ei.started)
    {
        ei.started = true;
        backtrace_simple(f_backtraceState, 0, f_PrintAddress, f_IgnoreBacktraceError, &ei);
    }
}

void exceptionPrinter(int sig, siginfo_t* info, void* context)
{
    const long self = syscall(SYS_gettid);
    long reporting = 0;
    if (!f_reportingThread.compare_exchange_strong(reporting, self))
    {
        if (reporting != self)
            for (;;)
                pause(); // the reporting thread ends the process
        f_DieOf(sig);
        return;
    }
    char* const buffer = g_output;
    if (!buffer)
    {
        f_DieOf(sig);
        return;
    }

    const auto* uc = static_cast<const ucontext_t*>(context);
    pv_output_buffer ob;
    output_init(&ob, buffer, BUFFER_MAX);
    output_print(&ob, "application crashed: Palvane diagnostic trace v1.2:\n\n");

    const pvExceptionRecord record = f_ExceptionRecord(sig, info, uc);
    output_print(&ob, "code: 0x");
    output_hex(&ob, record.code, 8);
    output_print(&ob, f_ExceptionName(record.code));
    output_print(&ob, "\n");
    if (record.code == EXCEPTION_ACCESS_VIOLATION && record.parameterCount == 2)
    {
        const uintptr_t access = record.parameters[0];
        output_print(&ob, access == PV_ACCESS_EXECUTE ? "data execution prevention"
                          : access != PV_ACCESS_READ  ? "write access"
                                                      : "read access");
        output_print(&ob, " violation at ");
        output_pointer(&ob, record.parameters[1]);
        output_print(&ob, "\n");
    }

    f_WalkStack(&ob, static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]));

    f_WriteAll(STDERR_FILENO, ob.buf, ob.ptr);

    const char* folder = "";
    char name[32] = "";
    const char* why = "";
    const int fd = get_temp_file_name(folder, name, sizeof(name), why);
    // The event log's entry (where the program readied one): the end is seen where the admin
    // looks, not only on standard error.
    char entry[PATH_MAX + 200];
    pv_output_buffer eb;
    output_init(&eb, entry, sizeof(entry));
    output_print(&eb, "The program crashed (signal ");
    output_print(&eb, pvSysSignalName(sig));
    if (fd >= 0)
    {
        f_WriteAll(fd, ob.buf, ob.ptr);
        close(fd);
        f_WriteText(STDERR_FILENO, "\n\nStack info also in file: ");
        f_WriteText(STDERR_FILENO, folder);
        f_WriteText(STDERR_FILENO, name);
        f_WriteText(STDERR_FILENO, "\n");
        output_print(&eb, "); its crash report is ");
        output_print(&eb, folder);
        output_print(&eb, name);
    }
    else
    {
        // The reason, and the folder where it is about one.
        f_WriteText(STDERR_FILENO, "\n\nNo crash report file was written: ");
        f_WriteText(STDERR_FILENO, why);
        f_WriteText(STDERR_FILENO, folder);
        f_WriteText(STDERR_FILENO, "\n");
        output_print(&eb, "); no crash report file was written: ");
        output_print(&eb, why);
        output_print(&eb, folder);
    }
    output_print(&eb, ".");
    pvSysReportEventFromSignal(PV_EVENTLOG_ERROR_TYPE, entry);

    f_DieOf(sig);
}

// Creates the libbacktrace state now, while allocating is still allowed. The debug
// information is read only when a report needs it: held from the start it would keep
// megabytes of parsed tables and file pages resident for the life of the process, and
// libbacktrace reads it with mmap and plain file calls, which a signal handler may use.
void f_PrepareBacktrace()
{
    if (f_backtraceState)
        return;
    f_backtraceState = backtrace_create_state(nullptr, 1, f_IgnoreBacktraceError, nullptr);
}

} // namespace

void pvExceptionPrinterInitialize()
{
    if (g_output)
        return;
    f_PrepareBacktrace();
    f_pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    char* buffer = new (std::nothrow) char[BUFFER_MAX];
    if (!buffer)
        return;
    buffer[0] = '\0';
    g_output = buffer;

    struct sigaction action = {};
    action.sa_sigaction = exceptionPrinter;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fault while the report is written kills the process instead of recursing.
    sigemptyset(&action.sa_mask);
    for (int sig : f_handledSignals)
        sigaddset(&action.sa_mask, sig);
    for (size_t i = 0; i < PV_HANDLED_SIGNAL_COUNT; ++i)
        sigaction(f_handledSignals[i], &action, &g_prev[i]);
}

void pvExceptionPrinterUninitialize()
{
    if (!g_output)
        return;
    // The actions go first, so that no handler runs on a freed buffer.
    for (size_t i = 0; i < PV_HANDLED_SIGNAL_COUNT; ++i)
        sigaction(f_handledSignals[i], &g_prev[i], nullptr);
    delete[] g_output;
    g_output = nullptr;
}

pvExceptionHandler::pvExceptionHandler()
{
    PrepareCurrentThread();
    pvExceptionPrinterInitialize();
}

pvExceptionHandler::~pvExceptionHandler()
{
    pvExceptionPrinterUninitialize();
}

int pvExceptionHandler::GetTempFolderForCrashReports(char* path)
{
    return get_temp_file_path(path);
}

bool pvExceptionHandler::PrepareCurrentThread()
{
    if (f_altStack.base)
        return true;

    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0)
    {
        void* stackAddress = nullptr;
        size_t stackSize = 0;
        size_t guardSize = 0;
        if (pthread_attr_getstack(&attributes, &stackAddress, &stackSize) == 0)
        {
            pthread_attr_getguardsize(&attributes, &guardSize);
            f_stackLow = reinterpret_cast<uintptr_t>(stackAddress);
            f_stackReach =
                guardSize > PV_STACK_OVERFLOW_REACH ? guardSize : PV_STACK_OVERFLOW_REACH;
        }
        pthread_attr_destroy(&attributes);
    }

    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = PV_ALT_STACK_SIZE + page;
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return false;
    if (mprotect(base, page, PROT_NONE) != 0)
    {
        munmap(base, size);
        return false;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(base) + page;
    stack.ss_size = PV_ALT_STACK_SIZE;
    if (sigaltstack(&stack, nullptr) != 0)
    {
        munmap(base, size);
        return false;
    }
    f_altStack.base = base;
    f_altStack.size = size;
    return true;
}
