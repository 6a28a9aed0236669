#include "platform/TempFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/BindMount.h"
#include "fixtures/TmpfsMount.h"
#include "platform/FileNames.h"
#include "platform/SystemError.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace
{
// What lstat tells of an entry (a link's own), for a test that it was left as it was.
struct EntryState
{
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    mode_t mode = 0;
    std::string target;

    bool operator==(const EntryState& o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && uid == o.uid &&
               mode == o.mode && target == o.target;
    }
};

EntryState StateOf(const std::string& path)
{
    EntryState state;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return state;
    state = {true, st.st_dev, st.st_ino, st.st_uid, st.st_mode, ""};
    if (S_ISLNK(st.st_mode))
    {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof(target));
        state.target = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    return state;
}

// A folder the process owns that no other account may enter or write.
void ExpectPrivateFolder(const std::string& path)
{
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, geteuid()) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
}

std::string OwnName()
{
    return "palvane-" + std::to_string(geteuid());
}
} // namespace

namespace
{
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// What pvSysGetOwnTempFolder chose for a temporary folder and a data folder.
struct TempChoice
{
    int code = 0;
    std::string folder;
    pvSysTempFolderFault base;
    pvSysTempFolderFault data;
};

TempChoice ChooseTempFolder(const std::string& base, const std::string& data)
{
    TempChoice choice;
    wxString folder;
    choice.code =
        pvSysGetOwnTempFolder(base, wxString::FromUTF8(data), folder, choice.base, choice.data);
    choice.folder = folder.utf8_string();
    return choice;
}

void MakeFolder(const std::string& path, mode_t mode, uid_t owner = 0, gid_t group = 0)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

const char* const replaceable = ", so another account could replace what the service keeps there";

// The folder pvSysGetOwnTempFolderA hands out, "" for none.
std::string CrashFolder()
{
    char bytes[PV_SYS_MAX_PATH];
    const size_t length = pvSysGetOwnTempFolderA(bytes, sizeof(bytes));
    return length > 0 && length < sizeof(bytes) ? std::string(bytes) : std::string();
}
} // namespace

TEST(TempFolder, TempPathEndsWithSlashAndReportsRoom)
{
    pvtest::TempDir dir;
    pvtest::EnvGuard tmp("TMPDIR", dir.Path());
    wxString out;
    const size_t length = pvSysGetTempPath(out, PV_SYS_MAX_PATH);
    EXPECT_EQ(out, wxString::FromUTF8(dir.Path() + "/"));
    EXPECT_EQ(length, out.length());
    EXPECT_EQ(pvSysTempPathBytes(), dir.Path() + "/");

    // Too small: the room needed comes back and nothing is written.
    wxString small = "kept";
    EXPECT_EQ(pvSysGetTempPath(small, 4), length + 1);
    EXPECT_EQ(small, "kept");

    pvtest::EnvGuard none("TMPDIR", std::nullopt);
    EXPECT_EQ(pvSysGetTempPath(out, PV_SYS_MAX_PATH), 5u);
    EXPECT_EQ(out, "/tmp/");
    pvtest::EnvGuard bytes("TMPDIR", "/tmp/\xff");
    EXPECT_EQ(pvSysGetTempPath(out, PV_SYS_MAX_PATH), 0u);
    EXPECT_EQ(pvSysTempPathBytes(), "/tmp/\xff/");
}

// The crash handler's folder is the folder chosen last, and none once a choice found none: it
// never falls back to the temporary folder as named.
TEST(TempFolder, CrashReportsGoOnlyToTheFolderChosen)
{
    pvtest::TempDir dir;
    pvtest::TempDir data;
    ASSERT_EQ(ChooseTempFolder(dir.Path(), data.Path()).code, 0);
    EXPECT_EQ(CrashFolder(), dir.Path() + "/");
    char small[4];
    EXPECT_EQ(pvSysGetOwnTempFolderA(small, sizeof(small)), dir.Path().size() + 2);

    EXPECT_NE(ChooseTempFolder(dir.File("missing"), data.File("missing")).code, 0);
    EXPECT_EQ(CrashFolder(), "");
    EXPECT_EQ(std::string(pvSysNoOwnTempFolderWhy()),
              "no temporary folder of the process's own can be had (the log says why)");
}

// The process keeps its temporary files in the temporary folder only where no other account
// can change the way to it: there itself when no other account may write it, in a private
// folder of its own where every account may write it under the sticky bit. Anywhere else they
// go to a private folder in the data folder, and why is told; nothing is made on the way not
// taken. The crash handler's folder follows the choice.
TEST(TempFolder, OwnTempFolderIsUsedOnlyOnAWayNoOtherAccountCanChange)
{
    enum Where
    {
        Itself,
        Own,
        Data,
    };
    struct Case
    {
        const char* what;
        // Makes the temporary folder below the test's folder and returns it.
        std::function<std::string(const pvtest::TempDir& dir)> make;
        Where where;
        // The reason, "@" standing for the test's folder.
        std::string why;
    };
    const auto folder = [](mode_t mode, uid_t owner = 0, gid_t group = 0)
    {
        return [=](const pvtest::TempDir& dir)
        {
            MakeFolder(dir.File("t"), mode, owner, group);
            return dir.File("t");
        };
    };
    const auto below = [](mode_t mode, uid_t owner)
    {
        return [=](const pvtest::TempDir& dir)
        {
            MakeFolder(dir.File("w"), mode, owner);
            MakeFolder(dir.File("w/t"), 0700);
            return dir.File("w/t");
        };
    };
    const auto through = [](uid_t owner)
    {
        return [=](const pvtest::TempDir& dir)
        {
            MakeFolder(dir.File("t"), 0700);
            EXPECT_EQ(symlink(dir.File("t").c_str(), dir.File("l").c_str()), 0);
            EXPECT_EQ(lchown(dir.File("l").c_str(), owner, owner), 0);
            return dir.File("l");
        };
    };
    // Root's link in a folder another account may write: moved there by that account (from
    // a folder it may write), it would send the files wherever root once pointed it.
    const auto throughLinkIn = [](mode_t mode, gid_t group)
    {
        return [=](const pvtest::TempDir& dir)
        {
            MakeFolder(dir.File("t"), 0700);
            MakeFolder(dir.File("s"), mode, 0, group);
            EXPECT_EQ(symlink(dir.File("t").c_str(), dir.File("s/l").c_str()), 0);
            return dir.File("s/l");
        };
    };
    const std::string linkMoved = "the way to it passes through the symbolic link @/s/l, which "
                                  "stands in a folder another account may write";
    const std::string nobodyShown =
        "shows the owner nobody, neither root nor this process's account";
    const Case cases[] = {
        {"private", folder(0700), Itself, ""},
        {"readable by all", folder(0755), Itself, ""},
        {"every account may write it, sticky", folder(01777), Own, ""},
        {"its group may write it, sticky", folder(01775, 0, nogroup), Own, ""},
        {"through root's link", through(0), Itself, ""},
        {"every account may write it", folder(0777), Data,
         std::string("every account may write it and it has no sticky bit") + replaceable},
        {"its group may write it", folder(0775, 0, nogroup), Data,
         std::string("its group may write it and it has no sticky bit") + replaceable},
        {"another account's", folder(0755, nobody), Data, "it " + nobodyShown + replaceable},
        {"another account's, sticky", folder(01777, nobody), Data,
         "it " + nobodyShown + replaceable},
        {"a folder on the way every account may write", below(0777, 0), Data,
         std::string("the way to it passes through @/w, which every account may write and which "
                     "has no sticky bit") +
             replaceable},
        {"a folder on the way of another account", below(0755, nobody), Data,
         "the way to it passes through @/w, which " + nobodyShown + replaceable},
        {"through another account's link", through(nobody), Data,
         "the way to it passes through the symbolic link @/l, which " + nobodyShown + replaceable},
        {"through root's link in a folder every account may write, sticky", throughLinkIn(01777, 0),
         Data, linkMoved + replaceable},
        {"through root's link in a folder its group may write, sticky",
         throughLinkIn(03775, nogroup), Data, linkMoved + replaceable},
        {"missing", [](const pvtest::TempDir& dir) { return dir.File("t"); }, Data,
         "it is missing"},
        {"a file",
         [](const pvtest::TempDir& dir)
         {
             pvtest::WriteFile(dir.File("t"), "x");
             return dir.File("t");
         },
         Data, "it is not a folder"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        pvtest::TempDir dir;
        pvtest::TempDir data;
        const std::string base = c.make(dir);
        const std::vector<std::string> before =
            pvtest::FolderNames(c.where == Data ? dir.Path() : base);
        const mode_t umaskBefore = umask(0277);
        const TempChoice choice = ChooseTempFolder(base, data.Path());
        umask(umaskBefore);
        ASSERT_EQ(choice.code, 0) << choice.base.why;
        const std::string own = base + "/" + OwnName();
        switch (c.where)
        {
        case Itself:
            EXPECT_EQ(choice.folder, base + "/");
            EXPECT_TRUE(pvtest::FolderNames(base).empty());
            break;
        case Own:
            EXPECT_EQ(choice.folder, own + "/");
            ExpectPrivateFolder(own);
            break;
        case Data:
            EXPECT_EQ(choice.folder, data.File("temp/"));
            ExpectPrivateFolder(data.File("temp"));
            EXPECT_EQ(pvtest::FolderNames(dir.Path()), before);
            break;
        }
        std::string why = c.why;
        if (const size_t at = why.find('@'); at != std::string::npos)
            why.replace(at, 1, dir.Path());
        EXPECT_EQ(choice.base.why.utf8_string(), why);
        EXPECT_EQ(choice.base.path.utf8_string(), why.empty() ? "" : base + "/");

        // The same on the next call, which the crash handler's folder follows.
        EXPECT_EQ(ChooseTempFolder(base, data.Path()).folder, choice.folder);
        EXPECT_EQ(CrashFolder(), choice.folder);
    }
}

// Whatever holds the name of the process's folder in a folder every account may write is left
// exactly as it is: a private folder of the process's own that an earlier start made beside it
// is used again (its files are still there), else the data folder's. No folder is made beside
// it.
TEST(TempFolder, OwnTempFolderLeavesWhatHoldsItsNameAndUsesAnEarlierOneOfItsOwn)
{
    pvtest::TempDir outside;
    ASSERT_EQ(chmod(outside.Path().c_str(), 0700), 0);
    struct Case
    {
        const char* what;
        std::function<void(const std::string& name)> plant;
    };
    const Case cases[] = {
        {"another account's folder",
         [](const std::string& name) { MakeFolder(name, 0700, nobody, nogroup); }},
        {"a link to a private folder",
         [&](const std::string& name)
         {
             ASSERT_EQ(symlink(outside.Path().c_str(), name.c_str()), 0);
             ASSERT_EQ(lchown(name.c_str(), nobody, nogroup), 0);
         }},
        {"a file", [](const std::string& name) { pvtest::WriteFile(name, "x"); }},
        {"a folder of ours others may enter",
         [](const std::string& name) { MakeFolder(name, 0755); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        pvtest::TempDir dir;
        pvtest::TempDir data;
        ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);
        const std::string held = dir.File(OwnName());
        c.plant(held);
        const EntryState before = StateOf(held);
        // Not the process's own private folders: another account's, and one others may enter.
        MakeFolder(dir.File(OwnName() + "-AAAAAAAAAA"), 0700, nobody, nogroup);
        MakeFolder(dir.File(OwnName() + "-BBBBBBBBBB"), 0750);
        const std::vector<std::string> names = pvtest::FolderNames(dir.Path());

        TempChoice choice = ChooseTempFolder(dir.Path(), data.Path());
        ASSERT_EQ(choice.code, 0);
        EXPECT_EQ(choice.folder, data.File("temp/"));
        EXPECT_EQ(choice.base.path.utf8_string(), held);
        EXPECT_EQ(choice.base.why, "it is not a private folder of this account (another "
                                   "account's, a link or a file), which is left as it is");
        EXPECT_EQ(pvtest::FolderNames(dir.Path()), names);

        // An earlier start's folder, with the download it kept, is found and used again.
        const std::string earlier = dir.File(OwnName() + "-CCCCCCCCCC");
        MakeFolder(earlier, 0700);
        pvtest::WriteFile(earlier + "/palvane_download_kept", "spot");
        choice = ChooseTempFolder(dir.Path(), data.Path());
        ASSERT_EQ(choice.code, 0);
        EXPECT_EQ(choice.folder, earlier + "/");
        EXPECT_EQ(choice.base.path.utf8_string(), held);
        EXPECT_EQ(pvtest::ReadFile(choice.folder + "palvane_download_kept"), "spot");
        EXPECT_TRUE(StateOf(held) == before);
        EXPECT_TRUE(pvtest::FolderNames(outside.Path()).empty());

        // Gone, it is not made again.
        ASSERT_EQ(system(("rm -rf '" + earlier + "'").c_str()), 0);
        EXPECT_EQ(ChooseTempFolder(dir.Path(), data.Path()).folder, data.File("temp/"));
        EXPECT_EQ(pvtest::FolderNames(dir.Path()), names);
    }
}

// A temporary folder that is safe but cannot serve falls back to the data folder's, saying why:
// one that takes no file, a path longer than the callers take, a name that is not UTF-8 or
// that holds a control character (each log line naming a download there would carry it).
TEST(TempFolder, AFolderThatCannotServeFallsBackWithAReason)
{
    pvtest::TempDir dir;
    const std::string longest = dir.File(std::string(200, 'a'));
    MakeFolder(longest, 0700);
    const std::string tooLong = longest + "/" + std::string(330 - longest.size() - 1, 'b');
    MakeFolder(tooLong, 0700);
    const std::string notUtf8 = dir.File("\xff\xfe");
    MakeFolder(notUtf8, 0700);
    const std::string lineBreak = dir.File("a\nb");
    MakeFolder(lineBreak, 0700);
    struct Case
    {
        std::string base;
        std::string shown;
        std::string why;
    };
    const Case cases[] = {
        {"/proc/self", "/proc/self/",
         "it is not a folder the service can write: " + pvSysErrorWords(EPERM).utf8_string()},
        {tooLong, tooLong + "/", "its path is longer than 259 bytes"},
        {notUtf8, dir.File("\\xFF\\xFE/"), "its name is not UTF-8"},
        {lineBreak, dir.File("a\\x0Ab/"), "its name holds a control character"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        pvtest::TempDir data;
        const TempChoice choice = ChooseTempFolder(c.base, data.Path());
        ASSERT_EQ(choice.code, 0) << choice.data.why;
        EXPECT_EQ(choice.folder, data.File("temp/"));
        EXPECT_EQ(choice.base.path.utf8_string(), c.shown);
        EXPECT_EQ(choice.base.why.utf8_string(), c.why);
        EXPECT_EQ(CrashFolder(), data.File("temp/"));
    }
    EXPECT_TRUE(pvtest::FolderNames(tooLong).empty());
    EXPECT_TRUE(pvtest::FolderNames(notUtf8).empty());
    EXPECT_TRUE(pvtest::FolderNames(lineBreak).empty());
}

// A temporary folder on a file system whose inodes ran out is named for what it is, and the
// data folder's takes its place.
TEST(TempFolder, ATemporaryFolderOutOfInodesIsNamedSo)
{
    pvtest::TempDir dir;
    const std::string base = dir.File("small");
    MakeFolder(base, 0700);
    pvtest::TmpfsMount tmpfs;
    std::string why;
    const auto mounted = tmpfs.Start(base, "nr_inodes=16,mode=0700", why);
    if (mounted == pvtest::PeerServer::StartResult::Unavailable)
        GTEST_SKIP() << why;
    ASSERT_EQ(mounted, pvtest::PeerServer::StartResult::Started) << why;
    // Files until no inode is left.
    for (int n = 0; n < 100; ++n)
    {
        const int fd = open((base + "/f" + std::to_string(n)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        close(fd);
    }
    pvtest::TempDir data;
    const TempChoice choice = ChooseTempFolder(base, data.Path());
    ASSERT_EQ(choice.code, 0) << choice.data.why;
    EXPECT_EQ(choice.folder, data.File("temp/"));
    EXPECT_EQ(choice.base.path.utf8_string(), base + "/");
    EXPECT_EQ(choice.base.why.utf8_string(),
              "it has no free inode for a new file: " + pvSysErrorWords(ENOSPC).utf8_string());
}

// Where neither the temporary folder nor the data folder can be trusted, no folder is given,
// both reasons are told and nothing is made in either.
TEST(TempFolder, OwnTempFolderFailsWhereNoFolderIsSafe)
{
    pvtest::TempDir dir;
    MakeFolder(dir.File("t"), 0777);
    struct Case
    {
        const char* what;
        std::function<std::string()> data;
        int code;
        std::string why;
    };
    const Case cases[] = {
        {"every account may write the data folder",
         [&]
         {
             MakeFolder(dir.File("d1"), 0777);
             return dir.File("d1");
         },
         EACCES, std::string("every account may write it and it has no sticky bit") + replaceable},
        {"another account holds its folder",
         [&]
         {
             MakeFolder(dir.File("d2"), 0700);
             MakeFolder(dir.File("d2/temp"), 0700, nobody);
             return dir.File("d2");
         },
         EEXIST,
         "it is not a private folder of this account (another account's, a link or a file), "
         "which is left as it is"},
        {"missing data folder", [&] { return dir.File("d3"); }, ENOENT, "it is missing"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string data = c.data();
        const std::vector<std::string> names = pvtest::FolderNames(dir.Path());
        const TempChoice choice = ChooseTempFolder(dir.File("t"), data);
        EXPECT_EQ(choice.code, c.code);
        EXPECT_TRUE(choice.folder.empty());
        EXPECT_EQ(choice.base.path.utf8_string(), dir.File("t/"));
        EXPECT_EQ(choice.data.why.utf8_string(), c.why);
        EXPECT_TRUE(pvtest::FolderNames(dir.File("t")).empty());
        EXPECT_EQ(pvtest::FolderNames(dir.Path()), names);
    }
}

// Another account that renames what appears in a folder it may write the moment it appears
// (inotify tells it when) never gets the process's temporary folder: none is made where it
// could, so what the process later writes by the folder's path lands in its own folder.
TEST(TempFolder, OwnTempFolderIsNeverWhereAnotherAccountCanRenameIt)
{
    struct Case
    {
        const char* what;
        mode_t mode;
        uid_t owner;
        gid_t group;
        // The temporary folder below the shared one; empty for the shared one itself.
        const char* below;
    };
    const Case cases[] = {
        {"root's folder every account may write, without the sticky bit", 0777, 0, 0, ""},
        {"another account's folder every account may write", 01777, nobody, nogroup, ""},
        {"a folder its group may write", 0775, 0, nogroup, ""},
        {"a temporary folder not made yet in a folder every account may write", 01777, 0, 0, "t"},
    };
    const std::string squatter = pvtest::TestProgramPath("squatter");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        pvtest::TempDir dir;
        pvtest::TempDir data;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        const std::string shared = dir.File("shared");
        MakeFolder(shared, c.mode, c.owner, c.group);
        const std::string base = *c.below ? shared + "/" + c.below : shared;
        pvtest::ChildProcess::Options options;
        options.uid = nobody;
        options.gid = nogroup;
        pvtest::ChildProcess other({squatter, shared, *c.below ? c.below : "palvane-"}, options);
        std::string line;
        ASSERT_TRUE(other.ReadLine(line, 10000));
        ASSERT_EQ(line, "ready");

        const TempChoice choice = ChooseTempFolder(base, data.Path());
        ASSERT_EQ(choice.code, 0);
        // What the other account did with anything the call made, if it made anything.
        other.ReadLine(line, 500);
        pvtest::WriteFile(choice.folder + "palvane_download_x", "spot");
        ExpectPrivateFolder(choice.folder.substr(0, choice.folder.size() - 1));
        EXPECT_EQ(choice.folder, data.File("temp/"));
        EXPECT_TRUE(pvtest::FolderNames(shared).empty());
    }
}

// A file system that shows an owner and bits of its own (as CIFS with uid= or NFS with root
// squashing do) mounted by root in a folder no other account may write: the owner its root
// shows is the file system's, trusted on it as long as it shows no write for every account or
// a group, there or on the folder below. Mounted in a folder every account may write, or an
// entry on it that shows another owner, it is another account's as before. Where the folder is
// refused, nothing is made there and the files go to the data folder.
TEST(TempFolder, OwnTempFolderOnAFileSystemThatShowsAnOwnerOfItsOwn)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> options;
        mode_t above;         // the mode of the folder the mount stands in
        const char* below;    // the temporary folder below the mount ("" for its root)
        std::string why;      // "" when it is used
        mode_t stored = 0755; // the mode of the folder behind the mount
        // `below` is a link on the mount to a folder of root's outside it.
        bool link = false;
    };
    const std::vector<std::string> nobodys = {"--force-user=nobody", "--force-group=nogroup"};
    const auto with = [&nobodys](const char* perms)
    {
        std::vector<std::string> options = nobodys;
        options.push_back(std::string("--perms=") + perms);
        return options;
    };
    const std::string fileSystems = " file system shows it (the owner nobody, that file "
                                    "system's own)";
    const Case cases[] = {
        {"its root, 0755", with("0755"), 0700, "", ""},
        {"its root, 0750", with("0750"), 0755, "", ""},
        {"a folder of root's on it", with("0755"), 0700, "t", ""},
        {"its root, 0777", with("0777"), 0700, "",
         "every account may write it, as its" + fileSystems + replaceable},
        {"its root, 1777", with("a+w"), 0700, "",
         "every account may write it, as its" + fileSystems + replaceable, 01755},
        {"its root, 0775", with("0775"), 0700, "",
         "its group may write it, as its" + fileSystems + replaceable},
        {"a folder below its root, 0777", with("0777"), 0700, "t",
         "the way to it passes through @, which every account may write, as its" + fileSystems +
             replaceable},
        {"mounted in a folder every account may write", with("0755"), 01777, "",
         std::string("it shows the owner nobody, neither root nor this process's account") +
             replaceable},
        {"another owner than its root's",
         {"--map=root/nobody"},
         0700,
         "t",
         std::string("it shows the owner daemon, neither root nor this process's account") +
             replaceable},
        // What its root shows is trusted for its folders, never for a link: whoever holds that
        // account could point it anywhere.
        {"a link on it", with("0755"), 0700, "t",
         "the way to it passes through the symbolic link @/t, which stands on a file system "
         "that shows the owner nobody of its own; no link is followed there, since whoever "
         "holds nobody on this machine could point it anywhere",
         0755, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        pvtest::TempDir dir;
        pvtest::TempDir data;
        const std::string stored = dir.File("stored");
        const std::string above = dir.File("above");
        const std::string shown = above + "/shown";
        MakeFolder(stored, c.stored);
        MakeFolder(above, c.above);
        MakeFolder(shown, 0755);
        const std::string rootsOwn = dir.File("roots");
        MakeFolder(rootsOwn, 0755);
        if (c.link)
            ASSERT_EQ(0, symlink(rootsOwn.c_str(), (stored + "/" + c.below).c_str()));
        else if (*c.below)
            MakeFolder(stored + "/" + c.below, 0755, c.options.size() == 1 ? 1 : 0);
        pvtest::BindMount mount;
        std::string why;
        PVTEST_PEER_STARTED_OR_SKIP(mount.Start(stored, shown, c.options, why), "bindfs", why);
        const std::string base = *c.below ? shown + "/" + c.below : shown;
        const std::vector<std::string> before = pvtest::FolderNames(base);
        const TempChoice choice = ChooseTempFolder(base, data.Path());
        ASSERT_EQ(choice.code, 0) << choice.data.why;
        std::string expected = c.why;
        if (const size_t at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, shown);
        EXPECT_EQ(choice.base.why.utf8_string(), expected);
        EXPECT_EQ(choice.folder, expected.empty() ? base + "/" : data.File("temp/"));
        EXPECT_EQ(pvtest::FolderNames(base), before);
        EXPECT_TRUE(pvtest::FolderNames(rootsOwn).empty());
    }

    // The data folder's own on such a file system serves where the temporary folder cannot.
    pvtest::TempDir dir;
    const std::string stored = dir.File("stored");
    const std::string shown = dir.File("shown");
    MakeFolder(stored, 0755);
    MakeFolder(shown, 0755);
    pvtest::BindMount mount;
    std::string why;
    PVTEST_PEER_STARTED_OR_SKIP(mount.Start(stored, shown, with("0750"), why), "bindfs", why);
    const TempChoice choice = ChooseTempFolder(dir.File("missing"), shown);
    ASSERT_EQ(choice.code, 0) << choice.data.why;
    EXPECT_EQ(choice.folder, shown + "/temp/");
    EXPECT_EQ(pvtest::FolderNames(stored), std::vector<std::string>{"temp"});

    // What the service writes there shows that owner: the sweep finds its downloads and the
    // shell its reports, never a link or a file of two names.
    const std::string temp = shown + "/temp/";
    pvtest::WriteFile(temp + "palvane_download_old.mxf", "old download");
    pvtest::WriteFile(temp + "CrD0000cafe.tmp", "report");
    ASSERT_EQ(symlink("CrD0000cafe.tmp", (temp + "palvane_download_link.mxf").c_str()), 0);
    ASSERT_EQ(link((temp + "CrD0000cafe.tmp").c_str(), (temp + "palvane_download_two").c_str()), 0);
    pvSysHeldFolder held;
    ASSERT_EQ(pvSysOpenOwnTempFolder(wxString::FromUTF8(temp), held), 0);
    wxArrayString files;
    ASSERT_EQ(pvSysListOwnTempFiles(held, "palvane_download_", files), 0);
    EXPECT_EQ(std::vector<wxString>(files.begin(), files.end()),
              std::vector<wxString>{"palvane_download_old.mxf"});
    std::string report;
    EXPECT_EQ(
        pvSysReadOwnTempFile(wxString::FromUTF8(temp + "palvane_download_old.mxf"), 100, report),
        0);
    EXPECT_EQ(report, "old download");
    EXPECT_EQ(pvSysReadOwnTempFile(wxString::FromUTF8(temp + "palvane_download_two"), 100, report),
              EPERM);
    EXPECT_EQ(pvSysRemoveOwnTempFile(wxString::FromUTF8(temp + "palvane_download_old.mxf")), 0);
    EXPECT_NE(access((stored + "/temp/palvane_download_old.mxf").c_str(), F_OK), 0);
}
