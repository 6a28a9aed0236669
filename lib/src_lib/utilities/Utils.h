// The library's toolbox: free functions without shared state. %NAME% expansion and the
// application-data folders, character classes and small text filters, random base-32 names,
// display forms of stored time texts, number texts and failure messages. The texts of system
// errors (platform/SystemError.h), the text helpers the platform layer needs itself
// (platform/TextHelpers.h) and CRC-32 (utilities/crc32.h) are declared in their own headers,
// included here for callers that want one header.
//
// Operations return pvOK or pvERROR with the reason in a wxString& error text, which they
// replace; predicates return bool. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <wx/arrstr.h>
#include <wx/longlong.h>
#include <wx/string.h>

#include "include/Common.h"
#include "platform/SystemError.h"
#include "platform/TextHelpers.h"
#include "utilities/crc32.h"

// ---------------------------------------------------------------------------------------------
// Environment expansion and application-data folders

// Expands every %NAME% reference of `in` into `out` (room PV_SYS_MAX_PATH characters with the
// terminator, so at most 259 characters). pvOK; pvERROR with "Could not expand <in>" when the
// expansion does not fit, or "Error while expanding <in>: <last system error>" when it fails.
// `out` is meaningful only on pvOK.
int pvGetEnvironmentVariable(const wxString& in, wxString& out, wxString& err);

// "$ALLUSERSPROFILE/PalvaneApp" (the configuration file's folder) and
// "$LOCALAPPDATA/PalvaneApp" (the service's log and database), each variable with its default
// where it is not set (pvSysGetDataFolderPath). pvERROR with the reason when a variable cannot
// be used as written (not UTF-8, not absolute). Neither creates the folder.
int pvGetAppDataDirectory(wxString& out, wxString& err);
int pvGetLocalAppDataDirectory(wxString& out, wxString& err);

// ---------------------------------------------------------------------------------------------
// Character classes (one element of a wxString each)

// IsWhiteChar (tab, line feed, carriage return and space): platform/TextHelpers.h.
// "0" to "9".
bool IsNumeral(wchar_t c);
// ASCII "a" to "z" and "A" to "Z" only.
bool IsAlphabetic(wchar_t c);
// Everything the three above reject (non-ASCII letters and control characters included).
bool IsPunctuationChar(wchar_t c);

// ---------------------------------------------------------------------------------------------
// Text filters

// pvTrimWhitespace, pvPercentEncode and pvEnsureTrailingSlash: platform/TextHelpers.h.

// True when the bytes are well-formed UTF-8: no overlong form, no UTF-16 surrogate (U+D800 to
// U+DFFF), nothing above U+10FFFF and no sequence cut short.
bool pvIsStrictUtf8(const char* bytes, size_t length);
// Reads the multi-byte UTF-8 sequence that begins with p[0] (0x80 or above), of which `left`
// bytes are available: its length in bytes with its character in `code`, or 0 when it is not
// strict UTF-8 in the sense above.
size_t pvReadUtf8Sequence(const unsigned char* p, size_t left, uint32_t& code);

// The bytes read as wxString::FromUTF8 reads them (an empty text when they are not UTF-8),
// with bytes that are all ASCII copied straight: one pass instead of the converter's two, for
// the texts that are read by the ten thousand (database cells, JSON values).
wxString pvFromUtf8(const char* bytes, size_t length);
// The same, except that bytes that are not UTF-8 never empty the text: each byte that does not
// begin a well-formed sequence reads as U+FFFD, and the rest of the text as it is.
wxString pvFromUtf8Lenient(const char* bytes, size_t length);

// Every "%" doubled, so that the text can serve as the format of a log message. Only for a
// text that is itself the format: a text passed to a "%s" is written as it is.
wxString pvEscapePercentSign(const wxString& s);

// Every control character of `s` (below U+0020, and U+007F) as "\xNN" with two upper-case
// hexadecimal digits, as a path's bytes that are not UTF-8 are shown: a path with a line break
// stays on its log line.
wxString pvEscapeControlCharacters(const wxString& s);

// The most characters of one text from outside (a reply body, an error text, a name, a
// command line) that go into a log line, a trace, an error text, a database row or the push.
constexpr size_t PV_OUTSIDE_TEXT_MAX = 400;

// The one cut for text from outside: `text` itself when it has at most `maxChars` characters,
// else its first `maxChars` characters followed by "... (<n> bytes)", n being the length of
// the whole text in UTF-8 bytes.
wxString pvBoundedText(const wxString& text, size_t maxChars = PV_OUTSIDE_TEXT_MAX);
// The same of UTF-8 bytes, of which only the kept part is converted; a byte that is not UTF-8
// shows as U+FFFD.
wxString pvBoundedText(const char* bytes, size_t length, size_t maxChars = PV_OUTSIDE_TEXT_MAX);
// The parts of that cut, for a caller that changes the text before it cuts it: the first
// `maxChars` characters of the bytes read as above, without a note (`used` gets the number of
// bytes they take), the note after a cut text of `bytes` UTF-8 bytes ("... (<bytes> bytes)"),
// and the length of a text in UTF-8 bytes.
wxString pvUtf8Head(const char* bytes, size_t length, size_t maxChars, size_t& used);
wxString pvCutNote(size_t bytes);
size_t pvUtf8Length(const wxString& text);
// How many of the first characters of `text` take at most `maxBytes` bytes in UTF-8.
size_t pvUtf8HeadLength(const wxString& text, size_t maxBytes);

// True when `option` lower-cased occurs anywhere in `all_options` lower-cased (a substring
// test: "resync" holds "sync"; an empty option is present in every text).
bool pvIsOptionPresent(wxString all_options, const wxString& option);

// Only the numerals of `s`, in order.
wxString pvGetNumeralsFromString(const wxString& s);
// `s` without tab, line feed, carriage return and space.
wxString pvRemoveWhiteSpace(const wxString& s);
// Letters, numerals and white characters of `s`; every other character dropped.
wxString pvRemovePunctuation(const wxString& s);
// Tab, line feed and carriage return turned into a space; everything else kept.
wxString pvMapAllWhitespaceToSpace(const wxString& str);

// ---------------------------------------------------------------------------------------------
// Process

// The name of the account the process runs under; empty when it cannot be read.
wxString pvGetCurrentUser();

// The folder of the running program: its full path up to, not including, the last "/". pvOK;
// pvERROR with "Could not find valid path for executable: <path>" when the path holds no "/"
// (`path` unchanged then).
int pvGetExecutablePath(wxString& path, wxString& err);

// Replaces every "$exedir" (case-sensitive) of `path` by the program folder, which ends without
// "/", so "$exedir/cacert.pem" becomes "<folder>/cacert.pem". A path without the token is left
// alone (pvOK). pvERROR with the error of pvGetExecutablePath, `path` unchanged.
int ReplaceExedirToken(wxString& path, wxString& err);

// ---------------------------------------------------------------------------------------------
// Random names

// `nchars` characters of "0"-"9" and "a"-"v", each drawn uniformly from the operating system's
// random source (unpredictable, safe on any thread). 0 gives an empty text.
wxString GetRandomBase32(size_t nchars);

// ---------------------------------------------------------------------------------------------
// Time texts
//
// Input: the stored UTC time text "%Y-%m-%dT%H:%M:%S.%lZ" (e.g. "2024-03-05T17:04:09.123Z"):
// four-digit year, two-digit month, day, hour, minute and second, three-digit milliseconds,
// each in its valid range; text after the "Z" is ignored. Output never shows milliseconds.

// The North American abbreviation of a full zone name ("Eastern Standard Time" -> "EST"),
// matched exactly; thirteen names are known, any other gives an empty text.
wxString pvGetTimeZoneAbbreviation(const wxString& fullTimeZoneName);

// Local time as "%Y/%m/%d %H:%M:%S <abbreviation>" when the local zone at that moment is one of
// the thirteen (same abbreviation and same UTC offset), else "%Y/%m/%d %H:%M:%S". False, with
// `out` a copy of the input, when the input is not a stored time text.
bool pvTimeFormatLocalDisplay(wxString& out, const wxString& utcIsoIn);

// As pvTimeFormatLocalDisplay, but a zone outside the thirteen gives UTC as
// "%Y/%m/%d %H:%M:%S Z".
bool pvTimeBareFormat(wxString& out, const wxString& in);
// The `out` of the form above.
wxString pvTimeBareFormat(const wxString& in);

// ---------------------------------------------------------------------------------------------
// Number texts

constexpr uint64_t KILOBYTESIZE = 1024ULL;
constexpr uint64_t MEGABYTESIZE = 1024ULL * 1024ULL;
constexpr uint64_t GIGABYTESIZE = 1024ULL * 1024ULL * 1024ULL;
constexpr uint64_t TERABYTESIZE = 1024ULL * 1024ULL * 1024ULL * 1024ULL;

// Decimal integer texts to numbers, range-checked: the whole text is an optional sign ("+" or,
// for the signed forms, "-") followed by one or more ASCII digits; no blanks, no other base.
// False (and `out` untouched) for anything else or a value outside the target's range
// ("2147483648" fails for int32, "4294967295" fits uint32, "4294967296" does not).
bool pvStringToInt32(const wxString& s, int32_t& out);
bool pvStringToUInt32(const wxString& s, uint32_t& out);
bool pvStringToInt64(const wxString& s, int64_t& out);

// A signed 64-bit decimal text with its digits grouped by commas ("-1234567" ->
// "-1,234,567"); "Invalid number: <input>" when the text is not such a number.
wxString pvFormatNumberWithCommas(const wxString& numberStr);

// 1024-based: `nullsize` for 0 or wxInvalidSize, else "%d B", "%.*f kB", "%.*f MB", "%.*f GB"
// or "%.*f TB".
wxString pvGetHumanReadableSize(const wxULongLong& bs, const wxString& nullsize, int precision);

// 1000-based: "0 B" for 0, else "%f B" (six decimals, `precision` unused), "%.*f KB",
// "%.*f MB", "%.*f GB" or "%.*f TB", with "-" in front of a negative value.
wxString pvGetHumanReadableSize_Decimal(const wxLongLong& wll, int precision);

// ---------------------------------------------------------------------------------------------
// The access code in texts for people and logs

// Every character but the last four replaced by "*"; a code of four characters or fewer is
// all asterisks, and an empty code stays empty. The access code is never shown whole.
wxString pvMaskAccessCode(const wxString& code);

// `text` with the value of every "access_id=" setting masked as the shell reads it (quoted,
// escaped, with blanks): in each word of `text` (pvSplitShellWords) that holds "access_id=",
// every character after it but the last four is written as "*" in the place it was read from
// (an escaped one with its backslash), so that the word reads as the masked value
// (pvMaskAccessCode); quotes and the rest of `text` stay as they are. Traces use
// pvMaskAccessCodeIn (data_structures/Settings.h), which also masks the configured code.
wxString pvMaskAccessIdValues(const wxString& text);

// One word as the shell has read it (an argument, a command word, a name), masked as one
// value: everything after its first "access_id=", blanks and quotes included, written as
// pvMaskAccessCode writes a code. For a word echoed into a reply or a log line, where reading
// it again as a command line would split it.
wxString pvMaskAccessIdWord(const wxString& word);
// `text` with every word of `words` that holds "access_id=" masked wherever `text` quotes it:
// the part from "access_id=" on is replaced by its pvMaskAccessIdWord form, so a word quoted
// whole and a value quoted without its key ("key=access_id=...") are both masked.
wxString pvMaskAccessIdWordsIn(const wxString& text, const wxArrayString& words);

// ---------------------------------------------------------------------------------------------
// Shell command lines: the service's shell reads them, the client writes them
//
// A word of the line is a run of characters other than blank, tab, carriage return and line
// feed. Parts of a word may be written in double quotes, inside which `\"` stands for `"` and
// `\\` for `\`; a quoted part may hold separators. Outside quotes every character stands for
// itself.

// The words of a command line as described above.
wxArrayString pvSplitShellWords(const wxString& line);

// `value` in double quotes with `"` and `\` escaped by a backslash: the shell then reads it as
// one word, blanks included.
wxString pvQuoteShellValue(const wxString& value);

// ---------------------------------------------------------------------------------------------
// Failure messages

// Logs (wxLogMessage) "Failure <file> (line <n>)", or "Failure <file> (line <n>): <msg>" when
// `msg` is not empty, literally (a "%" in them is not a format directive). Returns pvERROR.
int pvFailWithMessage(const wchar_t* filename, int line, const wxString& msg);
int puFailWithMessage(const wchar_t* filename, int line, const wchar_t* msg);

#define PV_WIDEN_LITERAL_(x) L##x
#define PV_WIDEN_LITERAL(x) PV_WIDEN_LITERAL_(x)
// `return pvFAIL;` and `return pvFAILMSG(text);` report the source file and line.
#define pvFAIL pvFailWithMessage(PV_WIDEN_LITERAL(__FILE__), __LINE__, wxString())
#define pvFAILMSG(msg) pvFailWithMessage(PV_WIDEN_LITERAL(__FILE__), __LINE__, (msg))
