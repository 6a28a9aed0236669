#include "gui/toolkit_list.h"

#include <gtk/gtk.h>
#include <wx/dataview.h>

void pvTakeTypeAheadFromToolkit(wxDataViewCtrl* list)
{
    GtkWidget* tree = list ? list->GtkGetTreeView() : nullptr;
    if (!tree || !GTK_IS_TREE_VIEW(tree))
        return;
    // Neither typing nor its key binding (Ctrl+F) opens the toolkit's search: without a search
    // column there is nothing for it to search.
    gtk_tree_view_set_enable_search(GTK_TREE_VIEW(tree), FALSE);
    gtk_tree_view_set_search_column(GTK_TREE_VIEW(tree), -1);
}
