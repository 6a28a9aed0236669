#include "service_utilities/webcall.h"

#include <chrono>
#include <mutex>
#include <set>

#include <wx/app.h>
#include <wx/datetime.h>
#include <wx/log.h>

#include "data_structures/Settings.h"
#include "database/state_table.h"
#include "platform/Memory.h"
#include "platform/MonotonicClock.h"
#include "service_utilities/webcall_watchdog.h"
#include "utilities/Utils.h"
#include "utilities/exception.h"

// ---------------------------------------------------------------------------------------------
// Events

wxDEFINE_EVENT(pvEVT_REMOTE_FILES_UPDATED, pveUpdateRemoteFiles);
wxDEFINE_EVENT(pvEVT_SIGNAL, pveSignal);
wxDEFINE_EVENT(pvEVT_DO_CLIENT_NOTIFY, wxThreadEvent);

pveSignal::pveSignal(const pvHashMap& hashmap) : wxThreadEvent(pvEVT_SIGNAL, 0), m_hashmap(hashmap)
{
}

// wxString copies share their buffer; a queued event must share nothing with the thread that
// made it, so every text is copied by value.
static pvHashMap DeepCopy(const pvHashMap& source)
{
    pvHashMap copy;
    for (const auto& pair : source)
        copy[wxString(pair.first.wc_str())] = wxString(pair.second.wc_str());
    return copy;
}

pveSignal::pveSignal(const pveSignal& other)
    : wxThreadEvent(other), m_hashmap(DeepCopy(other.m_hashmap))
{
}

pveSignal::~pveSignal() = default;

wxEvent* pveSignal::Clone() const
{
    return new pveSignal(*this);
}

pveUpdateRemoteFiles::pveUpdateRemoteFiles(const pvArrayHashMap& ahm)
    : wxThreadEvent(pvEVT_REMOTE_FILES_UPDATED, 0), m_ahm(ahm)
{
}

pveUpdateRemoteFiles::pveUpdateRemoteFiles(pvArrayHashMap&& ahm)
    : wxThreadEvent(pvEVT_REMOTE_FILES_UPDATED, 0)
{
    m_ahm.reserve(ahm.GetCount());
    for (size_t i = 0; i < ahm.GetCount(); ++i)
        m_ahm.Add(new pvHashMap(std::move(ahm[i])));
    ahm.Clear();
}

pveUpdateRemoteFiles::pveUpdateRemoteFiles(std::shared_ptr<const char[]> bytes, size_t size)
    : wxThreadEvent(pvEVT_REMOTE_FILES_UPDATED, 0), m_bytes(std::move(bytes)), m_size(size)
{
}

pveUpdateRemoteFiles::pveUpdateRemoteFiles(const pveUpdateRemoteFiles& other)
    : wxThreadEvent(other), m_bytes(other.m_bytes), m_size(other.m_size)
{
    for (size_t i = 0; i < other.m_ahm.GetCount(); ++i)
        m_ahm.Add(DeepCopy(other.m_ahm[i]));
}

const pvArrayHashMap& pveUpdateRemoteFiles::GetRemoteHashMap() const
{
    if (m_bytes && m_ahm.empty())
    {
        size_t used = m_size;
        wxString err;
        if (m_ahm.deserialize(m_bytes.get(), used, err) != pvOK)
            m_ahm.Clear();
    }
    return m_ahm;
}

pveUpdateRemoteFiles::~pveUpdateRemoteFiles() = default;

wxEvent* pveUpdateRemoteFiles::Clone() const
{
    return new pveUpdateRemoteFiles(*this);
}

static std::mutex f_target_lock;
static bool f_target_set = false;
static wxEvtHandler* f_target = nullptr;

void pvSetWebCallEventTarget(wxEvtHandler* target)
{
    std::lock_guard<std::mutex> lock(f_target_lock);
    f_target_set = true;
    f_target = target;
}

bool pvQueueWebCallEvent(wxEvent* event)
{
    // Under the lock, so the application can clear the target before it is destroyed without
    // a worker queueing into it meanwhile.
    std::lock_guard<std::mutex> lock(f_target_lock);
    wxEvtHandler* target = f_target_set ? f_target : wxTheApp;
    if (!target)
    {
        delete event;
        return false;
    }
    target->QueueEvent(event);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Pending-command executor

static std::mutex f_executor_lock;
static pvCommandExecutorFactory f_executor_factory;

void pvSetPendingCommandExecutorFactory(pvCommandExecutorFactory factory)
{
    std::lock_guard<std::mutex> lock(f_executor_lock);
    f_executor_factory = std::move(factory);
}

std::unique_ptr<pvCommandExecutor> pvMakePendingCommandExecutor()
{
    std::lock_guard<std::mutex> lock(f_executor_lock);
    return f_executor_factory ? f_executor_factory() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Progress relay: the download's progress events pass through the worker on their way to the
// main thread, so that arriving bytes renew the heartbeat.

class pvWebCallProgressRelay : public wxEvtHandler
{
public:
    explicit pvWebCallProgressRelay(pvWebCall* worker) : m_worker(worker) {}

    void QueueEvent(wxEvent* event) override
    {
        if (auto* progress = dynamic_cast<pveUpdateFileProgress*>(event))
            m_worker->OnDownloadProgress(progress->m_now.GetValue());
        pvQueueWebCallEvent(event);
    }

private:
    pvWebCall* m_worker;
};

wxEvtHandler* pvMakeProgressRelay(pvWebCall* worker)
{
    return new pvWebCallProgressRelay(worker);
}

// ---------------------------------------------------------------------------------------------
// Worker

pvWebCall::pvWebCall(const wxString& options)
    : wxThread(wxTHREAD_DETACHED), m_options(options), m_last_heartbeat_ms(pvSysMonotonicMs()),
      m_db(new pvDeliveryDatabase())
{
    wxLogTrace("thread", "%s",
               wxString::Format("%p pvWebCall() constructor, options = ", this) +
                   pvBoundedText(options));
}

pvWebCall::~pvWebCall()
{
    wxLogTrace("thread", "%p destructor for pvWebCall: Calling EndThread", this);
    // The connection closes before the next cycle can start.
    m_db.reset();
    // What the cycle built (a push's text, a pull's list, the database's cache) has been freed:
    // it goes back to the system now, so that the service rests at the size it had before.
    pvSysReleaseFreeMemory();
    if (m_shared)
        pvWebCallWatchdog::EndThread(m_shared, this);
}

void pvWebCall::UpdateHeartbeat()
{
    m_last_heartbeat_ms.store(pvSysMonotonicMs());
}

void pvWebCall::OnDownloadProgress(int64_t bytes_now)
{
    if (bytes_now > m_last_progress_bytes)
    {
        m_last_progress_bytes = bytes_now;
        UpdateHeartbeat();
    }
}

pvProgressHook pvWebCall::HeartbeatHook()
{
    return [this] { UpdateHeartbeat(); };
}

int64_t pvWebCall::IdleMs() const
{
    return pvSysMonotonicMs() - m_last_heartbeat_ms.load();
}

bool pvWebCall::IsHealthy() const
{
    return IdleMs() / 1000 < gAppSettings.GetMaxIdleTimeForWebCall();
}

bool pvWebCall::IsOptionPresent(const wxString& option) const
{
    return pvIsOptionPresent(m_options, option);
}

namespace
{
enum f_InterruptCause : int
{
    f_NoCause = 0,
    f_Stalled = 1,
    f_Stopping = 2
};
} // namespace

void pvWebCall::SetThreadInterrupt(bool value)
{
    if (!value)
        return;
    int none = f_NoCause;
    m_interrupt_cause.compare_exchange_strong(none, f_Stalled);
    // Released after the cause: whoever sees the flag sees why it was raised.
    __atomic_store_n(&m_bInterrupt, true, __ATOMIC_RELEASE);
}

void pvWebCall::SetThreadStalled(int64_t idle_ms)
{
    int none = f_NoCause;
    if (m_interrupt_cause.compare_exchange_strong(none, f_Stalled))
        m_stalled_idle_ms.store(idle_ms);
    __atomic_store_n(&m_bInterrupt, true, __ATOMIC_RELEASE);
}

bool pvWebCall::IsThreadStalled(int64_t& idle_ms) const
{
    if (!__atomic_load_n(&m_bInterrupt, __ATOMIC_ACQUIRE) || m_interrupt_cause.load() != f_Stalled)
        return false;
    idle_ms = m_stalled_idle_ms.load();
    return true;
}

void pvWebCall::SetThreadStopping()
{
    int none = f_NoCause;
    m_interrupt_cause.compare_exchange_strong(none, f_Stopping);
    __atomic_store_n(&m_bInterrupt, true, __ATOMIC_RELEASE);
}

bool pvWebCall::IsThreadStopping() const
{
    return __atomic_load_n(&m_bInterrupt, __ATOMIC_ACQUIRE) &&
           m_interrupt_cause.load() == f_Stopping;
}

wxString pvWebCall::GetStatusString() const
{
    const int64_t idle_ms = IdleMs();
    const wxDateTime heartbeat =
        wxDateTime::UNow().ToUTC() - wxTimeSpan::Milliseconds(wxLongLong(idle_ms));
    return wxString::Format("Last Heartbeat (%p): ", this) + heartbeat.Format("%Y%m%d %H:%M:%S ") +
           (GetThreadInterrupt() ? "Interrupt=true " : "Interrupt=false ") +
           (IsHealthy() ? "Healthy " : "Not_healthy ");
}

void pvWebCall::SendSignal(const wxString& signal) const
{
    pvHashMap map;
    map["signal"] = signal;
    map["timestamp"] = wxDateTime::Now().FormatISOCombined('T');
    pveSignal event(map);
    pvQueueWebCallEvent(event.Clone());
}

void pvWebCall::SendSyncStartMessage() const
{
    SendSignal("sync_start");
}

void pvWebCall::SendSyncFinishedMessage() const
{
    SendSignal("sync_finished");
}

int pvWebCall::ResetLocalDatabase(wxString& err)
{
    if (m_db->DeleteAllItems() != pvOK || m_db->Vacuum() != pvOK)
    {
        err = m_db->GetLastErrorMessage();
        return pvERROR;
    }
    return pvOK;
}

wxThread::ExitCode pvWebCall::ExitWithError(const wxString& error) const
{
    // A database file that cannot serve any more is told once, in its own words; the cycles
    // after it wait for it (Entry) instead of failing again. Only a cycle whose database
    // failed has the file judged: a web service out of reach costs no check of the file.
    if (!m_db->GetLastErrorMessage().empty() && !pvDatabase::FileServesAfterFailure())
        return 0;
    wxString report = m_warning.empty() ? error : m_warning + "\n" + error;
    report = pvMaskAccessCodeIn(report);
    if (!m_error_told)
        wxLogWarning("%s", report);
    pvSetLastWebcallError(report);
    return 0;
}

wxThread::ExitCode pvWebCall::Entry()
{
    pvExceptionHandler::PrepareCurrentThread();
    SendSyncStartMessage();
    pvOnWebCallExit guard(this);

    if (wxLog::IsAllowedTraceMask("webcall") || wxLog::IsAllowedTraceMask("webcall_cycle"))
        wxLogMessage("pvWebCall::Entry() (priority = %u).", GetPriority());

    // A database that cannot be opened or cannot serve has been told once where the admin
    // looks; until it serves again a cycle would only fail at each of its steps.
    if (!m_db->IsOpen() || pvDatabase::IsUnusableFileStillFailing())
    {
        wxLogTrace("webcall", "pvWebCall::Entry(): the database does not serve; no cycle");
        return 0;
    }

    {
        wxString err;
        UpdateHeartbeat();
        if (PullMasterDatabaseToLocal(err) != pvOK)
        {
            // Cut short by the stop: no failure, the next run pulls again.
            if (IsThreadStopping())
                return 0;
            // The cycle goes on; the failure is still the operator's to see.
            m_warning = pvMaskAccessCodeIn("Failure in PullMasterDatabaseToLocal(): " + err);
            wxLogWarning("%s", m_warning);
            wxString stored = m_warning;
            pvSetLastWebcallError(stored);
        }
    }
    if (ThreadShouldExit())
        return 0;

    {
        wxString err;
        UpdateHeartbeat();
        if (DownloadCycle(err) != pvOK)
            return ExitWithError("Failure in DownloadCycle(): " + err);
    }
    if (ThreadShouldExit())
        return 0;

    {
        wxString err;
        UpdateHeartbeat();
        if (PushLocalDatabaseToMaster(err) != pvOK)
        {
            // Cut short by the stop: the rows stay to push, with the next run's push.
            if (IsThreadStopping())
                return 0;
            return ExitWithError("Failure in PushLocalDatabaseToMaster(): " + err);
        }
    }

    UpdateHeartbeat();
    if (wxLog::IsAllowedTraceMask("webcall") || wxLog::IsAllowedTraceMask("webcall_cycle"))
        wxLogMessage("%s", "pvWebCall::Entry() finished: " + GetStatusString());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Rows held by a worker

static std::mutex f_rows_lock;
static std::set<int32_t> f_rows_held;

bool pvWebCall::ClaimRow(int32_t dfid)
{
    std::lock_guard<std::mutex> lock(f_rows_lock);
    return f_rows_held.insert(dfid).second;
}

void pvWebCall::ReleaseRow(int32_t dfid)
{
    std::lock_guard<std::mutex> lock(f_rows_lock);
    f_rows_held.erase(dfid);
}
