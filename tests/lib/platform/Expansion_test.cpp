#include "platform/Expansion.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileNames.h"
#include "support/TestSupport.h"

namespace
{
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
    EXPECT_EQ(pvSysExpandEnvironmentStrings(longText, out, PV_SYS_MAX_PATH), 301u);
    EXPECT_EQ(out, "unchanged");
    // 259 characters is the longest expansion that fits.
    EXPECT_EQ(pvSysExpandEnvironmentStrings(wxString(wxUniChar('b'), 259), out, PV_SYS_MAX_PATH),
              260u);
    EXPECT_EQ(out.length(), 259u);
}
