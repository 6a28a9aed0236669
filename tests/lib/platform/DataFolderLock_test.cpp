#include "platform/DataFolderLock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace
{
// What lstat tells of an entry, its content included, to tell that it was left as it was.
std::string EntryState(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    std::string state = std::to_string(st.st_ino) + " " + std::to_string(st.st_uid) + " " +
                        std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink);
    return S_ISREG(st.st_mode) ? state + " " + pvtest::ReadFile(path) : state;
}
} // namespace

// What stands at the lock file's name and is not the service's own file of one name is never
// taken for the lock, nor written: a second name of a file kept elsewhere (another account that
// may write the folder could have given it), another account's file, a link. The start is
// refused with what stands there, and it is left exactly as it is.
TEST(DataFolderLock, ALockFileThatIsNotTheServicesOwnIsRefusedAndLeftAsItIs)
{
    struct Case
    {
        const char* what;
        const char* plant; // "link", "name" (a second name) or "owner" (another account's)
        const char* why;
    };
    const Case cases[] = {
        {"a second name", "name", "the file at its name has 2 names"},
        {"another account's file", "owner", "the file at its name belongs to nobody"},
        {"a link", "link", "a link stands at its name"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string plant = c.plant;
        if (plant == "owner" && geteuid() != 0)
        {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        pvtest::TempDir dir;
        const std::string folder = dir.File("PalvaneApp");
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        const std::string elsewhere = dir.File("kept elsewhere");
        pvtest::WriteFile(elsewhere, "kept\n");
        const std::string lock = folder + "/" PV_DATA_FOLDER_LOCK_FILE_NAME;
        if (plant == "link")
            ASSERT_EQ(0, symlink(elsewhere.c_str(), lock.c_str()));
        else if (plant == "name")
            ASSERT_EQ(0, link(elsewhere.c_str(), lock.c_str()));
        else
        {
            pvtest::WriteFile(lock, "kept\n");
            ASSERT_EQ(0, chown(lock.c_str(), 65534, 65534));
        }
        const std::string lockBefore = EntryState(lock);
        const std::string elsewhereBefore = EntryState(elsewhere);
        pid_t holder = 1;
        wxString why;
        EXPECT_NE(pvSysLockDataFolder(wxString::FromUTF8(folder), holder, why), 0);
        EXPECT_EQ(holder, 0);
        EXPECT_NE(why.find("the lock file " + wxString::FromUTF8(lock) + " cannot serve: " + c.why),
                  wxString::npos)
            << why;
        EXPECT_EQ(EntryState(lock), lockBefore);
        EXPECT_EQ(EntryState(elsewhere), elsewhereBefore);
    }
}
