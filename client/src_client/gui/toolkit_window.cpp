/*
 * Realizes the window's GTK widget first, then shows the window.
 */
#include "gui/toolkit_window.h"

#include <gtk/gtk.h>

void pvShowWindowAtOnce(wxTopLevelWindow* window)
{
    // With no widget handle, the window is simply shown.
    if (GtkWidget* widget = window->GetHandle())
        gtk_widget_realize(widget);
    window->Show(true);
}
