// A file named by its path as given, or by its name in a folder held by its descriptor, and the
// calls that make, open, look at, read, touch and remove it; folders made and looked at by path.
//
// A call goes through a held folder only when it is given one (pvSysFileAt(folder, name)): the
// same call on a path behaves the same whatever any other part of the program did before.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include <wx/string.h>

#include "platform/FolderAt.h"

// Where a file call works. A path as given is opened as open(2) opens it (relative to the
// working folder unless absolute; links on the way are followed, and at its name unless the
// call says otherwise). The entry `name` of a held folder is reached through the folder's
// descriptor, never by the folder's path, and never through a link at its name.
class pvSysFileAt
{
public:
    // No file: an empty path.
    pvSysFileAt() = default;
    // The file at `path` as given (bytes of UTF-8 for the second).
    pvSysFileAt(const wxString& path);
    pvSysFileAt(const char* path);
    // The entry `name` (one entry, no "/") of the held folder `folder`.
    pvSysFileAt(const pvSysHeldFolder& folder, const wxString& name);

    bool IsInHeldFolder() const { return m_folder.IsHeld(); }
    // The held folder; none for a path.
    const pvSysHeldFolder& Folder() const { return m_folder; }
    // What the calls take: the folder the name is relative to (AT_FDCWD for a path), and the
    // name (the path itself for a path), as bytes.
    int Dir() const;
    const std::string& Name() const { return m_name; }
    // The file's path, for texts (in a held folder: the folder's path and the name) and for the
    // calls that can take nothing else (a share, wxWidgets).
    wxString Path() const;
    // False for a name of a held folder that is not one entry: every call refuses it (EINVAL).
    bool IsValid() const;

private:
    pvSysHeldFolder m_folder;
    std::string m_name;
};

// Creates the file exclusively: it must not exist, and a symbolic link at the name is never
// followed. Mode 0600. Returns the open descriptor (read and write), or -1 with errno set.
int pvSysCreateExclusiveFile(const pvSysFileAt& file);
// open(2) of the file with `flags` (O_CLOEXEC added; in a held folder O_NOFOLLOW too): a
// descriptor, or -1 with errno.
int pvSysOpenFile(const pvSysFileAt& file, int flags);
// lstat(2) of the file into `st`: 0 or the error number.
int pvSysLstat(const pvSysFileAt& file, struct stat& st);
// stat(2) of the file into `st` (in a held folder, not following a link at its name): 0 or the
// error number.
int pvSysStatFile(const pvSysFileAt& file, struct stat& st);
// Sets the times of the file (not following a link at its name) to now: 0 or the error number.
int pvSysTouchFile(const pvSysFileAt& file);
// Removes the file when it is a regular file this process owns, or with `folder` an empty
// folder it owns, by its name in its folder (for a path, the folder opened as given); a
// symbolic link or anything else at the name stays (EINVAL), and so does another account's
// entry (EPERM). Returns 0 or the error number.
int pvSysRemoveOwnEntry(const pvSysFileAt& file, bool folder);

// Reads a whole regular file into `data` without following a link at its name. Returns 0, or
// ENOENT, ELOOP (a symbolic link), EINVAL (not a regular file), EFBIG (more than `limit` bytes)
// or the error number of the failed open or read.
int pvSysReadRegularFile(const pvSysFileAt& file, size_t limit, std::string& data);
// pvSysReadRegularFile for the entry `name` of the folder `dirfd`, only while it is the very
// file `checked` describes (ESTALE when another took its name).
int pvSysReadCheckedFileAt(int dirfd, const wxString& name, const struct stat& checked,
                           size_t limit, std::string& data);

// Creates one folder (not its parents). Returns 0, or the error number (EEXIST when
// something already has the name).
int pvSysCreateDirectory(const wxString& path);
// True when `path` names a folder (a symbolic link to one counts).
bool pvSysIsDirectory(const wxString& path);
