// The service's log target: every wxWidgets log record becomes one line of the active log
// file, which is rotated once it is seven whole days old. Also the names of the log levels,
// the text of the active trace masks and a message helper for the installer and start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/string.h>
#include <wx/thread.h>

// The level the service starts at.
#define PALVANE_LOG_LEVEL wxLOG_Info
#define PV_TRACE_LOG_ROTATION "log_rotation"

class pvLog : public wxLog
{
public:
    pvLog();
    ~pvLog() override;

    // Writes to `strName` from now on (creating it empty when missing) and sets the global
    // level. The caller then makes the target active.
    void Initialize(wxLogLevel iLevel, const wxString& strName);

    void SetLogFile(const wxString& name) { m_strFileName = name; }
    wxString GetLogFile() const { return m_strFileName; }
    void SetCreateTime(const wxDateTime& when);

    // True once the active log is at least seven whole days old.
    bool IsTimeToRotateLog() const;
    // Rotates the active target when it is a pvLog; a rotation asked for while one runs does
    // nothing.
    static void RotateActiveLog();
    static bool IsRotationInProgress();

    // The clock the age and the rotated names are taken from; tests move it forward.
    static void SetClockForTesting(std::function<wxDateTime()> clock);

    // The file is taken anew at its name from the next line on (any thread may ask): a log
    // that was moved away meanwhile (logrotate) is followed by a new one at the name, whose age
    // counts from its own making.
    static void RequestReopen();

protected:
    void DoLogText(const wxString& msg) override;
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;

    // Writes the line whole or not at all. 0 written, 1 lost.
    int WriteString(const wxString& text);
    wxString DecorateString(const wxString& text);
    wxDateTime GetLogCreateTime() const;
    static int TouchCreateTime(const wxString& filename);

private:
    wxString m_strFileName;
    // Mutable: a creation time found ahead of the clock is taken as now when the age is asked.
    mutable wxDateTime m_log_create_time;
    mutable wxCriticalSection m_lock;
    // Counts a line that could not be written; the first of a spell of losses is reported on
    // standard error and to the loss hook.
    // `failed`: "opened" or "written"; `why`: the system's reason.
    void LoseLine(const wxString& failed, const wxString& why);

    // Set while a line is written; guarded by m_lock.
    bool m_writing = false;
    // Lines lost since the log could last be written, when the first of them was lost and why;
    // guarded by m_lock. Told in the log by the first line that can be written again.
    uint64_t m_lostLines = 0;
    wxDateTime m_lostSince;
    wxString m_lossReason;
    // When the loss hook was last called (a monotonic clock, ms): a disk that fills and frees
    // again and again is reported at most once a minute.
    int64_t m_lossReportedMs = -1;
    // The reopen requests this target has followed.
    unsigned m_reopened = 0;

    static bool s_rotationInProgress;
    static wxCriticalSection s_rotationLock;
};

// Told, once for each spell of losses (at most once a minute), that the lines of a log file
// are lost because it cannot be opened or written; the service puts it in the event log. Null
// calls nothing.
using pvLogLossHook = void (*)(const wxString& text);
void pvSetLogLossHook(pvLogLossHook hook);

// Sets the global log level from "ERROR", "WARNING", "VERBOSE", "DEBUG" or "TRACE" in any
// letter case. 0 with a confirmation in `msg`, or 1 with the reason and the level unchanged.
int pvSetLogLevel(const wxString& level, wxString& msg);

// A formatter that puts "Error: " before errors and "Warning: " before warnings and nothing
// before any other message (no time stamp, no "Debug: " or "Trace: ").
wxLogFormatter* pvNewLogFormatter();

// The active trace masks joined by single blanks; empty when none is active.
wxString pvGetTraceMasks();

// Logs `msg` at message level and writes it as it is to standard output.
void pvLogMessageToFileAndConsole(const wxString& msg);

// Logs, as an error, why a wait for the workers' all-done signal at shutdown ended without it.
void pvLogShutdownWaitError(wxSemaError rc);

// A line that an outside party can cause many times a second (a refused connection): the first
// of a burst is written, then at most one line a period with the count of those that followed,
// so that no peer can fill the disk through the log. Times are milliseconds of a monotonic
// clock. Fed by one thread; it takes no lock.
class pvLogSummary
{
public:
    static constexpr int64_t DEFAULT_PERIOD_MS = 60000;

    explicit pvLogSummary(int64_t periodMs = DEFAULT_PERIOD_MS) : m_periodMs(periodMs) {}

    // One more occurrence at `nowMs`: true when it begins a burst and its own line is to be
    // written; otherwise it is counted for the next summary. Call TakeDue first, so that a
    // summary that is due goes out before the count moves on.
    bool Occurred(int64_t nowMs);
    // The number of occurrences to report now, once a period has passed since the first line
    // or the last summary; 0 when there is nothing to report yet. A period without any ends
    // the burst, so that the next occurrence is written again.
    uint64_t TakeDue(int64_t nowMs);
    // When TakeDue must next be called (at the latest), or -1 while no burst runs.
    int64_t NextDueMs() const { return m_active ? m_dueMs : -1; }

private:
    int64_t m_periodMs;
    bool m_active = false;
    int64_t m_dueMs = 0;
    uint64_t m_count = 0;
};

// What a row (its key, a dfid) meets at every cycle, told once for that row: true the first
// time a key is asked for, false after, for as long as the process runs. Past `capacity` keys
// it forgets them all and begins again, so that its memory stays bounded. Any thread.
class pvToldOnce
{
public:
    static constexpr size_t DEFAULT_CAPACITY = 100000;

    explicit pvToldOnce(size_t capacity = DEFAULT_CAPACITY) : m_capacity(capacity) {}
    bool FirstTime(int64_t key);

private:
    std::mutex m_lock;
    size_t m_capacity;
    std::unordered_set<int64_t> m_told;
};
