/*
 * Exercises pvJsonValue and the code that reads and writes it: exact 64-bit integers and
 * conversions checked against their range, member order, references that survive growth, tolerant
 * parsing and the error report pvJsonParse appends, the nesting cap, and the streaming pieces
 * pvJsonStyledWriter, pvJsonParseMemberText and pvJsonCheckListMembers. ParseOk parses text that
 * must succeed and returns the value; Joined flattens member names with a comma after each one.
 * Several tests hold two entry points to the same result on the same input: the styled writer
 * against ToStyledString, member text against pvJsonParse of its text form, and UTF-8 against wide
 * parsing.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/Common.h"
#include "utilities/Utils.h"
#include "utilities/json.h"

#include "support/TestSupport.h"

namespace
{

pvJsonValue ParseOk(const wxString& text)
{
    pvJsonValue value;
    wxString error;
    // EXPECT rather than ASSERT, so on failure the test goes on with whatever value holds.
    EXPECT_EQ(pvJsonParse(text, value, error), pvOK) << error;
    return value;
}

wxString Joined(const wxArrayString& names)
{
    wxString out;
    for (const wxString& n : names)
    {
        // Every name gets a trailing comma, so three names give "z,a,m,".
        out += n + ",";
    }
    return out;
}

} // namespace

TEST(JsonTest, SixtyFourBitExtremesStayExact)
{
    const pvJsonValue array = ParseOk("[42, 8589934592, 9223372036854775807, -9223372036854775808, "
                                      "18446744073709551615, -1]");
    struct Case
    {
        const char* text;
        const char* type;
    };
    // Each number takes the smallest kind that holds it. 42 and -1 stay INT; 8589934592 (2^33) and
    // both int64 limits need INT64; only UINT64 holds 18446744073709551615.
    const Case cases[] = {
        {"42", "wxJSONTYPE_INT"},
        {"8589934592", "wxJSONTYPE_INT64"},
        {"9223372036854775807", "wxJSONTYPE_INT64"},
        {"-9223372036854775808", "wxJSONTYPE_INT64"},
        {"18446744073709551615", "wxJSONTYPE_UINT64"},
        {"-1", "wxJSONTYPE_INT"},
    };
    ASSERT_EQ(array.Size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        EXPECT_EQ(array.ItemAt(i).AsString(), cases[i].text) << i;
        EXPECT_EQ(GetJsonTypeString(array.ItemAt(i)), cases[i].type) << i;
    }
    int64_t i64 = 0;
    uint64_t u64 = 0;
    EXPECT_TRUE(array.ItemAt(2).AsInt64(i64));
    EXPECT_EQ(i64, std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(array.ItemAt(3).AsInt64(i64));
    EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
    EXPECT_TRUE(array.ItemAt(4).AsUInt64(u64));
    EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(array.ToCompactString(), "[42,8589934592,9223372036854775807,-9223372036854775808,"
                                       "18446744073709551615,-1]");

    pvJsonValue built = pvJsonValue::Array();
    built.Append(std::numeric_limits<int64_t>::min());
    built.Append(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(built.ToCompactString(), "[-9223372036854775808,18446744073709551615]");
    // A round trip through compact text gives an equal value.
    EXPECT_EQ(built, ParseOk(built.ToCompactString()));
}

TEST(JsonTest, ConversionsKeepToTheirRange)
{
    const pvJsonValue v = ParseOk("[8589934592, -1, 18446744073709551615, 2.0, true, \"7\"]");
    int32_t i32 = 99;
    int64_t i64 = 99;
    uint64_t u64 = 99;
    double d = 0;
    bool b = false;
    // 2^33 does not fit int32, -1 is not unsigned, and the uint64 maximum does not fit int64. Each
    // refusal leaves its output at 99, as checked below.
    EXPECT_FALSE(v.ItemAt(0).AsInt32(i32));
    EXPECT_FALSE(v.ItemAt(1).AsUInt64(u64));
    EXPECT_FALSE(v.ItemAt(2).AsInt64(i64));
    EXPECT_FALSE(v.ItemAt(3).AsInt64(i64)); // a double never becomes an integer
    EXPECT_FALSE(v.ItemAt(5).AsInt32(i32)); // nor does a string
    EXPECT_EQ(i32, 99);
    EXPECT_EQ(i64, 99);
    EXPECT_EQ(u64, 99u);
    EXPECT_TRUE(v.ItemAt(1).AsInt32(i32));
    EXPECT_EQ(i32, -1);
    EXPECT_TRUE(v.ItemAt(0).AsDouble(d));
    EXPECT_EQ(d, 8589934592.0);
    EXPECT_TRUE(v.ItemAt(4).AsBool(b));
    EXPECT_TRUE(b);

    // An int and a double of equal value differ. int64 and uint64 compare by value, so 5 equals 5,
    // while -1 differs from the uint64 maximum.
    EXPECT_NE(pvJsonValue(1), pvJsonValue(1.0));
    EXPECT_EQ(pvJsonValue(int64_t{5}), pvJsonValue(uint64_t{5}));
    EXPECT_NE(pvJsonValue(int64_t{-1}), pvJsonValue(std::numeric_limits<uint64_t>::max()));
    // Object equality ignores member order.
    EXPECT_EQ(ParseOk("{\"a\":1,\"b\":[2]}"), ParseOk("{\"b\":[2],\"a\":1}"));
}

TEST(JsonTest, AsStringByType)
{
    struct Case
    {
        pvJsonValue value;
        const char* type;
        wxString text;
    };
    const Case cases[] = {
        {pvJsonValue(), "wxJSONTYPE_INVALID", ""},
        {pvJsonValue::Null(), "wxJSONTYPE_NULL", "null"},
        {pvJsonValue(true), "wxJSONTYPE_BOOL", "true"},
        {pvJsonValue(false), "wxJSONTYPE_BOOL", "false"},
        {pvJsonValue(-7), "wxJSONTYPE_INT", "-7"},
        {pvJsonValue(1.5), "wxJSONTYPE_DOUBLE", "1.5"},
        {pvJsonValue(1.0), "wxJSONTYPE_DOUBLE", "1"},
        {pvJsonValue(2344999545.0), "wxJSONTYPE_DOUBLE", "2344999545"},
        {pvJsonValue(1e20), "wxJSONTYPE_DOUBLE", "1e+20"},
        {pvJsonValue(1.0 / 3), "wxJSONTYPE_DOUBLE", "0.3333333333"},
        {pvJsonValue(wxString::FromUTF8("caf\xC3\xA9")), "wxJSONTYPE_STRING",
         wxString::FromUTF8("caf\xC3\xA9")},
        {pvJsonValue(""), "wxJSONTYPE_STRING", ""},
        {ParseOk("{\"a\":1,\"b\":{}}"), "wxJSONTYPE_OBJECT", "{2}"},
        {ParseOk("[1,2,[3]]"), "wxJSONTYPE_ARRAY", "[3]"},
        {pvJsonValue::Array(), "wxJSONTYPE_ARRAY", "[0]"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(GetJsonTypeString(c.value), c.type) << c.text;
        EXPECT_EQ(c.value.AsString(), c.text) << c.type;
    }
}

TEST(JsonTest, MembersKeepTheirOrder)
{
    const pvJsonValue read = ParseOk("{\"z\":1,\"a\":2,\"m\":3,\"a\":4}");
    EXPECT_EQ(Joined(read.GetMemberNames()), "z,a,m,"); // a repeated key: last value, first place
    EXPECT_EQ(read.ToCompactString(), "{\"z\":1,\"a\":4,\"m\":3}");

    pvJsonValue built;
    built["b"] = 1;
    built["a"] = 2;
    built["c"] = 3;
    built["b"] = 4;
    // RemoveMember returns true only when the member was there; adding "a" again places it last.
    EXPECT_TRUE(built.RemoveMember("a"));
    EXPECT_FALSE(built.RemoveMember("a"));
    built["a"] = 5;
    EXPECT_EQ(Joined(built.GetMemberNames()), "b,c,a,");
    EXPECT_EQ(built.ToCompactString(), "{\"b\":4,\"c\":3,\"a\":5}");
}

TEST(JsonTest, ForEachMemberVisitsInOrderAndStops)
{
    const pvJsonValue read = ParseOk("{\"z\":1,\"a\":\"x\",\"m\":[3],\"a\":4}");
    wxString seen;
    EXPECT_TRUE(read.ForEachMember(
        [&](const wxString& key, const pvJsonValue& value)
        {
            seen += key + "=" + value.AsString() + ",";
            return true;
        }));
    // "m=[1]": an array's AsString is its element count.
    EXPECT_EQ(seen, "z=1,a=4,m=[1],");

    seen.clear();
    EXPECT_FALSE(read.ForEachMember(
        [&](const wxString& key, const pvJsonValue&)
        {
            seen += key + ",";
            // Returning false at "a" stops the visit, and ForEachMember then returns false; "m" is
            // never seen.
            return key != "a";
        }));
    EXPECT_EQ(seen, "z,a,");

    for (const pvJsonValue& other : {ParseOk("[1,2]"), pvJsonValue(), pvJsonValue(7)})
    {
        // Arrays, invalid values and numbers have no members, so the callback is never called and
        // the result is true.
        EXPECT_TRUE(other.ForEachMember([](const wxString&, const pvJsonValue&) { return false; }));
    }
}

TEST(JsonTest, ReferencesSurviveGrowthAndAliasing)
{
    pvJsonValue v;
    pvJsonValue& first = v["first"];
    // Indexing element 0 of the missing "list" creates it as an array with one element. Both
    // references are taken before 100 inserts into the same object and array.
    pvJsonValue& element = v["list"][size_t{0}];
    for (int i = 0; i < 100; ++i)
    {
        v["k" + std::to_string(i)] = i;
        v["list"].Append(i);
    }
    first = "set later";
    element = true;
    // Writes through the early references land in the values the container holds after growing.
    EXPECT_EQ(v.Item("first").AsString(), "set later");
    EXPECT_EQ(v.Item("list").ItemAt(0).AsString(), "true");

    v["self"] = v; // the copy already holds the new member, as null
    EXPECT_EQ(v.Item("self").Item("first").AsString(), "set later");
    EXPECT_TRUE(v.Item("self").Item("self").IsNull());
    // Assigning a member of v to v itself.
    v = v["self"];
    // 103 members: first, list, k0 to k99, and the self that was null in the copy.
    EXPECT_EQ(v.Size(), 103u); // first, list, k0..k99 and the null self
    v = std::move(v["list"]);
    // 101 elements: the one indexed at the start plus the 100 appended.
    EXPECT_EQ(v.Size(), 101u);
}

TEST(JsonTest, TolerantReading)
{
    struct Case
    {
        const char* text;
        const char* compact;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", "{\"a\":1}"},
        {"{\"a\":1} and then [anything", "{\"a\":1}"},
        {"// leading comment\n[1, /* inner */ 2]", "[1,2]"},
        {"x = {\"a\": {\"b\": []}}", "{\"a\":{\"b\":[]}}"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ParseOk(c.text).ToCompactString(), c.compact) << c.text;
    }
}

TEST(JsonTest, ParseReportIsAppended)
{
    // A failure appends to the error text rather than replacing it, and leaves the value invalid.
    pvJsonValue value = 5;
    wxString error = "before|";
    EXPECT_EQ(pvJsonParse("hello", value, error), pvERROR);
    EXPECT_EQ(error, "before|1 JSON error(s):\nno start of an object or array was found\n"
                     "\n\nOriginal JSON:\nhello");
    EXPECT_FALSE(value.IsValid());

    error = "kept";
    EXPECT_EQ(pvJsonParse("{\"a\": [1, 2]}", value, error), pvOK);
    EXPECT_EQ(error, "kept");

    error.clear();
    EXPECT_EQ(pvJsonParse("junk\n{\"a\": }", value, error), pvERROR);
    EXPECT_TRUE(error.StartsWith("1 JSON error(s):\nline 2, column 7: syntax error")) << error;
    EXPECT_TRUE(error.EndsWith("\n\n\nOriginal JSON:\njunk\n{\"a\": }")) << error;
}

// A reply of megabytes that is no JSON makes an error text of a few hundred characters: the
// text is cited cut, and so is a reader error that quotes a long token.
TEST(JsonTest, ParseReportOfALongTextIsCut)
{
    const std::string garbage(5 * 1024 * 1024, 'g');
    const std::string unterminated = "{\"a\": \"" + std::string(5 * 1024 * 1024, 's');
    for (const std::string& text : {garbage, unterminated})
    {
        pvJsonValue value;
        wxString wideError, utf8Error;
        // The wide and UTF-8 entry points give the same shortened report.
        EXPECT_EQ(pvJsonParse(wxString::FromUTF8(text), value, wideError), pvERROR);
        EXPECT_EQ(pvJsonParseUtf8(text, value, utf8Error), pvERROR);
        EXPECT_EQ(wideError, utf8Error);
        EXPECT_LT(utf8Error.length(), 2u * 1024u) << utf8Error.Left(3000);
        // The cited text ends with its full size: "... (5242880 bytes)" for the garbage, 5242887
        // for the unterminated string with its 7-byte prefix.
        EXPECT_TRUE(utf8Error.EndsWith(wxString::Format("... (%zu bytes)", text.size())))
            << utf8Error.Right(100);
    }

    pvJsonValue value = 5;
    wxString error;
    // A byte that is not UTF-8 fails the UTF-8 parse; the cited text shows U+FFFD in its place.
    EXPECT_EQ(pvJsonParseUtf8("{\"a\": \"\xFF\"}", value, error), pvERROR);
    EXPECT_EQ(error, wxString(L"1 JSON error(s):\nthe text is not UTF-8\n\n\nOriginal JSON:\n"
                              L"{\"a\": \"\xFFFD\"}"));
    EXPECT_FALSE(value.IsValid());
    EXPECT_EQ(pvJsonParseUtf8("{\"a\": [1, 2]}", value, error), pvOK);
    EXPECT_EQ(value.ToCompactString(), "{\"a\":[1,2]}");
}

TEST(JsonTest, TruthAndEmptiness)
{
    struct Case
    {
        pvJsonValue value;
        bool isTrue;
        bool isEmpty;
    };
    // "True" counts as true, while " true" with a space, 1 and "1" do not; IsFalse is always the
    // opposite. Null, invalid, "" and "null" with surrounding whitespace in any case count as
    // empty; "0" does not.
    const Case cases[] = {
        {pvJsonValue::Null(), false, true},   {pvJsonValue(), false, true},
        {pvJsonValue(" null "), false, true}, {pvJsonValue("\tNULL\n"), false, true},
        {pvJsonValue(""), false, true},       {pvJsonValue("0"), false, false},
        {pvJsonValue(true), true, false},     {pvJsonValue("True"), true, false},
        {pvJsonValue(" true"), false, false}, {pvJsonValue(1), false, false},
        {pvJsonValue("1"), false, false},     {pvJsonValue(false), false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(pvJsonValueIsTrue(c.value), c.isTrue) << c.value.ToCompactString();
        EXPECT_EQ(pvJsonValueIsFalse(c.value), !c.isTrue) << c.value.ToCompactString();
        EXPECT_EQ(pvJsonValueIsEmptyString(c.value), c.isEmpty) << c.value.ToCompactString();
    }
    EXPECT_TRUE(pvJsonValueIsEmptyString(wxString()));
    // The text form accepts "Null" without regard to case.
    EXPECT_TRUE(pvJsonValueIsEmptyString(wxString("Null")));
    EXPECT_FALSE(pvJsonValueIsEmptyString(wxString(" null "))); // the text form does not trim
}

TEST(JsonTest, StyledAndCompactWriters)
{
    pvJsonValue v;
    v["client_request"] = "pull";
    v["nested"]["list"].Append(1);
    v["nested"]["list"].Append(wxString::FromUTF8("\xC3\xA9\"/"));
    v["nested"]["empty"] = pvJsonValue::Object();
    v["none"] = pvJsonValue();
    v["array"] = pvJsonValue::Array();
    // Styled output indents three spaces per level, puts ": " after each key, writes empty
    // containers as {} and [], the invalid value as null, and é and / unescaped.
    EXPECT_EQ(v.ToStyledString(), wxString::FromUTF8("{\n"
                                                     "   \"client_request\": \"pull\",\n"
                                                     "   \"nested\": {\n"
                                                     "      \"list\": [\n"
                                                     "         1,\n"
                                                     "         \"\xC3\xA9\\\"/\"\n"
                                                     "      ],\n"
                                                     "      \"empty\": {}\n"
                                                     "   },\n"
                                                     "   \"none\": null,\n"
                                                     "   \"array\": []\n"
                                                     "}"));
    EXPECT_EQ(v.ToCompactString(),
              wxString::FromUTF8("{\"client_request\":\"pull\",\"nested\":{\"list\":[1,"
                                 "\"\xC3\xA9\\\"/\"],\"empty\":{}},\"none\":null,\"array\":[]}"));
    // An invalid value on its own is styled as null.
    EXPECT_EQ(pvJsonValue().ToStyledString(), "null");
    EXPECT_EQ(ParseOk(v.ToStyledString()).ToCompactString(), v.ToCompactString());
}

TEST(JsonTest, ArrayInsideAStringReadsInTwoSteps)
{
    const pvJsonValue reply =
        ParseOk("{\"response\":\"ok\",\"look_back_days\":7,"
                "\"delivery_files\":\"[{\\\"dfid\\\":42,\\\"title\\\":\\\"A\\\"},"
                "{\\\"dfid\\\":\\\"43\\\",\\\"is_deleted\\\":null}]\"}");
    // delivery_files holds JSON as a string, so a second parse is needed to read the list.
    ASSERT_TRUE(reply.Item("delivery_files").IsString());
    int32_t days = 0;
    EXPECT_TRUE(reply.Item("look_back_days").AsInt32(days));
    EXPECT_EQ(days, 7);

    const pvJsonValue files = ParseOk(reply.Item("delivery_files").AsString());
    ASSERT_EQ(GetJsonTypeString(files), "wxJSONTYPE_ARRAY");
    ASSERT_EQ(files.Size(), 2u);
    // The number 42 and the string "43" both read as text; a null reads as "null".
    EXPECT_EQ(files.ItemAt(0).Item("dfid").AsString(), "42");
    EXPECT_EQ(files.ItemAt(0).Item("title").AsString(), "A");
    EXPECT_EQ(files.ItemAt(1).Item("dfid").AsString(), "43");
    EXPECT_EQ(files.ItemAt(1).Item("is_deleted").AsString(), "null");
}

TEST(JsonTest, InvalidIsNotNull)
{
    const pvJsonValue v = ParseOk("{\"a\":null}");
    EXPECT_TRUE(v.Item("a").IsNull());
    EXPECT_TRUE(v.Item("a").IsValid());
    // A missing member is invalid, which is not the same as null.
    EXPECT_FALSE(v.Item("b").IsValid());
    EXPECT_FALSE(v.Item("b").IsNull());
    EXPECT_FALSE(v.ItemAt(0).IsValid()); // an object has no elements
    EXPECT_FALSE(v.Item("a").Item("x").IsValid());
    EXPECT_NE(pvJsonValue(), pvJsonValue::Null());
    EXPECT_EQ(pvJsonValue(), pvJsonValue());
    EXPECT_FALSE(v.HasMember("b")); // reading never adds
    EXPECT_EQ(v.Size(), 1u);
}

TEST(JsonTest, HostileInputNeverThrows)
{
    // Bytes that are not UTF-8 in a string built by the program.
    const pvJsonValue bad("\xFF"
                          "a\xC3");
    // Each invalid byte becomes U+FFFD, both when read back and when written.
    EXPECT_EQ(bad.AsString(), wxString(L"\xFFFD"
                                       L"a\xFFFD"));
    EXPECT_EQ(bad.ToCompactString(), wxString(L"\"\xFFFD"
                                              L"a\xFFFD\""));

    // A lone surrogate in the text, raw and escaped.
    wxString raw = "{\"s\":\"x\"}";
    // Index 6 is the x between the quotes.
    raw[6] = wxUniChar(0xD800);
    EXPECT_EQ(ParseOk(raw).Item("s").AsString(), wxString(L"\xFFFD"));
    pvJsonValue value;
    wxString error;
    // An escaped lone surrogate is an error, while a raw one (above) is replaced.
    EXPECT_EQ(pvJsonParse("{\"s\":\"\\ud800\"}", value, error), pvERROR);

    // Deep nesting: open only, balanced beyond the cap, and exactly at the cap.
    const std::string deep(100000, '[');
    for (const std::string& text : {deep, deep + std::string(100000, ']')})
    {
        pvJsonReader reader;
        // Parse returns the error count: exactly one, whether the brackets are only opened or also
        // closed.
        EXPECT_EQ(reader.Parse(text, value), 1u);
    }
    pvJsonReader reader;
    reader.Parse(deep + std::string(100000, ']'), value);
    EXPECT_EQ(reader.GetErrors()[0], "objects and arrays nested deeper than 512 levels");
    const std::string atCap =
        std::string(PV_JSON_MAX_DEPTH, '[') + std::string(PV_JSON_MAX_DEPTH, ']');
    const pvJsonValue capped = ParseOk(atCap);
    EXPECT_EQ(capped.ToCompactString(), atCap);
    EXPECT_EQ(pvJsonValue(capped), capped);
}

// A list that arrives as JSON text inside a member is read in place; what is no text reads as
// pvJsonParse of its text form would.
TEST(JsonParseMemberText, ReadsTheTextAMemberHolds)
{
    pvJsonValue reply;
    wxString err;
    // "list" holds JSON text, "number" is a number, and "broken" holds text that stops mid-array.
    ASSERT_EQ(pvJsonParse(wxString::FromUTF8("{\"list\": \"[{\\\"dfid\\\": 7, \\\"name\\\": "
                                             "\\\"é\\\"}]\", \"number\": 5, \"broken\": \"[1,\"}"),
                          reply, err),
              pvOK)
        << err;
    pvJsonValue list;
    ASSERT_EQ(pvJsonParseMemberText(reply, "list", list, err), pvOK) << err;
    ASSERT_TRUE(list.IsArray());
    EXPECT_EQ(list.ItemAt(0).Item("dfid").AsString(), "7");
    EXPECT_EQ(list.ItemAt(0).Item("name").AsString(), wxString::FromUTF8("é"));

    for (const char* key : {"missing", "number", "broken"})
    {
        pvJsonValue fromMember, fromText;
        wxString memberErr, textErr;
        const pvJsonValue member = reply.Item(key);
        const int expected =
            pvJsonParse(member.IsValid() ? member.AsString() : wxString("null"), fromText, textErr);
        EXPECT_EQ(pvJsonParseMemberText(reply, key, fromMember, memberErr), expected) << key;
        EXPECT_EQ(expected, pvERROR) << key;
        EXPECT_EQ(memberErr, textErr) << key;
    }
}

// The styled writer gives the bytes ToStyledString gives for the same value: nested containers,
// empty ones, and strings with every kind of character the escapes treat differently.
TEST(JsonStyledWriter, WritesTheBytesOfTheStyledValue)
{
    // Each text takes a different path through the escapes. The explicit length 12 keeps the zero
    // inside the string.
    const wxString texts[] = {
        "",
        "plain / text",
        "quote \" backslash \\ tab\t line\n return\r feed\f back\b",
        wxString::FromUTF8("control \x01\x1f delete \x7f"),
        wxString(L"nul \u0000 inside", 12),
        wxString::FromUTF8("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac"),
        wxString(L"lone \xD800 surrogate"),
    };
    pvJsonValue value = pvJsonValue::Object();
    std::string body;
    // The writer appends to body as the calls come. Each call is mirrored in value, so the two
    // must produce identical bytes at the end.
    pvJsonStyledWriter writer(body);
    writer.BeginObject();
    writer.Key("first");
    writer.String("one");
    value["first"] = "one";
    writer.Key("rows");
    writer.BeginArray();
    pvJsonValue& rows = value["rows"];
    rows = pvJsonValue::Array();
    for (const wxString& text : texts)
    {
        writer.BeginObject();
        pvJsonValue& row = rows.Append(pvJsonValue::Object());
        writer.Key("text");
        writer.String(text);
        row["text"] = text;
        // Stored texts end at their first zero byte: the bytes of the rest.
        const std::string utf8 = text.utf8_string().c_str();
        writer.Key("bytes");
        writer.StringUtf8(utf8.data(), utf8.size());
        // pvFromUtf8Lenient converts the same bytes that StringUtf8 is given.
        row["bytes"] = pvFromUtf8Lenient(utf8.data(), utf8.size());
        writer.Key("empty");
        writer.BeginArray();
        writer.EndArray();
        row["empty"] = pvJsonValue::Array();
        writer.Key("nested");
        writer.BeginArray();
        writer.BeginObject();
        writer.EndObject();
        writer.String(text);
        writer.EndArray();
        pvJsonValue& nested = row["nested"];
        nested.Append(pvJsonValue::Object());
        nested.Append(text);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("last");
    writer.String("end");
    value["last"] = "end";
    writer.EndObject();
    EXPECT_EQ(body, value.ToStyledString().utf8_string());

    // Bytes that are not UTF-8 are read as the lenient reader reads them.
    const std::string bad = "bad \xff\xfe\xc3 bytes \xed\xa0\x80 end";
    std::string written;
    pvJsonStyledWriter lenient(written);
    lenient.StringUtf8(bad.data(), bad.size());
    EXPECT_EQ(
        written,
        pvJsonValue(pvFromUtf8Lenient(bad.data(), bad.size())).ToStyledString().utf8_string());
}

// A list inside a member's text is handed over element by element, each as it is read; a
// refusing sink ends the reading, and a text broken after some elements is still an error.
TEST(JsonParseMemberText, HandsTheElementsOfAListOverOneByOne)
{
    pvJsonValue reply;
    wxString err;
    ASSERT_EQ(pvJsonParse("{\"list\": \"[{\\\"a\\\": [1, 2]}, 3, \\\"x\\\", [4]]\", \"object\": "
                          "\"{\\\"a\\\": 1}\", \"broken\": \"[1, 2, \", \"number\": 5}",
                          reply, err),
              pvOK)
        << err;
    std::vector<std::string> seen;
    // Records each element in compact form; returning true asks for the next one.
    const auto collect = [&](pvJsonValue& element)
    {
        seen.push_back(pvtest::U(element.ToCompactString()));
        return true;
    };
    pvJsonValue list;
    ASSERT_EQ(pvJsonParseMemberText(reply, "list", list, err, nullptr, collect), pvOK) << err;
    EXPECT_EQ(seen, (std::vector<std::string>{"{\"a\":[1,2]}", "3", "\"x\"", "[4]"}));
    EXPECT_TRUE(list.IsArray());
    // Elements handed to the sink are not kept: list ends as an empty array.
    EXPECT_EQ(list.Size(), 0u);

    seen.clear();
    pvJsonValue object;
    ASSERT_EQ(pvJsonParseMemberText(reply, "object", object, err, nullptr, collect), pvOK);
    // Object text is not a list, so nothing is handed over and the whole value lands in object.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(object.Item("a").AsString(), "1");

    size_t taken = 0;
    wxString untouched = "kept";
    EXPECT_EQ(pvJsonParseMemberText(reply, "list", list, untouched, nullptr,
                                    [&](pvJsonValue&) { return ++taken < 2; }),
              pvERROR);
    EXPECT_EQ(taken, 2u);
    EXPECT_EQ(untouched, "kept");

    seen.clear();
    wxString broken;
    EXPECT_EQ(pvJsonParseMemberText(reply, "broken", list, broken, nullptr, collect), pvERROR);
    // The elements read before the break were already handed over, and the call still fails with a
    // JSON error.
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
    EXPECT_NE(broken.find("JSON error"), wxString::npos) << broken;

    // A member that is no text: its text form, read whole and then handed over.
    seen.clear();
    // The text form "5" is neither a list nor an object, so the call fails.
    EXPECT_EQ(pvJsonParseMemberText(reply, "number", list, err, nullptr, collect), pvERROR);
}

TEST(JsonCheckListMembers, SeesEachMemberOfEachObjectElementAsAsStringGivesIt)
{
    pvJsonValue reply;
    wxString err;
    ASSERT_EQ(pvJsonParse("{\"list\": \"[{\\\"a\\\": 1, \\\"b\\\": \\\"x\\u00e9\\\", \\\"a\\\": "
                          "-2, \\\"c\\\": {\\\"d\\\": 3}, \\\"e\\\": 18446744073709551615, "
                          "\\\"f\\\": 1.5, \\\"g\\\": null, \\\"h\\\": true}, 7, [{\\\"i\\\": "
                          "8}]]\", \"object\": \"{\\\"a\\\": 1}\", \"scalar\": \"4\", \"broken\": "
                          "\"[{\\\"a\\\": 1}, \", \"number\": 5}",
                          reply, err),
              pvOK)
        << err;
    std::vector<std::string> seen;
    // For each member the callback gets the key and a function that produces its text; that
    // function is empty for containers.
    const auto member = [&](const std::string& key, const std::function<wxString()>& text)
    {
        seen.push_back(key + "=" + (text ? pvtest::U(text()) : std::string("(container)")));
        return true;
    };
    const auto end = [&](bool object)
    {
        seen.push_back(object ? "end object" : "end other");
        return true;
    };
    // The first element yields both occurrences of "a", "c" as a container and the exact uint64
    // maximum, then "end object"; 7 and the nested array each end as "end other".
    EXPECT_TRUE(pvJsonCheckListMembers(reply, "list", member, end));
    // Every occurrence of a repeated key; nothing of the elements that are no objects.
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=x\xc3\xa9", "a=-2", "c=(container)",
                                              "e=18446744073709551615", "f=1.5", "g=null",
                                              "h=true", "end object", "end other",
                                              "end other"}));

    // A refusal, a text that is no list, that does not read or is no text: false, nothing said.
    EXPECT_FALSE(pvJsonCheckListMembers(
        reply, "list", [](const std::string& key, const std::function<wxString()>&)
        { return key != "b"; }));
    // Object text, scalar text, broken text, a number and a missing member all give false.
    for (const char* key : {"object", "scalar", "broken", "number", "missing"})
    {
        seen.clear();
        EXPECT_FALSE(pvJsonCheckListMembers(reply, key, member, end)) << key;
    }
}
