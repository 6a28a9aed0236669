#include "client_utilities/crash_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <wx/datetime.h>
#include <wx/dir.h>
#include <wx/log.h>
#include <wx/strconv.h>

#include "client_utilities/process_remote_command.h"
#include "connection/IpcChannel.h"
#include "connection/IpcTransport.h"
#include "include/Common.h"
#include "platform/CreationTime.h"
#include "platform/TempFolder.h"
#include "utilities/File.h"
#include "utilities/Utils.h"
#include "utilities/exception.h"
#include "utilities/json.h"

namespace
{

// The size of the buffer the crash handler's folder is asked into.
constexpr size_t f_folderBufferSize = 260;

wxString f_Time(bool known, time_t when)
{
    return known ? wxDateTime(when).Format("%Y%m%d-%H:%M:%S") : wxString("-");
}

// A report is at most a few pages; more is no report of ours.
constexpr size_t f_max_report_bytes = 64 * 1024 * 1024;

// True for a regular file of this user with one name (where the folder's file system shows an
// owner of its own, one that shows that owner): where hard links are not protected, another
// account can give an operator's file a second name that looks like a crash report.
bool f_IsOwnReport(const wxString& path)
{
    int64_t size = 0;
    bool othersMayWrite = false;
    return pvSysStatOwnTempFile(path, size, othersMayWrite) == 0;
}

// The file's bytes, read through a descriptor that is checked to be what the listing chose
// (a name swapped for a link or a pipe in between is not read).
bool f_ReadOwnFile(const wxString& path, std::string& bytes)
{
    return pvSysReadOwnTempFile(path, f_max_report_bytes, bytes) == 0;
}

// The text of the bytes: by their byte-order mark, else as UTF-8 when they are, else one
// character per byte (ISO 8859-1, which maps every byte).
wxString f_DecodeText(const std::string& bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return wxString::FromUTF8(bytes.data() + 3, n - 3);
    if (n >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0)
        return wxString(bytes.data() + 4, wxMBConvUTF32LE(), n - 4);
    if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF)
        return wxString(bytes.data() + 4, wxMBConvUTF32BE(), n - 4);
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE)
        return wxString(bytes.data() + 2, wxMBConvUTF16LE(), n - 2);
    if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF)
        return wxString(bytes.data() + 2, wxMBConvUTF16BE(), n - 2);
    if (pvIsStrictUtf8(bytes.data(), n))
        return pvFromUtf8(bytes.data(), n);
    return wxString(bytes.data(), wxConvISO8859_1, n);
}

// The bytes a character takes in the command line: UTF-8, with a backslash before each
// backslash and double quote.
size_t f_EscapedSize(wxUniChar c)
{
    const wxUniChar::value_type v = c.GetValue();
    if (c == '\\' || c == '"')
        return 2;
    return v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
}

size_t f_EscapedSize(const wxString& text)
{
    size_t size = 0;
    for (wxUniChar c : text)
        size += f_EscapedSize(c);
    return size;
}

// What is left out is named after the files that went in.
const char* const f_noteHeader = "==== Left out of this upload, which may carry %lu bytes:\n";
const char* const f_logText = "Crash upload: left out, as a request may carry %lu bytes: ";
constexpr size_t f_noteRoom = 4096;
// The header and the closing line break of the note, with room for its number.
constexpr size_t f_noteOverhead = 80;

// The beginning of `entry` that takes at most `room` bytes escaped: its header and its first
// whole lines, then the cut's mark and the entry's end; empty when not even the header and one
// line fit. `lines` receives the number of lines kept.
wxString f_CutEntry(const wxString& entry, size_t room, size_t& lines)
{
    static const wxString mark = "... (truncated)\n\n\n";
    lines = 0;
    const size_t header = entry.find("\n\n");
    if (header == wxString::npos || room < f_EscapedSize(mark))
        return wxString();
    const size_t limit = room - f_EscapedSize(mark);
    size_t size = 0;
    size_t kept = wxString::npos;
    for (size_t i = 0; i < entry.length(); ++i)
    {
        size += f_EscapedSize(static_cast<wxUniChar>(entry[i]));
        if (size > limit)
            break;
        // A line ends here; the header's own lines do not count.
        if (entry[i] == '\n' && i > header + 1)
        {
            kept = i + 1;
            ++lines;
        }
    }
    if (kept == wxString::npos)
    {
        lines = 0;
        return wxString();
    }
    return entry.Left(kept) + mark;
}

} // namespace

bool pvGetClientCrashFolder(wxString& folder)
{
    char buffer[f_folderBufferSize] = {};
    if (pvExceptionHandler::GetTempFolderForCrashReports(buffer) != 0)
        return false;
    folder = wxString::FromUTF8(buffer);
    return !folder.empty();
}

int pvListClientCrashFiles(const wxString& folder, std::vector<wxString>& paths)
{
    paths.clear();
    wxLogNull quiet;
    wxDir dir;
    if (folder.empty() || !wxDir::Exists(folder) || !dir.Open(folder))
        return pvERROR;
    const wxString base = pvEnsureTrailingSlash(folder);
    wxString name;
    for (bool more = dir.GetFirst(&name, PV_CLIENT_CRASH_FILE_PATTERN, wxDIR_FILES); more;
         more = dir.GetNext(&name))
    {
        const wxString path = base + name;
        if (f_IsOwnReport(path))
            paths.push_back(path);
    }
    return pvOK;
}

int pvListClientCrashFiles(std::vector<wxString>& paths, wxString& failed)
{
    paths.clear();
    failed.clear();
    wxString chosen;
    pvGetClientCrashFolder(chosen);
    for (const wxString& folder : pvGetCrashReportFolders())
    {
        std::vector<wxString> found;
        if (pvListClientCrashFiles(folder, found) != pvOK)
        {
            if (folder != chosen)
                continue;
            paths.clear();
            failed = folder;
            return pvERROR;
        }
        paths.insert(paths.end(), found.begin(), found.end());
    }
    return pvOK;
}

int CountCrashFiles()
{
    wxString folder;
    std::vector<wxString> paths;
    wxString failed;
    if (!pvGetClientCrashFolder(folder) || pvListClientCrashFiles(paths, failed) != pvOK)
        return 0;
    return static_cast<int>(paths.size());
}

wxString pvCrashBundleEntry(const wxString& path)
{
    struct stat st;
    const bool known = lstat(path.fn_str(), &st) == 0;
    int64_t birth = 0;
    const bool born = pvSysGetCreationTime(path, birth) == 0;
    wxString entry = wxString::Format("==== Crash File: %s\nctime: %s\nmtime: %s\natime: %s\n\n",
                                      path, f_Time(born, static_cast<time_t>(birth)),
                                      f_Time(known, known ? st.st_mtime : 0),
                                      f_Time(known, known ? st.st_atime : 0));

    std::string bytes;
    if (!f_ReadOwnFile(path, bytes))
    {
        entry += "(Could not open file for reading)\n";
    }
    else
    {
        const wxString text = f_DecodeText(bytes);
        size_t lines = 0;
        size_t start = 0;
        const size_t length = text.length();
        while (start < length)
        {
            size_t end = start;
            while (end < length && text[end] != '\n' && text[end] != '\r')
                ++end;
            if (lines == PV_CRASH_BUNDLE_MAX_LINES)
            {
                entry += "... (truncated)\n";
                break;
            }
            entry += text.substr(start, end - start) + "\n";
            ++lines;
            if (end < length && text[end] == '\r' && end + 1 < length && text[end + 1] == '\n')
                ++end;
            start = end + 1;
        }
    }
    entry += "\n\n";
    return entry;
}

size_t pvClientCrashBundleRoom()
{
    const size_t line = wxString(PV_IPC_SHELL_COMMAND " " + pvClientCrashUploadCommand(wxString()))
                            .utf8_str()
                            .length();
    return PV_IPC_MAX_TEXT > line ? PV_IPC_MAX_TEXT - line : 0;
}

wxString pvBuildClientCrashBundle(const std::vector<wxString>& paths, wxString& leftOut,
                                  size_t room)
{
    struct Entry
    {
        wxString path;
        time_t modified;
        wxString text;
        size_t size;
    };
    std::vector<Entry> entries;
    size_t total = 0;
    for (const wxString& path : paths)
    {
        struct stat st;
        const time_t modified = lstat(path.fn_str(), &st) == 0 ? st.st_mtime : 0;
        const wxString text = pvCrashBundleEntry(path);
        entries.push_back({path, modified, text, f_EscapedSize(text)});
        total += entries.back().size;
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.modified > b.modified; });

    wxString bundle;
    leftOut.clear();
    if (total <= room)
    {
        for (const Entry& entry : entries)
            bundle += entry.text;
        return bundle;
    }
    // Room is kept for the note of what is left out.
    const size_t noteRoom = std::min(room / 2, f_noteRoom);
    size_t free = room - noteRoom;
    std::vector<const Entry*> left;
    for (const Entry& entry : entries)
    {
        if (entry.size <= free)
        {
            bundle += entry.text;
            free -= entry.size;
        }
        else
            left.push_back(&entry);
    }
    wxArrayString notes;
    for (const Entry* entry : left)
    {
        wxString note = entry->path;
        // The newest file left out gives its beginning to the room that is left.
        if (entry == left.front())
        {
            size_t lines = 0;
            const wxString cut = f_CutEntry(entry->text, free, lines);
            if (!cut.empty())
            {
                bundle += cut;
                note += wxString::Format(" (beyond its first %zu lines)", lines);
            }
        }
        notes.Add(note);
    }
    wxString names;
    wxString list;
    for (size_t i = 0; i < notes.size(); ++i)
    {
        const wxString more = wxString::Format("... and %zu more\n", notes.size() - i);
        if (f_EscapedSize(list + notes[i] + "\n" + more) + f_noteOverhead > noteRoom)
        {
            list += more;
            names += wxString::Format(", ... and %zu more", notes.size() - i);
            break;
        }
        list += notes[i] + "\n";
        names += (names.empty() ? "" : ", ") + notes[i];
    }
    bundle +=
        wxString::Format(f_noteHeader, static_cast<unsigned long>(PV_IPC_MAX_TEXT)) + list + "\n";
    leftOut = wxString::Format(f_logText, static_cast<unsigned long>(PV_IPC_MAX_TEXT)) + names;
    return bundle;
}

wxString pvClientCrashUploadCommand(const wxString& bundle)
{
    return "upload_client_crash_file " + pvQuoteShellValue(bundle);
}

wxString pvClientCrashUploadResult(bool failed, const wxString& reply)
{
    if (failed)
        return "Error: " + reply;
    pvJsonValue json;
    pvJsonReader reader;
    if (reader.Parse(reply, json) != 0 || !json.HasMember("response"))
        return "Error: " + reply;
    if (json.Item("response").AsString() == "ok")
        return "Crash file uploaded successfully.";
    if (json.HasMember("message"))
        return "Error: " + json.Item("message").AsString();
    return "Error: " + reply;
}
