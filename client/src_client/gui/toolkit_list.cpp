/*
 * Works directly on the GTK tree view beneath a wxDataViewCtrl: turning off its type-ahead search,
 * finding the row nearest the cursor that is not in a given set, telling its model that rows were
 * reordered, and styling its column drag buttons. Each function returns at once when the list is
 * null or its widget is not a tree view.
 */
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

wxDataViewItem pvNearestRowNotIn(wxDataViewCtrl* list, const std::unordered_set<const void*>& rows)
{
    GtkWidget* tree = list ? list->GtkGetTreeView() : nullptr;
    if (!tree || !GTK_IS_TREE_VIEW(tree))
        return wxDataViewItem();
    GtkTreePath* cursor = nullptr;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(tree), &cursor, nullptr);
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(tree));
    if (!cursor || !model)
    {
        // The cursor path belongs to the caller and is freed on every way out.
        if (cursor)
            gtk_tree_path_free(cursor);
        return wxDataViewItem();
    }
    // Rows by their place in the list: the toolkit finds each at once.
    wxDataViewItem found;
    GtkTreeIter iter;
    GtkTreePath* path = gtk_tree_path_copy(cursor);
    // Searches forward from the cursor row first; the first row whose user_data is not in `rows`
    // is taken.
    for (; gtk_tree_model_get_iter(model, &iter, path); gtk_tree_path_next(path))
    {
        // user_data is the pointer that becomes the wxDataViewItem's ID, the same kind of value
        // `rows` holds.
        if (rows.count(iter.user_data) == 0)
        {
            found = wxDataViewItem(iter.user_data);
            break;
        }
    }
    gtk_tree_path_free(path);
    path = cursor;
    // Only then backward from the cursor: with rows 0 to 5, the cursor on 3 and rows 3 to 5 in the
    // set, the forward pass finds nothing and the backward pass returns row 2.
    while (!found.IsOk() && gtk_tree_path_prev(path) && gtk_tree_model_get_iter(model, &iter, path))
    {
        if (rows.count(iter.user_data) == 0)
            found = wxDataViewItem(iter.user_data);
    }
    gtk_tree_path_free(path);
    return found;
}

void pvTellRowsReordered(wxDataViewCtrl* list, const std::vector<int>& from)
{
    GtkWidget* tree = list ? list->GtkGetTreeView() : nullptr;
    if (!tree || !GTK_IS_TREE_VIEW(tree) || from.empty())
        return;
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(tree));
    if (!model)
        return;
    // An empty path is the top level, so the order applies to the list's root rows; GTK reads
    // from[i] as the old position of the row now at i, and the length must match the row count.
    GtkTreePath* top = gtk_tree_path_new();
    gtk_tree_model_rows_reordered_with_length(model, top, nullptr, const_cast<gint*>(from.data()),
                                              static_cast<gint>(from.size()));
    gtk_tree_path_free(top);
}

void pvKeepColumnDragsQuiet(wxDataViewCtrl* list)
{
    GtkWidget* tree = list ? list->GtkGetTreeView() : nullptr;
    if (!tree || !GTK_IS_TREE_VIEW(tree))
        return;
    // The provider is created and added to the screen once per process; each list then only gains
    // the CSS class that the rule selects.
    static GtkCssProvider* provider = nullptr;
    if (!provider)
    {
        provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider,
                                        "treeview.pv-transfer-list button.dnd {"
                                        " padding-left: 0; padding-right: 0;"
                                        " border-left-width: 0; border-right-width: 0;"
                                        " margin-left: 0; margin-right: 0; }",
                                        -1, nullptr);
        // Application priority lets the rule win over the theme's padding, border and margin on
        // drag buttons.
        gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(tree),
                                                  GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(tree), "pv-transfer-list");
}
