// The crash handler: while a pvExceptionHandler lives, a fatal signal (a bad memory access, a
// division by zero, an illegal instruction, a breakpoint trap, a bus error, an abort, a stack
// overflow) writes a diagnostic trace to standard error and to a new "CrD*.tmp" file in the
// temporary folder (the process's own, once it has one: pvGetWindowsTempFolder), and the process
// then dies of the same signal.
#pragma once

class pvExceptionHandler
{
public:
    // Installs the handler (process-wide, not counted per object) and gives the constructing
    // thread its alternate signal stack.
    pvExceptionHandler();
    // Removes the handler and puts the earlier signal actions back.
    ~pvExceptionHandler();

    pvExceptionHandler(const pvExceptionHandler&) = delete;
    pvExceptionHandler& operator=(const pvExceptionHandler&) = delete;

    // Writes the folder the reports go to, with its trailing "/", into `path` (at least 260
    // bytes: every folder the process chooses fits) and returns 0; returns 1 when none is
    // chosen.
    static int GetTempFolderForCrashReports(char* path);

    // Gives the calling thread an alternate signal stack of its own, so that an overflow of
    // its normal stack still produces a report. Every thread the programs start calls this
    // first thing; the stack is released when the thread ends. Calling it again does nothing.
    // False when the stack could not be set up.
    static bool PrepareCurrentThread();
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP unless it is
// installed already, keeping the earlier actions.
void pvExceptionPrinterInitialize();

// Removes the handler and restores the earlier actions; nothing when none is installed.
void pvExceptionPrinterUninitialize();
