/*
 * Trims white space, closes folder paths with a slash and percent-encodes text as UTF-8 bytes for
 * URL paths; each helper stands alone and keeps no state.
 */
#include "platform/TextHelpers.h"

bool IsWhiteChar(wchar_t c)
{
    return c == L'\t' || c == L'\n' || c == L'\r' || c == L' ';
}

wxString pvTrimWhitespace(const wxString& str)
{
    const size_t length = str.length();
    size_t begin = 0;
    while (begin < length && IsWhiteChar(str[begin]))
        ++begin;
    // All white or empty: returns here, before end would be set below zero for an empty text.
    if (begin == length)
        return wxString();
    size_t end = length - 1;
    // Needs no bound check, since the character at begin is known not to be white and stops the
    // loop.
    while (IsWhiteChar(str[end]))
        --end;
    return str.substr(begin, end - begin + 1);
}

wxString pvEnsureTrailingSlash(const wxString& path)
{
    if (path.EndsWith("/"))
        return path;
    return path + "/";
}

std::string pvPercentEncode(const wxString& text, bool keepSlashes)
{
    static const char hex[] = "0123456789ABCDEF";
    const wxCharBuffer utf8 = text.utf8_str();
    std::string encoded;
    encoded.reserve(utf8.length());
    for (size_t i = 0; i < utf8.length(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(utf8.data()[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || (keepSlashes && c == '/'))
        {
            encoded += static_cast<char>(c);
        }
        else
        {
            encoded += '%';
            // High four bits first, then low: the byte 0xC3 becomes "%C3".
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}
