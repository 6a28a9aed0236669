#include "platform/OwnFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fixtures/BindMount.h"
#include "support/PeerSupport.h"
#include "support/TestSupport.h"

namespace
{
std::string Resolve(const std::string& path, int& code)
{
    wxString resolved;
    wxString why;
    code = pvSysResolveDataFile(wxString::FromUTF8(path.c_str()), resolved, why);
    return code == 0 ? resolved.utf8_string() : why.utf8_string();
}
} // namespace

// A link at a data file's own name is followed where root owns it and no other account may
// write the folder it stands in, and the file must end in a folder no other account may write
// either; anything else is refused with why.
TEST(OwnFolders, ALinkAtADataFileIsFollowedOnlyByTheRuleOfTheWay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another account";
    struct Case
    {
        const char* name;
        uid_t linkOwner;
        mode_t dataMode;   // the folder the link stands in
        mode_t targetMode; // the folder the link leads to
        int code;
        const char* found; // the resolved path's tail, or a part of the reason
    };
    const Case cases[] = {
        {"root's link", 0, 0755, 0700, 0, "/target/palvane.db"},
        {"another account's link", 65534, 0755, 0700, EACCES,
         "it is a symbolic link of nobody, neither root nor this process's account"},
        {"root's link in a sticky folder", 0, 01777, 0700, EACCES,
         "another account may write it, so it could put its own files among the service's; "},
        {"root's link to a sticky folder", 0, 0755, 01777, EACCES,
         "with mode 1777: make it writable by no other account"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        pvtest::TempDir root;
        const std::string data = root.File("data");
        const std::string target = root.File("target");
        ASSERT_EQ(0, mkdir(data.c_str(), 0755));
        ASSERT_EQ(0, mkdir(target.c_str(), 0755));
        ASSERT_EQ(0, chmod(data.c_str(), c.dataMode));
        ASSERT_EQ(0, chmod(target.c_str(), c.targetMode));
        const std::string link = data + "/palvane.db";
        ASSERT_EQ(0, symlink((target + "/palvane.db").c_str(), link.c_str()));
        ASSERT_EQ(0, lchown(link.c_str(), c.linkOwner, c.linkOwner));
        int code = 0;
        const std::string found = Resolve(link, code);
        EXPECT_EQ(code, c.code);
        if (c.code == 0)
            EXPECT_EQ(found, root.File("target/palvane.db"));
        else
            EXPECT_NE(found.find(c.found), std::string::npos) << found;
        struct stat st;
        EXPECT_NE(0, lstat((target + "/palvane.db").c_str(), &st)) << "nothing is made";
    }
}

// A file with no link at its name resolves to itself; a name that is no absolute file path is
// refused.
TEST(OwnFolders, APlainDataFileResolvesToItself)
{
    pvtest::TempDir root;
    int code = 0;
    EXPECT_EQ(Resolve(root.File("PalvaneLog.txt"), code), root.File("PalvaneLog.txt"));
    EXPECT_EQ(code, 0);
    for (const std::string& bad : {std::string("relative.db"), root.Path() + "/", std::string()})
    {
        Resolve(bad, code);
        EXPECT_EQ(code, EINVAL) << bad;
    }
}

// On a file system trusted only for the owner it shows (here bindfs showing nobody, mounted by
// root in its own folder), the service's own files of one name serve at a data file's name, but
// neither a link (whoever holds nobody could point it anywhere) nor a file with a second name
// (whoever holds nobody could have given it one) is taken.
TEST(OwnFolders, ADataFileOnAMountThatShowsAnOwnerIsTakenOnlyAsAFileOfOneName)
{
    pvtest::TempDir root;
    const std::string stored = root.File("stored");
    const std::string shown = root.File("shown");
    const std::string elsewhere = root.File("elsewhere.db");
    ASSERT_EQ(0, mkdir(stored.c_str(), 0755));
    ASSERT_EQ(0, mkdir(shown.c_str(), 0755));
    pvtest::WriteFile(elsewhere, "root's own");
    pvtest::WriteFile(stored + "/plain.db", "ours");
    pvtest::WriteFile(stored + "/two.db", "ours, twice");
    ASSERT_EQ(0, link((stored + "/two.db").c_str(), (stored + "/other.db").c_str()));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (stored + "/linked.db").c_str()));
    pvtest::BindMount mount;
    std::string why;
    PVTEST_PEER_STARTED_OR_SKIP(
        mount.Start(stored, shown, {"--force-user=nobody", "--force-group=nogroup", "--perms=0755"},
                    why),
        "bindfs", why);
    struct Case
    {
        const char* name;
        int code;
        std::string found; // the resolved path, or a part of the reason
    };
    const Case cases[] = {
        {"plain.db", 0, shown + "/plain.db"},
        {"missing.db", 0, shown + "/missing.db"},
        {"two.db", EMLINK,
         "it has 2 names on a file system that shows the owner nobody of its own; no second "
         "name is taken there"},
        {"linked.db", EACCES,
         "it is the symbolic link " + shown +
             "/linked.db, which stands on a file system that shows the owner nobody of its own; "
             "no link is followed there"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int code = 0;
        const std::string found = Resolve(shown + "/" + c.name, code);
        EXPECT_EQ(code, c.code);
        if (c.code == 0)
            EXPECT_EQ(found, c.found);
        else
            EXPECT_NE(found.find(c.found), std::string::npos) << found;
    }
    EXPECT_EQ(pvtest::ReadFile(elsewhere), "root's own");
}
