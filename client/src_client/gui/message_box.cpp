#include "gui/message_box.h"

#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include <wx/generic/msgdlgg.h>

namespace
{
pvMessageBoxHandler f_messageBox;
pvSaveFileDialogHandler f_saveFileDialog;

// Beside its title the window manager puts the window's icon and its buttons.
const int f_TitleBarRoom = 120;

// A message box at least as wide as its title needs: the window manager cuts a title short
// ("V… ss") on a box that a short message leaves narrow.
class pvTitledMessageBox : public wxGenericMessageDialog
{
public:
    pvTitledMessageBox(wxWindow* parent, const wxString& message, const wxString& caption,
                       long style)
        : wxGenericMessageDialog(parent, message, caption, style)
    {
    }

protected:
    void AddMessageDialogDetails(wxSizer* sizer) override
    {
        // Title bars are drawn in a bold font.
        const wxFont bold = GetFont().Bold();
        int width = 0;
        GetTextExtent(GetTitle(), &width, nullptr, nullptr, nullptr, &bold);
        sizer->Add(width + f_TitleBarRoom, 0);
    }
};

// The box's answer as wxMessageBox gives it.
int f_Answer(int id)
{
    switch (id)
    {
    case wxID_YES:
        return wxYES;
    case wxID_NO:
        return wxNO;
    case wxID_CANCEL:
        return wxCANCEL;
    case wxID_HELP:
        return wxHELP;
    default:
        return wxOK;
    }
}
} // namespace

int pvMessageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent)
{
    if (f_messageBox)
        return f_messageBox(message, caption, style);
    // An icon as wxMessageBox chooses it, unless none is asked for.
    if (!(style & wxICON_NONE) && !(style & wxICON_MASK))
        style |= (style & wxYES) ? wxICON_QUESTION : wxICON_INFORMATION;
    pvTitledMessageBox box(parent, message, caption, style);
    return f_Answer(box.ShowModal());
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
