// The numbering of drive types the share checks print (GetDriveTypeW's, as the texts name them):
// a share that answers is remote, one that does not has no root folder.
#pragma once

constexpr unsigned PV_DRIVE_UNKNOWN = 0;
constexpr unsigned PV_DRIVE_NO_ROOT_DIR = 1;
constexpr unsigned PV_DRIVE_REMOVABLE = 2;
constexpr unsigned PV_DRIVE_FIXED = 3;
constexpr unsigned PV_DRIVE_REMOTE = 4;
constexpr unsigned PV_DRIVE_CDROM = 5;
constexpr unsigned PV_DRIVE_RAMDISK = 6;
