// The string map, its array and their byte form: the local channel's only payload format,
// so the bytes themselves are checked, not just round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/strconv.h>

#include "data_structures/hash_map.h"

namespace
{

// Builds a wxString by decoding the given bytes as UTF-8, so literals holding "ß", Greek letters
// or emoji become the intended characters.
wxString U8(const std::string& utf8)
{
    return wxString::FromUTF8(utf8.data(), utf8.size());
}

// Assigns the pairs in the given order through operator[], so a key given twice keeps its last
// value.
pvHashMap MakeMap(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    pvHashMap map;
    for (const auto& pair : pairs)
    {
        map[U8(pair.first)] = U8(pair.second);
    }
    return map;
}

// Serialises with an allocated buffer and returns the bytes; the size written must be the
// size counted beforehand.
template <typename T> std::string Serialize(const T& object)
{
    // Counting first ties get_serialized_byte_count to serialize. A mismatch fails the calling
    // test, but EXPECT does not stop it, so the bytes are still returned and compared.
    size_t counted = 0;
    EXPECT_EQ(pvOK, object.get_serialized_byte_count(counted));
    // A null buffer asks serialize to allocate one of the needed size. The caller then owns it and
    // frees it with delete[] below.
    char* buffer = nullptr;
    size_t byteCount = 0;
    wxString err;
    EXPECT_EQ(pvOK, object.serialize(&buffer, byteCount, err)) << err;
    EXPECT_EQ(counted, byteCount);
    // If serialize fails and leaves the buffer null, the helper yields an empty string instead of
    // reading through a null pointer.
    std::string bytes = buffer != nullptr ? std::string(buffer, byteCount) : std::string();
    delete[] buffer;
    return bytes;
}

// Builds the eight-byte little-endian count that opens every map and array in the byte form. For
// example, Count(258) is the bytes 02 01 followed by six zeros.
std::string Count(uint64_t n)
{
    std::string bytes;
    for (int i = 0; i < 8; ++i)
    {
        // Byte i takes bits 8i to 8i+7, so the lowest byte comes first.
        bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// Each key and value is stored as its UTF-8 bytes plus one zero byte, so Text("a") is two bytes.
// The terminator is appended as a one-character string because a "\0" literal would add nothing.
std::string Text(const std::string& utf8)
{
    return utf8 + std::string(1, '\0');
}

// A map with a long value whose UTF-8 form has exactly `bytes` bytes ("ß" is two bytes, so
// the byte limit is not a character limit).
pvHashMap MapWithValueBytes(size_t bytes)
{
    // Each "ß" adds two UTF-8 bytes and an odd count adds one "a". For example,
    // MapWithValueBytes(5) holds "ßßa": three characters but five bytes.
    std::string value;
    for (size_t i = 0; i < bytes / 2; ++i)
    {
        value += "ß";
    }
    if (bytes % 2 == 1)
    {
        value += "a";
    }
    return MakeMap({{"k", value}});
}

// The byte form of this map is 63 bytes: 8 for the count, 4 for each of the three one-letter
// pairs, 5 + 15 for "utf1" and its 14 bytes of Greek, and 5 + 18 for "utf2", whose one "ß" takes
// two bytes.
const std::vector<std::pair<std::string, std::string>> kGreekGerman = {
    {"a", "1"}, {"b", "2"}, {"c", "3"}, {"utf1", "ΣΊΣΥΦΟΣ"}, {"utf2", "Die große Stille"},
};

} // namespace

TEST(HashMapBytes, TextsAreWrittenAsTheUtf8ConverterWritesThem)
{
    // Every length class and its edges, the surrogate range (which the converter encodes
    // as it stands) and a character with its top bit set (ignored).
    const uint32_t codes[] = {0x41,   0x7F,   0x80,   0x7FF,   0x800,    0xD7FF,
                              0xD800, 0xDFFF, 0xFFFF, 0x10000, 0x10FFFF, 0x800000E9};
    for (uint32_t code : codes)
    {
        // Each code sits between "a" and "z", so its bytes are checked with neighbours on both
        // sides.
        const wchar_t chars[] = {L'a', static_cast<wchar_t>(code), L'z'};
        const wxString text(chars, 3);
        const wxMBConvUTF8 converter;
        // wxMBConvUTF8 converts the same wide text independently, and its output is the expected
        // value byte for byte.
        const wxCharBuffer expected = converter.cWC2MB(text.wc_str(), text.length(), nullptr);
        // A null result would mean the converter refused the text; the test stops for that code
        // instead of comparing against nothing.
        ASSERT_NE(expected.data(), nullptr) << std::hex << code;
        pvHashMap map;
        map["k"] = text;
        // The expected form is a count of one pair, then "k" with its terminator, then the
        // converter's bytes. Text takes expected.data() only up to its first zero byte.
        EXPECT_EQ(Serialize(map), Count(1) + Text("k") + Text(expected.data())) << std::hex << code;
    }
    // A character beyond Unicode makes the text unconvertible: it is written empty.
    const wchar_t beyond[] = {L'a', static_cast<wchar_t>(0x110000), L'z'};
    pvHashMap map;
    map["k"] = wxString(beyond, 3);
    // The key is still written; only the value collapses to a lone terminator, giving 8 + 2 + 1
    // bytes.
    EXPECT_EQ(Serialize(map), Count(1) + Text("k") + Text(""));
}

// Long texts are converted in blocks: a character of every class, a zero character and
// one beyond Unicode at every place of a long ASCII text come out as the converter writes
// them, are counted exactly, and read back; a bad byte anywhere in a long text is refused.
TEST(HashMapBytes, LongTextsAreConvertedAlikeAtEveryPosition)
{
    const uint32_t codes[] = {0x7F, 0xE9, 0x800, 0xFFFF, 0x1D11E, 0x800000E9, 0x80000041};
    // The special character is moved through each of the 37 positions, so it lands at both ends
    // and at every offset in between.
    const size_t length = 37;
    for (uint32_t code : codes)
    {
        for (size_t at = 0; at < length; ++at)
        {
            SCOPED_TRACE(testing::Message() << std::hex << code << " at " << std::dec << at);
            std::wstring chars(length, L'a');
            chars[at] = static_cast<wchar_t>(code);
            const wxString text(chars.data(), chars.size());
            const wxCharBuffer expected =
                wxMBConvUTF8().cWC2MB(text.wc_str(), text.length(), nullptr);
            ASSERT_NE(expected.data(), nullptr);
            pvHashMap map;
            map["k"] = text;
            const std::string bytes = Serialize(map);
            ASSERT_EQ(bytes, Count(1) + Text("k") + Text(expected.data()));

            // Reading the bytes back must give the converter's output decoded again. This checks
            // that writing and reading agree at each offset.
            pvHashMap back;
            size_t byteCount = bytes.size();
            wxString err;
            ASSERT_EQ(pvOK, back.deserialize(bytes.data(), byteCount, err)) << err;
            EXPECT_EQ(wxString::FromUTF8(expected.data()), back.get("k"));
        }
    }
    for (size_t at = 0; at < length; ++at)
    {
        SCOPED_TRACE(at);
        std::wstring chars(length, L'a');
        // A zero character ends the written text. At offset 5 the value is written as "aaaaa" plus
        // the terminator; at offset 0 it is an empty text.
        chars[at] = 0;
        pvHashMap cut;
        cut["k"] = wxString(chars.data(), chars.size());
        EXPECT_EQ(Serialize(cut), Count(1) + Text("k") + Text(std::string(at, 'a')));

        // A character beyond Unicode at the same position empties the whole value, not just the
        // part after it.
        chars[at] = static_cast<wchar_t>(0x110000);
        pvHashMap beyond;
        beyond["k"] = wxString(chars.data(), chars.size());
        EXPECT_EQ(Serialize(beyond), Count(1) + Text("k") + Text(""));

        // Each bad sequence is spliced into a hand-built byte form at every offset, so the
        // reader's check is exercised wherever a block edge falls. The error text is fixed.
        for (const char* bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
        {
            std::string utf8(length, 'a');
            // Replacing one "a" with the whole C string shifts the later bytes, so the text grows
            // by the sequence length minus one.
            utf8.replace(at, 1, bad);
            const std::string bytes = Count(1) + Text("k") + Text(utf8);
            pvHashMap back;
            size_t byteCount = bytes.size();
            wxString err;
            EXPECT_EQ(pvERROR, back.deserialize(bytes.data(), byteCount, err));
            EXPECT_EQ("pvHashMap::deserialize text is not valid UTF-8", err);
        }
    }
}

// Short texts are read a block at a time, and a key's block reaches into the value behind
// it: a character of every class at every place of a short or block-long key and value reads
// back as written, and a bad byte in a key is refused whatever follows it.
TEST(HashMapBytes, KeysAndValuesReadAlikeWhereABlockRunsPastThem)
{
    const uint32_t codes[] = {0x41, 0x7F, 0xE9, 0x800, 0xFFFF, 0x1D11E};
    for (uint32_t code : codes)
    {
        for (size_t length : {1, 5, 15, 16, 17})
        {
            for (size_t at = 0; at < length; ++at)
            {
                SCOPED_TRACE(testing::Message()
                             << std::hex << code << " at " << std::dec << at << " of " << length);
                // The same text becomes both a key and part of a value, so the character sits at
                // the same offset in each.
                std::wstring chars(length, L'a');
                chars[at] = static_cast<wchar_t>(code);
                const wxString text(chars.data(), chars.size());
                pvHashMap map;
                // A key made of the text sits directly before its own value in the byte form. "é"
                // is appended so the value differs from the key and ends in a two-byte character.
                map[text] = text + wxString(L"\u00e9");
                map["k"] = text;
                const std::string bytes = Serialize(map);
                pvHashMap back;
                size_t byteCount = bytes.size();
                wxString err;
                ASSERT_EQ(pvOK, back.deserialize(bytes.data(), byteCount, err)) << err;
                // The bytes consumed must equal the whole input, so reading a block ahead must not
                // move the position past each text's terminator.
                EXPECT_EQ(bytes.size(), byteCount);
                EXPECT_EQ(map, back);
            }
        }
    }
    // Each bad sequence is placed at the start, inside and at the last byte of a 16-byte key. The
    // value after the key is valid, so the error can only come from the key.
    for (const char* bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82"})
    {
        for (size_t at : {0, 3, 15})
        {
            SCOPED_TRACE(testing::Message() << bad << " at " << at);
            std::string key(16, 'a');
            key.replace(at, 1, bad);
            const std::string bytes = Count(1) + Text(key) + Text("value");
            pvHashMap back;
            size_t byteCount = bytes.size();
            wxString err;
            EXPECT_EQ(pvERROR, back.deserialize(bytes.data(), byteCount, err));
            EXPECT_EQ("pvHashMap::deserialize text is not valid UTF-8", err);
        }
    }
}

// ---------------------------------------------------------------------------------------
// pvCopyStringBytes

TEST(CopyStringBytes, CopiesWithinCapacityAndAlwaysTerminates)
{
    // capacity is the destination size handed in through byteCount; byteCount is the value
    // expected back; written is the text found before the first zero.
    struct Case
    {
        std::string source;
        size_t capacity;
        size_t result;
        size_t byteCount;
        std::string written; // the destination's text up to its terminator
    };
    // A source that does not fit is cut to capacity minus one bytes, terminated, and reported as
    // pvERROR. "12345" into 3 gives "12". "Salut à toi!" is 13 bytes because "à" takes two, so it
    // needs 14, and a capacity of 13 keeps "Salut à toi".
    const std::vector<Case> cases = {
        {"12345", 6, pvOK, 6, "12345"},
        {"", 1, pvOK, 1, ""},
        {"12345", 3, pvERROR, 3, "12"},
        {"Salut à toi!", 13, pvERROR, 13, "Salut à toi"},
        {"Salut à toi!", 14, pvOK, 14, "Salut à toi!"},
        {"Salut à toi!", 40, pvOK, 14, "Salut à toi!"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.source + " capacity " + std::to_string(c.capacity));
        // Four spare 'X' bytes past the capacity act as guards; the check below shows nothing is
        // written beyond the given size.
        std::vector<char> destination(c.capacity + 4, 'X');
        // byteCount carries the capacity in and the bytes written, terminator included, out.
        size_t byteCount = c.capacity;
        EXPECT_EQ(c.result, pvCopyStringBytes(destination.data(), c.source.c_str(), byteCount));
        EXPECT_EQ(c.byteCount, byteCount);
        EXPECT_EQ(c.written, std::string(destination.data()));
        // Never a byte beyond the capacity.
        EXPECT_EQ(std::string(4, 'X'), std::string(destination.data() + c.capacity, 4));
    }
    // The source is 12 characters, one fewer than its 13 bytes, so the capacity counts bytes, not
    // characters.
    EXPECT_EQ(12u, U8("Salut à toi!").length());
}

TEST(CopyStringBytes, ZeroCapacityWritesNothing)
{
    // With zero capacity there is no room even for a terminator. The call returns pvERROR, reports
    // zero bytes and leaves the single byte untouched.
    char destination = 'X';
    size_t byteCount = 0;
    EXPECT_EQ(static_cast<size_t>(pvERROR), pvCopyStringBytes(&destination, "", byteCount));
    EXPECT_EQ(0u, byteCount);
    EXPECT_EQ('X', destination);
}

// ---------------------------------------------------------------------------------------
// pvHashMap as a map

TEST(HashMap, KeysAreUniqueCaseSensitiveAndLookupsNeverInsert)
{
    pvHashMap map = MakeMap({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    EXPECT_EQ(3u, map.size());
    // Assigning to an existing key replaces the value and keeps the size at three.
    map["c"] = "33";
    EXPECT_EQ(3u, map.size());
    EXPECT_EQ("33", map.get("c"));

    const pvHashMap copy = map;
    EXPECT_EQ(3u, copy.size());
    size_t byteCount = 0;
    EXPECT_EQ(pvOK,
              MakeMap({{"a", "1"}, {"b", "2"}, {"c", "3"}}).get_serialized_byte_count(byteCount));
    // Three one-letter pairs take 8 + 3 × 4 = 20 bytes: the count plus "a\0" and "1\0" for each
    // pair.
    EXPECT_EQ(20u, byteCount);

    EXPECT_TRUE(map.is_valid_key("a"));
    EXPECT_TRUE(map.is_valid_key(wxString("b")));
    // Keys compare case-sensitively, so "A" is not found although "a" is.
    EXPECT_FALSE(map.is_valid_key("A"));
    // get on a missing key yields an empty text and adds no entry; the size check below still sees
    // three.
    EXPECT_EQ("", map.get("missing"));
    EXPECT_EQ("", map.get(wxString("missing")));
    EXPECT_FALSE(map.is_valid_key("missing"));
    EXPECT_EQ(3u, map.size());

    // A key built from UTF-8 bytes with non-ASCII letters is found again with the same literal.
    const pvHashMap utf = MakeMap({{"größe", "1"}});
    EXPECT_TRUE(utf.is_valid_key("größe"));
    EXPECT_EQ("1", utf.get("größe"));
}

TEST(HashMap, ArrayOwnsCopiesInOrder)
{
    pvHashMap map = MakeMap({{"a", "1"}});
    pvArrayHashMap array;
    // Add stores a copy. Changing map afterwards leaves the first element holding "1".
    array.Add(map);
    map["a"] = "changed";
    array.Add(map);
    pvArrayHashMap copy = array;
    // Writing through array[0] after copying checks that the copy holds maps of its own.
    array[0]["a"] = "again";
    ASSERT_EQ(2u, copy.GetCount());
    EXPECT_EQ("1", copy[0].get("a"));
    EXPECT_EQ("changed", copy[1].get("a"));
}

// ---------------------------------------------------------------------------------------
// Byte form: exact bytes

TEST(HashMapBytes, GoldenBytes)
{
    // An array's byte form is its map count followed by each map's own bytes, with no separators.
    // Two maps give Count(2), then 12 bytes for {a:1}, then Count(0) for the empty map.
    const std::string onePair = Count(1) + Text("a") + Text("1");
    EXPECT_EQ(onePair, Serialize(MakeMap({{"a", "1"}})));
    // An empty map and an empty array both serialise to a zero count alone, so eight bytes by
    // themselves cannot tell them apart.
    EXPECT_EQ(std::string(8, '\0'), Serialize(pvHashMap()));
    EXPECT_EQ(std::string(8, '\0'), Serialize(pvArrayHashMap()));

    pvArrayHashMap array;
    array.Add(MakeMap({{"a", "1"}}));
    array.Add(pvHashMap());
    EXPECT_EQ(Count(2) + onePair + Count(0), Serialize(array));

    // Counts are little-endian: 258 pairs is 0x0102.
    pvHashMap many;
    for (int i = 0; i < 258; ++i)
    {
        // The keys "0" to "257" are distinct, so the count is 258.
        many[wxString::Format("%d", i)] = "";
    }
    EXPECT_EQ(std::string("\x02\x01\0\0\0\0\0\0", 8), Serialize(many).substr(0, 8));
}

TEST(HashMapBytes, TextWithZeroCharacterIsWrittenUpToIt)
{
    pvHashMap map;
    map["k"] = wxString(L"ab\0cd", 5);
    map[wxString(L"x\0y", 3)] = "v";
    // The stored value keeps all five characters; only its byte form is cut at the zero.
    ASSERT_EQ(5u, map["k"].length());

    size_t counted = 0;
    ASSERT_EQ(pvOK, map.get_serialized_byte_count(counted));
    // The count is 8, "k\0" is 2, "ab\0" is 3, the key cut to "x\0" is 2, and "v\0" is 2: 17 bytes
    // in all.
    EXPECT_EQ(8u + 2 + 3 + 2 + 2, counted);
    const std::string bytes = Serialize(map); // checks written == counted
    EXPECT_EQ(counted, bytes.size());

    // Into a caller buffer of exactly that size as well.
    std::vector<char> buffer(counted);
    // dest points into a caller-owned buffer of exactly the counted size, so serialize writes in
    // place instead of allocating.
    char* dest = buffer.data();
    size_t byteCount = buffer.size();
    wxString err;
    ASSERT_EQ(pvOK, map.serialize(&dest, byteCount, err)) << err;
    EXPECT_EQ(counted, byteCount);

    pvHashMap back;
    size_t available = bytes.size();
    ASSERT_EQ(pvOK, back.deserialize(bytes.data(), available, err)) << err;
    EXPECT_EQ(counted, available);
    // Read back, the cut texts become the real keys and values: "k" holds "ab" and the key "x"
    // holds "v".
    EXPECT_EQ("ab", back.get("k"));
    EXPECT_EQ("v", back.get("x"));
}

// ---------------------------------------------------------------------------------------
// Round trips

TEST(HashMapBytes, RoundTripKeepsEveryText)
{
    // The maps cover empty keys and values, characters outside the Basic Multilingual Plane as
    // keys and values, control characters, and a 70-character value.
    const std::vector<pvHashMap> maps = {
        MakeMap(kGreekGerman),
        MakeMap({{"", ""}, {"empty", ""}, {"clef", "𝄞 and 😀"}, {"𝄞", "key outside the BMP"}}),
        MakeMap({{"retval", "0"},
                 {"pvSTDOUT", "line one\nline two\ttab"},
                 {"long", std::string(70, 'z')},
                 {"ÄÖÜ", "äöüß"},
                 {"ΣΊΣΥΦΟΣ", "Σίσυφος"},
                 {"crlf", "a\r\nb"}}),
    };
    for (size_t i = 0; i < maps.size(); ++i)
    {
        SCOPED_TRACE(i);
        const std::string bytes = Serialize(maps[i]);
        pvHashMap back;
        size_t byteCount = bytes.size();
        wxString err;
        ASSERT_EQ(pvOK, back.deserialize(bytes.data(), byteCount, err)) << err;
        // The bytes consumed must equal the whole input, so nothing of the byte form is left
        // unread.
        EXPECT_EQ(bytes.size(), byteCount);
        EXPECT_EQ(maps[i], back);
    }

    pvArrayHashMap array;
    for (const auto& map : maps)
    {
        array.Add(map);
    }
    // The same maps inside one array must round trip too, each read back in its own place.
    const std::string bytes = Serialize(array);
    pvArrayHashMap back;
    size_t byteCount = bytes.size();
    wxString err;
    ASSERT_EQ(pvOK, back.deserialize(bytes.data(), byteCount, err)) << err;
    EXPECT_EQ(bytes.size(), byteCount);
    ASSERT_EQ(maps.size(), back.GetCount());
    for (size_t i = 0; i < maps.size(); ++i)
    {
        EXPECT_EQ(maps[i], back[i]);
    }
}

TEST(HashMapBytes, EmptyObjectsReadBackEmpty)
{
    const std::string zeros(8, '\0');
    wxString err;
    pvHashMap map;
    size_t byteCount = zeros.size();
    // A zero count succeeds with exactly eight bytes consumed and no entries, for the map and the
    // array alike.
    ASSERT_EQ(pvOK, map.deserialize(zeros.data(), byteCount, err));
    EXPECT_EQ(8u, byteCount);
    EXPECT_TRUE(map.empty());

    pvArrayHashMap array;
    byteCount = zeros.size();
    ASSERT_EQ(pvOK, array.deserialize(zeros.data(), byteCount, err));
    EXPECT_EQ(8u, byteCount);
    EXPECT_EQ(0u, array.GetCount());
}

// ---------------------------------------------------------------------------------------
// Writer buffer contract

TEST(HashMapBytes, SerializeBufferContract)
{
    const pvHashMap map = MakeMap(kGreekGerman);
    size_t counted = 0;
    ASSERT_EQ(pvOK, map.get_serialized_byte_count(counted));
    ASSERT_EQ(63u, counted);

    char* allocated = nullptr;
    // The 999 also shows that the count handed in plays no part when the buffer pointer is null.
    size_t byteCount = 999; // ignored when the operation allocates
    wxString err;
    ASSERT_EQ(pvOK, map.serialize(&allocated, byteCount, err));
    ASSERT_NE(nullptr, allocated);
    EXPECT_EQ(63u, byteCount);
    // The last of the 63 bytes is the terminator of whichever text was written last.
    EXPECT_EQ('\0', allocated[62]);
    // These bytes are the reference for every caller-buffer case below. The array's bytes are
    // Count(1) followed by them: 71 in all.
    const std::string expected(allocated, 63);
    delete[] allocated;

    pvArrayHashMap array;
    array.Add(map);
    struct Case
    {
        bool isArray;
        size_t capacity;
        int result;
        size_t byteCount;
        const char* err;
    };
    // A buffer at least the needed size succeeds and reports the bytes written. If it is too
    // small, the map reports the 63 bytes it needs. A zero-size buffer is refused by the map with
    // its own message and a count of 0, while the array treats it as too small and reports 71.
    const std::vector<Case> cases = {
        {false, 63, pvOK, 63, ""},
        {false, 100, pvOK, 63, ""},
        {false, 62, pvERROR, 63,
         "pvHashMap::serialize called with buffer too small to represent object."},
        {false, 0, pvERROR, 0, "pvHashMap::serialize called with 0 buffer size."},
        {true, 71, pvOK, 71, ""},
        {true, 70, pvERROR, 71,
         "pvArrayHashMap::serialize called with buffer too small to represent object."},
        {true, 0, pvERROR, 71,
         "pvArrayHashMap::serialize called with buffer too small to represent object."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.isArray ? "array" : "map") + " capacity " +
                     std::to_string(c.capacity));
        // One spare byte gives even a zero-capacity case a valid data pointer to hand over.
        std::vector<char> buffer(c.capacity + 1);
        char* const given = buffer.data();
        char* dest = given;
        size_t count = c.capacity;
        wxString caseErr;
        const int result = c.isArray ? array.serialize(&dest, count, caseErr)
                                     : map.serialize(&dest, count, caseErr);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.byteCount, count);
        // With a caller buffer, serialize must leave the pointer as given, on success and on
        // failure.
        EXPECT_EQ(given, dest);
        if (c.result == pvOK)
        {
            const std::string written(given, count);
            EXPECT_EQ(c.isArray ? Count(1) + expected : expected, written);
        }
        else
        {
            EXPECT_EQ(c.err, caseErr);
        }
    }
}

// A new buffer is sized from the number of pairs and grown where a map takes more: the bytes
// are the same as in a buffer sized exactly, wherever in the array such a map stands.
TEST(HashMapBytes, ANewBufferHoldsTheSameBytesWhereverAMapTakesMoreThanGuessed)
{
    const pvHashMap ascii = MakeMap({{"file_name", "spot.mpg"}, {"status", "401"}});
    pvHashMap wide = MakeMap(kGreekGerman);
    // 200 "é" characters make a 400-byte value, so this map takes far more than its pair count
    // suggests.
    wide["title"] = wxString(L'\u00e9', 200);
    // The wide map stands first, then in the middle, then last.
    for (size_t at = 0; at < 3; ++at)
    {
        SCOPED_TRACE(at);
        pvArrayHashMap array;
        for (size_t i = 0; i < 3; ++i)
            array.Add(i == at ? wide : ascii);
        const std::string bytes = Serialize(array); // checks the size against the count

        std::vector<char> exact(bytes.size());
        char* dest = exact.data();
        size_t byteCount = exact.size();
        wxString err;
        ASSERT_EQ(pvOK, array.serialize(&dest, byteCount, err)) << err;
        EXPECT_EQ(bytes, std::string(exact.data(), byteCount));
        // The array's bytes must equal its count followed by each element serialised on its own.
        EXPECT_EQ(Count(3) + Serialize(array[0]) + Serialize(array[1]) + Serialize(array[2]),
                  bytes);
    }
}

// A writer's bytes, or "<none>" when it has none.
std::string Finished(pvArrayHashMapWriter& writer)
{
    size_t size = 0;
    const std::shared_ptr<const char[]> bytes = writer.Finish(size);
    return bytes ? std::string(bytes.get(), size) : std::string("<none>");
}

// Maps written through the writer, whole or text by text in the map's own order, take the
// bytes the array's serialize writes; a text too long for the byte form fails the writer.
TEST(HashMapBytes, TheArrayWriterWritesWhatSerializeWrites)
{
    pvArrayHashMap array;
    array.Add(MakeMap(kGreekGerman));
    array.Add(pvHashMap());
    array.Add(MakeMap({{"empty", ""}, {"k", "v"}}));

    // Starting from a capacity of 4, far below the bytes written, forces the writer to grow.
    pvArrayHashMapWriter writer(4); // grown on the way
    wxString err;
    ASSERT_EQ(pvOK, writer.AddMap(array[0], err)) << err;
    // BeginMap(0) with no texts after it writes an empty map. BeginMap(n) is followed by n key and
    // value pairs, each key added before its value.
    writer.BeginMap(0);
    writer.BeginMap(array[2].size());
    for (const auto& pair : array[2])
    {
        // The key goes in as raw UTF-8 bytes through AddUtf8, and the value as a wxString that
        // AddText converts, so both entry points are exercised.
        const std::string key = pair.first.utf8_string();
        ASSERT_EQ(pvOK, writer.AddUtf8(key.data(), key.size(), err)) << err;
        ASSERT_EQ(pvOK, writer.AddText(pair.second, err)) << err;
    }
    EXPECT_EQ(3u, writer.GetMapCount());
    EXPECT_EQ(Serialize(array), Finished(writer));
    // A second Finish on the same writer yields a zero count, showing that Finish resets it.
    EXPECT_EQ(Count(0), Finished(writer)) << "a finished writer starts again empty";

    // 1,048,574 bytes is the longest text accepted by either entry; one byte more is refused by
    // both.
    const std::string longest(1048574, 'a');
    pvArrayHashMapWriter limits;
    limits.BeginMap(2);
    EXPECT_EQ(pvOK, limits.AddUtf8(longest.data(), longest.size(), err)) << err;
    EXPECT_EQ(pvOK, limits.AddText(wxString(longest), err)) << err;
    const std::string tooLong(1048575, 'a');
    for (const bool asText : {false, true})
    {
        pvArrayHashMapWriter writer2;
        writer2.BeginMap(1);
        err.clear();
        EXPECT_EQ(pvERROR, asText ? writer2.AddText(wxString(tooLong), err)
                                  : writer2.AddUtf8(tooLong.data(), tooLong.size(), err));
        EXPECT_EQ("pvArrayHashMap::serialize object has a key or value greater than buffer size.",
                  err);
        err.clear();
        // After an error, every later add returns pvERROR with the same message, GetError returns
        // that message, and Finish hands back no bytes.
        EXPECT_EQ(pvERROR, writer2.AddText("k", err)) << "a failed writer stays failed";
        EXPECT_EQ(writer2.GetError(), err);
        EXPECT_EQ("<none>", Finished(writer2));
    }
    pvArrayHashMapWriter mapTooLong;
    // AddMap applies the same limit to every text of a map.
    EXPECT_EQ(pvERROR, mapTooLong.AddMap(MapWithValueBytes(1048575), err));
    EXPECT_EQ("pvArrayHashMap::serialize object has a key or value greater than buffer size.",
              err);
}

// Written in parts, the array is cut before the map that begins once a part holds the bytes
// asked for: each part is the byte form of an array of its own that begins with the first map
// (the header), a map is never split, and the parts hold every map in order.
TEST(HashMapBytes, TheArrayWriterWritesPartsThatEachBeginWithTheHeader)
{
    pvArrayHashMap maps;
    maps.Add(MakeMap({{"signal", "delivery_model"}, {"index", "part"}}));
    for (int i = 1; i <= 7; ++i)
        maps.Add(MakeMap({{"dfid", std::to_string(i)}, {"title", std::string(100 * i, 't')}}));
    // A part size of 0 writes everything as one part, 1 cuts after every row, 400 cuts after a few
    // rows, and 100000 exceeds the whole array.
    for (const size_t partBytes : {size_t(0), size_t(1), size_t(400), size_t(100000)})
    {
        pvArrayHashMapWriter writer;
        writer.SetPartBytes(partBytes);
        wxString err;
        for (size_t i = 0; i < maps.size(); ++i)
            ASSERT_EQ(pvOK, writer.AddMap(maps[i], err)) << err;
        EXPECT_EQ(maps.size(), writer.GetMapCount());
        const std::vector<pvArrayHashMapWriter::Part> parts = writer.FinishParts();
        // next walks the rows from the first after the header, since each part repeats the header
        // and then continues with the following rows.
        size_t next = 1;
        for (size_t p = 0; p < parts.size(); ++p)
        {
            const std::string bytes(parts[p].bytes.get(), parts[p].size);
            pvArrayHashMap part;
            size_t used = bytes.size();
            ASSERT_EQ(pvOK, part.deserialize(bytes.data(), used, err)) << err;
            // Every part holds the header and at least one row.
            ASSERT_GE(part.size(), 2u) << partBytes << " part " << p;
            EXPECT_TRUE(part[0] == maps[0]);
            // Cut only once full: every part but the last holds the bytes asked for, and no
            // part but one of a single row holds them before its last row.
            if (p + 1 < parts.size())
            {
                EXPECT_GE(bytes.size(), partBytes);
            }
            if (partBytes != 0 && part.size() > 2)
            {
                // Without its last row, a part with several rows stays below the size asked for.
                // This shows the cut came as soon as the part was full.
                EXPECT_LT(bytes.size() - Serialize(part[part.size() - 1]).size(), partBytes);
            }
            for (size_t m = 1; m < part.size(); ++m)
                EXPECT_TRUE(part[m] == maps[next++]) << m;
        }
        EXPECT_EQ(next, maps.size()) << partBytes;
        // For 400 the number of parts depends on the row sizes, so only the other sizes fix it:
        // one part for 0 and 100000, seven for 1.
        const size_t expected = partBytes == 0 || partBytes == 100000 ? 1u
                                : partBytes == 1                      ? 7u
                                                                      : parts.size();
        EXPECT_EQ(parts.size(), expected) << partBytes;
        if (partBytes == 0)
        {
            // With no limit, the single part is exactly the whole array's byte form.
            EXPECT_EQ(std::string(parts[0].bytes.get(), parts[0].size), Serialize(maps));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Limits

TEST(HashMapBytes, WriterLimitIsOneMebibyteMinusTwo)
{
    // 1,048,574 bytes plus terminator is the longest text written; it reads back whole.
    const pvHashMap longest = MapWithValueBytes(1048574);
    const std::string bytes = Serialize(longest);
    // The count is 8, "k\0" is 2, and the value is 1,048,574 bytes plus its terminator.
    EXPECT_EQ(8u + 2 + 1048575, bytes.size());
    pvHashMap back;
    size_t byteCount = bytes.size();
    wxString err;
    ASSERT_EQ(pvOK, back.deserialize(bytes.data(), byteCount, err)) << err;
    EXPECT_EQ(longest, back);

    // One byte more is refused, in a value or a key, by the map and by an array holding it.
    pvHashMap tooLongKey;
    // The too-long text is used as a key this time, with a short value, so the key limit is
    // checked as well.
    tooLongKey[MapWithValueBytes(1048575).get("k")] = "v";
    for (const pvHashMap& map : {MapWithValueBytes(1048575), tooLongKey})
    {
        // count starts at 123 to show that a failed count is reset to 0.
        size_t count = 123;
        EXPECT_EQ(pvERROR, map.get_serialized_byte_count(count));
        EXPECT_EQ(0u, count);

        char* buffer = nullptr;
        count = 0;
        // Failing before it allocates, serialize leaves the buffer null and the count 0.
        EXPECT_EQ(pvERROR, map.serialize(&buffer, count, err));
        EXPECT_EQ("pvHashMap::serialize object has a key or value greater than buffer size.", err);
        EXPECT_EQ(0u, count);
        EXPECT_EQ(nullptr, buffer);

        // An empty map first puts the failing map second, so the array's check must reach maps
        // past the first.
        pvArrayHashMap array;
        array.Add(pvHashMap());
        array.Add(map);
        count = 123;
        EXPECT_EQ(pvERROR, array.get_serialized_byte_count(count));
        EXPECT_EQ(pvERROR, array.serialize(&buffer, count, err));
        EXPECT_EQ("pvArrayHashMap::serialize object has a key or value greater than buffer size.",
                  err);
        EXPECT_EQ(nullptr, buffer);
    }
}

TEST(HashMapBytes, ReaderTakesTextsThatFillBufferMax)
{
    // A text and its terminator may fill BUFFER_MAX (1,048,575 text bytes); one more is
    // rejected even though every byte is present.
    struct Case
    {
        size_t textBytes;
        int result;
    };
    for (const Case& c :
         {Case{1048574, pvOK}, Case{BUFFER_MAX - 1, pvOK}, Case{BUFFER_MAX, pvERROR}})
    {
        SCOPED_TRACE(c.textBytes);
        // Bytes after the text show that the refused text is not rejected for lack of input.
        const std::string bytes =
            Count(1) + Text("k") + Text(std::string(c.textBytes, 'x')) + "trailing";
        pvHashMap map;
        size_t byteCount = bytes.size();
        wxString err;
        EXPECT_EQ(c.result, map.deserialize(bytes.data(), byteCount, err));
        if (c.result == pvOK)
        {
            // The bytes consumed are the count, "k\0" and the text with its terminator; the
            // trailing bytes are not included.
            EXPECT_EQ(8u + 2 + c.textBytes + 1, byteCount);
            EXPECT_EQ(c.textBytes, map.get("k").length());
        }
        else
        {
            EXPECT_EQ("pvHashMap::deserialize key buffer failed to copy", err);
            // Only the count and the key were consumed. The pair is not stored, though the message
            // names the key buffer.
            EXPECT_EQ(10u, byteCount);
            EXPECT_TRUE(map.empty());
        }
    }
}

// ---------------------------------------------------------------------------------------
// Reader failures and what it keeps

TEST(HashMapBytes, ReaderFailures)
{
    const std::string pair = Text("a") + Text("1");
    struct Case
    {
        const char* name;
        std::string bytes;
        const char* err;
        size_t consumed;
    };
    // consumed is how far the reader got before failing: the 8-byte count plus 4 for each complete
    // "a","1" pair. A key that is cut off or invalid adds nothing, but a valid key before a bad or
    // missing value is counted, as the 14 in those cases shows.
    const std::vector<Case> cases = {
        {"count too short", std::string(7, '\0'),
         "pvHashMap::deserialize Buffer size doesn't allow for number of key-value pairs.", 7},
        {"count larger than pairs", Count(2) + pair,
         "pvHashMap::deserialize key buffer failed to copy", 12},
        {"huge count", Count(~uint64_t(0)) + pair,
         "pvHashMap::deserialize key buffer failed to copy", 12},
        {"value cut off", Count(2) + pair + Text("b") + "2",
         "pvHashMap::deserialize key buffer failed to copy", 14},
        {"key cut off", Count(2) + pair + "bb", "pvHashMap::deserialize key buffer failed to copy",
         12},
        // Invalid UTF-8 is an error, not an empty text.
        {"surrogate in a key", Count(2) + pair + Text("\xED\xA0\x80") + Text("v"),
         "pvHashMap::deserialize text is not valid UTF-8", 12},
        {"overlong form in a value", Count(2) + pair + Text("k") + Text("\xC0\xAF"),
         "pvHashMap::deserialize text is not valid UTF-8", 14},
        {"cut-off sequence in a value", Count(2) + pair + Text("k") + Text("\xE2\x82"),
         "pvHashMap::deserialize text is not valid UTF-8", 14},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        pvHashMap map;
        size_t byteCount = c.bytes.size();
        wxString err;
        EXPECT_EQ(pvERROR, map.deserialize(c.bytes.data(), byteCount, err));
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(c.consumed, byteCount);
        // Once a full count was read, the pair read before the failure stays in the map; only the
        // failing pair is missing.
        if (c.bytes.size() >= 8)
        {
            EXPECT_EQ(MakeMap({{"a", "1"}}), map);
        }
    }

    const std::string oneMap = Count(1) + pair;
    // A failure inside a map is reported with that map's message behind the array's prefix.
    // consumed covers only the count and complete maps, 8 + 12 = 20, even where the second map's
    // count and key were already read.
    const std::vector<Case> arrayCases = {
        {"count too short", std::string(5, '\0'),
         "pvArrayHashMap::deserialize Buffer size doesn't allow for number pvHashMap objects.", 5},
        {"second map cut off", Count(2) + oneMap + Count(1) + Text("b"),
         "pvArrayHashMap::deserialize - pvHashMap::deserialize key buffer failed to copy", 20},
        {"second map missing", Count(2) + oneMap,
         "pvArrayHashMap::deserialize - pvHashMap::deserialize Buffer size doesn't allow for "
         "number of key-value pairs.",
         20},
    };
    for (const auto& c : arrayCases)
    {
        SCOPED_TRACE(c.name);
        pvArrayHashMap array;
        size_t byteCount = c.bytes.size();
        wxString err;
        EXPECT_EQ(pvERROR, array.deserialize(c.bytes.data(), byteCount, err));
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(c.consumed, byteCount);
        if (c.bytes.size() >= 8)
        {
            // The first map, read in full, stays in the array.
            ASSERT_EQ(1u, array.GetCount());
            EXPECT_EQ(MakeMap({{"a", "1"}}), array[0]);
        }
    }
}

TEST(HashMapBytes, ReadingAppendsAndLeavesTrailingBytes)
{
    const std::string abc = Serialize(MakeMap({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    ASSERT_EQ(20u, abc.size());
    const std::string withTail = abc + std::string(10, 'T');

    pvHashMap map = MakeMap({{"x", "0"}, {"a", "old"}});
    size_t byteCount = withTail.size();
    wxString err;
    // Reading adds to what the map holds: "x" stays, "a" is overwritten, and "b" and "c" are
    // added. The ten trailing bytes are not consumed.
    ASSERT_EQ(pvOK, map.deserialize(withTail.data(), byteCount, err)) << err;
    EXPECT_EQ(20u, byteCount);
    EXPECT_EQ(MakeMap({{"x", "0"}, {"a", "1"}, {"b", "2"}, {"c", "3"}}), map);

    // A repeated key in the input leaves the later value.
    const std::string repeated = Count(2) + Text("k") + Text("first") + Text("k") + Text("second");
    pvHashMap dup;
    byteCount = repeated.size();
    ASSERT_EQ(pvOK, dup.deserialize(repeated.data(), byteCount, err));
    EXPECT_EQ(MakeMap({{"k", "second"}}), dup);

    // Arrays append the same way: the maps read follow the one already present, and the four-byte
    // tail is left.
    pvArrayHashMap source;
    source.Add(MakeMap({{"a", "1"}}));
    source.Add(MakeMap({{"b", "2"}}));
    const std::string arrayBytes = Serialize(source) + "TAIL";
    pvArrayHashMap array;
    array.Add(MakeMap({{"old", "0"}}));
    byteCount = arrayBytes.size();
    ASSERT_EQ(pvOK, array.deserialize(arrayBytes.data(), byteCount, err)) << err;
    EXPECT_EQ(arrayBytes.size() - 4, byteCount);
    ASSERT_EQ(3u, array.GetCount());
    EXPECT_EQ(MakeMap({{"old", "0"}}), array[0]);
    EXPECT_EQ(MakeMap({{"a", "1"}}), array[1]);
    EXPECT_EQ(MakeMap({{"b", "2"}}), array[2]);
}

// ---------------------------------------------------------------------------------------
// Threads

// Several threads may write the byte form of one map that none of them changes (a reply
// shared by readers): converting a text must not go through a cache inside the string.
TEST(HashMapBytes, ThreadsSerialiseOneMapAtTheSameTime)
{
    // Twenty rounds of four threads give the threads repeated chances to overlap.
    for (int round = 0; round < 20; ++round)
    {
        // Fresh texts every round: none has been converted before the threads start.
        pvHashMap map;
        // 400 keys carry values of 50 to 449 "é" characters, all built fresh each round, so every
        // conversion happens while the threads run.
        for (int i = 0; i < 400; ++i)
        {
            map[wxString::Format(L"clé %d", i)] = wxString(L'\u00E9', 50 + i);
        }
        // The copy is taken before the threads start and is compared with each thread's result
        // after it is read back.
        const pvHashMap reference = map;

        std::vector<std::string> results(4);
        std::vector<std::thread> threads;
        for (std::string& result : results)
        {
            // Each thread writes only its own result string and reads the map without changing it.
            threads.emplace_back(
                [&map, &result]
                {
                    char* buffer = nullptr;
                    size_t byteCount = 0;
                    wxString err;
                    // A failed serialize is recorded as text, so the reading step below reports
                    // the failure.
                    result = map.serialize(&buffer, byteCount, err) == pvOK
                                 ? std::string(buffer, byteCount)
                                 : "failed: " + err.utf8_string();
                    delete[] buffer;
                });
        }
        for (std::thread& thread : threads)
        {
            // All threads are joined before any result is examined.
            thread.join();
        }
        for (const std::string& result : results)
        {
            pvHashMap back;
            size_t byteCount = result.size();
            wxString err;
            ASSERT_EQ(pvOK, back.deserialize(result.data(), byteCount, err))
                << "round " << round << ": " << result.substr(0, 200);
            ASSERT_EQ(result.size(), byteCount) << "round " << round;
            ASSERT_EQ(reference, back) << "round " << round;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Text form

TEST(HashMap, Format)
{
    // Each pair is formatted as the key, ": ", the value and a newline. An empty map gives a
    // single newline.
    EXPECT_EQ("a: 1\n", MakeMap({{"a", "1"}}).format());
    EXPECT_EQ("\n", pvHashMap().format());
    const wxString two = MakeMap({{"a", "1"}, {"b", "2"}}).format();
    // Pair order is not fixed, so both orders are accepted.
    EXPECT_TRUE(two == "a: 1\nb: 2\n" || two == "b: 2\na: 1\n") << two;

    pvArrayHashMap array;
    // An array's text is a newline, then for each map a "pvHashMap i: " line, that map's text and
    // one more newline. An empty array gives just the newline.
    EXPECT_EQ("\n", array.format());
    array.Add(MakeMap({{"a", "1"}}));
    EXPECT_EQ("\npvHashMap 0: \na: 1\n\n", array.format());
    array.Add(pvHashMap());
    EXPECT_EQ("\npvHashMap 0: \na: 1\n\npvHashMap 1: \n\n\n", array.format());
}
