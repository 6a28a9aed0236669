/*
 * Answers the command lines the client handles itself. The first blank-separated word picks the
 * command, and later words are its arguments. Trace-mask commands act on wxLog at once, while a
 * log level is matched without regard to case and handed to the main window as a queued menu
 * event. A known command yields CLIENT_COMMAND_EXECUTED even with a bad argument; an empty line or
 * an unknown word yields CLIENT_COMMAND_NOT_FOUND.
 */
#include "gui/client_command.h"

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

#include "controller/palvane_app.h"
#include "gui/downloader_client.h"

namespace
{
const char* const f_log_level_usage = "log_level <error | warning | verbose | debug | trace>";

void TraceCommand(const wxString& what)
{
    wxLogTrace(PV_TRACE_CLIENT_SHELL_COMMAND, "%s", "pvClientCommand::ProcessLocalCommand " + what);
}

// The set-level event is queued, so the level changes once the command window has written
// its reply and the next prompt.
void QueueSetLogLevel(int item_id)
{
    DownloaderClient* main_window = wxGetApp().m_downloader_client;
    // Without a main window the level stays as it is, yet the command still counts as executed.
    if (!main_window)
        return;
    wxCommandEvent event(wxEVT_MENU, ID_MENUITEM_SET_LOG_LEVEL);
    event.SetInt(item_id);
    event.SetEventObject(main_window);
    main_window->GetEventHandler()->AddPendingEvent(event);
}
} // namespace

int pvClientCommand::ProcessLocalCommand(const wxString& command_line, wxString& text)
{
    // wxTOKEN_STRTOK merges runs of separators, so "  time  " still yields the single word "time".
    wxStringTokenizer words(command_line, " \t\r\n", wxTOKEN_STRTOK);
    if (!words.HasMoreTokens())
        return CLIENT_COMMAND_NOT_FOUND;
    const wxString word = words.GetNextToken();

    if (word == "time")
    {
        text = "Client time: " + wxDateTime::Now().Format("%Y-%m-%dT%H:%M:%S");
    }
    else if (word == "add_client_trace_mask")
    {
        // Only the first mask is added and any further words are ignored; with no mask the command
        // only traces.
        const wxString mask = words.HasMoreTokens() ? words.GetNextToken() : wxString();
        TraceCommand("add_client_trace_mask " + mask);
        if (!mask.empty())
            wxLog::AddTraceMask(mask);
    }
    else if (word == "remove_client_trace_mask")
    {
        while (words.HasMoreTokens())
        {
            const wxString mask = words.GetNextToken();
            TraceCommand("remove_client_trace_mask " + mask);
            wxLog::RemoveTraceMask(mask);
        }
    }
    else if (word == "clear_client_trace_masks")
    {
        TraceCommand("clear_client_trace_masks");
        wxLog::ClearTraceMasks();
    }
    else if (word == "list_client_trace_masks")
    {
        TraceCommand("list_client_trace_masks");
        // Each mask is followed by a blank, so masks "a" and "b" give "a b ".
        for (const wxString& mask : wxLog::GetTraceMasks())
            text += mask + " ";
    }
    else if (word == "log_level")
    {
        if (!words.HasMoreTokens())
        {
            TraceCommand("log_level");
            text = wxString("No log level included. Command is\n") + f_log_level_usage;
            return CLIENT_COMMAND_EXECUTED;
        }
        const wxString level = words.GetNextToken();
        TraceCommand("log_level " + level);
        static const char* const levels[] = {"error", "warning", "verbose", "debug", "trace"};
        const wxString lower = level.Lower();
        // The menu ids are taken as consecutive in the order of levels: "debug" is index 3, so it
        // queues ERROR + 3.
        for (int i = 0; i < 5; ++i)
        {
            if (lower == levels[i])
            {
                QueueSetLogLevel(ID_MENUITEM_LOG_LEVEL_ERROR + i);
                return CLIENT_COMMAND_EXECUTED;
            }
        }
        text = level + " is not a valid log level. Command is\n" + f_log_level_usage;
    }
    else
    {
        return CLIENT_COMMAND_NOT_FOUND;
    }
    return CLIENT_COMMAND_EXECUTED;
}
