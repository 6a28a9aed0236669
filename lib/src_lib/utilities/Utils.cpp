#include "utilities/Utils.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <vector>

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/translation.h>

#include "platform/Accounts.h"
#include "platform/Expansion.h"
#include "platform/FileNames.h"
#include "platform/OwnFolders.h"
#include "platform/RandomSource.h"

namespace
{
// The thirteen North American zones: the full name the system knows them by, the
// abbreviation shown to users and the zone's offset from UTC, which tells "CST" of Chicago
// from "CST" of Shanghai.
struct pvTimeZoneRow
{
    const wchar_t* fullName;
    const wchar_t* abbreviation;
    long utcOffsetSeconds;
};

constexpr long f_HOUR = 3600;

const pvTimeZoneRow f_timeZones[] = {
    {L"Atlantic Standard Time", L"AST", -4 * f_HOUR},
    {L"Atlantic Daylight Time", L"ADT", -3 * f_HOUR},
    {L"Eastern Standard Time", L"EST", -5 * f_HOUR},
    {L"Eastern Daylight Time", L"EDT", -4 * f_HOUR},
    {L"Central Standard Time", L"CST", -6 * f_HOUR},
    {L"Central Daylight Time", L"CDT", -5 * f_HOUR},
    {L"Mountain Standard Time", L"MST", -7 * f_HOUR},
    {L"Mountain Daylight Time", L"MDT", -6 * f_HOUR},
    {L"Pacific Standard Time", L"PST", -8 * f_HOUR},
    {L"Pacific Daylight Time", L"PDT", -7 * f_HOUR},
    {L"Hawaiian Standard Time", L"HST", -10 * f_HOUR},
    {L"Alaska Standard Time", L"AKST", -9 * f_HOUR},
    {L"Alaska Daylight Time", L"AKDT", -8 * f_HOUR},
};

const wchar_t f_base32Alphabet[] = L"0123456789abcdefghijklmnopqrstuv";

// Reads `count` ASCII digits at `pos` of `in`; false when any is not a digit.
bool f_ReadDigits(const wxString& in, size_t pos, size_t count, int& value)
{
    value = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const wchar_t c = in[pos + i];
        if (!IsNumeral(c))
            return false;
        value = value * 10 + (c - L'0');
    }
    return true;
}

bool f_IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The stored UTC time text "YYYY-MM-DDTHH:MM:SS.mmmZ" (anything after the "Z" ignored) as
// seconds since the epoch. Every field has its exact width and valid range.
bool f_ParseStoredTime(const wxString& in, time_t& when)
{
    static const char layout[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    const size_t length = sizeof(layout) - 1;
    if (in.length() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
    {
        if (layout[i] != 'd' && in[i] != static_cast<wchar_t>(layout[i]))
            return false;
    }
    int year, month, day, hour, minute, second, millis;
    if (!f_ReadDigits(in, 0, 4, year) || !f_ReadDigits(in, 5, 2, month) ||
        !f_ReadDigits(in, 8, 2, day) || !f_ReadDigits(in, 11, 2, hour) ||
        !f_ReadDigits(in, 14, 2, minute) || !f_ReadDigits(in, 17, 2, second) ||
        !f_ReadDigits(in, 20, 3, millis))
        return false;
    static const int daysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return false;
    const int lastDay = daysInMonth[month - 1] + (month == 2 && f_IsLeapYear(year) ? 1 : 0);
    if (day > lastDay)
        return false;

    struct tm utc;
    std::memset(&utc, 0, sizeof(utc));
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    errno = 0;
    when = timegm(&utc);
    return !(when == static_cast<time_t>(-1) && errno != 0);
}

wxString f_FormatTime(const struct tm& t)
{
    return wxString::Format("%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                            t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// The abbreviation of the local zone in force at `local`, when it is one of the thirteen with
// the offset that zone has; else empty.
wxString f_KnownLocalAbbreviation(const struct tm& local)
{
    if (!local.tm_zone)
        return wxString();
    const wxString zone = wxString::FromUTF8(local.tm_zone);
    for (const pvTimeZoneRow& row : f_timeZones)
    {
        if (zone == row.abbreviation && local.tm_gmtoff == row.utcOffsetSeconds)
            return row.abbreviation;
    }
    return wxString();
}

// Reads the stored time text; fills the local and UTC forms of the moment and the local zone's
// abbreviation (empty when unknown). A text it cannot read is put into `out` as it came, so
// the display shows it unchanged.
bool f_ReadTimes(const wxString& in, wxString& out, struct tm& local, struct tm& utc,
                 wxString& abbreviation)
{
    time_t when = 0;
    if (!f_ParseStoredTime(in, when) || !localtime_r(&when, &local) || !gmtime_r(&when, &utc))
    {
        out = in;
        return false;
    }
    abbreviation = f_KnownLocalAbbreviation(local);
    return true;
}

// Optional sign and ASCII digits only, the whole text; the magnitude up to `limit`.
bool f_ParseMagnitude(const wxString& s, bool allowMinus, bool& negative, uint64_t& magnitude,
                      uint64_t limit)
{
    size_t pos = 0;
    negative = false;
    if (!s.empty() && (s[0] == L'+' || (allowMinus && s[0] == L'-')))
    {
        negative = s[0] == L'-';
        pos = 1;
    }
    if (pos >= s.length())
        return false;
    uint64_t value = 0;
    for (; pos < s.length(); ++pos)
    {
        const wchar_t c = s[pos];
        if (!IsNumeral(c))
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - L'0');
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    magnitude = value;
    return true;
}

template <typename T>
bool f_ParseSigned(const wxString& s, T& out, int64_t minimum, int64_t maximum)
{
    bool negative = false;
    uint64_t magnitude = 0;
    const uint64_t limit = static_cast<uint64_t>(maximum) + 1; // room for the negative end
    if (!f_ParseMagnitude(s, true, negative, magnitude, limit))
        return false;
    if (!negative && magnitude > static_cast<uint64_t>(maximum))
        return false;
    if (negative)
    {
        // -(maximum + 1) is the minimum of a two's complement type.
        out = magnitude == limit ? static_cast<T>(minimum)
                                 : static_cast<T>(-static_cast<int64_t>(magnitude));
        return true;
    }
    out = static_cast<T>(magnitude);
    return true;
}

// Reads `line` as the shell reads a command line, character by character: `onChar(c, at,
// length)` for each character of a word (read from `length` characters of the line at `at`:
// two for an escaped one), `onWordEnd()` after the last character of each word.
template <typename OnChar, typename OnWordEnd>
void f_ReadShellLine(const wxString& line, OnChar onChar, OnWordEnd onWordEnd)
{
    bool inWord = false;
    bool quoted = false;
    const size_t length = line.length();
    for (size_t i = 0; i < length; ++i)
    {
        const wxUniChar c = line[i];
        if (quoted)
        {
            if (c == '\\' && i + 1 < length && (line[i + 1] == '"' || line[i + 1] == '\\'))
            {
                onChar(line[i + 1], i, 2);
                ++i;
            }
            else if (c == '"')
                quoted = false;
            else
                onChar(c, i, 1);
            continue;
        }
        if (IsWhiteChar(c))
        {
            if (inWord)
                onWordEnd();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '"')
            quoted = true;
        else
            onChar(c, i, 1);
    }
    if (inWord)
        onWordEnd();
}

// The characters of `s` for which `inClass` answers `keep`.
wxString f_KeepWhere(const wxString& s, bool (*inClass)(wchar_t), bool keep)
{
    wxString result;
    for (wxUniChar c : s)
    {
        if (inClass(c) == keep)
            result += c;
    }
    return result;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Environment expansion and application-data folders

int pvGetEnvironmentVariable(const wxString& in, wxString& out, wxString& err)
{
    wxString expanded;
    const size_t needed = pvSysExpandEnvironmentStrings(in, expanded, PV_SYS_MAX_PATH);
    if (needed > PV_SYS_MAX_PATH)
    {
        err = "Could not expand " + in;
        return pvERROR;
    }
    if (needed == 0)
    {
        err = "Error while expanding " + in + ": " + pvGetLastSystemError();
        return pvERROR;
    }
    out = expanded;
    return pvOK;
}

int pvGetAppDataDirectory(wxString& out, wxString& err)
{
    return pvSysGetDataFolderPath(pvSysDataFolder::settings, out, err) == 0 ? pvOK : pvERROR;
}

int pvGetLocalAppDataDirectory(wxString& out, wxString& err)
{
    return pvSysGetDataFolderPath(pvSysDataFolder::local, out, err) == 0 ? pvOK : pvERROR;
}

// ---------------------------------------------------------------------------------------------
// Character classes

bool IsNumeral(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

bool IsAlphabetic(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

bool IsPunctuationChar(wchar_t c)
{
    return !IsWhiteChar(c) && !IsNumeral(c) && !IsAlphabetic(c);
}

// ---------------------------------------------------------------------------------------------
// Text filters

wxString pvFromUtf8(const char* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80)
        {
            return wxString::FromUTF8(bytes, length);
        }
    }
    if (length == 0)
        return wxString();
    // Widened in a buffer of this thread's and copied once: FromAscii goes a character at a
    // time through the string's own checks, and every text read from a row or a reply comes
    // this way.
    thread_local std::vector<wchar_t> wide;
    if (wide.size() < length)
        wide.resize(length);
    for (size_t i = 0; i < length; ++i)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    return wxString(wide.data(), length);
}

wxString pvFromUtf8Lenient(const char* bytes, size_t length)
{
    // Strictly: the converter takes an encoded UTF-16 surrogate, which no peer reads back.
    if (pvIsStrictUtf8(bytes, length))
        return pvFromUtf8(bytes, length);
    size_t used = 0;
    return pvUtf8Head(bytes, length, length, used);
}

size_t pvReadUtf8Sequence(const unsigned char* p, size_t left, uint32_t& code)
{
    const unsigned char b = p[0];
    size_t count = 0;
    uint32_t c = 0;
    uint32_t least = 0;
    if (b >= 0xC2 && b <= 0xDF)
    {
        count = 1;
        c = b & 0x1Fu;
        least = 0x80;
    }
    else if (b >= 0xE0 && b <= 0xEF)
    {
        count = 2;
        c = b & 0x0Fu;
        least = 0x800;
    }
    else if (b >= 0xF0 && b <= 0xF4)
    {
        count = 3;
        c = b & 0x07u;
        least = 0x10000;
    }
    else
    {
        return 0; // a continuation byte, C0/C1 (always overlong) or F5 and above
    }
    if (left <= count)
    {
        return 0;
    }
    for (size_t k = 1; k <= count; ++k)
    {
        if ((p[k] & 0xC0) != 0x80)
        {
            return 0;
        }
        c = (c << 6) | (p[k] & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    {
        return 0;
    }
    code = c;
    return count + 1;
}

bool pvIsStrictUtf8(const char* bytes, size_t length)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length)
    {
        if (p[i] < 0x80)
        {
            ++i;
            continue;
        }
        uint32_t code = 0;
        const size_t n = pvReadUtf8Sequence(p + i, length - i, code);
        if (n == 0)
        {
            return false;
        }
        i += n;
    }
    return true;
}

wxString pvEscapeControlCharacters(const wxString& s)
{
    wxString shown;
    shown.reserve(s.length());
    for (const wxUniChar c : s)
    {
        const wxUint32 code = c.GetValue();
        if (code < 0x20 || code == 0x7F)
            shown += wxString::Format("\\x%02X", static_cast<unsigned>(code));
        else
            shown += c;
    }
    return shown;
}

wxString pvEscapePercentSign(const wxString& s)
{
    wxString result(s);
    result.Replace("%", "%%");
    return result;
}

namespace
{
size_t f_Utf8Length(uint32_t code)
{
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}
} // namespace

wxString pvCutNote(size_t bytes)
{
    return wxString::Format("... (%zu bytes)", bytes);
}

size_t pvUtf8Length(const wxString& text)
{
    size_t bytes = 0;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
        bytes += f_Utf8Length(static_cast<uint32_t>((*it).GetValue()));
    return bytes;
}

size_t pvUtf8HeadLength(const wxString& text, size_t maxBytes)
{
    size_t bytes = 0;
    size_t chars = 0;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it, ++chars)
    {
        bytes += f_Utf8Length(static_cast<uint32_t>((*it).GetValue()));
        if (bytes > maxBytes)
            break;
    }
    return chars;
}

wxString pvBoundedText(const wxString& text, size_t maxChars)
{
    if (text.length() <= maxChars)
        return text;
    return text.Left(maxChars) + pvCutNote(pvUtf8Length(text));
}

wxString pvUtf8Head(const char* bytes, size_t length, size_t maxChars, size_t& used)
{
    wxString kept;
    size_t at = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    for (size_t chars = 0; at < length && chars < maxChars; ++chars)
    {
        uint32_t code = p[at];
        size_t n = 1;
        if (code >= 0x80)
        {
            n = pvReadUtf8Sequence(p + at, length - at, code);
            if (n == 0)
            {
                code = 0xFFFD;
                n = 1;
            }
        }
        kept += wxUniChar(code);
        at += n;
    }
    used = at;
    return kept;
}

wxString pvBoundedText(const char* bytes, size_t length, size_t maxChars)
{
    size_t used = 0;
    const wxString kept = pvUtf8Head(bytes, length, maxChars, used);
    return used < length ? kept + pvCutNote(length) : kept;
}

bool pvIsOptionPresent(wxString all_options, const wxString& option)
{
    all_options.MakeLower();
    return all_options.find(option.Lower()) != wxString::npos;
}

wxString pvGetNumeralsFromString(const wxString& s)
{
    return f_KeepWhere(s, IsNumeral, true);
}

wxString pvRemoveWhiteSpace(const wxString& s)
{
    return f_KeepWhere(s, IsWhiteChar, false);
}

wxString pvRemovePunctuation(const wxString& s)
{
    return f_KeepWhere(s, IsPunctuationChar, false);
}

wxString pvMapAllWhitespaceToSpace(const wxString& str)
{
    wxString result;
    result.reserve(str.length());
    for (wxUniChar c : str)
        result += IsWhiteChar(c) ? wxUniChar(L' ') : c;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Process

wxString pvGetCurrentUser()
{
    // The name has room for 256 characters; a longer one counts as unreadable.
    const wxString name = pvSysGetUserName();
    return name.length() <= 256 ? name : wxString();
}

int pvGetExecutablePath(wxString& path, wxString& err)
{
    wxString executable;
    if (!pvSysGetExecutablePath(executable))
        executable.clear();
    const size_t slash = executable.rfind('/');
    if (slash == wxString::npos)
    {
        err = wxString::Format("Could not find valid path for executable: %s", executable);
        return pvERROR;
    }
    path = executable.substr(0, slash);
    return pvOK;
}

int ReplaceExedirToken(wxString& path, wxString& err)
{
    if (path.find("$exedir") == wxString::npos)
        return pvOK;
    wxString folder;
    if (pvGetExecutablePath(folder, err) != pvOK)
        return pvERROR;
    path.Replace("$exedir", folder);
    return pvOK;
}

// ---------------------------------------------------------------------------------------------
// Random names

wxString GetRandomBase32(size_t nchars)
{
    wxString result;
    if (nchars == 0)
        return result;
    // One random byte per character: its low five bits are uniform over the 32 symbols.
    std::vector<unsigned char> bytes(nchars);
    if (!pvSysRandomBytes(bytes.data(), bytes.size()))
    {
        // The kernel's source is always there in practice; should it fail, a per-thread
        // generator seeded from it keeps names distinct.
        thread_local std::mt19937 generator{std::random_device{}()};
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(generator());
    }
    result.reserve(nchars);
    for (unsigned char byte : bytes)
        result += f_base32Alphabet[byte & 0x1F];
    return result;
}

// ---------------------------------------------------------------------------------------------
// Time texts

wxString pvGetTimeZoneAbbreviation(const wxString& fullTimeZoneName)
{
    for (const pvTimeZoneRow& row : f_timeZones)
    {
        if (fullTimeZoneName == row.fullName)
            return row.abbreviation;
    }
    return wxString();
}

bool pvTimeFormatLocalDisplay(wxString& out, const wxString& utcIsoIn)
{
    struct tm local, utc;
    wxString abbreviation;
    if (!f_ReadTimes(utcIsoIn, out, local, utc, abbreviation))
        return false;
    out = f_FormatTime(local);
    if (!abbreviation.empty())
        out += " " + abbreviation;
    return true;
}

bool pvTimeBareFormat(wxString& out, const wxString& in)
{
    struct tm local, utc;
    wxString abbreviation;
    if (!f_ReadTimes(in, out, local, utc, abbreviation))
        return false;
    if (abbreviation.empty())
        out = f_FormatTime(utc) + " Z";
    else
        out = f_FormatTime(local) + " " + abbreviation;
    return true;
}

wxString pvTimeBareFormat(const wxString& in)
{
    wxString out;
    pvTimeBareFormat(out, in);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Number texts

bool pvStringToInt32(const wxString& s, int32_t& out)
{
    return f_ParseSigned<int32_t>(s, out, INT32_MIN, INT32_MAX);
}

bool pvStringToInt64(const wxString& s, int64_t& out)
{
    return f_ParseSigned<int64_t>(s, out, INT64_MIN, INT64_MAX);
}

bool pvStringToUInt32(const wxString& s, uint32_t& out)
{
    bool negative = false;
    uint64_t magnitude = 0;
    if (!f_ParseMagnitude(s, false, negative, magnitude, UINT32_MAX))
        return false;
    out = static_cast<uint32_t>(magnitude);
    return true;
}

wxString pvFormatNumberWithCommas(const wxString& numberStr)
{
    int64_t value = 0;
    if (!pvStringToInt64(numberStr, value))
        return "Invalid number: " + numberStr;
    const wxString printed = wxString::Format("%lld", static_cast<long long>(value));
    wxString result;
    size_t pos = 0;
    if (printed[0] == L'-')
    {
        result += L'-';
        pos = 1;
    }
    const size_t digits = printed.length() - pos;
    for (size_t i = 0; i < digits; ++i)
    {
        if (i > 0 && (digits - i) % 3 == 0)
            result += L',';
        result += printed[pos + i];
    }
    return result;
}

wxString pvGetHumanReadableSize(const wxULongLong& bs, const wxString& nullsize, int precision)
{
    if (bs == 0 || bs == wxInvalidSize)
        return nullsize;
    const double x = bs.ToDouble();
    if (x < KILOBYTESIZE)
        return wxString::Format(wxGetTranslation("%d B"), static_cast<int>(bs.GetLo()));
    if (x < MEGABYTESIZE)
        return wxString::Format(wxGetTranslation("%.*f kB"), precision, x / KILOBYTESIZE);
    if (x < GIGABYTESIZE)
        return wxString::Format(wxGetTranslation("%.*f MB"), precision, x / MEGABYTESIZE);
    if (x < TERABYTESIZE)
        return wxString::Format(wxGetTranslation("%.*f GB"), precision, x / GIGABYTESIZE);
    return wxString::Format(wxGetTranslation("%.*f TB"), precision, x / TERABYTESIZE);
}

wxString pvGetHumanReadableSize_Decimal(const wxLongLong& wll, int precision)
{
    if (wll == 0)
        return "0 B";
    double x = wll.ToDouble();
    wxString sign;
    if (x < 0)
    {
        sign = "-";
        x = -x;
    }
    if (x < 1e3)
        return sign + wxString::Format(wxGetTranslation("%f B"), x);
    if (x < 1e6)
        return sign + wxString::Format(wxGetTranslation("%.*f KB"), precision, x / 1e3);
    if (x < 1e9)
        return sign + wxString::Format(wxGetTranslation("%.*f MB"), precision, x / 1e6);
    if (x < 1e12)
        return sign + wxString::Format(wxGetTranslation("%.*f GB"), precision, x / 1e9);
    return sign + wxString::Format(wxGetTranslation("%.*f TB"), precision, x / 1e12);
}

// ---------------------------------------------------------------------------------------------
// Failure messages

int pvFailWithMessage(const wchar_t* filename, int line, const wxString& msg)
{
    wxString text = wxString::Format("Failure %s (line %d)", wxString(filename), line);
    if (!msg.empty())
        text += ": " + msg;
    // The file name and the message may hold "%": they are never a format.
    wxLogMessage("%s", text);
    return pvERROR;
}

int puFailWithMessage(const wchar_t* filename, int line, const wchar_t* msg)
{
    return pvFailWithMessage(filename, line, msg ? wxString(msg) : wxString());
}

wxString pvMaskAccessCode(const wxString& code)
{
    if (code.length() <= 4)
        return wxString(wxUniChar('*'), code.length());
    return wxString(wxUniChar('*'), code.length() - 4) + code.Right(4);
}

wxString pvMaskAccessIdValues(const wxString& text)
{
    static const wxString key = "access_id=";
    // Without a double quote every word stands in the text as it is read.
    if (text.find('"') == wxString::npos && text.find(key) == wxString::npos)
        return text;
    // One pass that keeps nothing of a word but the last characters read: the text may be a
    // whole reply from outside. A character of a value is masked once four more have followed
    // it in the word; the characters of the line it was read from become one "*", and quotes
    // and everything else stay where they are.
    struct Source
    {
        size_t at;
        size_t length;
    };
    wxString masked;
    size_t copied = 0;
    const auto hide = [&](const Source& source)
    {
        masked.append(text, copied, source.at - copied);
        masked += '*';
        copied = source.at + source.length;
    };
    wxString tail;            // the word's last characters, while the key is not found yet
    bool inValue = false;     // the key has been read in this word
    size_t valueLength = 0;   // characters of the value read so far
    std::deque<Source> shown; // the value's last characters so far
    f_ReadShellLine(
        text,
        [&](wxUniChar c, size_t at, size_t length)
        {
            if (!inValue)
            {
                tail += c;
                if (tail.length() > key.length())
                    tail.erase(0, 1);
                inValue = tail == key;
                return;
            }
            ++valueLength;
            shown.push_back({at, length});
            if (shown.size() > 4)
            {
                hide(shown.front());
                shown.pop_front();
            }
        },
        [&]()
        {
            // A value of four characters or fewer shows none of them.
            if (inValue && valueLength <= 4)
                for (const Source& source : shown)
                    hide(source);
            tail.clear();
            inValue = false;
            valueLength = 0;
            shown.clear();
        });
    if (copied == 0)
        return text;
    masked.append(text, copied, wxString::npos);
    return masked;
}

wxString pvMaskAccessIdWord(const wxString& word)
{
    static const wxString key = "access_id=";
    const size_t at = word.find(key);
    if (at == wxString::npos)
        return word;
    const size_t value = at + key.length();
    return word.Left(value) + pvMaskAccessCode(word.Mid(value));
}

wxString pvMaskAccessIdWordsIn(const wxString& text, const wxArrayString& words)
{
    static const wxString key = "access_id=";
    wxString masked = text;
    for (const wxString& word : words)
    {
        const size_t at = word.find(key);
        if (at == wxString::npos)
            continue;
        const wxString part = word.Mid(at);
        masked.Replace(part, pvMaskAccessIdWord(part));
    }
    return masked;
}

// ---------------------------------------------------------------------------------------------
// Shell command lines

wxArrayString pvSplitShellWords(const wxString& line)
{
    wxArrayString words;
    wxString word;
    f_ReadShellLine(
        line, [&](wxUniChar c, size_t, size_t) { word += c; },
        [&]()
        {
            words.Add(word);
            word.clear();
        });
    return words;
}

wxString pvQuoteShellValue(const wxString& value)
{
    wxString quoted = "\"";
    for (wxUniChar c : value)
    {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}
