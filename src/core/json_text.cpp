// The JSON writer; see json_text.hpp.
//
// Our own walk over the nlohmann values rather than dump(): dump() writes
// 5.0 for a whole double, throws (or needs a handler) on invalid UTF-8, and
// does not escape the HTML-significant characters.
#include "core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/text.hpp"

namespace qv::jsontext {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t ValidSeq(std::string_view s, size_t i) {
  // Only the returned length is used; the decoded code point is thrown away.
  char32_t rune;
  return DecodeUTF8(s, i, &rune);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// A newline, then indent times depth spaces: indent 2 at depth 3 gives 6 spaces.
void Indent(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// One walk serves both json and ordered_json, so both get the same rules; only the key order
// differs.
template <class J>
void WriteValue(std::string& out, const J& v, int indent, int depth) {
  using T = typename J::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    // Discarded and binary values have no JSON form and are written as null.
    case T::binary: out += "null"; return;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(v.template get<int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return;
    case T::number_float: AppendDouble(out, v.template get<double>()); return;
    case T::string: AppendQuoted(out, v.template get_ref<const std::string&>()); return;
    case T::array: {
      // Empty containers return early, so no line break or indent ever appears inside [] or {}.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // Each element gets its own line at depth + 1; the closing bracket returns to the parent's
        // depth.
        if (indent >= 0) Indent(out, indent, depth + 1);
        WriteValue(out, e, indent, depth + 1);
      }
      if (indent >= 0) Indent(out, indent, depth);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) Indent(out, indent, depth + 1);
        AppendQuoted(out, it.key());
        // Pretty output puts a space after the colon; compact output does not.
        out += indent >= 0 ? ": " : ":";
        WriteValue(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) Indent(out, indent, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Write(const nlohmann::json& v, int indent) {
  std::string out;
  WriteValue(out, v, indent, 0);
  return out;
}

std::string Write(const nlohmann::ordered_json& v, int indent) {
  std::string out;
  WriteValue(out, v, indent, 0);
  return out;
}

// ASCII bytes are escaped one at a time; other bytes are taken as whole UTF-8 sequences or
// replaced.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = ValidSeq(s, i);
    // Only the first bad byte is replaced before trying again at the next byte, so two invalid
    // bytes give two U+FFFD.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The & 0xFE test above matched both A8 and A9; this picks the escape for each.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result r;
  // Whole values below 1e21 get no fraction digits: 5.0 gives "5", -3.0 gives "-3".
  if (d == std::trunc(d) && a < 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  } else if (a >= 1e-6 && a < 1e21) {
    // Fixed with no precision gives the shortest text that reads back the same: 0.1 gives "0.1".
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    // Outside 1e-6 to 1e21: 1e-7 gives "1e-07", 1e21 gives "1e+21".
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  out.append(buf, r.ptr);
}

// Replaces bad bytes just as AppendQuoted does, but escapes nothing; the output is at least as
// long as the input.
std::string FixUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSeq(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace qv::jsontext
