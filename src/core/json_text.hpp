// The program's one JSON writer, for nlohmann::json (the API answers, the
// websocket frames, the shutdown file, template values) and
// nlohmann::ordered_json (the configuration file, the network status), and
// its pieces for the loggers and the tokens. Nothing here throws.
//
// Rules, the same for every caller:
//   * texts: \" \\ \n \r \t, other control bytes as \u00XX, "<" ">" "&" as
//     \u003c \u003e \u0026 (safe inside HTML), U+2028 and U+2029 as \u2028
//     \u2029 (safe inside JavaScript); each byte of invalid UTF-8 is
//     replaced by U+FFFD, written as the character itself (keys too);
//   * numbers: integers as they are; a double with a whole value below 1e21
//     as an integer (5, not 5.0); otherwise the shortest text that reads back
//     to the same double, in fixed notation from 1e-6 up to 1e21 and in
//     exponent form outside ("1e+21", "1e-07"); NaN and infinities, which
//     JSON cannot carry, as null; binary values as null;
//   * layout: indent < 0 gives compact text; otherwise that many spaces per
//     level and ": " after keys; empty arrays and objects as [] and {}.
//     Keys keep the order of the value (sorted for json, inserted for
//     ordered_json).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::jsontext {

std::string Write(const nlohmann::json& v, int indent = -1);
std::string Write(const nlohmann::ordered_json& v, int indent = -1);

// Appends s as a quoted JSON string by the rules above.
void AppendQuoted(std::string& out, std::string_view s);
// Appends a double by the rules above.
void AppendDouble(std::string& out, double d);
// Replaces every invalid UTF-8 byte of s by U+FFFD.
std::string FixUTF8(std::string_view s);

}  // namespace qv::jsontext
