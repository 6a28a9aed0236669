// Shared by the shell tests: a private database, temporary folder, configuration folder and log
// path for each test, the delivery web service fixture as the web service, and a stand-in for
// the application that records the web calls the shell asks for.
#pragma once

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "controllers/shell_controller.h"
#include "data_structures/Settings.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/SambaServer.h"
#include "service/database/DatabaseTestSupport.h"
#include "support/TestSupport.h"
#include "utilities/HttpSimple.h"

namespace pvtest
{

class RecordingShellHost : public pvShellHost
{
public:
    int DoWebCall(const wxString& options, wxString& err) override
    {
        m_calls.push_back(options);
        err = m_error;
        return m_result;
    }
    std::vector<wxString> m_calls;
    int m_result = pvOK;
    wxString m_error;
};

class ShellTest : public DatabaseTest
{
protected:
    ShellTest()
        : m_all_users("ALLUSERSPROFILE", m_profiles.File("all")),
          m_local("LOCALAPPDATA", m_profiles.File("local"))
    {
        m_saved.Copy(gAppSettings);
        m_saved_level = wxLog::GetLogLevel();
        m_saved_masks = wxLog::GetTraceMasks();
    }

    ~ShellTest() override
    {
        pvSetShellHost(nullptr);
        gAppSettings.Copy(m_saved);
        gAppSettings.SetShareAuthMode(pvAppSettings::Auto);
        wxString perr;
        gAppSettings.SetShareCreds("", "", "", perr);
        wxLog::SetLogLevel(m_saved_level);
        wxLog::ClearTraceMasks();
        for (const wxString& mask : m_saved_masks)
            wxLog::AddTraceMask(mask);
    }

    static void SetUpTestSuite()
    {
        wxString err;
        ASSERT_EQ(GlobalHttpInit(err), 0) << U(err);
    }

    void SetUp() override
    {
        DatabaseTest::SetUp();
        wxString err;
        const int rc = gAppSettings.Initialize(err);
        ASSERT_TRUE(rc == pvOK || rc == pvNOT_FOUND) << U(err);
        // Initialize names the database of the profile folder; the test's own file stays.
        gAppSettings.SetDatabaseFileName(W(DbPath()));
        gAppSettings.SetLocalSpotFolder(W(m_top.Path()));
        pvSetShellHost(&m_host);
    }

    // Starts the web service fixture and points the settings at it.
    void StartWebService()
    {
        std::string why;
        ASSERT_TRUE(m_web.Start(why)) << why;
        gAppSettings.SetWebsiteAddress(W(m_web.Address()));
        gAppSettings.SetWebProtocol(protocol_http);
        gAppSettings.SetAccessId(W(m_web.AccessCode()));
    }

    pvHashMap Run(const wxString& line)
    {
        pvHashMap reply;
        pvShellController shell;
        EXPECT_EQ(shell.ExecuteCommand(line, reply), pvOK);
        return reply;
    }

    TempDir m_profiles;
    EnvGuard m_all_users;
    EnvGuard m_local;
    TempDir m_top;
    DeliveryService m_web;
    RecordingShellHost m_host;
    pvAppSettings m_saved;
    wxLogLevel m_saved_level;
    wxArrayString m_saved_masks;
};

// A real Samba share for a shell test, reached with the settings' explicit credentials.
class ShellShare
{
public:
    // Starts the share; skips the test where Samba cannot run here and fails it where it should
    // have run. Callers return when the test is skipped or failed.
    void Start()
    {
        std::string why;
        SambaServer::StartResult started;
        {
            // The share lies outside the test's private temporary folder, which the share's
            // account could not enter.
            EnvGuard system_temp("TMPDIR", std::nullopt);
            started = m_samba.Start(why);
        }
        PVTEST_PEER_STARTED_OR_SKIP(started, "Samba", why);
        m_port = std::make_unique<EnvGuard>("PALVANE_SMB_PORT", std::to_string(m_samba.Port()));
        gAppSettings.SetShareAuthMode(pvAppSettings::ExplicitCreds);
        wxString perr;
        gAppSettings.SetShareCreds("", W(m_samba.User()), W(m_samba.Password()), perr);
        ASSERT_TRUE(perr.empty()) << U(perr);
    }

    const SambaServer& Samba() const { return m_samba; }

private:
    SambaServer m_samba;
    std::unique_ptr<EnvGuard> m_port;
};

} // namespace pvtest
