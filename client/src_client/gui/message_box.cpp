#include "gui/message_box.h"

#include <wx/filedlg.h>
#include <wx/msgdlg.h>

namespace
{
pvMessageBoxHandler f_messageBox;
pvSaveFileDialogHandler f_saveFileDialog;
} // namespace

int pvMessageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent)
{
    if (f_messageBox)
        return f_messageBox(message, caption, style);
    return wxMessageBox(message, caption, style, parent);
}

int pvShowSaveFileDialog(wxFileDialog& dialog, wxString& path)
{
    if (f_saveFileDialog)
        return f_saveFileDialog(dialog, path);
    const int rc = dialog.ShowModal();
    if (rc == wxID_OK)
        path = dialog.GetPath();
    return rc;
}

void pvSetMessageBoxHandlerForTesting(pvMessageBoxHandler handler)
{
    f_messageBox = std::move(handler);
}

void pvSetSaveFileDialogHandlerForTesting(pvSaveFileDialogHandler handler)
{
    f_saveFileDialog = std::move(handler);
}
