// Connections to SMB shares and the texts that describe share failures. A connection keeps the
// account for its share for the life of the process; file operations on UNC paths
// (utilities/File.h) then use it. Shares without a connection are reached anonymously.
//
// Error codes here are errno values, as the platform layer reports them.
#pragma once

#include <wx/string.h>

// Opens a connection to the share of a UNC path ("\\server\share\..." or "//server/share/...")
// as domain\user, or as user alone when the domain is empty. Returns 0 without doing anything
// for a path that is not UNC or an empty user (the automatic mode); else 0 or the error code
// with `err` replaced. The password never appears in a text.
int pvEnsureSMBConnectionForPath(const wxString& uncPath, const wxString& domain,
                                 const wxString& user, const wxString& password, wxString& err);

// Drops the connection to the share of a UNC path. 0 for a path that is not UNC or on success,
// else the error code with "Disconnect failed for <share root>: <LastNetError()>".
int pvDisconnectServerForPath(const wxString& uncPath, wxString& err);

// The server and share names of a UNC path. False when the path is not UNC or lacks either.
bool ParseUNC(const wxString& uncPath, wxString& server, wxString& share);

// "\\server\share".
wxString FullShare(const wxString& server, const wxString& share);

// "SMB: <code>: <message> (provider: libsmbclient)" for the calling thread's last failed share
// operation.
wxString LastNetError();

// True when the share root can be listed, or refuses with access denied, or still answers as a
// share; `why` says which of the last two applied, or why the share is not there.
bool UNCShareExists(const wxString& shareRoot, wxString& why);

// A short name for the error codes that matter on shares ("ACCESS_DENIED", "BAD_NETPATH:
// network path not found", ...), else the error number's one text (pvGetStringForErrorCode).
wxString WinErrShortMsg(unsigned long code);

// "DRIVE_REMOTE" and the other drive-type names of the platform layer's numbering, or
// "DRIVE_<n>".
wxString DriveTypeToStr(unsigned type);
