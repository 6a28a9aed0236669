// What GTK would say of the main window while an operator works it: the Admin menu opened by
// its key during a sync shows the sync item's label whole, however long the label has grown
// since the menu last opened, and dragging the border of each column of the transfer list far
// to the left makes GTK write nothing to standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

#include <wx/dataview.h>
#include <wx/menu.h>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "gui/downloader_client.h"
#include "gui/transfer_data_view.h"
#include "model/incorporate_info_event.h"

namespace
{
using namespace pvtest;

class ToolkitComplaintsTest : public DesktopTest
{
};

// What the process writes to standard error meanwhile, GTK's warnings among it.
class CapturedStderr
{
public:
    CapturedStderr() : m_file(m_dir.File("stderr.txt"))
    {
        fflush(stderr);
        m_saved = dup(2);
        const int fd = open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~CapturedStderr() { Restore(); }
    std::string Text()
    {
        Restore();
        return ReadFile(m_file);
    }

private:
    void Restore()
    {
        if (m_saved < 0)
            return;
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }
    TempDir m_dir;
    std::string m_file;
    int m_saved = -1;
};

std::vector<std::string> Complaints(const std::string& text)
{
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find("Gtk-WARNING") != std::string::npos ||
            line.find("Gtk-CRITICAL") != std::string::npos)
            found.push_back(line);
        start = end + 1;
    }
    return found;
}

// A sync signal as the service sends it, handled by the window.
void Signal(const char* signal, const wxDateTime& when)
{
    pvArrayHashMap payload;
    payload.Add(pvHashMap());
    payload[0]["signal"] = signal;
    payload[0]["timestamp"] = when.FormatISOCombined('T');
    pvIncorporateInfoEvent event(EVT_INCORPORATE_INFO, 0);
    event.SetData(payload);
    Window()->GetEventHandler()->ProcessEvent(event);
}

TEST_F(ToolkitComplaintsTest, TheSyncItemIsShownWholeAsItsLabelGrows)
{
    DownloaderClient* window = Window();
    wxMenuBar* bar = window->GetMenuBar();
    wxMenu* admin = bar->GetMenu(bar->FindMenu("Admin"));
    ASSERT_NE(admin, nullptr);
    wxMenuItem* item = admin->FindItem(ID_MENUITEM_SYNC_NOW);
    ASSERT_NE(item, nullptr);
    const std::string main = DesktopSession::FindWindow("Palvane Downloader Client", getpid());
    ASSERT_FALSE(main.empty());

    // The menu opened once with "Sync Now", then a sync began a few seconds ago and the menu
    // opens again: its item must be as wide as its new, longer label.
    Signal("sync_finished", wxDateTime::Now());
    ASSERT_TRUE(DesktopSession::Activate(main));
    ASSERT_TRUE(DesktopSession::Keys({"F10"}));
    Pump(500);
    ASSERT_TRUE(DesktopSession::Keys({"Escape", "Escape"}));
    Pump(300);
    Signal("sync_start", wxDateTime::Now() - wxTimeSpan::Seconds(3));
    Pump(1200);
    ASSERT_TRUE(DesktopSession::Activate(main));
    ASSERT_TRUE(DesktopSession::Keys({"F10"}));
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item->GetMenuItem()));
    ASSERT_NE(label, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(label); }, 5000));
    Pump(300);
    const std::string text = gtk_label_get_text(GTK_LABEL(label));
    int minimum = 0;
    int natural = 0;
    gtk_widget_get_preferred_width(label, &minimum, &natural);
    const int allocated = gtk_widget_get_allocated_width(label);
    Screenshot("sync_label");
    DesktopSession::Keys({"Escape", "Escape"});
    Pump(300);
    Signal("sync_finished", wxDateTime::Now());
    EXPECT_EQ(text.rfind("Sync In Progress (0:0", 0), 0u) << text;
    EXPECT_GE(allocated, natural) << text;
}

// The transfer list's columns as they were (their widths and their order), put back at the end
// of the scope, unsorted.
class ListColumnsKept
{
public:
    explicit ListColumnsKept(pvTransferDataView* list) : m_list(list)
    {
        m_order.resize(list->GetColumnCount());
        for (unsigned i = 0; i < list->GetColumnCount(); ++i)
        {
            m_widths.push_back(list->GetColumn(i)->GetWidth());
            m_order[list->GetColumnPosition(list->GetColumn(i))] = i;
        }
    }
    ~ListColumnsKept()
    {
        GtkTreeView* tree = GTK_TREE_VIEW(m_list->GtkGetTreeView());
        GtkTreeViewColumn* before = nullptr;
        for (const unsigned i : m_order)
        {
            auto* column =
                reinterpret_cast<GtkTreeViewColumn*>(m_list->GetColumn(i)->GetGtkHandle());
            gtk_tree_view_move_column_after(tree, column, before);
            before = column;
        }
        for (unsigned i = 0; i < m_list->GetColumnCount(); ++i)
        {
            m_list->GetColumn(i)->UnsetAsSortKey();
            m_list->GetColumn(i)->SetWidth(m_widths[i]);
        }
        Pump(300);
    }

private:
    pvTransferDataView* m_list;
    std::vector<int> m_widths;
    std::vector<unsigned> m_order; // the columns by position
};

// The left button pressed at `from`, the pointer moved `dx` away along the header in steps
// that grow, the button let go.
void Drag(const wxPoint& from, int dx)
{
    ASSERT_TRUE(DesktopSession::Run(
        {"mousemove", std::to_string(from.x), std::to_string(from.y), "mousedown", "1"}));
    for (int step : {20, 80, 200, 400})
    {
        const int x = std::max(0, from.x + (dx < 0 ? -std::min(step, -dx) : std::min(step, dx)));
        ASSERT_TRUE(DesktopSession::Run({"mousemove", std::to_string(x), std::to_string(from.y)}));
    }
    ASSERT_TRUE(DesktopSession::Run({"mouseup", "1"}));
    Pump(300);
}

TEST_F(ToolkitComplaintsTest, DraggingAColumnBorderFarLeftMakesGtkSayNothing)
{
    pvTransferDataView* list = Window()->GetTransferDataView();
    ASSERT_TRUE(DesktopSession::Activate(
        DesktopSession::FindWindow("Palvane Downloader Client", getpid())));
    std::string text;
    {
        ListColumnsKept kept(list);
        CapturedStderr captured;
        // Right to left, so that each border is where the columns before it put it.
        for (unsigned i = list->GetColumnCount(); i-- > 0;)
        {
            int right = 0;
            for (unsigned j = 0; j <= i; ++j)
                right += list->GetColumn(j)->GetWidth();
            Drag(list->ClientToScreen(wxPoint(right - 1, 8)), -400);
        }
        Screenshot("columns_dragged_left");
        text = captured.Text();
    }
    for (const std::string& line : Complaints(text))
        ADD_FAILURE() << line;
}

// Each column sorted by a click on its title, then its title dragged along the header (as to
// move the column), then its border dragged far to the left: GTK writes nothing to standard
// error, the sort arrow beside the title included.
TEST_F(ToolkitComplaintsTest, DraggingTheHeaderOfASortedColumnMakesGtkSayNothing)
{
    pvTransferDataView* list = Window()->GetTransferDataView();
    ASSERT_TRUE(DesktopSession::Activate(
        DesktopSession::FindWindow("Palvane Downloader Client", getpid())));
    // Where a column's header begins, from the list's left, as the columns stand now.
    const auto left = [list](wxDataViewColumn* column)
    {
        int x = 0;
        for (unsigned j = 0; j < list->GetColumnCount(); ++j)
            if (list->GetColumnPosition(list->GetColumn(j)) < list->GetColumnPosition(column))
                x += list->GetColumn(j)->GetWidth();
        return x;
    };
    const auto positions = [list]
    {
        std::vector<int> at;
        for (unsigned i = 0; i < list->GetColumnCount(); ++i)
            at.push_back(list->GetColumnPosition(list->GetColumn(i)));
        return at;
    };
    const std::vector<int> before = positions();
    std::string text;
    {
        ListColumnsKept kept(list);
        CapturedStderr captured;
        for (unsigned i = list->GetColumnCount(); i-- > 0;)
        {
            wxDataViewColumn* column = list->GetColumn(i);
            const wxPoint title =
                list->ClientToScreen(wxPoint(left(column) + column->GetWidth() / 2, 8));
            ASSERT_TRUE(DesktopSession::Click(title.x, title.y));
            ASSERT_TRUE(PumpUntil([&] { return column->IsSortKey(); }, 5000)) << i;
            Drag(title, 150);
            Drag(list->ClientToScreen(wxPoint(left(column) + column->GetWidth() - 1, 8)), -400);
        }
        Screenshot("sorted_columns_dragged");
        text = captured.Text();
    }
    EXPECT_EQ(positions(), before);
    for (const std::string& line : Complaints(text))
        ADD_FAILURE() << line;
}

} // namespace
