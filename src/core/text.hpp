// Small text helpers shared by every folder. ASCII only and independent of
// the C locale: letters are A-Z and a-z, "space" is " \t\n\v\f\r".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// What isspace() calls space in the "C" locale.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
// HTTP's optional whitespace around header values and list items.
inline constexpr std::string_view kBlanks = " \t";

// s without the leading and trailing characters found in `chars`.
std::string_view Trim(std::string_view s, std::string_view chars = kSpace);
std::string_view TrimLeft(std::string_view s, std::string_view chars = kSpace);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Equal when compared without regard to letter case.
bool EqualFold(std::string_view a, std::string_view b);
bool StartsWithFold(std::string_view s, std::string_view prefix);

// The words of s: runs of characters other than space (as `in >> word`
// reads them), in order.
std::vector<std::string> Fields(std::string_view s);
// The lines of s, split at "\n" (as std::getline reads them: a final line
// without "\n" counts, a final "\n" adds no empty line).
std::vector<std::string> Lines(std::string_view s);

// ParseInt64: the whole of text as one decimal number in int64_t's range;
// nothing for anything else (empty, spaces, other characters, too large).
// Sign rule: a leading '-' is read; a leading '+' only with
// PlusSign::kAllowed, and then once, before the digits or the '-' (so "+5"
// reads 5 and "+-5" reads -5, as the query readers always took them).
enum class PlusSign { kRefused, kAllowed };
std::optional<int64_t> ParseInt64(std::string_view text, PlusSign plus = PlusSign::kRefused);

// The character of the valid UTF-8 sequence at s[i] (i < s.size()) and the
// sequence's length; 0, and *rune untouched, when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t DecodeUTF8(std::string_view s, size_t i, char32_t* rune);

// s as a double-quoted literal for messages that name a value: '"' and '\\'
// after a backslash; \a \b \f \n \r \t \v for those controls; \xNN for
// every other control byte, DEL and each byte that is not valid UTF-8;
// \uNNNN for the C1 controls and the invisible format characters (soft
// hyphen, zero-width and direction marks, line and paragraph separators,
// byte-order mark); every other character as it is.
std::string QuoteText(std::string_view s);

}  // namespace qv
