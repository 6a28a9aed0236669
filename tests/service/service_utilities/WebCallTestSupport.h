// Shared by the web-call tests: a private database and temporary folder, the settings pointed
// at a delivery web service fixture on 127.0.0.1 and a private top folder, and an event target
// that keeps what the workers queue.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "data_structures/Settings.h"
#include "database/tables_config.h"
#include "fixtures/DeliveryService.h"
#include "service/database/DatabaseTestSupport.h"
#include "service_utilities/webcall.h"
#include "support/TestSupport.h"
#include "utilities/HttpSimple.h"

namespace pvtest
{

// Keeps every event queued to it, in order.
class EventRecorder : public wxEvtHandler
{
public:
    void QueueEvent(wxEvent* event) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.emplace_back(event);
    }

    // "sync_start", "sync_finished", "replace" (a client-notify request) and "rows:<count>" (a
    // changed-rows payload with its element count), in order.
    std::vector<std::string> Kinds()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> kinds;
        for (const auto& event : m_events)
        {
            if (auto* signal = dynamic_cast<pveSignal*>(event.get()))
                kinds.push_back(U(signal->GetHashMap().get("signal")));
            else if (auto* rows = dynamic_cast<pveUpdateRemoteFiles*>(event.get()))
                kinds.push_back("rows:" + std::to_string(rows->GetRemoteHashMap().GetCount()));
            else if (event->GetEventType() == pvEVT_DO_CLIENT_NOTIFY)
                kinds.push_back(U(static_cast<wxThreadEvent*>(event.get())->GetString()));
        }
        return kinds;
    }

    // The last changed-rows payload.
    pvArrayHashMap LastRows()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
            if (auto* rows = dynamic_cast<pveUpdateRemoteFiles*>(it->get()))
                return rows->GetRemoteHashMap();
        return pvArrayHashMap();
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<wxEvent>> m_events;
};

// Keeps the text of every log record made on the main thread (records of other threads arrive
// at wxLog::FlushActive). A hook, when set, sees each record as it is made: a test acts at a
// chosen point of a cycle that runs on the main thread.
class LogCapture : public wxLog
{
public:
    LogCapture() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~LogCapture() override { wxLog::SetActiveTarget(m_previous); }
    std::string Text()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(m_lock);
        return m_text;
    }
    void SetHook(std::function<void(const std::string&)> hook) { m_hook = std::move(hook); }

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_text += std::to_string(level) + " " + U(msg) + "\n";
        }
        if (m_hook)
            m_hook(U(msg));
    }

private:
    wxLog* m_previous;
    std::mutex m_lock;
    std::string m_text;
    std::function<void(const std::string&)> m_hook;
};

// Traces of `mask` are logged while it lives.
class TraceMaskGuard
{
public:
    explicit TraceMaskGuard(const wxString& mask) : m_mask(mask) { wxLog::AddTraceMask(mask); }
    ~TraceMaskGuard() { wxLog::RemoveTraceMask(m_mask); }
    TraceMaskGuard(const TraceMaskGuard&) = delete;
    TraceMaskGuard& operator=(const TraceMaskGuard&) = delete;

private:
    wxString m_mask;
};

class WebCallTest : public DatabaseTest
{
protected:
    static void SetUpTestSuite()
    {
        wxString err;
        ASSERT_EQ(GlobalHttpInit(err), 0) << U(err);
    }

    void SetUp() override
    {
        DatabaseTest::SetUp();
        std::string why;
        ASSERT_TRUE(m_service.Start(why)) << why;
        m_saved.Copy(gAppSettings);
        pvHashMap settings;
        settings["website_address"] = W(m_service.Address());
        settings["web_protocol"] = "http";
        settings["access_id"] = W(m_service.AccessCode());
        settings["local_spot_folder"] = W(TopFolder());
        settings["max_idle_time_for_web_call"] = "300";
        wxString err;
        ASSERT_EQ(pvOK, gAppSettings.FromHashMap(settings, err)) << U(err);
        ASSERT_EQ(pvOK, pvSqlStateTableVerify(err)) << U(err);
        ASSERT_EQ(0, mkdir(TopFolder().c_str(), 0750));
        pvSetWebCallEventTarget(&m_events);
        // A failed file is tried again by the very next cycle unless a test sets a period.
        pvWebCall::ForgetAllAttempts();
        pvWebCall::SetWebCallPeriodMs(0);
    }

    void TearDown() override
    {
        pvWebCall::ForgetAllAttempts();
        pvWebCall::SetWebCallPeriodMs(PV_WEBCALL_PERIOD_MS);
        pvSetWebCallEventTarget(nullptr);
        pvSetPendingCommandExecutorFactory(nullptr);
        gAppSettings.Copy(m_saved);
    }

    // The top folder lies one level below a folder of its own, so a test can see that nothing
    // was written beside it.
    std::string TopFolder() const { return m_outer.File("top"); }
    std::string OuterFolder() const { return m_outer.Path(); }
    std::string TempFolder() const { return m_dir.Path(); }

    std::string Column(int dfid, const std::string& column)
    {
        RawDb raw(DbPath(), 5000);
        return raw.Value("SELECT " + column +
                         " FROM delivery WHERE dfid = " + std::to_string(dfid) + ";");
    }

    // Serves `size` bytes under `name` and returns them.
    std::string Serve(const std::string& name, size_t size, unsigned seed)
    {
        const std::string data = FileContent(size, seed);
        m_service.AddFile(name, data);
        return data;
    }

    DeliveryService m_service;
    EventRecorder m_events;
    TempDir m_outer;
    pvAppSettings m_saved;
};

} // namespace pvtest
