// The settings of a program of the system and its configuration file.
//
// Each program has one pvAppSettings, gAppSettings, shared by its threads: every member
// operation except the constructor, the destructor and Initialize holds the object's own
// (recursive) lock for its whole body, and getters return copies.
//
// The configuration file "PalvaneConfig.ini" lives in %ALLUSERSPROFILE%/PalvaneApp, is read by
// both programs and written only by the service: wxFileConfig syntax at the top level, UTF-8
// (a byte-order mark kept, no other encoding read), lines ending in CR LF, LF or CR, eight
// entries (local_spot_folder, access_id, ipc_port_number, web_protocol, smb_auth_mode,
// smb_domain, smb_user, smb_password_b64), keys matched whatever their case. Values read pass
// through the %NAME% environment expansion; "$" is taken literally.
#pragma once

#include <map>

#include <wx/arrstr.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "data_structures/hash_map.h"
#include "include/Common.h"
#include "utilities/Utils.h"

#define PALVANE_SERVICE_NAME L"PalvaneDownloadService"
#define PALVANE_SERVICE_DISPLAY_NAME L"Palvane Delivery Autodownload"
#define PALVANE_SERVICE_DESCRIPTION                                                                \
    L"Performs a periodic autodownload of spots from the Palvane Delivery system."
#define PALVANE_SERVICE_DATABASE_FILENAME "palvane.db"
#define SERVICE_DEPENDENCIES L""
#define SERVICE_ACCOUNT L"LocalSystem"
#define SERVICE_PASSWORD nullptr
#define IPC_SERVICE_PORT_DEFAULT 4243
#define IPC_HOST "localhost"
// The delivery web service's host followed by its ingest path, without a scheme; the build
// sets it (CMake cache variable PALVANE_WEBSITE_ADDRESS).
#ifndef WEB_SITE_ADDRESS_DEFAULT
#define WEB_SITE_ADDRESS_DEFAULT "delivery.palvane.example/ingest_service"
#endif
#define MAX_IDLE_TIME_FOR_WEB_CALL_DEFAULT 300
// The name prefix of a download's temporary file in the temporary folder.
#define PALVANE_DOWNLOAD_PREFIX "palvane_download_"

enum settings_protocol : unsigned
{
    protocol_https = 0,
    protocol_http = 1,
    protocol_unknown = 2
};

// `port_number` := the whole decimal text when it is a port from 1 to 65534, and pvOK; else
// `port_number` := IPC_SERVICE_PORT_DEFAULT and pvERROR.
int pvGetPortNumberFromString(int& port_number, const wxString& port_string);

// A setting's value is one line of text with no blank at either end, as the configuration file
// keeps it: an empty text when `value` is one, else why not, to follow "its value" ("holds a
// control character (U+001B, ESC)", "ends with a blank"). Control characters are U+0000 to
// U+001F, U+007F and U+0080 to U+009F.
wxString pvWhyNoSettingValue(const wxString& value);

// The delivery web service's address is a host and a path without a scheme, such as
// "host.example/ingest_service": an empty text when `address` is one, else why not ("it holds
// a scheme ..."): empty, a scheme, a blank or a control character in it.
wxString pvWhyNoWebsiteAddress(const wxString& address);

// How a save of the configuration file goes, and what it found there.
struct pvSettingsSave
{
    // Wait up to ten seconds for a save under way in another process (or thread) to end; false:
    // such a save fails this one at once with `busy`, so that a main loop never stands still.
    bool wait = true;
    // The lock of the saves was held by another: "the settings file is busy; try again".
    bool busy = false;
    // The file had been read or saved before and was missing: it was written whole again from
    // the settings held, the share account included.
    bool madeAnew = false;
    // The entries whose value in the file differs from what the object last read or saved
    // there (none when the file was made anew).
    wxArrayString elsewhere;
};

class pvAppSettings
{
public:
    enum pvShareAuthMode : int
    {
        Auto = 0,          // shares are reached with the process's own identity
        ExplicitCreds = 1, // a connection with the stored account is opened first
    };

    pvAppSettings();
    ~pvAppSettings();
    pvAppSettings(const pvAppSettings&) = delete;

    // Copy and compare work on the eleven settings proper; the share fields and the lock stay
    // out. Both lock this object, then `other`.
    pvAppSettings& Copy(const pvAppSettings& other);
    bool bEq(const pvAppSettings& other) const;
    pvAppSettings& operator=(const pvAppSettings& other);
    bool operator==(const pvAppSettings& other) const;
    bool operator!=(const pvAppSettings& other) const;

    // PrepareDataFolders, then ReadConfigFile: pvOK, pvERROR, or pvNOT_FOUND when there is no
    // file yet. Call once at start-up, before other threads use the object.
    int Initialize(wxString& err);
    // Makes the two data folders ready (pvSysOpenDataFolder: a safe way, made where missing,
    // the configuration folder's access set by root after the check) and sets the
    // configuration, log and database paths. pvERROR with "The data folder <path> is not used:
    // <why>" when one of them cannot serve; nothing is made or changed on a way that is not safe.
    int PrepareDataFolders(wxString& err);
    // Sets the configuration, log and database paths as PrepareDataFolders does, without making
    // or changing anything: for a command-line job that needs only some of the folders (each is
    // then opened on its safe way where it is used). pvERROR with the reason when a folder's
    // place is not known.
    int LocateDataFolders(wxString& err);
    // pvNOT_FOUND (err replaced) without a file; pvERROR with one line appended to `err` for
    // each required entry that is missing, a bad port, and each line that holds a control
    // character (a value is one line of text), each naming the file, the entry (or the line) and
    // the value in quotes; a file with a byte that is not UTF-8 is refused whole, naming the
    // line of that byte. Entries read are applied either way; a line refused is not.
    // A file this account may not read (or whose folder it may not enter) is no missing file:
    // pvERROR (err replaced), and IsConfigFileDenied is true until the next read.
    int ReadConfigFile(wxString& err);
    bool IsConfigFileDenied() const;
    // What the last ReadConfigFile took otherwise than the file wrote it, each with what is used
    // instead: an entry given on more than one line (each line named; the last is used), a
    // value with a blank at either end (used without it), a web_protocol that is neither "http"
    // nor "https" (HTTPS is used). Never a value of access_id or the password.
    wxArrayString GetReadNotices() const;
    // Saves the eight entries: SaveConfigEntries with all of them.
    int WriteConfigFile(wxString& err) const;
    // Saves the entries named in `keys` (of the eight) with the values this object holds. The
    // file is read as it stands, under a lock every process saving it takes, only those entries
    // are changed (and a required one the file lacks is added), and the file is replaced in one
    // step: a new file beside it (mode 0640, group "palvane" when that group exists) renamed
    // over it and the folder flushed. The bytes of every other line and the end of every line
    // (CR LF, LF or CR) stay as they were; a new entry's line takes the end of the line before
    // it. Just before the rename the file must still be what was read, else the save is made
    // again from what it holds now, so that what an admin wrote by hand meanwhile is kept. A
    // file that was read or saved before and is missing now is written whole again from every
    // value held (`save.madeAnew`). `elsewhere` gets the entries whose value in the file
    // differs from what this object last read or saved there. pvOK, or pvERROR with the
    // reason appended to `err` and the file unchanged: a value that is no line of text, a file
    // that cannot be read, is not UTF-8 or holds a control character, a lock held by another
    // (`save.busy`, only without `save.wait`), a failed save.
    int SaveConfigEntries(const wxArrayString& keys, wxString& err,
                          wxArrayString* elsewhere = nullptr) const;
    int SaveConfigEntries(const wxArrayString& keys, wxString& err, pvSettingsSave& save) const;
    // Applies `h` as FromHashMap does, all or nothing: the file entries it changes (`changed`)
    // are saved first (SaveConfigEntries with `save`), and this object takes the change only
    // once they are. pvOK, or pvERROR with `err` and this object and the file as they were,
    // so that the same change asked again is tried again.
    int ApplyAndSave(const pvHashMap& h, wxArrayString& changed, pvSettingsSave& save,
                     wxString& err);

    wxString GetConfigFileName() const;
    wxString GetLogFileName() const;
    void SetLogFileName(const wxString& name);
    wxString GetDatabaseFileName() const;
    void SetDatabaseFileName(const wxString& name);
    wxString GetLocalSpotFolder() const;
    void SetLocalSpotFolder(const wxString& folder);
    wxString GetAccessId() const;
    void SetAccessId(const wxString& id);
    wxString GetIpcPortNumberString() const;
    int GetIpcPortNumber() const;
    // A text that is no port from 1 to 65534 stores IPC_SERVICE_PORT_DEFAULT.
    void SetIpcPortNumber(const wxString& port);
    // Stores the number as it is.
    void SetIpcPortNumber(int port);
    settings_protocol GetWebProtocol() const;
    void SetWebProtocol(settings_protocol protocol);
    wxString GetServiceName() const;
    wxString GetServiceDisplayNameW() const;
    int GetMaxIdleTimeForWebCall() const;
    void SetMaxIdleTimeForWebCall(int seconds);
    wxString GetWebsiteAddress() const;
    // The service takes a different address from its environment at start.
    void SetWebsiteAddress(const wxString& address);
    // "http://" for protocol_http, else "https://", followed by the web-site address.
    wxString GetPalvaneWebSite() const;
    // The main settings on several lines, for diagnostics; without the access id and secrets.
    wxString PrintState() const;

    // Writes the eleven settings proper into `h`; pvOK.
    int ToHashMap(pvHashMap& h);
    // Applies the settings proper that `h` holds. An ipc_port_number that is no port from 1 to
    // 65534, or a local_spot_folder, access_id or web_protocol that is no value the file keeps
    // (pvWhyNoSettingValue), refuses the whole change: pvERROR with `err` replaced and nothing
    // applied, so no change can leave the service unable to start again. Else pvOK.
    int FromHashMap(const pvHashMap& h, wxString& err);

    pvShareAuthMode GetShareAuthMode() const;
    void SetShareAuthMode(pvShareAuthMode mode);
    wxString GetShareDomain() const;
    wxString GetShareUsername() const;
    // The plain share password: pvOK with an empty text when none is stored.
    int GetSharePasswordDecrypted(wxString& out, wxString& perr) const;
    // Stores the share account and the password in protected form (an empty password clears
    // it); writes no file. When protection fails the stored password keeps its value and
    // `perr` holds the reason (callers clear `perr` first to tell).
    void SetShareCreds(const wxString& domain, const wxString& user, const wxString& plainPwd,
                       wxString& perr);

protected:
    // The configuration, log and database paths in the settings folder and the local one.
    void SetDataFolderPaths(const wxString& settings, const wxString& local);

    mutable wxCriticalSection m_critical_section;
    wxString m_local_spot_folder;
    wxString m_access_id;
    int m_ipc_port_number;
    settings_protocol m_web_protocol;
    wxString m_service_name;
    wxString m_service_display_name;
    wxString m_config_file_name;
    bool m_config_file_denied = false;
    wxString m_log_file_name;
    wxString m_database_file_name;
    wxString m_website_address;
    int m_max_idle_time_for_web_call;
    pvShareAuthMode m_share_auth_mode;
    wxString m_share_domain;
    wxString m_share_user;
    wxString m_share_password_b64;
    // The entries as this object last read or saved them in the file (their text before the
    // %NAME% expansion; an entry not there is absent), to tell what was changed elsewhere.
    mutable std::map<wxString, wxString> m_file_entries;
    wxArrayString m_read_notices;
};

extern pvAppSettings gAppSettings;

// `text` as it may go into a log line or a trace: every "access_id=" value masked as the
// shell reads it (quoted, escaped, with blanks; pvMaskAccessIdValues) and every occurrence of
// the configured access code masked (pvMaskAccessCode). The one masking of texts for the
// channel's, the shell's and the web calls' logs.
wxString pvMaskAccessCodeIn(const wxString& text);

// Text from outside as it may go into a log line, a trace, an error text, a database row or
// the push: masked (pvMaskAccessCodeIn) and then cut (pvBoundedText), in that order, so that a
// cut never splits a code the mask would have hidden. The note of a cut text gives the size of
// `text` itself. The one way to bound outside text that may hold the access code.
wxString pvMaskedBoundedText(const wxString& text, size_t maxChars = PV_OUTSIDE_TEXT_MAX);
// The same of UTF-8 bytes of any size, read as pvBoundedText reads them: only a beginning that
// reaches far enough past the cut is converted and masked.
wxString pvMaskedBoundedText(const char* bytes, size_t length,
                             size_t maxChars = PV_OUTSIDE_TEXT_MAX);

// Gives the configuration folder ($ALLUSERSPROFILE/PalvaneApp) to root and the operators' group
// "palvane" with mode 0750 when that group exists, the configuration file 0640 root:palvane (its
// group kept without one) and the machine key 0600 root:root; a missing folder or file is
// skipped. Only on a safe way, through descriptors (pvSysOpenDataFolder). Initialize and the
// service's install call it. A process not running as root changes nothing. pvOK, or pvERROR
// with err when the folder cannot serve or a change fails.
int pvSetAppDataFolderAccess(wxString& err);
