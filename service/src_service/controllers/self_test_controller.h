// The service's self test: eight checks of its setup, run in the service's own account, and
// one text report ("Overall: PASS" or "FAIL", then one line per check). Made anew for each
// "self_test" command.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include "platform/FileAt.h"

// Connection time-out of each GET of the self test, seconds.
constexpr long PV_SELF_TEST_CONNECT_TIMEOUT_SECS = 10;
// A public HTTPS site that answers from anywhere: reached when the web service is not, it
// tells a down web service from a machine without internet.
#define PV_SELF_TEST_FALLBACK_ADDRESS "https://www.google.com/"
// Replaces the fallback address (tests point it at a local server).
#define PV_ENV_SELF_TEST_FALLBACK_ADDRESS "PALVANE_SELF_TEST_FALLBACK_ADDRESS"

class pvPlacementFolder;

class pvServiceSelfTestController
{
public:
    // Runs the eight checks in order, each whatever the others gave, and writes the report
    // into `report`. True when all passed.
    bool RunSelfTest(wxString& report);

    // Each check: true when it passed, else false with the text for the report in `msg`.
    bool CheckAccessCode(wxString& msg);
    bool CheckInternetConnectivity(wxString& msg);
    bool CheckAccessCodeWithServer(wxString& msg);
    bool CheckAccessCodeFolders(wxString& msg);
    bool CheckWriteTempDirectory(wxString& msg);
    bool CheckShareWrite(wxString& msg);
    bool CheckCopyToFinalDestinations(wxString& msg);
    bool TestMkdir(wxString& msg);

    // One GET with a 10-second connection time-out (and the transfer's low-speed limit): true
    // when the transfer completed, whatever the status; else false with the transfer's error.
    bool TryHttpGet(const wxString& url, wxString& err);
    // One attempt of check 7: copy (or move) `src` under its own name into the open `folder`,
    // then delete it there. False with the lines of the failure appended to `failures`.
    bool CopyMoveAndDelete(pvPlacementFolder& folder, const pvSysFileAt& src, bool copy,
                           wxArrayString& failures, wxString& err);

    // The fallback address of the connectivity check.
    static wxString GetFallbackAddress();

private:
    // The GET of TryHttpGet with the reply body and HTTP status.
    bool HttpGet(const wxString& url, wxString& body, long& status, wxString& err);

    wxArrayString m_access_code_folders;
    // The probe check 5 wrote, in the temporary folder held since it was chosen; empty when none.
    pvSysFileAt m_temp_write_test;
};
