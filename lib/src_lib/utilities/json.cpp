// The JSON layer over nlohmann-json. Scalars are nlohmann values; objects and arrays hold
// their children as pvJsonValue nodes of their own (each on the heap), so that the references
// that operator[] and Append hand out stay valid while more members are added. The reader is
// nlohmann's iterative SAX parser feeding a builder; the writers convert to an ordered
// nlohmann value and dump it. Nothing nlohmann throws leaves this file.
#include "utilities/json.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "include/Common.h"
#include "utilities/Utils.h"

using nljson = nlohmann::ordered_json;

namespace
{

// The code point that ToUtf8 and pvJsonStyledWriter::String write in place of a lone surrogate or
// a value above U+10FFFF; in UTF-8 it takes three bytes.
constexpr wxUniChar::value_type f_replacementChar = 0xFFFD;

// Objects with more members than this keep an index of their keys.
constexpr size_t f_indexedMembers = 16;

// wxString to UTF-8; a code point that has no UTF-8 form (a lone surrogate, a value above
// U+10FFFF) becomes U+FFFD instead of failing the whole text.
std::string ToUtf8(const wxString& text)
{
    // The loop takes each wchar_t as a whole code point; with a 2-byte wchar_t each half of a
    // surrogate pair would be replaced, so such a build fails to compile here.
    static_assert(sizeof(wchar_t) == 4, "a wxString element is one code point here");
    const wchar_t* p = text.wc_str();
    const size_t n = text.length();
    std::string out;
    // One byte per code point is exact for ASCII text; anything wider makes the string grow past
    // this.
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
    {
        uint32_t c = static_cast<uint32_t>(p[i]);
        // Example: 0xD83D (a surrogate on its own) and 0x110000 both become 0xFFFD and are then
        // written as three bytes by the branch for values below 0x10000.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        {
            c = f_replacementChar;
        }
        // Trace for U+00E9 (233): it is below 0x800, so two bytes: 0xC0|(233>>6) = 0xC3, then
        // 0x80|(233&0x3F) = 0xA9.
        if (c < 0x80)
        {
            out += static_cast<char>(c);
        }
        else if (c < 0x800)
        {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            // The four-byte form, for U+10000 to U+10FFFF: the lead byte carries the top three
            // bits and each continuation byte carries six more.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 to wxString; every byte that does not begin a well-formed sequence becomes U+FFFD, so
// a string built from bad bytes still reads (strings parsed from text are always valid).
wxString FromUtf8(const std::string& text)
{
    // The size is passed explicitly, so the length never depends on a terminating zero byte.
    return pvFromUtf8Lenient(text.data(), text.size());
}

// The text ends at its first zero byte because a std::string is built from it; a null pointer must
// not reach here, which is why operator[](const char*) checks first.
wxString Utf8ToWx(const char* text)
{
    return FromUtf8(text);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The node

struct pvJsonValue::Impl
{
    // Which fields hold the node: a Scalar uses only `scalar`, an Object only `members` and
    // `index`, an Array only `elements`.
    enum class Kind
    {
        Scalar, // `scalar` holds it; value_t::discarded is the invalid value
        Object,
        Array,
    };
    // Key and value share one heap block, so a member's value keeps its address while the members
    // vector grows or an earlier member is erased.
    struct Member
    {
        std::string key; // UTF-8
        pvJsonValue value;
    };

    // A fresh Impl is a Scalar holding discarded, which means invalid; M() relies on this when it
    // creates a node on the first write.
    Kind kind = Kind::Scalar;
    nljson scalar = nljson(nljson::value_t::discarded);
    // Kept in insertion order; the writers, GetMemberNames and ForEachMember all follow this
    // order.
    std::vector<std::unique_ptr<Member>> members;
    // Key -> position in members, kept only for objects of more than f_indexedMembers members:
    // a small object (a reply's record) is searched along, which costs less than the map.
    std::unordered_map<std::string, size_t> index;
    // Each element is a heap node of its own, so the references Append and operator[](size_t)
    // return survive later push_back calls.
    std::vector<std::unique_ptr<pvJsonValue>> elements;

    struct Builder;

    // The shared node that I() returns for a pvJsonValue that has no Impl, so readers never test
    // for null; as a function-local static it is built once, on first use.
    static const Impl& Invalid()
    {
        static const Impl invalid;
        return invalid;
    }

    // Wraps any nlohmann scalar; the kind stays Scalar from the default.
    static std::unique_ptr<Impl> MakeScalar(nljson value)
    {
        auto impl = std::make_unique<Impl>();
        impl->scalar = std::move(value);
        return impl;
    }

    // An empty object or array: no members or elements yet.
    static std::unique_ptr<Impl> MakeContainer(Kind kind)
    {
        auto impl = std::make_unique<Impl>();
        impl->kind = kind;
        return impl;
    }

    // A deep copy: members and elements are copied through pvJsonValue's copy constructor, which
    // clones again, one level per nesting; the index is copied as it is because positions are the
    // same in the copy.
    std::unique_ptr<Impl> Clone() const
    {
        auto copy = std::make_unique<Impl>();
        copy->kind = kind;
        copy->scalar = scalar;
        copy->index = index;
        copy->members.reserve(members.size());
        for (const auto& m : members)
        {
            copy->members.push_back(std::make_unique<Member>(Member{m->key, m->value}));
        }
        copy->elements.reserve(elements.size());
        for (const auto& e : elements)
        {
            copy->elements.push_back(std::make_unique<pvJsonValue>(*e));
        }
        return copy;
    }

    // Any non-object (array, scalar or invalid) has no members, so it yields null.
    const pvJsonValue* Find(const std::string& key) const
    {
        if (kind != Kind::Object)
        {
            return nullptr;
        }
        const size_t at = Position(key);
        return at == members.size() ? nullptr : &members[at]->value;
    }

    // The position of member `key` in members; members.size() when there is none.
    size_t Position(const std::string& key) const
    {
        // Example: with 16 members a lookup walks the vector; once a 17th is added the index
        // answers instead.
        if (members.size() > f_indexedMembers)
        {
            const auto it = index.find(key);
            return it == index.end() ? members.size() : it->second;
        }
        size_t at = 0;
        // Keys compare as UTF-8 bytes, so the match is exact and case-sensitive.
        while (at < members.size() && members[at]->key != key)
        {
            ++at;
        }
        return at;
    }

    // Rebuilds positions from scratch, needed after an erase shifts later members down by one; at
    // or below the threshold the index is emptied so Position never reads stale entries.
    void Reindex()
    {
        index.clear();
        if (members.size() > f_indexedMembers)
        {
            for (size_t i = 0; i < members.size(); ++i)
            {
                index.emplace(members[i]->key, i);
            }
        }
    }

    // The member `key`, added as null at the end when missing. Only for objects.
    pvJsonValue& MemberRef(const std::string& key)
    {
        // The caller must have made this node an Object; an existing key returns the value already
        // there.
        const size_t at = Position(key);
        if (at != members.size())
        {
            return members[at]->value;
        }
        // A new member starts as null, not invalid, so a fresh obj["k"] reads and writes as null.
        members.push_back(std::make_unique<Member>(Member{key, pvJsonValue::Null()}));
        // Example: the 17th member (size 17) builds the index for all 17 keys; from the 18th on
        // only the new key is added.
        if (members.size() == f_indexedMembers + 1)
        {
            Reindex();
        }
        else if (members.size() > f_indexedMembers)
        {
            index.emplace(key, members.size() - 1);
        }
        return members.back()->value;
    }

    bool Remove(const std::string& key)
    {
        // For a non-object `at` is set to members.size(), which is zero there, so the call returns
        // false.
        const size_t at = kind == Kind::Object ? Position(key) : members.size();
        if (at == members.size())
        {
            return false;
        }
        // Later members move down by one slot, but their heap Member blocks, and so references to
        // their values, stay where they are; only the removed value's references end.
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(at));
        Reindex();
        return true;
    }

    // True for nlohmann's signed and unsigned integers alike, whatever their range.
    bool IsInteger() const { return kind == Kind::Scalar && scalar.is_number_integer(); }

    pvJsonType Type() const
    {
        switch (kind)
        {
        case Kind::Object:
            return pvJSONTYPE_OBJECT;
        case Kind::Array:
            return pvJSONTYPE_ARRAY;
        case Kind::Scalar:
            break;
        }
        switch (scalar.type())
        {
        case nljson::value_t::null:
            return pvJSONTYPE_NULL;
        case nljson::value_t::boolean:
            return pvJSONTYPE_BOOL;
        case nljson::value_t::number_integer:
        {
            // Example: pvJsonValue(int64_t{3000000000}) reports INT64, while -5 reports INT.
            const int64_t v = scalar.get<int64_t>();
            return v >= std::numeric_limits<int32_t>::min() &&
                           v <= std::numeric_limits<int32_t>::max()
                       ? pvJSONTYPE_INT
                       : pvJSONTYPE_INT64;
        }
        // Non-negative numbers from parsed text arrive as unsigned: 42 gives INT, 2^40 gives
        // INT64, and 2^63 gives UINT64.
        case nljson::value_t::number_unsigned:
        {
            const uint64_t v = scalar.get<uint64_t>();
            if (v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            {
                return pvJSONTYPE_INT;
            }
            return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? pvJSONTYPE_INT64
                       : pvJSONTYPE_UINT64;
        }
        // Any double reports DOUBLE, even an integral one such as 2.0.
        case nljson::value_t::number_float:
            return pvJSONTYPE_DOUBLE;
        case nljson::value_t::string:
            return pvJSONTYPE_STRING;
        // Reached by discarded, the invalid value.
        default:
            return pvJSONTYPE_INVALID;
        }
    }

    // Integers of either signedness compare by value; an integer never equals a double.
    static bool ScalarEqual(const nljson& a, const nljson& b)
    {
        // Both signed and unsigned count as integers here. Example: signed 5 and unsigned 5 are
        // equal; signed -1 and unsigned 18446744073709551615 are not, because the signed side is
        // negative.
        if (a.is_number_integer() && b.is_number_integer())
        {
            if (a.is_number_unsigned() == b.is_number_unsigned())
            {
                return a == b;
            }
            const nljson& s = a.is_number_unsigned() ? b : a;
            const nljson& u = a.is_number_unsigned() ? a : b;
            return s.get<int64_t>() >= 0 &&
                   static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
        }
        // Different nlohmann types differ, so integer 1 and double 1.0 are unequal.
        if (a.type() != b.type())
        {
            return false;
        }
        // Two invalid values count as equal through the discarded test; any other pair of the same
        // type falls to nlohmann's comparison.
        return a.is_discarded() || a == b;
    }

    static bool Equal(const Impl& a, const Impl& b)
    {
        // An invalid value is a Scalar, so it equals another invalid value but never an empty
        // object or array.
        if (a.kind != b.kind)
        {
            return false;
        }
        switch (a.kind)
        {
        case Kind::Scalar:
            return ScalarEqual(a.scalar, b.scalar);
        case Kind::Object:
            // Member order does not matter: the sizes match, and since keys are unique, finding
            // every key of `a` in `b` with an equal value proves the two objects equal.
            if (a.members.size() != b.members.size())
            {
                return false;
            }
            for (const auto& m : a.members)
            {
                const pvJsonValue* other = b.Find(m->key);
                if (other == nullptr || *other != m->value)
                {
                    return false;
                }
            }
            return true;
        case Kind::Array:
            // Arrays compare element by element, in order.
            if (a.elements.size() != b.elements.size())
            {
                return false;
            }
            for (size_t i = 0; i < a.elements.size(); ++i)
            {
                if (*a.elements[i] != *b.elements[i])
                {
                    return false;
                }
            }
            return true;
        }
        return false;
    }

    // Anything invalid inside a container writes as null, like the value itself.
    nljson ToNlohmann() const
    {
        switch (kind)
        {
        case Kind::Scalar:
            // An invalid value written alone or inside a container comes out as null.
            return scalar.is_discarded() ? nljson(nullptr) : scalar;
        case Kind::Object:
        {
            nljson out = nljson::object();
            // Fills the ordered object's storage directly instead of inserting key by key; this
            // needs the keys to be unique, which MemberRef keeps.
            auto& obj = out.get_ref<nljson::object_t&>();
            obj.reserve(members.size());
            for (const auto& m : members)
            {
                obj.emplace_back(m->key, m->value.I().ToNlohmann()); // keys are unique already
            }
            return out;
        }
        case Kind::Array:
        {
            nljson out = nljson::array();
            auto& arr = out.get_ref<nljson::array_t&>();
            arr.reserve(elements.size());
            for (const auto& e : elements)
            {
                arr.push_back(e->I().ToNlohmann());
            }
            return out;
        }
        }
        return nljson(nullptr);
    }

    static wxString Dump(const Impl& impl, int indent)
    {
        // Any exception thrown while converting or dumping, such as a failed allocation, gives an
        // empty string instead of leaving this function.
        try
        {
            // indent -1 writes compact text and 3 writes styled text; ensure_ascii false keeps
            // non-ASCII as raw UTF-8, and error_handler_t::replace writes U+FFFD for bytes in a
            // stored string that are not valid UTF-8.
            return FromUtf8(
                impl.ToNlohmann().dump(indent, ' ', false, nljson::error_handler_t::replace));
        }
        catch (...)
        {
            return wxString();
        }
    }
};

// The read side: it never allocates, and an empty value reads as the shared invalid node.
const pvJsonValue::Impl& pvJsonValue::I() const
{
    return m_impl ? *m_impl : Impl::Invalid();
}

// The write side: on the first write it creates an invalid Scalar node that callers then fill or
// replace.
pvJsonValue::Impl& pvJsonValue::M()
{
    if (!m_impl)
    {
        m_impl = std::make_unique<Impl>();
    }
    return *m_impl;
}

// ---------------------------------------------------------------------------------------------
// Construction

pvJsonValue::pvJsonValue() = default;
// Takes ownership of a built node; the factories and the builder use it.
pvJsonValue::pvJsonValue(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

pvJsonValue pvJsonValue::Null()
{
    // Unlike a default-constructed value this one holds null, so IsValid is true and IsNull is
    // true.
    return pvJsonValue(Impl::MakeScalar(nljson(nullptr)));
}
pvJsonValue pvJsonValue::Object()
{
    return pvJsonValue(Impl::MakeContainer(Impl::Kind::Object));
}
pvJsonValue pvJsonValue::Array()
{
    return pvJsonValue(Impl::MakeContainer(Impl::Kind::Array));
}

pvJsonValue::pvJsonValue(bool value) : m_impl(Impl::MakeScalar(nljson(value))) {}
// An int is widened and stored signed, so it compares equal to an unsigned value with the same
// number.
pvJsonValue::pvJsonValue(int value) : m_impl(Impl::MakeScalar(nljson(int64_t{value}))) {}
pvJsonValue::pvJsonValue(int64_t value) : m_impl(Impl::MakeScalar(nljson(value))) {}
pvJsonValue::pvJsonValue(uint64_t value) : m_impl(Impl::MakeScalar(nljson(value))) {}
pvJsonValue::pvJsonValue(double value) : m_impl(Impl::MakeScalar(nljson(value))) {}
pvJsonValue::pvJsonValue(const wxString& value) : m_impl(Impl::MakeScalar(nljson(ToUtf8(value)))) {}
// A null pointer gives JSON null; the bytes are stored without checking, and the dump's replace
// handler takes care of any that are not valid UTF-8.
pvJsonValue::pvJsonValue(const char* value)
    : m_impl(Impl::MakeScalar(value ? nljson(std::string(value)) : nljson(nullptr)))
{
}
pvJsonValue::pvJsonValue(const wchar_t* value)
    : m_impl(Impl::MakeScalar(value ? nljson(ToUtf8(wxString(value))) : nljson(nullptr)))
{
}

// Copying an empty value gives another empty, invalid value.
pvJsonValue::pvJsonValue(const pvJsonValue& other)
    : m_impl(other.m_impl ? other.m_impl->Clone() : nullptr)
{
}

pvJsonValue::pvJsonValue(pvJsonValue&& other) noexcept = default;

// Cloning before replacing m_impl matters when `other` is a member or element of this value:
// assigning first would destroy `other` before it is read.
pvJsonValue& pvJsonValue::operator=(const pvJsonValue& other)
{
    // Copy first: `other` may live inside this value.
    std::unique_ptr<Impl> copy = other.m_impl ? other.m_impl->Clone() : nullptr;
    m_impl = std::move(copy);
    return *this;
}

// Detaching `other` first means that when `other` sits inside this value's tree, the old tree can
// be destroyed without taking the moved node with it; a self-move puts the same node back.
pvJsonValue& pvJsonValue::operator=(pvJsonValue&& other) noexcept
{
    // Take it first: `other` may live inside this value.
    std::unique_ptr<Impl> taken = std::move(other.m_impl);
    m_impl = std::move(taken);
    return *this;
}

pvJsonValue::~pvJsonValue() = default;

// ---------------------------------------------------------------------------------------------
// Type and conversions

pvJsonType pvJsonValue::GetType() const
{
    // Every Is* test except IsInteger goes through this classification.
    return I().Type();
}
bool pvJsonValue::IsValid() const
{
    return GetType() != pvJSONTYPE_INVALID;
}
bool pvJsonValue::IsNull() const
{
    return GetType() == pvJSONTYPE_NULL;
}
bool pvJsonValue::IsBool() const
{
    return GetType() == pvJSONTYPE_BOOL;
}
bool pvJsonValue::IsInteger() const
{
    // Not through GetType, which splits integers into INT, INT64 and UINT64 by range.
    return I().IsInteger();
}
bool pvJsonValue::IsDouble() const
{
    return GetType() == pvJSONTYPE_DOUBLE;
}
bool pvJsonValue::IsNumber() const
{
    return IsInteger() || IsDouble();
}
bool pvJsonValue::IsString() const
{
    return GetType() == pvJSONTYPE_STRING;
}
bool pvJsonValue::IsArray() const
{
    return GetType() == pvJSONTYPE_ARRAY;
}
bool pvJsonValue::IsObject() const
{
    return GetType() == pvJSONTYPE_OBJECT;
}

static wxString ScalarText(const nljson& s);

// Containers give a size summary rather than their JSON: an object of 3 members gives "{3}", an
// empty array "[]" gives "[0]".
wxString pvJsonValue::AsString() const
{
    const Impl& impl = I();
    switch (impl.kind)
    {
    case Impl::Kind::Object:
        return wxString::Format("{%zu}", impl.members.size());
    case Impl::Kind::Array:
        return wxString::Format("[%zu]", impl.elements.size());
    case Impl::Kind::Scalar:
        break;
    }
    return ScalarText(impl.scalar);
}

// A scalar's text form, as AsString gives it.
static wxString ScalarText(const nljson& s)
{
    switch (s.type())
    {
    case nljson::value_t::string:
        return FromUtf8(s.get_ref<const std::string&>());
    case nljson::value_t::number_integer:
    case nljson::value_t::number_unsigned:
    {
        // The digits as "%lld"/"%llu" write them, without printf's cost: every number of a
        // pulled list comes this way.
        char buf[24];
        // 24 bytes hold the longest 64-bit integer (20 digits, or 19 digits and a minus sign);
        // to_chars writes no terminator, so the length comes from res.ptr.
        const auto res = s.is_number_unsigned()
                             ? std::to_chars(buf, buf + sizeof(buf), s.get<uint64_t>())
                             : std::to_chars(buf, buf + sizeof(buf), s.get<int64_t>());
        return wxString::FromAscii(buf, static_cast<size_t>(res.ptr - buf));
    }
    case nljson::value_t::number_float:
    {
        // "%.10g" without the locale's decimal separator.
        char buf[64];
        // The general format with precision 10: 0.1 gives "0.1", 3.14159265358979 gives
        // "3.141592654", and 1e21 gives "1e+21", always with a '.' whatever the locale.
        const auto res =
            std::to_chars(buf, buf + sizeof(buf), s.get<double>(), std::chars_format::general, 10);
        return wxString::FromAscii(buf, static_cast<size_t>(res.ptr - buf));
    }
    case nljson::value_t::boolean:
        return s.get<bool>() ? "true" : "false";
    case nljson::value_t::null:
        return "null";
    default:
        // An invalid value gives an empty string.
        return wxString();
    }
}

// The scalar is read before the type test, which is harmless because containers and empty values
// hold discarded there. A double fails even when integral, and an unsigned value above INT64_MAX
// fails.
bool pvJsonValue::AsInt64(int64_t& out) const
{
    const nljson& s = I().scalar;
    if (!IsInteger())
    {
        return false;
    }
    if (s.is_number_unsigned())
    {
        if (s.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        {
            return false;
        }
        out = static_cast<int64_t>(s.get<uint64_t>());
        return true;
    }
    out = s.get<int64_t>();
    return true;
}

// Example: 3000000000 fails the range check, while -7 succeeds.
bool pvJsonValue::AsInt32(int32_t& out) const
{
    int64_t v = 0;
    if (!AsInt64(v) || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max())
    {
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

// A negative signed value fails; an unsigned value of any size succeeds.
bool pvJsonValue::AsUInt64(uint64_t& out) const
{
    const nljson& s = I().scalar;
    if (!IsInteger())
    {
        return false;
    }
    if (s.is_number_unsigned())
    {
        out = s.get<uint64_t>();
        return true;
    }
    if (s.get<int64_t>() < 0)
    {
        return false;
    }
    out = static_cast<uint64_t>(s.get<int64_t>());
    return true;
}

// Integers convert with the usual double rounding: 2^53+1 comes back as 2^53.
bool pvJsonValue::AsDouble(double& out) const
{
    const nljson& s = I().scalar;
    if (!IsNumber())
    {
        return false;
    }
    if (s.is_number_float())
    {
        out = s.get<double>();
    }
    else if (s.is_number_unsigned())
    {
        out = static_cast<double>(s.get<uint64_t>());
    }
    else
    {
        out = static_cast<double>(s.get<int64_t>());
    }
    return true;
}

// Only a real boolean succeeds; the string "true" does not.
bool pvJsonValue::AsBool(bool& out) const
{
    if (!IsBool())
    {
        return false;
    }
    out = I().scalar.get<bool>();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Objects and arrays

size_t pvJsonValue::Size() const
{
    // Scalars and invalid values have size 0.
    const Impl& impl = I();
    switch (impl.kind)
    {
    case Impl::Kind::Object:
        return impl.members.size();
    case Impl::Kind::Array:
        return impl.elements.size();
    case Impl::Kind::Scalar:
        break;
    }
    return 0;
}

// False for any non-object, whatever its contents.
bool pvJsonValue::HasMember(const wxString& key) const
{
    return I().Find(ToUtf8(key)) != nullptr;
}

// A non-object, including an array or a scalar, is replaced by an empty object and loses what it
// held. The reference stays valid until that member is removed or this value is reassigned.
pvJsonValue& pvJsonValue::operator[](const wxString& key)
{
    if (I().kind != Impl::Kind::Object)
    {
        m_impl = Impl::MakeContainer(Impl::Kind::Object);
    }
    return M().MemberRef(ToUtf8(key));
}

pvJsonValue& pvJsonValue::operator[](const char* key)
{
    // A null key is used as the empty key.
    return (*this)[key ? Utf8ToWx(key) : wxString()];
}

// Returns a deep copy; a missing key gives an invalid value, not null.
pvJsonValue pvJsonValue::Item(const wxString& key) const
{
    const pvJsonValue* found = I().Find(ToUtf8(key));
    return found ? *found : pvJsonValue();
}

wxArrayString pvJsonValue::GetMemberNames() const
{
    wxArrayString names;
    if (I().kind == Impl::Kind::Object)
    {
        names.reserve(I().members.size());
        for (const auto& m : I().members)
        {
            names.Add(FromUtf8(m->key));
        }
    }
    return names;
}

// A false from `visit` stops the walk and is returned; a non-object calls nothing and returns
// true.
bool pvJsonValue::ForEachMember(
    const std::function<bool(const wxString& key, const pvJsonValue& value)>& visit) const
{
    if (I().kind != Impl::Kind::Object)
    {
        return true;
    }
    for (const auto& m : I().members)
    {
        if (!visit(FromUtf8(m->key), m->value))
        {
            return false;
        }
    }
    return true;
}

// An empty value returns false without creating a node.
bool pvJsonValue::RemoveMember(const wxString& key)
{
    return m_impl && m_impl->Remove(ToUtf8(key));
}

pvJsonValue& pvJsonValue::Append(const pvJsonValue& value)
{
    // The copy is made first because `value` may be this value or one of its own elements, which
    // the replacement below would destroy.
    auto element = std::make_unique<pvJsonValue>(value); // before anything changes: may alias
    if (I().kind != Impl::Kind::Array)
    {
        m_impl = Impl::MakeContainer(Impl::Kind::Array);
    }
    M().elements.push_back(std::move(element));
    return *M().elements.back();
}

// Pads with nulls up to `index`: on a non-array, [2] makes [null, null, null] and returns the last
// element.
pvJsonValue& pvJsonValue::operator[](size_t index)
{
    if (I().kind != Impl::Kind::Array)
    {
        m_impl = Impl::MakeContainer(Impl::Kind::Array);
    }
    auto& elements = M().elements;
    while (elements.size() <= index)
    {
        elements.push_back(std::make_unique<pvJsonValue>(Null()));
    }
    return *elements[index];
}

// A copy; an index out of range, or a non-array, gives an invalid value.
pvJsonValue pvJsonValue::ItemAt(size_t index) const
{
    const Impl& impl = I();
    if (impl.kind != Impl::Kind::Array || index >= impl.elements.size())
    {
        return pvJsonValue();
    }
    return *impl.elements[index];
}

// ---------------------------------------------------------------------------------------------
// Writers and comparison

wxString pvJsonValue::ToStyledString() const
{
    // Three spaces per level, the same step pvJsonStyledWriter::Indent uses.
    return Impl::Dump(I(), 3);
}
wxString pvJsonValue::ToCompactString() const
{
    return Impl::Dump(I(), -1);
}

bool pvJsonValue::operator==(const pvJsonValue& other) const
{
    // Equality as Impl::Equal defines it, so signed and unsigned integers of the same value match.
    return Impl::Equal(I(), other.I());
}

// ---------------------------------------------------------------------------------------------
// Reader

// Text of the input as a failed read quotes it.
static wxString CiteInput(const pvJsonCite& cite, const char* bytes, size_t length)
{
    // The caller's cite function shapes the quoted text; without one pvBoundedText does.
    return cite ? cite(bytes, length) : pvBoundedText(bytes, length);
}

// Builds the value from nlohmann's SAX events. nlohmann's parser keeps its own nesting on a
// heap stack, and so does this builder, so deep text cannot exhaust the call stack; depth is
// capped all the same because later copies and writes do go down level by level.
struct pvJsonValue::Impl::Builder
{
    using number_integer_t = nljson::number_integer_t;
    using number_unsigned_t = nljson::number_unsigned_t;
    using number_float_t = nljson::number_float_t;
    using string_t = nljson::string_t;
    using binary_t = nljson::binary_t;

    // Holds references to the text, the error list, the cite function and the sink, which must
    // outlive the builder; `offset` is where the parse began in `text`, so error positions can be
    // placed in the whole text.
    Builder(const std::string& text, size_t offset, wxArrayString& errors, const pvJsonCite& cite,
            const pvJsonElementSink* sink = nullptr)
        : m_text(text), m_offset(offset), m_errors(errors), m_cite(cite), m_sink(sink)
    {
    }

    // The value built so far; it is set by the first event and is left partial when the parse
    // stops early.
    pvJsonValue root;
    // The sink refused an element: the read ended there, without an error of the text.
    bool sinkStopped = false;

    // Every scalar event goes through Add, which decides where the value lands.
    bool null() { return Add(MakeScalar(nljson(nullptr))); }
    bool boolean(bool val) { return Add(MakeScalar(nljson(val))); }
    bool number_integer(number_integer_t val) { return Add(MakeScalar(nljson(val))); }
    bool number_unsigned(number_unsigned_t val) { return Add(MakeScalar(nljson(val))); }
    bool number_float(number_float_t val, const string_t& /*text*/)
    {
        return Add(MakeScalar(nljson(val)));
    }
    bool string(string_t& val) { return Add(MakeScalar(nljson(std::move(val)))); }
    // Returning false ends the parse.
    bool binary(binary_t& /*val*/) { return false; } // never produced by JSON text

    // The size hint is ignored; the nesting is tracked on m_stack instead.
    bool start_object(std::size_t /*elements*/) { return Open(Kind::Object); }
    bool key(string_t& val)
    {
        // nlohmann sends keys only inside objects, so the top of m_stack is an object. The slot
        // points into a heap Member and stays valid while later keys add members.
        m_slot = &m_stack.back()->MemberRef(val); // a repeated key: the last value wins
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t /*elements*/) { return Open(Kind::Array); }
    bool end_array() { return Close(); }

    // `position` counts from the skipped lead, so m_offset is added back; the end is clamped to
    // the text's size.
    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex)
    {
        // Line and column of the whole text (the skipped lead included), in characters.
        const size_t end = std::min(m_text.size(), m_offset + position);
        size_t line = 1;
        size_t column = 0;
        for (size_t i = 0; i < end; ++i)
        {
            const auto b = static_cast<unsigned char>(m_text[i]);
            if (b == '\n')
            {
                ++line;
                column = 0;
            }
            else if ((b & 0xC0) != 0x80)
            {
                ++column;
            }
        }
        // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2:
        // syntax error while parsing value - ...": keep what follows its own position. It
        // quotes the last token read, which may be a string of megabytes: only its beginning
        // is kept.
        const std::string_view what = ex.what();
        // Finds "parse error" and then the first ": " after it; when either is missing, the whole
        // message is kept.
        const size_t at = what.find("parse error");
        const size_t colon = what.find(": ", at == std::string_view::npos ? 0 : at);
        const std::string_view reason =
            colon == std::string_view::npos ? what : what.substr(colon + 2);
        // The kept reason goes through CiteInput, so a long quoted token is shortened the same way
        // the input would be.
        AddError(m_errors, wxString::Format("line %zu, column %zu: ", line, column) +
                               CiteInput(m_cite, reason.data(), reason.size()));
        // Returning false ends the parse; sax_parse then returns false.
        return false;
    }

    // Errors beyond PV_JSON_MAX_ERRORS are dropped without notice, so the count never exceeds that
    // cap.
    static void AddError(wxArrayString& errors, const wxString& text)
    {
        if (errors.size() < PV_JSON_MAX_ERRORS)
        {
            errors.Add(text);
        }
    }

private:
    // A new value lands in one of three places: as the root when nothing is open, at the end of
    // the innermost array, or in the slot named by the last key.
    bool Add(std::unique_ptr<Impl> impl)
    {
        pvJsonValue value(std::move(impl));
        if (m_stack.empty())
        {
            // With strict false the parse ends after the first complete value, so the root is set
            // only once.
            root = std::move(value);
            m_last = &root;
        }
        else if (m_stack.back()->kind == Kind::Array)
        {
            m_stack.back()->elements.push_back(std::make_unique<pvJsonValue>(std::move(value)));
            // Only when a sink is given, the value sits directly in the top array, and it is a
            // scalar, is it handed over at once; a container element is handed over when it
            // closes.
            m_last = m_stack.back()->elements.back().get();
            // A whole scalar element of the top array goes at once; a container when it closes.
            if (m_sink && m_stack.size() == 1 && m_last->m_impl->kind == Kind::Scalar)
                return HandOver();
        }
        else
        {
            *m_slot = std::move(value);
            // Any earlier value for the same key is replaced here, so for a repeated key the last
            // value wins.
            m_last = m_slot;
        }
        return true;
    }

    // m_stack.size() counts open containers, so opening one more at PV_JSON_MAX_DEPTH fails with
    // an error and ends the parse.
    bool Open(Kind kind)
    {
        if (m_stack.size() >= PV_JSON_MAX_DEPTH)
        {
            AddError(m_errors, wxString::Format("objects and arrays nested deeper than %zu levels",
                                                PV_JSON_MAX_DEPTH));
            return false;
        }
        // Add never hands over a container, so its result is not needed here; m_last is the new
        // node, and its Impl address stays fixed because each node is a separate heap allocation.
        Add(MakeContainer(kind));
        m_stack.push_back(m_last->m_impl.get());
        return true;
    }

    // When only the top array is left open after the pop, the container that just closed is that
    // array's last element, and it goes to the sink.
    bool Close()
    {
        m_stack.pop_back();
        if (m_sink && m_stack.size() == 1 && m_stack.back()->kind == Kind::Array)
            return HandOver();
        return true;
    }

    // The top array's last element handed to the sink and forgotten.
    bool HandOver()
    {
        // With one container open, front() is the top array.
        auto& elements = m_stack.front()->elements;
        // The sink sees the element while it is still in the array; it is then removed, so a long
        // list never builds up in memory and the root array ends without the elements handed over.
        const bool go_on = (*m_sink)(*elements.back());
        elements.pop_back();
        // m_last pointed at the removed element.
        m_last = nullptr;
        if (!go_on)
            sinkStopped = true;
        return go_on;
    }

    const std::string& m_text;
    size_t m_offset;
    wxArrayString& m_errors;
    const pvJsonCite& m_cite;
    const pvJsonElementSink* m_sink;
    // Raw pointers into nodes owned by the tree under root; they stay valid because each node
    // lives in its own heap block.
    std::vector<Impl*> m_stack;    // open containers, innermost last
    pvJsonValue* m_slot = nullptr; // the member named by the last key
    pvJsonValue* m_last = nullptr; // the value added last
};

// The conversion can throw only on allocation; then the value is reset to invalid with a single
// error.
size_t pvJsonReader::Parse(const wxString& text, pvJsonValue& value)
{
    std::string utf8;
    try
    {
        utf8 = ToUtf8(text);
    }
    catch (...)
    {
        m_errors.clear();
        pvJsonValue::Impl::Builder::AddError(m_errors, "the JSON text could not be read");
        value = pvJsonValue();
        return m_errors.size();
    }
    return ParseUtf8(utf8, value);
}

size_t pvJsonReader::ParseUtf8(const std::string& utf8, pvJsonValue& value)
{
    return ParseUtf8(utf8, value, nullptr);
}

size_t pvJsonReader::ParseUtf8(const std::string& utf8, pvJsonValue& value,
                               const pvJsonElementSink* sink)
{
    // Each call starts clean, so one reader can parse several texts.
    m_errors.clear();
    m_sinkStopped = false;
    pvJsonValue result;
    try
    {
        // Any text before the first '{' or '[' is skipped. Example: "abc [1]" parses from offset
        // 4, while a bare scalar text such as "42" has no start and fails.
        const size_t start = utf8.find_first_of("{[");
        if (start == std::string::npos)
        {
            pvJsonValue::Impl::Builder::AddError(m_errors,
                                                 "no start of an object or array was found");
        }
        else
        {
            pvJsonValue::Impl::Builder builder(utf8, start, m_errors, m_cite, sink);
            const bool ok =
                nljson::sax_parse(utf8.begin() + static_cast<std::ptrdiff_t>(start), utf8.end(),
                                  &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/false, /*ignore_comments=*/true);
            m_sinkStopped = builder.sinkStopped;
            // A false result with no error recorded and no sink stop gets a generic error, so a
            // failed read never returns zero.
            if (!ok && m_errors.empty() && !m_sinkStopped)
            {
                pvJsonValue::Impl::Builder::AddError(m_errors, "the JSON text could not be read");
            }
            // Even after a failure the partial tree built before the error is handed back.
            result = std::move(builder.root);
        }
    }
    catch (const std::exception& e)
    {
        // An exception during the parse, including one thrown by the sink, lands here; `result`
        // then stays invalid.
        pvJsonValue::Impl::Builder::AddError(
            m_errors, wxString("the JSON text could not be read: ") + FromUtf8(e.what()));
    }
    catch (...)
    {
        pvJsonValue::Impl::Builder::AddError(m_errors, "the JSON text could not be read");
    }
    value = std::move(result);
    // Zero means success; otherwise it is the number of errors kept, at most PV_JSON_MAX_ERRORS.
    return m_errors.size();
}

// ---------------------------------------------------------------------------------------------
// Helpers

// The reader's errors in pvJsonParse's form, then the original text as `cited` gives it (cut:
// a reply of megabytes that is no JSON makes an error text of a few hundred characters).
static int JsonParseFailure(const wxArrayString& errors, const wxString& cited, wxString& error)
{
    // Appends to `error` rather than replacing it. Example: two errors give "2 JSON error(s):",
    // followed by one line for each error.
    error += wxString::Format("%zu JSON error(s):\n", errors.size());
    for (const wxString& e : errors)
    {
        error += pvBoundedText(e) + "\n";
    }
    error += "\n\nOriginal JSON:\n" + cited;
    // Always returns pvERROR, so callers can return its result directly.
    return pvERROR;
}

int pvJsonParse(const wxString& input, pvJsonValue& json, wxString& error, const pvJsonCite& cite)
{
    pvJsonReader reader(cite);
    if (reader.Parse(input, json) == 0)
    {
        return pvOK;
    }
    // Without a cite function, the wxString is bounded directly; with one, it is converted to
    // UTF-8 so the function sees bytes, just as in pvJsonParseUtf8.
    if (!cite)
    {
        return JsonParseFailure(reader.GetErrors(), pvBoundedText(input), error);
    }
    const wxCharBuffer utf8 = input.utf8_str();
    return JsonParseFailure(reader.GetErrors(), cite(utf8.data(), utf8.length()), error);
}

int pvJsonParseUtf8(const std::string& input, pvJsonValue& json, wxString& error,
                    const pvJsonCite& cite)
{
    // Computed up front because both failure paths below quote it.
    const wxString cited = CiteInput(cite, input.data(), input.size());
    // Bytes that are not strictly UTF-8 are rejected before parsing, with one plain error and
    // `json` left invalid.
    if (!pvIsStrictUtf8(input.data(), input.size()))
    {
        json = pvJsonValue();
        wxArrayString errors;
        errors.Add("the text is not UTF-8");
        return JsonParseFailure(errors, cited, error);
    }
    pvJsonReader reader(cite);
    if (reader.ParseUtf8(input, json) == 0)
    {
        return pvOK;
    }
    return JsonParseFailure(reader.GetErrors(), cited, error);
}

int pvJsonParseMemberText(const pvJsonValue& object, const wxString& key, pvJsonValue& json,
                          wxString& error, const pvJsonCite& cite)
{
    // Find is used rather than Item so the member is not deep-copied.
    const pvJsonValue* member = object.I().Find(ToUtf8(key));
    // A member that is missing or invalid becomes the text "null", which has no '{' or '[' and so
    // fails with "no start of an object or array was found".
    if (!member || !member->I().scalar.is_string())
    {
        // Not a text: read what its text form says, as pvJsonParse of it would.
        return pvJsonParse(member && member->IsValid() ? member->AsString() : wxString("null"),
                           json, error, cite);
    }
    // The member's own bytes: a long list is neither copied nor converted on the way.
    const std::string& text = member->I().scalar.get_ref<const std::string&>();
    // `text` refers to the member inside `object`, which must not change until the parse ends.
    pvJsonReader reader(cite);
    if (reader.ParseUtf8(text, json) == 0)
    {
        return pvOK;
    }
    return JsonParseFailure(reader.GetErrors(), CiteInput(cite, text.data(), text.size()), error);
}

int pvJsonParseMemberText(const pvJsonValue& object, const wxString& key, pvJsonValue& json,
                          wxString& error, const pvJsonCite& cite, const pvJsonElementSink& element)
{
    const pvJsonValue* member = object.I().Find(ToUtf8(key));
    // Not a string: the whole value is read first, then each element goes to the sink in order; a
    // false from the sink returns pvERROR with the rest left in `json`.
    if (!member || !member->I().scalar.is_string())
    {
        // A short text form: read whole, then handed over element by element.
        if (pvJsonParseMemberText(object, key, json, error, cite) != pvOK)
            return pvERROR;
        if (json.IsArray())
        {
            for (auto& e : json.M().elements)
            {
                if (!element(*e))
                    return pvERROR;
            }
            // After every element has been handed over, `json` is left as an empty array, as the
            // streaming path leaves it; a result that is not an array reaches no sink at all.
            json.M().elements.clear();
        }
        return pvOK;
    }
    const std::string& text = member->I().scalar.get_ref<const std::string&>();
    pvJsonReader reader(cite);
    // Streaming: each element of the top array goes to the sink as soon as it is complete.
    if (reader.ParseUtf8(text, json, &element) == 0)
    {
        // A sink stop returns pvERROR but writes nothing to `error`.
        return reader.m_sinkStopped ? pvERROR : pvOK;
    }
    return JsonParseFailure(reader.GetErrors(), CiteInput(cite, text.data(), text.size()), error);
}

// The SAX events of a list read for pvJsonCheckListMembers: only the members of the elements
// that are objects are looked at, and nothing is built.
namespace
{
// Tracks only the kinds of open containers: depth 1 is the top array, and depth 2 is inside one
// element, where an object's keys and values are checked.
struct ListMemberScan
{
    using number_integer_t = nljson::number_integer_t;
    using number_unsigned_t = nljson::number_unsigned_t;
    using number_float_t = nljson::number_float_t;
    using string_t = nljson::string_t;
    using binary_t = nljson::binary_t;

    ListMemberScan(const pvJsonMemberCheck& check, const pvJsonElementEndCheck& end)
        : m_check(check), m_end(end)
    {
    }

    bool null() { return Scalar(nljson(nullptr)); }
    bool boolean(bool val) { return Scalar(nljson(val)); }
    bool number_integer(number_integer_t val) { return Scalar(nljson(val)); }
    bool number_unsigned(number_unsigned_t val) { return Scalar(nljson(val)); }
    bool number_float(number_float_t val, const string_t& /*text*/) { return Scalar(nljson(val)); }
    bool string(string_t& val)
    {
        // A string directly in the top array is an element that is not an object, so it ends at
        // once; strings nested deeper are skipped, and a lone string as the whole text fails.
        if (m_open.size() == 1)
            return Ended(false);
        if (!InElement())
            return !m_open.empty();
        // The check gets the key and a function that makes the text, so a check that only needs
        // the key never pays for the conversion.
        return m_check(m_key, [&val] { return FromUtf8(val); });
    }
    bool binary(binary_t& /*val*/) { return false; }
    bool start_object(std::size_t /*elements*/) { return Open('o'); }
    bool key(string_t& val)
    {
        // Only keys of an element's own members are kept; swap takes the bytes without a copy.
        if (m_open.size() == 2 && m_open[1] == 'o')
            m_key.swap(val);
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t /*elements*/) { return Open('a'); }
    bool end_array() { return Close(); }
    // No message is kept; pvJsonCheckListMembers then returns false.
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*ex*/)
    {
        return false;
    }

    // The whole text was one array and every member checked.
    bool whole = false;

private:
    // A value directly inside an element that is an object.
    bool InElement() const { return m_open.size() == 2 && m_open[1] == 'o'; }

    bool Scalar(const nljson& value)
    {
        // A text that is a lone scalar is no list.
        if (m_open.empty())
            return false;
        // A scalar directly in the top array is an element that is not an object.
        if (m_open.size() == 1)
            return Ended(false);
        // Scalars nested deeper inside an element are skipped.
        if (!InElement())
            return true;
        return m_check(m_key, [&value] { return ScalarText(value); });
    }

    // The first container must be an array, and nesting stops at the same depth the reader allows;
    // a container that is a member's value is reported to the check with an empty text function.
    bool Open(char kind)
    {
        // The text must be a list; past the depth a reader allows, the full reading tells.
        if ((m_open.empty() && kind != 'a') || m_open.size() >= PV_JSON_MAX_DEPTH)
            return false;
        // A container as a member's value: no text to give.
        if (InElement() && !m_check(m_key, std::function<wxString()>()))
            return false;
        m_open.push_back(kind);
        return true;
    }

    // Example: for [{"a":1},[2]] the object's close calls Ended(true), the inner array's close
    // calls Ended(false), and the final close sets `whole`.
    bool Close()
    {
        const char kind = m_open.back();
        m_open.pop_back();
        if (m_open.empty())
            whole = true;
        else if (m_open.size() == 1)
            return Ended(kind == 'o');
        return true;
    }

    // With no end check, scanning goes on; otherwise the check's answer decides.
    bool Ended(bool object) { return !m_end || m_end(object); }

    // References to the caller's functions, which must outlive the scan.
    const pvJsonMemberCheck& m_check;
    const pvJsonElementEndCheck& m_end;
    std::vector<char> m_open; // the containers open, 'a' or 'o', innermost last
    std::string m_key;        // the key of the element's member read last
};
} // namespace

// True only when the member is a string, the text holds one array, and every check and end check
// let the scan run to its close; the text before the first '{' or '[' is skipped as the reader
// skips it.
bool pvJsonCheckListMembers(const pvJsonValue& object, const wxString& key,
                            const pvJsonMemberCheck& check, const pvJsonElementEndCheck& end)
{
    const pvJsonValue* member = object.I().Find(ToUtf8(key));
    if (!member || !member->I().scalar.is_string())
        return false;
    const std::string& text = member->I().scalar.get_ref<const std::string&>();
    const size_t start = text.find_first_of("{[");
    if (start == std::string::npos)
        return false;
    ListMemberScan scan(check, end);
    try
    {
        const bool ok = nljson::sax_parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                          text.end(), &scan, nlohmann::json::input_format_t::json,
                                          /*strict=*/false, /*ignore_comments=*/true);
        // strict false: text after the array is ignored.
        return ok && scan.whole;
    }
    catch (...)
    {
        // An exception from a check or from the parse gives false.
        return false;
    }
}

bool pvJsonValueIsTrue(const pvJsonValue& jsonval)
{
    // Compares the text form in lower case: a boolean true and the strings "true" or "TRUE" count,
    // but 1 does not.
    return jsonval.AsString().Lower() == "true";
}

bool pvJsonValueIsFalse(const pvJsonValue& jsonval)
{
    // Anything that is not true counts: false, null, invalid, numbers and any other text.
    return !pvJsonValueIsTrue(jsonval);
}

bool pvJsonValueIsEmptyString(const pvJsonValue& jsonval)
{
    // Trimmed text that is empty or "null" in any case: JSON null and an invalid value both count,
    // while an empty object, which reads "{0}", does not.
    return pvJsonValueIsEmptyString(pvTrimWhitespace(jsonval.AsString()));
}

bool pvJsonValueIsEmptyString(const wxString& s)
{
    return s.empty() || s.Lower() == "null";
}

wxString GetJsonTypeString(const pvJsonValue& jsonval)
{
    static const char* const names[] = {
        "wxJSONTYPE_INVALID",    "wxJSONTYPE_NULL",   "wxJSONTYPE_INT",     "wxJSONTYPE_UINT",
        "wxJSONTYPE_DOUBLE",     "wxJSONTYPE_STRING", "wxJSONTYPE_CSTRING", "wxJSONTYPE_BOOL",
        "wxJSONTYPE_ARRAY",      "wxJSONTYPE_OBJECT", "wxJSONTYPE_LONG",    "wxJSONTYPE_INT64",
        "wxJSONTYPE_ULONG",      "wxJSONTYPE_UINT64", "wxJSONTYPE_SHORT",   "wxJSONTYPE_USHORT",
        "wxJSONTYPE_MEMORYBUFF",
    };
    // The type's numeric value indexes the table directly; a value outside the table gives the
    // unrecognized name.
    const int type = static_cast<int>(jsonval.GetType());
    if (type < 0 || type >= static_cast<int>(sizeof(names) / sizeof(names[0])))
    {
        return "wxJSONTYPE_unrecognized";
    }
    return names[type];
}

// ---------------------------------------------------------------------------------------------
// Styled writing without a value

void pvJsonStyledWriter::Indent(size_t level)
{
    // Three spaces per level, matching ToStyledString.
    m_out.append(level * 3, ' ');
}

// After a key nothing is written, because Key already wrote the separator; at the top level no
// separator is needed either.
void pvJsonStyledWriter::BeforeValue()
{
    if (m_afterKey)
    {
        m_afterKey = false;
        return;
    }
    if (m_counts.empty())
        return;
    // m_counts holds one value count per open container. Example: two strings in an array write a
    // newline, the indent and "a", then ",", a newline, the indent and "b".
    m_out += m_counts.back()++ ? ",\n" : "\n";
    Indent(m_counts.size());
}

void pvJsonStyledWriter::Open(char bracket)
{
    BeforeValue();
    m_out += bracket;
    // A new count starts for the container just opened.
    m_counts.push_back(0);
}

// An empty container closes on the same line as "[]" or "{}"; a non-empty one closes on its own
// line at its parent's indent.
void pvJsonStyledWriter::Close(char bracket)
{
    const size_t count = m_counts.back();
    m_counts.pop_back();
    if (count)
    {
        m_out += '\n';
        Indent(m_counts.size());
    }
    m_out += bracket;
}

// An object must be open, since the count at the top of m_counts is read; the key takes the comma
// and indent the way an element would.
void pvJsonStyledWriter::Key(const char* utf8, size_t length)
{
    m_out += m_counts.back()++ ? ",\n" : "\n";
    Indent(m_counts.size());
    m_out += '"';
    Escaped(utf8, length);
    m_out += "\": ";
    // The value that follows is written straight after ": ".
    m_afterKey = true;
}

void pvJsonStyledWriter::Key(const char* utf8)
{
    Key(utf8, std::strlen(utf8));
}

// Matches ToUtf8 followed by Escaped, but in a single pass that writes straight into m_out.
void pvJsonStyledWriter::String(const wxString& text)
{
    // The bytes ToUtf8 gives, escaped, written as they are made: no text of its own a value.
    BeforeValue();
    m_out += '"';
    const wchar_t* p = text.wc_str();
    const size_t n = text.length();
    // The plain ASCII that most texts are, narrowed in place at once.
    size_t plain = 0;
    // Printable ASCII other than a quote or a backslash needs no escape.
    while (plain < n && p[plain] >= 0x20 && p[plain] < 0x80 && p[plain] != '"' && p[plain] != '\\')
        ++plain;
    if (plain)
    {
        const size_t at = m_out.size();
        // One resize covers the whole plain prefix, then the bytes are narrowed into it.
        m_out.resize(at + plain);
        char* out = &m_out[at];
        for (size_t i = 0; i < plain; ++i)
            out[i] = static_cast<char>(p[i]);
    }
    for (size_t i = plain; i < n; ++i)
    {
        uint32_t c = static_cast<uint32_t>(p[i]);
        // ASCII after the prefix: control characters, quotes and backslashes go through Escaped so
        // their escapes match.
        if (c < 0x80)
        {
            const char ascii = static_cast<char>(c);
            if (c >= 0x20 && c != '"' && c != '\\')
                m_out += ascii;
            else
                Escaped(&ascii, 1);
            continue;
        }
        // The same replacement as ToUtf8, so both paths give the same bytes.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            c = f_replacementChar;
        if (c < 0x800)
        {
            const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)),
                                  static_cast<char>(0x80 | (c & 0x3F))};
            m_out.append(bytes, 2);
        }
        else if (c < 0x10000)
        {
            const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)),
                                  static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                                  static_cast<char>(0x80 | (c & 0x3F))};
            m_out.append(bytes, 3);
        }
        else
        {
            const char bytes[] = {
                static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
            m_out.append(bytes, 4);
        }
    }
    m_out += '"';
}

void pvJsonStyledWriter::StringUtf8(const char* bytes, size_t length)
{
    // Bytes that are not strict UTF-8 are converted leniently and written through String, with
    // U+FFFD in place of the bad bytes; valid bytes are copied with escaping only.
    if (!pvIsStrictUtf8(bytes, length))
    {
        String(pvFromUtf8Lenient(bytes, length));
        return;
    }
    BeforeValue();
    m_out += '"';
    Escaped(bytes, length);
    m_out += '"';
}

void pvJsonStyledWriter::Escaped(const char* utf8, size_t length)
{
    // As nlohmann's writer escapes without ensure_ascii: the two-character escapes, \u00xx in
    // lower case for the other controls below U+0020, every other byte as it is.
    static const char* const hex = "0123456789abcdef";
    // Start of the run of bytes not yet copied; plain bytes are copied in runs rather than one at
    // a time.
    size_t run = 0;
    for (size_t i = 0; i < length; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // The run before the byte that needs escaping is copied first, so the output keeps its
        // order.
        m_out.append(utf8 + run, i - run);
        run = i + 1;
        switch (c)
        {
        case '"':
            m_out += "\\\"";
            break;
        case '\\':
            m_out += "\\\\";
            break;
        case '\b':
            m_out += "\\b";
            break;
        case '\t':
            m_out += "\\t";
            break;
        case '\n':
            m_out += "\\n";
            break;
        case '\f':
            m_out += "\\f";
            break;
        case '\r':
            m_out += "\\r";
            break;
        default:
        {
            const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            m_out.append(escape, sizeof(escape));
        }
        }
    }
    // Copies the last run, or the whole text when nothing needed escaping.
    m_out.append(utf8 + run, length - run);
}
