/*
 * Tests the library's SMB share layer, first without a server and then against a Samba server
 * started for each test. The server-free tests cover error and drive-type names, UNC parsing and
 * turning a statvfs answer from libsmbclient into a byte count. The server tests cover connecting,
 * copying, clearing stale temporaries, making folders and reading free space. The SambaShare
 * fixture starts smbd, points the library at its port through PALVANE_SMB_PORT and disconnects in
 * TearDown, so each TEST_F starts unconnected and must call Connect before it works on the share.
 * Two helpers read free space two ways so they can be compared: statvfs on the served folder, and
 * the number the library states when it refuses a file.
 */
#include "network/ShareConnect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/SambaServer.h"
#include "platform/SmbClient.h"
#include "support/TestSupport.h"
#include "utilities/File.h"
#include "utilities/Placement.h"

namespace
{
using pvtest::FolderNames;
using pvtest::W;

// A running smbd for each test, reached through PALVANE_SMB_PORT.
class SambaShare : public ::testing::Test
{
protected:
    // Skips the test with the reason Start gave when smbd cannot run; m_root is set last, so after
    // a skip it stays empty and TearDown tries no disconnect.
    void SetUp() override
    {
        std::string why;
        PVTEST_PEER_STARTED_OR_SKIP(m_server.Start(why), "Samba", why);
        // Held in the fixture so the library keeps seeing the server's port for the whole test.
        m_port =
            std::make_unique<pvtest::EnvGuard>("PALVANE_SMB_PORT", std::to_string(m_server.Port()));
        m_root = W(m_server.UncRoot());
    }

    // The disconnect's result and message are ignored, since the test has already passed or failed
    // by now.
    void TearDown() override
    {
        wxString err;
        if (!m_root.empty())
            pvDisconnectServerForPath(m_root, err);
    }

    // Connects through a folder one level below the share root, with the server's user, the given
    // password and an optional domain. Returns the library's code: 0 on success, EACCES for a
    // refused logon, as the tests below expect.
    int Connect(const wxString& password, wxString& err, const wxString& domain = "")
    {
        return pvEnsureSMBConnectionForPath(m_root + "\\spots", domain, W(m_server.User()),
                                            password, err);
    }

    // Started afresh for each test by SetUp.
    pvtest::SambaServer m_server;
    std::unique_ptr<pvtest::EnvGuard> m_port;
    wxString m_root;
};

// The bytes free for users on the file system of the folder that smbd serves: what the server
// reads for its own answer.
uint64_t ServerFreeBytes(const std::string& folder)
{
    // f_bavail counts the blocks free to unprivileged users in f_frsize units, so 1000 blocks of
    // 4096 bytes give 4096000. A failed statvfs yields 0, which the free-space test rejects with
    // ASSERT_GT.
    struct statvfs st
    {
    };
    if (statvfs(folder.c_str(), &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The free bytes that the library reads at `path`, as its refusal of an impossibly large file
// states them.
bool LibraryFreeBytes(const wxString& path, uint64_t& bytes)
{
    // Asking for the largest wxFileOffset makes the library refuse, and its refusal message
    // carries the free bytes. A success means there is no message to read, so the helper returns
    // false.
    wxString err;
    if (pvHasEnoughDiskSpace(path, std::numeric_limits<wxFileOffset>::max(), err))
        return false;
    wxString rest;
    unsigned long long value = 0;
    // The number is the text after "Free=" up to the first space. A different prefix or a
    // non-numeric value returns false and leaves bytes unchanged.
    if (!err.StartsWith("Not enough space on disk in " + path + ": Free=", &rest) ||
        !rest.BeforeFirst(' ').ToULongLong(&value))
        return false;
    bytes = value;
    return true;
}
} // namespace

// Each errno value maps to a Windows-style short name. Codes without a name, such as ENOSPC and
// 99999, fall back to the code in parentheses followed by the system's text for it.
TEST(ShareConnect, ShortErrorNames)
{
    struct Case
    {
        unsigned long code;
        wxString text;
    };
    const std::vector<Case> cases = {
        {ENOENT, "FILE_NOT_FOUND"},
        {ENOTDIR, "PATH_NOT_FOUND"},
        {EACCES, "ACCESS_DENIED"},
        {ECONNREFUSED, "BAD_NETPATH: network path not found"},
        {ECONNRESET, "NETNAME_DELETED: share/session dropped"},
        {EPERM, "NETWORK_ACCESS_DENIED"},
        {ENODEV, "BAD_NET_NAME: share not found"},
        {EINVAL, "INVALID_PARAMETER"},
        {ETIMEDOUT, "TIMEOUT"},
        {ENETUNREACH, "NETWORK_UNREACHABLE"},
        {ENOSPC, "(28) No space left on device"},
        {99999, "(99999) Unknown error 99999"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WinErrShortMsg(c.code), c.text) << c.code;

    const std::vector<wxString> drives = {"DRIVE_UNKNOWN", "DRIVE_NO_ROOT_DIR", "DRIVE_REMOVABLE",
                                          "DRIVE_FIXED",   "DRIVE_REMOTE",      "DRIVE_CDROM",
                                          "DRIVE_RAMDISK"};
    // The index is the drive type number, so the vector's order must follow the numbering from 0
    // to 6. Any other number, as 9 shows, becomes "DRIVE_" plus the number.
    for (unsigned type = 0; type < drives.size(); ++type)
        EXPECT_EQ(DriveTypeToStr(type), drives[type]);
    EXPECT_EQ(DriveTypeToStr(9), "DRIVE_9");
}

TEST(ShareConnect, ParsesUncPaths)
{
    struct Case
    {
        wxString path;
        bool ok;
        wxString server;
        wxString share;
    };
    const std::vector<Case> cases = {
        {"\\\\srv\\spots\\a\\b", true, "srv", "spots"},
        {"\\\\srv\\spots", true, "srv", "spots"},
        {"//srv/spots/a", true, "srv", "spots"},
        {"\\\\?\\UNC\\srv\\spots\\a", true, "srv", "spots"},
        {"\\\\srv", false, "", ""},
        {"\\\\srv\\", false, "", ""},
        {"\\\\\\spots", false, "", ""},
        {"/srv/spots", false, "", ""},
        {"C:\\spots", false, "", ""},
    };
    for (const Case& c : cases)
    {
        wxString server;
        wxString share;
        EXPECT_EQ(ParseUNC(c.path, server, share), c.ok) << c.path;
        EXPECT_EQ(server, c.server) << c.path;
        EXPECT_EQ(share, c.share) << c.path;
    }
    // FullShare joins a server and share back into the backslash form.
    EXPECT_EQ(FullShare("srv", "spots"), "\\\\srv\\spots");
}

// A Windows-style share counts free space in units of f_bsize bytes per sector times f_frsize
// sectors: 512 × 8 = 4096, so 1000 units give 4096000. Without the flag, f_bsize alone is the
// unit. A zero in any factor used makes the answer unknown. A product beyond the signed range is
// clamped to INT64_MAX.
TEST(ShareConnect, FreeSpaceAnswersBecomeBytes)
{
    // The f_flag bit by which libsmbclient tells a share without UNIX extensions.
    const unsigned long windowsStyle = 1ul << 30;
    struct Case
    {
        const char* what;
        unsigned long flag;
        unsigned long bsize;
        unsigned long frsize;
        uint64_t available;
        bool known;
        uint64_t bytes;
    };
    const std::vector<Case> cases = {
        {"Samba, 1 KiB units", windowsStyle, 512, 2, 77425044, true, uint64_t(77425044) * 1024},
        {"Windows, 4 KiB clusters", windowsStyle, 512, 8, 1000, true, 4096000},
        {"UNIX extensions, 4 KiB blocks", 0, 4096, 0, 19303973, true, uint64_t(19303973) * 4096},
        {"nothing free", windowsStyle, 512, 8, 0, true, 0},
        {"more than a signed count holds", windowsStyle, 4096, 128, UINT64_MAX / 2, true,
         INT64_MAX},
        {"no size given", windowsStyle, 0, 0, 0, false, 0},
        {"no sectors per unit", windowsStyle, 512, 0, 1000, false, 0},
        {"no bytes per sector", windowsStyle, 0, 8, 1000, false, 0},
        {"UNIX extensions without a block size", 0, 0, 0, 1000, false, 0},
    };
    for (const Case& c : cases)
    {
        struct statvfs answer
        {
        };
        answer.f_flag = c.flag;
        answer.f_bsize = c.bsize;
        answer.f_frsize = c.frsize;
        answer.f_bavail = c.available;
        // The 12345 sentinel shows that an unknown answer leaves the output untouched.
        uint64_t bytes = 12345;
        EXPECT_EQ(pvSmbFreeBytes(answer, bytes), c.known) << c.what;
        EXPECT_EQ(bytes, c.known ? c.bytes : 12345) << c.what;
    }
}

// A local path, or an empty user name, needs no connection. Such a call returns 0 without touching
// err, and so does disconnecting a local path.
TEST(ShareConnect, LocalPathOrNoUserNeedsNoConnection)
{
    wxString err = "untouched";
    EXPECT_EQ(pvEnsureSMBConnectionForPath("/srv/spots", "", "user", "pw", err), 0);
    EXPECT_EQ(pvEnsureSMBConnectionForPath("\\\\127.0.0.1\\spots", "DOM", "", "pw", err), 0);
    EXPECT_EQ(pvDisconnectServerForPath("/srv/spots", err), 0);
    EXPECT_EQ(err, "untouched");
}

TEST_F(SambaShare, ConnectsAndRefusesWrongPassword)
{
    const wxString user = W(m_server.User());
    const wxString password = W(m_server.Password());
    wxString err;
    EXPECT_EQ(Connect(password, err), 0) << err;
    EXPECT_EQ(Connect(password, err, "PVTEST"), 0) << err;

    err.clear();
    EXPECT_EQ(Connect("wrong-secret", err), EACCES);
    EXPECT_EQ(err, "Access denied/logon failure opening " + m_root + " as " + user);
    EXPECT_EQ(Connect("wrong-secret", err, "PVTEST"), EACCES);
    EXPECT_EQ(err, "Access denied/logon failure opening " + m_root + " as PVTEST\\" + user);
    EXPECT_FALSE(err.Contains("wrong-secret"));

    // The good account stays in force after a refused one.
    pvtest::WriteFile(m_server.SharePath() + "/probe.txt", "x");
    // The file is written on the server's side and then seen through the share, proving the
    // earlier good connection still serves.
    EXPECT_TRUE(pvDoesFileExist(m_root + "\\probe.txt"));

    // A share the server lacks gives ENODEV, with the numeric code and provider in the message.
    EXPECT_EQ(pvEnsureSMBConnectionForPath("\\\\127.0.0.1\\noshare", "", user, password, err),
              ENODEV);
    EXPECT_EQ(err, "Failed to connect \\\\127.0.0.1\\noshare as " + user +
                       ": SMB: 19: share not found (provider: libsmbclient)");

    // Disconnecting through a path inside the share drops the server's connection, so a second
    // disconnect on the root gets ENOTCONN.
    EXPECT_EQ(pvDisconnectServerForPath(m_root + "\\x", err), 0);
    EXPECT_EQ(pvDisconnectServerForPath(m_root, err), ENOTCONN);
    EXPECT_EQ(err, "Disconnect failed for " + m_root +
                       ": SMB: 107: Transport endpoint is not connected (provider: libsmbclient)");
}

TEST_F(SambaShare, CopiesIntoFoldersOnTheShare)
{
    wxString err;
    ASSERT_EQ(Connect(W(m_server.Password()), err), 0) << err;
    pvtest::TempDir local;
    pvtest::WriteFile(local.File("spot one.mxf"), "first");

    // Both UNC forms; folders below the share root are made, the root itself is only probed.
    const wxString target = m_root + "\\spots\\2024 week\\spot one.mxf";
    EXPECT_EQ(pvCopyFileBelowTopFolder(W(local.File("spot one.mxf")), m_root, target, err), pvOK)
        << err;
    EXPECT_EQ(pvtest::ReadFile(m_server.SharePath() + "/spots/2024 week/spot one.mxf"), "first");
    EXPECT_TRUE(pvDoesFileExist(target));
    // "spots" is a folder made by the copy, and pvDoesFileExist reports it as no file.
    EXPECT_FALSE(pvDoesFileExist(m_root + "\\spots"));
    // 5 is the length of "first".
    EXPECT_EQ(pvGetFileLength(target), 5);

    const wxString slashed =
        "//127.0.0.1/" + W(m_server.ShareName()) + "/spots/2024 week/spot one.mxf";
    pvtest::WriteFile(local.File("spot one.mxf"), "second version");
    EXPECT_EQ(pvCopyFileBelowTopFolder(W(local.File("spot one.mxf")), m_root, slashed, err), pvOK)
        << err;
    EXPECT_EQ(pvtest::ReadFile(m_server.SharePath() + "/spots/2024 week/spot one.mxf"),
              "second version");
    // Overwriting through the slashed form leaves only the one file, and no temporary stays behind
    // beside it.
    EXPECT_EQ(FolderNames(m_server.SharePath() + "/spots/2024 week"),
              std::vector<std::string>{"spot one.mxf"});

    // A copy onto the share tells each piece it writes.
    std::string large(3 * 1024 * 1024 + 5, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i % 253);
    pvtest::WriteFile(local.File("large.mxf"), large);
    int told = 0;
    EXPECT_EQ(pvCopyFileBelowTopFolder(W(local.File("large.mxf")), m_root,
                                       m_root + "\\spots\\large.mxf", err, [&] { ++told; }),
              pvOK)
        << err;
    EXPECT_TRUE(pvtest::ReadFile(m_server.SharePath() + "/spots/large.mxf") == large);
    // The callback must run at least three times for this size.
    EXPECT_GE(told, 3);

    // A copy placed on the share is removed there.
    pvPlacementFolder folder;
    // The folder is given with a trailing backslash. The second Remove finds nothing and reports
    // the full path of the file it tried.
    ASSERT_EQ(folder.Open(m_root, m_root + "\\spots\\2024 week\\", err), pvOK) << err;
    EXPECT_EQ(folder.Remove("spot one.mxf", err), pvOK) << err;
    EXPECT_EQ(folder.Remove("spot one.mxf", err), pvERROR);
    EXPECT_EQ(err, "Failed to remove " + target);
    EXPECT_FALSE(pvDoesFileExist(target));

    // 2^62 bytes exceeds any real disk, so the check fails and states the free space.
    EXPECT_FALSE(pvHasEnoughDiskSpace(m_root, wxFileOffset(1) << 62, err));
    EXPECT_TRUE(err.StartsWith("Not enough space on disk in " + m_root + ": Free=")) << err;
}

// Temporaries with the copy prefix are planted with set ages. Only .tmp files named for another
// run, or for no run, and unchanged for over an hour are removed; this run's own, recent,
// future-dated and non-.tmp ones stay.
TEST_F(SambaShare, ACopyOnAShareRemovesOnlyOtherRunsTemporariesUnchangedForAnHour)
{
    wxString err;
    ASSERT_EQ(Connect(W(m_server.Password()), err), 0) << err;
    pvtest::TempDir local;
    pvtest::WriteFile(local.File("spot.mxf"), "spot");
    // The share's account owns the folder; what lies in it is put there directly.
    ASSERT_EQ(pvMakeDirectory(m_root + "\\spots", err), pvOK) << err;
    const std::string folder = m_server.SharePath() + "/spots";
    // Names, modification times relative to now, and whether they stay. Another station may be
    // writing its own temporary into the same folder: only one unchanged for an hour goes.
    struct Case
    {
        std::string name;
        time_t age;
        bool stays;
    };
    const std::vector<Case> cases = {
        {pvtest::U(pvRunTemporaryPrefix(".palvane_copy_")) + "AAAAAAAAAA.tmp", 3 * 86400, true},
        {".palvane_copy_OTHERRUN00_BBBBBBBBBB.tmp", 2 * 3600, false},
        {".palvane_copy_CCCCCCCCCC.tmp", 2 * 3600, false},
        {".palvane_copy_OTHERRUN00_DDDDDDDDDD.txt", 2 * 3600, true},
        {".palvane_copy_OTHERRUN00_EEEEEEEEEE.tmp", 1, true},
        {".palvane_copy_OTHERRUN00_FFFFFFFFFF.tmp", 50 * 60, true},
        {".palvane_copy_OTHERRUN00_GGGGGGGGGG.tmp", -86400, true},
    };
    std::vector<std::string> staying = {"spot.mxf", "target.txt"};
    for (const Case& c : cases)
    {
        const std::string path = folder + "/" + c.name;
        pvtest::WriteFile(path, "part of a copy");
        // Now minus the case's age; a negative age puts the time a day ahead. Both the access and
        // modification times are set to it.
        const timespec when = {time(nullptr) - c.age, 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
        if (c.stays)
            staying.push_back(c.name);
    }
    // A link of another run's name to an old file: only the link goes.
    pvtest::WriteFile(folder + "/target.txt", "not ours");
    const timespec old = {time(nullptr) - 2 * 3600, 0};
    const timespec times[2] = {old, old};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder + "/target.txt").c_str(), times, 0), 0);
    // The link's own name qualifies for removal, but the old file it points to is not a temporary
    // and must keep its content.
    ASSERT_EQ(symlink("target.txt", (folder + "/.palvane_copy_OTHERRUN00_LINK000000.tmp").c_str()),
              0);
    // Sorted so it can be compared with the folder listing from FolderNames.
    std::sort(staying.begin(), staying.end());

    EXPECT_EQ(pvCopyFileBelowTopFolder(W(local.File("spot.mxf")), m_root,
                                       m_root + "\\spots\\spot.mxf", err),
              pvOK)
        << err;

    EXPECT_EQ(FolderNames(folder), staying);
    EXPECT_EQ(pvtest::ReadFile(folder + "/spot.mxf"), "spot");
    EXPECT_EQ(pvtest::ReadFile(folder + "/target.txt"), "not ours");
}

// A top folder on a share that is not there is made with the destination's folders, and said
// once, the name in quotes; a delivery that finds it there says nothing.
static std::vector<wxString> f_topFoldersMade;
// Two copies go below the same missing top folder: the first makes it and fires the hook, while
// the second finds it and stays silent.
TEST_F(SambaShare, ATopFolderMadeOnAShareIsSaidOnce)
{
    wxString err;
    ASSERT_EQ(Connect(W(m_server.Password()), err), 0) << err;
    pvtest::TempDir local;
    pvtest::WriteFile(local.File("spot.mxf"), "spot");
    f_topFoldersMade.clear();
    // The hook writes to a file-scope vector because the callback has no captures.
    pvSetTopFolderMadeHook([](const wxString& notice) { f_topFoldersMade.push_back(notice); });
    const wxString top = m_root + "\\made top";
    for (const char* name : {"one.mxf", "two.mxf"})
        EXPECT_EQ(
            pvCopyFileBelowTopFolder(W(local.File("spot.mxf")), top, top + "\\A\\" + name, err),
            pvOK)
            << err;
    // Cleared so later tests do not push notices into the vector.
    pvSetTopFolderMadeHook(nullptr);
    EXPECT_EQ(pvtest::ReadFile(m_server.SharePath() + "/made top/A/two.mxf"), "spot");
    ASSERT_EQ(f_topFoldersMade.size(), 1u);
    // The notice quotes the top folder and names the setting it came from.
    EXPECT_TRUE(f_topFoldersMade[0].StartsWith("The top folder \"" + top +
                                               "\" (local_spot_folder) "
                                               "did not exist and was made."))
        << pvtest::U(f_topFoldersMade[0]);
}

TEST_F(SambaShare, FolderWalkStopsAtTheShareRoot)
{
    struct Case
    {
        wxString path;
        int result;
        wxString error;
    };
    const wxString missingShare = "\\\\127.0.0.1\\noshare";
    // Before Connect, a missing share is reported with its drive type and short error. The
    // existing share still counts as present, but refuses mkdir with errno 13.
    const std::vector<Case> anonymous = {
        {missingShare + "\\a", pvERROR,
         "Top-level UNC share not accessible: " + missingShare +
             " [GetDriveTypeW=DRIVE_NO_ROOT_DIR, BAD_NET_NAME: share not found]"},
        // Without the account the share refuses listing (taken as present) and folders.
        {m_root + "\\a", pvERROR,
         "Failed to make directory " + m_root + "\\a : (13) Permission denied"},
    };
    for (const Case& c : anonymous)
    {
        wxString err;
        EXPECT_EQ(pvEnsureDestinationDirectoriesExist(c.path, err), c.result) << c.path;
        EXPECT_EQ(err, c.error) << c.path;
    }

    wxString err;
    ASSERT_EQ(Connect(W(m_server.Password()), err), 0) << err;
    // Once connected, the root with or without a trailing backslash is only probed. Nested folders
    // in either slash form are made.
    const std::vector<Case> connected = {
        {m_root, pvOK, ""},
        {m_root + "\\", pvOK, ""},
        {m_root + "\\a\\b\\c", pvOK, ""},
        {"//127.0.0.1/" + W(m_server.ShareName()) + "/a/d/", pvOK, ""},
    };
    for (const Case& c : connected)
    {
        err.clear();
        EXPECT_EQ(pvEnsureDestinationDirectoriesExist(c.path, err), c.result) << c.path;
        EXPECT_EQ(err, c.error) << c.path;
    }
    EXPECT_TRUE(std::filesystem::is_directory(m_server.SharePath() + "/a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(m_server.SharePath() + "/a/d"));

    pvtest::WriteFile(m_server.SharePath() + "/a/file", "x");
    // A file already at the folder's name fails with its own message rather than an errno.
    EXPECT_EQ(pvMakeDirectory(m_root + "\\a\\file", err), pvERROR);
    EXPECT_EQ(err,
              "Failed to make directory " + m_root + "\\a\\file : exists but is not a directory");
}

// The library's reading must fall between the server's readings taken before and after it, widened
// by 1% of the first. With 100 GB free, that slack is 1 GB.
TEST_F(SambaShare, FreeSpaceIsTheServersOwnAnswerInBytes)
{
    wxString err;
    ASSERT_EQ(Connect(W(m_server.Password()), err), 0) << err;
    const wxString folder = m_root + "\\spots\\a";
    ASSERT_EQ(pvEnsureDestinationDirectoriesExist(folder, err), pvOK) << err;

    const uint64_t before = ServerFreeBytes(m_server.SharePath());
    uint64_t read = 0;
    ASSERT_TRUE(LibraryFreeBytes(folder, read)) << err;
    const uint64_t after = ServerFreeBytes(m_server.SharePath());
    ASSERT_GT(before, 0u);
    // Other writers on the same disk move its free space between the readings.
    const uint64_t slack = before / 100;
    EXPECT_GE(read + slack, std::min(before, after)) << "server: " << before << ".." << after;
    EXPECT_LE(read, std::max(before, after) + slack) << "server: " << before << ".." << after;
}

// Delivers a file larger than free/512, the space a reader counting sectors as bytes would see, so
// such a miscount would refuse it.
TEST_F(SambaShare, ASpotOfHundredsOfMegabytesIsDelivered)
{
    wxString err;
    ASSERT_EQ(Connect(W(m_server.Password()), err), 0) << err;
    // Larger than the free space counted in sectors instead of bytes, with room for the disk's
    // free space to grow meanwhile.
    const uint64_t free = ServerFreeBytes(m_server.SharePath());
    // With 100 GiB free, the size is 200 MiB plus 32 MiB, or 232 MiB. The test skips above 1 GiB,
    // which means over about 496 GiB free, and when four copies would not fit.
    const uint64_t size = free / 512 + (uint64_t(32) << 20);
    if (size > (uint64_t(1) << 30))
        GTEST_SKIP() << "the share's disk has too much free space for a spot of modest size";
    if (size * 4 > free)
        GTEST_SKIP() << "too little free space on the share's disk";

    // A sparse source: only the copy on the share takes its size on the disk.
    pvtest::TempDir local;
    const std::string source = local.File("big spot.mxf");
    {
        std::ofstream out(source, std::ios::binary);
        out << "head";
        out.seekp(static_cast<std::streamoff>(size) - 4);
        out << "tail";
    }
    ASSERT_EQ(std::filesystem::file_size(source), size);

    const wxString target = m_root + "\\spots\\a\\big spot.mxf";
    ASSERT_EQ(pvCopyFileBelowTopFolder(W(source), m_root, target, err), pvOK) << err;
    const std::string delivered = m_server.SharePath() + "/spots/a/big spot.mxf";
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(delivered, ec), size);
    std::ifstream in(delivered, std::ios::binary);
    std::string head(4, '\0');
    std::string tail(4, '\0');
    in.read(head.data(), 4);
    in.seekg(static_cast<std::streamoff>(size) - 4);
    in.read(tail.data(), 4);
    EXPECT_EQ(head, "head");
    EXPECT_EQ(tail, "tail");
    // Removes the large copy so it does not hold the share's disk space after the test.
    std::filesystem::remove(delivered, ec);
}
