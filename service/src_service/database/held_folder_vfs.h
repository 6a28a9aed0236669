// The service's database, every file SQLite keeps beside it (the journal, and any other it may
// make), and the copies made of it are opened, made, renamed and removed only in the folder that
// was judged for them, through the descriptor held since: never by a path that another account
// could change afterwards (the account a mount shows owns the folders there and could rename
// one and put a link in its place).
//
// SQLite opens its files by path and works its paths out itself (it reads the links in them),
// so the folder is given to it under a name of its descriptor, "/proc/self/fd/<n>/<file>", and
// a small file layer over SQLite's own (PV_SQLITE_HELD_VFS) takes every such name to that
// descriptor: its full-path call keeps the name as it is, its access and delete calls look and
// remove in the held folder, and the opens of SQLite's own layer go to the held folder with
// openat, never through a link at the name. There, every file is checked on the very descriptor
// SQLite then works with: only a regular file of the service's own with one name (or one that
// shows the owner its file system shows of its own) is written. At the database's own name
// anything else is refused; at the name of a file beside it (a journal) it is renamed aside
// under "<name>.<local time %Y%m%d%H%M%S>", said in the log (once, then summed up at most once a
// minute), and a new file is made in its place: nothing is written through a link, into another
// account's file or into a file with a second name.
#pragma once

#include <sys/stat.h>

#include <string>

#include <sqlite3.h>
#include <wx/string.h>

#include "platform/FolderAt.h"
#include "platform/TrustedWay.h"

// The name of the file layer.
#define PV_SQLITE_HELD_VFS "palvane-held"

// Registers the file layer with SQLite and takes over the calls by path of SQLite's own layer
// beneath it, once; done by the first open. False where SQLite's own layer does not let it.
bool pvRegisterHeldFolderVfs();

class pvHeldDatabaseFolder
{
public:
    pvHeldDatabaseFolder() = default;
    ~pvHeldDatabaseFolder() { Release(); }
    pvHeldDatabaseFolder(const pvHeldDatabaseFolder&) = delete;
    pvHeldDatabaseFolder& operator=(const pvHeldDatabaseFolder&) = delete;

    // Judges the way to the data file `path` by the rule of the data folders (root's links on
    // the way and at its name followed; pvSysHoldDataFile) and holds the folder it ends in.
    // 0, or the error number with why in `err` (ENOENT where a folder on the way is missing).
    int HoldDataFile(const wxString& path, wxString& err);
    // Holds the folder `folder`, held since it was judged (the temporary folder chosen), for its
    // file `name`. pvOK, or pvERROR with why in `err`.
    int HoldFolder(const pvSysHeldFolder& folder, const wxString& name, wxString& err);
    // Lets the folder go. The connections opened on it must be closed first.
    void Release();

    bool IsHeld() const { return m_folder >= 0; }
    // The held folder's descriptor (O_PATH) and the file's name in it.
    int Folder() const { return m_folder; }
    const std::string& Name() const { return m_name; }
    // The file's path as the admin knows it: the held folder's path, free of links, and its name.
    wxString Path() const;
    // Where SQLite is given the file; PV_SQLITE_HELD_VFS takes it to the held folder.
    const std::string& SqliteName() const { return m_sqliteName; }

    // Opens the file with SQLite (sqlite3_open_v2 with `flags`) through PV_SQLITE_HELD_VFS.
    // SQLite's result code; on failure `db` is null and `err` holds SQLite's text, with what
    // stands at the name where that was refused.
    int Open(int flags, sqlite3*& db, wxString& err) const;
    // What stands at the file's name (not following a link): 0 or the error number.
    int Stat(struct stat& st) const;

private:
    int m_folder = -1;
    std::string m_name;
    std::string m_folderPath;
    pvSysShownOwner m_shown;
    std::string m_sqliteName;
};
