// The message boxes and the save dialog of the menu actions and the log pane. Tests put
// handlers of their own in their place, so that nothing waits for a click.
#pragma once

#include <functional>

#include <wx/string.h>

class wxFileDialog;
class wxWindow;

// Shows a modal message box (wxMessageBox's arguments) and returns the button chosen.
int pvMessageBox(const wxString& message, const wxString& caption, long style,
                 wxWindow* parent = nullptr);
// Shows the dialog modally; with wxID_OK, `path` is the chosen path.
int pvShowSaveFileDialog(wxFileDialog& dialog, wxString& path);

typedef std::function<int(const wxString& message, const wxString& caption, long style)>
    pvMessageBoxHandler;
typedef std::function<int(wxFileDialog& dialog, wxString& path)> pvSaveFileDialogHandler;

// Empty handlers put the real boxes back.
void pvSetMessageBoxHandlerForTesting(pvMessageBoxHandler handler);
void pvSetSaveFileDialogHandlerForTesting(pvSaveFileDialogHandler handler);
