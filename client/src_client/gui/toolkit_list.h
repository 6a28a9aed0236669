// What the transfer list asks of the toolkit underneath wxWidgets (GTK) that wxWidgets does not
// offer: the list's own find-as-you-type is switched off, and rows are found by their place.
#pragma once

#include <unordered_set>
#include <vector>

#include <wx/dataview.h>

// The toolkit's find-as-you-type goes through the drawn text of every row, one row at a time, in
// the first text column (the status), and unselects every row before it looks: the list's
// search is its own instead. Called once the list has its model (the toolkit picks its search
// column when it gets one).
void pvTakeTypeAheadFromToolkit(wxDataViewCtrl* list);

// The row nearest the list's cursor, in the order shown, that is not one of `rows`: the cursor's
// own, else the first after it, else the last before it; invalid when there is none (or no
// cursor).
wxDataViewItem pvNearestRowNotIn(wxDataViewCtrl* list, const std::unordered_set<const void*>& rows);

// Tells the list's toolkit view that the rows of its list model were put in a new order:
// `from[i]` is the place row i had before. Its selection and cursor move with the rows.
void pvTellRowsReordered(wxDataViewCtrl* list, const std::vector<int>& from);

// A column's title dragged along the header (to move the column) is drawn by the toolkit in a
// window of its own, and its button is laid out there at first one pixel wide: narrower than
// its side padding and borders, which GTK warns of on every drag. The dragged button (the
// toolkit marks it "dnd") goes without them while it is dragged. Called once for the list.
void pvKeepColumnDragsQuiet(wxDataViewCtrl* list);
