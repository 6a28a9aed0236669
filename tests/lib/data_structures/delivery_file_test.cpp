// The delivery-file record: the 24-key contract with its text forms, the conversions from
// maps and JSON, the checks before a record becomes a path, and the views (destination lists,
// display texts, dumps).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wx/log.h>

#include "data_structures/delivery_file.h"
#include "utilities/Utils.h"

namespace
{

// The 24 keys in the order the record is expected to give them. The defaults test compares JSON
// member order against it, and the dump test compares one dump line per key against it, so adding,
// removing or reordering a key in the record needs the same change here.
const std::vector<std::string> kKeys = {
    "dfid",
    "file_name",
    "file_upload_time",
    "file_size",
    "is_deleted",
    "isci",
    "title",
    "advertiser",
    "trt",
    "resolution",
    "url",
    "full_path",
    "directory",
    "server_download_start",
    "server_download_attempts",
    "download_begin_time",
    "download_end_time",
    "download_success_history",
    "percent_complete",
    "attempts",
    "crc",
    "has_error",
    "error_message",
    "last_modified",
};
// The eight keys whose values are numbers. Every other key in kKeys is text, so a new record shows
// "0" for these and "" for the rest.
const std::vector<std::string> kNumberKeys = {
    "dfid",     "file_size", "is_deleted", "server_download_attempts", "percent_complete",
    "attempts", "crc",       "has_error"};

// An exact, case-sensitive linear match, so "DFID" or "dfi" count as text keys here.
bool IsNumberKey(const std::string& key)
{
    for (const auto& k : kNumberKeys)
    {
        if (k == key)
        {
            return true;
        }
    }
    return false;
}

// Both sides are converted from UTF-8, so non-ASCII keys and values reach the map as the
// characters they encode.
pvHashMap MakeMap(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    pvHashMap map;
    for (const auto& pair : pairs)
    {
        map[wxString::FromUTF8(pair.first)] = wxString::FromUTF8(pair.second);
    }
    return map;
}

// Gives gtest std::string vectors in UTF-8 that it can compare and print, so a failing comparison
// shows the whole list.
std::vector<std::string> ToVector(const wxArrayString& array)
{
    std::vector<std::string> out;
    for (const wxString& s : array)
    {
        out.push_back(s.utf8_string());
    }
    return out;
}

// A Parse result other than 0 is recorded as a non-fatal failure. The value is still returned, so
// the test goes on with whatever was parsed.
pvJsonValue ParseJson(const std::string& text)
{
    pvJsonReader reader;
    pvJsonValue value;
    EXPECT_EQ(0u, reader.Parse(wxString::FromUTF8(text), value));
    return value;
}

// Collects trace lines of the "deliveryfile" mask for the length of a scope.
class TraceCapture : public wxLog
{
public:
    // The mask is added before this logger becomes the active target, and the previous target is
    // kept. The destructor restores that target, so trace output returns to normal when the scope
    // ends. The capture must be created before the calls whose traces a test reads.
    TraceCapture()
    {
        wxLog::AddTraceMask("deliveryfile");
        m_previous = wxLog::SetActiveTarget(this);
    }
    // Restores the saved target before removing the mask, so no later "deliveryfile" trace reaches
    // an object that is being destroyed.
    ~TraceCapture() override
    {
        wxLog::SetActiveTarget(m_previous);
        wxLog::RemoveTraceMask("deliveryfile");
    }
    std::vector<std::string> lines;

protected:
    // Every message is kept whatever its level. HasLine searches for substrings, so any prefix put
    // before the text does not matter.
    void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override
    {
        lines.push_back(msg.utf8_string());
    }

private:
    // The target that was active before construction. The destructor reinstates it.
    wxLog* m_previous = nullptr;
};

// Substring match: a line passes if it contains the wanted text anywhere.
bool HasLine(const std::vector<std::string>& lines, const std::string& wanted)
{
    for (const auto& line : lines)
    {
        if (line.find(wanted) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// Every field away from its default, so that "unchanged" can be told from "reset".
pvDeliveryFile MakeFilled()
{
    // Number keys get "9" and text keys get "old". A reset field then differs from an untouched
    // one, since the defaults are "0" and "".
    pvHashMap map;
    for (const auto& key : kKeys)
    {
        map[key] = IsNumberKey(key) ? "9" : "old";
    }
    pvDeliveryFile record;
    // A refused key is recorded as a failure, but the record is still returned, so callers get
    // whatever FromHashMap kept.
    EXPECT_EQ(pvOK, record.FromHashMap(map));
    return record;
}

} // namespace

TEST(DeliveryFileRecord, NewRecordHasTheContractsDefaults)
{
    // A default-constructed record must give 24 entries in both its map and its JSON form. Number
    // fields read "0" and text fields read "".
    const pvDeliveryFile record;
    const pvHashMap map = record.ToHashMap();
    const pvJsonValue json = record.ToJson();
    // Stops before members[i] could be read past the end if the JSON has fewer than 24 members.
    ASSERT_EQ(24u, map.size());
    ASSERT_EQ(24u, json.Size());
    const wxArrayString members = json.GetMemberNames();
    for (size_t i = 0; i < kKeys.size(); ++i)
    {
        const std::string& key = kKeys[i];
        const wxString expected = IsNumberKey(key) ? "0" : "";
        EXPECT_TRUE(map.is_valid_key(key)) << key;
        EXPECT_EQ(expected, map.get(key)) << key;
        // Member order is checked by position, so the JSON must list its members in kKeys order,
        // not only hold them.
        EXPECT_EQ(key, members[i].utf8_string());
        // Even the number fields are JSON strings in ToJson, so readers of the JSON get "0" rather
        // than 0.
        EXPECT_TRUE(json.Item(key).IsString()) << key;
        EXPECT_EQ(expected, json.Item(key).AsString()) << key;
    }
}

TEST(DeliveryFileRecord, ValueTypesByKey)
{
    const pvDeliveryFile record;
    // Key lookup is case-sensitive: "Title" and the empty key give "none" just like an unknown
    // key. crc reports "long" yet accepts values up to 4294967295 in the table below, and
    // file_size is the one "longlong" key in these cases.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dfid", "long"},
        {"file_size", "longlong"},
        {"is_deleted", "boolean"},
        {"has_error", "boolean"},
        {"crc", "long"},
        {"attempts", "long"},
        {"title", "text"},
        {"last_modified", "text"},
        {"Title", "none"},
        {"foo", "none"},
        {"", "none"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.second, record.ValueTypeString(c.first).utf8_string()) << c.first;
    }
    // The enum form agrees with the text form for an unknown key and for the 64-bit key.
    EXPECT_EQ(pv_delivery_file_none, record.ValueType("foo"));
    EXPECT_EQ(pv_delivery_file_longlong, record.ValueType("file_size"));
}

TEST(DeliveryFileRecord, SetFromKeyValueTable)
{
    struct Case
    {
        std::string key;
        std::string value;
        int result;
        std::string after; // GetValueString(key) afterwards; the filled record holds 9 / "old"
    };
    // The rules these cases fix. dfid parses as signed 32-bit: a leading space or "+" is accepted,
    // but a trailing space, a decimal point, an empty value or "null" is refused. For example,
    // "2147483648" is one past the largest int32, so the field keeps its 9. file_size takes signed
    // 64-bit, crc takes unsigned 32-bit decimal only, and percent_complete takes 401 and the
    // unstarted marker (-1) but refuses 4294967297. Booleans never fail: "TRUE", "T" and any
    // non-zero number read as 1, and everything else, including "yes", "" and "null", reads as 0.
    const std::vector<Case> cases = {
        {"dfid", "1234", pvOK, "1234"},
        {"dfid", "-5", pvOK, "-5"},
        {"dfid", "+3", pvOK, "3"},
        {"dfid", " 7", pvOK, "7"},
        {"dfid", "2147483647", pvOK, "2147483647"},
        {"dfid", "-2147483648", pvOK, "-2147483648"},
        {"dfid", "2147483648", pvERROR, "9"},
        {"dfid", "-2147483649", pvERROR, "9"},
        {"dfid", "abc", pvERROR, "9"},
        {"dfid", "", pvERROR, "9"},
        {"dfid", "7 ", pvERROR, "9"},
        {"dfid", "1.5", pvERROR, "9"},
        {"dfid", "null", pvERROR, "9"},
        {"server_download_attempts", "3", pvOK, "3"},
        {"server_download_attempts", "x", pvERROR, "9"},
        {"percent_complete", "401", pvOK, "401"},
        {"percent_complete", PV_PERCENT_UNSTARTED_STRING, pvOK, "-1"},
        {"percent_complete", "4294967297", pvERROR, "9"},
        {"attempts", "2", pvOK, "2"},
        {"attempts", "x", pvERROR, "9"},
        {"file_size", "17414816", pvOK, "17414816"},
        {"file_size", "9223372036854775807", pvOK, "9223372036854775807"},
        {"file_size", "9223372036854775808", pvERROR, "9"},
        {"file_size", "-1", pvOK, "-1"},
        {"file_size", "12kB", pvERROR, "9"},
        {"crc", "4294967295", pvOK, "4294967295"},
        {"crc", "2344999545", pvOK, "2344999545"},
        {"crc", "0", pvOK, "0"},
        {"crc", "4294967296", pvERROR, "9"},
        {"crc", "-1", pvERROR, "9"},
        {"crc", "ff", pvERROR, "9"},
        {"is_deleted", "TRUE", pvOK, "1"},
        {"is_deleted", "T", pvOK, "1"},
        {"is_deleted", "-3", pvOK, "1"},
        {"is_deleted", "false", pvOK, "0"},
        {"is_deleted", "yes", pvOK, "0"},
        {"is_deleted", "0", pvOK, "0"},
        {"is_deleted", "", pvOK, "0"},
        {"has_error", "null", pvOK, "0"},
        {"has_error", "1", pvOK, "1"},
        {"title", "", pvOK, ""},
        {"error_message", "50% done", pvOK, "50% done"},
        {"foo", "1", pvERROR, ""},
        {"DFID", "1", pvERROR, ""},
    };
    for (const Case& c : cases)
    {
        // Each case starts from a fresh filled record, so an earlier case cannot leave its value
        // behind.
        pvDeliveryFile record = MakeFilled();
        EXPECT_EQ(c.result, record.SetFromKeyValue(c.key, wxString::FromUTF8(c.value)))
            << c.key << "=" << c.value;
        // For an unknown key GetValueString gives "", which is why those rows expect "" rather
        // than "9".
        EXPECT_EQ(c.after, record.GetValueString(c.key).utf8_string()) << c.key << "=" << c.value;
        if (c.result != pvOK)
        {
            // Only the named field may change, and a failure changes nothing.
            EXPECT_TRUE(record.bEq(MakeFilled())) << c.key << "=" << c.value;
        }
    }
    // Every text key takes its value unchanged.
    for (const auto& key : kKeys)
    {
        if (IsNumberKey(key))
        {
            continue;
        }
        pvDeliveryFile record;
        // The value mixes non-ASCII characters with a backslash. A text key must store it with no
        // escape handling and no change of encoding.
        EXPECT_EQ(pvOK, record.SetFromKeyValue(key, wxString::FromUTF8("Grüße: a\\b")));
        EXPECT_EQ("Grüße: a\\b", record.GetValueString(key).utf8_string()) << key;
    }
}

TEST(DeliveryFileRecord, TypedAccessorsAndTextForms)
{
    pvDeliveryFile record;
    // The typed setters store extremes as given: a negative dfid, the largest unsigned 32-bit crc
    // and the largest signed 64-bit file size. The text forms below print them without wrapping.
    record.SetDfid(-1);
    record.SetCrc(4294967295u);
    record.SetFileSize(9223372036854775807LL);
    record.SetPercentComplete(PV_PERCENT_FINAL_DESTINATION);
    record.SetDeleted(true);
    EXPECT_EQ("-1", record.GetDfidString());
    EXPECT_EQ("4294967295", record.GetCrcString());
    EXPECT_EQ("9223372036854775807", record.GetValueString("file_size"));
    // PV_PERCENT_FINAL_DESTINATION prints as 401, the same value the key table accepted for
    // percent_complete.
    EXPECT_EQ("401", record.GetPercentCompleteString());
    EXPECT_EQ("1", record.GetValueString("is_deleted"));
    EXPECT_EQ("", record.GetValueString("foo"));

    // Copy construction and assignment give records that bEq treats as equal. Changing the copy's
    // title leaves the original as it was, so bEq turns false until the assignment copies it back.
    pvDeliveryFile copy(record);
    EXPECT_TRUE(copy.bEq(record));
    copy.SetTitle("x");
    EXPECT_FALSE(copy.bEq(record));
    copy = record;
    EXPECT_TRUE(copy.bEq(record));
}

TEST(DeliveryFileRecord, ConversionFailuresAreTracedLiterally)
{
    // Created first, so the traces of every call below are collected while it lives.
    TraceCapture capture;
    pvDeliveryFile record;
    // The failing values include printf conversions. The expected lines show them verbatim, so the
    // key and value must reach the trace as text and not be expanded. The attempts message names
    // the field as "file attempts".
    EXPECT_EQ(pvERROR, record.SetFromKeyValue("attempts", "x"));
    EXPECT_EQ(pvERROR, record.SetFromKeyValue("dfid", "%s%n"));
    EXPECT_EQ(pvERROR, record.SetFromKeyValue("f%doo", "1"));
    EXPECT_TRUE(HasLine(capture.lines,
                        "pvDeliveryFile::SetFromKeyValue - Could not convert string to file "
                        "attempts: x"));
    EXPECT_TRUE(HasLine(
        capture.lines, "pvDeliveryFile::SetFromKeyValue - Could not convert string to dfid: %s%n"));
    EXPECT_TRUE(HasLine(capture.lines, "pvDeliveryFile::SetFromKeyValue - Unknown key: f%doo"));
}

TEST(DeliveryFileRecord, UpdateAppliesNonEmptyDeliveryKeysAndGoesOnPastFailures)
{
    pvDeliveryFile record;
    record.SetTitle("Keep");
    // An empty value is skipped, which is why title stays "Keep". An unknown key is passed over
    // without turning the result into pvERROR.
    EXPECT_EQ(pvOK, record.Update(MakeMap({{"dfid", "5"}, {"title", ""}, {"foo", "bar"}})));
    EXPECT_EQ(5, record.GetDfid());
    EXPECT_EQ("Keep", record.GetTitle());

    record.SetAttempts(4);
    // A value that does not convert makes Update return pvERROR, but the keys after it are still
    // applied. Attempts keeps its 4 while title becomes "T".
    EXPECT_EQ(pvERROR, record.Update(MakeMap({{"attempts", "x"}, {"title", "T"}})));
    EXPECT_EQ("T", record.GetTitle());
    EXPECT_EQ(4, record.GetAttempts());
}

TEST(DeliveryFileRecord, FromHashMapStartsFromANewRecord)
{
    // FromHashMap starts from a new record. After it, a filled record equals a default record
    // whose only set field is dfid 12.
    pvDeliveryFile record = MakeFilled();
    EXPECT_EQ(pvOK, record.FromHashMap(MakeMap({{"dfid", "12"}})));
    pvDeliveryFile expected;
    expected.SetDfid(12);
    EXPECT_TRUE(record.bEq(expected));

    // The map constructor swallows the failure and keeps the defaults.
    const pvDeliveryFile fromMap(MakeMap({{"dfid", "x"}, {"title", "T"}}));
    // The map constructor returns nothing, so a refused dfid leaves its default 0 while the keys
    // that convert, such as title, are still taken.
    EXPECT_EQ(0, fromMap.GetDfid());
    EXPECT_EQ("T", fromMap.GetTitle());
}

TEST(DeliveryFileRecord, HashMapRoundTrip)
{
    // ToHashMap followed by the map constructor must give back every field. Starting from
    // MakeFilled checks all 24 keys, not only the defaults.
    const pvDeliveryFile original = MakeFilled();
    const pvDeliveryFile copy(original.ToHashMap());
    EXPECT_TRUE(copy.bEq(original));
}

// Records appended to byte form take the bytes of their maps: negative and large numbers, the
// CRC unsigned, flags, non-ASCII and empty texts.
TEST(DeliveryFileRecord, AppendedToByteFormItIsItsMap)
{
    pvDeliveryFile negative;
    negative.SetDfid(-7);
    negative.SetFileSize(INT64_MAX);
    negative.SetCrc(0xFFFFFFFFu);
    negative.SetDeleted(true);
    // A title with umlauts and a four-byte UTF-8 sequence checks that the byte form carries
    // multibyte text unchanged.
    negative.SetTitle(wxString::FromUTF8("Die große Stille \xF0\x9F\x8E\xAC"));
    pvArrayHashMap maps;
    pvArrayHashMapWriter writer;
    wxString err;
    // Three records go through both paths in the same order: defaults, every field set, and the
    // extremes above.
    for (const pvDeliveryFile& record : {pvDeliveryFile(), MakeFilled(), negative})
    {
        maps.Add(record.ToHashMap());
        ASSERT_EQ(pvOK, record.AppendHashMapTo(writer, err)) << err;
    }
    // serialize allocates this buffer and hands it to the caller, who frees it with delete[] after
    // the comparison.
    char* expected = nullptr;
    size_t expectedSize = 0;
    ASSERT_EQ(pvOK, maps.serialize(&expected, expectedSize, err)) << err;
    size_t size = 0;
    // Finish returns the appended bytes through a shared pointer and reports their length in size.
    // The pointer must not be null.
    const std::shared_ptr<const char[]> bytes = writer.Finish(size);
    ASSERT_TRUE(bytes);
    // The comparison is byte for byte, so a record appended directly must produce exactly what its
    // map serializes to.
    EXPECT_EQ(std::string(expected, expectedSize), std::string(bytes.get(), size));
    delete[] expected;
}

TEST(DeliveryFileRecord, FromJsonReadsNumbersNullsAndSkipsUnknownMembers)
{
    TraceCapture capture;
    pvDeliveryFile record;
    // Numbers arrive as JSON numbers here. crc 2344999545 is above the int32 range and must still
    // be read as unsigned.
    EXPECT_EQ(pvOK, record.FromJson(ParseJson(
                        R"({"dfid": 1, "file_size": 17414816, "crc": 2344999545,
                            "resolution": null, "is_deleted": null, "rating": "PG",
                            "trt": 30.5, "title": [1, 2], "isci": {"a": 1}})")));
    EXPECT_EQ(1, record.GetDfid());
    EXPECT_EQ(17414816, record.GetFileSize());
    EXPECT_EQ(2344999545u, record.GetCrc());
    // A JSON null in a text field is stored as the text "null".
    EXPECT_EQ("null", record.GetResolution());
    // A JSON null in a boolean field reads as false.
    EXPECT_FALSE(record.IsDeleted());
    // A JSON number bound for a text field is stored as its decimal text, so 30.5 becomes "30.5".
    EXPECT_EQ("30.5", record.GetTrt());
    // An array or object bound for a text field is stored as the text the JSON value gives: "[2]"
    // for the two-element array and "{1}" for the one-member object.
    EXPECT_EQ("[2]", record.GetTitle());
    EXPECT_EQ("{1}", record.GetIsci());
    // An unknown member is traced and skipped without failing the call. The traces also give the
    // member count, one type line per member and an end marker.
    EXPECT_TRUE(HasLine(capture.lines, "pvDeliveryFile::FromJson Unrecognized key: rating"));
    EXPECT_TRUE(HasLine(capture.lines, "pvDeliveryFile::FromJson 9 member_names"));
    EXPECT_TRUE(HasLine(capture.lines, "0 key dfid has type long"));
    EXPECT_TRUE(HasLine(capture.lines, "pvDeliveryFile::FromJson end"));

    // Web-service rows carry numbers as strings too, and the record is not reset first.
    EXPECT_EQ(pvOK, record.FromJson(ParseJson(R"({"dfid": "2", "has_error": true})")));
    EXPECT_EQ(2, record.GetDfid());
    // A JSON true reaches the boolean field as set.
    EXPECT_TRUE(record.HasError());
    // The resolution set by the first call survives, which shows the second call does not reset
    // the record.
    EXPECT_EQ("null", record.GetResolution());
}

TEST(DeliveryFileRecord, FromJsonStopsAtTheFirstMemberThatDoesNotConvert)
{
    // Each text sets title before a member that must fail and isci after it. Null is refused for a
    // number field, unlike for text and boolean fields. 2147483648 exceeds int32, 4294967296
    // exceeds uint32, "" is not a number and 1.5 is not an integer.
    const std::vector<std::string> failing = {
        R"({"title": "A", "dfid": null, "isci": "B"})",
        R"({"title": "A", "dfid": 2147483648, "isci": "B"})",
        R"({"title": "A", "crc": 4294967296, "isci": "B"})",
        R"({"title": "A", "dfid": "", "isci": "B"})",
        R"({"title": "A", "file_size": 1.5, "isci": "B"})",
    };
    for (const auto& text : failing)
    {
        pvDeliveryFile record;
        EXPECT_EQ(pvERROR, record.FromJson(ParseJson(text))) << text;
        // Members before the failing one stay applied.
        EXPECT_EQ("A", record.GetTitle()) << text;
        // Members after the failing one are never read.
        EXPECT_EQ("", record.GetIsci()) << text;
    }

    pvDeliveryFile record = MakeFilled();
    // A JSON value that is not an object, such as an array or a string, returns pvOK and changes
    // no field of the filled record.
    EXPECT_EQ(pvOK, record.FromJson(ParseJson("[1, 2]")));
    EXPECT_EQ(pvOK, record.FromJson(pvJsonValue("text")));
    EXPECT_TRUE(record.bEq(MakeFilled()));
}

TEST(DeliveryFileRecord, JsonRoundTrip)
{
    const pvDeliveryFile original = MakeFilled();
    pvDeliveryFile copy;
    // ToJson writes every field as a string, so this round trip also sends each number through the
    // string-to-number path of FromJson.
    EXPECT_EQ(pvOK, copy.FromJson(ParseJson(original.ToJson().ToCompactString().utf8_string())));
    EXPECT_TRUE(copy.bEq(original));
}

TEST(DeliveryFileRecord, HashHasNewDataTellsWhetherTheMapChangesTheRecord)
{
    pvDeliveryFile record;
    record.SetDfid(5);
    record.SetTitle("T");
    record.SetError(true);
    // A map counts as new data only when a known key carries a non-empty value that differs after
    // conversion. "true" equals the set error flag, and "false" equals the default is_deleted.
    // Empty values and unknown keys are ignored. "0" does differ from the set flag, and crc "1"
    // differs from 0.
    const std::vector<std::pair<pvHashMap, bool>> cases = {
        {MakeMap({}), false},
        {MakeMap({{"dfid", "5"}, {"title", "T"}}), false},
        {MakeMap({{"title", ""}, {"foo", "bar"}}), false},
        {MakeMap({{"has_error", "true"}, {"is_deleted", "false"}}), false},
        {MakeMap({{"title", "U"}}), true},
        {MakeMap({{"dfid", "6"}}), true},
        {MakeMap({{"has_error", "0"}}), true},
        {MakeMap({{"crc", "1"}}), true},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ(cases[i].second, record.HashHasNewData(cases[i].first)) << "case " << i;
    }
}

TEST(DeliveryFileRecord, ValidityAndHistory)
{
    pvDeliveryFile record;
    wxString err;
    // Both a zero and a negative dfid make the record invalid with the same message.
    for (int32_t dfid : {0, -5})
    {
        record.SetDfid(dfid);
        EXPECT_FALSE(record.IsValid(err));
        EXPECT_EQ("pvDeliveryFile missing dfid.", err);
    }
    record.SetDfid(1);
    // err is cleared by the test before the passing call, and is expected to stay empty.
    err.clear();
    EXPECT_TRUE(record.IsValid(err));
    EXPECT_EQ("", err);

    // The first entry is stored alone. Later ones are appended after "; ", and each call returns
    // the whole history.
    EXPECT_EQ("A", record.AddDownloadSuccessHistory("A"));
    EXPECT_EQ("A; B", record.AddDownloadSuccessHistory("B"));
    EXPECT_EQ("A; B", record.GetDownloadSuccessHistory());
}

TEST(DeliveryFileRecord, HasCompleteDownloadInfoNamesEmptyFields)
{
    struct Case
    {
        std::string fileName;
        std::string url;
        bool complete;
        std::string err;
    };
    // The message always starts with the prefix that names the dfid, even for a complete record.
    // Each empty field follows it with a trailing space, file_name before URL.
    const std::vector<Case> cases = {
        {"ad.mxf", "", false, "Empty delivery_file fields for dfid 7: URL "},
        {"", "http://h/a", false, "Empty delivery_file fields for dfid 7: file_name "},
        {"", "", false, "Empty delivery_file fields for dfid 7: file_name URL "},
        {"ad.mxf", "http://h/a", true, "Empty delivery_file fields for dfid 7: "},
    };
    for (const Case& c : cases)
    {
        pvDeliveryFile record;
        record.SetDfid(7);
        record.SetFileName(c.fileName);
        record.SetUrl(c.url);
        // The earlier text is replaced, not appended to, in every case.
        wxString err = "earlier";
        EXPECT_EQ(c.complete, record.HasCompleteDownloadInfo(err));
        EXPECT_EQ(c.err, err.utf8_string());
    }
}

TEST(DeliveryFileRecord, NamesFromOutsideMustStayBelowTheTopFolder)
{
    struct Case
    {
        std::string fileName;
        std::string directory;
        std::string problem; // empty: safe
    };
    // Built with an explicit length so the embedded zero byte is kept. A literal read up to its
    // terminator would stop at "a".
    const std::string nul("a\0b", 3);
    // The rules these cases fix. The directory is a ":"-separated folder list, and messages show
    // its backslashes as "/". Absolute, UNC and drive-letter folders are refused, and the drive
    // letter is dropped from the message. A ".." part is refused, but names that merely start with
    // ".." pass. Control characters, including NUL, tab, newline, carriage return and DEL, are
    // refused. Several problems are joined with "; ".
    const std::vector<Case> cases = {
        {"ad.mxf", "", ""},
        {"ad.mxf", "east:west", ""},
        {"ad 1..mxf", "f\\f1:g/g1:h\\h1\\h2", ""},
        {"..ad.mxf", "..east:.", ""},
        // Parts after an empty part are never used, so they are not judged.
        {"ad.mxf", "east::/etc", ""},
        {".", "", "file_name \".\" is not a file name"},
        {"..", "", "file_name \"..\" is not a file name"},
        {"a/b.mxf", "", "file_name \"a/b.mxf\" holds a path separator"},
        {"a\\b.mxf", "", "file_name \"a\\b.mxf\" holds a path separator"},
        {"/etc/passwd", "", "file_name \"/etc/passwd\" holds a path separator"},
        {nul, "", "file_name holds a control character"},
        {"a\tb", "", "file_name holds a control character"},
        {"a\nb", "", "file_name holds a control character"},
        {"a\x7f"
         "b",
         "", "file_name holds a control character"},
        {"ad.mxf", "/etc", "directory \"/etc\" is not a relative folder"},
        {"ad.mxf", "\\etc", "directory \"/etc\" is not a relative folder"},
        {"ad.mxf", "\\\\nas\\share", "directory \"//nas/share\" is not a relative folder"},
        {"ad.mxf", "//nas/share", "directory \"//nas/share\" is not a relative folder"},
        {"ad.mxf", "C:\\spots", "directory \"/spots\" is not a relative folder"},
        {"ad.mxf", "east:..", "directory \"..\" holds a \"..\" part"},
        {"ad.mxf", "a\\..\\..\\b", "directory \"a/../../b\" holds a \"..\" part"},
        {"ad.mxf", "a/../b", "directory \"a/../b\" holds a \"..\" part"},
        {"ad.mxf", "a/b/..", "directory \"a/b/..\" holds a \"..\" part"},
        {"ad.mxf", "a\rb", "directory holds a control character"},
        {"..", "/etc",
         "file_name \"..\" is not a file name; directory \"/etc\" is not a relative folder"},
        // A name at its limit is used; one byte more, and the file is not delivered under a
        // name cut to fit: counted in UTF-8 bytes, not characters.
        {std::string(251, 'n') + ".mxf", "", ""},
        {std::string(252, 'n') + ".mxf", "",
         "file_name is 256 bytes long, longer than the 255 bytes a file name may have"},
        {std::string(296, 'n') + ".mxf", "",
         "file_name is 300 bytes long, longer than the 255 bytes a file name may have"},
        {"\xC3\xA9" + std::string(249, 'n') + ".mxf", "", ""},
        {"\xC3\xA9\xC3\xA9" + std::string(248, 'n') + ".mxf", "",
         "file_name is 256 bytes long, longer than the 255 bytes a file name may have"},
        {"ad.mxf", std::string(4095, 'd'), ""},
        {"ad.mxf", std::string(2047, 'd') + ":" + std::string(2047, 'e'), ""},
        {"ad.mxf", std::string(4096, 'd'),
         "directory is 4096 bytes long, longer than the 4095 bytes a folder list may have"},
        {"ad.mxf", std::string(2500, 'd') + ":" + std::string(2499, 'e'),
         "directory is 5000 bytes long, longer than the 4095 bytes a folder list may have"},
        {std::string(300, 'n'), std::string(5000, 'd'),
         "file_name is 300 bytes long, longer than the 255 bytes a file name may have; "
         "directory is 5000 bytes long, longer than the 4095 bytes a folder list may have"},
    };
    for (const Case& c : cases)
    {
        pvDeliveryFile record;
        record.SetDfid(7);
        record.SetUrl("http://h/a");
        // Converted with an explicit size for the same reason as above: the NUL case must reach
        // the record whole.
        record.SetFileName(wxString::FromUTF8(c.fileName.data(), c.fileName.size()));
        record.SetDirectory(wxString::FromUTF8(c.directory));
        wxString safeErr;
        wxString completeErr;
        const bool safe = record.HasSafePathNames(safeErr);
        const bool complete = record.HasCompleteDownloadInfo(completeErr);
        EXPECT_EQ(c.problem.empty(), safe) << c.fileName << " | " << c.directory;
        // HasCompleteDownloadInfo must agree with HasSafePathNames in every case, and must give
        // the same "Unsafe" message when the names are refused.
        EXPECT_EQ(safe, complete) << c.fileName << " | " << c.directory;
        if (c.problem.empty())
        {
            EXPECT_EQ("Empty delivery_file fields for dfid 7: ", completeErr);
        }
        else
        {
            const std::string expected = "Unsafe delivery_file fields for dfid 7: " + c.problem;
            EXPECT_EQ(expected, safeErr.utf8_string());
            EXPECT_EQ(expected, completeErr.utf8_string());
        }
    }
}

// Texts from outside are cut to their bounds, whole characters kept: a title at its bound stays,
// one byte more is cut; the file name and the folders are kept past the limits of their use, so
// that one too long is refused rather than cut to fit; the fields cut are named with their
// lengths. Numbers are never touched.
TEST(DeliveryFileRecord, TextsAreCutToTheirBounds)
{
    struct Case
    {
        const char* key;
        size_t bytes; // the text's length, in two-byte characters when `wide`
        bool wide;
        size_t kept; // characters kept
    };
    // Lengths are in characters. A wide text uses "é", which is two UTF-8 bytes, so a byte bound
    // keeps half as many characters. file_name at 256 and directory at 5000 are kept whole even
    // though they exceed their use limits, so the safety checks can refuse them. The reported
    // length is in bytes, twice the character count for wide texts.
    const Case cases[] = {
        {"title", PV_DELIVERY_TEXT_MAX_BYTES, false, PV_DELIVERY_TEXT_MAX_BYTES},
        {"title", PV_DELIVERY_TEXT_MAX_BYTES + 1, false, PV_DELIVERY_TEXT_MAX_BYTES},
        {"title", 2000000, false, PV_DELIVERY_TEXT_MAX_BYTES},
        {"advertiser", 3000, true, PV_DELIVERY_TEXT_MAX_BYTES / 2},
        {"file_name", 256, false, 256},
        {"file_name", 128, true, 128},
        {"file_name", 5000, false, PV_DELIVERY_TEXT_MAX_BYTES},
        {"directory", 5000, false, 5000},
        {"directory", 9000, false, PV_DELIVERY_PATH_KEPT_BYTES},
        {"full_path", 9000, true, PV_DELIVERY_PATH_KEPT_BYTES / 2},
        {"url", 20000, false, PV_DELIVERY_URL_MAX_BYTES},
        {"error_message", 5000, false, PV_DELIVERY_TEXT_MAX_BYTES},
    };
    for (const Case& c : cases)
    {
        pvDeliveryFile df;
        df.SetDfid(12);
        // Repeats one character c.bytes times, so the cut point is easy to predict.
        const wxString text(c.wide ? L'\u00E9' : L'a', c.bytes);
        ASSERT_EQ(df.SetFromKeyValue(c.key, text), pvOK);
        wxString cut;
        const bool wasCut = df.CutToTextBounds(cut);
        EXPECT_EQ(df.GetValueString(c.key).length(), c.kept) << c.key << " " << c.bytes;
        // What is kept must be the leading part of the original text, not only the right length.
        EXPECT_EQ(df.GetValueString(c.key), text.Left(c.kept));
        EXPECT_EQ(wasCut, c.kept < c.bytes) << c.key;
        EXPECT_EQ(cut, wasCut
                           ? wxString::Format("%s (%zu bytes)", c.key, c.bytes * (c.wide ? 2 : 1))
                           : wxString());
        EXPECT_EQ(df.GetDfid(), 12);
    }
    // A number key has no text bound, so its bound reads 0.
    EXPECT_EQ(pvDeliveryFile::TextBoundAt(pvDeliveryFile::KeyIndex("dfid")), 0u);
}

TEST(DeliveryFileArray, FromArrayHashMapKeepsTheRowsThatConvert)
{
    pvArrayHashMap maps;
    // The second row fails on percent_complete. The rows around it convert.
    maps.Add(MakeMap({{"dfid", "1"}}));
    maps.Add(MakeMap({{"dfid", "2"}, {"percent_complete", "x"}}));
    maps.Add(MakeMap({{"dfid", "3"}}));
    pvArrayDeliveryFile records;
    // The array already holds a record. FromArrayHashMap appends after it rather than replacing
    // it.
    records.Add(pvDeliveryFile(MakeMap({{"dfid", "99"}})));
    // One refused row makes the result pvERROR, but the rows after it are still added and the
    // refused row is left out: 99, 1, 3.
    EXPECT_EQ(pvERROR, records.FromArrayHashMap(maps));
    ASSERT_EQ(3u, records.GetCount());
    EXPECT_EQ(99, records[0].GetDfid());
    EXPECT_EQ(1, records[1].GetDfid());
    EXPECT_EQ(3, records[2].GetDfid());

    pvArrayDeliveryFile good;
    maps.RemoveAt(1);
    // With the bad row removed every row converts, and the result is pvOK.
    EXPECT_EQ(pvOK, good.FromArrayHashMap(maps));
    EXPECT_EQ(2u, good.GetCount());
}

TEST(DeliveryFileArray, PointerArrayOwnsNothingAndIgnoresAbsentPointers)
{
    pvDeliveryFile a;
    pvDeliveryFile b;
    pvDeliveryFilePtrArray pointers;
    pointers.Add(&a);
    pointers.Add(&b);
    // Removal goes by pointer identity. Removing a pointer that was never added is ignored and
    // leaves the count alone. The stack records are not deleted by the array.
    pointers.Remove(&a);
    pvDeliveryFile absent;
    pointers.Remove(&absent);
    ASSERT_EQ(1u, pointers.GetCount());
    EXPECT_EQ(&b, pointers[0]);
}

TEST(DeliveryFileViews, DirectoryArray)
{
    // The list is split at ":" and ends at the first empty part: ":a" gives nothing and "a::b"
    // gives only "a". Spaces are kept. Backslashes become "/", and a trailing one stays as a
    // trailing "/".
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"f", {"f"}},
        {"a:b", {"a", "b"}},
        {"a:", {"a"}},
        {"a::b", {"a"}},
        {":a", {}},
        {" a : b", {" a ", " b"}},
        {"f\\f1:g\\g1:h\\h1\\h2", {"f/f1", "g/g1", "h/h1/h2"}},
        {"f/f1:g\\", {"f/f1", "g/"}},
    };
    for (const auto& c : cases)
    {
        pvDeliveryFile record;
        record.SetDirectory(c.first);
        EXPECT_EQ(c.second, ToVector(record.GetDirectoryArray())) << c.first;
    }
}

TEST(DeliveryFileViews, FullPathArray)
{
    struct Case
    {
        std::string fullPath;
        std::string directory;
        std::vector<std::string> paths;
    };
    // The stored full path is expanded into one path per folder only when a folder list is stored
    // and a part of the path holds ":". Otherwise it comes back unchanged as the single entry. The
    // path's own separators before the folder part are kept, whether "\\" or "/".
    const std::vector<Case> cases = {
        // No folder list in the path: the path itself.
        {"", "", {""}},
        {"/srv/spots/ad.mxf", "", {"/srv/spots/ad.mxf"}},
        {"D:\\spots\\ad.mxf", "", {"D:\\spots\\ad.mxf"}},
        {"/srv/spots/east:west", "", {"/srv/spots/east:west"}},
        {"east:west/ad.mxf", "", {"east:west/ad.mxf"}},
        // No folder list: the stored path, even when its top folder holds ":".
        {"/srv/a:b/ad.mxf", "", {"/srv/a:b/ad.mxf"}},
        {"/srv/spots/a:b:c/ad.mxf", "", {"/srv/spots/a:b:c/ad.mxf"}},
        {"\\\\nas\\share\\a:b\\x.mxf", "", {"\\\\nas\\share\\a:b\\x.mxf"}},
        {"/srv/a:b/east/ad.mxf", "east", {"/srv/a:b/east/ad.mxf"}},
        {"/tmp/palvane_download_0123456789_ad.mxf",
         "east:west",
         {"/tmp/palvane_download_0123456789_ad.mxf"}},
        // One level: the component holding the last ":".
        {"/srv/spots/east/ad.mxf", "east", {"/srv/spots/east/ad.mxf"}},
        {"/srv/spots/east:west/ad.mxf",
         "east:west",
         {"/srv/spots/east/ad.mxf", "/srv/spots/west/ad.mxf"}},
        {"/srv/spots/a:b:c/ad.mxf",
         "other",
         {"/srv/spots/a/ad.mxf", "/srv/spots/b/ad.mxf", "/srv/spots/c/ad.mxf"}},
        {"D:\\spots\\a:b:c\\ad.mxf",
         "other",
         {"D:\\spots\\a\\ad.mxf", "D:\\spots\\b\\ad.mxf", "D:\\spots\\c\\ad.mxf"}},
        {"\\\\nas\\share\\a:b\\x.mxf",
         "other",
         {"\\\\nas\\share\\a\\x.mxf", "\\\\nas\\share\\b\\x.mxf"}},
        // Empty parts: the same rule as the destination list.
        {"/srv/spots/a::b/ad.mxf", "a::b", {"/srv/spots/a/ad.mxf"}},
        {"/srv/spots/a::b/ad.mxf", "other", {"/srv/spots/a/ad.mxf"}},
        {"/srv/spots/a:/ad.mxf", "a:", {"/srv/spots/a/ad.mxf"}},
        {"/srv/spots/:a/ad.mxf", ":a", {"/srv/spots/ad.mxf"}},
        {"/srv/spots/:a/ad.mxf", "other", {"/srv/spots/ad.mxf"}},
        // Several levels, stored as the web service sent them or with "/".
        {"/srv/spots/f\\f1:g\\g1:h\\h1\\h2/ad.mxf",
         "f\\f1:g\\g1:h\\h1\\h2",
         {"/srv/spots/f/f1/ad.mxf", "/srv/spots/g/g1/ad.mxf", "/srv/spots/h/h1/h2/ad.mxf"}},
        {"/srv/spots/f/f1:g/g1/ad.mxf",
         "f\\f1:g\\g1",
         {"/srv/spots/f/f1/ad.mxf", "/srv/spots/g/g1/ad.mxf"}},
        {"/srv/spots/a\\:b/ad.mxf", "a\\:b", {"/srv/spots/a/ad.mxf", "/srv/spots/b/ad.mxf"}},
        {"//nas/share/f\\f1:g/ad.mxf",
         "f\\f1:g",
         {"//nas/share/f/f1/ad.mxf", "//nas/share/g/ad.mxf"}},
        // A directory that changed after delivery no longer describes the path.
        {"/srv/spots/east:west/ad.mxf",
         "north\\n1",
         {"/srv/spots/east/ad.mxf", "/srv/spots/west/ad.mxf"}},
    };
    for (const Case& c : cases)
    {
        // The file name is set to match the paths, since the expansion depends on where the file
        // name sits in the stored path.
        pvDeliveryFile record;
        record.SetFileName("ad.mxf");
        record.SetFullPath(c.fullPath);
        record.SetDirectory(c.directory);
        EXPECT_EQ(c.paths, ToVector(record.GetFullPathArray()))
            << c.fullPath << " | " << c.directory;
    }
}

TEST(DeliveryFileViews, FullPathArrayMatchesTheCopiesTheDestinationListGives)
{
    // The copies a distribution makes: top folder, each destination folder, the file name.
    for (const wxString top : {"/srv/spots", "/srv/a:b"})
        for (const std::string directory : {"", "east", "east:west", "f\\f1:g\\g1:h", "a::b", ":a"})
        {
            pvDeliveryFile record;
            record.SetFileName("ad.mxf");
            record.SetDirectory(directory);
            // With no folder list the file goes into the top folder itself.
            record.SetFullPath(pvEnsureTrailingSlash(top) +
                               (directory.empty() ? wxString() : pvEnsureTrailingSlash(directory)) +
                               "ad.mxf");
            wxArrayString copies;
            // Each destination folder becomes one copy under the top folder. An empty list leaves
            // copies empty, which the fallback below handles.
            for (const wxString& folder : record.GetDirectoryArray())
            {
                copies.Add(pvEnsureTrailingSlash(pvEnsureTrailingSlash(top) + folder) + "ad.mxf");
            }
            if (copies.empty())
            {
                copies.Add(pvEnsureTrailingSlash(top) + "ad.mxf");
            }
            // Whatever directory is stored, the paths recovered from the full path must equal the
            // copies built from the folder list.
            EXPECT_EQ(ToVector(copies), ToVector(record.GetFullPathArray()))
                << top << " " << directory;
        }
}

TEST(DeliveryFileViews, EscapedUrl)
{
    pvDeliveryFile record;
    record.SetUrl("https://cdn.example.test/spots/my ad.mxf?sig=a%2Fb");
    // The space is escaped as %20, while the %2F already in the query stays as it was and is not
    // escaped a second time.
    EXPECT_EQ("https://cdn.example.test/spots/my%20ad.mxf?sig=a%2Fb", record.GetEscapedUrl());
}

TEST(DeliveryFileViews, HumanReadableValues)
{
    pvDeliveryFile record;
    record.SetDfid(1234);
    record.SetFullPath("/srv/spots/ad.mxf");
    record.SetTitle("50% off");
    record.SetFileUploadTime("2024-01-15T17:30:00.000Z");
    record.SetDownloadEndTime("yesterday");
    EXPECT_EQ("DFID 1234", record.GetHumanReadableValueString("dfid"));
    EXPECT_EQ("50% off", record.GetHumanReadableValueString("title"));
    EXPECT_EQ("", record.GetHumanReadableValueString("foo"));
    // A timestamp that parses is shown through pvTimeBareFormat and is no longer the raw text. One
    // that does not parse, such as "yesterday", is shown as stored.
    EXPECT_EQ(pvTimeBareFormat(wxString("2024-01-15T17:30:00.000Z")),
              record.GetHumanReadableValueString("file_upload_time"));
    EXPECT_NE("2024-01-15T17:30:00.000Z", record.GetHumanReadableValueString("file_upload_time"));
    EXPECT_EQ("yesterday", record.GetHumanReadableValueString("download_end_time"));

    // The local path is shown only once the file has reached its final destination. At CRC_OK,
    // unstarted or 0 it shows "".
    for (int32_t percent : {PV_PERCENT_CRC_OK, PV_PERCENT_UNSTARTED, 0})
    {
        record.SetPercentComplete(percent);
        EXPECT_EQ("", record.GetHumanReadableValueString("full_path")) << percent;
    }
    record.SetPercentComplete(PV_PERCENT_FINAL_DESTINATION);
    EXPECT_EQ("/srv/spots/ad.mxf", record.GetHumanReadableValueString("full_path"));

    // Below 1024 only bytes are shown, with thousands separators from 1,023 on. From 1024 a
    // one-decimal KB or MB figure leads: 17414816 / 1048576 = 16.6. A negative size shows "".
    const std::vector<std::pair<int64_t, std::string>> sizes = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1023, "1,023 bytes"},
        {1024, "1.0 KB (1,024 bytes)"},
        {1536, "1.5 KB (1,536 bytes)"},
        {1048576, "1.0 MB (1,048,576 bytes)"},
        {17414816, "16.6 MB (17,414,816 bytes)"},
        {-1, ""},
    };
    for (const auto& size : sizes)
    {
        record.SetFileSize(size.first);
        EXPECT_EQ(size.second, record.GetHumanReadableValueString("file_size").utf8_string());
    }
}

TEST(DeliveryFileViews, PropertyPairsAndText)
{
    const pvDeliveryFile fresh;
    wxArrayString properties;
    wxArrayString values;
    // A fresh record gives nine pairs, always in this order. The dfid value goes through its
    // human-readable form, "DFID 0".
    EXPECT_EQ(9u, fresh.GetPropertyValuePairs(properties, values));
    EXPECT_EQ(
        (std::vector<std::string>{"ISCI", "Title", "Advertiser", "TRT", "Palvane ID", "Local Path",
                                  "File Size", "Available Timestamp", "Local Timestamp"}),
        ToVector(properties));
    // Each pair becomes "Label: value" joined by newlines, with no newline after the last.
    EXPECT_EQ("ISCI: \nTitle: \nAdvertiser: \nTRT: \nPalvane ID: DFID 0\nLocal Path: \n"
              "File Size: 0 bytes\nAvailable Timestamp: \nLocal Timestamp: ",
              fresh.GetPropertiesValuesText());

    pvDeliveryFile failed;
    failed.SetError(true);
    failed.SetErrorMessage("line 1\nline 2");
    wxArrayString p2;
    wxArrayString v2;
    // A record with its error flag set adds "Error Message" as a tenth pair, and a multi-line
    // message is kept as it is.
    EXPECT_EQ(10u, failed.GetPropertyValuePairs(p2, v2));
    EXPECT_EQ("Error Message", p2.Last());
    EXPECT_EQ("line 1\nline 2", v2.Last());
    EXPECT_TRUE(failed.GetPropertiesValuesText().EndsWith("\nError Message: line 1\nline 2"));
}

TEST(DeliveryFileViews, Dumps)
{
    pvDeliveryFile record;
    record.SetDfid(1234);
    record.SetFileName("ad.mxf");
    record.SetCrc(4294967295u);
    const wxString dump = record.Format();
    // Passing '\0' as the escape character turns escaping off, so every newline splits.
    const wxArrayString lines = wxSplit(dump, '\n', '\0');
    // 26 lines: an empty first line, the "p = " address line, and one line per key. No trailing
    // newline, which would make a 27th line.
    ASSERT_EQ(26u, lines.size());
    EXPECT_EQ("", lines[0]);
    EXPECT_EQ(wxString::Format("p = %p", static_cast<const void*>(&record)), lines[1]);
    for (size_t i = 0; i < kKeys.size(); ++i)
    {
        EXPECT_TRUE(lines[i + 2].StartsWith(kKeys[i] + ": ")) << lines[i + 2];
    }
    EXPECT_EQ("dfid: 1234", lines[2]);
    EXPECT_EQ("file_name: ad.mxf", lines[3]);
    // lines[22] is key index 20 (crc), printed unsigned.
    EXPECT_EQ("crc: 4294967295", lines[22]);
    EXPECT_EQ("last_modified: ", lines[25]);

    pvDeliveryFile other;
    other.SetDfid(5);
    const wxArrayString two =
        wxSplit(pvDeliveryFile::FormatTwoObjects(record, "db", other, "server"), '\n', '\0');
    // Header plus one line per key gives 25 lines. Each key line is "key:" with no space, then the
    // two values separated by ", ".
    ASSERT_EQ(25u, two.size());
    EXPECT_EQ("db, server", two[0]);
    EXPECT_EQ("dfid:1234, 5", two[1]);
    EXPECT_EQ("file_name:ad.mxf, ", two[2]);

    pvArrayDeliveryFile array;
    // An empty array gives only the header line.
    EXPECT_EQ("pvArrayDeliveryFile::Format\n", array.Format());
    array.Add(record);
    array.Add(other);
    const wxString listing = array.Format();
    // Each item starts with "\n-- pvArrayDeliveryFile item i --\n" followed by that item's own
    // Format, which begins with its empty line.
    EXPECT_TRUE(listing.StartsWith("pvArrayDeliveryFile::Format\n\n-- pvArrayDeliveryFile item 0 "
                                   "--\n\np = "));
    EXPECT_NE(wxNOT_FOUND, listing.Find("\n-- pvArrayDeliveryFile item 1 --\n\np = "));
    EXPECT_TRUE(listing.EndsWith(array[1].Format()));
}

TEST(DeliveryFileViews, DestinationPathsNeedAnAbsoluteTopFolder)
{
    struct Case
    {
        std::string top;
        std::string directory;
        int result;
        std::vector<std::string> copies;
        std::string recorded;
        std::string err;
    };
    // The top folder must be an absolute POSIX path or a UNC share. A drive-letter path is refused
    // here. A top that resolves to "/" after "." and ".." is refused, while "/srv/../spots" still
    // names a folder below the root. The recorded path keeps the whole folder list with
    // backslashes turned into "/". The copies give one path per folder.
    const std::vector<Case> cases = {
        {"/srv/spots", "", pvOK, {"/srv/spots/ad.mxf"}, "/srv/spots/ad.mxf", ""},
        {"/srv/spots/",
         "news:promo",
         pvOK,
         {"/srv/spots/news/ad.mxf", "/srv/spots/promo/ad.mxf"},
         "/srv/spots/news:promo/ad.mxf",
         ""},
        {"/srv/spots", "a::b", pvOK, {"/srv/spots/a/ad.mxf"}, "/srv/spots/a::b/ad.mxf", ""},
        {"/srv/spots",
         "f\\f1:g",
         pvOK,
         {"/srv/spots/f/f1/ad.mxf", "/srv/spots/g/ad.mxf"},
         "/srv/spots/f/f1:g/ad.mxf",
         ""},
        {"\\\\nas\\share",
         "east",
         pvOK,
         {"\\\\nas\\share/east/ad.mxf"},
         "\\\\nas\\share/east/ad.mxf",
         ""},
        {"", "east", pvERROR, {}, "", "Setting for top folder is empty."},
        {"spots", "east", pvERROR, {}, "", "Top folder is not an absolute path: \"spots\""},
        {"D:\\spots", "", pvERROR, {}, "", "Top folder is not an absolute path: \"D:\\spots\""},
        {"/", "east", pvERROR, {}, "", "Top folder \"/\" is the root folder"},
        {"/.", "etc", pvERROR, {}, "", "Top folder \"/.\" is the root folder"},
        {"/srv/../", "etc", pvERROR, {}, "", "Top folder \"/srv/../\" is the root folder"},
        {"/../..", "", pvERROR, {}, "", "Top folder \"/../..\" is the root folder"},
        {"//", "etc", pvERROR, {}, "", "Top folder \"//\" names no server and share"},
        {"\\\\nas", "", pvERROR, {}, "", "Top folder \"\\\\nas\" names no server and share"},
        {"/srv/../spots", "", pvOK, {"/srv/../spots/ad.mxf"}, "/srv/../spots/ad.mxf", ""},
        {"/srv/spots",
         "../etc",
         pvERROR,
         {},
         "",
         "Unsafe delivery_file fields for dfid 7: directory \"../etc\" holds a \"..\" part"},
    };
    for (const Case& c : cases)
    {
        pvDeliveryFile record;
        record.SetDfid(7);
        record.SetFileName("ad.mxf");
        record.SetDirectory(c.directory);
        wxArrayString copies;
        // Both outputs start stale. Every case expects them replaced, including the failing ones,
        // which leave copies empty and recorded "".
        copies.Add("stale");
        wxString recorded = "stale";
        wxString err;
        EXPECT_EQ(c.result, record.GetDestinationPaths(c.top, copies, recorded, err))
            << c.top << " | " << c.directory;
        EXPECT_EQ(c.copies, ToVector(copies)) << c.top << " | " << c.directory;
        EXPECT_EQ(c.recorded, recorded.utf8_string()) << c.top;
        EXPECT_EQ(c.err, err.utf8_string()) << c.top;
    }
}

TEST(DeliveryFileRecord, FieldNumbersGiveWhatTheKeysGive)
{
    pvDeliveryFile record = MakeFilled();
    // The extremes check that GetNumberAt is wide enough to give crc unsigned and file_size as
    // INT64_MIN.
    record.SetCrc(4294967295u);
    record.SetFileSize(INT64_MIN);
    record.SetPercentComplete(PV_PERCENT_UNSTARTED);
    // For every index, KeyAt and KeyIndex must be inverses, and the index-based getters must match
    // the key-based ones. A text field gives a number of 0, and a number field gives empty text.
    for (int i = 0; i < pvDeliveryFile::KEY_COUNT; ++i)
    {
        const wxString key = pvDeliveryFile::KeyAt(i);
        EXPECT_EQ(i, pvDeliveryFile::KeyIndex(key)) << key;
        EXPECT_EQ(record.ValueType(key), pvDeliveryFile::ValueTypeAt(i)) << key;
        EXPECT_EQ(record.GetValueString(key), record.GetValueStringAt(i)) << key;
        if (pvDeliveryFile::ValueTypeAt(i) == pv_delivery_file_text)
        {
            EXPECT_EQ(record.GetValueString(key), record.GetTextAt(i)) << key;
            EXPECT_EQ(0, record.GetNumberAt(i)) << key;
        }
        else
        {
            EXPECT_EQ(record.GetValueString(key),
                      wxString::Format("%lld", static_cast<long long>(record.GetNumberAt(i))))
                << key;
            EXPECT_TRUE(record.GetTextAt(i).empty()) << key;
        }
    }
    EXPECT_EQ("4294967295", record.GetCrcString());
    EXPECT_EQ("-9223372036854775808", record.GetValueString("file_size"));
    EXPECT_EQ("-1", record.GetPercentCompleteString());
    EXPECT_EQ(-1, pvDeliveryFile::KeyIndex("foo"));
    // A prefix of a key does not match, and an index one past the end gives an empty key, type
    // none and pvERROR on set.
    EXPECT_EQ(-1, pvDeliveryFile::KeyIndex("dfi"));
    EXPECT_EQ(wxString(), pvDeliveryFile::KeyAt(pvDeliveryFile::KEY_COUNT));
    EXPECT_EQ(pv_delivery_file_none, pvDeliveryFile::ValueTypeAt(-1));
    EXPECT_EQ(pvERROR, record.SetFromKeyValueAt(pvDeliveryFile::KEY_COUNT, "1"));
}

// A record that lives on takes a changed text into its own memory: the record it takes it from
// (made from an index read and freed right after) keeps its own, and nothing of it stays with
// the record.
TEST(DeliveryFileRecord, TakenTextsStayInTheRecordsOwnMemory)
{
    // The mask below uses one bit per key index, bit i for the key at KeyIndex i. With 1u as the
    // base, indexes must stay below 32.
    pvDeliveryFile record = MakeFilled();
    record.SetLastModified("2024-03-18T17:40:09.311Z");
    const int stamp = pvDeliveryFile::KeyIndex("last_modified");
    const int percent = pvDeliveryFile::KeyIndex("percent_complete");
    // The address of the record's own text storage for last_modified, read before the take.
    const wxChar* own = record.GetTextAt(stamp).wx_str();
    pvDeliveryFile changed(record);
    changed.SetLastModified("2024-03-19T08:00:00.000Z");
    changed.SetPercentComplete(57);

    // Only the masked fields are taken, and the call returns true because they differ.
    EXPECT_TRUE(record.TakeFields(changed, (1u << stamp) | (1u << percent)));
    EXPECT_EQ(record.GetLastModified(), "2024-03-19T08:00:00.000Z");
    EXPECT_EQ(record.GetPercentComplete(), 57);
    // The taken text sits at the same address as before, in storage the record already owned.
    EXPECT_EQ(record.GetTextAt(stamp).wx_str(), own);
    EXPECT_EQ(changed.GetLastModified(), "2024-03-19T08:00:00.000Z");
    // A second take of equal values changes nothing and returns false.
    EXPECT_FALSE(record.TakeFields(changed, (1u << stamp) | (1u << percent)));
}
