// One sync with the delivery web service, run on a detached worker thread of its own: pull the
// delivery list and the pending commands, download, verify and distribute the files that need
// it, push the changed rows back. The worker renews a heartbeat (a monotonic clock) between
// steps and whenever work moves on within one: bytes of a download arrive, a piece of a copy is
// written, a block of a CRC check is read. Its watchdog (webcall_watchdog.h) interrupts a worker
// whose heartbeat grew too old, and every worker when the service stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "controllers/command_executor.h"
#include "data_structures/delivery_file.h"
#include "data_structures/hash_map.h"
#include "database/delivery_table.h"
#include "include/Progress.h"
#include "platform/FileAt.h"
#include "platform/FileIdentity.h"
#include "service_utilities/webcall_events.h"
#include "utilities/HttpSimple.h"
#include "utilities/json.h"

// Rows the pull writes per transaction: few enough that the main thread, which writes progress
// and reads the index on the same file, never waits long (a transaction of 1,000 rows, its
// synced commit included, took under 50 ms on a loaded machine); many enough that the commits,
// each synced on the rollback journal, do not dominate the pull.
constexpr size_t PV_PULL_ROWS_PER_TRANSACTION = 1000;
// Retention when the reply gives no whole number of days.
constexpr int PV_PULL_DEFAULT_LOOK_BACK_DAYS = 60;
// The sweep deletes a temporary download when more whole hours than this have passed since
// it was last modified.
constexpr int PV_TEMP_DOWNLOAD_MAX_WHOLE_HOURS = 6;
// Connection time-out of a file download, seconds.
constexpr long PV_DOWNLOAD_CONNECT_TIMEOUT_SECS = 20;
// Milliseconds between two web calls of the timer: also the unit of the wait after a file's
// failures.
constexpr unsigned PV_WEBCALL_PERIOD_MS = 180000;
// Room kept free for the database where a download goes to the disk that holds it: the rows of
// the download's steps, their journal and a pull's rows must still be written once the file is
// in.
constexpr int64_t PV_DATABASE_ROOM_MARGIN_BYTES = 1024 * 1024;

// The pull runs the web service's pending commands through a new executor per command.
using pvCommandExecutorFactory = std::function<std::unique_ptr<pvCommandExecutor>()>;
// Set once by the application (and by tests); without one, pending commands are answered as
// failed.
void pvSetPendingCommandExecutorFactory(pvCommandExecutorFactory factory);
// A new executor from the factory; null when none is set.
std::unique_ptr<pvCommandExecutor> pvMakePendingCommandExecutor();

// The one JSON exchange with the web service: "access_code" is set from the settings, the
// request goes as the body of a PUT to the web-service address and the reply is parsed.
// pvERROR on a transport failure (logged without the access code), a reply that is no JSON,
// or "response" "error" ("Error: " + "message"). Any thread. `interrupt` (may be null) ends the
// exchange at any point when it is raised (a web call's flag): pvERROR, nothing logged.
int puJsonGetFromAutomation(pvJsonValue& request, pvJsonValue& reply, wxString& err,
                            const bool* interrupt = nullptr);

class pvWebCallShared;
class pvWebCall;

// The event target a worker gives its download: it renews the worker's heartbeat when bytes
// arrive and passes the progress on to the workers' event target. The caller deletes it.
wxEvtHandler* pvMakeProgressRelay(pvWebCall* worker);

class pvWebCall : public wxThread
{
public:
    explicit pvWebCall(const wxString& options);
    ~pvWebCall() override;

    // The cycle. Returns 0.
    ExitCode Entry() override;
    ExitCode ExitWithError(const wxString& error) const;

    void UpdateHeartbeat();
    // Fewer whole seconds since the last heartbeat than the idle limit of the settings.
    bool IsHealthy() const;
    // Milliseconds since the last heartbeat (the monotonic clock).
    int64_t IdleMs() const;
    bool IsOptionPresent(const wxString& option) const;
    wxString GetOptions() const { return m_options; }
    wxString GetStatusString() const;

    bool GetThreadInterrupt() const { return puIsInterruptRaised(&m_bInterrupt); }
    const bool* GetThreadInterruptPointer() const { return &m_bInterrupt; }
    // Raises the flag (it is never lowered): the worker made no progress for too long, and
    // what the interrupt cuts short is a failure.
    void SetThreadInterrupt(bool value);
    // Raises the flag because the watchdog saw no progress for `idle_ms` milliseconds.
    void SetThreadStalled(int64_t idle_ms);
    // Interrupted by the watchdog for want of progress; `idle_ms` the idle time it saw.
    bool IsThreadStalled(int64_t& idle_ms) const;
    // Raises the flag because the service stops: what the interrupt cuts short is no failure
    // and is taken up again by the next cycle. The first reason given stays.
    void SetThreadStopping();
    bool ThreadShouldExit() const { return GetThreadInterrupt(); }
    // Interrupted by the service's stop (not by the watchdog for want of progress).
    bool IsThreadStopping() const;

    void SendSyncStartMessage() const;
    void SendSyncFinishedMessage() const;

    int ResetLocalDatabase(wxString& err);

    // Web-service exchange.
    int PullMasterDatabaseToLocal(wxString& err);
    // The delivery list of an "ok" pull reply read and checked whole, then read again element
    // by element and stored a batch at a time (after the reset of a rebuild), retention
    // applied and the changes queued for the clients.
    int StoreDeliveryList(const pvJsonValue& reply, wxString& err);
    int ProcessPendingCommand(const pvJsonValue& pending_command, wxString& err);
    int PushLocalDatabaseToMaster(wxString& err);

    // Download cycle.
    int DownloadCycle(wxString& err);
    // The cycle as one that started at `cycle_start_ms` on the monotonic clock: the failed
    // files' waits are counted from the starts of cycles.
    int DownloadCycle(wxString& err, int64_t cycle_start_ms);
    // Downloads `df` into a new file `download` of the temporary folder, held since it was
    // chosen.
    int FileDownload(pvDeliveryFile& df, pvSysFileAt& download, bool& download_success,
                     wxString& err);
    // The folder the download of `df` goes to: the temporary folder `folder` when it has room
    // for the listed size, and for the database's margin where the database lies on its disk,
    // else the data folder's "temp" when that has (said once). False with `shortage` naming
    // each folder, its free space and the need, or that the free space cannot be read.
    bool FolderWithRoom(pvDeliveryFile& df, wxString& folder, wxString& shortage);
    // The spot waits for room: the row and the log say why, once while it stays so.
    void NoRoomForDownload(pvDeliveryFile& df, const wxString& shortage);
    // The download checked against the listed CRC and size; `checked` receives the identity of
    // the file the check read, which every copy must then read.
    int CrcCheck(pvDeliveryFile& df, const pvSysFileAt& download, pvSysFileIdentity& checked,
                 wxString& err);
    int LocalDistribution(pvDeliveryFile& df, const pvSysFileAt& source,
                          const pvSysFileIdentity& checked, wxString& err);
    // One copy to `path_destination`, a file below the top folder `top`, from the file whose
    // identity is `checked`; a download found changed is removed, to be downloaded again.
    int DoCopyFile(pvDeliveryFile& df, const pvSysFileAt& source, const pvSysFileIdentity& checked,
                   const wxString& top, const wxString& path_destination, wxString& err);

    // After the n-th failure in a row a file waits min(2^(n-1), 32) web-call periods before it
    // is tried again; a listing that changes the file (CRC, size or upload time) tries it at
    // once. The period is the web-call timer's (PV_WEBCALL_PERIOD_MS unless set).
    static void SetWebCallPeriodMs(int64_t period_ms);
    static int64_t GetWebCallPeriodMs();
    // The file is tried at once and whole by the next cycle (an operator's redownload): its
    // failures and the copies its attempts placed (placed_copies.h) are forgotten.
    static void ForgetAttempts(int32_t dfid);
    static void ForgetAllAttempts();

    // Deletes the service's own temporary downloads ("palvane_download_*" regular files, never
    // through a link; another account's stay, and so do those of another run that still lives)
    // last modified more than six whole hours ago (this run's: unchanged for that long by the
    // monotonic clock); returns the report.
    static wxString DeleteOldTempDownloads();
    // The sweep with the hour rule counted from `now` (seconds since the epoch) and `now_ms`
    // (the monotonic clock's milliseconds, for this run's downloads and the hourly looks).
    static wxString DeleteOldTempDownloads(int64_t now, int64_t now_ms);

    // The progress of a download applied to its row through the guarded update: `payload` is
    // the advise (header and one row) when the row took the value, empty when no row changed
    // (a late event after the download ended). For the main thread's progress handler.
    static int ApplyFileProgress(const pveUpdateFileProgress& event, pvArrayHashMap& payload,
                                 wxString& err);

private:
    friend class pvWebCallWatchdog;
    friend class pvWebCallProgressRelay;

    void SendSignal(const wxString& signal) const;
    // The checks a file passes before it is downloaded; false with the reason.
    bool CheckBeforeDownload(const pvDeliveryFile& df, wxString& reason);
    int HandleDownloadRow(pvDeliveryFile& df, wxString& err);
    // The download an earlier attempt kept (the row's full_path), when it is the service's own
    // file in its own temporary folder (regular, one name, no other account may write it) of
    // the listed size and CRC: recorded as checked, `verified` true and the file, in its folder
    // held, in `download`. Anything else is downloaded again: a file of the service's own is
    // deleted, another account's stays. pvERROR (the cycle ends) when the marks fail.
    int ResumeKeptDownload(pvDeliveryFile& df, pvSysFileAt& download, bool& verified,
                           pvSysFileIdentity& checked, wxString& err);
    // Whether the file's wait after its failures has passed by this cycle's start; `failures`
    // the failures in a row.
    bool IsAttemptDue(const pvDeliveryFile& df, int& failures) const;
    void RecordFailure(const pvDeliveryFile& df);
    // A failure of the file in this cycle: `text` logged as an error, the failure counted.
    void FileFailed(const pvDeliveryFile& df, const wxString& text);
    // Deletes the temporary downloads that other runs of the program left (their names carry
    // another run's token) and that none of `rows` keeps: a download cut short by the end of
    // the program. A verified download a row keeps serves the next attempt.
    static void RemoveDownloadsOfOtherRuns(const pvArrayDeliveryFile& rows);
    // Writes one batch of a pull's records in one transaction; the reset of a rebuild, while
    // `reset_pending`, goes with it (and is then done). The batch's dfids are appended to
    // `written` once committed; a failure rolls the batch back whole.
    int WritePulledBatch(const pvArrayDeliveryFile& records, bool& reset_pending,
                         std::vector<int32_t>& written, wxString& err);
    // The stored rows of the dfids `written`, as read back a page at a time, appended to the
    // clients' payload `changed` in that order; a dfid without a row is left out.
    int AppendStoredRows(const std::vector<int32_t>& written, pvArrayHashMapWriter& changed,
                         wxString& err);
    // A progress event of this worker's download: bytes arrived renew the heartbeat.
    void OnDownloadProgress(int64_t bytes_now);
    // The hook a copy or a CRC check of this worker tells of each piece: it renews the
    // heartbeat.
    pvProgressHook HeartbeatHook();
    // A row is handled by one worker at a time: a worker that was abandoned may still be busy
    // with a row when the next cycle selects it. False when another worker holds the row.
    static bool ClaimRow(int32_t dfid);
    static void ReleaseRow(int32_t dfid);

    wxString m_options;
    wxString m_warning;
    // The cycle's error was logged (and told in the event log) where it was found, once until it
    // changes: the end of the cycle does not log it again.
    bool m_error_told = false;
    std::atomic<int64_t> m_last_heartbeat_ms;
    bool m_bInterrupt = false;
    // Why the flag was raised (nothing yet, no progress, the service's stop); set before it.
    std::atomic<int> m_interrupt_cause{0};
    std::atomic<int64_t> m_stalled_idle_ms{0};
    std::unique_ptr<pvDeliveryDatabase> m_db;
    int64_t m_last_progress_bytes = -1;
    // The last FileDownload found no room for the spot and left it for a later cycle.
    bool m_download_deferred = false;
    int64_t m_cycle_start_ms = 0;
    // The watchdog's state this worker was listed in; null for a worker no watchdog started.
    std::shared_ptr<pvWebCallShared> m_shared;
};

// Sends "sync_finished" for its worker when it goes out of scope.
class pvOnWebCallExit
{
public:
    explicit pvOnWebCallExit(pvWebCall* webcall) : m_webcall(webcall) {}
    ~pvOnWebCallExit()
    {
        if (m_webcall)
            m_webcall->SendSyncFinishedMessage();
    }
    pvOnWebCallExit(const pvOnWebCallExit&) = delete;
    pvOnWebCallExit& operator=(const pvOnWebCallExit&) = delete;

private:
    pvWebCall* m_webcall;
};
