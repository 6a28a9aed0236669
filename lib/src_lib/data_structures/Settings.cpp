#include "data_structures/Settings.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/convauto.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/mstream.h>

#include "platform/KernelServices.h"
#include "platform/OwnFolders.h"
#include "platform/SocketPeer.h"
#include "platform/SystemError.h"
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

// The configuration of the file's bytes.
std::unique_ptr<wxFileConfig> f_LoadConfig(const std::string& bytes)
{
    wxMemoryInputStream in(bytes.data(), bytes.size());
    auto config = std::make_unique<wxFileConfig>(in, wxConvAuto());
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

// True when the entry is in the file; `value` is the entry, or `def` when absent, expanded.
bool f_ReadEntry(const wxFileConfig& config, const char* key, wxString& value,
                 const wxString& def = wxString())
{
    wxString raw;
    const bool found = config.Read(key, &raw);
    value = f_Expand(found ? raw : def);
    return found;
}

// The configuration file belongs to the group of the service's operators when it exists.
void f_GiveToOperatorGroup(int fd)
{
    unsigned gid = 0;
    if (pvSysGetGroupId(PALVANE_GROUP_NAME, gid))
    {
        if (fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0)
        {
            // Not allowed for this account: the file keeps the creator's group.
        }
    }
}

// Writes `bytes` into a new file in the folder open at `dirfd` and renames it over `name`, so
// that `name` holds either its previous content or all of the new one. False with errno set;
// the new file is removed then.
bool f_ReplaceFileAt(int dirfd, const wxString& name, const std::string& bytes)
{
    const wxCharBuffer target = name.fn_str();
    const wxCharBuffer prefix = (name + ".").fn_str();
    char temp[PATH_MAX];
    const int fd = pvSysCreateUniqueTempFileAt(dirfd, prefix.data(), temp, sizeof temp);
    if (fd < 0)
        return false;
    bool ok = pvSysWriteAll(fd, bytes.data(), bytes.size()) && fchmod(fd, 0640) == 0;
    if (ok)
        f_GiveToOperatorGroup(fd);
    ok = ok && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok)
    {
        ok = false;
        saved = errno;
    }
    if (ok && renameat(dirfd, temp, dirfd, target.data()) != 0)
    {
        ok = false;
        saved = errno;
    }
    if (!ok)
    {
        unlinkat(dirfd, temp, 0);
        errno = saved;
    }
    return ok;
}

// wxFileConfig ends lines the Linux way; the file's lines end with CR LF. Values never hold a
// raw line feed (the escapes turn it into "\n").
std::string f_WithCrLf(const char* data, size_t size)
{
    std::string out;
    out.reserve(size + size / 16);
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] == '\n')
            out += '\r';
        out += data[i];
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
    wxCriticalSectionLocker lock(m_critical_section);
    m_config_file_name = pvEnsureTrailingSlash(folder) + f_ConfigFileName;
    local = pvEnsureTrailingSlash(local);
    m_log_file_name = local + f_LogFileName;
    m_database_file_name = local + PALVANE_SERVICE_DATABASE_FILENAME;
    return pvOK;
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
    const std::unique_ptr<wxFileConfig> config = f_LoadConfig(bytes);
    int result = pvOK;
    auto unread = [&err, &result](const char* key)
    {
        err += wxString("Could not read ") + key + "\n";
        result = pvERROR;
    };
    wxString value;

    if (f_ReadEntry(*config, "local_spot_folder", value))
        m_local_spot_folder = value;
    else
        unread("local_spot_folder");

    if (f_ReadEntry(*config, "access_id", value))
        m_access_id = value;
    else
        unread("access_id");

    if (!f_ReadEntry(*config, "ipc_port_number", value) ||
        pvGetPortNumberFromString(m_ipc_port_number, value) != pvOK)
        unread("ipc_port_number");

    if (f_ReadEntry(*config, "web_protocol", value))
        m_web_protocol = (value == "http") ? protocol_http : protocol_https;
    else
        unread("web_protocol");

    f_ReadEntry(*config, "smb_auth_mode", value, "auto");
    m_share_auth_mode = (value == "explicit") ? ExplicitCreds : Auto;
    f_ReadEntry(*config, "smb_domain", m_share_domain);
    f_ReadEntry(*config, "smb_user", m_share_user);
    f_ReadEntry(*config, "smb_password_b64", m_share_password_b64);
    return result;
}

bool pvAppSettings::IsConfigFileDenied() const
{
    wxCriticalSectionLocker lock(m_critical_section);
    return m_config_file_denied;
}

int pvAppSettings::WriteConfigFile(wxString& err) const
{
    wxCriticalSectionLocker lock(m_critical_section);
    wxString reason;
    // The settings folder is made, checked and given its access by the data folders' module
    // alone, and the configuration is kept nowhere else; its failure (an unsafe way, no
    // descriptor left) is a failed save like any other.
    wxString settingsFolder;
    const wxString configFolder = m_config_file_name.BeforeLast('/');
    if (pvSysGetDataFolderPath(pvSysDataFolder::settings, settingsFolder, reason) != 0 ||
        configFolder != settingsFolder)
    {
        err = "Could not save config file:\n" + pvEscapeControlCharacters(m_config_file_name) +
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

    // In memory only: no local or global file is read, and none is written on destruction.
    wxFileConfig config(wxString(), wxString(), wxString(), wxString(), 0, wxConvAuto());
    config.SetExpandEnvVars(false);
    int result = pvOK;
    auto put = [&config, &err, &result](const char* key, const wxString& value, const char* line)
    {
        if (!config.Write(key, value))
        {
            err += line;
            result = pvERROR;
        }
    };
    put("local_spot_folder", m_local_spot_folder, "Could not write string for local_spot_folder\n");
    put("access_id", m_access_id, "Could not write string for access_id\n");
    put("ipc_port_number", wxString::Format("%d", m_ipc_port_number),
        "Could not write ipc_port_number\n");
    put("web_protocol", m_web_protocol == protocol_http ? "http" : "https",
        "Could not write string for web_protocol\n");
    put("smb_auth_mode", m_share_auth_mode == ExplicitCreds ? "explicit" : "auto",
        "Could not write smb_auth_mode\n");
    put("smb_domain", m_share_domain, "Could not write smb_domain\n");
    put("smb_user", m_share_user, "Could not write smb_user\n");
    put("smb_password_b64", m_share_password_b64, "Could not write smb_password_b64\n");

    wxMemoryOutputStream text;
    bool saved = config.Save(text, wxConvAuto());
    if (saved)
    {
        const wxStreamBuffer* buffer = text.GetOutputStreamBuffer();
        const std::string bytes = f_WithCrLf(static_cast<const char*>(buffer->GetBufferStart()),
                                             static_cast<size_t>(text.GetLength()));
        saved = f_ReplaceFileAt(folderFd, m_config_file_name.AfterLast('/'), bytes);
    }
    const int savedErrno = errno;
    pvSysClose(folderFd);
    errno = savedErrno;
    if (!saved)
    {
        err += "Could not save data to config file: " + pvGetLastSystemError();
        result = pvERROR;
    }
    return result;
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
