// Folders worked on through descriptors: a folder held since it was judged, and what is made,
// opened, renamed, listed and removed in a folder through its descriptor, never by its path.
//
// For a process that writes as root into folders other accounts can write: once a folder is
// open, nothing done in it reads its path again, so a folder swapped for a link meanwhile
// redirects nothing. Names are single entries (no "/"). Each call returns 0 or the error number
// unless it says otherwise.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include <wx/arrstr.h>
#include <wx/string.h>

#include "platform/TrustedWay.h"

// A folder held by a descriptor since it was judged (its way found safe, or its choice made),
// with the path it was judged at and the owner its file system shows of its own where its way
// trusted it. What is done in it through this handle (pvSysFileAt, FileAt.h) stays in that very
// folder, whatever is renamed on its way, or put at its path, afterwards. Copies share the
// descriptor, which the last of them closes.
class pvSysHeldFolder
{
public:
    // None held.
    pvSysHeldFolder() = default;
    // Holds the folder open at `fd` (any descriptor of it, O_PATH will do; it is taken over)
    // that was judged at `path` (bytes; a "/" is put at its end where it has none).
    pvSysHeldFolder(int fd, const std::string& path, const pvSysShownOwner& shown = {});

    bool IsHeld() const { return m_fd != nullptr; }
    // The descriptor, -1 when none is held. It stays the handle's: never closed by the caller.
    int Fd() const { return m_fd ? *m_fd : -1; }
    // The path it was judged at, ending in "/"; for texts, never opened again.
    const std::string& Path() const { return m_path; }
    wxString PathText() const { return wxString::FromUTF8(m_path.c_str()); }
    const pvSysShownOwner& Shown() const { return m_shown; }

private:
    std::shared_ptr<const int> m_fd;
    std::string m_path;
    pvSysShownOwner m_shown;
};

// Opens the folder at `path` as given (links along it are followed). The descriptor, or -1
// with errno set.
int pvSysOpenFolder(const wxString& path);
// Closes a descriptor these functions gave.
void pvSysClose(int fd);
// The folder `dirfd` (an O_PATH descriptor will do) opened for reading, to list or sync it: a
// descriptor, or -1 with errno.
int pvSysOpenFolderAt(int dirfd);

// Creates `name` in `dirfd` exclusively, never through a link, mode 0600. The descriptor (read
// and write), or -1 with errno set.
int pvSysCreateFileAt(int dirfd, const wxString& name);
// Flushes an open file or folder to the disk (fsync). A folder on a file system that cannot
// sync folders counts as synced.
int pvSysSync(int fd);
// Renames `from` to `to`, both in `dirfd`, replacing what `to` names (a link itself, never
// its target).
int pvSysRenameAt(int dirfd, const wxString& from, const wxString& to);
// Gives the entry `from` of `dirfd` (a file or a folder) the name `to` only when nothing has
// that name (a link neither), in one step where the file system can; elsewhere a file through a
// second name that is then let go, and a folder after the name was found free (what another
// creator makes in that gap is replaced only when it is an empty folder). EEXIST when the name
// is taken.
int pvSysRenameAtNoReplace(int dirfd, const std::string& from, const std::string& to);
int pvSysRenameAtNoReplace(int dirfd, const wxString& from, const wxString& to);
// Removes the entry `name` of `dirfd` (a file, or a link itself).
int pvSysRemoveAt(int dirfd, const wxString& name);
// Removes the entry `name` of `dirfd` when it is a regular file, or (with `folder`) an empty
// folder, that this process owns; a link or anything else stays (EINVAL), and so do a folder
// that is not empty and another account's entry (EPERM).
int pvSysRemoveEntryAt(int dirfd, const wxString& name, bool folder);
// What the entry `name` (bytes) of `dirfd` shows, a link itself rather than its target: 0 or
// the error number.
int pvSysStatAt(int dirfd, const std::string& name, struct stat& st);
// 0 when the process may read (and with `write`, write) the entry `name` of `dirfd`, which is
// not a link; otherwise the error number (ELOOP for a link).
int pvSysCheckAccessAt(int dirfd, const std::string& name, bool write);
// Gives the entry `name` (bytes) of `dirfd`, whatever it is (a link itself, never its
// target), the name `asideBase`, or "<asideBase>_<n>" where that is taken, never replacing
// anything: 0 with the name it took in `aside`, or the error number.
int pvSysSetAsideAt(int dirfd, const std::string& name, const std::string& asideBase,
                    std::string& aside);
// Appends the names of `dirfd` that begin with `prefix` and end with `suffix` and that this
// process owns: regular files to `files`, folders to `folders`. Symbolic links are neither
// listed nor followed; what another account put there under such a name is not listed (in a
// sticky folder the kernel guards it from every account but root).
int pvSysListNamedEntriesAt(int dirfd, const wxString& prefix, const wxString& suffix,
                            wxArrayString& files, wxArrayString& folders);
// The bytes free for unprivileged use in the file system of the open folder `dirfd`
// (fstatvfs: available blocks times the fragment size).
int pvSysGetFreeSpaceAt(int dirfd, uint64_t& freeBytes);
