// The program's JSON serializer and the request helpers of the API handlers.
//
// The serializer is our own walk over nlohmann values rather than
// json::dump(): dump() writes 5.0 for a whole double, throws (or needs a
// handler) on invalid UTF-8, and does not escape the HTML-significant
// characters; browsers and the admin application expect what we write here.
#include "http/json_helpers.hpp"

#include <strings.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace qv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t Utf8Seq(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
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
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Seq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each invalid byte
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

void WriteDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (d == std::trunc(d) && a < 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  } else if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  out.append(buf, r.ptr);
}

void Write(std::string& out, const json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case json::value_t::number_float:
      WriteDouble(out, v.get<double>());
      return;
    case json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::binary:
      out += "null";
      return;
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        Write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        WriteString(out, it.key());
        out += indent < 0 ? ":" : ": ";
        Write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
  }
}

std::string TypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

std::string NumberText(const json& j) {
  if (j.is_number()) return "number " + DumpJSON(j);
  return TypeName(j);
}

template <class T>
std::string ToInteger(const json& j, T* out, const char* name) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return name;
    *out = static_cast<T>(u);
    return "";
  }
  if (j.is_number_integer()) {
    int64_t i = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return name;
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return name;
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return name;
    }
    *out = static_cast<T>(i);
    return "";
  }
  return name;
}

}  // namespace

std::string DumpJSON(const json& v, int indent) {
  std::string out;
  Write(out, v, indent, 0);
  return out;
}

Response WriteJSON(int status, const json& v) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = DumpJSON(v);
  r.body.push_back('\n');
  return r;
}

Response WriteError(int status, std::string_view message) {
  return WriteJSON(status, json{{"error", std::string(message)}});
}

std::string FromJSONValue(const json& j, std::string* out) {
  if (!j.is_string()) return "string";
  *out = j.get<std::string>();
  return "";
}
std::string FromJSONValue(const json& j, bool* out) {
  if (!j.is_boolean()) return "bool";
  *out = j.get<bool>();
  return "";
}
std::string FromJSONValue(const json& j, int32_t* out) { return ToInteger(j, out, "int32"); }
std::string FromJSONValue(const json& j, int64_t* out) { return ToInteger(j, out, "int64"); }
std::string FromJSONValue(const json& j, uint32_t* out) { return ToInteger(j, out, "uint32"); }
std::string FromJSONValue(const json& j, uint64_t* out) { return ToInteger(j, out, "uint64"); }
std::string FromJSONValue(const json& j, double* out) {
  if (!j.is_number()) return "float64";
  double d = j.get<double>();
  if (!std::isfinite(d)) return "float64";
  *out = d;
  return "";
}
std::string FromJSONValue(const json& j, json* out) {
  *out = j;
  return "";
}
namespace {
template <class T>
std::string ToVector(const json& j, std::vector<T>* out, const char* name) {
  if (!j.is_array()) return name;
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    T x{};
    if (e.is_null()) {
      v.push_back(x);
      continue;
    }
    if (!FromJSONValue(e, &x).empty()) return name;
    v.push_back(std::move(x));
  }
  *out = std::move(v);
  return "";
}
}  // namespace
std::string FromJSONValue(const json& j, std::vector<std::string>* out) { return ToVector(j, out, "[]string"); }
std::string FromJSONValue(const json& j, std::vector<int64_t>* out) { return ToVector(j, out, "[]int64"); }
std::string FromJSONValue(const json& j, std::vector<uint64_t>* out) { return ToVector(j, out, "[]uint64"); }

Result<json> ParseJSONText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return Status::Invalid("EOF");
  json out;
  nlohmann::detail::json_sax_dom_parser<json> sax(out, /*allow_exceptions=*/false);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/false);
  } catch (const std::exception& e) {
    return Status::Invalid(std::string("json: ") + e.what());
  }
  if (!ok || sax.is_errored()) return Status::Invalid("json: invalid JSON text");
  return out;
}

const json* FindKeyFold(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(key);
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &it.value();
  }
  return nullptr;
}

Status DecodeJSONObject(const json& obj, const std::vector<JsonField>& fields) {
  if (obj.is_null()) return Status();
  if (!obj.is_object())
    return Status::Invalid("json: cannot unmarshal " + TypeName(obj) + " into a value of type object");
  for (const auto& f : fields) {
    const json* v = FindKeyFold(obj, f.name);
    if (v == nullptr || v->is_null()) continue;
    std::string want = f.set(*v);
    if (!want.empty())
      return Status::Invalid("json: cannot unmarshal " + NumberText(*v) + " into field " + f.name + " of type " +
                             want);
  }
  return Status();
}

Result<std::string> ReadBody(const Request& req) {
  if (req.body_too_large) return Status::Invalid(std::string(kBodyTooLarge));
  return req.body;
}

Result<json> DecodeJSONValue(const Request& req) {
  auto body = ReadBody(req);
  if (!body.ok()) return body.status();
  return ParseJSONText(*body);
}

Status DecodeJSON(const Request& req, const std::vector<JsonField>& fields) {
  auto v = DecodeJSONValue(req);
  if (!v.ok()) return v.status();
  return DecodeJSONObject(*v, fields);
}

Status DecodeJSON(const Request& req, std::initializer_list<JsonField> fields) {
  return DecodeJSON(req, std::vector<JsonField>(fields));
}

namespace {
// Decimal integer with an optional sign, as a number parser would read it.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
}  // namespace

Page ParsePagination(const Request& req) {
  Page p;
  int64_t v = 0;
  if (ParseInt(req.Query("page"), &v) && v >= 1) p.page = v;
  if (ParseInt(req.Query("limit"), &v) && v >= 1 && v <= 100) p.limit = v;
  return p;
}

Result<uint64_t> ParseUintParam(std::string_view text) {
  uint64_t v = 0;
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) return Status::Invalid("invalid id \"" + std::string(text) + "\"");
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Status::Invalid("id out of range \"" + std::string(text) + "\"");
  return v;
}

}  // namespace qv
