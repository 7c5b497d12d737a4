// JSON answers and the request helpers of the API handlers; see
// json_helpers.hpp.
#include "http/json_helpers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace qv {

namespace {

// Gives the type word used in unmarshal errors. Every value type not listed, integer, unsigned and
// floating numbers among them, falls to the default and reads as "number".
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
  if (j.is_number()) return "number " + jsontext::Write(j);
  return TypeName(j);
}

// Stores j in *out and returns "" only when j is a JSON integer inside T's range. Otherwise it
// returns `name` and leaves *out untouched. A float fails even when whole, because "2.0" parses as
// a float and neither branch takes it.
template <class T>
std::string ToInteger(const json& j, T* out, const char* name) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    // An unsigned JSON value is compared against T's maximum in uint64. For example, 3000000000
    // into int32 is above 2147483647 and gets "int32".
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return name;
    *out = static_cast<T>(u);
    return "";
  }
  if (j.is_number_integer()) {
    int64_t i = j.get<int64_t>();
    // A negative value can never fill an unsigned T, so -1 into uint32 is refused. A non-negative
    // one is checked against T's maximum in uint64.
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return name;
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return name;
    } else {
      // For a signed T both bounds are checked in int64, where every value of int32 and int64 fits
      // exactly.
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return name;
    }
    *out = static_cast<T>(i);
    return "";
  }
  // Floats, strings, booleans, arrays and objects all end here.
  return name;
}

}  // namespace

namespace {

// Builds the answer shared by WriteJSON and WriteOrderedJSON: the status, a JSON Content-Type, the
// text, and one newline appended after it.
Response JSONAnswer(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(text);
  r.body.push_back('\n');
  return r;
}

}  // namespace

Response WriteJSON(int status, const json& v) { return JSONAnswer(status, jsontext::Write(v)); }

Response WriteOrderedJSON(int status, const nlohmann::ordered_json& v) {
  return JSONAnswer(status, jsontext::Write(v));
}

Response WriteError(int status, std::string_view message) {
  return WriteJSON(status, json{{"error", std::string(message)}});
}

// Multipart is taken out of the plain list so it can be worded as a file upload, and repeated
// types are listed once. For example, {"application/json", "text/plain", "application/json",
// "multipart/form-data"} gives "application/json or text/plain or, for a file upload, as
// multipart/form-data". The views in `plain` point into `takes`.
std::string BodyTypeRefusal(const std::vector<std::string>& takes, std::string_view came_as) {
  std::vector<std::string_view> plain;
  bool upload = false;
  for (const std::string& t : takes) {
    if (t == "multipart/form-data") {
      upload = true;
    } else if (std::find(plain.begin(), plain.end(), t) == plain.end()) {
      plain.emplace_back(t);
    }
  }
  std::string text = "The body must be sent as ";
  for (size_t i = 0; i < plain.size(); ++i) {
    // The separator before the last entry is " or " and before the others ", ", so three types
    // read "a, b or c".
    if (i > 0) text += i + 1 == plain.size() ? " or " : ", ";
    text += plain[i];
  }
  if (upload)
    text += plain.empty() ? "multipart/form-data, as a file upload" : " or, for a file upload, as multipart/form-data";
  text += " (it came as ";
  text += came_as.empty() ? std::string_view("no declared type") : came_as;
  text += ").";
  return text;
}

// A wait of zero or below still tells the client 1 second. The same number goes into the body and
// into the Retry-After header.
Response WriteTooMany(std::string_view message, std::chrono::seconds wait) {
  const int64_t secs = std::max<int64_t>(1, wait.count());
  Response r = WriteJSON(429, json{{"error", std::string(message)}, {"retryAfterSecs", secs}});
  r.headers.Set("Retry-After", std::to_string(secs));
  return r;
}

// kError and any code not listed leave the switch and answer 500.
int HttpStatusOf(const Status& s) {
  switch (s.code()) {
    case Code::kOk: return 200;
    case Code::kInvalid: return 400;
    case Code::kNotFound: return 404;
    case Code::kConflict: return 409;
    case Code::kRefused: return 422;
    case Code::kUnavailable: return 503;
    case Code::kError: break;
  }
  return 500;
}

Response WriteError(const Status& s) { return WriteError(HttpStatusOf(s), s.message()); }

// A success is 200 before any entry is tried. Entries are tried in order and the first match wins.
// An entry with a reason matches through Is(reason). One without a reason matches its code, and
// kOk there matches any failure, because success has already returned. For example,
// {AnswerAs(Code::kNotFound, 410)} answers a kNotFound with 410, while a kConflict still gets 409.
int HttpStatusOf(const Status& s, std::initializer_list<ErrorAnswer> answers) {
  if (s.ok()) return 200;
  for (const ErrorAnswer& a : answers) {
    if (a.reason != nullptr ? s.Is(*a.reason) : (a.code == Code::kOk || s.Is(a.code))) return a.status;
  }
  return HttpStatusOf(s);
}

Response WriteError(const Status& s, std::initializer_list<ErrorAnswer> answers) {
  return WriteError(HttpStatusOf(s, answers), s.message());
}

Response WriteError(const Status& s, std::string_view text, std::initializer_list<ErrorAnswer> answers) {
  return WriteError(HttpStatusOf(s, answers), text);
}

// On a type mismatch each converter returns the expected name and leaves *out unchanged, so the
// field keeps its earlier value.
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
// Integers are taken too and widened to double. A non-finite result is refused with the same
// "float64".
std::string FromJSONValue(const json& j, double* out) {
  if (!j.is_number()) return "float64";
  double d = j.get<double>();
  if (!std::isfinite(d)) return "float64";
  *out = d;
  return "";
}
// Any value is accepted and copied as it stands.
std::string FromJSONValue(const json& j, json* out) {
  *out = j;
  return "";
}
namespace {
// Decodes into a local vector, so *out changes only when every element converts. A null element
// becomes T{}, so [1,null,3] gives {1,0,3}. A bad element fails the whole array and is reported
// with the array's name, such as "[]int64".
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

namespace {

// The DOM builder with a bound on nesting: the writer, copies and
// comparisons of a value recurse once per level, so a body of a million
// "[" would overflow the stack after parsing fine.
class DepthLimitedSax {
 public:
  // allow_exceptions false makes the DOM builder record errors for is_errored() instead of
  // throwing them.
  explicit DepthLimitedSax(json& out) : dom_(out, /*allow_exceptions=*/false) {}
  bool too_deep() const { return too_deep_; }
  bool is_errored() const { return dom_.is_errored(); }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  // Enter runs first, so a level past the limit returns false before the DOM opens it. A false
  // return from a SAX callback stops sax_parse.
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool end_object() {
    // Every end matches a start that Enter counted, so the depth goes back to the level of the
    // enclosing container.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  bool Enter() {
    // The outermost container is depth 1. With kMaxJSONDepth at 1000, 1000 nested arrays parse,
    // and the 1001st sets too_deep_ and stops the parse.
    if (++depth_ <= kMaxJSONDepth) return true;
    too_deep_ = true;
    return false;
  }
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Result<json> ParseJSONText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // Empty or whitespace-only text is answered "EOF" before the parser runs.
  if (i == text.size()) return Status::Invalid("EOF");
  json out;
  DepthLimitedSax sax(out);
  bool ok = false;
  try {
    // strict=false leaves data after the first complete value unread instead of making it an
    // error.
    ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/false);
  } catch (const std::exception& e) {
    return Status::Invalid(std::string("json: ") + e.what());
  }
  // This check comes before the generic one because the stopped parse also returns false, and a
  // too-deep body needs its own message.
  if (sax.too_deep()) return Status::Invalid(std::string(kJSONTooDeep));
  if (!ok || sax.is_errored()) return Status::Invalid("json: invalid JSON text");
  return out;
}

// An exact key is tried first with the map look-up. Only then is a linear case-folding scan made,
// where the first match in the object's key order wins.
const json* FindKeyFold(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(key);
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (EqualFold(k, key)) return &it.value();
  }
  return nullptr;
}

// A null body sets nothing and succeeds. Fields are decoded in the caller's order and the first
// mismatch returns. Fields set before that keep their new values.
Status DecodeJSONObject(const json& obj, const std::vector<JsonField>& fields) {
  if (obj.is_null()) return Status();
  if (!obj.is_object())
    return Status::Invalid("json: cannot unmarshal " + TypeName(obj) + " into a value of type object");
  for (const auto& f : fields) {
    const json* v = FindKeyFold(obj, f.name);
    if (v == nullptr || v->is_null()) continue;
    std::string want = f.set(*v);
    if (!want.empty())
      return Status::Invalid("json: cannot unmarshal " + NumberText(*v) + " into field " + f.name + " of type " + want);
  }
  return Status();
}

Result<std::string> ReadBody(const Request& req) {
  if (req.body_too_large) return Status::Invalid(std::string(kBodyTooLarge));
  // body_too_large is set on the request beforehand, and its body is not used when the flag is
  // set.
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

// Any value that is absent, not a number or out of range keeps its default. For example, limit=500
// keeps 25 and page=0 keeps 1. Page 3 with limit 25 then gives Offset() 50.
Page ParsePagination(const Request& req) {
  Page p;
  if (auto v = QueryInt(req, "page"); v && *v >= 1) p.page = *v;
  if (auto v = QueryInt(req, "limit"); v && *v >= 1 && *v <= 100) p.limit = *v;
  return p;
}

std::optional<int64_t> QueryInt(const Request& req, std::string_view name) {
  return ParseInt64(req.Query(name), PlusSign::kAllowed);
}

Result<uint64_t> ParseUintParam(std::string_view text) {
  uint64_t v = 0;
  // The digit scan runs before from_chars, so "", "+5", "-1" and " 5" are all refused as invalid
  // ids rather than being parsed.
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) return Status::Invalid("invalid id \"" + std::string(text) + "\"");
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflowing uint64 and values above int64's maximum are both "out of range". For example,
  // "9223372036854775808" is one past the limit.
  if (r.ec != std::errc() || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Status::Invalid("id out of range \"" + std::string(text) + "\"");
  return v;
}

}  // namespace qv
