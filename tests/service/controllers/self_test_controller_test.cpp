// The self test against the delivery web service fixture and a real Samba share: all checks
// passing, and each check failing on its own for the fault it is there to find.
#include "controllers/self_test_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/ShareConnect.h"
#include "service/controllers/ShellTestSupport.h"
#include "utilities/File.h"
#include "utilities/Utils.h"

namespace
{

using pvtest::ReplyFault;
using pvtest::U;
using pvtest::W;

class SelfTest : public pvtest::ShellTest
{
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        StartWebService();
        // The public site of the connectivity check is the fixture's plain page here.
        SetFallback(m_web.Url());
    }

    void SetFallback(const std::string& url)
    {
        m_fallback.reset(); // the earlier value back first, so the new guard restores that
        m_fallback = std::make_unique<pvtest::EnvGuard>(PV_ENV_SELF_TEST_FALLBACK_ADDRESS, url);
    }

    // Runs the self test; the numbers (1 to 8) of the checks that failed.
    std::set<int> Failing(wxString& report)
    {
        pvServiceSelfTestController controller;
        const bool passed = controller.RunSelfTest(report);
        std::set<int> failing;
        wxArrayString lines = wxSplit(report, '\n', '\0');
        EXPECT_EQ(lines.size(), 10u) << U(report);
        EXPECT_TRUE(report.EndsWith("\n"));
        for (size_t i = 1; i < lines.size() && i <= 8; ++i)
            if (lines[i].Find(": Error: ") != wxNOT_FOUND)
                failing.insert(static_cast<int>(i));
            else
                EXPECT_TRUE(lines[i].EndsWith(": OK")) << U(lines[i]);
        EXPECT_EQ(passed, failing.empty());
        EXPECT_EQ(lines[0], failing.empty() ? "Overall: PASS" : "Overall: FAIL");
        return failing;
    }

    // Names in the temporary folder that the self test could have left.
    std::vector<std::string> Leftovers()
    {
        std::vector<std::string> left;
        for (const std::string& name : pvtest::FolderNames(m_dir.Path()))
            if (name.rfind("palvane_", 0) == 0)
                left.push_back(name);
        return left;
    }

    std::unique_ptr<pvtest::EnvGuard> m_fallback;
};

TEST_F(SelfTest, AllChecksPassAndLeaveNothingBehind)
{
    ASSERT_TRUE(m_web.SetFolders({"A", "B\\C", "D/E"}));
    wxString report;
    EXPECT_EQ(Failing(report), std::set<int>{}) << U(report);
    EXPECT_EQ(report, "Overall: PASS\nAccess Code: OK\nInternet Connectivity: OK\nAccess Code "
                      "Validation: OK\nAccess Code Folders: OK\nWrite Temp Directory: OK\nUNC "
                      "Share Write: OK\nCopy/Move to Final Destinations: OK\nDirectory Creation "
                      "Test: OK\n");
    // The folders stay, the copies do not.
    EXPECT_EQ(pvtest::FolderNames(m_top.Path()), (std::vector<std::string>{"A", "B", "D"}));
    EXPECT_TRUE(pvtest::FolderNames(m_top.File("A")).empty());
    EXPECT_TRUE(pvtest::FolderNames(m_top.File("B/C")).empty());
    EXPECT_TRUE(pvtest::FolderNames(m_top.File("D/E")).empty());
    EXPECT_TRUE(Leftovers().empty());

    // Through the shell: the report is the reply, and "retval" is "0" even for a FAIL.
    const pvHashMap reply = Run("self_test");
    EXPECT_EQ(reply.get("retval"), "0");
    EXPECT_EQ(reply.get("pvSTDOUT"), report);
    gAppSettings.SetAccessId("");
    const pvHashMap failed = Run("self_test");
    EXPECT_EQ(failed.get("retval"), "0");
    EXPECT_TRUE(failed.get("pvSTDOUT")
                    .StartsWith("Overall: FAIL\nAccess Code: Error: No access "
                                "code configured.\n"));
}

TEST_F(SelfTest, EachCheckFailsForItsOwnFault)
{
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        std::set<int> failing;
        const char* message; // a part of the report
    };
    const std::string file_as_top = m_top.File("plain-file");
    pvtest::WriteFile(file_as_top, "x");
    const Case cases[] = {
        {"no access code",
         [] { gAppSettings.SetAccessId(""); },
         {1, 3, 4},
         "Access Code: Error: No access code configured.\n"},
        {"wrong access code",
         [] { gAppSettings.SetAccessId("wrong-code"); },
         {3, 4},
         "Access Code Validation: Error: Server response: denied (HTTP status 403)\n"},
        {"unreachable web service",
         [] { gAppSettings.SetWebsiteAddress("127.0.0.1:1/ingest_service"); },
         {2, 3, 4},
         "Internet Connectivity: Error: Could not reach service, but general internet is OK.\n"},
        {"no internet",
         [this]
         {
             gAppSettings.SetWebsiteAddress("127.0.0.1:1/ingest_service");
             SetFallback("http://127.0.0.1:1/");
         },
         {2, 3, 4},
         "Internet Connectivity: Error: No internet connectivity: "},
        {"ping refused with ok in its body",
         [this] { m_web.SetReplyFault("ping", ReplyFault::Error, "ok", 1); },
         {3},
         "Access Code Validation: Error: Server response: ok (HTTP status 500)\n"},
        {"unsafe folder texts",
         [this] {
             m_web.SetFolders({"A", "../escape", "\\\\server\\x", "B/../../up"});
         },
         {4},
         "Access Code Folders: Error: Unsafe folder(s) in response: "},
        {"no folder array",
         [this] { m_web.SetReplyFault("folders", ReplyFault::WrongTypes, "", 1); },
         {4},
         "Access Code Folders: Error: No access_code_folders array in response.\n"},
        {"unwritable destination",
         [this, file_as_top]
         {
             m_web.SetFolders({"A"});
             gAppSettings.SetLocalSpotFolder(W(file_as_top));
         },
         {7},
         "Copy/Move to Final Destinations: Error: Failed to copy/move/delete operations: "
         "Failed to create/ensure directory '"},
        {"empty top folder",
         [] { gAppSettings.SetLocalSpotFolder(""); },
         {7},
         "Copy/Move to Final Destinations: Error: Setting for top folder is empty.\n"},
        {"root folder as the top folder",
         [] { gAppSettings.SetLocalSpotFolder("/"); },
         {7},
         "Copy/Move to Final Destinations: Error: Top folder \"/\" is the root folder\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        gAppSettings.SetAccessId(W(m_web.AccessCode()));
        gAppSettings.SetWebsiteAddress(W(m_web.Address()));
        gAppSettings.SetLocalSpotFolder(W(m_top.Path()));
        SetFallback(m_web.Url());
        ASSERT_TRUE(m_web.SetFolders({}));
        c.arrange();
        wxString report;
        EXPECT_EQ(Failing(report), c.failing) << U(report);
        EXPECT_NE(report.Find(c.message), wxNOT_FOUND) << U(report);
        EXPECT_EQ(report.Find(W(m_web.AccessCode())), wxNOT_FOUND);
    }
    // The unsafe folders were refused; the safe one was used.
    EXPECT_EQ(pvtest::FolderNames(m_top.Path()), (std::vector<std::string>{"A", "plain-file"}));
}

// The web service accepts the code with "ok" as a word of its own in a 2xx reply; the letters
// inside another word do not count.
TEST_F(SelfTest, AccessCodeValidationWantsOkAsAWordOfItsOwn)
{
    const struct
    {
        const char* body;
        bool passes;
    } cases[] = {
        {"ok", true},          {"ok\n", true},    {"{\"response\": \"ok\"}", true},
        {"status: ok.", true}, {"token", false},  {"not_ok", false},
        {"okay", false},       {"broken", false}, {"OK", false},
        {"", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body);
        ASSERT_TRUE(m_web.SetReplyFault("ping", ReplyFault::Body, c.body));
        pvServiceSelfTestController controller;
        wxString msg;
        EXPECT_EQ(controller.CheckAccessCodeWithServer(msg), c.passes);
        if (!c.passes)
        {
            EXPECT_EQ(U(msg), "Server response: " + U(pvTrimWhitespace(c.body)));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A top folder every account may write

constexpr uid_t nobody = 65534;

// The owner and bits of what stands at `path` (a link itself), and a folder's names.
std::string StateOf(const std::string& path)
{
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0)
        return "none";
    std::string state = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
    if (S_ISDIR(st.st_mode))
        for (const std::string& name : pvtest::FolderNames(path))
            state += " " + name;
    return state;
}

// The probes go only where a delivery would go: into another account's folder, or through its
// link to a folder of its own or of the system, nothing is made, written or removed, and the
// check says why; root's link is followed as a delivery follows it.
TEST_F(SelfTest, ProbesGoOnlyWhereADeliveryWould)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "entries of another account need root";
    struct Link
    {
        const char* at;     // below the top folder
        const char* points; // below the test's folder
        uid_t owner;
    };
    struct Case
    {
        const char* name;
        std::vector<std::string> folders;
        std::vector<Link> links;
        bool othersFolder; // "News" a folder of another account's in the top folder
        // "destination|refused folder|why", below the top folder; null: the check passes.
        const char* refused;
    };
    const char* const link = "it is a symbolic link whose owner is not root";
    const Case cases[] = {
        {"another account's links to its private folder",
         {"News", "Spots/Promos"},
         {{"News", "private", nobody}, {"Spots", "private", nobody}},
         false,
         "News|News|"},
        {"another account's link to a folder of the system",
         {"Spots/Promos"},
         {{"Spots", "etc", nobody}},
         false,
         "Spots/Promos|Spots|"},
        {"another account's folder",
         {"News"},
         {},
         true,
         "News|News|it belongs to another account in a folder every account may write"},
        {"root's links",
         {"News", "Spots/Promos"},
         {{"News", "mounted", 0}, {"Spots", "mounted", 0}},
         false,
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        pvtest::TempDir place;
        const std::string top = place.File("top");
        ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
        ASSERT_EQ(chmod(top.c_str(), 01777), 0);
        // Another account's private folder, and root's folders: one standing for the
        // system's, one a root link may lead to.
        for (const char* folder : {"private", "etc", "mounted"})
            ASSERT_EQ(mkdir(place.File(folder).c_str(), 0755), 0);
        ASSERT_EQ(chown(place.File("private").c_str(), nobody, nobody), 0);
        ASSERT_EQ(chmod(place.File("private").c_str(), 0700), 0);
        for (const Link& l : c.links)
        {
            const std::string at = top + "/" + l.at;
            ASSERT_EQ(symlink(place.File(l.points).c_str(), at.c_str()), 0);
            ASSERT_EQ(lchown(at.c_str(), l.owner, l.owner), 0);
        }
        if (c.othersFolder)
        {
            ASSERT_EQ(mkdir((top + "/News").c_str(), 0755), 0);
            ASSERT_EQ(chown((top + "/News").c_str(), nobody, nobody), 0);
        }
        const std::vector<std::string> watched = {top, top + "/News", place.File("private"),
                                                  place.File("etc")};
        std::vector<std::string> before;
        for (const std::string& path : watched)
            before.push_back(StateOf(path));
        gAppSettings.SetLocalSpotFolder(W(top));
        ASSERT_TRUE(m_web.SetFolders(c.folders));

        wxString report;
        if (!c.refused)
        {
            EXPECT_EQ(Failing(report), std::set<int>{}) << U(report);
            // Root's link led both ways to the same folder; the folder made there stays.
            EXPECT_EQ(pvtest::FolderNames(place.File("mounted")),
                      std::vector<std::string>{"Promos"});
            EXPECT_TRUE(pvtest::FolderNames(place.File("mounted/Promos")).empty());
        }
        else
        {
            const wxArrayString parts = wxSplit(c.refused, '|', '\0');
            const wxString why = parts[2].empty() ? wxString(link) : parts[2];
            EXPECT_EQ(Failing(report), std::set<int>{7}) << U(report);
            EXPECT_NE(report.Find("\nCopy/Move to Final Destinations: Error: Failed to "
                                  "copy/move/delete operations: Failed to create/ensure "
                                  "directory '" +
                                  W(top) + "/" + parts[0] + "': Refused destination folder " +
                                  W(top) + "/" + parts[1] + ": " + why + "\n"),
                      wxNOT_FOUND)
                << U(report);
            // Nothing made, written, removed or changed there.
            for (size_t i = 0; i < watched.size(); ++i)
                EXPECT_EQ(StateOf(watched[i]), before[i]) << watched[i];
        }
        EXPECT_TRUE(Leftovers().empty());
    }
}

// ---------------------------------------------------------------------------------------------
// A share as the top folder

class SelfTestOnShare : public SelfTest
{
protected:
    void SetUp() override
    {
        SelfTest::SetUp();
        m_share.Start();
    }

    pvtest::ShellShare m_share;
};

TEST_F(SelfTestOnShare, PassesOnTheShareAndFailsWithoutIt)
{
    const pvtest::SambaServer& samba = m_share.Samba();
    ASSERT_TRUE(m_web.SetFolders({"A", "B"}));
    const wxString top = W(samba.UncRoot() + "\\spots");
    gAppSettings.SetLocalSpotFolder(top);
    // The share's top folder is there before the service writes into it.
    wxString err;
    ASSERT_EQ(pvEnsureSMBConnectionForPath(top, "", W(samba.User()), W(samba.Password()), err), 0)
        << U(err);
    ASSERT_EQ(pvMakeDirectory(top, err), pvOK) << U(err);
    wxString report;
    EXPECT_EQ(Failing(report), std::set<int>{}) << U(report);
    EXPECT_EQ(pvtest::FolderNames(samba.SharePath() + "/spots"),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(pvtest::FolderNames(samba.SharePath() + "/spots/A").empty());
    EXPECT_TRUE(Leftovers().empty());

    gAppSettings.SetLocalSpotFolder("\\\\127.0.0.1\\noshare\\spots");
    EXPECT_EQ(Failing(report), (std::set<int>{6, 7})) << U(report);
    EXPECT_NE(report.Find("UNC Share Write: Error: "), wxNOT_FOUND);
}

} // namespace
