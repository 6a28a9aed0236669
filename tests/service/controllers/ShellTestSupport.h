// Shared by the shell tests: a private database, temporary folder, configuration folder and log
// path for each test, the delivery web service fixture as the web service, and a stand-in for
// the application that records the web calls the shell asks for.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "controllers/shell_controller.h"
#include "data_structures/Settings.h"
#include "fixtures/DeliveryService.h"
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

} // namespace pvtest
