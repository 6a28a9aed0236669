/*
 * Runs the service's setup checks and composes their report. RunSelfTest calls each check in a
 * fixed order through a table of member pointers. The checks share state through members: the
 * access-code folder check fills m_access_code_folders, and the temp-write check leaves its probe
 * in m_temp_write_test. The copy/move check relies on both, so the order matters. Network checks
 * make single HTTP GETs with a connection time-out. File checks create probes under random names
 * and remove only entries they made themselves.
 */
#include "controllers/self_test_controller.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include <wx/dir.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "data_structures/Settings.h"
#include "data_structures/delivery_file.h"
#include "network/ShareConnect.h"
#include "platform/FileAt.h"
#include "platform/SmbClient.h"
#include "service_utilities/webcall.h"
#include "utilities/File.h"
#include "utilities/HttpSimple.h"
#include "utilities/HttpSimpleFtp.h"
#include "utilities/Placement.h"
#include "utilities/Utils.h"
#include "utilities/json.h"

// The 52 bytes the temp-write check writes; their length is the byte count it compares against.
static const char f_probe_text[] = "This file is a test file and may be deleted at will.";

// The lines, each followed by "; ", without the last "; ".
static wxString JoinLines(const wxArrayString& lines)
{
    wxString text;
    for (const wxString& line : lines)
        text += line + "; ";
    // For {"a", "b"} the text builds as "a; b; " and is cut to "a; b"; no lines give an empty
    // text.
    return text.empty() ? text : text.Left(text.length() - 2);
}

wxString pvServiceSelfTestController::GetFallbackAddress()
{
    const char* address = std::getenv(PV_ENV_SELF_TEST_FALLBACK_ADDRESS);
    // A set, non-empty environment variable wins; an unset or empty one falls back to the built-in
    // address.
    return address && *address ? wxString::FromUTF8(address)
                               : wxString(PV_SELF_TEST_FALLBACK_ADDRESS);
}

bool pvServiceSelfTestController::RunSelfTest(wxString& report)
{
    typedef bool (pvServiceSelfTestController::*Check)(wxString&);
    // Table order is run order: checks 4 and 5 set the members that check 7 reads.
    static const struct
    {
        const char* name;
        Check check;
    } checks[] = {
        {"Access Code", &pvServiceSelfTestController::CheckAccessCode},
        {"Internet Connectivity", &pvServiceSelfTestController::CheckInternetConnectivity},
        {"Access Code Validation", &pvServiceSelfTestController::CheckAccessCodeWithServer},
        {"Access Code Folders", &pvServiceSelfTestController::CheckAccessCodeFolders},
        {"Write Temp Directory", &pvServiceSelfTestController::CheckWriteTempDirectory},
        {"UNC Share Write", &pvServiceSelfTestController::CheckShareWrite},
        {"Copy/Move to Final Destinations",
         &pvServiceSelfTestController::CheckCopyToFinalDestinations},
        {"Directory Creation Test", &pvServiceSelfTestController::TestMkdir},
    };
    bool all = true;
    wxString lines;
    for (const auto& entry : checks)
    {
        wxString msg;
        // Every check runs even after a failure; `all` only collects the results.
        const bool passed = (this->*entry.check)(msg);
        all = all && passed;
        // One line per check, whatever texts of the peers the message holds.
        lines += wxString(entry.name) +
                 (passed ? ": OK\n" : ": Error: " + pvMapAllWhitespaceToSpace(msg) + "\n");
    }
    // The access code is masked across all lines, since check 3's URL carries it in its query.
    report = wxString::Format("Overall: %s\n", all ? "PASS" : "FAIL") + pvMaskAccessCodeIn(lines);
    return all;
}

bool pvServiceSelfTestController::HttpGet(const wxString& url, wxString& body, long& status,
                                          wxString& err)
{
    puHttpContext context;
    context.m_secsTimeout = PV_SELF_TEST_CONNECT_TIMEOUT_SECS;
    // Status stays 0 when the transfer itself fails; it is read from the context only after a
    // completed transfer.
    status = 0;
    if (puHttpGet(context, url, body, err, PUHTTPGET_CONVERT) != 0)
        return false;
    status = context.m_last_response_http_code;
    return true;
}

bool pvServiceSelfTestController::TryHttpGet(const wxString& url, wxString& err)
{
    wxString body;
    long status = 0;
    return HttpGet(url, body, status, err);
}

bool pvServiceSelfTestController::CheckAccessCode(wxString& msg)
{
    // Only the code's presence is checked here; check 3 asks the server about it.
    if (!gAppSettings.GetAccessId().empty())
        return true;
    msg = "No access code configured.";
    return false;
}

bool pvServiceSelfTestController::CheckInternetConnectivity(wxString& msg)
{
    wxString err;
    // The fallback is tried only to choose the message: the check fails either way once the web
    // site is unreachable.
    if (TryHttpGet(gAppSettings.GetPalvaneWebSite(), err))
        return true;
    wxString fallback_error;
    if (TryHttpGet(GetFallbackAddress(), fallback_error))
        msg = "Could not reach service, but general internet is OK.";
    else
        msg = "No internet connectivity: " + fallback_error;
    return false;
}

// "ok" standing as a word of its own: no letter, digit or underscore right before or after.
static bool HoldsOkWord(const wxString& body)
{
    auto word_char = [](wxUniChar c) { return c == '_' || wxIsalnum(c); };
    // Searching again from at + 1 lets later matches be found: in "okay ok", the hit at 0 is
    // refused (next char 'a'), and the one at 5 is accepted.
    for (size_t at = body.find("ok"); at != wxString::npos; at = body.find("ok", at + 1))
    {
        const bool left_free = at == 0 || !word_char(body[at - 1]);
        // at + 2 at or past the end means "ok" closes the body, so nothing follows it.
        const bool right_free = at + 2 >= body.length() || !word_char(body[at + 2]);
        if (left_free && right_free)
            return true;
    }
    return false;
}

bool pvServiceSelfTestController::CheckAccessCodeWithServer(wxString& msg)
{
    const wxString url = gAppSettings.GetPalvaneWebSite() +
                         "/api/ping?access_code=" + puUrlEncode(gAppSettings.GetAccessId());
    wxString body;
    long status = 0;
    wxString err;
    if (!HttpGet(url, body, status, err))
    {
        msg = "Server did not respond: " + err;
        return false;
    }
    // Only an accepted request counts: an error page may well hold the letters "ok".
    if (status >= 200 && status < 300 && HoldsOkWord(body))
        return true;
    // A 2xx reply without the word gives the trimmed body alone; any other status also appends the
    // number.
    msg = "Server response: " + pvTrimWhitespace(body);
    if (status < 200 || status >= 300)
        msg += wxString::Format(" (HTTP status %ld)", status);
    return false;
}

bool pvServiceSelfTestController::CheckAccessCodeFolders(wxString& msg)
{
    // Cleared first so that a failed request leaves no folders behind for check 7.
    m_access_code_folders.clear();
    pvJsonValue request = pvJsonValue::Object();
    request["client_request"] = "get_access_code_folders";
    pvJsonValue reply;
    wxString err;
    if (puJsonGetFromAutomation(request, reply, err) != pvOK)
    {
        msg = err;
        return false;
    }
    const pvJsonValue folders = reply.Item("access_code_folders");
    if (!folders.IsArray())
    {
        msg = "No access_code_folders array in response.";
        return false;
    }
    // A folder is joined to the top folder later, so it must stay below it, as the folders of
    // a delivery record must.
    wxArrayString unsafe;
    for (size_t i = 0; i < folders.Size(); ++i)
    {
        const wxString folder = folders.ItemAt(i).AsString();
        // An empty problem text means the folder is accepted. Accepted folders are kept even when
        // others are refused, and check 7 still uses them.
        const wxString problem = pvDestinationFolderProblem(folder);
        if (problem.empty())
            m_access_code_folders.Add(folder);
        else
            unsafe.Add(problem);
    }
    if (unsafe.empty())
        return true;
    msg = "Unsafe folder(s) in response: " + JoinLines(unsafe);
    return false;
}

bool pvServiceSelfTestController::CheckWriteTempDirectory(wxString& msg)
{
    pvSysHeldFolder held;
    if (pvGetWindowsTempFolder(held, msg) != pvOK)
        return false;
    const wxString folder = held.PathText();
    // Tested before any probe is made, so the message can name the account and folder.
    if (!wxFileName::IsDirWritable(folder))
    {
        msg = "Folder for temporary downloads is not writeable. Please set write permission for "
              "user " +
              pvGetCurrentUser() + " on folder: " + pvEscapeControlCharacters(folder);
        return false;
    }
    // Named as this run's downloads are, so that a download cycle leaves it alone.
    const pvSysFileAt probe(held, pvRunTemporaryPrefix(PALVANE_DOWNLOAD_PREFIX) +
                                      GetRandomBase32(10) + "_selftest_write");
    const wxString path = probe.Path();
    // A new file of our own in the folder chosen: never one that was there, nor the target of
    // a link.
    const int fd = pvSysCreateExclusiveFile(probe);
    if (fd < 0)
    {
        msg = "Failed to open test file: " + path + ", LastSystemError=" + pvGetLastSystemError();
        return false;
    }
    // wxFile takes the descriptor, and its Close result is checked like the write.
    wxFile file(fd);
    const size_t wanted = std::strlen(f_probe_text);
    const size_t written = file.Write(f_probe_text, wanted);
    const bool closed = file.Close();
    if (written != wanted || !closed)
    {
        // A failed close reports 0 bytes written: "Only 0 of 52 bytes" even when all 52 went out.
        msg = wxString::Format("Only %zu of %zu bytes written to test file: %s",
                               closed ? written : 0, wanted, path);
        wxString ignored;
        // m_temp_write_test is not set on this path, so check 7 then fails with its missing-file
        // message.
        pvRemoveOwnFile(probe, ignored);
        return false;
    }
    // Kept for check 7, which copies it and finally moves it out of the temporary folder.
    m_temp_write_test = probe;
    return true;
}

bool pvServiceSelfTestController::CheckShareWrite(wxString& msg)
{
    const wxString top = gAppSettings.GetLocalSpotFolder();
    // A top folder that is not a UNC path has no share to test and passes.
    if (!pvSmbIsUncPath(top))
        return true;
    // Only explicit credentials need the password decrypted and a connection made first.
    if (gAppSettings.GetShareAuthMode() == pvAppSettings::ExplicitCreds)
    {
        wxString password;
        wxString err;
        if (gAppSettings.GetSharePasswordDecrypted(password, err) != pvOK)
        {
            msg = "Credential decrypt failed: " + err;
            return false;
        }
        if (pvEnsureSMBConnectionForPath(top, gAppSettings.GetShareDomain(),
                                         gAppSettings.GetShareUsername(), password, err) != 0)
        {
            msg = "SMB connect failed: " + err;
            return false;
        }
    }
    // A name of its own for each run: two tests at once, or one left behind, never meet.
    const wxString probe =
        pvEnsureTrailingSlash(top) + "_pd_smb_probe_" + GetRandomBase32(8) + ".tmp";
    pvSmbFile file;
    // O_EXCL makes the open fail when the name already exists.
    int rc = file.Open(probe, O_WRONLY | O_CREAT | O_EXCL);
    if (rc == 0)
        rc = file.Write("ok", 2);
    if (rc == 0)
        rc = file.Close();
    // Any failed step closes the file again and removes the probe before the error code is
    // reported.
    if (rc != 0)
    {
        file.Close();
        msg = "Open failed: " + probe + " (" + pvGetStringForErrorCode(rc) + ")";
        pvSmbRemoveFile(probe);
        return false;
    }
    rc = pvSmbRemoveFile(probe);
    if (rc != 0)
    {
        msg = "Cleanup failed: " + probe + " (" + pvGetStringForErrorCode(rc) + ")";
        return false;
    }
    return true;
}

bool pvServiceSelfTestController::CopyMoveAndDelete(pvPlacementFolder& folder,
                                                    const pvSysFileAt& src, bool copy,
                                                    wxArrayString& failures, wxString& err)
{
    err.clear();
    // The name is taken after the last '/', so the probe path is expected with forward slashes.
    const wxString name = src.Path().AfterLast('/');
    const wxString dest = folder.PathOf(name);
    bool placed = folder.Place(src, name, err) == pvOK;
    // A move places the copy, then lets the probe (the process's own file) go from the temporary
    // folder; the copy does not stay when the probe cannot go.
    if (placed && !copy)
    {
        const int code = pvSysRemoveOwnEntry(src, false);
        if (code != 0)
        {
            err = wxString::Format("Move failed %s to %s: %s", src.Path(), dest,
                                   pvGetStringForErrorCode(static_cast<unsigned long>(code)));
            wxString ignored;
            // When the probe cannot leave the temporary folder, the placed copy is removed, so a
            // move never leaves two files.
            folder.Remove(name, ignored);
            placed = false;
        }
    }
    if (!placed)
        failures.Add(dest + (copy ? " (copy error: " : " (move error: ") + err + ")");
    else
    {
        wxString delete_error;
        // A successful delete at the destination is the only way to return true.
        if (folder.Remove(name, delete_error) == pvOK)
            return true;
        const wxString why = pvGetLastSystemError();
        failures.Add(dest +
                     (copy ? " (delete after copy failed: " : " (delete after move failed: ") +
                     why + ")");
    }
    failures.Add(wxString("CopyMoveAndDelete ") + (copy ? "COPY" : "MOVE") + " to '" + dest +
                 "': " + err);
    return false;
}

bool pvServiceSelfTestController::CheckCopyToFinalDestinations(wxString& msg)
{
    const wxString top = gAppSettings.GetLocalSpotFolder();
    // The top folder passes the delivery's own check before anything is written.
    if (pvDeliveryFile::CheckTopFolder(top, msg) != pvOK)
        return false;
    const pvSysFileAt& probe = m_temp_write_test;
    // An empty name means check 5 did not succeed in this run.
    if (probe.Name().empty() || !pvDoesFileExist(probe))
    {
        msg = "Test file does not exist: " + probe.Path();
        return false;
    }
    // The probe goes where a delivery would: each folder reached by the delivery's own walk,
    // with its refusals, and written and removed only through that folder.
    wxArrayString destinations;
    for (wxString folder : m_access_code_folders)
    {
        // Backslashes become slashes, and each folder is joined below the top folder.
        folder.Replace("\\", "/");
        destinations.Add(pvEnsureTrailingSlash(top) + folder);
    }
    // Without access-code folders, the top folder itself is the only destination.
    if (destinations.empty())
        destinations.Add(top);
    wxArrayString failures;
    wxString err;
    for (size_t i = 0; i < destinations.size(); ++i)
    {
        const wxString& destination = destinations[i];
        pvPlacementFolder folder;
        if (folder.Open(top, pvEnsureTrailingSlash(destination), err) != pvOK)
        {
            failures.Add("Failed to create/ensure directory '" + destination + "': " + err);
            // The first folder that cannot be opened stops the loop; later destinations are not
            // tried.
            break;
        }
        // All destinations but the last get a copy, and the last gets a move: with three folders
        // that is copy, copy, move.
        const bool last = i + 1 == destinations.size();
        CopyMoveAndDelete(folder, probe, !last, failures, err);
    }

    // After a clean run, a probe still present is a failure too; it is then deleted, and the
    // message says whether that delete worked.
    const bool still_there = pvDoesFileExist(probe);
    if (failures.empty())
    {
        if (!still_there)
            return true;
        msg = (pvSysRemoveOwnEntry(probe, false) != 0
                   ? "Failed to delete original file after copy/move: "
                   : "Original file was still present but deleted: ") +
              probe.Path();
        return false;
    }
    // On failure the probe is removed when still present, and that result is not reported.
    if (still_there)
        pvSysRemoveOwnEntry(probe, false);
    msg = "Failed to copy/move/delete operations: " + JoinLines(failures);
    return false;
}

bool pvServiceSelfTestController::TestMkdir(wxString& msg)
{
    pvSysHeldFolder held;
    wxString err;
    if (pvGetWindowsTempFolder(held, err) != pvOK)
    {
        msg = "Could not get temp folder: " + err;
        return false;
    }
    const wxString folder = held.PathText();
    const wxString path =
        pvEnsureTrailingSlash(folder) + "palvane_mkdir_test_" + GetRandomBase32(8);
    // Created through the path, then confirmed separately with wxDir::Exists.
    if (pvMakeDirectory(path, err) != pvOK)
    {
        msg = "Failed to create test directory with pvMakeDirectory: " + err;
        return false;
    }
    if (!wxDir::Exists(path))
    {
        msg = "Directory was not created: " + path;
        return false;
    }
    // Only the folder made here, removed in the folder chosen: whatever else took its name
    // stays.
    const int removed = pvSysRemoveOwnEntry(pvSysFileAt(held, path.AfterLast('/')), true);
    if (removed != 0)
    {
        msg = "Failed to delete test directory: " + path +
              ", LastSystemError=" + pvGetStringForErrorCode(static_cast<unsigned long>(removed));
        return false;
    }
    // Confirms that the removal really took the folder away.
    if (wxDir::Exists(path))
    {
        msg = "Directory still exists after deletion: " + path;
        return false;
    }
    return true;
}
