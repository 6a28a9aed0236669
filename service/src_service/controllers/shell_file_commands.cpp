// The shell's file commands: listings of the spot folder and of the crash reports, and the
// uploads of the service's files to the web service. Every upload sends a temporary copy made
// for it in the service's temporary folder and deletes the copy afterwards. Of the crash-report
// folder only the service's own reports are listed, read and sent.
#include <cstdint>
#include <string>
#include <vector>

#include <wx/datetime.h>
#include <wx/dir.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "controllers/shell_controller.h"
#include "data_structures/Settings.h"
#include "database/sqlite3_wrapper.h"
#include "platform/CreationTime.h"
#include "platform/FileAt.h"
#include "platform/SmbClient.h"
#include "platform/SystemError.h"
#include "platform/TempFolder.h"
#include "utilities/File.h"
#include "utilities/HttpSimple.h"
#include "utilities/Utils.h"

static const char* const f_trace = "shell_command";

// Crash reports and the configuration file are texts of a few pages; anything far larger is
// neither.
static const size_t f_max_crash_report_bytes = 64 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Listings

static wxString ListingTime(const wxDateTime& time)
{
    return time.IsValid() ? time.Format("%Y%m%d-%H:%M:%S") : wxString("-");
}

static wxString ListingTime(int64_t seconds)
{
    return ListingTime(seconds > 0 ? wxDateTime(static_cast<time_t>(seconds)) : wxDateTime());
}

static wxString ListingAccess(bool can_read, bool can_write)
{
    return can_read && can_write ? "RW" : can_read ? "R" : can_write ? "W" : "-";
}

static wxString ListingLine(const wxString& created, const wxString& modified,
                            const wxString& accessed, const wxString& access, const wxString& name)
{
    return created + " " + modified + " " + accessed + " " + access + " " + name + " \n";
}

static wxString ListingLine(const wxString& path, const wxString& name)
{
    wxDateTime created;
    int64_t birth = 0;
    if (pvSysGetCreationTime(path, birth) == 0)
        created = wxDateTime(static_cast<time_t>(birth));
    wxDateTime accessed;
    wxDateTime modified;
    {
        wxLogNull quiet;
        if (!wxFileName(path).GetTimes(&accessed, &modified, nullptr))
        {
            accessed = wxDateTime();
            modified = wxDateTime();
        }
    }
    return ListingLine(ListingTime(created), ListingTime(modified), ListingTime(accessed),
                       ListingAccess(pvHasFileAccessPermission(path, wxFile::read),
                                     pvHasFileAccessPermission(path, wxFile::write)),
                       name);
}

// A folder on a network share, listed through the share layer with the times and attributes
// its listing brings along: one round trip for the whole folder rather than several a file.
// Hidden files are left out as in a local listing, dot files included.
static int ListShareFolderFiles(const wxString& folder, bool (*wanted)(const wxString& name),
                                wxString& text, wxString& err)
{
    std::vector<pvSmbFolderEntry> entries;
    if (pvSmbReadFolder(folder, entries) != 0)
    {
        err = "Could not open folder: " + folder;
        return pvERROR;
    }
    text.clear();
    for (const pvSmbFolderEntry& entry : entries)
    {
        if (entry.isDirectory || entry.isHidden || entry.name.StartsWith(".") ||
            (wanted && !wanted(entry.name)))
            continue;
        // A file the share lists can be opened for reading; writing, unless it is read-only.
        text += ListingLine(ListingTime(entry.created), ListingTime(entry.modified),
                            ListingTime(entry.accessed), ListingAccess(true, !entry.isReadOnly),
                            entry.name);
    }
    return pvOK;
}

// The text of a folder listing: one line per file directly in `folder` (hidden files left out)
// whose name passes `wanted`, and with `ownOnly` only the process's own files with one name (in
// an own temporary folder on a file system that shows an owner of its own, those that show it).
// pvERROR with "Could not open folder: " + folder.
static int ListFolderFiles(const wxString& folder, bool (*wanted)(const wxString& name),
                           wxString& text, wxString& err, bool ownOnly = false)
{
    if (pvSmbIsUncPath(folder))
        return ListShareFolderFiles(folder, wanted, text, err);
    wxLogNull quiet;
    wxDir dir;
    if (folder.empty() || !wxDir::Exists(folder) || !dir.Open(folder))
    {
        err = "Could not open folder: " + folder;
        return pvERROR;
    }
    // The own files are judged in the own folder as it was chosen, whatever stands at its path.
    pvSysHeldFolder own;
    wxString ignored;
    if (ownOnly)
        pvHoldOwnTempFolder(folder, own, ignored);
    text.clear();
    wxString name;
    for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES); more;
         more = dir.GetNext(&name))
    {
        const wxString path = pvEnsureTrailingSlash(folder) + name;
        int64_t size = 0;
        bool others_may_write = false;
        if ((!wanted || wanted(name)) &&
            (!ownOnly || (own.IsHeld() && pvSysStatOwnTempFile(pvSysFileAt(own, name), size,
                                                               others_may_write) == 0)))
            text += ListingLine(path, name);
    }
    return pvOK;
}

// The crash handler's file names, "CrD*", in any letter case.
static bool IsCrashReportName(const wxString& name)
{
    return name.Lower().StartsWith("crd");
}

int pvShellController::ExecuteSpotFolderListing(pvHashMap& reply)
{
    wxString text;
    wxString err;
    if (ListFolderFiles(gAppSettings.GetLocalSpotFolder(), nullptr, text, err) != pvOK)
        return hERROR(reply, err);
    return hOK(reply, text);
}

int pvShellController::ExecuteCrashReportsListing(pvHashMap& reply)
{
    const wxArrayString folders = pvGetCrashReportFolders();
    if (folders.empty())
        return hERROR(reply, "Could not get temp folder for crash reports.");
    wxString all;
    for (const wxString& folder : folders)
    {
        wxString text;
        wxString err;
        // Another account's file in a temporary folder it shares is none of the service's
        // reports.
        if (ListFolderFiles(folder, IsCrashReportName, text, err, true) != pvOK)
            return hERROR(reply, err);
        all += text;
    }
    return hOK(reply, all);
}

// ---------------------------------------------------------------------------------------------
// Temporary copies

// Writes `data` into a new file of the temporary folder, held since it was chosen, named
// `name`, or "<base>_<n><ext>" when that is taken; the file is created exclusively, never
// through a link.
static int WriteNewTempFile(const wxString& name, const std::string& data, pvSysFileAt& copy,
                            wxString& err)
{
    pvSysHeldFolder folder;
    if (pvGetWindowsTempFolder(folder, err) != pvOK)
        return pvERROR;
    const wxFileName parts(name);
    const wxString ext = parts.HasExt() ? "." + parts.GetExt() : wxString();
    for (int n = -1; n < 1000; ++n)
    {
        copy = pvSysFileAt(folder, parts.GetName() +
                                       (n < 0 ? wxString() : wxString::Format("_%d", n)) + ext);
        const wxString path = copy.Path();
        const int fd = pvSysCreateExclusiveFile(copy);
        if (fd < 0)
        {
            if (pvSysLastErrorCode() == EEXIST)
                continue;
            err = "Could not create " + path + ": " + pvGetLastSystemError();
            return pvERROR;
        }
        wxFile file(fd);
        const bool written = file.Write(data.data(), data.size()) == data.size();
        const wxString write_error = written ? wxString() : pvGetLastSystemError();
        const bool closed = file.Close();
        if (!written || !closed)
        {
            err =
                "Could not write " + path + ": " + (written ? pvGetLastSystemError() : write_error);
            wxString ignored;
            pvRemoveOwnFile(copy, ignored);
            return pvERROR;
        }
        return pvOK;
    }
    err = "Could not find a free name for " + name + " in " + folder.PathText();
    return pvERROR;
}

// The bytes of a regular file, opened without following a link (with `ownOnly`, a file of the
// process's own with one name, as pvSysReadOwnTempFile judges it; `foreign` then tells one
// that is not): pvOK, pvNOT_FOUND when
// there is no file, else pvERROR with what is wrong with it.
static int ReadRegularFile(const pvSysFileAt& path, std::string& data, wxString& err,
                           bool ownOnly = false, bool* foreign = nullptr)
{
    const int rc = ownOnly ? pvSysReadOwnTempFile(path, f_max_crash_report_bytes, data)
                           : pvSysReadRegularFile(path, f_max_crash_report_bytes, data);
    if (foreign)
        *foreign = rc == EPERM || rc == EMLINK;
    switch (rc)
    {
    case 0:
        return pvOK;
    case ENOENT:
        return pvNOT_FOUND;
    case ELOOP:
        err = "is a symbolic link";
        break;
    case EINVAL:
        err = "is not a regular file";
        break;
    case EPERM:
        err = "belongs to another account";
        break;
    case EMLINK:
        err = "has another name too";
        break;
    case EFBIG:
        err = "is too large";
        break;
    default:
        err = pvGetStringForErrorCode(static_cast<unsigned long>(rc));
    }
    return pvERROR;
}

// ---------------------------------------------------------------------------------------------
// Uploads

int pvShellController::UploadTemporaryCopy(pvHashMap& reply, const pvSysFileAt& copy_path,
                                           const wxString& command, const wxString& part,
                                           const wxString& failure_prefix)
{
    wxString answer;
    wxString err;
    const int rc = pvHttpUploadFileMimeWithAccessCode(
        gAppSettings.GetPalvaneWebSite(), copy_path, gAppSettings.GetAccessId(), command, part,
        answer, err, nullptr, PV_UPLOAD_CONNECT_TIMEOUT_SECS);
    wxString ignored;
    pvRemoveOwnFile(copy_path, ignored);
    if (rc != 0)
        return hERROR(reply, failure_prefix + err + (answer.empty() ? wxString() : "\n" + answer));
    return hOK(reply, answer);
}

int pvShellController::ExecuteUploadLogFile(pvHashMap& reply)
{
    const wxString log = gAppSettings.GetLogFileName();
    if (!pvDoesFileExist(log))
        return hERROR(reply, "Log file does not exist before upload");
    pvSysFileAt copy;
    wxString err;
    if (pvCopyToTempFile(log, copy, err) != pvOK)
        return hERROR(reply, "Could not copy log file: " + err);
    return UploadTemporaryCopy(reply, copy, "upload_log_file", "log_file", "Log upload failed: ");
}

int pvShellController::ExecuteUploadDbFile(pvHashMap& reply)
{
    wxLogTrace(f_trace, "Uploading database file with safe copy lock");
    if (!pvDatabase::DoesFileExist())
        return hERROR(reply, "Database file does not exist before upload");
    pvSysFileAt copy;
    wxString err;
    {
        pvDatabase db;
        if (db.SafeCopy(copy, err) != pvOK)
            return hERROR(reply, "Could not lock/copy database: " + err);
    }
    return UploadTemporaryCopy(reply, copy, "upload_db_file", "db_file",
                               "Database upload failed: ");
}

// The configuration file's text without its smb_password_b64 line: the stored share password
// never leaves the machine.
static std::string WithoutSharePassword(const std::string& text)
{
    std::string kept;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        const wxString key = pvTrimWhitespace(wxString::FromUTF8(line.substr(0, line.find('='))));
        if (line.find('=') == std::string::npos || key != "smb_password_b64")
            kept += line;
        start = end;
    }
    return kept;
}

int pvShellController::ExecuteUploadConfigFile(pvHashMap& reply)
{
    const wxString config = gAppSettings.GetConfigFileName();
    if (!pvDoesFileExist(config))
        return hERROR(reply, "Config file does not exist before upload");
    std::string text;
    wxString err;
    pvSysFileAt copy;
    if (ReadRegularFile(config, text, err) != pvOK)
        return hERROR(reply, "Could not copy config file: " + config + " " + err);
    if (WriteNewTempFile(wxFileName(config).GetFullName(), WithoutSharePassword(text), copy, err) !=
        pvOK)
        return hERROR(reply, "Could not copy config file: " + err);
    return UploadTemporaryCopy(reply, copy, "upload_config_file", "config_file",
                               "Config upload failed: ");
}

int pvShellController::ExecuteUploadCrashReport(pvHashMap& reply, const wxString& name)
{
    // Only a crash report of the crash folder itself: a plain "CrD*.tmp" name.
    if (name == "." || name == ".." || name.find_first_of("\\/:") != wxString::npos ||
        !IsCrashReportName(name) || !name.Lower().EndsWith(".tmp"))
        return hERROR(reply, "upload_crash_report refused: \"" + name +
                                 "\" is not the name of a crash report (CrD*.tmp) in the crash "
                                 "report folder");
    const wxArrayString folders = pvGetCrashReportFolders();
    if (folders.empty())
        return hERROR(reply, "Could not get temp folder for crash reports.");
    // The first of the folders that holds the name.
    wxString path;
    std::string data;
    wxString err;
    bool foreign = false;
    int rc = pvNOT_FOUND;
    for (size_t i = 0; i < folders.size() && rc == pvNOT_FOUND; ++i)
    {
        path = pvEnsureTrailingSlash(folders[i]) + name;
        // In the own folder as it was chosen (pvSysReadOwnTempFile), read from the descriptor
        // its ownership was checked on: only the service's own report.
        rc = ReadRegularFile(path, data, err, true, &foreign);
    }
    if (rc == pvNOT_FOUND)
        return hERROR(
            reply, "Crash report file does not exist: " + pvEnsureTrailingSlash(folders[0]) + name);
    if (foreign)
        return hERROR(reply, "upload_crash_report refused: " + path +
                                 " is not a crash report of the service's own: it " + err);
    if (rc != pvOK)
        return hERROR(reply, "Could not copy crash report file: " + path + " " + err);
    pvSysFileAt copy;
    if (WriteNewTempFile(name, data, copy, err) != pvOK)
        return hERROR(reply, "Could not copy crash report file: " + err);
    return UploadTemporaryCopy(reply, copy, "upload_crash_report", "crash_report_file",
                               "Crash report upload failed: ");
}

int pvShellController::ExecuteUploadClientCrashFileFromString(pvHashMap& reply,
                                                              const wxString& text)
{
    const wxString name =
        wxString::Format("ClientCrashUpload_%08llx.txt",
                         static_cast<unsigned long long>(wxDateTime::UNow().GetTicks()));
    const wxCharBuffer utf8 = text.utf8_str();
    pvSysFileAt copy;
    wxString err;
    if (WriteNewTempFile(name, std::string(utf8.data(), utf8.length()), copy, err) != pvOK)
        return hERROR(reply, "Could not create temp file for client crash upload: " +
                                 (copy.Name().empty() ? name : copy.Path()));
    return UploadTemporaryCopy(reply, copy, "upload_client_crash_file", "client_crash_file",
                               "Client crash file upload failed: ");
}
