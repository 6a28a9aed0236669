#include "data_structures/Settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "platform/Accounts.h"
#include "platform/Expansion.h"
#include "platform/FileBytes.h"
#include "platform/FolderAt.h"
#include "platform/MonotonicClock.h"
#include "platform/OwnFolders.h"
#include "platform/SocketPeer.h"
#include "platform/SystemError.h"
#include "platform/TrustedWay.h"
#include "platform/WholeFile.h"
#include "utilities/File.h"
#include "utilities/SecretStore.h"
#include "utilities/Utils.h"

pvAppSettings gAppSettings;

wxString pvMaskAccessCodeIn(const wxString& text)
{
    wxString masked = pvMaskAccessIdValues(text);
    const wxString code = gAppSettings.GetAccessId();
    if (!code.empty())
        masked.Replace(code, pvMaskAccessCode(code));
    return masked;
}

wxString pvMaskedBoundedText(const wxString& text, size_t maxChars)
{
    const wxString masked = pvMaskAccessCodeIn(text);
    if (masked.length() <= maxChars)
        return masked;
    return masked.Left(maxChars) + pvCutNote(pvUtf8Length(text));
}

wxString pvMaskedBoundedText(const char* bytes, size_t length, size_t maxChars)
{
    // The mask of a beginning agrees with the mask of the whole text up to a little before the
    // beginning's end: a value shows its last characters only at the end of its word, and a
    // code is replaced only when it stands whole. A masked escape ("\x") is one character, so
    // the masked beginning may be half as long as what it was read from.
    const size_t reach = 2 * (maxChars + gAppSettings.GetAccessId().length()) + 16;
    size_t used = 0;
    const wxString masked = pvMaskAccessCodeIn(pvUtf8Head(bytes, length, reach, used));
    if (used == length && masked.length() <= maxChars)
        return masked;
    return masked.Left(maxChars) + pvCutNote(length);
}

namespace
{

const char* const f_ConfigFileName = "PalvaneConfig.ini";
const char* const f_LogFileName = "PalvaneLog.txt";
// Every process that saves the configuration holds an flock on this file in the settings
// folder while it reads, changes and replaces it. Mode 0600: no other account can open it, so
// none can hold saves up.
const char* const f_ConfigLockName = "PalvaneConfig.lock";
// How long a save waits for another one to end before it fails.
constexpr int f_ConfigLockWaitMs = 10000;

// The entries of the configuration file, in the order the writer puts them; the first four are
// required when the file exists.
const char* const f_Entries[] = {"local_spot_folder", "access_id",       "ipc_port_number",
                                 "web_protocol",      "smb_auth_mode",   "smb_domain",
                                 "smb_user",          "smb_password_b64"};
constexpr size_t f_RequiredEntries = 4;
// What a failed write of each entry says, in the same order.
const char* const f_WriteFailures[] = {"Could not write string for local_spot_folder",
                                       "Could not write string for access_id",
                                       "Could not write ipc_port_number",
                                       "Could not write string for web_protocol",
                                       "Could not write smb_auth_mode",
                                       "Could not write smb_domain",
                                       "Could not write smb_user",
                                       "Could not write smb_password_b64"};

size_t f_EntryIndex(const wxString& key)
{
    for (size_t i = 0; i < WXSIZEOF(f_Entries); ++i)
    {
        if (key == f_Entries[i])
            return i;
    }
    return WXSIZEOF(f_Entries);
}

// Values that are never written into a log, a notice or an error text.
bool f_IsSecretEntry(const wxString& key)
{
    return key == "access_id" || key == "smb_password_b64";
}

bool f_IsControlCharacter(wxUniChar c)
{
    const auto v = c.GetValue();
    return v < 0x20 || v == 0x7f || (v >= 0x80 && v <= 0x9f);
}

// "U+001B, ESC": the code and, for those an admin meets, the name.
wxString f_ControlCharacterName(wxUniChar c)
{
    const auto v = c.GetValue();
    wxString name = wxString::Format("U+%04X", static_cast<unsigned>(v));
    switch (v)
    {
    case 0x00:
        return name + ", NUL";
    case 0x09:
        return name + ", tab";
    case 0x0a:
        return name + ", line feed";
    case 0x0d:
        return name + ", carriage return";
    case 0x1b:
        return name + ", ESC";
    case 0x7f:
        return name + ", DEL";
    default:
        return name;
    }
}

// The first control character of `text`; false when it has none.
bool f_FindControlCharacter(const wxString& text, wxUniChar& found)
{
    for (wxUniChar c : text)
    {
        if (f_IsControlCharacter(c))
        {
            found = c;
            return true;
        }
    }
    return false;
}

bool f_IsLineBlank(wxUniChar c)
{
    return c == ' ' || c == '\t';
}

// One line of the configuration file as the reader takes it.
struct f_ConfigLine
{
    wxString text;     // without its line end
    std::string end;   // its line end as the file has it: CR LF, LF, CR, or none on the last
    std::string raw;   // its bytes, its end included
    wxString key;      // the text before "=", without blanks; empty when there is none
    bool entry;        // an entry at the top level (not a comment, not under a group)
    bool refused;      // it holds a control character
    wxUniChar control; // the first one
};

// The file's lines as its bytes hold them.
struct f_ConfigText
{
    bool bom = false; // it begins with the UTF-8 byte-order mark, which a save keeps
    std::vector<f_ConfigLine> lines;
    size_t badLine = 0; // the line (from 1) of the first byte that is not UTF-8, else 0
    unsigned char badByte = 0;
};

// The file's lines: its bytes taken as UTF-8 (a UTF-8 byte-order mark at the start set aside)
// with NUL characters kept, split at CR LF, LF and CR alone, as the earlier release read them,
// each with its own end. False, with `text.badLine` and `text.badByte`, when a byte is not
// UTF-8: the file is read in no other encoding, where one byte would change every other.
bool f_SplitConfigLines(const std::string& bytes, f_ConfigText& text)
{
    text = f_ConfigText();
    size_t from = 0;
    if (bytes.compare(0, 3, "\xef\xbb\xbf") == 0)
    {
        text.bom = true;
        from = 3;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t lineNumber = 1;
    for (size_t i = from; i < bytes.size();)
    {
        if (data[i] == '\n' || (data[i] == '\r' && (i + 1 >= bytes.size() || data[i + 1] != '\n')))
            ++lineNumber;
        uint32_t code = 0;
        const size_t n = data[i] < 0x80 ? 1 : pvReadUtf8Sequence(data + i, bytes.size() - i, code);
        if (n == 0)
        {
            text.badLine = lineNumber;
            text.badByte = data[i];
            return false;
        }
        i += n;
    }
    bool topLevel = true;
    while (from < bytes.size())
    {
        size_t end = bytes.find_first_of("\r\n", from);
        if (end == std::string::npos)
            end = bytes.size();
        f_ConfigLine line;
        size_t length = 0;
        const wxWCharBuffer wide = wxConvUTF8.cMB2WC(bytes.data() + from, end - from, &length);
        line.text = wide.data() ? wxString(wide.data(), length) : wxString();
        if (end < bytes.size())
            line.end = bytes.compare(end, 2, "\r\n") == 0 ? "\r\n" : bytes.substr(end, 1);
        line.raw = bytes.substr(from, end + line.end.size() - from);
        from = end + line.end.size();
        line.refused = f_FindControlCharacter(line.text, line.control);
        // A tab is a blank between the parts of a line; in a value it is refused below.
        if (line.refused && line.control == '\t')
        {
            wxString rest = line.text;
            rest.Replace("\t", " ");
            line.refused = f_FindControlCharacter(rest, line.control);
        }
        size_t first = 0;
        while (first < line.text.length() && f_IsLineBlank(line.text[first]))
            ++first;
        const wxUniChar lead = first < line.text.length() ? line.text[first] : wxUniChar(' ');
        if (lead == '[')
            topLevel = false;
        const bool comment = lead == ';' || lead == '#';
        const size_t eq = line.text.find('=');
        if (!comment && eq != wxString::npos)
        {
            line.key = line.text.Left(eq);
            line.key.Trim(true).Trim(false);
        }
        line.entry = topLevel && !comment && !line.key.empty();
        if (comment)
            line.refused = false;
        text.lines.push_back(line);
    }
    return true;
}

// Keys are matched whatever their case, as wxFileConfig matches them.
bool f_SameKey(const wxString& one, const wxString& two)
{
    return one.CmpNoCase(two) == 0;
}

// The number (from 1) of the line that gives the value of entry `key`: the last at the top
// level, as wxFileConfig takes the last; 0 when none does.
size_t f_LineOfEntry(const std::vector<f_ConfigLine>& lines, const wxString& key)
{
    size_t number = 0;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (lines[i].entry && f_SameKey(lines[i].key, key))
            number = i + 1;
    }
    return number;
}

// The lines again as one text for wxFileConfig, each refused line left empty.
std::string f_JoinUsableLines(const std::vector<f_ConfigLine>& lines)
{
    wxString text;
    for (const f_ConfigLine& line : lines)
    {
        if (!line.refused)
            text += line.text;
        text += "\n";
    }
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// "The configuration file <file> (line <n>) is not UTF-8 text: ..." for the reader and the save.
wxString f_NotUtf8Text(const wxString& shownFile, const f_ConfigText& text)
{
    return "The configuration file " + shownFile + wxString::Format(" (line %zu)", text.badLine) +
           wxString::Format(" is not UTF-8 text: the byte 0x%02X there is no UTF-8 character",
                            static_cast<unsigned>(text.badByte)) +
           "; the file is read as UTF-8 only, so correct that line";
}

// "the entry in <file> (line <n>)" for the texts of the reader.
wxString f_Where(const wxString& shownFile, size_t line)
{
    return line > 0 ? shownFile + wxString::Format(" (line %zu)", line) : shownFile;
}

// %NAME% references expanded by the system's own expander, whatever the length of the value
// (a protected password can be longer than a path). A value that cannot be expanded is kept as
// written.
wxString f_Expand(const wxString& raw)
{
    wxString out;
    if (pvSysExpandEnvironmentStrings(raw, out, SIZE_MAX) == 0)
        return raw;
    return out;
}

// The configuration of the file's lines (f_JoinUsableLines: UTF-8).
std::unique_ptr<wxFileConfig> f_LoadConfig(const std::string& text)
{
    wxMemoryInputStream in(text.data(), text.size());
    // A key written twice is named by the reader itself, in the log, not on standard error.
    wxLogNull quiet;
    auto config = std::make_unique<wxFileConfig>(in, wxConvUTF8);
    // "$" in a value is literal; %NAME% is expanded by f_Expand alone.
    config->SetExpandEnvVars(false);
    return config;
}

// Opens the configuration file `path` for reading, without waiting on a FIFO at its name. In
// the settings folder it is opened through that folder's descriptor, taken on its safe way by
// the data folders' module now, and never through a link at its name when root reads it (the
// start refuses such a link; one put there later is not followed either): a folder on the way
// renamed and replaced by a link since the start leads nowhere. -1 with errno, and `refused`
// set to why where the settings folder is not used.
int f_OpenConfigFile(const wxString& path, wxString& refused)
{
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    wxString settings;
    wxString why;
    if (pvSysGetDataFolderPath(pvSysDataFolder::settings, settings, why) != 0 ||
        path.BeforeLast('/') != settings)
        return open(path.fn_str(), flags);
    pvSysShownOwner shown;
    int code = 0;
    const int dirfd =
        pvSysOpenDataFolder(pvSysDataFolder::settings, false, {}, settings, shown, code, why);
    if (dirfd < 0)
    {
        if (code != ENOENT)
            refused =
                "The data folder " + pvEscapeControlCharacters(settings) + " is not used: " + why;
        errno = code;
        return -1;
    }
    const int fd = openat(dirfd, path.AfterLast('/').utf8_str().data(),
                          flags | (geteuid() == 0 ? O_NOFOLLOW : 0));
    const int error = errno;
    close(dirfd);
    errno = error;
    return fd;
}

// The whole file at `path` into `bytes`: 0, or the error number of the open or the read
// (ENOENT only when nothing is at the name), with `refused` where the settings folder is not
// used.
int f_ReadWholeFile(const wxString& path, std::string& bytes, wxString& refused)
{
    // Only a regular file is read.
    const int fd = f_OpenConfigFile(path, refused);
    if (fd < 0)
        return errno;
    struct stat st = {};
    const int statted = fstat(fd, &st) == 0 ? 0 : errno;
    if (statted != 0 || !S_ISREG(st.st_mode))
    {
        const int code = statted != 0 ? statted : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        return code;
    }
    int code = 0;
    char buffer[16384];
    for (;;)
    {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            bytes.append(buffer, static_cast<size_t>(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
        {
            code = errno;
            break;
        }
    }
    close(fd);
    return code;
}

// Why the configuration file `path` could not be read (error number `code`), naming the
// settings folder when it is the folder this account cannot enter: a file that cannot be told
// from a missing one is no missing file.
wxString f_UnreadableConfigText(const wxString& path, int code)
{
    const wxString folder = path.BeforeLast('/');
    const wxString account = pvSysGetAccountName(static_cast<unsigned>(geteuid()));
    const wxString why = pvGetStringForErrorCode(static_cast<unsigned long>(code));
    if ((code == EACCES || code == EPERM) && !folder.empty() &&
        faccessat(AT_FDCWD, folder.fn_str(), X_OK, AT_EACCESS) != 0)
        return "The settings folder " + pvEscapeControlCharacters(folder) +
               " cannot be entered by the account " + account + ": " + why;
    if (code == EACCES || code == EPERM)
        return "The configuration file " + pvEscapeControlCharacters(path) +
               " cannot be read by the account " + account + ": " + why;
    if (code == EINVAL)
        return "The configuration file " + pvEscapeControlCharacters(path) +
               " cannot be read: it is not a regular file";
    return "The configuration file " + pvEscapeControlCharacters(path) + " cannot be read: " + why;
}

// The group of the service's operators, or -1 when there is none: the configuration file is
// theirs to read.
int f_OperatorGroup()
{
    unsigned gid = 0;
    return pvSysGetGroupId(PALVANE_GROUP_NAME, gid) ? static_cast<int>(gid) : -1;
}

// Takes the lock of the configuration's saves in the settings folder open at `dirfd`: with
// `wait`, waiting at most f_ConfigLockWaitMs for another save to end, else only when no other
// save holds it (EWOULDBLOCK otherwise). The descriptor that holds it, or -1 with errno.
int f_LockConfigSaves(int dirfd, bool wait)
{
    const int fd = openat(dirfd, f_ConfigLockName,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return -1;
    struct stat st = {};
    const int statted = fstat(fd, &st) == 0 ? 0 : errno;
    if (statted != 0 || !S_ISREG(st.st_mode))
    {
        close(fd);
        errno = statted != 0 ? statted : EINVAL;
        return -1;
    }
    for (int waited = 0;; waited += 20)
    {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            (errno == EWOULDBLOCK && (!wait || waited >= f_ConfigLockWaitMs)))
        {
            const int code = errno;
            close(fd);
            errno = code;
            return -1;
        }
        usleep(20 * 1000);
    }
}

// "key=value" as wxFileConfig writes the entry, its escapes included ("\\" for a backslash, a
// value that begins with a double quote enclosed in them).
wxString f_EntryText(const wxString& key, const wxString& value)
{
    wxMemoryInputStream in("", 0);
    wxFileConfig config(in, wxConvUTF8);
    config.SetExpandEnvVars(false);
    config.Write(key, value);
    wxMemoryOutputStream out;
    config.Save(out, wxConvUTF8);
    const wxStreamBuffer* buffer = out.GetOutputStreamBuffer();
    wxString line = wxString::FromUTF8(static_cast<const char*>(buffer->GetBufferStart()),
                                       static_cast<size_t>(out.GetLength()));
    line.Trim(true);
    return key + "=" + line.AfterFirst('=');
}

// The file's lines with the entries of `asked` set to `values`: the line that gives an entry
// gets the new value under the key as the file spells it; an entry the file lacks gets a line
// of its own after the last entry at the top level (before the first group otherwise). Every
// other line keeps its bytes and every line its end; a new line takes the end of the line
// before it, else CR LF.
std::string f_EditedText(const f_ConfigText& text, const std::vector<bool>& asked,
                         const wxString* values)
{
    std::vector<f_ConfigLine> lines = text.lines;
    std::vector<bool> edited(lines.size(), false);
    for (size_t e = 0; e < WXSIZEOF(f_Entries); ++e)
    {
        if (!asked[e])
            continue;
        const size_t number = f_LineOfEntry(lines, f_Entries[e]);
        if (number > 0)
        {
            f_ConfigLine& line = lines[number - 1];
            line.text = line.key + "=" + f_EntryText(f_Entries[e], values[e]).AfterFirst('=');
            edited[number - 1] = true;
            continue;
        }
        size_t at = lines.size();
        size_t lastEntry = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
        {
            if (lines[i].entry)
                lastEntry = i;
            else if (at == lines.size() && lines[i].text.Strip(wxString::leading).StartsWith("["))
                at = i;
        }
        if (lastEntry < lines.size())
            at = lastEntry + 1;
        std::string end = "\r\n";
        if (at > 0 && !lines[at - 1].end.empty())
            end = lines[at - 1].end;
        else
        {
            for (const f_ConfigLine& line : lines)
            {
                if (!line.end.empty())
                {
                    end = line.end;
                    break;
                }
            }
        }
        if (at > 0 && lines[at - 1].end.empty())
        {
            lines[at - 1].end = end;
            lines[at - 1].raw += end;
        }
        f_ConfigLine added;
        added.text = f_EntryText(f_Entries[e], values[e]);
        added.end = end;
        added.key = f_Entries[e];
        added.entry = true;
        added.refused = false;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added);
        edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at), true);
    }
    std::string out = text.bom ? "\xef\xbb\xbf" : "";
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (edited[i])
        {
            const wxScopedCharBuffer utf8 = lines[i].text.utf8_str();
            out.append(utf8.data(), utf8.length());
            out += lines[i].end;
        }
        else
            out += lines[i].raw;
    }
    return out;
}

wxString f_ProtocolName(settings_protocol protocol)
{
    switch (protocol)
    {
    case protocol_https:
        return "https";
    case protocol_http:
        return "http";
    default:
        return "unknown";
    }
}

// Holds the locks of two settings objects, always the lower address first, so that a.Copy(b)
// on one thread and b.Copy(a) on another cannot deadlock.
class PairLocker
{
public:
    PairLocker(wxCriticalSection& one, wxCriticalSection& two)
        : m_first(std::less<const void*>()(&one, &two) ? one : two),
          m_second(std::less<const void*>()(&one, &two) ? two : one)
    {
        m_first.Enter();
        if (&m_second != &m_first)
            m_second.Enter();
    }
    ~PairLocker()
    {
        if (&m_second != &m_first)
            m_second.Leave();
        m_first.Leave();
    }
    PairLocker(const PairLocker&) = delete;
    PairLocker& operator=(const PairLocker&) = delete;

private:
    wxCriticalSection& m_first;
    wxCriticalSection& m_second;
};

} // namespace

wxString pvWhyNoSettingValue(const wxString& value)
{
    wxUniChar control;
    if (f_FindControlCharacter(value, control))
        return "holds a control character (" + f_ControlCharacterName(control) + ")";
    if (value.StartsWith(" "))
        return "begins with a blank";
    if (value.EndsWith(" "))
        return "ends with a blank";
    return wxString();
}

wxString pvWhyNoWebsiteAddress(const wxString& address)
{
    if (address.empty())
        return "it is empty";
    wxUniChar control;
    if (f_FindControlCharacter(address, control))
        return "it holds a control character (" + f_ControlCharacterName(control) + ")";
    if (address.find(' ') != wxString::npos)
        return "it holds a blank";
    const wxString lower = address.Lower();
    const size_t scheme = lower.find("://");
    if (scheme != wxString::npos)
        return "it holds a scheme (\"" + address.Left(scheme + 3) +
               "\"); the protocol is the setting web_protocol";
    if (lower.StartsWith("http:") || lower.StartsWith("https:"))
        return "it holds a scheme (\"" + address.BeforeFirst(':') +
               ":\"); the protocol is the setting web_protocol";
    return wxString();
}

int pvGetPortNumberFromString(int& port_number, const wxString& port_string)
{
    int32_t n = 0;
    if (pvStringToInt32(port_string, n) && n >= 1 && n <= 65534)
    {
        port_number = n;
        return pvOK;
    }
    port_number = IPC_SERVICE_PORT_DEFAULT;
    return pvERROR;
}

pvAppSettings::pvAppSettings()
    : m_ipc_port_number(IPC_SERVICE_PORT_DEFAULT), m_web_protocol(protocol_https),
      m_service_name(PALVANE_SERVICE_NAME), m_service_display_name(PALVANE_SERVICE_DISPLAY_NAME),
      m_website_address(WEB_SITE_ADDRESS_DEFAULT),
      m_max_idle_time_for_web_call(MAX_IDLE_TIME_FOR_WEB_CALL_DEFAULT), m_share_auth_mode(Auto)
{
}

pvAppSettings::~pvAppSettings() = default;

pvAppSettings& pvAppSettings::Copy(const pvAppSettings& other)
{
    PairLocker both(m_critical_section, other.m_critical_section);
    m_local_spot_folder = other.m_local_spot_folder;
    m_access_id = other.m_access_id;
    m_ipc_port_number = other.m_ipc_port_number;
    m_web_protocol = other.m_web_protocol;
    m_service_name = other.m_service_name;
    m_service_display_name = other.m_service_display_name;
    m_config_file_name = other.m_config_file_name;
    m_log_file_name = other.m_log_file_name;
    m_database_file_name = other.m_database_file_name;
    m_website_address = other.m_website_address;
    m_max_idle_time_for_web_call = other.m_max_idle_time_for_web_call;
    return *this;
}

bool pvAppSettings::bEq(const pvAppSettings& other) const
{
    PairLocker both(m_critical_section, other.m_critical_section);
    return m_local_spot_folder == other.m_local_spot_folder && m_access_id == other.m_access_id &&
           m_ipc_port_number == other.m_ipc_port_number && m_web_protocol == other.m_web_protocol &&
           m_service_name == other.m_service_name &&
           m_service_display_name == other.m_service_display_name &&
           m_config_file_name == other.m_config_file_name &&
           m_log_file_name == other.m_log_file_name &&
           m_database_file_name == other.m_database_file_name &&
           m_website_address == other.m_website_address &&
           m_max_idle_time_for_web_call == other.m_max_idle_time_for_web_call;
}

pvAppSettings& pvAppSettings::operator=(const pvAppSettings& other)
{
    return Copy(other);
}

bool pvAppSettings::operator==(const pvAppSettings& other) const
{
    return bEq(other);
}

bool pvAppSettings::operator!=(const pvAppSettings& other) const
{
    return !bEq(other);
}

namespace
{
// The access root gives the configuration folder and its files: a client run by a member of
// the operators' group reads the settings; the machine key that protects the share password
// stays the service's alone. None for another account, which could not give it.
std::vector<pvSysEntryAccess> f_SettingsAccess()
{
    if (geteuid() != 0)
        return {};
    unsigned gid = 0;
    const bool grouped = pvSysGetGroupId(PALVANE_GROUP_NAME, gid);
    const int group = grouped ? static_cast<int>(gid) : -1;
    std::vector<pvSysEntryAccess> access = {{f_ConfigFileName, 0, group, 0640},
                                            {"machine.key", 0, 0, 0600}};
    if (grouped)
        access.insert(access.begin(), pvSysEntryAccess{"", 0, group, 0750});
    return access;
}

// The data folder `which` ready, into `folder`; pvERROR with the refusal in `err` (and its
// error number in `code`). With `fd`, the folder stays open there (O_PATH) for the caller to
// close.
int f_PrepareDataFolder(pvSysDataFolder which, bool make, wxString& folder, wxString& err,
                        int* code = nullptr, int* fd = nullptr)
{
    wxString why;
    const auto access =
        which == pvSysDataFolder::settings ? f_SettingsAccess() : std::vector<pvSysEntryAccess>();
    pvSysShownOwner shown;
    int result = 0;
    const int opened = pvSysOpenDataFolder(which, make, access, folder, shown, result, why);
    if (code)
        *code = result;
    if (fd)
        *fd = opened;
    else
        pvSysClose(opened);
    if (result == 0)
        return pvOK;
    err = (folder.empty() ? wxString("The data folder")
                          : "The data folder " + pvEscapeControlCharacters(folder)) +
          " is not used: " + why;
    return pvERROR;
}
} // namespace

int pvSetAppDataFolderAccess(wxString& err)
{
    if (geteuid() != 0)
        return pvOK;
    // A settings folder not made yet has nothing to be given: it gets its access when made.
    wxString folder;
    wxString refused;
    int code = 0;
    if (f_PrepareDataFolder(pvSysDataFolder::settings, false, folder, refused, &code) == pvOK ||
        code == ENOENT)
        return pvOK;
    err = refused;
    return pvERROR;
}

int pvAppSettings::PrepareDataFolders(wxString& err)
{
    // Runs before any other thread uses the object.
    wxString folder;
    wxString local;
    if (f_PrepareDataFolder(pvSysDataFolder::settings, true, folder, err) != pvOK ||
        f_PrepareDataFolder(pvSysDataFolder::local, true, local, err) != pvOK)
        return pvERROR;
    SetDataFolderPaths(folder, local);
    return pvOK;
}

int pvAppSettings::LocateDataFolders(wxString& err)
{
    wxString folder;
    wxString local;
    wxString why;
    if (pvSysGetDataFolderPath(pvSysDataFolder::settings, folder, why) != 0 ||
        pvSysGetDataFolderPath(pvSysDataFolder::local, local, why) != 0)
    {
        err = "The data folder is not used: " + why;
        return pvERROR;
    }
    SetDataFolderPaths(folder, local);
    return pvOK;
}

void pvAppSettings::SetDataFolderPaths(const wxString& settings, const wxString& local)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_config_file_name = pvEnsureTrailingSlash(settings) + f_ConfigFileName;
    m_log_file_name = pvEnsureTrailingSlash(local) + f_LogFileName;
    m_database_file_name = pvEnsureTrailingSlash(local) + PALVANE_SERVICE_DATABASE_FILENAME;
}

int pvAppSettings::Initialize(wxString& err)
{
    if (PrepareDataFolders(err) != pvOK)
        return pvERROR;
    return ReadConfigFile(err);
}

int pvAppSettings::ReadConfigFile(wxString& err)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_config_file_denied = false;
    m_file_entries.clear();
    m_read_notices.clear();
    // Only a file that is truly not there means the defaults: one this account cannot reach or
    // read would otherwise run the program on settings nobody chose.
    std::string bytes;
    wxString refused;
    if (const int code = f_ReadWholeFile(m_config_file_name, bytes, refused))
    {
        if (!refused.empty())
        {
            err = refused + "\n";
            return pvERROR;
        }
        m_config_file_denied = code == EACCES || code == EPERM;
        struct stat st;
        const bool link = (code == ENOENT || code == ELOOP) &&
                          lstat(m_config_file_name.fn_str(), &st) == 0 && S_ISLNK(st.st_mode);
        // Root follows no link at the name; only its words tell one whose file is gone.
        if (code == ELOOP && link && stat(m_config_file_name.fn_str(), &st) == 0)
        {
            err = "The configuration file " + pvEscapeControlCharacters(m_config_file_name) +
                  " is a symbolic link, which is not followed: put the file it names in its "
                  "place\n";
            return pvERROR;
        }
        if (link)
        {
            // A link whose file is gone (a disk not mounted yet) is no missing configuration.
            err = "The configuration file " + pvEscapeControlCharacters(m_config_file_name) +
                  " is a symbolic link to a file that is not there: " +
                  pvGetStringForErrorCode(ENOENT) + "\n";
            return pvERROR;
        }
        if (code == ENOENT)
        {
            err = "Could not find configuration file: " + m_config_file_name;
            return pvNOT_FOUND;
        }
        err = f_UnreadableConfigText(m_config_file_name, code) + "\n";
        return pvERROR;
    }
    f_ConfigText text;
    const wxString shown = pvEscapeControlCharacters(m_config_file_name);
    if (!f_SplitConfigLines(bytes, text))
    {
        err += f_NotUtf8Text(shown, text) + "\n";
        return pvERROR;
    }
    const std::vector<f_ConfigLine>& lines = text.lines;
    int result = pvOK;
    // A value is one line of text: a line with a control character (a NUL that swallowed the
    // line end after it, an escape sequence) is refused whole and names itself.
    std::vector<wxString> refusedKeys;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (!lines[i].refused)
            continue;
        const wxString why = "holds a control character (" +
                             f_ControlCharacterName(lines[i].control) +
                             "); a value is one line of text\n";
        if (lines[i].entry && f_EntryIndex(lines[i].key.Lower()) < WXSIZEOF(f_Entries))
        {
            err += "Could not read " + lines[i].key + " in " + f_Where(shown, i + 1) +
                   ": its value " + why;
            refusedKeys.push_back(lines[i].key.Lower());
        }
        else
            err += "Could not read " + f_Where(shown, i + 1) + ": the line " + why;
        result = pvERROR;
    }
    const std::unique_ptr<wxFileConfig> config = f_LoadConfig(f_JoinUsableLines(lines));
    // An entry given more than once: the last line holds, as wxFileConfig takes it, and every
    // line that gives it is named.
    for (const char* key : f_Entries)
    {
        std::vector<size_t> given;
        for (size_t i = 0; i < lines.size(); ++i)
        {
            if (lines[i].entry && f_SameKey(lines[i].key, key))
                given.push_back(i + 1);
        }
        if (given.size() < 2)
            continue;
        wxString where;
        for (size_t n = 0; n < given.size(); ++n)
            where += wxString::Format("%s%zu",
                                      n == 0                  ? ""
                                      : n + 1 == given.size() ? " and "
                                                              : ", ",
                                      given[n]);
        m_read_notices.Add("The configuration file " + shown + " gives " + key +
                           " more than once, on lines " + where +
                           wxString::Format("; line %zu is used.", given.back()));
    }

    // The value of entry `key` into `value` as it is used: 1 when it was read, 0 when the file
    // lacks it, -1 when it was refused.
    auto take = [&](const char* key, wxString& value) -> int
    {
        const bool wasRefused =
            std::find(refusedKeys.begin(), refusedKeys.end(), key) != refusedKeys.end();
        wxString raw;
        if (!config->Read(key, &raw))
            return wasRefused ? -1 : 0;
        m_file_entries[key] = raw;
        const size_t line = f_LineOfEntry(lines, key);
        const bool secret = f_IsSecretEntry(key);
        const auto refuse = [&](wxUniChar control, const char* when)
        {
            err += wxString("Could not read ") + key + " in " + f_Where(shown, line) +
                   ": its value holds a control character (" + f_ControlCharacterName(control) +
                   ")" + when + "; a value is one line of text\n";
            result = pvERROR;
            return -1;
        };
        // The file's escapes ("\n", "\t") make control characters of their own.
        wxUniChar control;
        if (f_FindControlCharacter(raw, control))
            return refuse(control, "");
        wxString trimmed = raw;
        trimmed.Trim(true).Trim(false);
        if (trimmed != raw)
        {
            const wxString side =
                raw.StartsWith(" ") ? (raw.EndsWith(" ") ? "begins and ends" : "begins") : "ends";
            m_read_notices.Add(
                wxString("The value of ") + key + " in " + f_Where(shown, line) +
                (secret ? wxString() : ", \"" + raw + "\",") + " " + side + " with a blank; " +
                (secret ? wxString("it is used without it.") : "\"" + trimmed + "\" is used."));
        }
        value = f_Expand(trimmed);
        if (f_FindControlCharacter(value, control))
            return refuse(control, " once its %NAME% references are expanded");
        return 1;
    };
    auto missing = [&](const char* key)
    {
        err += wxString("Could not read ") + key + " in " + shown + ": the entry is missing\n";
        result = pvERROR;
    };
    wxString value;

    int taken = take("local_spot_folder", value);
    if (taken > 0)
        m_local_spot_folder = value;
    else if (taken == 0)
        missing("local_spot_folder");

    taken = take("access_id", value);
    if (taken > 0)
        m_access_id = value;
    else if (taken == 0)
        missing("access_id");

    taken = take("ipc_port_number", value);
    if (taken > 0 && pvGetPortNumberFromString(m_ipc_port_number, value) != pvOK)
    {
        err += "Could not read ipc_port_number in " +
               f_Where(shown, f_LineOfEntry(lines, "ipc_port_number")) + ": \"" + value +
               "\" is not a whole number from 1 to 65534\n";
        result = pvERROR;
    }
    else if (taken == 0)
        missing("ipc_port_number");

    taken = take("web_protocol", value);
    if (taken > 0)
    {
        m_web_protocol = (value == "http") ? protocol_http : protocol_https;
        if (value != "http" && value != "https")
            m_read_notices.Add("The value of web_protocol in " +
                               f_Where(shown, f_LineOfEntry(lines, "web_protocol")) + ", \"" +
                               value + "\", is neither http nor https; https is used.");
    }
    else if (taken == 0)
        missing("web_protocol");

    if (take("smb_auth_mode", value) <= 0)
        value = "auto";
    m_share_auth_mode = (value == "explicit") ? ExplicitCreds : Auto;
    if (take("smb_domain", value) <= 0)
        value.clear();
    m_share_domain = value;
    if (take("smb_user", value) <= 0)
        value.clear();
    m_share_user = value;
    if (take("smb_password_b64", value) <= 0)
        value.clear();
    m_share_password_b64 = value;
    return result;
}

wxArrayString pvAppSettings::GetReadNotices() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_read_notices;
}

bool pvAppSettings::IsConfigFileDenied() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_config_file_denied;
}

int pvAppSettings::WriteConfigFile(wxString& err) const
{
    wxArrayString all;
    for (const char* key : f_Entries)
        all.Add(key);
    return SaveConfigEntries(all, err);
}

namespace
{
// How long a save goes on merging again with a file that keeps changing under it.
constexpr int64_t f_MergeLimitMs = 10000;

// What one save writes: the file, the eight values, which of them to write, and the entries
// as the object last read or saved them (updated when the save is done).
struct f_SaveJob
{
    wxString path;
    wxString values[WXSIZEOF(f_Entries)];
    std::vector<bool> asked;
    std::map<wxString, wxString> known;
};

// The save of SaveConfigEntries, on values taken from the object beforehand, so that the
// object's lock is not held while the file is locked, read, flushed and renamed.
int f_SaveEntries(f_SaveJob& job, pvSettingsSave& save, wxString& err)
{
    save.busy = false;
    save.madeAnew = false;
    save.elsewhere.clear();
    wxString reason;
    // The settings folder is made, checked and given its access by the data folders' module
    // alone, and the configuration is kept nowhere else; its failure (an unsafe way, no
    // descriptor left) is a failed save like any other.
    wxString settingsFolder;
    const wxString configFolder = job.path.BeforeLast('/');
    if (pvSysGetDataFolderPath(pvSysDataFolder::settings, settingsFolder, reason) != 0 ||
        configFolder != settingsFolder)
    {
        err = "Could not save config file:\n" + pvEscapeControlCharacters(job.path) +
              " is not in the settings folder" +
              (settingsFolder.empty() ? wxString(": " + reason)
                                      : " " + pvEscapeControlCharacters(settingsFolder));
        return pvERROR;
    }
    int code = 0;
    int folderFd = -1;
    if (f_PrepareDataFolder(pvSysDataFolder::settings, true, settingsFolder, reason, &code,
                            &folderFd) != pvOK)
    {
        err += "Could not save data to config file: " +
               pvGetStringForErrorCode(static_cast<unsigned long>(code)) + "\n" + reason;
        return pvERROR;
    }
    const wxString shown = pvEscapeControlCharacters(job.path);
    const wxCharBuffer name = job.path.AfterLast('/').utf8_str();
    // With the error number of a system call, or 0 for what this save refuses itself.
    const auto fail = [&](int number, const wxString& why)
    {
        err += "Could not save data to config file: " +
               (number == 0
                    ? why
                    : pvGetStringForErrorCode(static_cast<unsigned long>(number)) + "\n" + why);
        return pvERROR;
    };

    // One save at a time, across processes (the service and --set-share-credentials): each
    // starts from what the one before it left.
    const int lockFd = f_LockConfigSaves(folderFd, save.wait);
    if (lockFd < 0)
    {
        const int number = errno;
        pvSysClose(folderFd);
        if (number == EWOULDBLOCK)
        {
            save.busy = true;
            err += "the settings file is busy; try again";
            return pvERROR;
        }
        return fail(number, "The lock " + shown.BeforeLast('/') + "/" + f_ConfigLockName +
                                " of the configuration's saves cannot be had");
    }
    const auto release = [&]
    {
        const int saved = errno;
        pvSysClose(lockFd);
        pvSysClose(folderFd);
        errno = saved;
    };

    // An edit by hand takes no lock: the file is read, changed and written anew, and just
    // before the rename it must still be what was read, else all is done again from what it
    // is now. An edit that reached the file in the instant of the rename went into the file
    // replaced: what that one gained then is merged again too.
    std::string base;     // what the entries are written into
    std::string expected; // what the name must hold just before the rename
    bool expectMissing = false;
    {
        wxString refused;
        const int readCode = f_ReadWholeFile(job.path, base, refused);
        if (readCode != 0 && readCode != ENOENT)
        {
            release();
            return fail(readCode,
                        refused.empty() ? f_UnreadableConfigText(job.path, readCode) : refused);
        }
        expectMissing = readCode == ENOENT;
        expected = base;
    }
    const int64_t started = pvSysMonotonicMs();
    for (;;)
    {
        if (pvSysMonotonicMs() - started > f_MergeLimitMs)
        {
            release();
            return fail(0, "the configuration file " + shown +
                               " kept changing while it was saved; nothing was saved, try again");
        }
        f_ConfigText text;
        if (!f_SplitConfigLines(base, text))
        {
            release();
            return fail(0, f_NotUtf8Text(shown, text) + " first");
        }
        for (size_t i = 0; i < text.lines.size(); ++i)
        {
            if (text.lines[i].refused)
            {
                release();
                return fail(
                    0, "the configuration file " + shown + wxString::Format(" (line %zu)", i + 1) +
                           " holds a control character (" +
                           f_ControlCharacterName(text.lines[i].control) + "); correct it first");
            }
        }
        const std::unique_ptr<wxFileConfig> config = f_LoadConfig(f_JoinUsableLines(text.lines));

        // A file that was read or saved before and is gone now is written whole again from
        // what the program holds, the share account included: a file of the required entries
        // alone would lose it at the next start.
        std::vector<bool> asked = job.asked;
        save.madeAnew = expectMissing && !job.known.empty();
        if (save.madeAnew)
            asked.assign(WXSIZEOF(f_Entries), true);
        // What was changed in the file since this object read or saved it.
        save.elsewhere.clear();
        for (size_t i = 0; i < WXSIZEOF(f_Entries); ++i)
        {
            wxString now;
            const bool there = config->Read(f_Entries[i], &now);
            const auto known = job.known.find(f_Entries[i]);
            const bool changed =
                there != (known != job.known.end()) || (there && known->second != now);
            if (changed && !save.madeAnew)
                save.elsewhere.Add(f_Entries[i]);
            // A required entry the file lacks is written too: the file stays one the next
            // start reads.
            if (!asked[i] && !there && i < f_RequiredEntries)
            {
                const wxString why = pvWhyNoSettingValue(job.values[i]);
                if (!why.empty())
                {
                    release();
                    err += wxString(f_WriteFailures[i]) + " (the file lacks it): its value " + why +
                           "; the configuration file was not changed\n";
                    return pvERROR;
                }
                asked[i] = true;
            }
        }
        const std::string out = f_EditedText(text, asked, job.values);

        // The file at the name just before the rename: held open when it is the one expected,
        // else what it holds now.
        bool changedUnder = false;
        bool nowMissing = false;
        std::string now;
        int held = -1;
        pvSysWholeFile how;
        how.mode = 0640;
        how.group = f_OperatorGroup();
        how.beforeRename = [&]() -> int
        {
            wxString refused;
            const int fd = f_OpenConfigFile(job.path, refused);
            if (fd < 0)
            {
                const int code = errno;
                if (code != ENOENT)
                    return code;
                nowMissing = true;
                changedUnder = !expectMissing;
                return changedUnder ? ECANCELED : 0;
            }
            const int code = pvSysReadFromStart(fd, now);
            if (code != 0 || expectMissing || now != expected)
            {
                close(fd);
                changedUnder = code == 0;
                return code != 0 ? code : ECANCELED;
            }
            held = fd;
            return 0;
        };
        code = pvSysWriteWholeFileAt(folderFd, name.data(), out.data(), out.size(), how);
        if (code != 0 && changedUnder)
        {
            // Written to while it was saved: merged again from what it holds now. When it
            // was the file this save wrote itself, what was added to it since comes on top of
            // what the save still has to merge.
            if (!nowMissing && !expectMissing && base != expected &&
                now.compare(0, expected.size(), expected) == 0)
                base += now.substr(expected.size());
            else
                base = nowMissing ? std::string() : now;
            expected = nowMissing ? std::string() : now;
            expectMissing = nowMissing;
            continue;
        }
        std::string replaced;
        const bool lateEdit = code == 0 && held >= 0 &&
                              pvSysReadReplacedFile(held, replaced) == 0 && replaced != expected;
        pvSysClose(held);
        if (code != 0)
        {
            release();
            return fail(code, "The configuration file " + shown + " was not replaced");
        }
        for (size_t i = 0; i < WXSIZEOF(f_Entries); ++i)
        {
            if (asked[i])
                job.known[f_Entries[i]] = job.values[i];
        }
        if (lateEdit)
        {
            // What was added to the file replaced comes on top of what was just written, which
            // holds every earlier change; another edit of it is merged from the file itself.
            if (replaced.compare(0, expected.size(), expected) == 0)
                base = out + replaced.substr(expected.size());
            else
                base = replaced;
            expected = out;
            expectMissing = false;
            continue;
        }
        release();
        return pvOK;
    }
}
} // namespace

int pvAppSettings::SaveConfigEntries(const wxArrayString& keys, wxString& err,
                                     wxArrayString* elsewhere) const
{
    pvSettingsSave save;
    const int result = SaveConfigEntries(keys, err, save);
    if (elsewhere)
        *elsewhere = save.elsewhere;
    return result;
}

int pvAppSettings::SaveConfigEntries(const wxArrayString& keys, wxString& err,
                                     pvSettingsSave& save) const
{
    f_SaveJob job;
    {
        wxCriticalSectionLocker lock(m_critical_section);
        const wxString values[] = {m_local_spot_folder,
                                   m_access_id,
                                   wxString::Format("%d", m_ipc_port_number),
                                   m_web_protocol == protocol_http ? "http" : "https",
                                   m_share_auth_mode == ExplicitCreds ? "explicit" : "auto",
                                   m_share_domain,
                                   m_share_user,
                                   m_share_password_b64};
        std::copy(std::begin(values), std::end(values), job.values);
        job.path = m_config_file_name;
        job.known = m_file_entries;
    }
    // A value the reader would refuse or take otherwise is never written: what the file holds
    // is what this program uses.
    job.asked.assign(WXSIZEOF(f_Entries), false);
    for (const wxString& key : keys)
    {
        const size_t index = f_EntryIndex(key);
        if (index >= WXSIZEOF(f_Entries))
            continue;
        job.asked[index] = true;
        const wxString why = pvWhyNoSettingValue(job.values[index]);
        if (!why.empty())
        {
            err += wxString(f_WriteFailures[index]) + ": its value " + why +
                   "; the configuration file was not changed\n";
            return pvERROR;
        }
    }
    if (f_SaveEntries(job, save, err) != pvOK)
        return pvERROR;
    wxCriticalSectionLocker lock(m_critical_section);
    m_file_entries = job.known;
    return pvOK;
}

int pvAppSettings::ApplyAndSave(const pvHashMap& h, wxArrayString& changed, pvSettingsSave& save,
                                wxString& err)
{
    changed.clear();
    // The change is made on a copy, and the copy saved: this object takes it only once the file
    // holds it, so that a save that fails leaves both as they were and the same change made
    // again is a change again.
    pvAppSettings next;
    {
        wxCriticalSectionLocker lock(m_critical_section);
        next.Copy(*this);
        next.m_share_auth_mode = m_share_auth_mode;
        next.m_share_domain = m_share_domain;
        next.m_share_user = m_share_user;
        next.m_share_password_b64 = m_share_password_b64;
        next.m_file_entries = m_file_entries;
        if (next.FromHashMap(h, err) != pvOK)
            return pvERROR;
        if (next.m_local_spot_folder != m_local_spot_folder)
            changed.Add("local_spot_folder");
        if (next.m_access_id != m_access_id)
            changed.Add("access_id");
        if (next.m_ipc_port_number != m_ipc_port_number)
            changed.Add("ipc_port_number");
        if (next.m_web_protocol != m_web_protocol)
            changed.Add("web_protocol");
    }
    if (!changed.empty() && next.SaveConfigEntries(changed, err, save) != pvOK)
        return pvERROR;
    // Only what `h` holds is taken: a setting another thread set meanwhile stays.
    wxCriticalSectionLocker lock(m_critical_section);
    wxString unused;
    FromHashMap(h, unused);
    m_file_entries = next.m_file_entries;
    return pvOK;
}

wxString pvAppSettings::GetConfigFileName() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_config_file_name;
}

wxString pvAppSettings::GetLogFileName() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_log_file_name;
}

void pvAppSettings::SetLogFileName(const wxString& name)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_log_file_name = name;
}

wxString pvAppSettings::GetDatabaseFileName() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_database_file_name;
}

void pvAppSettings::SetDatabaseFileName(const wxString& name)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_database_file_name = name;
}

wxString pvAppSettings::GetLocalSpotFolder() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_local_spot_folder;
}

void pvAppSettings::SetLocalSpotFolder(const wxString& folder)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_local_spot_folder = folder;
}

wxString pvAppSettings::GetAccessId() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_access_id;
}

void pvAppSettings::SetAccessId(const wxString& id)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_access_id = id;
}

wxString pvAppSettings::GetIpcPortNumberString() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return wxString::Format("%d", m_ipc_port_number);
}

int pvAppSettings::GetIpcPortNumber() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_ipc_port_number;
}

void pvAppSettings::SetIpcPortNumber(const wxString& port)
{
    wxCriticalSectionLocker lock(m_critical_section);
    pvGetPortNumberFromString(m_ipc_port_number, port);
}

void pvAppSettings::SetIpcPortNumber(int port)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_ipc_port_number = port;
}

settings_protocol pvAppSettings::GetWebProtocol() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_web_protocol;
}

void pvAppSettings::SetWebProtocol(settings_protocol protocol)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_web_protocol = protocol;
}

wxString pvAppSettings::GetServiceName() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_service_name;
}

wxString pvAppSettings::GetServiceDisplayNameW() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_service_display_name;
}

int pvAppSettings::GetMaxIdleTimeForWebCall() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_max_idle_time_for_web_call;
}

void pvAppSettings::SetMaxIdleTimeForWebCall(int seconds)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_max_idle_time_for_web_call = seconds;
}

wxString pvAppSettings::GetWebsiteAddress() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_website_address;
}

void pvAppSettings::SetWebsiteAddress(const wxString& address)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_website_address = address;
}

wxString pvAppSettings::GetPalvaneWebSite() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return (m_web_protocol == protocol_http ? "http://" : "https://") + m_website_address;
}

wxString pvAppSettings::PrintState() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    wxString protocol;
    switch (m_web_protocol)
    {
    case protocol_https:
    case protocol_http:
    case protocol_unknown:
        protocol = f_ProtocolName(m_web_protocol);
        break;
    default:
        protocol = "invalid setting!";
        break;
    }
    wxString state = "pvAppSettings:";
    state << "\nm_local_spot_folder: " << m_local_spot_folder;
    state << wxString::Format("\nm_ipc_port_number: %d", m_ipc_port_number);
    state << "\nm_web_protocol: " << protocol;
    state << "\n\nm_service_name: " << m_service_name;
    state << "\nm_service_display_name: " << m_service_display_name;
    state << "\nm_config_file_name: " << m_config_file_name;
    state << "\nm_log_file_name: " << m_log_file_name;
    return state;
}

int pvAppSettings::ToHashMap(pvHashMap& h)
{
    wxCriticalSectionLocker lock(m_critical_section);
    h["local_spot_folder"] = m_local_spot_folder;
    h["access_id"] = m_access_id;
    h["ipc_port_number"] = wxString::Format("%d", m_ipc_port_number);
    h["web_protocol"] = f_ProtocolName(m_web_protocol);
    h["service_name"] = m_service_name;
    h["service_display_name"] = m_service_display_name;
    h["config_file_name"] = m_config_file_name;
    h["log_file_name"] = m_log_file_name;
    h["database_file_name"] = m_database_file_name;
    h["website_address"] = m_website_address;
    h["max_idle_time_for_web_call"] = wxString::Format("%d", m_max_idle_time_for_web_call);
    return pvOK;
}

int pvAppSettings::FromHashMap(const pvHashMap& h, wxString& err)
{
    wxCriticalSectionLocker lock(m_critical_section);
    // A value the configuration file cannot keep as it is would leave the file and what this
    // program uses apart, or the file unreadable at the next start. The access code's value is
    // not repeated.
    for (const char* key : {"local_spot_folder", "access_id", "web_protocol"})
    {
        if (!h.is_valid_key(key))
            continue;
        const wxString value = h.get(key);
        const wxString why = pvWhyNoSettingValue(value);
        if (!why.empty())
        {
            err = wxString(key) + " refused: " +
                  (f_IsSecretEntry(key) ? wxString("its value")
                                        : "\"" + pvEscapeControlCharacters(value) + "\"") +
                  " " + why +
                  "; a setting's value is one line of text without a blank at either "
                  "end";
            return pvERROR;
        }
    }
    // The port is checked before anything changes: a stored bad port would keep the service
    // from listening at its next start.
    int port = m_ipc_port_number;
    if (h.is_valid_key("ipc_port_number"))
    {
        const wxString text = h.get("ipc_port_number");
        if (pvGetPortNumberFromString(port, text) != pvOK)
        {
            err = "ipc_port_number must be a whole number from 1 to 65534, not \"" + text + "\"";
            return pvERROR;
        }
    }

    if (h.is_valid_key("local_spot_folder"))
        m_local_spot_folder = h.get("local_spot_folder");
    if (h.is_valid_key("access_id"))
        m_access_id = h.get("access_id");
    m_ipc_port_number = port;
    if (h.is_valid_key("web_protocol"))
    {
        const wxString protocol = h.get("web_protocol").Lower();
        if (protocol == "http")
            m_web_protocol = protocol_http;
        else if (protocol == "https")
            m_web_protocol = protocol_https;
        else
            m_web_protocol = protocol_unknown;
    }
    if (h.is_valid_key("service_name"))
        m_service_name = h.get("service_name");
    if (h.is_valid_key("service_display_name"))
        m_service_display_name = h.get("service_display_name");
    if (h.is_valid_key("config_file_name"))
        m_config_file_name = h.get("config_file_name");
    if (h.is_valid_key("log_file_name"))
        m_log_file_name = h.get("log_file_name");
    if (h.is_valid_key("database_file_name"))
        m_database_file_name = h.get("database_file_name");
    if (h.is_valid_key("website_address"))
        m_website_address = h.get("website_address");
    int32_t idle = 0;
    if (h.is_valid_key("max_idle_time_for_web_call") &&
        pvStringToInt32(h.get("max_idle_time_for_web_call"), idle))
        m_max_idle_time_for_web_call = idle;
    return pvOK;
}

pvAppSettings::pvShareAuthMode pvAppSettings::GetShareAuthMode() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_share_auth_mode;
}

void pvAppSettings::SetShareAuthMode(pvShareAuthMode mode)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_share_auth_mode = mode;
}

wxString pvAppSettings::GetShareDomain() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_share_domain;
}

wxString pvAppSettings::GetShareUsername() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_share_user;
}

int pvAppSettings::GetSharePasswordDecrypted(wxString& out, wxString& perr) const
{
    wxCriticalSectionLocker lock(m_critical_section);
    if (m_share_password_b64.empty())
    {
        out.clear();
        return pvOK;
    }
    return pvUnprotectStringFromBase64(m_share_password_b64, out, perr);
}

void pvAppSettings::SetShareCreds(const wxString& domain, const wxString& user,
                                  const wxString& plainPwd, wxString& perr)
{
    wxCriticalSectionLocker lock(m_critical_section);
    m_share_domain = domain;
    m_share_user = user;
    if (plainPwd.empty())
    {
        m_share_password_b64.clear();
        return;
    }
    wxString b64;
    if (pvProtectStringToBase64(plainPwd, b64, perr) == pvOK)
        m_share_password_b64 = b64;
}
