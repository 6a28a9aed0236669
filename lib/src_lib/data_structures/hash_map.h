// The system's general record, a map of text keys to text values, an owning array of such
// maps, and the byte form of both that is the only payload format of the local channel.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <wx/dynarray.h>
#include <wx/hashmap.h>
#include <wx/string.h>

#include "include/Common.h"

// No key or value in byte form, terminator included, may reach this size.
constexpr size_t BUFFER_MAX = 1024 * 1024;

// Copies the zero-terminated `source` into `destination`, whose capacity in bytes
// (terminator included) `byte_count` gives on entry. Returns pvOK with the bytes written in
// `byte_count`, or pvERROR when the capacity is 0 or too small for the whole text; the
// destination is then still terminated (unless the capacity is 0) and `byte_count` is the
// capacity. Never reads or writes more than the capacity.
size_t pvCopyStringBytes(char* destination, const char* source, size_t& byte_count);

inline size_t size_t_min(size_t a, size_t b)
{
    return a < b ? a : b;
}

// wxWidgets' string hash, declared without noexcept on purpose: the standard library then
// keeps each key's hash in its node. wxStringHash itself is noexcept, so a map of it hashes
// its neighbours' keys again on every lookup and insertion, which dominated reading a large
// delivery index. The values, and so the order in which a map lists its pairs, are the same.
struct pvStringHash
{
    size_t operator()(const wxString& text) const
    {
        return wxStringHash::stringHash(text.wx_str());
    }
};
static_assert(!std::is_nothrow_invocable_v<const pvStringHash&, const wxString&>,
              "a noexcept hash is not kept in the map's nodes");

using pvHashMapPrimitive = std::unordered_map<wxString, wxString, pvStringHash, wxStringEqual>;

class pvHashMap : public pvHashMapPrimitive
{
public:
    bool is_valid_key(const char* key) const;
    bool is_valid_key(const wxString& key) const;

    // The value, or an empty text when the key is absent; never inserts.
    wxString get(const char* key) const;
    wxString get(const wxString& key) const;

    int get_serialized_byte_count(size_t& byte_count) const;
    // With *pDest null the buffer is allocated with new[] (the caller deletes it, also on
    // failure); otherwise *pDest is the caller's buffer and byte_count its capacity. On
    // success byte_count is the number of bytes written.
    int serialize(char** pDest, size_t& byte_count, wxString& err) const;
    // byte_count: bytes available at src on entry, bytes consumed on return. Adds to the
    // present content. A text that is not strict UTF-8 fails with "pvHashMap::deserialize
    // text is not valid UTF-8".
    int deserialize(const char* src, size_t& byte_count, wxString& err);

    wxString format() const;
};

WX_DECLARE_OBJARRAY(pvHashMap, pvArrayHashMapPrimitive);

class pvArrayHashMap : public pvArrayHashMapPrimitive
{
public:
    int get_serialized_byte_count(size_t& byte_count) const;
    int serialize(char** pDest, size_t& byte_count, wxString& err) const;
    // Appends the maps read to the present content.
    int deserialize(const char* src, size_t& byte_count, wxString& err);

    wxString format() const;
};

// One map of the byte form read without making the map: its pairs in the order written, the
// texts decoded (valid until the next map is read; a key written twice comes twice), and the
// room a map made of them reserves first.
struct pvHashMapPairs
{
    struct Text
    {
        const wchar_t* text;
        size_t length;
    };
    std::vector<std::pair<Text, Text>> pairs;
    size_t reserve = 0;

    // Adds the pairs to `map` as deserialize adds them (a later pair of one key wins).
    void AddTo(pvHashMap& map) const;
};

// Reads the byte form of an array map by map, as pvArrayHashMap::deserialize reads it (the same
// checks, error texts and consumed count), handing each map to `visit` with its index instead
// of making it; a result of `visit` other than pvOK ends the reading with it.
int pvReadHashMapArray(const char* src, size_t& byte_count, wxString& err,
                       const std::function<int(size_t index, const pvHashMapPairs& map)>& visit);

// The byte form of an array of maps written map by map, for producers that hold their texts as
// UTF-8 already (rows read from the database): the bytes are those pvArrayHashMap::serialize
// writes for the same maps in the same order of pairs, and no map is built on the way.
class pvArrayHashMapWriter
{
public:
    // `expected`: the bytes the array will probably take; the buffer starts at that size.
    explicit pvArrayHashMapWriter(size_t expected = 0);
    ~pvArrayHashMapWriter();
    pvArrayHashMapWriter(const pvArrayHashMapWriter&) = delete;
    pvArrayHashMapWriter& operator=(const pvArrayHashMapWriter&) = delete;

    // A whole map, as serialize writes it.
    int AddMap(const pvHashMap& map, wxString& err);
    // Begins a map of `pairs` pairs, whose texts follow, key and value in turn.
    void BeginMap(size_t pairs);
    // One text given as strict UTF-8 without a zero byte (the caller has checked), written as
    // it is; or given as a wxString. Both fail with serialize's text for a text that is too
    // long.
    int AddUtf8(const char* text, size_t length, wxString& err);
    int AddText(const wxString& text, wxString& err);
    // After a failure every further call fails with the same text, and there are no bytes.
    const wxString& GetError() const { return m_error; }

    // The maps written; in parts, the first map of the first part counts once.
    size_t GetMapCount() const { return m_totalMaps; }
    // The array's bytes, handed over, or null after a failure; the writer is empty afterwards.
    std::shared_ptr<const char[]> Finish(size_t& size);

    // Writes the array in parts: once the part being written holds `bytes` bytes or more, the
    // next map begins a new part, an array of its own that begins with a copy of the first
    // map of the first part (the header element). A map is never split. Set before the first
    // map; 0 (the default) writes one array.
    void SetPartBytes(size_t bytes) { m_partBytes = bytes; }
    struct Part
    {
        std::shared_ptr<char[]> bytes;
        size_t size = 0;
    };
    // The parts' bytes, handed over (one part when the array was not split), or none after a
    // failure; the writer is empty afterwards.
    std::vector<Part> FinishParts();

private:
    // Room for `more` bytes behind the ones written; false when it cannot be had.
    bool Reserve(size_t more);
    // Keeps the first failure's text; pvERROR with it in `err`.
    int Fail(const wxString& text, wxString& err);
    // Before a map begins: ends the part being written when it is full.
    bool BeginPartIfFull();
    // The part being written, its count set and its buffer fitted, handed over.
    Part TakePart();

    char* m_buffer = nullptr;
    size_t m_capacity = 0;
    size_t m_size = 0;
    size_t m_maps = 0;
    size_t m_totalMaps = 0;
    size_t m_partBytes = 0;
    // The first map's bytes, once the second map begins (parts only).
    std::string m_header;
    std::vector<Part> m_parts;
    wxString m_error;
};
