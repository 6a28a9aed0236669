/*
 * Tests expansion of %NAME% references. Set variables are replaced, while unknown names and
 * unpaired percent signs are kept as written. When unset, ALLUSERSPROFILE falls back to /etc and
 * LOCALAPPDATA to the account's data folder. A result too long for PV_SYS_MAX_PATH leaves the
 * output unchanged and returns the room it needs.
 */
#include "platform/Expansion.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileNames.h"
#include "platform/OwnFolders.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace
{
// The returned count includes the terminator, so "abc" gives 4; each expansion checks that.
wxString Expand(const wxString& in)
{
    wxString out;
    const size_t needed = pvSysExpandEnvironmentStrings(in, out, PV_SYS_MAX_PATH);
    EXPECT_EQ(needed, out.length() + 1) << in;
    return out;
}
} // namespace

TEST(Expansion, ExpandsKnownUnknownAndDefaultNames)
{
    pvtest::TempDir home;
    pvtest::EnvGuard homeVariable("HOME", home.Path());
    pvtest::EnvGuard xdg("XDG_DATA_HOME", std::nullopt);
    pvtest::EnvGuard palvane("PV_TEST_VALUE", std::string("abc"));
    pvtest::EnvGuard allUsers("ALLUSERSPROFILE", std::nullopt);
    pvtest::EnvGuard local("LOCALAPPDATA", std::nullopt);

    struct Case
    {
        const char* in;
        wxString expected;
    };
    // Root keeps its data in /var/lib; any other account in its home's data folder.
    const wxString localDefault =
        geteuid() == 0 ? wxString("/var/lib") : wxString::FromUTF8(home.File(".local/share"));
    // The last cases show that an unknown name, a lone percent sign or "%%" stay as written, while
    // a known name later in the text is still expanded.
    const std::vector<Case> cases = {
        {"plain text", "plain text"},
        {"%PV_TEST_VALUE%", "abc"},
        {"x%PV_TEST_VALUE%y%PV_TEST_VALUE%", "xabcyabc"},
        {"%PV_NOT_SET_ANYWHERE%\\PalvaneApp", "%PV_NOT_SET_ANYWHERE%\\PalvaneApp"},
        {"100% of %PV_TEST_VALUE%", "100% of abc"},
        {"50%", "50%"},
        {"%%", "%%"},
        {"%ALLUSERSPROFILE%\\PalvaneApp", "/etc\\PalvaneApp"},
        {"%LOCALAPPDATA%/PalvaneApp", localDefault + "/PalvaneApp"},
        {"%unknown%%PV_TEST_VALUE%", "%unknown%abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Expand(c.in), c.expected) << c.in;
}

// Set variables take the place of the defaults.
TEST(Expansion, FolderVariablesOverrideDefaults)
{
    pvtest::EnvGuard allUsers("ALLUSERSPROFILE", std::string("/srv/all"));
    pvtest::EnvGuard local("LOCALAPPDATA", std::string("/srv/local"));
    EXPECT_EQ(Expand("%ALLUSERSPROFILE%/PalvaneApp"), "/srv/all/PalvaneApp");
    EXPECT_EQ(Expand("%LOCALAPPDATA%/PalvaneApp"), "/srv/local/PalvaneApp");
}

TEST(Expansion, TooLongReportsNeededRoomAndLeavesOutput)
{
    const wxString longText(wxUniChar('a'), 300);
    wxString out = "unchanged";
    // 300 characters plus the terminator need 301, which does not fit, so out is left as it was.
    EXPECT_EQ(pvSysExpandEnvironmentStrings(longText, out, PV_SYS_MAX_PATH), 301u);
    EXPECT_EQ(out, "unchanged");
    // 259 characters is the longest expansion that fits.
    EXPECT_EQ(pvSysExpandEnvironmentStrings(wxString(wxUniChar('b'), 259), out, PV_SYS_MAX_PATH),
              260u);
    EXPECT_EQ(out.length(), 259u);
}

// %LOCALAPPDATA% in a setting names the folder the log and the database are kept in, whatever
// $XDG_DATA_HOME holds: a relative one is ignored by both, as the base directory rules say.
TEST(Expansion, LocalAppDataInTheSettingsIsTheDataFoldersBaseForEveryXdgDataHome)
{
    pvtest::TempDir home;
    pvtest::EnvGuard local("LOCALAPPDATA", std::nullopt);
    pvtest::EnvGuard homeVariable("HOME", home.Path());
    struct Case
    {
        std::optional<std::string> xdg;
        std::string base;
    };
    const Case cases[] = {
        {std::nullopt, home.File(".local/share")},
        {std::string("relative/share"), home.File(".local/share")},
        {std::string(""), home.File(".local/share")},
        {home.File("xdg"), home.File("xdg")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.xdg.value_or("unset"));
        pvtest::EnvGuard xdg("XDG_DATA_HOME", c.xdg);
        // Root's default is /var/lib, so the lookup runs as another account, where the home-based
        // base applies. Both the expansion and the data folder must agree on it, with a relative
        // or empty XDG_DATA_HOME ignored.
        const std::string found = pvtest::InProcessAsAnotherAccount(
            []
            {
                wxString expanded;
                pvSysExpandEnvironmentStrings("%LOCALAPPDATA%/PalvaneApp", expanded,
                                              PV_SYS_MAX_PATH);
                wxString data;
                wxString why;
                pvSysGetDataFolderPath(pvSysDataFolder::local, data, why);
                return (expanded + "|" + data).utf8_string();
            });
        EXPECT_EQ(found, c.base + "/PalvaneApp|" + c.base + "/PalvaneApp");
    }
}
