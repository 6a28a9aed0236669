// Upload of a local file to any URL libcurl can upload to (FTP, FTPS, SFTP, HTTP PUT), with a
// restart loop for interrupted uploads: after a failed attempt the server is asked how many
// bytes arrived (FTP SIZE, an MLSD listing, SFTP, or the count read from the local file) and
// the upload goes on from there in append mode. Also the percent-encoder of URL components and
// its decoder.
//
// Results: 0 success, 1 failure with the error text, 2 aborted through the interrupt flag.
// The restart loop runs only on a context whose m_bEnableFtpRestart is set; its bounds are the
// context's m_ftp_restart_policy (utilities/HttpSimpleContext.h).
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include "utilities/HttpSimpleContext.h"

// libcurl results after which an upload is restarted: partial file, upload failed, timed out.
constexpr int PU_FTP_RESTART_CODES[] = {18, 25, 28};

// Uploads `pathUpload` to `strURL` on a context of its own with the initial settings.
int puHttpSimpleUpload(const wxString& strURL, const wxString& pathUpload, wxEvtHandler* evtTarget,
                       const wxString& tid, bool* pbInterrupt, wxString& strReturn,
                       double& speed_upload, double& total_time, wxString& strErr);

// Uploads `pathUpload` to `strURL` on the caller's context. `evtTarget` (may be null) receives
// progress events tagged with `tid`; `pbInterrupt` (may be null) stops the upload when it
// becomes true; `strReturn` receives the server's reply; speed (bytes per second) and total
// time (seconds) of the last successful attempt.
int puHttpUploadFile(puHttpContext& context, const wxString& strURL, const wxString& pathUpload,
                     wxEvtHandler* evtTarget, const wxString& tid, bool* pbInterrupt,
                     wxString& strReturn, double& speed_upload, double& total_time,
                     wxString& strErr);

// The remote size of `strURL` by the context's m_ftp_confirmation_method; the local-file
// method copies `local_file_read`. 0, or 1 with the error text.
int puFtpGetFileSize(puHttpContext& context, const wxString& strURL, wxString& strErr,
                     long long& filesize, long long& local_file_read);
// By the FTP SIZE command, on the caller's context.
int puFtpGetFileSize_FromSIZE(puHttpContext& context, const wxString& strURL, wxString& strErr,
                              long long& filesize);
// By an MLSD listing of the file's folder, on a context of its own that takes the caller's
// connection settings (TLS, certificates, keys, time-out).
int puFtpGetFileSize_FromMLSD(puHttpContext& context, const wxString& strURL, wxString& strErr,
                              long long& filesize);
// By the content length libcurl reports over SFTP (-1 when it does not know it).
int puFtpGetFileSize_FromSFTP(puHttpContext& context, const wxString& strURL, wxString& strErr,
                              long long& filesize);

// The size in a SIZE reply that begins with "Content-Length: <number>".
bool puFtpParseSizeReply(const wxString& reply, long long& filesize);
// The size of `filename` in an MLSD listing: 0; 1 with the error text when its line carries no
// usable size; pvNOT_FOUND when no line names the file.
int puFtpParseMlsdListing(const wxString& listing, const wxString& filename, long long& filesize,
                          wxString& strErr);

// A blank becomes "+", the 31 printable ASCII characters other than letters, digits, the blank
// and the full stop become "%" and two upper-case hexadecimal digits; all else is copied.
wxString puUrlEncode(const wxString& str);
// The reverse in one left-to-right pass: "+" and "%20" become a blank, the upper-case codes of
// the encoded characters become those characters; a decoded "%" is never decoded again.
wxString puUrlDecode(const wxString& str);
