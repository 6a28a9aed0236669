/*
 * Tests the connection base's trace logging. The tests check that nothing is written while the
 * trace mask is off, and that each call writes a format-name line followed by a call line whose
 * body depends on the IPC format. They also check that format numbers map to names, and that an
 * access_id value is masked in item text, serialized maps and arrays of maps. Helpers enable the
 * mask for a scope, expose protected members and serialize a hash map into bytes.
 */
#include "connection/Connection.h"

#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "data_structures/hash_map.h"

namespace
{
// Adds the trace mask on construction and removes it on destruction, so tracing is on only while
// an instance lives; tests without one exercise the masked-off path.
class TraceMask
{
public:
    TraceMask() { wxLog::AddTraceMask(PV_TRACE_IPC_CONNECTION_BASE); }
    ~TraceMask() { wxLog::RemoveTraceMask(PV_TRACE_IPC_CONNECTION_BASE); }
};

// Re-exposes the protected logging and format-name members as public so the tests can call them
// directly.
class LoggingConnection : public pvConnectionBase
{
public:
    using pvConnectionBase::Log;
    using pvConnectionBase::wxIPCFormat_to_wxString;
};

// Copies the serialized buffer into a vector and frees it with delete[]; a serialize failure is
// only a non-fatal expectation that carries the error text.
std::vector<char> Serialized(const pvHashMap& map)
{
    char* bytes = nullptr;
    size_t size = 0;
    wxString err;
    EXPECT_EQ(map.serialize(&bytes, size, err), pvOK) << err;
    std::vector<char> out(bytes, bytes + size);
    delete[] bytes;
    return out;
}
} // namespace

TEST(ConnectionBase, NothingIsWrittenWhileTheMaskIsOff)
{
    pvtest::CapturingLog log;
    LoggingConnection connection;
    connection.Log("Request", "T", "I", "abc", 3, wxIPC_UTF8TEXT);
    // No TraceMask instance is alive here, so the trace call must produce no line at all.
    EXPECT_TRUE(log.lines.empty());
}

TEST(ConnectionBase, CallTexts)
{
    TraceMask mask;
    LoggingConnection connection;
    pvHashMap reply;
    reply["retval"] = "0";
    const std::vector<char> bytes = Serialized(reply);
    // Pins the serialized size so that the trailing "17" expected on the second case's call line
    // matches.
    ASSERT_EQ(bytes.size(), 17u);

    struct Case
    {
        wxString command, topic, item;
        const void* data;
        size_t size;
        int format;
        wxString first, second;
    };
    // The call line ends with the byte count, e.g. "plain" with size 5 ends in "plain 5"; an empty
    // topic or item is left out of the parentheses. The five-byte private buffer fails to
    // deserialize, so the error text appears instead of the contents.
    const std::vector<Case> cases = {
        {"OnExecute", "", "", "", 0, wxIPC_INVALID, "Log for wxIPC_FORMAT wxIPC_INVALID",
         "OnExecute([invalid data] 0"},
        {"Request", "T", "I", bytes.data(), bytes.size(), wxIPC_PRIVATE,
         "Log for wxIPC_FORMAT wxIPC_PRIVATE", "Request(topic=\"T\",item=\"I\",retval: 0\n 17"},
        {"Request", "T", "I", "\x05\0\0\0\0", 5, wxIPC_PRIVATE,
         "Log for wxIPC_FORMAT wxIPC_PRIVATE",
         "Request(topic=\"T\",item=\"I\",deserialize error: pvHashMap::deserialize Buffer size "
         "doesn't allow for number of key-value pairs. 5"},
        {"Poke", "", "item", "x", 1, 19, "Log for wxIPC_FORMAT unknown wxIPC format",
         "Poke(item=\"item\",[unknown data] 1"},
        {"OnExecute", "T", "", "100%s %d", 8, wxIPC_UTF8TEXT, "Log for wxIPC_FORMAT wxIPC_UTF8TEXT",
         "OnExecute(topic=\"T\",100%s %d 8"},
        {"OnPoke", "T", "I", "h\0i\0", 4, 13, "Log for wxIPC_FORMAT wxIPC_UNICODETEXT",
         "OnPoke(topic=\"T\",item=\"I\",hi 4"},
        {"Execute", "T", "", "plain", 5, wxIPC_TEXT, "Log for wxIPC_FORMAT wxIPC_TEXT",
         "Execute(topic=\"T\",plain 5"},
    };
    for (const Case& c : cases)
    {
        pvtest::CapturingLog log;
        connection.Log(c.command, c.topic, c.item, c.data, c.size,
                       static_cast<wxIPCFormat>(c.format));
        // wxWidgets puts the trace mask in front of every trace message.
        const wxString mask = "(" PV_TRACE_IPC_CONNECTION_BASE ") ";
        ASSERT_EQ(log.lines.size(), 2u) << c.second;
        EXPECT_EQ(log.Messages()[0], mask + c.first);
        EXPECT_EQ(log.Messages()[1], mask + c.second);
    }
}

TEST(ConnectionBase, FormatNames)
{
    LoggingConnection connection;
    // Numbers that fall between named formats, such as 19 and 21, yield the unknown-format text.
    const std::vector<std::pair<int, wxString>> names = {
        {0, "wxIPC_INVALID"},         {1, "wxIPC_TEXT"},      {13, "wxIPC_UNICODETEXT"},
        {16, "wxIPC_LOCALE"},         {17, "wxIPC_UTF8TEXT"}, {18, "wxIPC_UTF32TEXT"},
        {19, "unknown wxIPC format"}, {20, "wxIPC_PRIVATE"},  {21, "unknown wxIPC format"},
    };
    for (const auto& [format, name] : names)
        EXPECT_EQ(connection.wxIPCFormat_to_wxString(static_cast<wxIPCFormat>(format)), name);
}

TEST(ConnectionBase, AccessCodeNeverShowsWhole)
{
    TraceMask mask;
    LoggingConnection connection;
    pvtest::CapturingLog log;
    connection.Log("OnRequest", "pvIpc1",
                   "shell_command set_app_settings access_id=SECRET1234 web_protocol=https",
                   nullptr, 0, wxIPC_INVALID);
    pvHashMap settings;
    settings["access_id"] = "SECRET1234";
    const std::vector<char> bytes = Serialized(settings);
    connection.Log("Request", "T", "I", bytes.data(), bytes.size(), wxIPC_PRIVATE);

    pvArrayHashMap advise;
    advise.Add(settings);
    char* arrayBytes = nullptr;
    size_t arraySize = 0;
    wxString err;
    ASSERT_EQ(advise.serialize(&arrayBytes, arraySize, err), pvOK);
    connection.Log("Advise", "", "advise_delivery", arrayBytes, arraySize, wxIPC_PRIVATE);
    delete[] arrayBytes;

    // Three calls with the mask on give six lines, two per call, so the odd indexes are the call
    // lines checked below.
    ASSERT_EQ(log.lines.size(), 6u);
    for (const wxString& message : log.Messages())
        EXPECT_FALSE(message.Contains("SECRET")) << message;
    // Only the last four characters stay visible behind six asterisks, whether the value sits in
    // item text, map contents or array-of-map contents.
    EXPECT_TRUE(log.Messages()[1].Contains("access_id=******1234 web_protocol=https"));
    EXPECT_TRUE(log.Messages()[3].Contains("access_id: ******1234"));
    EXPECT_TRUE(log.Messages()[5].Contains("pvHashMap 0: \naccess_id: ******1234"));
}
