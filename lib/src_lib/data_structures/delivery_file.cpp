// The delivery-file record: its 24 keys, their text forms, the conversions to and from
// string maps and JSON, and its read-only views (destination lists, download address,
// display texts and dumps).
#include "data_structures/delivery_file.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include <wx/arrimpl.cpp>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/uri.h>

#include "data_structures/Settings.h"
#include "platform/SmbClient.h"
#include "utilities/Utils.h"

// Keeps one delivery file as 24 typed fields reached through one shared index: a key's position in
// f_keys picks the member in the GetNumberAt, TextFieldAt, SetNumberAt and SetFromKeyValueAt
// switches, and the bit in the field masks that Update fills and TakeFields reads. Text comes in
// from string maps and JSON members through KeyIndex and SetFromKeyValueAt. It goes out through
// GetValueStringAt and the map and JSON writers, with every number as decimal text and each
// boolean as 0 or 1. GetDestinationPaths builds target paths only after the top-folder and
// path-name checks pass, and GetFullPathArray splits a recorded full_path back into one path per
// destination folder.
WX_DEFINE_OBJARRAY(pvArrayDeliveryFilePrimitive);

namespace
{

// Trace category for every message in this file, so these traces appear only when the
// "deliveryfile" mask is enabled.
const char* const f_traceMask = "deliveryfile";

// Outside data (keys, values, names) goes into traces as an argument, never as the format.
void Trace(const wxString& text)
{
    wxLogTrace(f_traceMask, "%s", text);
}

// The keys in declaration order with their value types; the index is the field's number in
// the switches below.
struct KeyType
{
    // The length is counted when the table is built, so KeyIndex never measures a key at run time.
    constexpr KeyType(const wchar_t* k, pv_delivery_file_value_type t)
        : key(k), type(t), length(std::char_traits<wchar_t>::length(k))
    {
    }
    // Wide, so comparing with a wxString converts nothing: these lookups run for every
    // column of every row.
    const wchar_t* key;
    pv_delivery_file_value_type type;
    size_t length; // compared first: most keys differ in length
};

// The order is a contract: index i is the case label in every switch below and bit i in the masks
// of Update and TakeFields, so inserting or moving an entry renumbers all of them.
const KeyType f_keys[] = {
    {L"dfid", pv_delivery_file_long},
    {L"file_name", pv_delivery_file_text},
    {L"file_upload_time", pv_delivery_file_text},
    {L"file_size", pv_delivery_file_longlong},
    {L"is_deleted", pv_delivery_file_boolean},
    {L"isci", pv_delivery_file_text},
    {L"title", pv_delivery_file_text},
    {L"advertiser", pv_delivery_file_text},
    {L"trt", pv_delivery_file_text},
    {L"resolution", pv_delivery_file_text},
    {L"url", pv_delivery_file_text},
    {L"full_path", pv_delivery_file_text},
    {L"directory", pv_delivery_file_text},
    {L"server_download_start", pv_delivery_file_text},
    {L"server_download_attempts", pv_delivery_file_long},
    {L"download_begin_time", pv_delivery_file_text},
    {L"download_end_time", pv_delivery_file_text},
    {L"download_success_history", pv_delivery_file_text},
    {L"percent_complete", pv_delivery_file_long},
    {L"attempts", pv_delivery_file_long},
    // The CRC is typed long although it is unsigned: its column is bound as a number.
    {L"crc", pv_delivery_file_long},
    {L"has_error", pv_delivery_file_boolean},
    {L"error_message", pv_delivery_file_text},
    {L"last_modified", pv_delivery_file_text},
};
constexpr int f_keyCount = static_cast<int>(sizeof(f_keys) / sizeof(f_keys[0]));
// 24 keys also keeps every bit position below 32, so the uint32_t field masks can hold one bit per
// key.
static_assert(f_keyCount == pvDeliveryFile::KEY_COUNT, "the delivery contract has 24 keys");

// Decimal text of a number without going through the formatting functions: the record's
// numbers are turned into text for every column of every row.
wxString NumberText(int64_t value)
{
    // 24 wide characters cover the 20 digits of the largest 64-bit magnitude plus a sign.
    wchar_t digits[24];
    wchar_t* end = digits + sizeof(digits) / sizeof(digits[0]);
    wchar_t* p = end;
    // Negating in unsigned arithmetic keeps INT64_MIN exact: its magnitude does not fit in int64_t
    // but does fit in uint64_t.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Digits are written from the end backwards. For -305: 5, then 0, then 3, then '-', which
    // gives "-305". The do-while still writes one "0" for the value zero.
    do
    {
        *--p = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
    {
        *--p = L'-';
    }
    // Only the filled tail of the buffer, from p to the end, becomes the string.
    return wxString(p, static_cast<size_t>(end - p));
}

// Numbers may stand after blanks, as the C library's readers allow; the range-checked
// parsers take the rest.
wxString SkipLeadingBlanks(const wxString& text)
{
    // Wide: a narrow literal would be converted through the locale for every character.
    static const wxString blanks(L" \t\n\v\f\r");
    // Counts the leading blanks. A text with none is returned as it is, with no substring built.
    size_t i = 0;
    while (i < text.length() && blanks.Find(text[i]) != wxNOT_FOUND)
    {
        ++i;
    }
    return i == 0 ? text : text.Mid(i);
}

bool ReadInt32(const wxString& text, int32_t& value)
{
    // pvStringToInt32 is range-checked, so a value outside int32_t is expected to fail rather than
    // wrap.
    return pvStringToInt32(SkipLeadingBlanks(text), value);
}

// Control characters are C0, DEL and C1; NUL is one of them.
bool HoldsControlCharacter(const wxString& text)
{
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
    {
        const wxUniChar::value_type c = (*it).GetValue();
        // Covers C0 below 0x20, DEL at 0x7F and C1 from 0x80 to 0x9F. A tab or newline counts as a
        // control character too.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        {
            return true;
        }
    }
    return false;
}

// Empty when the web service's file name can stand as one name in a folder, else the reason.
// Empty when `text` takes at most `limit` bytes in UTF-8; otherwise why `field` cannot be used.
wxString LengthProblem(const char* field, const wxString& text, size_t limit, const char* what)
{
    // A character takes at most 4 bytes: a text this short fits without being measured.
    if (text.length() * 4 <= limit)
    {
        return wxString();
    }
    // Measured only when the character count alone could go over the limit. With a limit of 255, a
    // 63-character text (at most 252 bytes) is accepted without measuring, and a 64-character one
    // is measured.
    const size_t bytes = pvUtf8Length(text);
    if (bytes <= limit)
    {
        return wxString();
    }
    return wxString::Format("%s is %zu bytes long, longer than the %zu bytes %s may have", field,
                            bytes, limit, what);
}

wxString FileNameProblem(const wxString& name)
{
    // Checked in this order: control characters, length, "." and "..", then separators. Each
    // problem found returns at once, so only the first problem is reported.
    if (HoldsControlCharacter(name))
    {
        return "file_name holds a control character";
    }
    // Cut to fit, it would name a file the web service never listed.
    const wxString length =
        LengthProblem("file_name", name, PV_DELIVERY_NAME_MAX_BYTES, "a file name");
    if (!length.empty())
    {
        return length;
    }
    // These two names would point at the folder itself or its parent instead of at a file.
    if (name == "." || name == "..")
    {
        return "file_name \"" + pvMaskedBoundedText(name) + "\" is not a file name";
    }
    // Either separator is rejected, so the name cannot reach into a subfolder on any platform.
    if (name.find_first_of("/\\") != wxString::npos)
    {
        return "file_name \"" + pvMaskedBoundedText(name) + "\" holds a path separator";
    }
    return wxString();
}

// Empty when a destination folder (separators already "/") stays below the top folder.
wxString FolderProblem(const wxString& folder)
{
    // Returns the first problem found. An empty part, as in "a//b", and a "." part are both
    // accepted here.
    if (HoldsControlCharacter(folder))
    {
        return "directory holds a control character";
    }
    // Drive and share prefixes cannot survive the split at ":" without leaving a part that
    // begins with a separator, so the leading separator covers them.
    if (folder.StartsWith("/"))
    {
        return "directory \"" + pvMaskedBoundedText(folder) + "\" is not a relative folder";
    }
    // '\0' as the escape character turns escaping off, so every '/' splits. "a/../b" gives the
    // parts "a", "..", "b".
    const wxArrayString parts = wxSplit(folder, '/', '\0');
    for (const wxString& part : parts)
    {
        if (part == "..")
        {
            return "directory \"" + pvMaskedBoundedText(folder) + "\" holds a \"..\" part";
        }
    }
    return wxString();
}

// Label shown in the file details and the key whose value it shows.
struct FieldMapping
{
    // Label shown in the details view.
    const char* property;
    // Looked up through GetHumanReadableValueString, so it must be one of the f_keys names.
    const char* delivery_file_key;
};

// The order here is the order of the rows in GetPropertyValuePairs.
const FieldMapping f_fieldMappings[] = {
    {"ISCI", "isci"},
    {"Title", "title"},
    {"Advertiser", "advertiser"},
    {"TRT", "trt"},
    {"Palvane ID", "dfid"},
    {"Local Path", "full_path"},
    {"File Size", "file_size"},
    {"Available Timestamp", "file_upload_time"},
    {"Local Timestamp", "download_end_time"},
};

// Folder texts from the web service may separate levels with "\".
wxString WithSlashes(const wxString& text)
{
    wxString converted = text;
    // Replaces every "\\", so "a\\b\\c" becomes "a/b/c". ':' is left alone, so the folder list
    // stays splittable.
    converted.Replace("\\", "/");
    return converted;
}

// The parts of a ":"-separated folder list up to its first empty part. Distribution and the
// client's path list both use this rule, so no path is shown that was never written.
wxArrayString SplitFolderList(const wxString& list)
{
    wxArrayString parts;
    size_t start = 0;
    // Parts are taken up to the first empty one. "a:b::c" gives a and b, ":a" gives nothing, and
    // "a:" gives a, because the loop ends once start reaches the length.
    while (start < list.length())
    {
        size_t end = list.find(':', start);
        if (end == wxString::npos)
        {
            end = list.length();
        }
        // Two colons in a row, or a leading colon, end the list here rather than adding an empty
        // folder.
        if (end == start)
        {
            break;
        }
        parts.Add(list.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool IsSeparator(wxUniChar c)
{
    // Both separators, because full_path may use either form.
    return c == '/' || c == '\\';
}

} // namespace

pvDeliveryFile::pvDeliveryFile()
{
    // Numeric and boolean fields start at zero and false. The text fields are empty wxStrings.
    Init();
}

pvDeliveryFile::pvDeliveryFile(const pvDeliveryFile& other)
{
    // Copy assigns every field, so Init is not needed first.
    Copy(other);
}

pvDeliveryFile::pvDeliveryFile(const pvHashMap& map)
{
    Init();
    // FromHashMap resets the record again, so fields absent from the map keep their defaults.
    FromHashMap(map);
}

pvDeliveryFile& pvDeliveryFile::operator=(const pvDeliveryFile& other)
{
    return Copy(other);
}

pvDeliveryFile& pvDeliveryFile::Copy(const pvDeliveryFile& other)
{
    // A self-assignment copies nothing.
    if (this != &other)
    {
        m_dfid = other.m_dfid;
        m_file_name = other.m_file_name;
        m_file_upload_time = other.m_file_upload_time;
        m_file_size = other.m_file_size;
        m_is_deleted = other.m_is_deleted;
        m_isci = other.m_isci;
        m_title = other.m_title;
        m_advertiser = other.m_advertiser;
        m_trt = other.m_trt;
        m_resolution = other.m_resolution;
        m_url = other.m_url;
        m_full_path = other.m_full_path;
        m_directory = other.m_directory;
        m_server_download_start = other.m_server_download_start;
        m_server_download_attempts = other.m_server_download_attempts;
        m_download_begin_time = other.m_download_begin_time;
        m_download_end_time = other.m_download_end_time;
        m_download_success_history = other.m_download_success_history;
        m_percent_complete = other.m_percent_complete;
        m_attempts = other.m_attempts;
        m_crc = other.m_crc;
        m_has_error = other.m_has_error;
        m_error_message = other.m_error_message;
        m_last_modified = other.m_last_modified;
    }
    return *this;
}

void pvDeliveryFile::Init()
{
    m_dfid = 0;
    m_file_size = 0;
    m_is_deleted = false;
    m_server_download_attempts = 0;
    m_percent_complete = 0;
    m_attempts = 0;
    m_crc = 0;
    m_has_error = false;
}

bool pvDeliveryFile::bEq(const pvDeliveryFile& other) const
{
    // Compares all 24 fields with no tolerance. Two records differ when any text differs, even by
    // letter case.
    return m_dfid == other.m_dfid && m_file_name == other.m_file_name &&
           m_file_upload_time == other.m_file_upload_time && m_file_size == other.m_file_size &&
           m_is_deleted == other.m_is_deleted && m_isci == other.m_isci &&
           m_title == other.m_title && m_advertiser == other.m_advertiser && m_trt == other.m_trt &&
           m_resolution == other.m_resolution && m_url == other.m_url &&
           m_full_path == other.m_full_path && m_directory == other.m_directory &&
           m_server_download_start == other.m_server_download_start &&
           m_server_download_attempts == other.m_server_download_attempts &&
           m_download_begin_time == other.m_download_begin_time &&
           m_download_end_time == other.m_download_end_time &&
           m_download_success_history == other.m_download_success_history &&
           m_percent_complete == other.m_percent_complete && m_attempts == other.m_attempts &&
           m_crc == other.m_crc && m_has_error == other.m_has_error &&
           m_error_message == other.m_error_message && m_last_modified == other.m_last_modified;
}

pv_delivery_file_value_type pvDeliveryFile::ValueType(const wxString& key) const
{
    const int index = KeyIndex(key);
    // Unknown keys give pv_delivery_file_none rather than an error.
    return index < 0 ? pv_delivery_file_none : f_keys[index].type;
}

wxString pvDeliveryFile::ValueTypeString(const wxString& key) const
{
    switch (ValueType(key))
    {
    case pv_delivery_file_long:
        // Key types, as named in the FromJson traces.
        return "long";
    case pv_delivery_file_text:
        return "text";
    case pv_delivery_file_boolean:
        return "boolean";
    case pv_delivery_file_longlong:
        return "longlong";
    case pv_delivery_file_none:
        break;
    }
    // Reached for unknown keys and for any value the switch does not list.
    return "none";
}

wxString pvDeliveryFile::GetValueString(const wxString& key) const
{
    // An unknown key becomes index -1, which GetValueStringAt turns into an empty string.
    return GetValueStringAt(KeyIndex(key));
}

int pvDeliveryFile::KeyIndex(const wxString& key)
{
    // Matching is case-sensitive and exact: "DFID" or "dfid " gives -1.
    return KeyIndex(key.wc_str(), key.length());
}

int pvDeliveryFile::KeyIndex(const wchar_t* key, size_t length)
{
    // A length test first: most keys differ in length, and it costs no character compare.
    for (int i = 0; i < f_keyCount; ++i)
    {
        // A linear scan over 24 entries. A key is compared character by character only when its
        // length matches.
        if (f_keys[i].length == length &&
            std::char_traits<wchar_t>::compare(key, f_keys[i].key, length) == 0)
        {
            return i;
        }
    }
    return -1;
}

const wchar_t* pvDeliveryFile::KeyAt(int index)
{
    // Out-of-range indexes give an empty key rather than reading past the table.
    return index >= 0 && index < KEY_COUNT ? f_keys[index].key : L"";
}

pv_delivery_file_value_type pvDeliveryFile::ValueTypeAt(int index)
{
    return index >= 0 && index < KEY_COUNT ? f_keys[index].type : pv_delivery_file_none;
}

int64_t pvDeliveryFile::GetNumberAt(int index) const
{
    switch (index)
    {
    // Only the number and boolean fields have cases here. Every text index falls to the default 0.
    case 0:
        return m_dfid;
    case 3:
        return m_file_size;
    case 4:
        return m_is_deleted ? 1 : 0;
    case 14:
        return m_server_download_attempts;
    case 18:
        return m_percent_complete;
    case 19:
        return m_attempts;
    case 20:
        // The CRC is unsigned 32-bit, so widening to int64_t keeps it non-negative: 0xFFFFFFFF
        // comes out as 4294967295, not -1.
        return static_cast<int64_t>(m_crc);
    case 21:
        return m_has_error ? 1 : 0;
    default:
        return 0;
    }
}

const wxString& pvDeliveryFile::GetTextAt(int index) const
{
    // A shared empty string lets the function return a reference even for an index that names no
    // text field.
    static const wxString none;
    // Lets the const reader reuse the one switch of text fields. The field is only read, never
    // written, through this path.
    const wxString* text = const_cast<pvDeliveryFile*>(this)->TextFieldAt(index);
    return text ? *text : none;
}

wxString* pvDeliveryFile::TextFieldAt(int index)
{
    // Covers the 16 text fields. A null result tells callers the index names a number, a boolean
    // or nothing.
    switch (index)
    {
    case 1:
        return &m_file_name;
    case 2:
        return &m_file_upload_time;
    case 5:
        return &m_isci;
    case 6:
        return &m_title;
    case 7:
        return &m_advertiser;
    case 8:
        return &m_trt;
    case 9:
        return &m_resolution;
    case 10:
        return &m_url;
    case 11:
        return &m_full_path;
    case 12:
        return &m_directory;
    case 13:
        return &m_server_download_start;
    case 15:
        return &m_download_begin_time;
    case 16:
        return &m_download_end_time;
    case 17:
        return &m_download_success_history;
    case 22:
        return &m_error_message;
    case 23:
        return &m_last_modified;
    default:
        return nullptr;
    }
}

void pvDeliveryFile::SetNumberAt(int index, int64_t value)
{
    switch (index)
    {
    case 0:
        // The long fields keep what static_cast to int32_t gives them from the 64-bit value.
        m_dfid = static_cast<int32_t>(value);
        break;
    case 3:
        m_file_size = value;
        break;
    case 4:
        // Any nonzero value counts as true.
        m_is_deleted = value != 0;
        break;
    case 14:
        m_server_download_attempts = static_cast<int32_t>(value);
        break;
    case 18:
        m_percent_complete = static_cast<int32_t>(value);
        break;
    case 19:
        m_attempts = static_cast<int32_t>(value);
        break;
    case 20:
        m_crc = static_cast<pvCrc32>(value);
        break;
    case 21:
        m_has_error = value != 0;
        break;
    default:
        break;
    }
}

size_t pvDeliveryFile::TextBoundAt(int index)
{
    // Worked out once: this runs for every field of every listed element.
    static const std::vector<size_t> bounds = []
    {
        std::vector<size_t> all;
        for (int i = 0; i < KEY_COUNT; ++i)
            all.push_back(TextBoundOf(i));
        return all;
    }();
    // Gives 0 for a non-text field and for an index out of range.
    return index >= 0 && index < KEY_COUNT ? bounds[static_cast<size_t>(index)] : 0;
}

size_t pvDeliveryFile::TextBoundOf(int index)
{
    // Only text fields have a bound. Number fields get 0, so CutToTextBounds never touches them.
    if (ValueTypeAt(index) != pv_delivery_file_text)
        return 0;
    const wxString key = KeyAt(index);
    // Chooses by key name, so renaming a key in f_keys quietly moves that field to the default
    // text bound.
    if (key == "directory" || key == "full_path")
        return PV_DELIVERY_PATH_KEPT_BYTES;
    if (key == "url")
        return PV_DELIVERY_URL_MAX_BYTES;
    if (key == "download_success_history")
        return PV_DELIVERY_HISTORY_MAX_BYTES;
    return PV_DELIVERY_TEXT_MAX_BYTES;
}

bool pvDeliveryFile::CutToTextBounds(wxString& cut)
{
    // cut starts empty, so it lists only the fields cut by this call.
    cut.clear();
    for (int i = 0; i < KEY_COUNT; ++i)
    {
        wxString* text = TextFieldAt(i);
        const size_t bound = TextBoundAt(i);
        // A character takes at most 4 bytes: a text this short fits without being measured.
        if (!text || text->length() * 4 <= bound)
            continue;
        // keep is a count of characters; it equals the full length when the UTF-8 form already
        // fits, and then nothing is cut.
        const size_t keep = pvUtf8HeadLength(*text, bound);
        if (keep == text->length())
            continue;
        if (!cut.empty())
            cut += ", ";
        // Reports the key and the byte length before cutting, e.g. "url (5000 bytes)", joined by
        // ", ".
        cut += wxString::Format("%ls (%zu bytes)", KeyAt(i), pvUtf8Length(*text));
        text->Truncate(keep);
        // Frees the storage left over after truncating.
        text->Shrink();
    }
    return !cut.empty();
}

// Copies from `from` only the fields whose bit is set in `fields`, the mask that Update fills.
// Returns true only when some value actually changed.
bool pvDeliveryFile::TakeFields(const pvDeliveryFile& from, uint32_t fields)
{
    bool changed = false;
    for (int i = 0; i < KEY_COUNT; ++i)
    {
        // Bit i is field i in f_keys order. Mask 0x9 (bits 0 and 3) takes dfid and file_size.
        if ((fields & (1u << i)) == 0)
            continue;
        if (wxString* text = TextFieldAt(i))
        {
            const wxString& other = from.GetTextAt(i);
            if (*text != other)
            {
                *text = other;
                changed = true;
            }
        }
        else if (GetNumberAt(i) != from.GetNumberAt(i))
        {
            SetNumberAt(i, from.GetNumberAt(i));
            changed = true;
        }
    }
    return changed;
}

wxString pvDeliveryFile::GetValueStringAt(int index) const
{
    // Number and boolean fields share the default branch. A boolean prints as "1" or "0", and an
    // unknown index prints as empty.
    switch (ValueTypeAt(index))
    {
    case pv_delivery_file_text:
        return GetTextAt(index);
    case pv_delivery_file_none:
        return wxString();
    default:
        return NumberText(GetNumberAt(index));
    }
}

int pvDeliveryFile::SetFromKeyValue(const wxString& key, const wxString& value)
{
    const int index = KeyIndex(key);
    if (index < 0)
    {
        // The unknown key is logged as an argument, never as the format string.
        Trace("pvDeliveryFile::SetFromKeyValue - Unknown key: " + key);
        return pvERROR;
    }
    return SetFromKeyValueAt(index, value);
}

// The value is taken by value so each text field can take its buffer by move.
int pvDeliveryFile::SetFromKeyValueAt(int index, wxString value)
{
    // A text is moved into its field: a row read from the database is not copied again.
    // A number field: pvERROR with a trace naming the field when the text does not convert.
    auto converted = [&value](bool ok, const char* field)
    {
        if (ok)
        {
            return pvOK;
        }
        Trace(wxString("pvDeliveryFile::SetFromKeyValue - Could not convert string to ") + field +
              ": " + value);
        return pvERROR;
    };
    switch (index)
    {
    case 0:
        // Leading blanks are skipped before the range-checked read, so " 42" is accepted.
        return converted(ReadInt32(value, m_dfid), "dfid");
    case 1:
        m_file_name = std::move(value);
        return pvOK;
    case 2:
        m_file_upload_time = std::move(value);
        return pvOK;
    case 3:
        return converted(pvStringToInt64(SkipLeadingBlanks(value), m_file_size), "file_size");
    case 4:
        // Boolean fields never fail: any text the parser does not read as true is stored as false.
        m_is_deleted = GetBooleanValueFromString(value);
        return pvOK;
    case 5:
        m_isci = std::move(value);
        return pvOK;
    case 6:
        m_title = std::move(value);
        return pvOK;
    case 7:
        m_advertiser = std::move(value);
        return pvOK;
    case 8:
        m_trt = std::move(value);
        return pvOK;
    case 9:
        m_resolution = std::move(value);
        return pvOK;
    case 10:
        m_url = std::move(value);
        return pvOK;
    case 11:
        m_full_path = std::move(value);
        return pvOK;
    case 12:
        m_directory = std::move(value);
        return pvOK;
    case 13:
        m_server_download_start = std::move(value);
        return pvOK;
    case 14:
        return converted(ReadInt32(value, m_server_download_attempts), "server_download_attempts");
    case 15:
        m_download_begin_time = std::move(value);
        return pvOK;
    case 16:
        m_download_end_time = std::move(value);
        return pvOK;
    case 17:
        m_download_success_history = std::move(value);
        return pvOK;
    case 18:
        return converted(ReadInt32(value, m_percent_complete), "percent_complete");
    case 19:
        // The trace names this field "file attempts", not its key "attempts".
        return converted(ReadInt32(value, m_attempts), "file attempts");
    case 20:
        // Read as unsigned 32-bit, matching the CRC's declared type.
        return converted(pvStringToUInt32(SkipLeadingBlanks(value), m_crc), "crc");
    case 21:
        m_has_error = GetBooleanValueFromString(value);
        return pvOK;
    case 22:
        m_error_message = std::move(value);
        return pvOK;
    case 23:
        m_last_modified = std::move(value);
        return pvOK;
    default:
        // An index outside 0 to 23 sets nothing.
        return pvERROR;
    }
}

bool pvDeliveryFile::GetBooleanValueFromString(const wxString& text)
{
    // The stored forms, told without lower-casing a copy.
    if (text.length() == 1 && (text[0] == '0' || text[0] == '1'))
        return text[0] == '1';
    // Accepts "true", "TRUE", "t" and "T" case-insensitively.
    const wxString lower = text.Lower();
    if (lower == "true" || lower == "t")
    {
        return true;
    }
    int32_t number = 0;
    // Any other text counts as true only when it reads as a nonzero int32 after leading blanks: "
    // 2" is true, "yes" is false.
    return ReadInt32(text, number) && number != 0;
}

int pvDeliveryFile::Update(const pvHashMap& map)
{
    uint32_t fields = 0;
    // For callers that do not need to know which fields were set.
    return Update(map, fields);
}

int pvDeliveryFile::Update(const pvHashMap& map, uint32_t& fields)
{
    // The mask lists only the fields this call set, never bits left over from before.
    fields = 0;
    int result = pvOK;
    for (const auto& pair : map)
    {
        // Empty values are skipped like unknown keys, so an empty map value never clears a field
        // already set.
        const int index = pair.second.empty() ? -1 : KeyIndex(pair.first);
        if (index < 0)
        {
            continue;
        }
        // A failed conversion marks the whole result pvERROR but does not stop the loop. With dfid
        // "7", crc "x" and title "", dfid is set (bit 0), crc fails, title is skipped, and the
        // result is pvERROR.
        if (SetFromKeyValueAt(index, pair.second) != pvOK)
        {
            result = pvERROR;
        }
        else
        {
            fields |= 1u << index;
        }
    }
    return result;
}

int pvDeliveryFile::FromHashMap(const pvHashMap& map)
{
    *this = pvDeliveryFile();
    return Update(map);
}

pvHashMap pvDeliveryFile::ToHashMap() const
{
    pvHashMap map;
    map.reserve(KEY_COUNT);
    for (int i = 0; i < KEY_COUNT; ++i)
    {
        // Every key is present, with a value even when that value is empty text or "0".
        map.emplace(f_keys[i].key, GetValueStringAt(i));
    }
    return map;
}

int pvDeliveryFile::AppendHashMapTo(pvArrayHashMapWriter& out, wxString& err) const
{
    // Every record's map holds the same keys, set the same way, so they come in one order: the
    // field and the key's UTF-8 form of each pair, taken once from a map.
    struct Pair
    {
        int field;
        std::string key;
    };
    // Built once, from a default record's map. It holds for every record only because each
    // ToHashMap inserts the same 24 keys in the same order.
    static const std::vector<Pair> pairs = []
    {
        std::vector<Pair> order;
        for (const auto& pair : pvDeliveryFile().ToHashMap())
            order.push_back({KeyIndex(pair.first), pair.first.utf8_string()});
        return order;
    }();
    // Announces all 24 pairs first, so a write that stops early leaves fewer pairs than announced.
    out.BeginMap(pairs.size());
    for (const Pair& pair : pairs)
    {
        // The first failed write stops the record with pvERROR.
        if (out.AddUtf8(pair.key.data(), pair.key.size(), err) != pvOK)
            return pvERROR;
        int written = pvOK;
        if (ValueTypeAt(pair.field) == pv_delivery_file_text)
            written = out.AddText(GetTextAt(pair.field), err);
        else
        {
            // 24 bytes hold any int64_t in decimal. to_chars writes no terminator, so the length
            // is taken from the returned pointer.
            char digits[24];
            const auto end =
                std::to_chars(digits, digits + sizeof(digits), GetNumberAt(pair.field)).ptr;
            written = out.AddUtf8(digits, static_cast<size_t>(end - digits), err);
        }
        if (written != pvOK)
            return pvERROR;
    }
    return pvOK;
}

int pvDeliveryFile::FromJson(const pvJsonValue& json)
{
    // This runs for every element of a pulled list: trace texts are built only when traced.
    const bool tracing = wxLog::IsAllowedTraceMask(f_traceMask);
    if (tracing)
    {
        Trace(wxString::Format("pvDeliveryFile::FromJson begin, json type %s",
                               GetJsonTypeString(json)));
        Trace(wxString::Format("pvDeliveryFile::FromJson %zu member_names",
                               json.IsObject() ? json.Size() : size_t{0}));
    }
    // position counts every member, known or not, so the traces number members in the order they
    // are read.
    int position = 0;
    const bool read = json.ForEachMember(
        [&](const wxString& key, const pvJsonValue& member)
        {
            const int index = KeyIndex(key);
            if (tracing)
                Trace(
                    wxString::Format("%d key %s has type %s", position, key, ValueTypeString(key)));
            ++position;
            // Unknown members are skipped; returning true keeps the iteration going.
            if (index < 0)
            {
                if (tracing)
                    Trace("pvDeliveryFile::FromJson Unrecognized key: " + key);
                return true;
            }
            // Every member is read as text, so numbers and booleans go through the same string
            // parsers as map values.
            const wxString value = member.AsString();
            if (SetFromKeyValueAt(index, value) != pvOK)
            {
                // Traced even when tracing is off here, since failures are rare. The fields set
                // before the failing member stay set, because FromJson does not reset the record.
                Trace("pvDeliveryFile::FromJson end - SetFromKeyValue failed: key=" + key +
                      " value=" + value);
                // Returning false ends the iteration at this member, and FromJson then returns
                // pvERROR.
                return false;
            }
            return true;
        });
    if (!read)
    {
        return pvERROR;
    }
    if (tracing)
        Trace("pvDeliveryFile::FromJson end");
    return pvOK;
}

bool pvDeliveryFile::ConvertsFromJson(const pvJsonValue& json)
{
    // A throwaway record, so the check changes nothing the caller holds.
    pvDeliveryFile scratch;
    return json.ForEachMember(
        [&](const wxString& key, const pvJsonValue& member)
        {
            const int index = KeyIndex(key);
            // Text and boolean setters cannot fail, so only number members are tried. An object
            // whose numbers all read passes.
            if (index < 0 || ValueTypeAt(index) == pv_delivery_file_text ||
                ValueTypeAt(index) == pv_delivery_file_boolean)
                return true;
            return scratch.SetFromKeyValueAt(index, member.AsString()) == pvOK;
        });
}

pvJsonValue pvDeliveryFile::ToJson() const
{
    pvJsonValue json = pvJsonValue::Object();
    for (const KeyType& entry : f_keys)
    {
        // Every value goes out as a JSON string, numbers included: dfid 7 is written as "7".
        json[entry.key] = pvJsonValue(GetValueString(entry.key));
    }
    return json;
}

void pvDeliveryFile::WriteJson(pvJsonStyledWriter& json) const
{
    // The keys in UTF-8 once, in ToJson's order.
    static const std::vector<std::string> keys = []
    {
        std::vector<std::string> names;
        for (const KeyType& entry : f_keys)
            names.push_back(wxString(entry.key).utf8_string());
        return names;
    }();
    json.BeginObject();
    for (int i = 0; i < KEY_COUNT; ++i)
    {
        json.Key(keys[i].data(), keys[i].size());
        if (ValueTypeAt(i) == pv_delivery_file_text)
        {
            json.String(GetTextAt(i));
        }
        else
        {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof(digits), GetNumberAt(i)).ptr;
            // Numbers are written as strings, matching ToJson's output.
            json.StringUtf8(digits, static_cast<size_t>(end - digits));
        }
    }
    json.EndObject();
}

bool pvDeliveryFile::HashHasNewData(const pvHashMap& map) const
{
    for (const KeyType& entry : f_keys)
    {
        // Keys absent from the map read as empty and are skipped, as in Update.
        const wxString value = map.get(entry.key);
        if (value.empty())
        {
            continue;
        }
        if (entry.type == pv_delivery_file_boolean)
        {
            // Booleans compare by meaning: "true" against a stored "1" is not new data.
            if (GetBooleanValueFromString(value) !=
                GetBooleanValueFromString(GetValueString(entry.key)))
            {
                return true;
            }
        }
        else if (value != GetValueString(entry.key))
        {
            return true;
        }
    }
    return false;
}

bool pvDeliveryFile::IsValid(wxString& err) const
{
    // Only a positive dfid counts; 0 or a negative value is invalid.
    if (m_dfid > 0)
    {
        return true;
    }
    err = "pvDeliveryFile missing dfid.";
    return false;
}

bool pvDeliveryFile::HasCompleteDownloadInfo(wxString& err) const
{
    // err is written even when the result turns out true, so it means something only when the
    // result is false.
    err = "Empty delivery_file fields for dfid " + GetDfidString() + ": ";
    bool complete = true;
    // Both empty fields are collected before returning, e.g. "...: file_name URL ".
    if (m_file_name.empty())
    {
        err += "file_name ";
        complete = false;
    }
    if (m_url.empty())
    {
        err += "URL ";
        complete = false;
    }
    if (!complete)
    {
        return false;
    }
    wxString unsafe;
    // Runs only once both fields are present, and replaces err with its own message on failure.
    if (!HasSafePathNames(unsafe))
    {
        err = unsafe;
        return false;
    }
    return true;
}

bool pvDeliveryFile::HasSafePathNames(wxString& err) const
{
    wxArrayString problems;
    // An empty file name is not checked here. HasCompleteDownloadInfo reports it on its own.
    if (!m_file_name.empty())
    {
        const wxString problem = FileNameProblem(m_file_name);
        if (!problem.empty())
        {
            problems.Add(problem);
        }
    }
    // Cut to fit, it would put the file into folders the web service never named.
    const wxString length =
        LengthProblem("directory", m_directory, PV_DELIVERY_PATH_MAX_BYTES, "a folder list");
    if (!length.empty())
    {
        problems.Add(length);
    }
    // Folders are checked only when the whole list is within its length, and the loop stops at the
    // first bad folder, so at most one folder problem is reported.
    for (const wxString& folder : length.empty() ? GetDirectoryArray() : wxArrayString())
    {
        const wxString problem = FolderProblem(folder);
        if (!problem.empty())
        {
            problems.Add(problem);
            break;
        }
    }
    if (problems.empty())
    {
        return true;
    }
    err = "Unsafe delivery_file fields for dfid " + GetDfidString() + ": ";
    for (size_t i = 0; i < problems.size(); ++i)
    {
        // Problems are joined by "; " after one header naming the dfid.
        err += (i == 0 ? "" : "; ") + problems[i];
    }
    return false;
}

wxString pvDeliveryFile::AddDownloadSuccessHistory(const wxString& time)
{
    // Entries are joined by "; ": "t1" then "t2" gives "t1; t2".
    if (!m_download_success_history.empty())
    {
        m_download_success_history += "; ";
    }
    m_download_success_history += time;
    return m_download_success_history;
}

int pvArrayDeliveryFile::FromArrayHashMap(const pvArrayHashMap& maps)
{
    int result = pvOK;
    // The array is added to, not cleared. A map that fails is left out, the result becomes
    // pvERROR, and later maps are still read.
    for (size_t i = 0; i < maps.GetCount(); ++i)
    {
        pvDeliveryFile record;
        if (record.FromHashMap(maps[i]) != pvOK)
        {
            result = pvERROR;
            continue;
        }
        Add(record);
    }
    return result;
}

wxArrayString pvDeliveryFile::GetDirectoryArray() const
{
    // Splitting happens before the slash conversion, so only ':' separates folders and "a\\b:c"
    // gives "a/b" and "c".
    wxArrayString folders = SplitFolderList(m_directory);
    for (wxString& folder : folders)
    {
        folder = WithSlashes(folder);
    }
    return folders;
}

wxArrayString pvDeliveryFile::GetFullPathArray() const
{
    wxArrayString paths;

    // Without a folder list the file went into the top folder itself, and a ":" in the path
    // belongs to the top folder's own name.
    if (m_directory.empty())
    {
        paths.Add(m_full_path);
        return paths;
    }

    // A delivered file's full_path is the top folder, the directory text and the file name.
    // When it still ends with this record's directory text and file name, the top folder is
    // what stands before them, and each destination folder, whatever its depth, gives one
    // path.
    if (!m_directory.empty() && !m_file_name.empty())
    {
        const wxString tail = pvEnsureTrailingSlash(WithSlashes(m_directory)) + m_file_name;
        const wxString normalized = WithSlashes(m_full_path);
        // Example: directory "a:b/c", file_name "x.mp4", full_path "/top/a:b/c/x.mp4". The tail is
        // "a:b/c/x.mp4", and the character before it is '/', so the match lands on a whole path
        // component.
        if (normalized.length() > tail.length() && normalized.EndsWith(tail) &&
            normalized[normalized.length() - tail.length() - 1] == '/')
        {
            // Cut from the unconverted path by length. WithSlashes keeps the length the same, so
            // "/top/" keeps its original separators.
            const wxString top = m_full_path.Left(m_full_path.length() - tail.length());
            const wxArrayString folders = GetDirectoryArray();
            if (folders.empty())
            {
                paths.Add(top + m_file_name);
            }
            for (const wxString& folder : folders)
            {
                // In the example, this gives "/top/a/x.mp4" and "/top/b/c/x.mp4".
                paths.Add(top + pvEnsureTrailingSlash(folder) + m_file_name);
            }
            return paths;
        }
    }

    // Otherwise only the path component that holds the last ":" is taken as the folder list
    // (the last ":" at index 1 is a drive letter's).
    const wxString& path = m_full_path;
    // Only the last ':' is used, so only its component is split.
    const size_t colon = path.rfind(':');
    if (colon == wxString::npos || colon == 1)
    {
        paths.Add(path);
        return paths;
    }
    size_t before = colon;
    // Walks back to the separator before the component that holds the colon.
    while (before > 0 && !IsSeparator(path[before - 1]))
    {
        --before;
    }
    // A colon in the first component, as in "a:b/x", has no prefix, so the path is kept whole.
    if (before == 0)
    {
        paths.Add(path);
        return paths;
    }
    const wxString prefix = path.Left(before);
    const wxString rest = path.Mid(before);
    // With no separator after the colon, the colon is in the file name itself, and the path is
    // kept whole.
    const size_t after = rest.find_first_of("/\\");
    if (after == wxString::npos)
    {
        paths.Add(path);
        return paths;
    }
    const wxString separator = rest[after];
    const wxString suffix = rest.Mid(after + 1);
    // Example: "/top/a:b/sub/x.mp4" gives the prefix "/top/", the list "a:b" and the suffix
    // "sub/x.mp4", so the paths are "/top/a/sub/x.mp4" and "/top/b/sub/x.mp4".
    const wxArrayString folders = SplitFolderList(rest.Left(after));
    if (folders.empty())
    {
        // A list that starts with ':' has no parts, so the list component is dropped: "/top/:b/x"
        // becomes "/top/x".
        paths.Add(prefix + suffix);
    }
    for (const wxString& folder : folders)
    {
        paths.Add(prefix + folder + separator + suffix);
    }
    return paths;
}

int pvDeliveryFile::CheckTopFolder(const wxString& top, wxString& err)
{
    // A relative top folder would land wherever the service happens to run, and the root
    // folder would spread delivered files over the system's own folders.
    if (top.empty())
    {
        err = "Setting for top folder is empty.";
        return pvERROR;
    }
    if (pvSmbIsUncPath(top))
    {
        wxString server;
        wxString share;
        wxString rest;
        // A UNC path passes once it splits into a server and a share. The depth check below does
        // not apply to it.
        if (pvSmbSplitUncPath(top, server, share, rest))
        {
            return pvOK;
        }
        err = "Top folder \"" + top + "\" names no server and share";
        return pvERROR;
    }
    if (!top.StartsWith("/"))
    {
        err = "Top folder is not an absolute path: \"" + top + "\"";
        return pvERROR;
    }
    // The folder the path names, read without the file system: "." stays, ".." goes up.
    size_t depth = 0;
    // Depth never goes below zero: "/srv/.." and "/../" both give 0 and are refused, and
    // "/srv/./media" gives 2.
    for (const wxString& part : wxSplit(top, '/', '\0'))
    {
        if (part == "..")
        {
            depth = depth > 0 ? depth - 1 : 0;
        }
        else if (!part.empty() && part != ".")
        {
            ++depth;
        }
    }
    if (depth == 0)
    {
        err = "Top folder \"" + top + "\" is the root folder";
        return pvERROR;
    }
    return pvOK;
}

int pvDeliveryFile::GetDestinationPaths(const wxString& top, wxArrayString& copies,
                                        wxString& recorded, wxString& err) const
{
    // Both outputs are cleared first, so a failed call leaves them empty.
    copies.clear();
    recorded.clear();
    if (CheckTopFolder(top, err) != pvOK)
    {
        return pvERROR;
    }
    if (!HasSafePathNames(err))
    {
        return pvERROR;
    }
    // base ends in one separator, so each folder is joined straight onto it.
    const wxString base = pvEnsureTrailingSlash(top);
    const wxArrayString folders = GetDirectoryArray();
    for (const wxString& folder : folders)
    {
        // A directory "a:b" with file "x.mp4" and top "/t" gives "/t/a/x.mp4" and "/t/b/x.mp4".
        copies.Add(pvEnsureTrailingSlash(base + folder) + m_file_name);
    }
    // An empty folder list means one copy, straight into the top folder.
    if (folders.empty())
    {
        copies.Add(base + m_file_name);
        recorded = base + m_file_name;
    }
    else
    {
        // The recorded path keeps the whole list text, e.g. "/t/a:b/x.mp4". This is the shape
        // GetFullPathArray's first case splits back into copies.
        recorded = base + pvEnsureTrailingSlash(WithSlashes(m_directory)) + m_file_name;
    }
    return pvOK;
}

wxString pvDeliveryFile::GetEscapedUrl() const
{
    // Parses the URL and builds it again, escaping the characters that need it.
    return wxURI(m_url).BuildURI();
}

wxString pvDeliveryFile::GetHumanReadableValueString(const wxString& key) const
{
    if (key == "file_size")
    {
        // A negative size shows as empty rather than as a size.
        if (m_file_size < 0)
        {
            return wxString();
        }
        const wxString grouped = pvFormatNumberWithCommas(GetValueString(key));
        // Below 1024 only the byte count is shown, e.g. "512 bytes".
        if (m_file_size < 1024)
        {
            return grouped + " bytes";
        }
        // Larger sizes show a 1024-based size to one decimal place, then the exact byte count in
        // parentheses.
        return wxFileName::GetHumanReadableSize(
                   wxULongLong(static_cast<wxULongLong_t>(m_file_size)),
                   wxGetTranslation("Not available"), 1, wxSIZE_CONV_TRADITIONAL) +
               " (" + grouped + " bytes)";
    }
    if (key == "file_upload_time" || key == "download_begin_time" || key == "download_end_time" ||
        key == "last_modified")
    {
        return pvTimeBareFormat(GetValueString(key));
    }
    if (key == "dfid")
    {
        return "DFID " + GetValueString(key);
    }
    if (key == "full_path")
    {
        // The local path is shown only once percent_complete holds the final-destination value.
        return m_percent_complete == PV_PERCENT_FINAL_DESTINATION ? m_full_path : wxString();
    }
    return GetValueString(key);
}

size_t pvDeliveryFile::GetPropertyValuePairs(wxArrayString& properties, wxArrayString& values) const
{
    // Appends to the arrays without clearing them, so the count returned includes any entries
    // already there.
    for (const FieldMapping& mapping : f_fieldMappings)
    {
        properties.Add(mapping.property);
        values.Add(GetHumanReadableValueString(mapping.delivery_file_key));
    }
    // The error row appears only when has_error is stored as true.
    if (GetValueString("has_error") == "1")
    {
        properties.Add("Error Message");
        values.Add(GetHumanReadableValueString("error_message"));
    }
    return properties.size();
}

wxString pvDeliveryFile::GetPropertiesValuesText() const
{
    wxArrayString properties;
    wxArrayString values;
    GetPropertyValuePairs(properties, values);
    wxString text;
    for (size_t i = 0; i < properties.size(); ++i)
    {
        if (i > 0)
        {
            text += "\n";
        }
        // One "Label: value" line per pair, with no newline after the last.
        text += properties[i] + ": " + values[i];
    }
    return text;
}

wxString pvDeliveryFile::Format() const
{
    // Starts with the object's address so dumps of different records can be told apart.
    wxString text = wxString::Format("\np = %p", static_cast<const void*>(this));
    for (const KeyType& entry : f_keys)
    {
        text += "\n" + wxString(entry.key) + ": " + GetValueString(entry.key);
    }
    return text;
}

wxString pvDeliveryFile::FormatTwoObjects(const pvDeliveryFile& df1, const wxString& name1,
                                          const pvDeliveryFile& df2, const wxString& name2)
{
    wxString text = name1 + ", " + name2;
    for (const KeyType& entry : f_keys)
    {
        // One line per key: "key:first, second", with no space after the colon.
        text += "\n" + wxString(entry.key) + ":" + df1.GetValueString(entry.key) + ", " +
                df2.GetValueString(entry.key);
    }
    return text;
}

wxString pvArrayDeliveryFile::Format() const
{
    wxString text = "pvArrayDeliveryFile::Format\n";
    for (size_t n = 0; n < GetCount(); ++n)
    {
        // Each record's dump follows a header with its index.
        text += wxString::Format("\n-- pvArrayDeliveryFile item %zu --\n", n);
        text += Item(n).Format();
    }
    return text;
}

wxString pvDestinationFolderProblem(const wxString& folder)
{
    // Backslashes are made '/' first, so "..\\x" is caught as a ".." part and "\\x" as a path that
    // is not relative.
    return FolderProblem(WithSlashes(folder));
}
