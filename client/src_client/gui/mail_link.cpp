/*
 * Opens a mailto link with the desktop's opener. A failure can come back from the call itself,
 * with its error text, or later through the exit-code callback. Either way it goes to
 * f_TellMailFailed, which puts the text in the log and in a box on the GUI thread.
 */
#include "gui/mail_link.h"

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include "gui/message_box.h"
#include "include/Common.h"
#include "platform/FileManager.h"

namespace
{
// Told on the GUI thread, whichever thread found it.
void f_TellMailFailed(const wxString& url, const wxString& caption, const wxString& why)
{
    // The address alone: what stands between "mailto:" and the first "?".
    const wxString address = url.AfterFirst(':').BeforeFirst('?');
    const wxString text = "Could not open the mail link: " + why + ". Write to " + address +
                          " from the mail program you use.";
    const auto tell = [text, caption]
    {
        wxLogError("%s", text);
        pvMessageBox(text, caption, wxOK | wxICON_ERROR);
    };
    // Without an application object, nothing is told at all: both the log line and the box are
    // inside the posted lambda.
    if (wxTheApp)
        wxTheApp->CallAfter(tell);
}
} // namespace

void pvOpenMailLink(const wxString& url, const wxString& caption)
{
    wxString err;
    // The callback captures the url and caption by value, because it may run after this function
    // has returned.
    if (pvSysOpenWithDesktop(url, err,
                             [url, caption](int exitCode)
                             {
                                 f_TellMailFailed(url, caption,
                                                  wxString::Format("no mail program could be "
                                                                   "started (xdg-open ended with "
                                                                   "%d)",
                                                                   exitCode));
                             }) != pvOK)
        f_TellMailFailed(url, caption, err);
}
