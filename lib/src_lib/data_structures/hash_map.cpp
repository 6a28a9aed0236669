#include "data_structures/hash_map.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include <wx/arrimpl.cpp>

#include "utilities/Utils.h"

WX_DEFINE_OBJARRAY(pvArrayHashMapPrimitive);

namespace
{

// Longest text plus terminator the writer accepts; a reader can take one byte more.
constexpr size_t f_maxWrittenTextBytes = 0xFFFFF;
constexpr size_t f_countBytes = 8;

// The counts are little-endian on the wire whatever the host's byte order.
void WriteCount(char* dest, uint64_t value)
{
    for (size_t i = 0; i < f_countBytes; ++i)
    {
        dest[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

uint64_t ReadCount(const char* src)
{
    uint64_t value = 0;
    for (size_t i = 0; i < f_countBytes; ++i)
    {
        value |= static_cast<uint64_t>(static_cast<unsigned char>(src[i])) << (8 * i);
    }
    return value;
}

// UTF-8 is produced here from the string's own UTF-32 characters, without a converter: a
// converter allocates a buffer per text, which dominated serialising a large delivery index,
// and wxString::utf8_str() converts into a cache inside the string, which threads writing the
// same map at the same time would share. The result is the converter's byte for byte: the
// top bit of a character is ignored, and one above U+10FFFF makes the whole text
// unconvertible, which is written as an empty text.
static_assert(sizeof(wxStringCharType) == 4, "wxString holds UTF-32 characters");

uint32_t CodeOf(wxStringCharType c)
{
    return static_cast<uint32_t>(c) & 0x7FFFFFFFu;
}

// Bytes the text takes up to its first zero character (a text that holds one is written only
// up to it, so the size is counted the same way); 0 for an unconvertible text.
size_t Utf8Length(const wxString& text)
{
    const wxStringCharType* p = text.wx_str();
    const size_t n = text.length();
    size_t bytes = 0;
    size_t i = 0;
    for (; i < n; ++i)
    {
        const uint32_t code = CodeOf(p[i]);
        if (code - 1 < 0x7F) // most texts are ASCII
            ++bytes;
        else if (code == 0)
            break;
        else if (code <= 0x7FF)
            bytes += 2;
        else if (code <= 0xFFFF)
            bytes += 3;
        else if (code <= 0x10FFFF)
            bytes += 4;
        else
            return 0;
    }
    for (; i < n; ++i) // after a zero character only convertibility counts
    {
        if (CodeOf(p[i]) > 0x10FFFF)
            return 0;
    }
    return bytes;
}

// Writes the first `length` bytes of the text's UTF-8 form (as Utf8Length counted them).
void WriteUtf8(const wxString& text, char* dest, size_t length)
{
    const wxStringCharType* p = text.wx_str();
    char* out = dest;
    char* const end = dest + length;
    for (; out < end; ++p)
    {
        const uint32_t code = CodeOf(*p);
        if (code <= 0x7F)
            *out++ = static_cast<char>(code);
        else if (code <= 0x7FF)
        {
            *out++ = static_cast<char>(0xC0 | (code >> 6));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        }
        else if (code <= 0xFFFF)
        {
            *out++ = static_cast<char>(0xE0 | (code >> 12));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        }
        else
        {
            *out++ = static_cast<char>(0xF0 | (code >> 18));
            *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        }
    }
}

// Bytes that text takes in byte form (terminator included), or 0 when it is too long.
size_t TextByteCount(const wxString& text)
{
    const size_t n = Utf8Length(text) + 1;
    return n > f_maxWrittenTextBytes ? 0 : n;
}

enum class pvTextRead
{
    OK,
    CutOff, // no terminator within the bytes available and BUFFER_MAX
    NotUtf8 // malformed UTF-8, an overlong form or a surrogate
};

// Reads one zero-terminated UTF-8 text at src + consumed; the terminator has to lie within
// the bytes available and within BUFFER_MAX, and the text has to be strict UTF-8 (a text that
// is not would otherwise read as an empty one).
pvTextRead ReadText(const char* src, size_t available, size_t& consumed, wxString& text)
{
    const char* start = src + consumed;
    const size_t limit = size_t_min(available - consumed, BUFFER_MAX);
    const void* end = limit > 0 ? memchr(start, 0, limit) : nullptr;
    if (end == nullptr)
    {
        return pvTextRead::CutOff;
    }
    const size_t length = static_cast<const char*>(end) - start;
    if (!pvIsStrictUtf8(start, length))
    {
        return pvTextRead::NotUtf8;
    }
    text = wxString::FromUTF8(start, length);
    consumed += length + 1;
    return pvTextRead::OK;
}

// Writes one text and its terminator when they fit the room left; false otherwise.
bool WriteText(const wxString& text, char* dest, size_t room, size_t& nbytes)
{
    const size_t length = Utf8Length(text);
    if (length + 1 > room)
        return false;
    WriteUtf8(text, dest, length);
    dest[length] = '\0';
    nbytes = length + 1;
    return true;
}

// Writes the pairs of a map whose size has been checked against capacity; each write is
// still bounded by the room left.
int WritePairs(const pvHashMap& map, char* dest, size_t capacity, size_t& written, wxString& err)
{
    WriteCount(dest, map.size());
    written = f_countBytes;
    for (const auto& pair : map)
    {
        size_t nbytes = 0;
        if (!WriteText(pair.first, dest + written, capacity - written, nbytes))
        {
            err = "pvHashMap::serialize Failed to copy at key " + pair.first +
                  wxString::Format(" buffsize=%zu nbytes=%zu byte_count=%zu", capacity,
                                   capacity - written, written);
            return pvERROR;
        }
        written += nbytes;

        if (!WriteText(pair.second, dest + written, capacity - written, nbytes))
        {
            err = "pvHashMap::serialize Failed to copy at key " + pair.first + " value " +
                  pair.second +
                  wxString::Format(" buffsize=%zu nbytes=%zu byte_count=%zu", capacity,
                                   capacity - written, written);
            return pvERROR;
        }
        written += nbytes;
    }
    return pvOK;
}

} // namespace

size_t pvCopyStringBytes(char* destination, const char* source, size_t& byte_count)
{
    const size_t capacity = byte_count;
    if (capacity == 0)
    {
        return pvERROR;
    }
    size_t i = 0;
    for (; i < capacity - 1 && source[i] != '\0'; ++i)
    {
        destination[i] = source[i];
    }
    destination[i] = '\0';
    if (source[i] == '\0')
    {
        byte_count = i + 1;
        return pvOK;
    }
    byte_count = capacity;
    return pvERROR;
}

// ---------------------------------------------------------------------------------------
// pvHashMap

bool pvHashMap::is_valid_key(const char* key) const
{
    return is_valid_key(wxString::FromUTF8(key));
}

bool pvHashMap::is_valid_key(const wxString& key) const
{
    return find(key) != end();
}

wxString pvHashMap::get(const char* key) const
{
    return get(wxString::FromUTF8(key));
}

wxString pvHashMap::get(const wxString& key) const
{
    const auto it = find(key);
    return it != end() ? it->second : wxString();
}

int pvHashMap::get_serialized_byte_count(size_t& byte_count) const
{
    size_t total = f_countBytes;
    for (const auto& pair : *this)
    {
        for (const wxString* text : {&pair.first, &pair.second})
        {
            const size_t n = TextByteCount(*text);
            if (n == 0)
            {
                byte_count = 0;
                return pvERROR;
            }
            total += n;
        }
    }
    byte_count = total;
    return pvOK;
}

int pvHashMap::serialize(char** pDest, size_t& byte_count, wxString& err) const
{
    if (*pDest != nullptr && byte_count == 0)
    {
        err = "pvHashMap::serialize called with 0 buffer size.";
        return pvERROR;
    }
    size_t capacity = byte_count;
    size_t needed = 0;
    if (get_serialized_byte_count(needed) != pvOK)
    {
        byte_count = 0;
        err = "pvHashMap::serialize object has a key or value greater than buffer size.";
        return pvERROR;
    }
    if (*pDest != nullptr)
    {
        if (capacity < needed)
        {
            byte_count = needed;
            err = "pvHashMap::serialize called with buffer too small to represent object.";
            return pvERROR;
        }
    }
    else
    {
        *pDest = new (std::nothrow) char[needed];
        if (*pDest == nullptr)
        {
            err = "pvHashMap::serialize failed to allocate memory.";
            return pvERROR;
        }
        capacity = needed;
    }

    size_t written = 0;
    if (WritePairs(*this, *pDest, capacity, written, err) != pvOK)
    {
        return pvERROR;
    }
    byte_count = written;
    return pvOK;
}

int pvHashMap::deserialize(const char* src, size_t& byte_count, wxString& err)
{
    const size_t available = byte_count;
    if (available < f_countBytes)
    {
        err = "pvHashMap::deserialize Buffer size doesn't allow for number of key-value pairs.";
        return pvERROR;
    }
    const uint64_t pairs = ReadCount(src);
    size_t consumed = f_countBytes;
    for (uint64_t i = 0; i < pairs; ++i)
    {
        wxString key;
        wxString value;
        pvTextRead read = ReadText(src, available, consumed, key);
        if (read == pvTextRead::OK)
        {
            read = ReadText(src, available, consumed, value);
        }
        if (read != pvTextRead::OK)
        {
            byte_count = consumed;
            err = read == pvTextRead::NotUtf8 ? "pvHashMap::deserialize text is not valid UTF-8"
                                              : "pvHashMap::deserialize key buffer failed to copy";
            return pvERROR;
        }
        (*this)[key] = value;
    }
    byte_count = consumed;
    return pvOK;
}

wxString pvHashMap::format() const
{
    wxString out;
    bool first = true;
    for (const auto& pair : *this)
    {
        if (!first)
        {
            out += "\n";
        }
        out += pair.first + ": " + pair.second;
        first = false;
    }
    out += "\n";
    return out;
}

// ---------------------------------------------------------------------------------------
// pvArrayHashMap

int pvArrayHashMap::get_serialized_byte_count(size_t& byte_count) const
{
    size_t total = f_countBytes;
    for (size_t i = 0; i < GetCount(); ++i)
    {
        size_t mapBytes = 0;
        if (Item(i).get_serialized_byte_count(mapBytes) != pvOK)
        {
            byte_count = 0;
            return pvERROR;
        }
        total += mapBytes;
    }
    byte_count = total;
    return pvOK;
}

int pvArrayHashMap::serialize(char** pDest, size_t& byte_count, wxString& err) const
{
    size_t capacity = byte_count;
    size_t needed = 0;
    if (get_serialized_byte_count(needed) != pvOK)
    {
        byte_count = 0;
        err = "pvArrayHashMap::serialize object has a key or value greater than buffer size.";
        return pvERROR;
    }
    if (*pDest != nullptr)
    {
        if (capacity < needed)
        {
            byte_count = needed;
            err = "pvArrayHashMap::serialize called with buffer too small to represent object.";
            return pvERROR;
        }
    }
    else
    {
        *pDest = new (std::nothrow) char[needed];
        if (*pDest == nullptr)
        {
            err = "pvArrayHashMap::serialize failed to allocate memory.";
            return pvERROR;
        }
        capacity = needed;
    }

    WriteCount(*pDest, GetCount());
    size_t written = f_countBytes;
    for (size_t i = 0; i < GetCount(); ++i)
    {
        // Each map was sized above; writing it directly avoids sizing it a second time.
        size_t mapBytes = 0;
        wxString mapErr;
        if (WritePairs(Item(i), *pDest + written, capacity - written, mapBytes, mapErr) != pvOK)
        {
            err = "pvArrayHashMap::serialize - " + mapErr;
            return pvERROR;
        }
        written += mapBytes;
    }
    byte_count = written;
    return pvOK;
}

int pvArrayHashMap::deserialize(const char* src, size_t& byte_count, wxString& err)
{
    const size_t available = byte_count;
    if (available < f_countBytes)
    {
        err = "pvArrayHashMap::deserialize Buffer size doesn't allow for number pvHashMap objects.";
        return pvERROR;
    }
    const uint64_t maps = ReadCount(src);
    size_t consumed = f_countBytes;
    for (uint64_t i = 0; i < maps; ++i)
    {
        auto map = std::make_unique<pvHashMap>();
        size_t mapBytes = available - consumed;
        wxString mapErr;
        if (map->deserialize(src + consumed, mapBytes, mapErr) != pvOK)
        {
            // The partly read map is dropped; the count covers the whole maps before it.
            byte_count = consumed;
            err = "pvArrayHashMap::deserialize - " + mapErr;
            return pvERROR;
        }
        Add(map.release());
        consumed += mapBytes;
    }
    byte_count = consumed;
    return pvOK;
}

wxString pvArrayHashMap::format() const
{
    wxString out;
    for (size_t i = 0; i < GetCount(); ++i)
    {
        out += wxString::Format("\npvHashMap %zu: \n", i) + Item(i).format();
    }
    out += "\n";
    return out;
}
