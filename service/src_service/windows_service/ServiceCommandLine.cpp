/*
 * Describes the service program's command line for wxCmdLineParser and builds its usage text.
 */
#include "windows_service/ServiceCommandLine.h"

const wxCmdLineEntryDesc* pvServiceCommandLineTable()
{
    // Static, so the returned pointer stays valid for the parser's whole use; the usage-text entry
    // only prints a line and parses nothing.
    static const wxCmdLineEntryDesc table[] = {
        {wxCMD_LINE_SWITCH, "i", "install", "Install the service", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "r", "remove", "Remove the service", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "a", "auto",
         "Service starts automatically after installation and at boot time (default)",
         wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "m", "manual", "Service must be started manually after installation",
         wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "h", "help", "Show this help message", wxCMD_LINE_VAL_NONE,
         wxCMD_LINE_OPTION_HELP},
        {wxCMD_LINE_SWITCH, "v", "version", "Show the version and the source it was built from",
         wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_USAGE_TEXT, nullptr, nullptr,
         "  " PV_SET_SHARE_CREDENTIALS_OPTION " " PV_SET_SHARE_CREDENTIALS_ARGUMENTS
         "\tStore the account for network shares (the password is read from standard input)",
         wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};
    return table;
}

wxString pvServiceUsageText(const wxCmdLineParser& parser)
{
    wxString usage = parser.GetUsageString();
    // The first line is the synopsis, and the option read before the table is added at its end:
    // "Usage: prog [-i] ..." gains " | --set-share-credentials DOMAIN USER". Text with no newline
    // gets it appended.
    const size_t end = usage.find('\n');
    usage.insert(end == wxString::npos ? usage.length() : end,
                 " | " PV_SET_SHARE_CREDENTIALS_OPTION " " PV_SET_SHARE_CREDENTIALS_ARGUMENTS);
    return usage;
}
