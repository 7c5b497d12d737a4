// Small JSON text writers shared by the start-up logger and the
// configuration file: texts escaped the HTML-safe way with invalid UTF-8
// replaced by U+FFFD, and numbers written the way people read them (a
// whole-valued double as 5, never 5.0). Nothing here throws.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::jsontext {

// Appends s as a quoted JSON string: \" \\ \n \r \t, other control bytes as
// \u00XX, "<" ">" "&" U+2028 U+2029 as \u escapes, invalid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);
// Appends a double: shortest text that reads back to the same value, fixed
// notation for 1e-6 <= |d| < 1e21 (whole values without a point), otherwise
// exponent form ("1e+21", "1e-7"); NaN and infinities as null.
void AppendDouble(std::string& out, double d);
// Writes v; indent < 0 gives compact text, otherwise that many spaces per
// level with ": " after keys. Keys keep the order of the ordered_json.
std::string Write(const nlohmann::ordered_json& v, int indent);
// Replaces every invalid UTF-8 sequence of s by U+FFFD.
std::string FixUTF8(std::string_view s);

}  // namespace qv::jsontext
