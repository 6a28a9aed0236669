/*
 * Exercises the general helpers: error-code texts, environment expansion, app-data folders,
 * character classes and text filters. It also covers strict and lenient UTF-8, the current user
 * and executable folder with the $exedir token, random base32, time-zone names and timestamp
 * display, number parsing and formatting, size texts and failure logging. Tests that depend on the
 * environment or the time zone set them through scoped guards, which restore the old values on
 * exit. Most tests are tables: each row is run through the functions under test, and its input is
 * streamed into the failure message so a failing case can be identified.
 */
#include "utilities/Utils.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "platform/SystemError.h"
#include "support/TestSupport.h"

namespace
{
// Puts the process in a time zone for the length of a scope.
class ZoneGuard
{
public:
    // m_env sets TZ before the constructor body runs, because members are initialized first. tzset
    // then makes the C library reread the zone.
    explicit ZoneGuard(const std::string& zone) : m_env("TZ", zone) { tzset(); }
    ~ZoneGuard() { tzset(); }

private:
    pvtest::EnvGuard m_env;
};

// Expected texts are built from the system's own message, so the test does not depend on the
// wording of the platform's strerror.
wxString SystemMessage(int code)
{
    wxString message;
    EXPECT_TRUE(pvSysErrorMessage(code, message));
    return message;
}
} // namespace

TEST(Utils, ErrorTexts)
{
    // The code is printed signed, so 0x80000000 shows as -2147483648 both inside the parentheses
    // and in the unknown-error text.
    EXPECT_EQ(pvGetStringForErrorCode(EACCES), "(13) " + SystemMessage(EACCES));
    EXPECT_EQ(pvGetStringForErrorCode(0x80000000UL), "(-2147483648) Unknown error -2147483648");

    // errno is set right before each call because these functions read it. Earlier calls could
    // change it, so it is set again each time.
    errno = ENOENT;
    EXPECT_EQ(pvGetLastSystemError(), "(2) " + SystemMessage(ENOENT));
    errno = ENOENT;
    EXPECT_EQ(pvGetLastWindowsError(), "(2) " + SystemMessage(ENOENT));
    errno = 99999;
    EXPECT_EQ(pvGetLastWindowsError(), "(99999) Unknown error 99999");
}

TEST(Utils, EnvironmentExpansion)
{
    pvtest::EnvGuard value("PV_UTILS_VALUE", std::string("abc"));
    pvtest::EnvGuard long259("PV_UTILS_259", std::string(259, 'x'));
    pvtest::EnvGuard long260("PV_UTILS_260", std::string(260, 'x'));
    struct Case
    {
        wxString in;
        int result;
        wxString out;
    };
    // A value of 259 characters expands, but 260 fails with the input quoted in the error. An
    // unset variable leaves its %NAME% as it is and still succeeds.
    const std::vector<Case> cases = {
        {"%PV_UTILS_VALUE%/x", pvOK, "abc/x"},
        {"%PV_UTILS_UNSET%", pvOK, "%PV_UTILS_UNSET%"},
        {"%PV_UTILS_259%", pvOK, wxString(259, 'x')},
        {"%PV_UTILS_260%", pvERROR, "Could not expand %PV_UTILS_260%"},
    };
    for (const Case& c : cases)
    {
        // Both outputs are seeded, so each check compares whichever output the result code says
        // was written.
        wxString out = "before", err = "old";
        EXPECT_EQ(pvGetEnvironmentVariable(c.in, out, err), c.result) << c.in;
        EXPECT_EQ(c.result == pvOK ? out : err, c.out) << c.in;
    }
}

TEST(Utils, ApplicationDataFoldersFollowTheEnvironment)
{
    pvtest::TempDir all, local;
    pvtest::EnvGuard allUsers("ALLUSERSPROFILE", all.Path());
    pvtest::EnvGuard localData("LOCALAPPDATA", local.Path());
    wxString out, err;
    ASSERT_EQ(pvGetAppDataDirectory(out, err), pvOK) << err;
    EXPECT_EQ(out, wxString::FromUTF8(all.File("PalvaneApp")));
    ASSERT_EQ(pvGetLocalAppDataDirectory(out, err), pvOK) << err;
    EXPECT_EQ(out, wxString::FromUTF8(local.File("PalvaneApp")));
    struct stat st;
    // The lookup only builds the path and does not create the folder.
    EXPECT_NE(stat(local.File("PalvaneApp").c_str(), &st), 0) << "the folder is not created";
}

TEST(Utils, CharacterClasses)
{
    // W white, N numeral, A alphabetic, P punctuation
    const std::vector<std::pair<wchar_t, char>> cases = {
        {L'\t', 'W'}, {L'\n', 'W'}, {L'\r', 'W'}, {L' ', 'W'},  {L'\f', 'P'},
        {L'\v', 'P'}, {0xA0, 'P'},  {L'0', 'N'},  {L'9', 'N'},  {L'a', 'A'},
        {L'Z', 'A'},  {0xE9, 'P'},  {L'%', 'P'},  {L'\0', 'P'}, {0x0665, 'P'},
    };
    for (const auto& [c, cls] : cases)
    {
        // For each row exactly one predicate may be true, so the four classes do not overlap on
        // these inputs.
        EXPECT_EQ(IsWhiteChar(c), cls == 'W') << int(c);
        EXPECT_EQ(IsNumeral(c), cls == 'N') << int(c);
        EXPECT_EQ(IsAlphabetic(c), cls == 'A') << int(c);
        EXPECT_EQ(IsPunctuationChar(c), cls == 'P') << int(c);
    }
}

TEST(Utils, TextFilters)
{
    // Trimming strips only the four white characters above. The no-break space and the form feed
    // survive.
    const std::vector<std::pair<wxString, wxString>> trim = {
        {"\t a b \r\n", "a b"},       {"x", "x"}, {"   x", "x"}, {"  ", ""}, {"", ""},
        {L"\u00A0x\f", L"\u00A0x\f"},
    };
    for (const auto& [in, out] : trim)
        EXPECT_EQ(pvTrimWhitespace(in), out) << in;

    // Each percent sign is doubled, so "%%" becomes four.
    EXPECT_EQ(pvEscapePercentSign("50% done"), "50%% done");
    EXPECT_EQ(pvEscapePercentSign("%%"), "%%%%");

    // Text from outside is cut to its first characters and says how long it was, in bytes.
    struct Bounded
    {
        std::string utf8;
        size_t max;
        wxString expected;
    };
    const std::string longText(1000000, 'x');
    // The limit counts characters, while the note counts bytes. For "été" (5 bytes, 3 characters)
    // with a limit of 2, the result keeps "ét" and adds "(5 bytes)". Text within the limit comes
    // back with no note.
    const std::vector<Bounded> bounded = {
        {"short", 5, "short"},
        {"", 3, ""},
        {"abcdef", 3, "abc... (6 bytes)"},
        {"\xC3\xA9t\xC3\xA9", 2, wxString::FromUTF8("\xC3\xA9t... (5 bytes)")},
        {longText, PV_OUTSIDE_TEXT_MAX, wxString(PV_OUTSIDE_TEXT_MAX, 'x') + "... (1000000 bytes)"},
    };
    for (const Bounded& b : bounded)
    {
        EXPECT_EQ(pvBoundedText(wxString::FromUTF8(b.utf8), b.max), b.expected) << b.utf8.size();
        EXPECT_EQ(pvBoundedText(b.utf8.data(), b.utf8.size(), b.max), b.expected) << b.utf8.size();
    }
    // Bytes that are not UTF-8 show as U+FFFD; the count is of the bytes given.
    EXPECT_EQ(pvBoundedText("a\xFF\xFE"
                            "bcd",
                            6, 3),
              wxString(L"a\xFFFD\xFFFD... (6 bytes)"));
    EXPECT_EQ(pvBoundedText("a\xFF", 2, 3), wxString(L"a\xFFFD"));

    // A path component keeps nothing that reads as URL syntax, a path its slashes.
    EXPECT_EQ(pvPercentEncode(L"2024 week/a\u00E9~_-.mxf"), "2024%20week%2Fa%C3%A9~_-.mxf");
    EXPECT_EQ(pvPercentEncode("/srv/a?b#c", true), "/srv/a%3Fb%23c");

    // Matching ignores case and looks for a substring, so "resync" contains "sync" and the empty
    // option is found in the empty text.
    EXPECT_TRUE(pvIsOptionPresent("Sync redownload_all", "REDOWNLOAD_ALL"));
    EXPECT_TRUE(pvIsOptionPresent("resync", "sync"));
    EXPECT_TRUE(pvIsOptionPresent("", ""));
    EXPECT_FALSE(pvIsOptionPresent("sync", "rebuild_database"));

    // A '/' is added unless the text already ends with one. A backslash does not count, and empty
    // input becomes "/".
    const std::vector<std::pair<wxString, wxString>> slash = {
        {"/srv/spots", "/srv/spots/"},
        {"/srv/spots/", "/srv/spots/"},
        {"", "/"},
        {"C:\\spots\\", "C:\\spots\\/"},
    };
    for (const auto& [in, out] : slash)
        EXPECT_EQ(pvEnsureTrailingSlash(in), out) << in;

    const wxString mixed = L"a1 \t\u00E9-2\r\nZ%";
    // Only ASCII digits count as numerals. Removing punctuation drops é, - and % but keeps white
    // characters. Mapping white characters turns each one into a space, so CRLF becomes two
    // spaces.
    EXPECT_EQ(pvGetNumeralsFromString(mixed), "12");
    EXPECT_EQ(pvRemoveWhiteSpace(mixed), L"a1\u00E9-2Z%");
    EXPECT_EQ(pvRemovePunctuation(mixed), "a1 \t2\r\nZ");
    EXPECT_EQ(pvMapAllWhitespaceToSpace(mixed), L"a1  \u00E9-2  Z%");
}

TEST(Utils, StrictUtf8)
{
    // Strict decoding rejects encoded surrogates, overlong forms of any length, values above
    // U+10FFFF, stray continuation bytes, sequences cut short and lead bytes that cannot start a
    // character.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true}, // é € and an emoji
        {"\xED\x9F\xBF\xEE\x80\x80", true},             // U+D7FF and U+E000 border the surrogates
        {"\xF4\x8F\xBF\xBF", true},                     // U+10FFFF
        {"\xED\xA0\x80", false},                        // a UTF-16 surrogate
        {"\xED\xBF\xBF", false},
        {"\xC0\xAF", false},         // overlong "/"
        {"\xE0\x80\xAF", false},     // overlong in three bytes
        {"\xF0\x80\x80\xAF", false}, // overlong in four bytes
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\x80", false},             // a continuation byte alone
        {"\xC3", false},             // cut short
        {"\xE2\x82", false},
        {"\xC3(", false},
        {"\xFF", false},
    };
    for (const auto& [bytes, valid] : cases)
    {
        EXPECT_EQ(pvIsStrictUtf8(bytes.data(), bytes.size()), valid)
            << testing::PrintToString(bytes);
    }
}

// Bytes that are not UTF-8 read as U+FFFD each, the rest of the text as it is; a head cut to a
// number of UTF-8 bytes keeps whole characters.
TEST(Utils, LenientUtf8AndHeadsOfWholeCharacters)
{
    // Each byte that cannot start or continue a valid sequence becomes its own U+FFFD. An encoded
    // surrogate gives three of them, and the "(" after a cut-short lead byte is kept.
    const std::vector<std::pair<std::string, std::wstring>> texts = {
        {"", L""},
        {"plain", L"plain"},
        {"\xC3\xA9t\xC3\xA9", L"\u00E9t\u00E9"},
        {"Die \xC3( Stille", L"Die \uFFFD( Stille"},
        {"\xFF\xFE", L"\uFFFD\uFFFD"},
        {"cut \xE2\x82", L"cut \uFFFD\uFFFD"},
        {"\xED\xA0\x80x", L"\uFFFD\uFFFD\uFFFDx"},
    };
    for (const auto& [bytes, text] : texts)
        EXPECT_EQ(pvFromUtf8Lenient(bytes.data(), bytes.size()), wxString(text))
            << testing::PrintToString(bytes);

    // The characters take 1, 2, 3 and 4 bytes, so they end at byte offsets 1, 3, 6 and 10. The
    // head length counts the characters that end within the given byte count: 2 bytes fit only
    // "a", and 5 fit "aé".
    const wxString mixed(L"a\u00E9\u20AC\U0001F3AC"); // 1, 2, 3 and 4 bytes
    const std::vector<std::pair<size_t, size_t>> heads = {{0, 0}, {1, 1}, {2, 1},  {3, 2},  {5, 2},
                                                          {6, 3}, {9, 3}, {10, 4}, {100, 4}};
    for (const auto& [bytes, chars] : heads)
        EXPECT_EQ(pvUtf8HeadLength(mixed, bytes), chars) << bytes;
}

TEST(Utils, ProcessFolderUserAndExedirToken)
{
    // The expected user is the passwd entry of the effective uid.
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pvGetCurrentUser(), wxString::FromUTF8(pw->pw_name));

    char exe[4096];
    // readlink does not add a terminating NUL, so the path is built from the returned length. The
    // executable's folder is everything before the last slash.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    const std::string exePath(exe, static_cast<size_t>(n));
    const wxString folder = wxString::FromUTF8(exePath.substr(0, exePath.rfind('/')));

    wxString path = "unchanged", err;
    ASSERT_EQ(pvGetExecutablePath(path, err), pvOK) << err;
    EXPECT_EQ(path, folder);

    struct Case
    {
        wxString in;
        wxString out;
    };
    // Every $exedir is replaced, including repeated ones. The match is case-sensitive, so $EXEDIR
    // is left as it is.
    const std::vector<Case> cases = {
        {"/etc/ssl/cacert.pem", "/etc/ssl/cacert.pem"},
        {"$exedir/cacert.pem", folder + "/cacert.pem"},
        {"$exedir:$exedir", folder + ":" + folder},
        {"$EXEDIR/cacert.pem", "$EXEDIR/cacert.pem"},
    };
    for (const Case& c : cases)
    {
        wxString p = c.in;
        EXPECT_EQ(ReplaceExedirToken(p, err), pvOK) << c.in;
        EXPECT_EQ(p, c.out);
    }
}

TEST(Utils, RandomBase32IsUniformOverItsAlphabet)
{
    // A length of zero gives empty text. Two 10-character draws are expected to differ.
    EXPECT_EQ(GetRandomBase32(0), "");
    const wxString alphabet = "0123456789abcdefghijklmnopqrstuv";
    const wxString a = GetRandomBase32(10), b = GetRandomBase32(10);
    EXPECT_EQ(a.length(), 10u);
    EXPECT_NE(a, b);

    const wxString many = GetRandomBase32(32000);
    ASSERT_EQ(many.length(), 32000u);
    std::map<wxUniChar, int> counts;
    for (wxUniChar c : many)
    {
        // Every character must come from the 32-symbol alphabet, and the count check below
        // requires all 32 symbols to appear.
        ASSERT_NE(alphabet.find(c), wxString::npos) << "unexpected " << int(c.GetValue());
        ++counts[c];
    }
    EXPECT_EQ(counts.size(), 32u);
    for (const auto& [c, count] : counts) // expected 1000 each, standard deviation about 31
        EXPECT_TRUE(count > 800 && count < 1200) << int(c.GetValue()) << ": " << count;
}

TEST(Utils, TimeZoneAbbreviations)
{
    // Only exact, case-sensitive full names map to an abbreviation. Names outside the table,
    // including "Hawaiian Daylight Time", lowercase names and abbreviations themselves, give empty
    // text.
    const std::vector<std::pair<wxString, wxString>> cases = {
        {"Atlantic Standard Time", "AST"},
        {"Atlantic Daylight Time", "ADT"},
        {"Eastern Standard Time", "EST"},
        {"Eastern Daylight Time", "EDT"},
        {"Central Standard Time", "CST"},
        {"Central Daylight Time", "CDT"},
        {"Mountain Standard Time", "MST"},
        {"Mountain Daylight Time", "MDT"},
        {"Pacific Standard Time", "PST"},
        {"Pacific Daylight Time", "PDT"},
        {"Hawaiian Standard Time", "HST"},
        {"Alaska Standard Time", "AKST"},
        {"Alaska Daylight Time", "AKDT"},
        {"Hawaiian Daylight Time", ""},
        {"eastern standard time", ""},
        {"EST", ""},
        {"", ""},
    };
    for (const auto& [name, abbreviation] : cases)
        EXPECT_EQ(pvGetTimeZoneAbbreviation(name), abbreviation) << name;
}

TEST(Utils, TimeDisplayForms)
{
    struct Case
    {
        const char* zone;
        const char* in;
        const char* local;
        const char* bare;
    };
    // Timestamps are UTC with milliseconds, which are dropped rather than rounded. The local form
    // shows zone time and adds an abbreviation only for zones whose name the table knows. The bare
    // form uses those same zones with their abbreviation, and otherwise keeps UTC time with " Z".
    // Text after the Z is ignored.
    const std::vector<Case> cases = {
        {"America/New_York", "2024-01-15T17:30:00.000Z", "2024/01/15 12:30:00 EST",
         "2024/01/15 12:30:00 EST"},
        {"America/New_York", "2024-07-15T17:30:00.000Z", "2024/07/15 13:30:00 EDT",
         "2024/07/15 13:30:00 EDT"},
        {"America/Chicago", "2024-01-15T17:30:00.999Z", "2024/01/15 11:30:00 CST",
         "2024/01/15 11:30:00 CST"},
        {"Europe/Berlin", "2024-01-15T17:30:00.000Z", "2024/01/15 18:30:00",
         "2024/01/15 17:30:00 Z"},
        // China's "CST" is eight hours ahead of UTC, not Central time.
        {"Asia/Shanghai", "2024-01-15T17:30:00.000Z", "2024/01/16 01:30:00",
         "2024/01/15 17:30:00 Z"},
        {"Asia/Shanghai", "2024-02-29T23:59:59.123Zextra", "2024/03/01 07:59:59",
         "2024/02/29 23:59:59 Z"},
    };
    for (const Case& c : cases)
    {
        ZoneGuard zone(c.zone);
        wxString out;
        EXPECT_TRUE(pvTimeFormatLocalDisplay(out, c.in)) << c.zone << " " << c.in;
        EXPECT_EQ(out, c.local) << c.zone;
        EXPECT_TRUE(pvTimeBareFormat(out, c.in)) << c.zone << " " << c.in;
        EXPECT_EQ(out, c.bare) << c.zone;
        EXPECT_EQ(pvTimeBareFormat(c.in), c.bare) << c.zone;
    }
}

TEST(Utils, TimeTextsThatAreNotStoredTimesComeBackUnchanged)
{
    ZoneGuard zone("America/New_York");
    // These are rejected: no milliseconds, impossible dates such as 29 February in a non-leap year
    // or 31 April, and out-of-range hours, minutes or seconds. So are unpadded fields, a space
    // instead of T, two-digit fractions, a sign, a lowercase z and a zero month or day. Both
    // functions return false and copy the input to the output.
    const std::vector<wxString> cases = {
        "2024-01-15T17:30:00Z",
        "",
        "yesterday",
        "2024-13-01T00:00:00.000Z",
        "2023-02-29T00:00:00.000Z",
        "2024-04-31T00:00:00.000Z",
        "2024-01-15T24:00:00.000Z",
        "2024-01-15T12:60:00.000Z",
        "2024-01-15T12:00:60.000Z",
        "2024-1-15T17:30:00.000Z",
        "2024-01-15 17:30:00.000Z",
        "2024-01-15T17:30:00.00Z",
        "+024-01-15T17:30:00.000Z",
        "2024-01-15T17:30:00.000z",
        "2024-00-10T17:30:00.000Z",
        "2024-01-00T17:30:00.000Z",
    };
    for (const wxString& in : cases)
    {
        wxString out = "other";
        EXPECT_FALSE(pvTimeFormatLocalDisplay(out, in)) << in;
        EXPECT_EQ(out, in);
        out = "other";
        EXPECT_FALSE(pvTimeBareFormat(out, in)) << in;
        EXPECT_EQ(out, in);
    }
}

TEST(Utils, NumberTextRanges)
{
    struct Case
    {
        const char* in;
        std::optional<int64_t> i32, u32, i64;
    };
    const std::nullopt_t no = std::nullopt;
    // A leading + and leading zeros are accepted, and "-0" is rejected only by the unsigned parse.
    // Whitespace, hex, decimals, doubled signs and out-of-range values all fail. A failure leaves
    // the 42 sentinel untouched.
    const std::vector<Case> cases = {
        {"0", 0, 0, 0},
        {"-0", 0, no, 0},
        {"+7", 7, 7, 7},
        {"007", 7, 7, 7},
        {"2147483647", INT32_MAX, 2147483647, 2147483647},
        {"2147483648", no, 2147483648LL, 2147483648LL},
        {"-2147483648", INT32_MIN, no, INT32_MIN},
        {"-2147483649", no, no, -2147483649LL},
        {"4294967295", no, 4294967295LL, 4294967295LL},
        {"4294967296", no, no, 4294967296LL},
        {"9223372036854775807", no, no, INT64_MAX},
        {"9223372036854775808", no, no, no},
        {"-9223372036854775808", no, no, INT64_MIN},
        {"-9223372036854775809", no, no, no},
        {"99999999999999999999999", no, no, no},
        {"", no, no, no},
        {"-", no, no, no},
        {"+", no, no, no},
        {" 1", no, no, no},
        {"1 ", no, no, no},
        {"12a", no, no, no},
        {"0x10", no, no, no},
        {"1.0", no, no, no},
        {"--1", no, no, no},
    };
    for (const Case& c : cases)
    {
        int32_t i32 = 42;
        uint32_t u32 = 42;
        int64_t i64 = 42;
        EXPECT_EQ(pvStringToInt32(c.in, i32), c.i32.has_value()) << c.in;
        EXPECT_EQ(i32, c.i32.value_or(42)) << c.in;
        EXPECT_EQ(pvStringToUInt32(c.in, u32), c.u32.has_value()) << c.in;
        EXPECT_EQ(u32, c.u32.value_or(42)) << c.in;
        EXPECT_EQ(pvStringToInt64(c.in, i64), c.i64.has_value()) << c.in;
        EXPECT_EQ(i64, c.i64.value_or(42)) << c.in;
    }
}

TEST(Utils, NumbersWithCommas)
{
    // The input is parsed within the int64 range, so a leading + and leading zeros disappear and
    // INT64_MIN formats. One past INT64_MAX gives "Invalid number: " plus the input.
    const std::vector<std::pair<wxString, wxString>> cases = {
        {"0", "0"},
        {"999", "999"},
        {"1000", "1,000"},
        {"-100", "-100"},
        {"-1234567", "-1,234,567"},
        {"+0001234", "1,234"},
        {"1234567890123", "1,234,567,890,123"},
        {"-9223372036854775808", "-9,223,372,036,854,775,808"},
        {"9223372036854775808", "Invalid number: 9223372036854775808"},
        {"12a", "Invalid number: 12a"},
        {"", "Invalid number: "},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(pvFormatNumberWithCommas(in), out) << in;
}

TEST(Utils, HumanReadableSizes)
{
    // Sizes step by 1024. Zero and 4294967295 give the caller's fallback text, and values under
    // 1024 print whole bytes whatever the precision. For example, 1536 / 1024 = 1.5, which prints
    // with precision 2 as "1.50 kB".
    const std::vector<std::tuple<unsigned long long, int, wxString>> binary = {
        {0, 1, "none"},
        {4294967295ULL, 1, "none"}, // wxInvalidSize
        {1, 2, "1 B"},
        {1023, 1, "1023 B"},
        {1024, 1, "1.0 kB"},
        {1536, 2, "1.50 kB"},
        {3 * MEGABYTESIZE, 0, "3 MB"},
        {5 * GIGABYTESIZE / 2, 1, "2.5 GB"},
        {5 * TERABYTESIZE, 0, "5 TB"},
    };
    for (const auto& [bytes, precision, text] : binary)
        EXPECT_EQ(pvGetHumanReadableSize(wxULongLong(bytes), "none", precision), text) << bytes;

    // Sizes step by 1000 with an uppercase "KB", and negative values keep their sign. For example,
    // 7500000000 / 10^9 = 7.5, which prints with precision 2 as "7.50 GB".
    const std::vector<std::tuple<long long, int, wxString>> decimal = {
        {0, 1, "0 B"},
        {999, 1, "999.000000 B"},
        {-5, 1, "-5.000000 B"},
        {1500, 1, "1.5 KB"},
        {-2000000, 0, "-2 MB"},
        {7500000000LL, 2, "7.50 GB"},
        {3000000000000LL, 0, "3 TB"},
    };
    for (const auto& [value, precision, text] : decimal)
        EXPECT_EQ(pvGetHumanReadableSize_Decimal(wxLongLong(value), precision), text) << value;
}

TEST(Utils, FailureMessagesAreLoggedLiterally)
{
    // Every failure is logged at message level. Percent signs in the file name or message are
    // written literally, not used as format codes, and an empty message leaves out the ": " part.
    pvtest::CapturingLog log;
    EXPECT_EQ(pvFailWithMessage(L"src/100%s.cpp", 12, ""), pvERROR);
    EXPECT_EQ(pvFailWithMessage(L"src/file.cpp", 34, "50% done %d"), pvERROR);
    EXPECT_EQ(puFailWithMessage(L"src/wide.cpp", 56, L"wide"), pvERROR);
    // The line after this one holds pvFAILMSG, and the one after that holds pvFAIL, which logs
    // with no message. That is why the last entry expects line + 1.
    const int line = __LINE__ + 1;
    EXPECT_EQ(pvFAILMSG("here"), pvERROR);
    EXPECT_EQ(pvFAIL, pvERROR);

    ASSERT_EQ(log.lines.size(), 5u);
    for (const auto& entry : log.lines)
        EXPECT_EQ(entry.first, wxLOG_Message);
    EXPECT_EQ(log.lines[0].second, "Failure src/100%s.cpp (line 12)");
    EXPECT_EQ(log.lines[1].second, "Failure src/file.cpp (line 34): 50% done %d");
    EXPECT_EQ(log.lines[2].second, "Failure src/wide.cpp (line 56): wide");
    EXPECT_EQ(log.lines[3].second, wxString::Format("Failure %s (line %d): here", __FILE__, line));
    EXPECT_EQ(log.lines[4].second, wxString::Format("Failure %s (line %d)", __FILE__, line + 1));
}
