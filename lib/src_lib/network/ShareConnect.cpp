/*
 * Connects to and disconnects from SMB shares named by UNC paths through the platform's SMB
 * client, and turns its error codes into texts. Each operation first splits the path into server
 * and share, and a path that does not split is left alone and reported as success. A failure's
 * text names the share root and the account, and for codes other than access denied it adds
 * LastNetError, which is read right after the failing call.
 */
#include "network/ShareConnect.h"

#include <cerrno>

#include "platform/DriveType.h"
#include "platform/SmbClient.h"
#include "platform/SystemError.h"

bool ParseUNC(const wxString& uncPath, wxString& server, wxString& share)
{
    wxString rest;
    return pvSmbSplitUncPath(uncPath, server, share, rest);
}

wxString FullShare(const wxString& server, const wxString& share)
{
    return "\\\\" + server + "\\" + share;
}

wxString LastNetError()
{
    int code = 0;
    wxString message;
    pvSmbLastError(code, message);
    return wxString::Format("SMB: %lu: %s (provider: %s)", static_cast<unsigned long>(code),
                            message, "libsmbclient");
}

int pvEnsureSMBConnectionForPath(const wxString& uncPath, const wxString& domain,
                                 const wxString& user, const wxString& password, wxString& err)
{
    wxString server;
    wxString share;
    if (!ParseUNC(uncPath, server, share) || user.empty())
        return 0;
    const wxString shareRoot = FullShare(server, share);
    // The account is built only for the error text, so the password never enters one.
    const wxString account = domain.empty() ? user : domain + "\\" + user;
    const int code = pvSmbConnectShare(server, share, domain, user, password);
    if (code == 0)
        return 0;
    // Both access-denied codes get a fixed text naming the share and the account; any other code
    // appends LastNetError's code and message.
    if (code == PV_SYS_ERROR_ACCESS_DENIED || code == PV_SYS_ERROR_NETWORK_ACCESS_DENIED)
        err = "Access denied/logon failure opening " + shareRoot + " as " + account;
    else
        err = "Failed to connect " + shareRoot + " as " + account + ": " + LastNetError();
    return code;
}

int pvDisconnectServerForPath(const wxString& uncPath, wxString& err)
{
    wxString server;
    wxString share;
    if (!ParseUNC(uncPath, server, share))
        return 0;
    const int code = pvSmbDisconnectShare(server, share);
    if (code != 0)
        err = "Disconnect failed for " + FullShare(server, share) + ": " + LastNetError();
    return code;
}

bool UNCShareExists(const wxString& shareRoot, wxString& why)
{
    wxString root = shareRoot;
    // A trailing backslash makes the listing address the share's root folder, so "\\srv\data"
    // becomes "\\srv\data\".
    if (!root.EndsWith("\\"))
        root += "\\";
    const int code = pvSmbListFolder(root);
    if (code == 0)
        return true;
    // A share that refuses to be listed counts as existing, and `why` records that.
    if (code == PV_SYS_ERROR_ACCESS_DENIED || code == PV_SYS_ERROR_NETWORK_ACCESS_DENIED)
    {
        why = "FindFirstFileW ACCESS_DENIED (treated as exists)";
        return true;
    }
    // The share still answers when its root can be looked at, though not listed.
    pvSmbFileInfo info;
    // A successful stat stands for a remote drive and anything else for no root folder, so the
    // texts keep the drive-type names that DriveTypeToStr gives.
    const unsigned type = pvSmbStat(root, info) == 0 ? PV_DRIVE_REMOTE : PV_DRIVE_NO_ROOT_DIR;
    if (type == PV_DRIVE_REMOTE)
    {
        why = "GetDriveTypeW=DRIVE_REMOTE, " + WinErrShortMsg(static_cast<unsigned long>(code));
        return true;
    }
    // For example, when the listing gave ENOENT and stat fails, `why` is
    // "GetDriveTypeW=DRIVE_NO_ROOT_DIR, FILE_NOT_FOUND".
    why = "GetDriveTypeW=" + DriveTypeToStr(type) + ", " +
          WinErrShortMsg(static_cast<unsigned long>(code));
    return false;
}

wxString WinErrShortMsg(unsigned long code)
{
    // Several errno values share one name: ECONNRESET, ECONNABORTED and EPIPE all read as a
    // dropped session.
    switch (code)
    {
    case ENOENT:
        return "FILE_NOT_FOUND";
    case ENOTDIR:
        return "PATH_NOT_FOUND";
    case EACCES:
        return "ACCESS_DENIED";
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return "BAD_NETPATH: network path not found";
    case EIO:
        return "UNEXPECTED_NETWORK_ERROR";
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
        return "NETNAME_DELETED: share/session dropped";
    case EPERM:
        return "NETWORK_ACCESS_DENIED";
    case ENODEV:
        return "BAD_NET_NAME: share not found";
    case EINVAL:
        return "INVALID_PARAMETER";
    case ETIMEDOUT:
        return "TIMEOUT";
    case EILSEQ:
        return "INVALID_PATH_SYNTAX";
    case ENETDOWN:
        return "NO_NETWORK";
    case ENETUNREACH:
        return "NETWORK_UNREACHABLE";
    default:
        break;
    }
    // Codes not listed fall through to the general error text.
    return pvGetStringForErrorCode(code);
}

wxString DriveTypeToStr(unsigned type)
{
    switch (type)
    {
    case PV_DRIVE_UNKNOWN:
        return "DRIVE_UNKNOWN";
    case PV_DRIVE_NO_ROOT_DIR:
        return "DRIVE_NO_ROOT_DIR";
    case PV_DRIVE_REMOVABLE:
        return "DRIVE_REMOVABLE";
    case PV_DRIVE_FIXED:
        return "DRIVE_FIXED";
    case PV_DRIVE_REMOTE:
        return "DRIVE_REMOTE";
    case PV_DRIVE_CDROM:
        return "DRIVE_CDROM";
    case PV_DRIVE_RAMDISK:
        return "DRIVE_RAMDISK";
    default:
        // An unlisted type shows its number after "DRIVE_".
        return wxString::Format("DRIVE_%u", type);
    }
}
