// Small text helpers that the platform layer needs itself (the rest of the library reaches
// them through utilities/Utils.h): white space, the closing slash of a folder path and the
// percent-encoding of URL paths.
#pragma once

#include <string>

#include <wx/string.h>

// Tab, line feed, carriage return and space; nothing else.
bool IsWhiteChar(wchar_t c);

// The text from its first to its last character that is not white (IsWhiteChar); empty for an
// empty or all-white text. A non-breaking space or a form feed is not white.
wxString pvTrimWhitespace(const wxString& str);

// `path` when it ends with "/", else `path` followed by "/". An empty text gives "/": callers
// that need a real folder refuse an empty one before calling this.
wxString pvEnsureTrailingSlash(const wxString& path);

// The UTF-8 bytes of `text` with every byte but letters, digits, "-._~" (and "/" with
// `keepSlashes`) written as "%" and two upper-case hexadecimal digits: a URL path (or one
// component of one) that reads as nothing but itself.
std::string pvPercentEncode(const wxString& text, bool keepSlashes = false);
