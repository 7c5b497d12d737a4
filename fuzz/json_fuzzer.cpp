// Request bodies through the JSON decoder, and every value it accepts
// through the program's JSON writer and back.
//
// Checks: the decoder never throws or crashes; a field it fills holds the
// body's value exactly (an integer field only from an integer in its range,
// never from 1.5, 1e400 or "5"); the writer's compact and indented texts of
// an accepted value read back to the same value.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "http/json_helpers.hpp"

using qv::json;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "json_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

// The value an integer field of type T may take from v, if any.
template <class T>
bool FitsInteger(const json& v, T* want) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *want = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return false;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    }
    *want = static_cast<T>(i);
    return true;
  }
  return false;
}

// Decodes the one field `key` of obj into a T and checks the outcome
// against the value that stands there.
template <class T>
void CheckInteger(const json& obj, const char* key) {
  T got{};
  qv::Status s = qv::DecodeJSONObject(obj, {qv::JField(key, &got)});
  const json* v = qv::FindKeyFold(obj, key);
  if (v == nullptr || v->is_null()) {
    if (!s.ok()) Fail("absent field refused", s.message());
    return;
  }
  T want{};
  bool fits = FitsInteger(*v, &want);
  if (s.ok() != fits) Fail("integer field decision", v->dump() + " -> " + s.message());
  if (s.ok() && got != want) Fail("integer field value", v->dump());
}

void CheckFields(const json& obj) {
  CheckInteger<int32_t>(obj, "minutes");
  CheckInteger<int64_t>(obj, "id");
  CheckInteger<uint32_t>(obj, "port");
  CheckInteger<uint64_t>(obj, "bytes");

  double d = 0;
  qv::Status sd = qv::DecodeJSONObject(obj, {qv::JField("amount", &d)});
  if (const json* v = qv::FindKeyFold(obj, "amount"); v != nullptr && !v->is_null()) {
    if (sd.ok() != v->is_number()) Fail("float field decision", v->dump());
    if (sd.ok() && (!std::isfinite(d) || d != v->get<double>())) Fail("float field value", v->dump());
  }

  std::string text;
  bool flag = false;
  std::vector<std::string> names;
  std::vector<int64_t> ids;
  std::vector<uint64_t> sizes;
  std::optional<int64_t> maybe;
  json any;
  (void)qv::DecodeJSONObject(obj, {qv::JField("name", &text), qv::JField("enabled", &flag), qv::JField("names", &names),
                                   qv::JField("ids", &ids), qv::JField("sizes", &sizes), qv::JField("limit", &maybe),
                                   qv::JField("data", &any)});
  if (const json* v = qv::FindKeyFold(obj, "name"); v != nullptr && v->is_string() && text != v->get<std::string>())
    Fail("string field value", v->dump());
}

void CheckRoundTrip(const json& v) {
  for (int indent : {-1, 2}) {
    std::string text = qv::jsontext::Write(v, indent);
    auto back = qv::ParseJSONText(text);
    if (!back.ok()) Fail("written text does not read back", back.status().message() + " in " + text);
    if (*back != v) Fail("written text reads back to another value", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto v = qv::DecodeJSONValue(req);
  std::string user;
  int64_t minutes = 0;
  (void)qv::DecodeJSON(req, {qv::JField("username", &user), qv::JField("minutes", &minutes)});
  if (!v.ok()) return 0;
  if (v->is_object()) CheckFields(*v);
  CheckRoundTrip(*v);
  return 0;
}
