// One delivery file (a spot) as the system knows it: what the web service says about it and
// where its local download and delivery stand. The record is the in-memory form of a row of
// the delivery table, of a delivery row sent to clients and of an element of the web
// service's "delivery_files" array; all three share one contract of 24 keys, each value with
// one text form (numbers in decimal, the CRC unsigned, flags "1"/"0").
//
// Besides the conversions, the record gives read-only views: its destination lists, its
// download address, the texts shown in the client's file details, and text dumps.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wx/arrstr.h>
#include <wx/dynarray.h>
#include <wx/string.h>

#include "data_structures/hash_map.h"
#include "include/Common.h"
#include "utilities/crc32.h"
#include "utilities/json.h"

// percent_complete codes. 0 to 100 is a download under way (0 also for a new record).
#define PV_PERCENT_UNSTARTED (-1) // not downloaded: after a failure, or marked for download
#define PV_PERCENT_UNSTARTED_STRING "-1"
#define PV_PERCENT_CRC_CHECK 201         // download ended, CRC check pending
#define PV_PERCENT_CRC_OK 301            // CRC matched, copies to the destinations pending
#define PV_PERCENT_FINAL_DESTINATION 401 // delivered to its destination folders

// Bounds of the texts a delivery takes from outside, in UTF-8 bytes (pvDeliveryFile::TextBoundAt).
constexpr size_t PV_DELIVERY_TEXT_MAX_BYTES = 4096;     // titles, names, codes, times, messages
constexpr size_t PV_DELIVERY_URL_MAX_BYTES = 16384;     // the download address
constexpr size_t PV_DELIVERY_HISTORY_MAX_BYTES = 65536; // the delivery history
// The folders and paths are kept up to this bound: past the limit of their use below, so that
// a text longer than that limit is never cut to one that passes it.
constexpr size_t PV_DELIVERY_PATH_KEPT_BYTES = 2 * PV_DELIVERY_TEXT_MAX_BYTES;
// Limits of a text used as a name: longer, the delivery is refused, never made under a name cut
// to fit (pvDeliveryFile::HasSafePathNames).
constexpr size_t PV_DELIVERY_NAME_MAX_BYTES = 255;  // the file name: a name's limit (NAME_MAX)
constexpr size_t PV_DELIVERY_PATH_MAX_BYTES = 4095; // the folder list: a path's (PATH_MAX less 1)

// How a key's value is typed; pv_delivery_file_none for a text that is no delivery key.
enum pv_delivery_file_value_type : unsigned
{
    pv_delivery_file_long = 0,
    pv_delivery_file_text = 1,
    pv_delivery_file_boolean = 2,
    pv_delivery_file_longlong = 3,
    pv_delivery_file_none = 4,
};

class pvDeliveryFile
{
public:
    pvDeliveryFile();
    pvDeliveryFile(const pvDeliveryFile& other);
    // A new record, then FromHashMap of the map; values that do not convert keep their
    // defaults.
    explicit pvDeliveryFile(const pvHashMap& map);
    pvDeliveryFile& operator=(const pvDeliveryFile& other);
    pvDeliveryFile& Copy(const pvDeliveryFile& other);

    // Numbers 0 and flags false; texts are not touched.
    void Init();
    // All 24 fields equal, texts compared exactly.
    bool bEq(const pvDeliveryFile& other) const;

    // ---- By key (keys are compared exactly) ----
    pv_delivery_file_value_type ValueType(const wxString& key) const;
    // "long", "text", "boolean", "longlong" or "none".
    wxString ValueTypeString(const wxString& key) const;
    // The field's text form; empty for a key that is no delivery key.
    wxString GetValueString(const wxString& key) const;
    // Sets one field from its text form. Numbers are range-checked decimals (32-bit for dfid,
    // server_download_attempts, percent_complete and attempts, unsigned 32-bit for crc, 64-bit
    // for file_size); a text that does not convert leaves the field alone. pvOK or pvERROR
    // (also for a key that is no delivery key), the reason traced under "deliveryfile".
    int SetFromKeyValue(const wxString& key, const wxString& value);
    // "true"/"t" in any case, or a 32-bit decimal other than 0.
    static bool GetBooleanValueFromString(const wxString& text);

    // ---- By field number (0 to KEY_COUNT - 1, the order of the contract's keys) ----
    static constexpr int KEY_COUNT = 24;
    // The field number of a key, -1 for a text that is no delivery key.
    static int KeyIndex(const wxString& key);
    static int KeyIndex(const wchar_t* key, size_t length);
    // The key of a field number; empty for a number out of range.
    static const wchar_t* KeyAt(int index);
    static pv_delivery_file_value_type ValueTypeAt(int index);
    // A number or flag field's value (flags 1 or 0, the CRC unsigned); 0 for a text field.
    int64_t GetNumberAt(int index) const;
    // A text field's value; empty for a number field.
    const wxString& GetTextAt(int index) const;
    wxString GetValueStringAt(int index) const;
    // SetFromKeyValue of the field with this number.
    int SetFromKeyValueAt(int index, wxString value);
    // The most bytes a text field takes in UTF-8 once it comes from outside (the web service,
    // or a database file another program wrote): beyond any real title, name or message
    // (PV_DELIVERY_TEXT_MAX_BYTES), the file name included; the folders and the path beyond a
    // path's limit (PV_DELIVERY_PATH_KEPT_BYTES); the URL and the delivery history at limits of
    // their own. A name is kept past the limits of its use, so that one too long is refused at
    // its delivery rather than cut to a name the web service never gave. 0 for a number field.
    static size_t TextBoundAt(int index);

    // ---- Whole record ----
    // Applies every delivery key of the map whose value is not empty; other keys are ignored.
    // A value that does not convert makes the result pvERROR but does not stop the pass.
    int Update(const pvHashMap& map);
    // The same, telling which fields it set: bit i of `fields` for field number i.
    int Update(const pvHashMap& map, uint32_t& fields);
    // Takes the fields named in `fields` (bit i for field number i) from `from`; a text that
    // differs is copied into this record's own text where it fits, so that a record that lives
    // on keeps its texts where it has them (taking `from`'s would keep the memory that `from`
    // was made in, an index read and freed, from ever going back). True when any of them
    // differed.
    bool TakeFields(const pvDeliveryFile& from, uint32_t fields);
    // Cuts every text field that passes its bound (TextBoundAt) to the whole characters within
    // it. True when any was cut, with the fields cut in `cut`, each as its key and its length
    // before the cut ("title (2000000 bytes)"), joined by ", ".
    bool CutToTextBounds(wxString& cut);
    // A new record, then Update.
    int FromHashMap(const pvHashMap& map);
    // All 24 keys with their text forms.
    pvHashMap ToHashMap() const;
    // That map appended to byte form, the same bytes, without making the map.
    int AppendHashMapTo(pvArrayHashMapWriter& out, wxString& err) const;
    // Applies the members of a JSON object in their order (their text forms: a number's
    // digits, null as "null"); members that are no delivery key are skipped. Stops with
    // pvERROR at the first member that does not convert. Anything but an object changes
    // nothing.
    int FromJson(const pvJsonValue& json);
    // Whether FromJson of `json` would succeed, without making its texts: only the number
    // fields can refuse a value.
    static bool ConvertsFromJson(const pvJsonValue& json);
    // A JSON object of the 24 keys, every value a string holding its text form.
    pvJsonValue ToJson() const;
    // That object written by `json`, the same text, without making the value.
    void WriteJson(pvJsonStyledWriter& json) const;
    // True when the map holds a non-empty value for a delivery key that differs from the
    // record's (flags compared as booleans, everything else by text form).
    bool HashHasNewData(const pvHashMap& map) const;

    // dfid > 0; else "pvDeliveryFile missing dfid.".
    bool IsValid(wxString& err) const;
    // The record can be downloaded and turned into destination paths: file_name and url are
    // not empty (else "Empty delivery_file fields for dfid N: " naming them) and the names
    // that come from the web service are safe (HasSafePathNames). On success err is the bare
    // "Empty delivery_file fields for dfid N: ".
    bool HasCompleteDownloadInfo(wxString& err) const;
    // file_name is a plain file name (not ".", "..", without "/", "\", NUL or control
    // characters) and every destination folder of GetDirectoryArray is relative (no leading
    // separator, drive or share prefix), holds no ".." part and no control character. Else
    // false with "Unsafe delivery_file fields for dfid N: " and the reasons. An empty
    // file_name is left to HasCompleteDownloadInfo.
    bool HasSafePathNames(wxString& err) const;

    // ---- Views ----
    // The relative destination folders of the directory text, split at ":" up to the first
    // empty part, each with its "\" separators turned into "/".
    wxArrayString GetDirectoryArray() const;
    // The delivered paths, one per destination folder, at least one entry.
    wxArrayString GetFullPathArray() const;
    // The paths a distribution below the top folder `top` writes (top folder, each destination
    // folder and the file name; the top folder itself without a folder list) and the full_path
    // it records for them. pvERROR with err, and nothing to write, when CheckTopFolder refuses
    // the top folder or the names fail HasSafePathNames.
    int GetDestinationPaths(const wxString& top, wxArrayString& copies, wxString& recorded,
                            wxString& err) const;
    // The rule for a top folder, wherever one is taken (the distribution, the settings, the
    // self test): pvERROR with err when it is empty, not absolute (a local path from "/", or a
    // UNC path naming a server and a share), or the root folder itself ("/", "/.", "/etc/..").
    static int CheckTopFolder(const wxString& top, wxString& err);
    // The url parsed and rebuilt as a URI (characters not allowed where they stand escaped).
    wxString GetEscapedUrl() const;
    // The value of one key as shown to users (sizes, times, "DFID n", the path once delivered).
    wxString GetHumanReadableValueString(const wxString& key) const;
    // Appends the labels and display values of the client's file details; returns the number
    // of labels then held.
    size_t GetPropertyValuePairs(wxArrayString& properties, wxArrayString& values) const;
    // The same pairs as "label: value" lines.
    wxString GetPropertiesValuesText() const;
    // Dump for traces and shell commands: "\np = <address>" and one "\nkey: value" per key.
    wxString Format() const;
    static wxString FormatTwoObjects(const pvDeliveryFile& df1, const wxString& name1,
                                     const pvDeliveryFile& df2, const wxString& name2);

    // ---- Accessors ----
    int32_t GetDfid() const { return m_dfid; }
    void SetDfid(int32_t dfid) { m_dfid = dfid; }
    wxString GetDfidString() const { return GetValueString("dfid"); }
    wxString GetFileName() const { return m_file_name; }
    void SetFileName(const wxString& value) { m_file_name = value; }
    wxString GetFileUploadTime() const { return m_file_upload_time; }
    void SetFileUploadTime(const wxString& value) { m_file_upload_time = value; }
    int64_t GetFileSize() const { return m_file_size; }
    void SetFileSize(int64_t value) { m_file_size = value; }
    bool IsDeleted() const { return m_is_deleted; }
    void SetDeleted(bool value) { m_is_deleted = value; }
    wxString GetIsci() const { return m_isci; }
    void SetIsci(wxString value) { m_isci = value; }
    wxString GetTitle() const { return m_title; }
    void SetTitle(const wxString& value) { m_title = value; }
    wxString GetAdvertiser() const { return m_advertiser; }
    void SetAdvertiser(const wxString& value) { m_advertiser = value; }
    wxString GetTrt() const { return m_trt; }
    void SetTrt(const wxString& value) { m_trt = value; }
    wxString GetResolution() const { return m_resolution; }
    void SetResolution(const wxString& value) { m_resolution = value; }
    wxString GetUrl() const { return m_url; }
    void SetUrl(const wxString& value) { m_url = value; }
    wxString GetFullPath() const { return m_full_path; }
    void SetFullPath(const wxString& value) { m_full_path = value; }
    wxString GetDirectory() const { return m_directory; }
    void SetDirectory(const wxString& value) { m_directory = value; }
    wxString GetServerDownloadStart() const { return m_server_download_start; }
    void SetServerDownloadStart(const wxString& value) { m_server_download_start = value; }
    int32_t GetServerDownloadAttempts() const { return m_server_download_attempts; }
    void SetServerDownloadAttempts(int32_t value) { m_server_download_attempts = value; }
    wxString GetDownloadBeginTime() const { return m_download_begin_time; }
    void SetDownloadBeginTime(const wxString& value) { m_download_begin_time = value; }
    wxString GetDownloadEndTime() const { return m_download_end_time; }
    void SetDownloadEndTime(const wxString& value) { m_download_end_time = value; }
    wxString GetDownloadSuccessHistory() const { return m_download_success_history; }
    void SetDownloadSuccessHistory(const wxString& value) { m_download_success_history = value; }
    int32_t GetPercentComplete() const { return m_percent_complete; }
    void SetPercentComplete(int32_t value) { m_percent_complete = value; }
    wxString GetPercentCompleteString() const { return GetValueString("percent_complete"); }
    int32_t GetAttempts() const { return m_attempts; }
    void SetAttempts(int32_t value) { m_attempts = value; }
    pvCrc32 GetCrc() const { return m_crc; }
    void SetCrc(pvCrc32 value) { m_crc = value; }
    wxString GetCrcString() const { return GetValueString("crc"); }
    bool HasError() const { return m_has_error; }
    void SetError(bool value) { m_has_error = value; }
    wxString GetErrorMessage() const { return m_error_message; }
    void SetErrorMessage(const wxString& value) { m_error_message = value; }
    wxString GetLastModified() const { return m_last_modified; }
    void SetLastModified(const wxString& value) { m_last_modified = value; }

    // Appends "; " (unless the history is empty) and `time`; returns the new history.
    wxString AddDownloadSuccessHistory(const wxString& time);

protected:
    // TextBoundAt's rule, from the key.
    static size_t TextBoundOf(int index);
    // The text field of a field number, or null for a number field or a number out of range.
    wxString* TextFieldAt(int index);
    // Sets a number or flag field (a flag from a number other than 0).
    void SetNumberAt(int index, int64_t value);

    int32_t m_dfid;
    wxString m_file_name;
    wxString m_file_upload_time;
    int64_t m_file_size;
    bool m_is_deleted;
    wxString m_isci;
    wxString m_title;
    wxString m_advertiser;
    wxString m_trt;
    wxString m_resolution;
    wxString m_url;
    wxString m_full_path;
    wxString m_directory;
    wxString m_server_download_start;
    int32_t m_server_download_attempts;
    wxString m_download_begin_time;
    wxString m_download_end_time;
    wxString m_download_success_history;
    int32_t m_percent_complete;
    int32_t m_attempts;
    pvCrc32 m_crc;
    bool m_has_error;
    wxString m_error_message;
    wxString m_last_modified;
};

WX_DECLARE_OBJARRAY(pvDeliveryFile, pvArrayDeliveryFilePrimitive);

// Owning array: adding stores a copy, elements keep the order they were added in.
class pvArrayDeliveryFile : public pvArrayDeliveryFilePrimitive
{
public:
    // Appends a record for every map that converts; pvERROR when any did not. The array is
    // not emptied first.
    int FromArrayHashMap(const pvArrayHashMap& maps);
    wxString Format() const;
};

WX_DEFINE_ARRAY_PTR(pvDeliveryFile*, pvDeliveryFilePtrArrayPrimitive);

// Pointers to records owned elsewhere; destroying the array leaves the records alive.
class pvDeliveryFilePtrArray : public pvDeliveryFilePtrArrayPrimitive
{
public:
    // Removes the first element equal to `item`; a pointer not in the array is ignored.
    void Remove(pvDeliveryFile* item)
    {
        const int index = Index(item);
        if (index != wxNOT_FOUND)
        {
            RemoveAt(static_cast<size_t>(index));
        }
    }
};

// Empty when one destination folder text from the web service (levels separated by "\" or
// "/") stays below the top folder, else the reason: the rule HasSafePathNames applies to each
// folder of a record.
wxString pvDestinationFolderProblem(const wxString& folder);
