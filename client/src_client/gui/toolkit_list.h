// What the transfer list asks of the toolkit underneath wxWidgets (GTK) that wxWidgets does not
// offer: the list's own find-as-you-type is switched off.
#pragma once

class wxDataViewCtrl;

// The toolkit's find-as-you-type goes through the drawn text of every row, one row at a time, in
// the first text column (the status), and unselects every row before it looks: the list's
// search is its own instead. Called once the list has its model (the toolkit picks its search
// column when it gets one).
void pvTakeTypeAheadFromToolkit(wxDataViewCtrl* list);
