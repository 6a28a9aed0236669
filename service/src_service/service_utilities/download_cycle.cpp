// The download cycle: each due row is downloaded into the temporary folder, checked against
// the server's CRC-32 and copied into its destination folders; every step is recorded in the
// row. Also the sweep of left-over temporary downloads and the progress of a download.
#include <memory>

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "data_structures/Settings.h"
#include "network/ShareConnect.h"
#include "service_utilities/webcall.h"
#include "utilities/File.h"
#include "utilities/Logging.h"
#include "utilities/Utils.h"
#include "utilities/crc32.h"

static const char* const f_trace = "webcall";

namespace
{
bool IsHttpUrl(const wxString& url)
{
    const wxString lower = url.Lower();
    return lower.StartsWith("http://") || lower.StartsWith("https://");
}

void RemoveQuietly(const wxString& path)
{
    wxLogNull quiet;
    if (!path.empty() && wxFileName::Exists(path, wxFILE_EXISTS_REGULAR | wxFILE_EXISTS_NO_FOLLOW))
        wxRemoveFile(path);
}
} // namespace

int pvWebCall::MarkErrorForRetry(pvDeliveryFile& df, const wxString& msg, wxString& err)
{
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
    hash["has_error"] = "1";
    hash["error_message"] = msg;
    hash["percent_complete"] = PV_PERCENT_UNSTARTED_STRING;
    hash["download_begin_time"] = "";
    hash["download_end_time"] = "";
    if (m_db->UpdateItem(hash) != pvOK)
    {
        err = m_db->GetLastErrorMessage();
        return pvERROR;
    }
    return pvOK;
}

bool pvWebCall::CheckBeforeDownload(const pvDeliveryFile& df, wxString& reason)
{
    if (!IsHttpUrl(df.GetUrl()))
    {
        reason = "Only http and https downloads are allowed for DFID " + df.GetDfidString() + ": " +
                 puUrlForLog(df.GetUrl());
        return false;
    }
    const wxString top = gAppSettings.GetLocalSpotFolder();
    wxString server;
    wxString share;
    const bool unc = ParseUNC(top, server, share);
    if (top.empty() || (!unc && !top.StartsWith("/")))
    {
        reason = "Setting for top folder is empty or not an absolute path: \"" + top + "\" (DFID " +
                 df.GetDfidString() + ")";
        return false;
    }
    if (unc && gAppSettings.GetShareAuthMode() == pvAppSettings::ExplicitCreds)
    {
        wxString password;
        wxString why;
        if (gAppSettings.GetSharePasswordDecrypted(password, why) != pvOK)
        {
            // The copies then run with the service's own rights.
            wxLogError("%s", "SMB credential decrypt failed: " + why);
            return true;
        }
        if (pvEnsureSMBConnectionForPath(top, gAppSettings.GetShareDomain(),
                                         gAppSettings.GetShareUsername(), password, why) != 0)
        {
            reason = "SMB connect failed for " + top + ": " + why;
            return false;
        }
    }
    return true;
}

int pvWebCall::DownloadCycle(wxString& err)
{
    wxLogTrace(f_trace, "DownloadCycle begin");
    const bool all = IsOptionPresent("redownload_all");
    pvArrayDeliveryFile items;
    const int query = all ? m_db->GetAllDownloadItems(items) : m_db->GetDownloadItems(items);
    if (query != pvOK)
    {
        err = wxString("Error in download cycle") + (all ? " (redownload_all)" : "") + ": " +
              m_db->GetLastErrorMessage();
        return pvERROR;
    }
    wxLogTrace(f_trace, "DownloadCycle Number of spots to download: %zu", items.GetCount());

    for (size_t i = 0; i < items.GetCount(); ++i)
    {
        pvDeliveryFile& df = items[i];
        wxLogTrace(f_trace, "DownloadCycle iterate begin");
        if (ThreadShouldExit())
            break;
        if (!ClaimRow(df.GetDfid()))
        {
            wxLogTrace(f_trace, "%s",
                       "DownloadCycle DFID " + df.GetDfidString() +
                           " is being handled by another web call; skipped");
            continue;
        }
        const int handled = HandleDownloadRow(df, err);
        ReleaseRow(df.GetDfid());
        if (handled != pvOK)
            return pvERROR;
    }
    wxLogTrace(f_trace, ThreadShouldExit() ? "DownloadCycle end, interrupt" : "DownloadCycle end");
    return pvOK;
}

int pvWebCall::HandleDownloadRow(pvDeliveryFile& df, wxString& err)
{
    wxString reason;
    if (!df.HasCompleteDownloadInfo(reason))
    {
        wxLogError("%s", reason);
        // Unsafe names: the row says why it is never downloaded.
        if (!df.GetFileName().empty() && !df.GetUrl().empty())
            m_db->MarkError(df, reason);
        return pvOK;
    }
    if (!CheckBeforeDownload(df, reason))
    {
        wxLogError("%s", reason);
        m_db->MarkError(df, reason);
        return pvOK;
    }
    if (wxLog::IsAllowedTraceMask(f_trace))
        wxLogTrace(f_trace, "%s",
                   "GetNextDownloadItem download item: " +
                       pvBoundedText(df.Format(), 4 * PV_OUTSIDE_TEXT_MAX));
    if (ThreadShouldExit())
        return pvOK;

    UpdateHeartbeat();
    wxString path_download;
    bool download_success = false;
    if (FileDownload(df, path_download, download_success, err) != pvOK)
        return pvERROR;
    if (!download_success || ThreadShouldExit())
        return pvOK;

    UpdateHeartbeat();
    wxString step_error;
    if (CrcCheck(df, path_download, step_error) != pvOK)
    {
        wxLogError("%s", step_error);
        return pvOK;
    }
    wxLogTrace(f_trace, "Successful CRC check.");
    if (ThreadShouldExit())
        return pvOK;

    UpdateHeartbeat();
    if (LocalDistribution(df, path_download, step_error) != pvOK)
    {
        wxLogError("%s", step_error);
        return pvOK;
    }
    wxLogTrace(f_trace, "%s",
               "Successful distribution of files to final destination(s): " +
                   pvBoundedText(path_download));
    return pvOK;
}

int pvWebCall::FileDownload(pvDeliveryFile& df, wxString& path_download, bool& download_success,
                            wxString& err)
{
    download_success = false;
    wxString folder;
    if (pvGetWindowsTempFolder(folder, err) != pvOK)
    {
        wxLogTrace(f_trace, "%s", err);
        return pvERROR;
    }
    if (!wxFileName::IsDirWritable(folder))
    {
        err = "Folder for temporary downloads is not writeable. Please set write permission for "
              "user " +
              pvGetCurrentUser() + " on folder: " + folder;
        pvLogMessageToFileAndConsole(err);
        return pvERROR;
    }
    path_download = folder + PALVANE_DOWNLOAD_PREFIX + GetRandomBase32(10) + "_" + df.GetFileName();
    const wxString url = df.GetEscapedUrl();
    puHttpContext context;
    context.m_secsTimeout = PV_DOWNLOAD_CONNECT_TIMEOUT_SECS;
    wxLogTrace(f_trace, "%s",
               "--- Starting download: " + pvBoundedText(df.GetFileName()) +
                   "\npath: " + pvBoundedText(path_download) + "\nURL: " + puUrlForLog(url) + "\n");

    if (m_db->MarkDownloadBegin(df) != pvOK)
    {
        err = "Failed to mark download begin for DFID " + df.GetDfidString() + ": " +
              m_db->GetLastErrorMessage();
        return pvERROR;
    }

    wxLogTrace(f_trace, "--- puHttpDownloadFile:");
    std::unique_ptr<wxEvtHandler> relay(pvMakeProgressRelay(this));
    m_last_progress_bytes = -1;
    double speed = 0;
    double seconds = 0;
    wxString transfer_error;
    const int transfer =
        puHttpDownloadFile(context, url, path_download, relay.get(), GetThreadInterruptPointer(),
                           df.GetDfidString(), speed, seconds, transfer_error);
    if (transfer != 0)
    {
        RemoveQuietly(path_download);
        err =
            "Download of DFID " + df.GetDfidString() + " failed: " + pvBoundedText(transfer_error);
        wxLogError("%s", err);
        // The download did not end, so the next cycle takes the row again.
        if (m_db->MarkError(df, err) != pvOK)
        {
            err += "\nAlso failed to record error in local database:" + m_db->GetLastErrorMessage();
            wxLogTrace(f_trace, "%s", "pvWebCall::DownloadCycle " + err);
            return pvERROR;
        }
        return pvOK;
    }

    wxLogTrace(f_trace, "--- db.MarkDownloadEnd");
    if (m_db->MarkDownloadEnd(df) != pvOK)
    {
        RemoveQuietly(path_download);
        err = "Failed to mark download end for DFID " + df.GetDfidString() + ": " +
              m_db->GetLastErrorMessage();
        return pvERROR;
    }
    wxLogTrace(f_trace, "Successful download.");
    download_success = true;
    return pvOK;
}

int pvWebCall::CrcCheck(pvDeliveryFile& df, const wxString& path_download, wxString& err)
{
    wxString mismatch;
    if (pvDoesCrc32Match(path_download, df.GetCrc(), mismatch))
    {
        if (m_db->MarkCrcOk(df, path_download) == pvOK)
            return pvOK;
        err = "Failed to mark CRC success for DFID " + df.GetDfidString() + " on path " +
              pvBoundedText(path_download) + ": " + m_db->GetLastErrorMessage();
        RemoveQuietly(path_download);
        wxString mark_error;
        MarkErrorForRetry(df, err, mark_error);
        return pvERROR;
    }
    RemoveQuietly(path_download);
    wxString mark_error;
    if (MarkErrorForRetry(df, "Error in CRC", mark_error) == pvOK)
        err = "CRC failed on DFID " + df.GetDfidString();
    else
        err = "Failed to mark CRC failure for DFID " + df.GetDfidString() + ": " + mark_error;
    err += ": " + pvBoundedText(mismatch);
    return pvERROR;
}

int pvWebCall::LocalDistribution(pvDeliveryFile& df, const wxString& path_source, wxString& err)
{
    // Checked again: the settings may have changed while the file downloaded.
    wxString reason;
    if (!CheckBeforeDownload(df, reason))
    {
        err = reason;
        RemoveQuietly(path_source);
        wxString mark_error;
        MarkErrorForRetry(df, err, mark_error);
        return pvERROR;
    }
    const wxString top = pvEnsureTrailingSlash(gAppSettings.GetLocalSpotFolder());
    const wxArrayString folders = df.GetDirectoryArray();
    wxString recorded;
    if (folders.empty())
    {
        recorded = top + df.GetFileName();
        if (DoCopyFile(df, path_source, recorded, err) != pvOK)
        {
            RemoveQuietly(path_source);
            return pvERROR;
        }
    }
    else
    {
        wxString directory = df.GetDirectory();
        directory.Replace("\\", "/");
        recorded = top + pvEnsureTrailingSlash(directory) + df.GetFileName();
        for (const wxString& folder : folders)
        {
            if (DoCopyFile(df, path_source, top + pvEnsureTrailingSlash(folder) + df.GetFileName(),
                           err) != pvOK)
            {
                RemoveQuietly(path_source);
                return pvERROR;
            }
        }
    }

    if (!wxRemoveFile(path_source))
        wxLogWarning("%s", "Failed to delete original file " + pvBoundedText(path_source) +
                               " after successful copy - " + pvGetLastWindowsError());
    if (m_db->MarkFinalDestination(df, recorded) != pvOK)
    {
        err = "Error while storing final destination " + pvBoundedText(recorded) + ": " +
              m_db->GetLastErrorMessage();
        wxString mark_error;
        MarkErrorForRetry(df, err, mark_error);
        return pvERROR;
    }
    return pvOK;
}

int pvWebCall::DoCopyFile(pvDeliveryFile& df, const wxString& path_source,
                          const wxString& path_destination, wxString& err)
{
    wxString copy_error;
    if (pvCopyOrMoveFile(path_source, path_destination, pvCOPY, copy_error) == pvOK)
        return pvOK;
    err = "Copy to final destination " + pvBoundedText(path_destination) + " from " +
          pvBoundedText(path_source) + " failed: " + pvBoundedText(copy_error);
    wxString mark_error;
    if (MarkErrorForRetry(df, err, mark_error) != pvOK)
        err = "Failed to mark copy error for DFID " + df.GetDfidString() + ": " + mark_error +
              "\nFor error: " + err;
    return pvERROR;
}

// ---------------------------------------------------------------------------------------------
// Sweep

wxString pvWebCall::DeleteOldTempDownloads()
{
    return DeleteOldTempDownloads(wxDateTime::Now().GetTicks());
}

wxString pvWebCall::DeleteOldTempDownloads(int64_t now)
{
    const char* const trace = "delete_temp_downloads";
    wxLogTrace(trace, "pvWebCall::DeleteOldTempDownloads() start");
    const wxString folder = pvGetWindowsTempFolder();
    wxLogNull quiet;
    wxDir dir;
    if (folder.empty() || !wxDir::Exists(folder) || !dir.Open(folder))
        return "Could not open folder: " + folder;

    wxString report;
    int count = 0;
    wxString name;
    wxLogTrace(trace, "pvWebCall::DeleteOldTempDownloads() iterate");
    bool more = dir.GetFirst(&name, PALVANE_DOWNLOAD_PREFIX "*", wxDIR_FILES);
    while (more)
    {
        ++count;
        wxLogTrace(trace, "pvWebCall::DeleteOldTempDownloads() iterate %d", count);
        const wxString path = pvEnsureTrailingSlash(folder) + name;
        // Only the service's own regular files: a link is never followed nor taken.
        wxFileName file(path);
        file.DontFollowLink();
        if (file.Exists(wxFILE_EXISTS_REGULAR | wxFILE_EXISTS_NO_FOLLOW))
        {
            wxLogTrace(trace, "pvWebCall::DeleteOldTempDownloads() gettimes");
            wxDateTime modified;
            if (file.GetTimes(nullptr, &modified, nullptr) && modified.IsValid())
            {
                const int64_t age = now - static_cast<int64_t>(modified.GetTicks());
                if (age >= 0 && age / 3600 > PV_TEMP_DOWNLOAD_MAX_WHOLE_HOURS)
                    report +=
                        (wxRemoveFile(path) ? "Deleted: " : "Failed to delete: ") + path + "\n";
            }
        }
        more = dir.GetNext(&name);
    }
    report += wxString::Format("\n\nFound %d files in ", count) + folder;
    wxLogTrace(trace, "%s", "pvWebCall::DeleteOldTempDownloads() end. log:\n" + report);
    return report;
}

// ---------------------------------------------------------------------------------------------
// Progress

int pvWebCall::ApplyFileProgress(const pveUpdateFileProgress& event, pvArrayHashMap& payload,
                                 wxString& err)
{
    payload.Clear();
    pvDeliveryDatabase db;
    bool row_changed = false;
    if (db.UpdateProgress(event.m_tid, event.GetPercentComplete(), row_changed) != pvOK)
    {
        err = db.GetLastErrorMessage();
        return pvERROR;
    }
    if (!row_changed)
        return pvOK;
    pvHashMap header;
    header["options"] = "";
    header["signal"] = "delivery_model";
    pvHashMap row;
    row["dfid"] = event.m_tid;
    row["percent_complete"] = event.GetPercentCompleteString();
    payload.Add(header);
    payload.Add(row);
    return pvOK;
}
