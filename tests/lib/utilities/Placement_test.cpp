#include "utilities/Placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/BindMount.h"
#include "platform/DeliveryFolders.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace
{
using pvtest::FolderNames;
using pvtest::W;

constexpr uid_t nobody = 65534;

// What another run left in a folder; a sweep that runs there removes it.
const std::string otherRunsTemporary = ".palvane_copy_OTHERRUN00_AAAAAAAAAA.tmp";

// A symbolic link made by the test: where it stands and where it points, below the test's
// folder ("@" first) or as written, and its owner.
struct Link
{
    const char* at;
    const char* points;
    uid_t owner;
};

// A folder a test makes below its folder ("top" is the top folder, already there: it is only
// given these owners and bits).
struct Made
{
    const char* at;
    mode_t mode;
    uid_t owner;
    gid_t group;
};

// A destination below the top folder reached through links and folders other accounts made,
// and either the error (after "<top>/" + refused) or where below the test's folder the copy
// lands.
struct PlacementCase
{
    const char* destination;
    std::vector<Link> links;
    const char* refused; // "folder|rest of the error", the folder below the top folder
    const char* lands;
    std::vector<Made> folders = {};
    // Second names given to links already made: {new name, link}, both below the test's folder.
    std::vector<std::pair<const char*, const char*>> secondNames = {};
};

// A test's folder with a source file to deliver and a top folder of the given bits.
struct Scene
{
    explicit Scene(mode_t topMode)
    {
        pvtest::WriteFile(src, "spot");
        EXPECT_EQ(mkdir(top.c_str(), 0700), 0);
        EXPECT_EQ(chmod(top.c_str(), topMode), 0);
    }
    pvtest::TempDir dir;
    const std::string src = dir.File("src.mxf");
    const std::string top = dir.File("top");
};

std::string Expand(const pvtest::TempDir& dir, const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size(); ++at)
    {
        if (text[at] == '@')
            out += dir.Path() + "/";
        else
            out += text[at];
    }
    return out;
}

// Makes the case's folders, in order, and then its links below the scene's folder.
void MakeFoldersAndLinks(const Scene& scene, const PlacementCase& c)
{
    const pvtest::TempDir& dir = scene.dir;
    for (const Made& made : c.folders)
    {
        const std::string at = dir.File(made.at);
        if (std::string(made.at) != "top")
        {
            ASSERT_EQ(mkdir(at.c_str(), 0700), 0) << at;
        }
        ASSERT_EQ(chown(at.c_str(), made.owner, made.group), 0) << at;
        ASSERT_EQ(chmod(at.c_str(), made.mode), 0) << at;
    }
    for (const Link& link : c.links)
    {
        const std::string at = dir.File(link.at);
        ASSERT_EQ(symlink(Expand(dir, link.points).c_str(), at.c_str()), 0) << at;
        ASSERT_EQ(lchown(at.c_str(), link.owner, link.owner), 0);
    }
    // A hard link to the link itself, as another account can make where hard links are not
    // protected.
    for (const auto& [name, link] : c.secondNames)
        ASSERT_EQ(linkat(AT_FDCWD, dir.File(link).c_str(), AT_FDCWD, dir.File(name).c_str(), 0), 0)
            << name;
}

// Copies the scene's source to the case's destination and checks the refusal, or where the
// copy landed. True when it was refused.
bool CopyAndCheck(const Scene& scene, const PlacementCase& c)
{
    wxString err;
    const int result = pvCopyFileBelowTopFolder(W(scene.src), W(scene.top),
                                                W(scene.top + "/" + c.destination), err);
    if (!c.refused)
    {
        EXPECT_EQ(result, pvOK) << err;
        EXPECT_EQ(pvtest::ReadFile(scene.dir.File(c.lands)), "spot");
        return false;
    }
    const std::string refused = c.refused;
    const size_t bar = refused.find('|');
    EXPECT_EQ(result, pvERROR);
    EXPECT_EQ(err, "Refused destination folder " + W(scene.top + "/" + refused.substr(0, bar)) +
                       W(Expand(scene.dir, refused.substr(bar + 1))));
    return true;
}
} // namespace

TEST(Placement, LinksBelowTheTopFolderAndOnTheirTargetsWayAreFollowedOnlyWhenRootOwnsThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "links of another account need root";
    const PlacementCase cases[] = {
        {"evil/ad.mxf",
         {{"top/evil", "@outside", nobody}},
         "evil|: it is a symbolic link whose owner is not root",
         nullptr},
        {"a/evil/ad.mxf",
         {{"top/a/evil", "@outside", nobody}},
         "a/evil|: it is a symbolic link whose owner is not root",
         nullptr},
        {"mount/ad.mxf", {{"top/mount", "@mounted", 0}}, nullptr, "mounted/ad.mxf"},
        {"mount/sub/ad.mxf", {{"top/mount", "@mounted", 0}}, nullptr, "mounted/sub/ad.mxf"},
        {"near/ad.mxf", {{"top/near", "./a", 0}}, nullptr, "top/a/ad.mxf"},
        // Root's link whose absolute target runs through a link another account made.
        {"alias/sub/ad.mxf",
         {{"top/alias", "@owned/cur", 0}, {"owned/cur", "@outside", nobody}},
         "alias|: the way to it passes through @owned/cur, a symbolic link whose owner is not "
         "root",
         nullptr},
        {"alias/ad.mxf",
         {{"top/alias", "@owned/cur/x", 0}, {"owned/cur", "@outside", nobody}},
         "alias|: the way to it passes through @owned/cur, a symbolic link whose owner is not "
         "root",
         nullptr},
        // The same with a relative target, whose next part another account replaced by a link.
        {"latest/ad.mxf",
         {{"top/latest", "current", 0}, {"top/current", "@outside", nobody}},
         "latest|: the way to it passes through @top/current, a symbolic link whose owner is "
         "not root",
         nullptr},
        // Root's links in a row, ".." back along the way, and above the top folder.
        {"a/up/ad.mxf",
         {{"top/a/up", "../mount", 0}, {"top/mount", "@mounted", 0}},
         nullptr,
         "mounted/ad.mxf"},
        {"beside/ad.mxf", {{"top/beside", "../mounted", 0}}, nullptr, "mounted/ad.mxf"},
        {"loop/ad.mxf",
         {{"top/loop", "loop", 0}},
         "loop|: more than 40 symbolic links on the way to it",
         nullptr},
    };
    for (const PlacementCase& c : cases)
    {
        SCOPED_TRACE(c.destination);
        const Scene scene(0777);
        const pvtest::TempDir& dir = scene.dir;
        for (const char* folder : {"top/a", "outside", "mounted", "owned"})
            ASSERT_EQ(mkdir(dir.File(folder).c_str(), 0777), 0);
        ASSERT_EQ(chown(dir.File("owned").c_str(), nobody, nobody), 0);
        pvtest::WriteFile(dir.File("outside/" + otherRunsTemporary), "another run's");
        MakeFoldersAndLinks(scene, c);
        ASSERT_FALSE(HasFatalFailure());

        if (CopyAndCheck(scene, c))
        {
            // Nothing written, made or removed outside.
            EXPECT_EQ(FolderNames(dir.File("outside")),
                      std::vector<std::string>{otherRunsTemporary});
        }
    }
}

TEST(Placement, ALinkWhoseTargetIsMissingMakesNothingThere)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "links followed by owner need root";
    const Scene scene(0755);
    const pvtest::TempDir& dir = scene.dir;
    const std::string& src = scene.src;
    const std::string& top = scene.top;
    ASSERT_EQ(symlink(dir.File("gone/deeper").c_str(), (top + "/gone").c_str()), 0);

    wxString err;
    EXPECT_EQ(pvCopyFileBelowTopFolder(W(src), W(top), W(top + "/gone/ad.mxf"), err), pvERROR);
    EXPECT_EQ(err, "Could not create destination directory: Could not open directory " +
                       W(top + "/gone") + ": " + W(dir.File("gone")) +
                       ": (2) No such file or directory");
    EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"src.mxf", "top"}));
}

namespace
{
// Plays another account that can write the folder a delivery's folder is made in: each time
// the service has made its temporary folder, that folder is renamed away and a third account's
// private folder is put under its name.
int g_swapsLeft = 0;
std::vector<std::string> g_swapped;

void SwapTheFolderBeingMade(int dirfd, const char* temporaryName)
{
    if (g_swapsLeft == 0)
        return;
    --g_swapsLeft;
    const std::string aside = std::string(temporaryName) + ".aside";
    if (renameat(dirfd, temporaryName, dirfd, aside.c_str()) != 0 ||
        mkdirat(dirfd, temporaryName, 0700) != 0)
        return;
    const int fd = openat(dirfd, temporaryName, O_RDONLY | O_DIRECTORY);
    fchown(fd, nobody, nobody);
    fchmod(fd, 0700);
    close(fd);
    g_swapped.push_back(temporaryName);
}

struct FolderMadeHookGuard
{
    explicit FolderMadeHookGuard(int swaps)
    {
        g_swapsLeft = swaps;
        g_swapped.clear();
        pvSysSetFolderMadeHook(SwapTheFolderBeingMade);
    }
    ~FolderMadeHookGuard() { pvSysSetFolderMadeHook(nullptr); }
};
} // namespace

TEST(Placement, AFolderSwappedWhileItIsMadeIsLeftAsItIsAndMadeAgainOrRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another account's folder needs root";
    struct Case
    {
        int swaps;
        bool made;
    };
    for (const Case c : {Case{1, true}, Case{2, true}, Case{100, false}})
    {
        SCOPED_TRACE(c.swaps);
        // Every account may write the top folder, and it is not sticky.
        const Scene scene(0777);
        const std::string& src = scene.src;
        const std::string& top = scene.top;
        wxString err;
        int result = pvERROR;
        {
            FolderMadeHookGuard swapping(c.swaps);
            result = pvCopyFileBelowTopFolder(W(src), W(top), W(top + "/new/ad.mxf"), err);
        }

        // The third account's folders keep their owner, group and bits, wherever they stand.
        ASSERT_FALSE(g_swapped.empty());
        for (const std::string& name : g_swapped)
        {
            struct stat st;
            ASSERT_EQ(lstat((top + "/" + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_uid, nobody);
            EXPECT_EQ(st.st_gid, nobody);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        struct stat st;
        if (c.made)
        {
            EXPECT_EQ(result, pvOK) << err;
            ASSERT_EQ(lstat((top + "/new").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0775u);
            EXPECT_EQ(pvtest::ReadFile(top + "/new/ad.mxf"), "spot");
        }
        else
        {
            EXPECT_EQ(result, pvERROR);
            EXPECT_EQ(err, "Could not create destination directory: Failed to make directory " +
                               W(top + "/new") +
                               " : the folder being made shows the owner nobody and the mode "
                               "0700 instead of this process's own; another account may have "
                               "put it in its place, or the file system shows its own owner and "
                               "mode in place of the real ones; it was left as it is");
            EXPECT_NE(lstat((top + "/new").c_str(), &st), 0);
        }
    }
}

TEST(Placement, ACopyInAFolderEveryAccountMayWriteIsNotWritableByThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file another group needs root";
    const Scene scene(01777);
    const std::string& src = scene.src;
    const std::string& top = scene.top;
    ASSERT_EQ(chown(top.c_str(), static_cast<uid_t>(-1), 4242), 0);
    ASSERT_EQ(chmod(top.c_str(), 01777), 0);
    wxString err;
    ASSERT_EQ(pvCopyFileBelowTopFolder(W(src), W(top), W(top + "/ad.mxf"), err), pvOK) << err;
    struct stat st;
    ASSERT_EQ(stat((top + "/ad.mxf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(st.st_gid, 4242u);
}

namespace
{
struct FolderState
{
    uid_t owner;
    mode_t mode;
    std::vector<std::string> names;
    bool operator==(const FolderState& o) const
    {
        return owner == o.owner && mode == o.mode && names == o.names;
    }
};

// The owner, bits and, for a folder, the names of what stands at `path`.
FolderState StateOf(const std::string& path)
{
    struct stat st = {};
    lstat(path.c_str(), &st);
    return {st.st_uid, st.st_mode & 07777,
            S_ISDIR(st.st_mode) ? FolderNames(path) : std::vector<std::string>()};
}
} // namespace

TEST(Placement, AnotherAccountsFolderInAFolderEveryAccountMayWriteIsNotEntered)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "folders of another account need root";
    const PlacementCase cases[] = {
        // Another account made a delivery's folder first in a sticky top folder, or in one
        // without the sticky bit.
        {"News/ad.mxf",
         {},
         "News|: it belongs to another account in a folder every account may write",
         nullptr,
         {{"top", 01777, 0, 0}, {"top/News", 0755, nobody, nobody}}},
        {"News/Late/ad.mxf",
         {},
         "News|: it belongs to another account in a folder every account may write",
         nullptr,
         {{"top", 0777, 0, 0}, {"top/News", 0777, nobody, nobody}}},
        // Deeper down, below a folder of root's that every account may write.
        {"a/News/ad.mxf",
         {},
         "a/News|: it belongs to another account in a folder every account may write",
         nullptr,
         {{"top", 0755, 0, 0}, {"top/a", 01777, 0, 0}, {"top/a/News", 0755, nobody, nobody}}},
        // On the way of root's link, through a folder every account may write.
        {"alias/ad.mxf",
         {{"top/alias", "@shared/cur", 0}},
         "alias|: the way to it passes through @shared/cur, which belongs to another account in a "
         "folder every account may write",
         nullptr,
         {{"top", 0755, 0, 0}, {"shared", 01777, 0, 0}, {"shared/cur", 0755, nobody, nobody}}},
        // Trusted: the folder's own owner, the members of a group that may write, root's.
        {"News/ad.mxf",
         {},
         nullptr,
         "top/News/ad.mxf",
         {{"top", 01777, nobody, nobody}, {"top/News", 0755, nobody, nobody}}},
        {"News/ad.mxf",
         {},
         nullptr,
         "top/News/ad.mxf",
         {{"top", 02775, 0, 4242}, {"top/News", 0775, nobody, 4242}}},
        {"alias/ad.mxf",
         {{"top/alias", "@shared/cur", 0}},
         nullptr,
         "shared/cur/ad.mxf",
         {{"top", 0755, 0, 0}, {"shared", 01777, 0, 0}, {"shared/cur", 0755, 0, 0}}},
    };
    for (const PlacementCase& c : cases)
    {
        SCOPED_TRACE(c.destination);
        const Scene scene(0755);
        MakeFoldersAndLinks(scene, c);
        ASSERT_FALSE(HasFatalFailure());
        std::vector<FolderState> before;
        for (const Made& made : c.folders)
            before.push_back(StateOf(scene.dir.File(made.at)));

        if (CopyAndCheck(scene, c))
        {
            // Nothing made, written or changed in or of another account's folder.
            for (size_t i = 0; i < c.folders.size(); ++i)
            {
                if (c.folders[i].owner != nobody)
                    continue;
                EXPECT_TRUE(StateOf(scene.dir.File(c.folders[i].at)) == before[i])
                    << c.folders[i].at;
            }
        }
    }
}

namespace
{
// Plays another account that makes the folder of the delivery's name itself while the service
// is making it, in a folder every account may write.
void PlantTheFolderBeingMade(int dirfd, const char*)
{
    if (mkdirat(dirfd, "new", 0755) != 0)
        return;
    const int fd = openat(dirfd, "new", O_RDONLY | O_DIRECTORY);
    fchown(fd, nobody, nobody);
    close(fd);
}
} // namespace

TEST(Placement, AFolderAnotherAccountMadeFirstWhileItWasBeingMadeIsNotEntered)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another account's folder needs root";
    const Scene scene(01777);
    wxString err;
    int result = pvOK;
    {
        pvSysSetFolderMadeHook(PlantTheFolderBeingMade);
        result =
            pvCopyFileBelowTopFolder(W(scene.src), W(scene.top), W(scene.top + "/new/ad.mxf"), err);
        pvSysSetFolderMadeHook(nullptr);
    }
    EXPECT_EQ(result, pvERROR);
    EXPECT_EQ(err, "Refused destination folder " + W(scene.top + "/new") +
                       ": it belongs to another account in a folder every account may write");
    // The planted folder as it was, and the service's own temporary folder gone.
    const FolderState planted = StateOf(scene.top + "/new");
    EXPECT_TRUE(planted == (FolderState{nobody, 0755, {}}));
    EXPECT_EQ(FolderNames(scene.top), std::vector<std::string>{"new"});
}

TEST(Placement, OnlyTheProcesssOwnTemporariesAreSweptAnotherAccountsNamesakesStay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "entries of another account need root";
    const Scene scene(01777);
    const std::string& top = scene.top;
    const std::string othersFile = ".palvane_copy_OTHERACCNT_abcdefghij.tmp";
    const std::string othersFolder = ".palvane_folder_OTHERACCNT_abcdefghij.tmp";
    const std::string ownFile = otherRunsTemporary;
    const std::string ownFolder = ".palvane_folder_OTHERRUN00_AAAAAAAAAA.tmp";
    pvtest::WriteFile(top + "/" + othersFile, "another account's");
    ASSERT_EQ(mkdir((top + "/" + othersFolder).c_str(), 0755), 0);
    for (const std::string& name : {othersFile, othersFolder})
        ASSERT_EQ(lchown((top + "/" + name).c_str(), nobody, nobody), 0);
    pvtest::WriteFile(top + "/" + ownFile, "another run's");
    ASSERT_EQ(mkdir((top + "/" + ownFolder).c_str(), 0700), 0);

    wxArrayString listed;
    const int topFd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(topFd, 0);
    ASSERT_EQ(
        pvListTemporariesOfOtherRuns(topFd, PV_COPY_TEMPORARY_PREFIX, PV_TEMPORARY_SUFFIX, listed),
        0);
    close(topFd);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], W(ownFile));

    wxString err;
    wxString leftovers;
    ASSERT_EQ(pvCopyFileBelowTopFolder(W(scene.src), W(top), W(top + "/ad.mxf"), err,
                                       pvProgressHook(), &leftovers),
              pvOK)
        << err;
    EXPECT_EQ(leftovers, "");
    EXPECT_EQ(FolderNames(top), (std::vector<std::string>{othersFile, othersFolder, "ad.mxf"}));
    EXPECT_EQ(pvtest::ReadFile(top + "/" + othersFile), "another account's");
    for (const std::string& name : {othersFile, othersFolder})
        EXPECT_EQ(StateOf(top + "/" + name).owner, nobody) << name;
}

TEST(Placement, ARootLinkWithASecondNameInAFolderAnotherAccountMayWriteIsNotFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "root's links and hard links to them need root";
    const PlacementCase cases[] = {
        // Root's link that points outside, given the name News in a top folder every account
        // may write, as another account can where hard links are not protected.
        {"News/ad.mxf",
         {{"elsewhere/link", "@outside", 0}},
         "News|: it is a symbolic link with a second name in a folder every account may write",
         nullptr,
         {{"top", 01777, 0, 0}},
         {{"top/News", "elsewhere/link"}}},
        // The same name on the way of root's link, in a folder every account may write.
        {"alias/ad.mxf",
         {{"top/alias", "@shared/cur", 0}, {"elsewhere/link", "@outside", 0}},
         "alias|: the way to it passes through @shared/cur, a symbolic link with a second name "
         "in a folder every account may write",
         nullptr,
         {{"shared", 01777, 0, 0}},
         {{"shared/cur", "elsewhere/link"}}},
        // The same where a group may write the top folder (its members place spots), or where
        // it belongs to another account.
        {"News/ad.mxf",
         {{"elsewhere/link", "@outside", 0}},
         "News|: it is a symbolic link with a second name in a folder another account may write",
         nullptr,
         {{"top", 02775, 0, 65534}},
         {{"top/News", "elsewhere/link"}}},
        {"News/ad.mxf",
         {{"elsewhere/link", "@outside", 0}},
         "News|: it is a symbolic link with a second name in a folder another account may write",
         nullptr,
         {{"top", 0755, nobody, 0}},
         {{"top/News", "elsewhere/link"}}},
        {"alias/ad.mxf",
         {{"top/alias", "@shared/cur", 0}, {"elsewhere/link", "@outside", 0}},
         "alias|: the way to it passes through @shared/cur, a symbolic link with a second name "
         "in a folder another account may write",
         nullptr,
         {{"shared", 02775, 0, 65534}},
         {{"shared/cur", "elsewhere/link"}}},
        // Where only root may write, a second name is root's own doing.
        {"News/ad.mxf",
         {{"elsewhere/link", "@outside", 0}},
         nullptr,
         "outside/ad.mxf",
         {{"top", 0755, 0, 0}},
         {{"top/News", "elsewhere/link"}}},
        // With its one name root's link is followed in a folder every account may write.
        {"News/ad.mxf",
         {{"top/News", "@outside", 0}},
         nullptr,
         "outside/ad.mxf",
         {{"top", 01777, 0, 0}}},
        {"News/ad.mxf",
         {{"top/News", "@outside", 0}},
         nullptr,
         "outside/ad.mxf",
         {{"top", 02775, 0, 65534}}},
    };
    for (const PlacementCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.destination) + (c.refused ? " refused" : " followed"));
        const Scene scene(0755);
        for (const char* folder : {"elsewhere", "outside"})
            ASSERT_EQ(mkdir(scene.dir.File(folder).c_str(), 0755), 0);
        MakeFoldersAndLinks(scene, c);
        ASSERT_FALSE(HasFatalFailure());
        if (CopyAndCheck(scene, c))
        {
            EXPECT_TRUE(FolderNames(scene.dir.File("outside")).empty());
        }
    }
}

TEST(Placement, AnOrdinaryAccountTrustsItsOwnFoldersAndLinksAndLeavesNoFolderPrivate)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running as another account needs root";
    // The service run in the foreground by an ordinary account, with a top folder like /tmp:
    // root's, every account may write it, sticky.
    const Scene scene(01777);
    const pvtest::TempDir& dir = scene.dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(scene.src.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.File("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.File("elsewhere").c_str(), nobody, nobody), 0);
    const std::string alias = scene.top + "/alias";
    ASSERT_EQ(symlink(dir.File("elsewhere").c_str(), alias.c_str()), 0);
    ASSERT_EQ(lchown(alias.c_str(), nobody, nobody), 0);

    pvtest::ChildProcess::Options asNobody;
    asNobody.uid = nobody;
    asNobody.gid = nobody;
    asNobody.mergeStderr = true;
    const struct
    {
        const char* destination;
        const char* lands;
    } copies[] = {
        // A folder it makes, then one it made before, then its own link.
        {"News/ad.mxf", "top/News/ad.mxf"},
        {"News/Late/ad.mxf", "top/News/Late/ad.mxf"},
        {"alias/ad.mxf", "elsewhere/ad.mxf"},
    };
    for (const auto& copy : copies)
    {
        SCOPED_TRACE(copy.destination);
        pvtest::ChildProcess helper({pvtest::TestProgramPath("copy_helper"), scene.src, scene.top,
                                     scene.top + "/" + copy.destination},
                                    asNobody);
        const std::string output = helper.ReadAll(30000);
        EXPECT_EQ(helper.Wait(30000), 0) << output;
        EXPECT_EQ(pvtest::ReadFile(dir.File(copy.lands)), "spot");
    }
    // Its folders and files are its own and readable by the accounts that read the top
    // folder, never writable by them.
    for (const char* made : {"top/News", "top/News/Late"})
    {
        struct stat st;
        ASSERT_EQ(lstat(dir.File(made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_uid, nobody) << made;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << made;
    }
    for (const char* file : {"top/News/ad.mxf", "top/News/Late/ad.mxf"})
    {
        struct stat st;
        ASSERT_EQ(lstat(dir.File(file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0644u) << file;
    }
}

TEST(Placement, AFileSystemThatShowsAnotherOwnerTakesNewFoldersWhereOnlyTrustedAccountsWrite)
{
    pvtest::TempDir dir;
    const std::string src = dir.File("src.mxf");
    pvtest::WriteFile(src, "spot");
    struct Case
    {
        const char* perms; // what the mount shows of every file and folder
        bool made;
    };
    // As the file system shows it, only its owner may write the top folder, or every account.
    for (const Case c : {Case{"0755", true}, Case{"0777", false}})
    {
        SCOPED_TRACE(c.perms);
        const std::string stored = dir.File(std::string("stored") + c.perms);
        const std::string top = dir.File(std::string("top") + c.perms);
        for (const std::string& folder : {stored, top})
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        pvtest::BindMount mount;
        std::string why;
        PVTEST_PEER_STARTED_OR_SKIP(mount.Start(stored, top,
                                                {"--force-user=nobody", "--force-group=nogroup",
                                                 std::string("--perms=") + c.perms},
                                                why),
                                    "bindfs", why);
        wxString err;
        const int result =
            pvCopyFileBelowTopFolder(W(src), W(top), W(top + "/News/Deep/ad.mxf"), err);
        if (c.made)
        {
            EXPECT_EQ(result, pvOK) << err;
            EXPECT_EQ(pvtest::ReadFile(stored + "/News/Deep/ad.mxf"), "spot");
            // Its folders serve on the owner it shows, never its links: whoever holds that
            // account could point one anywhere.
            const std::string elsewhere = dir.File(std::string("elsewhere") + c.perms);
            ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
            ASSERT_EQ(symlink(elsewhere.c_str(), (stored + "/Linked").c_str()), 0);
            err.clear();
            EXPECT_EQ(pvCopyFileBelowTopFolder(W(src), W(top), W(top + "/Linked/ad.mxf"), err),
                      pvERROR);
            EXPECT_NE(err.Find("a symbolic link whose owner is not root"), wxNOT_FOUND) << err;
            EXPECT_TRUE(pvtest::FolderNames(elsewhere).empty());
        }
        else
        {
            EXPECT_EQ(result, pvERROR);
            EXPECT_EQ(err, "Could not create destination directory: Failed to make directory " +
                               W(top + "/News") +
                               " : the folder being made shows the owner nobody and the mode "
                               "0777 instead of this process's own; another account may have put "
                               "it in its place, or the file system shows its own owner and mode "
                               "in place of the real ones; it was left as it is");
            struct stat st;
            EXPECT_NE(lstat((stored + "/News").c_str(), &st), 0);
        }
    }
}

TEST(Placement, AnOpenedFolderTakesCopiesAndGivesUpOnlyTheProcesssOwnRegularFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another account's file needs root";
    const Scene scene(01777);
    const std::string& top = scene.top;
    const std::string folder = top + "/a/b";
    pvPlacementFolder placement;
    wxString err;
    ASSERT_EQ(placement.Open(W(top), W(folder), err), pvOK) << err;
    ASSERT_EQ(placement.Place(W(scene.src), "ad.mxf", err), pvOK) << err;
    EXPECT_EQ(placement.PathOf("ad.mxf"), W(folder + "/ad.mxf"));
    EXPECT_EQ(pvtest::ReadFile(folder + "/ad.mxf"), "spot");

    pvtest::WriteFile(folder + "/others.mxf", "another account's");
    ASSERT_EQ(chown((folder + "/others.mxf").c_str(), nobody, nobody), 0);
    pvtest::WriteFile(scene.dir.File("outside.mxf"), "root's, elsewhere");
    ASSERT_EQ(symlink(scene.dir.File("outside.mxf").c_str(), (folder + "/link.mxf").c_str()), 0);
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
    const struct
    {
        const char* name;
        int error; // 0: removed
    } cases[] = {{"others.mxf", EPERM}, {"link.mxf", EINVAL}, {"sub", EINVAL}, {"ad.mxf", 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        errno = 0;
        const int result = placement.Remove(c.name, err);
        EXPECT_EQ(result, c.error == 0 ? pvOK : pvERROR);
        if (c.error != 0)
        {
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(err, "Failed to remove " + W(folder + "/" + c.name));
        }
    }
    EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"link.mxf", "others.mxf", "sub"}));
    EXPECT_EQ(pvtest::ReadFile(scene.dir.File("outside.mxf")), "root's, elsewhere");
}
