// The shipped client run by an ordinary account, as an operator's session runs it, against the
// suite's real service: an account that may not read the settings is told so in the window
// (the file, the account, what it needs) and tries no connection; an account the service
// refuses is told the service's reason, also where its session holds the group palvane of its
// own; an account listed in the group is served, in an sg or newgrp session too. What the
// window says is read from its log pane, copied by the keys.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "client_utilities/process_remote_command.h"
#include "support/ChildProcess.h"
#include "support/PeerSupport.h"

namespace
{
using namespace pvtest;

// The group palvane, made for the test when the system has none.
class PalvaneGroup
{
public:
    PalvaneGroup() : m_gid(EnsurePalvaneGroup()) {}
    bool Exists() const { return m_gid != static_cast<gid_t>(-1); }
    gid_t Gid() const { return m_gid; }

private:
    gid_t m_gid;
};

// A folder the account can reach: the test's own temporary folder may be closed to others.
class OpenFolder
{
public:
    OpenFolder()
    {
        std::string pattern = "/tmp/pvaccount_XXXXXX";
        if (mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~OpenFolder()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

class AccountDesktopTest : public DesktopTest
{
protected:
    void SetUp() override
    {
        DesktopTest::SetUp();
        if (IsSkipped())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run the client as another account";
        std::string why;
        if (!m_account.Create("pvcli", "/nonexistent", "/usr/sbin/nologin", m_dir.File("user.log"),
                              why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(m_group.Exists());
        std::string err;
        ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
        // The service traces each advise begun, naming the client's process.
        ASSERT_TRUE(
            pvProcessRemoteCommand::ExecuteRemoteCommand("add_trace_mask ipc_connection").empty());
        // The account's own folders, and a way to the display it may take.
        ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
        for (const char* name : {"home", "local", "tmp"})
        {
            const std::string folder = m_dir.File(name);
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(chown(folder.c_str(), m_account.Uid(), m_account.Gid()), 0);
        }
        if (const char* authority = std::getenv("XAUTHORITY"))
        {
            m_authority = m_dir.File("home/Xauthority");
            WriteFile(m_authority, ReadFile(authority));
            ASSERT_EQ(chown(m_authority.c_str(), m_account.Uid(), m_account.Gid()), 0);
        }
    }

    // The settings as the service wrote them, in a folder of root's of `mode`, the file of
    // `fileMode`: the all-users folder the client is given.
    std::string Settings(unsigned mode, unsigned fileMode)
    {
        const std::string all = m_dir.File("all");
        mkdir(all.c_str(), 0755);
        const std::string folder = all + "/PalvaneApp";
        mkdir(folder.c_str(), mode);
        chmod(folder.c_str(), mode);
        const std::string file = folder + "/PalvaneConfig.ini";
        WriteFile(file, ReadFile(ClientGuiEnvironment::Service().ConfigFile()));
        chmod(file.c_str(), fileMode);
        return all;
    }

    // The shipped client as the account, with setpriv's group options `groups`.
    std::unique_ptr<ChildProcess> Start(const std::string& all,
                                        const std::vector<std::string>& groups)
    {
        std::vector<std::string> argv = {"/usr/bin/setpriv",
                                         "--reuid=" + std::to_string(m_account.Uid())};
        argv.insert(argv.end(), groups.begin(), groups.end());
        argv.push_back(TestProgramPath("../client/client"));
        ChildProcess::Options options;
        options.environment = {"ALLUSERSPROFILE=" + all, "LOCALAPPDATA=" + m_dir.File("local"),
                               "TMPDIR=" + m_dir.File("tmp"), "HOME=" + m_dir.File("home")};
        if (!m_authority.empty())
            options.environment.push_back("XAUTHORITY=" + m_authority);
        options.outputFile = m_dir.File("output.txt");
        return std::make_unique<ChildProcess>(argv, options);
    }

    std::vector<std::string> OwnGroup() const
    {
        return {"--regid=" + std::to_string(m_account.Gid()), "--clear-groups"};
    }

    // The text of the client's log pane: Admin > Show Log, a click into the pane, all of it
    // selected and copied by the keys, and read from the clipboard here.
    std::string LogPaneText(const std::string& window)
    {
        int x = 0, y = 0, width = 0, height = 0;
        if (!DesktopSession::Geometry(window, x, y, width, height) ||
            !DesktopSession::Activate(window) ||
            !DesktopSession::Keys({"F10", "Down", "Down", "Return"}))
            return "(no log pane shown)";
        Pump(800);
        if (!DesktopSession::Click(x + 80 + (width - 80) / 2, y + height * 3 / 4) ||
            !DesktopSession::Keys({"ctrl+a", "ctrl+c"}))
            return "(log pane not copied)";
        Pump(500);
        std::string text;
        if (wxTheClipboard->Open())
        {
            wxTextDataObject data;
            if (wxTheClipboard->GetData(data))
                text = std::string(data.GetText().utf8_str());
            wxTheClipboard->Close();
        }
        return text;
    }

    OpenFolder m_dir;
    TempSystemUser m_account;
    PalvaneGroup m_group;
    std::string m_authority;
};

TEST_F(AccountDesktopTest, AnAccountThatMayNotReadTheSettingsIsToldWhyAndTriesNoConnection)
{
    const std::string all = Settings(0700, 0600);
    const size_t logBefore = ClientGuiEnvironment::Service().Log().size();
    auto client = Start(all, OwnGroup());
    // The box says it, over the window.
    const std::string box = DesktopSession::FindWindow("Message", client->Pid(), 30000);
    ASSERT_FALSE(box.empty()) << ReadFile(m_dir.File("output.txt"));
    DesktopSession::Screenshot(box, "account_settings_denied");
    ASSERT_TRUE(DesktopSession::Activate(box));
    ASSERT_TRUE(DesktopSession::Keys({"Return"}));
    const std::string window = DesktopSession::FindWindow("Palvane Downloader Client",
                                                          client->Pid());
    ASSERT_FALSE(window.empty());
    Pump(3000); // time for the attempts it would make
    const std::string text = LogPaneText(window);
    EXPECT_NE(text.find(all + "/PalvaneApp/PalvaneConfig.ini"), std::string::npos) << text;
    EXPECT_NE(text.find("the account " + m_account.Name()), std::string::npos) << text;
    EXPECT_NE(text.find("must be root or a member of the group palvane"), std::string::npos)
        << text;
    EXPECT_NE(text.find("log in again"), std::string::npos) << text;
    // The service never heard of it.
    EXPECT_EQ(ClientGuiEnvironment::Service().Log().find("user " + m_account.Name(), logBefore),
              std::string::npos);
}

// An account the group database does not list is refused, also where its session holds the
// group palvane of its own (a group password with newgrp, setpriv): the window shows the
// service's reason, which says how the account is let in.
TEST_F(AccountDesktopTest, AnAccountTheServiceRefusesShowsTheServicesReason)
{
    const std::string all = Settings(0755, 0644);
    const std::vector<std::vector<std::string>> sessions = {
        OwnGroup(),
        {"--regid=" + std::to_string(m_account.Gid()), "--groups=" + std::to_string(m_group.Gid())},
    };
    for (const auto& groups : sessions)
    {
        SCOPED_TRACE(groups.back());
        const size_t logBefore = ClientGuiEnvironment::Service().Log().size();
        auto client = Start(all, groups);
        const std::string window =
            DesktopSession::FindWindow("Palvane Downloader Client", client->Pid(), 30000);
        ASSERT_FALSE(window.empty()) << ReadFile(m_dir.File("output.txt"));
        ASSERT_TRUE(ClientGuiEnvironment::Service().WaitForLog("user " + m_account.Name(), 20000));
        Pump(2000);
        const std::string text = LogPaneText(window);
        EXPECT_NE(text.find("The Palvane service refused the connection: user " + m_account.Name() +
                            " is neither root, the service's account nor listed in the group "
                            "palvane (the group held by a session alone, through sg, newgrp or "
                            "setpriv, does not count): add it with usermod -aG palvane " +
                            m_account.Name() + " and log in again"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("is not known"), std::string::npos) << text;
        EXPECT_EQ(ClientGuiEnvironment::Service().Log().find(
                      "OnStartAdvise topic = pvIpc" + std::to_string(client->Pid()), logBefore),
                  std::string::npos);
        DesktopSession::Screenshot(window, "account_refused");
        client->Stop();
    }
}

// An account the group database lists is served whatever its session holds: the group (sg,
// newgrp) or not (added to the group since it logged in).
TEST_F(AccountDesktopTest, AListedAccountIsServedInEverySession)
{
    std::string why;
    ASSERT_TRUE(m_account.JoinGroup("palvane", why)) << why;
    const std::string all = Settings(0755, 0644);
    const std::string palvane = std::to_string(m_group.Gid());
    const std::vector<std::vector<std::string>> sessions = {
        {"--regid=" + palvane, "--clear-groups"},                              // newgrp
        {"--regid=" + std::to_string(m_account.Gid()), "--groups=" + palvane}, // sg
        OwnGroup(), // a session begun before the account was added to the group
    };
    for (const auto& groups : sessions)
    {
        SCOPED_TRACE(groups.back());
        auto client = Start(all, groups);
        const std::string advise = "OnStartAdvise topic = pvIpc" + std::to_string(client->Pid());
        EXPECT_TRUE(ClientGuiEnvironment::Service().WaitForLog(advise, 30000))
            << ReadFile(m_dir.File("output.txt"));
        client->Stop();
    }
}

// A listed account's client is connected when the account is removed from the group: the
// service ends its connection within seconds, and the window says why, then the refusal of
// the next attempt.
TEST_F(AccountDesktopTest, AnAccountRemovedFromTheGroupWhileConnectedIsToldWhy)
{
    std::string why;
    ASSERT_TRUE(m_account.JoinGroup("palvane", why)) << why;
    const std::string all = Settings(0755, 0644);
    auto client = Start(all, OwnGroup());
    const std::string advise = "OnStartAdvise topic = pvIpc" + std::to_string(client->Pid());
    ASSERT_TRUE(ClientGuiEnvironment::Service().WaitForLog(advise, 30000))
        << ReadFile(m_dir.File("output.txt"));
    const size_t logBefore = ClientGuiEnvironment::Service().Log().size();
    ASSERT_TRUE(RunProgram({"gpasswd", "-d", m_account.Name(), "palvane"}, why)) << why;
    ASSERT_TRUE(ClientGuiEnvironment::Service().WaitForLog(
        "IPC connections of user " + m_account.Name(), 20000));
    EXPECT_NE(ClientGuiEnvironment::Service().Log().find("no longer listed in the group palvane",
                                                         logBefore),
              std::string::npos);
    const std::string window =
        DesktopSession::FindWindow("Palvane Downloader Client", client->Pid(), 30000);
    ASSERT_FALSE(window.empty());
    Pump(2000);
    const std::string text = LogPaneText(window);
    EXPECT_NE(text.find("The Palvane service ended the connection: user " + m_account.Name() +
                        " is no longer listed in the group palvane"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("The Palvane service refused the connection: user " + m_account.Name() +
                        " is neither root"),
              std::string::npos)
        << text;
    DesktopSession::Screenshot(window, "account_removed");
    client->Stop();
}

} // namespace
