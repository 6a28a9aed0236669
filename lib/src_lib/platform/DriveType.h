// What kind of drive a path is on, in the numbering of drive types the callers print: network
// file systems are remote, memory file systems RAM disks, optical media CD-ROMs.
#pragma once

#include <wx/string.h>

constexpr unsigned PV_DRIVE_UNKNOWN = 0;
constexpr unsigned PV_DRIVE_NO_ROOT_DIR = 1;
constexpr unsigned PV_DRIVE_REMOVABLE = 2;
constexpr unsigned PV_DRIVE_FIXED = 3;
constexpr unsigned PV_DRIVE_REMOTE = 4;
constexpr unsigned PV_DRIVE_CDROM = 5;
constexpr unsigned PV_DRIVE_RAMDISK = 6;

// The drive type of the file system holding `root`: PV_DRIVE_REMOTE for network file
// systems (CIFS, SMB2, NFS, ...), PV_DRIVE_RAMDISK for memory file systems, PV_DRIVE_CDROM
// for optical media, PV_DRIVE_NO_ROOT_DIR when the path does not exist, PV_DRIVE_FIXED
// otherwise.
unsigned pvSysGetDriveType(const wxString& root);
