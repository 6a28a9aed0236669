// The system's JSON layer: a value, a tolerant reader and a styled writer.
//
// Objects keep their members in the order they were read or added; signed and unsigned
// 64-bit integers stay exact. Nothing here throws: a failed read is a list of error texts,
// a failed conversion is a false result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>

// Value types. The numbers are part of the system's trace texts (GetJsonTypeString).
enum pvJsonType
{
    pvJSONTYPE_INVALID = 0, // a default-constructed value, or a missing member
    pvJSONTYPE_NULL = 1,
    pvJSONTYPE_INT = 2, // an integer that fits in 32 bits
    pvJSONTYPE_UINT = 3,
    pvJSONTYPE_DOUBLE = 4,
    pvJSONTYPE_STRING = 5,
    pvJSONTYPE_CSTRING = 6,
    pvJSONTYPE_BOOL = 7,
    pvJSONTYPE_ARRAY = 8,
    pvJSONTYPE_OBJECT = 9,
    pvJSONTYPE_LONG = 10,
    pvJSONTYPE_INT64 = 11, // a negative or signed integer beyond 32 bits
    pvJSONTYPE_ULONG = 12,
    pvJSONTYPE_UINT64 = 13, // an integer above the signed 64-bit range
    pvJSONTYPE_SHORT = 14,
    pvJSONTYPE_USHORT = 15,
    pvJSONTYPE_MEMORYBUFF = 16,
};

// How the reader's errors and a failed parse show the text of the input they quote; without
// one, cut by pvBoundedText. Input that may hold a secret gets a function that hides it before
// it cuts, so that no cut splits what it would hide.
using pvJsonCite = std::function<wxString(const char* bytes, size_t length)>;

// Takes one element of a list as it is read (pvJsonParseMemberText); false ends the reading.
class pvJsonValue;
using pvJsonElementSink = std::function<bool(pvJsonValue& element)>;

// At most this many reader errors are kept; reading stops at the limit.
constexpr size_t PV_JSON_MAX_ERRORS = 30;

// Objects and arrays nested deeper than this are a reader error: the text comes from outside,
// and copying, comparing and writing a value go down its levels one call per level.
constexpr size_t PV_JSON_MAX_DEPTH = 512;

class pvJsonValue
{
public:
    // Invalid (not even null): what a missing member or an out-of-range index reads as.
    pvJsonValue();
    static pvJsonValue Null();
    static pvJsonValue Object();
    static pvJsonValue Array();
    pvJsonValue(bool value);
    pvJsonValue(int value);
    pvJsonValue(int64_t value);
    pvJsonValue(uint64_t value);
    pvJsonValue(double value);
    pvJsonValue(const wxString& value);
    pvJsonValue(const char* value); // UTF-8
    pvJsonValue(const wchar_t* value);

    pvJsonValue(const pvJsonValue& other);
    pvJsonValue(pvJsonValue&& other) noexcept;
    pvJsonValue& operator=(const pvJsonValue& other);
    pvJsonValue& operator=(pvJsonValue&& other) noexcept;
    ~pvJsonValue();

    pvJsonType GetType() const;
    bool IsValid() const; // anything but invalid
    bool IsNull() const;
    bool IsBool() const;
    bool IsInteger() const; // any integer type
    bool IsDouble() const;
    bool IsNumber() const; // an integer or a double
    bool IsString() const;
    bool IsArray() const;
    bool IsObject() const;

    // The value's text, as the system reads reply values: a string as it is, an integer's
    // digits, a double as "%.10g" (so 1.0 gives "1"), "true"/"false", "null"; an object as
    // "{n}" and an array as "[n]" with their sizes; an invalid value as an empty text. The
    // JSON text of a value is ToCompactString / ToStyledString.
    wxString AsString() const;

    // Conversions of a value of that kind; false (and `out` untouched) for another kind or a
    // number outside the target's range. Integers convert between signednesses when the
    // number fits; doubles never convert to integers.
    bool AsInt32(int32_t& out) const;
    bool AsInt64(int64_t& out) const;
    bool AsUInt64(uint64_t& out) const;
    bool AsDouble(double& out) const; // any number
    bool AsBool(bool& out) const;

    // Number of members of an object or elements of an array; 0 for anything else.
    size_t Size() const;

    // Objects. operator[] makes a value that is not an object (invalid, null or any other) an
    // empty object and adds a missing member as null (at the end). Item() never changes the
    // value and reads a missing member, or a member of a non-object, as invalid. References
    // to members and elements stay valid while others are added.
    bool HasMember(const wxString& key) const;
    pvJsonValue& operator[](const wxString& key);
    pvJsonValue& operator[](const char* key);
    pvJsonValue Item(const wxString& key) const;
    wxArrayString GetMemberNames() const; // in the object's order
    // Every member's name and value in the object's order, without copying the values, until
    // `visit` returns false; nothing for anything but an object. False when stopped early.
    bool ForEachMember(
        const std::function<bool(const wxString& key, const pvJsonValue& value)>& visit) const;
    bool RemoveMember(const wxString& key);

    // Arrays. Append (which returns the new element) and operator[] make a value that is not
    // an array an empty array; operator[] grows it with nulls up to the index. (A literal 0 as
    // index is ambiguous with the const char* key: use ItemAt or a size_t variable.)
    pvJsonValue& Append(const pvJsonValue& value);
    pvJsonValue& operator[](size_t index);
    pvJsonValue ItemAt(size_t index) const;

    // Writers (UTF-8 JSON text as a wxString). Styled: members and elements one to a line,
    // nested levels indented by three blanks. Compact: no blanks at all. An invalid value
    // writes as "null"; bytes that are not UTF-8 in a string write as U+FFFD.
    wxString ToStyledString() const;
    wxString ToCompactString() const;

    // Deep equality of kind and content (1 and 1.0 differ; member order does not matter).
    bool operator==(const pvJsonValue& other) const;
    bool operator!=(const pvJsonValue& other) const { return !(*this == other); }

private:
    struct Impl;
    explicit pvJsonValue(std::unique_ptr<Impl> impl);
    const Impl& I() const;        // a shared invalid node when m_impl is empty
    Impl& M();                    // creates the node on first change
    std::unique_ptr<Impl> m_impl; // empty: invalid (default-constructed or moved from)

    friend class pvJsonReader;
    friend int pvJsonParseMemberText(const pvJsonValue& object, const wxString& key,
                                     pvJsonValue& json, wxString& error, const pvJsonCite& cite);
    friend int pvJsonParseMemberText(const pvJsonValue& object, const wxString& key,
                                     pvJsonValue& json, wxString& error, const pvJsonCite& cite,
                                     const pvJsonElementSink& element);
    friend bool pvJsonCheckListMembers(
        const pvJsonValue& object, const wxString& key,
        const std::function<bool(const std::string& key, const std::function<wxString()>& text)>&
            check,
        const std::function<bool(bool object)>& end);
};

// Tolerant reader: text before the first "{" or "[" is skipped (an error when there is
// none), comments (// and /* */) are allowed, and text after the first complete value is
// ignored. Errors are kept as readable texts ("line L, column C: what was wrong"), at most
// PV_JSON_MAX_ERRORS; reading stops at the first syntax error.
class pvJsonReader
{
public:
    explicit pvJsonReader(pvJsonCite cite = nullptr) : m_cite(std::move(cite)) {}
    // Reads `text` into `value` (replacing it) and returns the number of errors. On errors
    // `value` holds what could be read, possibly invalid.
    size_t Parse(const wxString& text, pvJsonValue& value);
    // The same from UTF-8 bytes.
    size_t ParseUtf8(const std::string& utf8, pvJsonValue& value);
    const wxArrayString& GetErrors() const { return m_errors; }

private:
    // With a sink, each element of a top-level array goes to it as soon as it is read and is
    // not kept: the array in `value` stays empty.
    size_t ParseUtf8(const std::string& utf8, pvJsonValue& value, const pvJsonElementSink* sink);
    friend int pvJsonParseMemberText(const pvJsonValue& object, const wxString& key,
                                     pvJsonValue& json, wxString& error, const pvJsonCite& cite,
                                     const pvJsonElementSink& element);

    wxArrayString m_errors;
    pvJsonCite m_cite;
    bool m_sinkStopped = false;
};

// ---------------------------------------------------------------------------------------------
// JSON helpers

// Reads `input` into `json` with pvJsonReader. pvOK when the reader reports no error. Otherwise
// appends to `error` (never clears it) "<n> JSON error(s):\n", each error text followed by
// "\n", then "\n\nOriginal JSON:\n" and the input, and returns pvERROR; `json` then holds what
// the reader built. The input comes from outside and may be of any size: the error text cites
// it, and each error text, cut by pvBoundedText, or shown by `cite` (which should cut too).
int pvJsonParse(const wxString& input, pvJsonValue& json, wxString& error,
                const pvJsonCite& cite = nullptr);
// The same of UTF-8 bytes, read where they are; bytes that are not strict UTF-8 are the one
// error "the text is not UTF-8" (and `json` is invalid).
int pvJsonParseUtf8(const std::string& input, pvJsonValue& json, wxString& error,
                    const pvJsonCite& cite = nullptr);
// pvJsonParse of the JSON text that the member `key` of `object` holds (a missing member reads
// as "null", a member that is no text as its text form); a text member is read in place,
// without copying it.
int pvJsonParseMemberText(const pvJsonValue& object, const wxString& key, pvJsonValue& json,
                          wxString& error, const pvJsonCite& cite = nullptr);

// The same, except that when the text holds an array, each of its elements is handed to
// `element` as soon as it has been read and is then forgotten: a list of any length is never
// held whole (`json` gets the array without elements). An element the sink refuses ends the
// reading: pvERROR with `error` left as it was. Syntax errors after elements were handed over
// are told as pvJsonParseMemberText tells them.
int pvJsonParseMemberText(const pvJsonValue& object, const wxString& key, pvJsonValue& json,
                          wxString& error, const pvJsonCite& cite,
                          const pvJsonElementSink& element);

// One member of an element of a list that pvJsonCheckListMembers reads: the member's key in
// UTF-8 and a function making its value's text as AsString would give it (empty for a member
// holding an object or an array). False refuses the element.
using pvJsonMemberCheck =
    std::function<bool(const std::string& key, const std::function<wxString()>& text)>;

// Told at the end of each element of that list, after its members: whether it was an object.
// False ends the reading.
using pvJsonElementEndCheck = std::function<bool(bool object)>;

// A reading of the list in the text of the member `key` of `object`, faster than
// pvJsonParseMemberText: no element is built, `check` sees each member of each element that is
// an object, every time it comes (a repeated key too), in the text's order, and `end` (when
// given) each element's end. True when the text is one array that reads without error and
// neither refused anything; false otherwise, for whatever reason, with nothing said:
// pvJsonParseMemberText then tells what is wrong.
bool pvJsonCheckListMembers(const pvJsonValue& object, const wxString& key,
                            const pvJsonMemberCheck& check,
                            const pvJsonElementEndCheck& end = nullptr);

// The value's text (AsString) lower-cased is "true": a boolean true or the string "True" is
// true, 1 and "1" are not. IsFalse is its negation.
bool pvJsonValueIsTrue(const pvJsonValue& jsonval);
bool pvJsonValueIsFalse(const pvJsonValue& jsonval);

// The value's text trimmed of white space (pvTrimWhitespace) passed to the text form: so null,
// an invalid value, "" and " null " are empty.
bool pvJsonValueIsEmptyString(const pvJsonValue& jsonval);
// `s` is empty or lower-cased "null"; no trimming. (A string literal argument is ambiguous
// between the two forms: pass a wxString.)
bool pvJsonValueIsEmptyString(const wxString& s);

// The trace name of the value's type: "wxJSONTYPE_INVALID" ... "wxJSONTYPE_MEMORYBUFF" by the
// pvJsonType number, "wxJSONTYPE_unrecognized" for any other number.
wxString GetJsonTypeString(const pvJsonValue& jsonval);

// ---------------------------------------------------------------------------------------------
// Styled writing without a value

// Writes a JSON text of objects, arrays and strings straight into UTF-8 bytes, with the very
// bytes pvJsonValue::ToStyledString gives for the same value (members and elements one to a
// line, three blanks a level, strings escaped alike), but without building the value: a push of
// many rows costs its text and nothing besides. The caller writes a well-formed text (a key
// before each member's value, every container ended); the writer does not check it.
class pvJsonStyledWriter
{
public:
    explicit pvJsonStyledWriter(std::string& out) : m_out(out) {}

    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    // A member's name, given in UTF-8.
    void Key(const char* utf8, size_t length);
    void Key(const char* utf8);
    // A string value. A code point with no UTF-8 form (a lone surrogate) is written as U+FFFD.
    void String(const wxString& text);
    // A string value from UTF-8 bytes as they were stored; bytes that are not UTF-8 are read as
    // pvFromUtf8Lenient reads them.
    void StringUtf8(const char* bytes, size_t length);

private:
    void Open(char bracket);
    void Close(char bracket);
    // Before a value: the line and indentation of an element, nothing after a key.
    void BeforeValue();
    void Indent(size_t level);
    void Escaped(const char* utf8, size_t length);

    std::string& m_out;
    // Per open container: the values written so far.
    std::vector<size_t> m_counts;
    bool m_afterKey = false;
};
