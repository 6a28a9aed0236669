/*
 * Checks drive types: a temporary folder is fixed or RAM disk, /proc/ is fixed, a missing path has
 * no root, and /dev/shm/ is a RAM disk wherever it exists.
 */
#include "platform/DriveType.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

TEST(DriveType, LocalMemoryAndMissingRoots)
{
    pvtest::TempDir dir;
    const unsigned local = pvSysGetDriveType(wxString::FromUTF8(dir.Path()));
    EXPECT_TRUE(local == PV_DRIVE_FIXED || local == PV_DRIVE_RAMDISK) << local;
    EXPECT_EQ(pvSysGetDriveType("/proc/"), PV_DRIVE_FIXED);
    EXPECT_EQ(pvSysGetDriveType(wxString::FromUTF8(dir.File("no/such/root/"))),
              PV_DRIVE_NO_ROOT_DIR);
    if (pvSysGetDriveType("/dev/shm/") != PV_DRIVE_NO_ROOT_DIR)
    {
        EXPECT_EQ(pvSysGetDriveType("/dev/shm/"), PV_DRIVE_RAMDISK);
    }
}
