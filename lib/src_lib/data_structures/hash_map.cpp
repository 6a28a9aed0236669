#include "data_structures/hash_map.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include <wx/arrimpl.cpp>

#include "utilities/Utils.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Most texts of a delivery index are ASCII: they are checked and copied in blocks, with
// vector instructions where the processor has them.
constexpr size_t f_charBlock = 8;  // characters of a wxString
constexpr size_t f_byteBlock = 16; // bytes of UTF-8

#if defined(__SSE2__)
// The block's characters without their top bit, and whether all are one-byte ones (1-0x7F).
bool LoadAsciiChars(const wxStringCharType* p, __m128i& low, __m128i& high)
{
    const __m128i mask = _mm_set1_epi32(0x7FFFFFFF);
    low = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
    high = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)), mask);
    const __m128i top = _mm_set1_epi32(0x7F);
    const __m128i zero = _mm_setzero_si128();
    const __m128i other =
        _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi32(low, top), _mm_cmpgt_epi32(high, top)),
                     _mm_or_si128(_mm_cmpeq_epi32(low, zero), _mm_cmpeq_epi32(high, zero)));
    return _mm_movemask_epi8(other) == 0;
}

bool IsAsciiBlock(const wxStringCharType* p)
{
    __m128i low;
    __m128i high;
    return LoadAsciiChars(p, low, high);
}

// Writes the block as bytes when it is all one-byte characters.
bool NarrowAsciiBlock(const wxStringCharType* p, char* out)
{
    __m128i low;
    __m128i high;
    if (!LoadAsciiChars(p, low, high))
        return false;
    const __m128i words = _mm_packs_epi32(low, high);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
    return true;
}

// Writes the block's bytes as characters and returns how many of its first `wanted` bytes
// (at most a block) are ASCII; the block may reach past the text, so only the count is used.
size_t WidenAsciiBlock(const unsigned char* p, size_t wanted, wchar_t* out)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned other = static_cast<unsigned>(_mm_movemask_epi8(bytes)) | (1u << f_byteBlock);
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_unpacklo_epi8(bytes, zero);
    const __m128i high = _mm_unpackhi_epi8(bytes, zero);
    auto* dest = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(dest, _mm_unpacklo_epi16(low, zero));
    _mm_storeu_si128(dest + 1, _mm_unpackhi_epi16(low, zero));
    _mm_storeu_si128(dest + 2, _mm_unpacklo_epi16(high, zero));
    _mm_storeu_si128(dest + 3, _mm_unpackhi_epi16(high, zero));
    return size_t_min(static_cast<size_t>(__builtin_ctz(other)), wanted);
}
#else
bool IsAsciiBlock(const wxStringCharType* p)
{
    bool other = false;
    for (size_t k = 0; k < f_charBlock; ++k)
        other |= CodeOf(p[k]) - 1 >= 0x7F;
    return !other;
}

bool NarrowAsciiBlock(const wxStringCharType* p, char* out)
{
    if (!IsAsciiBlock(p))
        return false;
    for (size_t k = 0; k < f_charBlock; ++k)
        out[k] = static_cast<char>(CodeOf(p[k]));
    return true;
}

size_t WidenAsciiBlock(const unsigned char* p, size_t wanted, wchar_t* out)
{
    size_t ascii = 0;
    while (ascii < f_byteBlock && ascii < wanted && p[ascii] < 0x80)
        ++ascii;
    for (size_t k = 0; k < f_byteBlock; ++k)
        out[k] = static_cast<wchar_t>(p[k]);
    return ascii;
}
#endif

// Bytes the text takes up to its first zero character (a text that holds one is written only
// up to it, so the size is counted the same way); 0 for an unconvertible text.
size_t Utf8Length(const wxStringCharType* p, size_t n)
{
    size_t i = 0;
    while (i + f_charBlock <= n && IsAsciiBlock(p + i))
        i += f_charBlock;
    size_t bytes = i;
    for (; i < n; ++i)
    {
        const uint32_t code = CodeOf(p[i]);
        if (code - 1 < 0x7F)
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

// Writes the text's UTF-8 form and its terminator in one pass when they fit the room left;
// false otherwise (nothing of use is then written).
bool WriteText(const wxString& text, char* dest, size_t room, size_t& nbytes)
{
    const wxStringCharType* p = text.wx_str();
    const size_t n = text.length();
    if (room == 0)
        return false;
    char* out = dest;
    char* const last = dest + room - 1; // the terminator's latest place
    size_t i = 0;
    // Out of room: the text still fits when it turns out unconvertible, as an empty text.
    const auto emptyIfUnconvertible = [&]()
    {
        for (size_t j = i; j < n; ++j)
        {
            if (CodeOf(p[j]) > 0x10FFFF)
            {
                *dest = '\0';
                nbytes = 1;
                return true;
            }
        }
        return false;
    };
    while (i + f_charBlock <= n && static_cast<size_t>(last - out) >= f_charBlock &&
           NarrowAsciiBlock(p + i, out))
    {
        out += f_charBlock;
        i += f_charBlock;
    }
    for (; i < n; ++i)
    {
        const uint32_t code = CodeOf(p[i]);
        const size_t left = static_cast<size_t>(last - out);
        if (code - 1 < 0x7F)
        {
            if (left < 1)
                return emptyIfUnconvertible();
            *out++ = static_cast<char>(code);
        }
        else if (code == 0)
            break;
        else if (code <= 0x7FF)
        {
            if (left < 2)
                return emptyIfUnconvertible();
            *out++ = static_cast<char>(0xC0 | (code >> 6));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        }
        else if (code <= 0xFFFF)
        {
            if (left < 3)
                return emptyIfUnconvertible();
            *out++ = static_cast<char>(0xE0 | (code >> 12));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        }
        else if (code <= 0x10FFFF)
        {
            if (left < 4)
                return emptyIfUnconvertible();
            *out++ = static_cast<char>(0xF0 | (code >> 18));
            *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        }
        else
        {
            out = dest; // unconvertible: an empty text
            i = n;
        }
    }
    for (; i < n; ++i) // after a zero character only convertibility counts
    {
        if (CodeOf(p[i]) > 0x10FFFF)
        {
            out = dest;
            break;
        }
    }
    *out = '\0';
    nbytes = static_cast<size_t>(out - dest) + 1;
    return true;
}

// Bytes that text takes in byte form (terminator included), or 0 when it is too long.
size_t TextByteCount(const wxString& text)
{
    const size_t n = Utf8Length(text.wx_str(), text.length()) + 1;
    return n > f_maxWrittenTextBytes ? 0 : n;
}

// Decodes strict UTF-8 (no malformed or cut-off sequence, no overlong form, no surrogate,
// nothing above U+10FFFF) into `out`, which has room for `length` characters plus a block.
// `readable` (at least `length`) is how many bytes may be read at p: ASCII is widened a block
// at a time also where the block runs past the text, so short texts take one step. The
// number of characters, or -1 when the bytes are not strict UTF-8.
ptrdiff_t DecodeUtf8(const unsigned char* p, size_t length, size_t readable, wchar_t* out)
{
    wchar_t* const start = out;
    size_t i = 0;
    while (i < length)
    {
        if (i + f_byteBlock <= readable)
        {
            const size_t ascii = WidenAsciiBlock(p + i, length - i, out);
            out += ascii;
            i += ascii;
            if (i == length)
                break;
        }
        const unsigned char b = p[i];
        if (b < 0x80)
        {
            *out++ = static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        uint32_t c = 0;
        const size_t n = pvReadUtf8Sequence(p + i, length - i, c);
        if (n == 0)
            return -1;
        *out++ = static_cast<wchar_t>(c);
        i += n;
    }
    return out - start;
}

enum class pvTextRead
{
    OK,
    CutOff, // no terminator within the bytes available and BUFFER_MAX
    NotUtf8 // malformed UTF-8, an overlong form or a surrogate
};

// Reads one zero-terminated UTF-8 text at src + consumed and decodes it into the reader's
// working buffer of characters at `at` (the buffer grows to the longest pair read and is kept
// across texts); the terminator has to lie within the bytes available and within BUFFER_MAX,
// and the text has to be strict UTF-8 (a text that is not would otherwise read as an empty
// one).
pvTextRead ReadText(const char* src, size_t available, size_t& consumed, std::vector<wchar_t>& work,
                    size_t at, size_t& chars)
{
    const char* start = src + consumed;
    const size_t limit = size_t_min(available - consumed, BUFFER_MAX);
    const void* end = limit > 0 ? memchr(start, 0, limit) : nullptr;
    if (end == nullptr)
        return pvTextRead::CutOff;
    const size_t length = static_cast<const char*>(end) - start;
    if (work.size() < at + length + f_byteBlock)
        work.resize(at + length + f_byteBlock);
    const ptrdiff_t decoded = DecodeUtf8(reinterpret_cast<const unsigned char*>(start), length,
                                         available - consumed, work.data() + at);
    if (decoded < 0)
        return pvTextRead::NotUtf8;
    chars = static_cast<size_t>(decoded);
    consumed += length + 1;
    return pvTextRead::OK;
}

// Reads one map's pairs into `pairs` (see pvHashMap::deserialize): every whole pair read, also
// when a later one fails; `work` is the caller's working buffer, shared by the maps of an
// array, which the texts point into until the next map is read.
// `places` is the caller's too: where each text lies in `work`, which may move while it grows,
// so the pointers are made last.
int ReadPairTexts(pvHashMapPairs& pairs, const char* src, size_t& byte_count, wxString& err,
                  std::vector<wchar_t>& work, std::vector<size_t>& places)
{
    pairs.pairs.clear();
    pairs.reserve = 0;
    const size_t available = byte_count;
    if (available < f_countBytes)
    {
        err = "pvHashMap::deserialize Buffer size doesn't allow for number of key-value pairs.";
        return pvERROR;
    }
    const uint64_t count = ReadCount(src);
    size_t consumed = f_countBytes;
    // Every pair takes at least two bytes, so the count is no reason to reserve more.
    pairs.reserve = static_cast<size_t>(std::min<uint64_t>(count, (available - 8) / 2));
    places.clear();
    size_t at = 0;
    int rc = pvOK;
    for (uint64_t i = 0; i < count; ++i)
    {
        // The key, then the value behind it in the buffer; a pair counts only when both have
        // been read.
        size_t keyChars = 0;
        size_t valueChars = 0;
        pvTextRead read = ReadText(src, available, consumed, work, at, keyChars);
        if (read == pvTextRead::OK)
            read = ReadText(src, available, consumed, work, at + keyChars, valueChars);
        if (read != pvTextRead::OK)
        {
            err = read == pvTextRead::NotUtf8 ? "pvHashMap::deserialize text is not valid UTF-8"
                                              : "pvHashMap::deserialize key buffer failed to copy";
            rc = pvERROR;
            break;
        }
        places.push_back(at);
        places.push_back(keyChars);
        places.push_back(valueChars);
        at += keyChars + valueChars;
    }
    for (size_t k = 0; k + 2 < places.size(); k += 3)
    {
        const wchar_t* key = work.data() + places[k];
        pairs.pairs.push_back({{key, places[k + 1]}, {key + places[k + 1], places[k + 2]}});
    }
    byte_count = consumed;
    return rc;
}

// Writes the pairs of a map into `capacity` bytes at dest. Fails with err set when they do
// not fit, or when a text takes more bytes than a text may (which a map sized beforehand never
// has); nothing is written beyond the capacity.
int WritePairs(const pvHashMap& map, char* dest, size_t capacity, size_t& written, wxString& err)
{
    if (capacity < f_countBytes)
    {
        err = wxString::Format("pvHashMap::serialize Failed to copy the count buffsize=%zu",
                               capacity);
        return pvERROR;
    }
    WriteCount(dest, map.size());
    written = f_countBytes;
    for (const auto& pair : map)
    {
        size_t nbytes = 0;
        if (!WriteText(pair.first, dest + written, capacity - written, nbytes) ||
            nbytes > f_maxWrittenTextBytes)
        {
            err = "pvHashMap::serialize Failed to copy at key " + pair.first +
                  wxString::Format(" buffsize=%zu nbytes=%zu byte_count=%zu", capacity,
                                   capacity - written, written);
            return pvERROR;
        }
        written += nbytes;

        if (!WriteText(pair.second, dest + written, capacity - written, nbytes) ||
            nbytes > f_maxWrittenTextBytes)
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

// A first guess of the bytes a pair takes (a delivery index row's average is under this), so
// that a new buffer can be sized without reading the maps once before writing them.
constexpr size_t f_guessBytesPerPair = 32;

// Writes `count` maps (`at(i)` is each), behind their number when `withCount` (an array), into
// a new buffer for *pDest. The buffer is sized from the number of pairs and grown when a map
// does not fit, so every map is read once as it is written; a guess well above what was
// written is given back. `who` begins the error texts, which are those of sizing first.
template <typename At>
int WriteIntoNewBuffer(size_t count, At at, bool withCount, const wxString& who, char** pDest,
                       size_t& byte_count, wxString& err)
{
    size_t capacity = withCount ? f_countBytes : 0;
    for (size_t i = 0; i < count; ++i)
        capacity += f_countBytes + at(i).size() * f_guessBytesPerPair;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
    const auto resize = [&](size_t size, size_t keep)
    {
        std::unique_ptr<char[]> resized(new (std::nothrow) char[size]);
        if (!resized)
            return false;
        memcpy(resized.get(), buffer.get(), keep);
        buffer = std::move(resized);
        capacity = size;
        return true;
    };
    if (!buffer)
    {
        err = who + " failed to allocate memory.";
        return pvERROR;
    }
    size_t written = 0;
    if (withCount)
    {
        WriteCount(buffer.get(), count);
        written = f_countBytes;
    }
    for (size_t i = 0; i < count; ++i)
    {
        size_t mapBytes = 0;
        wxString mapErr;
        if (WritePairs(at(i), buffer.get() + written, capacity - written, mapBytes, mapErr) == pvOK)
        {
            written += mapBytes;
            continue;
        }
        size_t mapSize = 0;
        if (at(i).get_serialized_byte_count(mapSize) != pvOK)
        {
            byte_count = 0;
            err = who + " object has a key or value greater than buffer size.";
            return pvERROR;
        }
        if (written + mapSize <= capacity) // it fitted and still failed
        {
            err = withCount ? who + " - " + mapErr : mapErr;
            return pvERROR;
        }
        if (!resize(std::max(written + mapSize, capacity + capacity / 2), written))
        {
            err = who + " failed to allocate memory.";
            return pvERROR;
        }
        --i; // the map is written again, into the room now made for it
    }
    if (capacity - written > capacity / 4 && !resize(written, written))
    {
        err = who + " failed to allocate memory.";
        return pvERROR;
    }
    *pDest = buffer.release();
    byte_count = written;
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
    if (*pDest == nullptr)
    {
        return WriteIntoNewBuffer(
            1, [this](size_t) -> const pvHashMap& { return *this; }, false, "pvHashMap::serialize",
            pDest, byte_count, err);
    }
    size_t capacity = byte_count;
    size_t needed = 0;
    if (get_serialized_byte_count(needed) != pvOK)
    {
        byte_count = 0;
        err = "pvHashMap::serialize object has a key or value greater than buffer size.";
        return pvERROR;
    }
    if (capacity < needed)
    {
        byte_count = needed;
        err = "pvHashMap::serialize called with buffer too small to represent object.";
        return pvERROR;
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
    std::vector<wchar_t> work;
    std::vector<size_t> places;
    pvHashMapPairs pairs;
    const int rc = ReadPairTexts(pairs, src, byte_count, err, work, places);
    pairs.AddTo(*this); // the pairs read before a failure stay
    return rc;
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
    if (*pDest == nullptr)
    {
        return WriteIntoNewBuffer(
            GetCount(), [this](size_t i) -> const pvHashMap& { return Item(i); }, true,
            "pvArrayHashMap::serialize", pDest, byte_count, err);
    }
    size_t capacity = byte_count;
    size_t needed = 0;
    if (get_serialized_byte_count(needed) != pvOK)
    {
        byte_count = 0;
        err = "pvArrayHashMap::serialize object has a key or value greater than buffer size.";
        return pvERROR;
    }
    if (capacity < needed)
    {
        byte_count = needed;
        err = "pvArrayHashMap::serialize called with buffer too small to represent object.";
        return pvERROR;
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
    // Every map takes at least eight bytes.
    if (byte_count >= f_countBytes)
        Alloc(GetCount() + static_cast<size_t>(std::min<uint64_t>(ReadCount(src),
                                                                  (byte_count - 8) / 8)));
    return pvReadHashMapArray(src, byte_count, err,
                              [this](size_t, const pvHashMapPairs& pairs)
                              {
                                  auto map = std::make_unique<pvHashMap>();
                                  pairs.AddTo(*map);
                                  Add(map.release());
                                  return pvOK;
                              });
}

void pvHashMapPairs::AddTo(pvHashMap& map) const
{
    map.reserve(map.size() + reserve);
    for (const auto& pair : pairs)
    {
        const auto placed = map.emplace(
            std::piecewise_construct, std::forward_as_tuple(pair.first.text, pair.first.length),
            std::forward_as_tuple(pair.second.text, pair.second.length));
        if (!placed.second)
            placed.first->second.assign(pair.second.text, pair.second.length); // a later one wins
    }
}

int pvReadHashMapArray(const char* src, size_t& byte_count, wxString& err,
                       const std::function<int(size_t index, const pvHashMapPairs& map)>& visit)
{
    const size_t available = byte_count;
    if (available < f_countBytes)
    {
        err = "pvArrayHashMap::deserialize Buffer size doesn't allow for number pvHashMap objects.";
        return pvERROR;
    }
    const uint64_t maps = ReadCount(src);
    size_t consumed = f_countBytes;
    std::vector<wchar_t> work;
    std::vector<size_t> places;
    pvHashMapPairs pairs;
    for (uint64_t i = 0; i < maps; ++i)
    {
        size_t mapBytes = available - consumed;
        wxString mapErr;
        if (ReadPairTexts(pairs, src + consumed, mapBytes, mapErr, work, places) != pvOK)
        {
            // The partly read map is dropped; the count covers the whole maps before it.
            byte_count = consumed;
            err = "pvArrayHashMap::deserialize - " + mapErr;
            return pvERROR;
        }
        const int rc = visit(static_cast<size_t>(i), pairs);
        if (rc != pvOK)
        {
            byte_count = consumed;
            return rc;
        }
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

// ---------------------------------------------------------------------------------------
// pvArrayHashMapWriter

namespace
{
const char* const f_writerTooLong =
    "pvArrayHashMap::serialize object has a key or value greater than buffer size.";
const char* const f_writerNoMemory = "pvArrayHashMap::serialize failed to allocate memory.";
} // namespace

pvArrayHashMapWriter::pvArrayHashMapWriter(size_t expected)
{
    Reserve(std::max(expected, f_countBytes));
    m_size = f_countBytes; // the count of maps, written by Finish
}

pvArrayHashMapWriter::~pvArrayHashMapWriter()
{
    free(m_buffer);
}

bool pvArrayHashMapWriter::Reserve(size_t more)
{
    if (m_buffer && m_capacity - m_size >= more)
        return true;
    // Grown by half at least: a large index in byte form is written into a few buffers only.
    const size_t wanted = std::max(m_size + more, m_capacity + m_capacity / 2);
    char* grown = static_cast<char*>(realloc(m_buffer, wanted));
    if (!grown)
        return false;
    m_buffer = grown;
    m_capacity = wanted;
    return true;
}

int pvArrayHashMapWriter::Fail(const wxString& text, wxString& err)
{
    if (m_error.empty())
        m_error = text;
    err = m_error;
    return pvERROR;
}

bool pvArrayHashMapWriter::BeginPartIfFull()
{
    if (m_partBytes == 0)
        return true;
    if (m_maps == 1 && m_parts.empty() && m_header.empty())
        m_header.assign(m_buffer + f_countBytes, m_size - f_countBytes);
    if (m_size < m_partBytes || m_maps < 2)
        return true;
    m_parts.push_back(TakePart());
    if (!Reserve(m_header.size() + m_partBytes + m_partBytes / 4))
    {
        m_error = f_writerNoMemory;
        return false;
    }
    memcpy(m_buffer + m_size, m_header.data(), m_header.size());
    m_size += m_header.size();
    m_maps = 1;
    return true;
}

pvArrayHashMapWriter::Part pvArrayHashMapWriter::TakePart()
{
    Part part;
    WriteCount(m_buffer, m_maps);
    part.size = m_size;
    // A buffer grown well past the bytes is given back to size.
    if (m_capacity - m_size > m_capacity / 4)
    {
        if (char* fitted = static_cast<char*>(realloc(m_buffer, m_size)))
            m_buffer = fitted;
    }
    part.bytes = std::shared_ptr<char[]>(m_buffer, [](char* p) { free(p); });
    m_buffer = nullptr;
    m_capacity = 0;
    m_size = f_countBytes;
    m_maps = 0;
    return part;
}

int pvArrayHashMapWriter::AddMap(const pvHashMap& map, wxString& err)
{
    if (!m_error.empty())
        return Fail(m_error, err);
    if (!BeginPartIfFull())
        return Fail(m_error, err);
    size_t bytes = 0;
    if (map.get_serialized_byte_count(bytes) != pvOK)
        return Fail(f_writerTooLong, err);
    if (!Reserve(bytes))
        return Fail(f_writerNoMemory, err);
    size_t written = 0;
    wxString mapErr;
    if (WritePairs(map, m_buffer + m_size, bytes, written, mapErr) != pvOK)
        return Fail(mapErr, err);
    m_size += written;
    ++m_maps;
    ++m_totalMaps;
    return pvOK;
}

void pvArrayHashMapWriter::BeginMap(size_t pairs)
{
    if (!m_error.empty() || !BeginPartIfFull())
        return;
    if (!Reserve(f_countBytes))
    {
        m_error = f_writerNoMemory;
        return;
    }
    WriteCount(m_buffer + m_size, pairs);
    m_size += f_countBytes;
    ++m_maps;
    ++m_totalMaps;
}

int pvArrayHashMapWriter::AddUtf8(const char* text, size_t length, wxString& err)
{
    if (!m_error.empty())
        return Fail(m_error, err);
    if (length + 1 > f_maxWrittenTextBytes)
        return Fail(f_writerTooLong, err);
    if (!Reserve(length + 1))
        return Fail(f_writerNoMemory, err);
    memcpy(m_buffer + m_size, text, length);
    m_buffer[m_size + length] = '\0';
    m_size += length + 1;
    return pvOK;
}

int pvArrayHashMapWriter::AddText(const wxString& text, wxString& err)
{
    if (!m_error.empty())
        return Fail(m_error, err);
    const size_t bytes = TextByteCount(text);
    if (bytes == 0)
        return Fail(f_writerTooLong, err);
    size_t written = 0;
    if (!Reserve(bytes) || !WriteText(text, m_buffer + m_size, bytes, written))
        return Fail(f_writerNoMemory, err);
    m_size += written;
    return pvOK;
}

std::shared_ptr<const char[]> pvArrayHashMapWriter::Finish(size_t& size)
{
    std::vector<Part> parts = FinishParts();
    if (parts.size() != 1)
    {
        size = 0;
        return nullptr;
    }
    size = parts[0].size;
    return std::move(parts[0].bytes);
}

std::vector<pvArrayHashMapWriter::Part> pvArrayHashMapWriter::FinishParts()
{
    std::vector<Part> parts;
    if (m_error.empty() && Reserve(0))
    {
        parts.swap(m_parts);
        parts.push_back(TakePart());
    }
    m_parts.clear();
    m_header.clear();
    free(m_buffer);
    m_buffer = nullptr;
    m_capacity = 0;
    m_size = f_countBytes;
    m_maps = 0;
    m_totalMaps = 0;
    return parts;
}
