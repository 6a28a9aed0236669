// What the main window asks of the toolkit underneath wxWidgets (GTK) that wxWidgets does not
// offer.
#pragma once

#include <wx/toplevel.h>

// Shows `window` at the size it was given in one step. Left to itself, wxWidgets first waits
// for the window manager to tell the size of its frame and meanwhile lays the window out at
// two pixels by one, too small for its menu bar, and GTK complains of it ("extra_space >= 0")
// on every start. A window made real before it is shown is shown at once.
void pvShowWindowAtOnce(wxTopLevelWindow* window);
