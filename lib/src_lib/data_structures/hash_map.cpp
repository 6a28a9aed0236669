#include "data_structures/hash_map.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include <wx/arrimpl.cpp>
#include <wx/strconv.h>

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

// The UTF-8 form of a text in a buffer of its own. wxString::utf8_str() converts into a cache
// inside the string, which threads writing the same map at the same time would share.
wxCharBuffer Utf8Of(const wxString& text)
{
    const wxMBConvUTF8 utf8;
    return utf8.cWC2MB(text.wc_str(), text.length(), nullptr);
}

// A text that holds a zero character is written only up to it, so the size is counted the
// same way: that keeps the size counted, allocated and written equal.
size_t WrittenLength(const wxCharBuffer& utf8)
{
    const char* data = utf8.data();
    return data != nullptr ? strlen(data) : 0;
}

// Bytes that text takes in byte form (terminator included), or 0 when it is too long.
size_t TextByteCount(const wxString& text)
{
    const size_t n = WrittenLength(Utf8Of(text)) + 1;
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

// Writes the pairs of a map whose size has been checked against capacity; each copy is
// still bounded by the room left.
int WritePairs(const pvHashMap& map, char* dest, size_t capacity, size_t& written, wxString& err)
{
    WriteCount(dest, map.size());
    written = f_countBytes;
    for (const auto& pair : map)
    {
        const wxCharBuffer key = Utf8Of(pair.first);
        size_t nbytes = capacity - written;
        if (pvCopyStringBytes(dest + written, key.data() ? key.data() : "", nbytes) != pvOK)
        {
            err = "pvHashMap::serialize Failed to copy at key " + pair.first +
                  wxString::Format(" buffsize=%zu nbytes=%zu byte_count=%zu", capacity, nbytes,
                                   written);
            return pvERROR;
        }
        written += nbytes;

        const wxCharBuffer value = Utf8Of(pair.second);
        nbytes = capacity - written;
        if (pvCopyStringBytes(dest + written, value.data() ? value.data() : "", nbytes) != pvOK)
        {
            err = "pvHashMap::serialize Failed to copy at key " + pair.first + " value " +
                  pair.second +
                  wxString::Format(" buffsize=%zu nbytes=%zu byte_count=%zu", capacity, nbytes,
                                   written);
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
