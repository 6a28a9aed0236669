// The service as the service manager sees it: the dispatcher, the service entry, the control
// handler and the status reports, with empty hooks for a derived class.
#pragma once

#include <atomic>
#include <mutex>

#include <wx/string.h>

#include "platform/ServiceDispatcher.h"

class pvServiceBase
{
public:
    // Own-process service in the start-pending state, accepting stop, shutdown and pause and
    // continue as the flags say.
    pvServiceBase(bool canStop, bool canShutdown, bool canPauseContinue);
    virtual ~pvServiceBase();

    pvServiceBase(const pvServiceBase&) = delete;
    pvServiceBase& operator=(const pvServiceBase&) = delete;

    // Runs the dispatcher for `service` on the calling thread and blocks until the service has
    // stopped. False at once, with the reason in `err`, when the process was not started by
    // the service manager.
    static bool Run(pvServiceBase& service, wxString& err);

    const wxString& GetName() const { return m_name; }
    // The state last reported.
    unsigned long GetCurrentState() const;

protected:
    virtual void OnStart(unsigned long argc, wchar_t** argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();

    // The hooks wrapped in status reports.
    void Start(unsigned long argc, wchar_t** argv);
    void Stop();
    void Shutdown();

    // Stores the state, exit code and wait hint with the next check point and reports them.
    void SetServiceStatus(unsigned long state, unsigned long exitCode = 0,
                          unsigned long waitHint = 0);

private:
    static void ServiceMain(unsigned long argc, wchar_t** argv);
    static void ServiceCtrlHandler(unsigned long control);

    static std::atomic<pvServiceBase*> s_service;

    wxString m_name;
    pvSysServiceStatus m_status;
    pvSysServiceStatusHandle m_statusHandle = nullptr;
    // The service entry's thread and the dispatcher's thread both report.
    mutable std::mutex m_statusLock;
};
