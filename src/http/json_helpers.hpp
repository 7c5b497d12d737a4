// JSON in and out of HTTP handlers, and the small request helpers every API
// handler shares.
//
// Output: the answers are written by the program's one JSON writer
// (core/json_text.hpp: HTML-safe escapes, invalid UTF-8 replaced by U+FFFD,
// whole doubles as integers, NaN and infinities as null; never throws).
//
// Input: DecodeJSON reads a body into fields named by the caller. Keys match
// without regard to letter case (an exact match wins), unknown keys are
// ignored, a missing key or a null leaves the field untouched, data after
// the first value is ignored. Types are strict: 1.5 or 1e400 never become an
// integer, -1 never an unsigned one, "5" never a number; numbers beyond a
// field's range are refused. Errors read like "json: cannot unmarshal number
// 1.5 into field minutes of type int64"; an empty body is "EOF" and an
// over-limit body "http: request body too large"; a body nested more than
// 1000 levels deep "json: nested deeper than 1000 levels".
//
// Example:
//   std::string user, pass;
//   if (Status s = DecodeJSON(req, {JField("username", &user),
//                                   JField("password", &pass)}); !s.ok())
//     return WriteError(400, "invalid request body");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/status.hpp"
#include "http/http.hpp"

namespace qv {

using json = nlohmann::json;

// ---- output ---------------------------------------------------------------

// WriteJSON: Content-Type "application/json", the status, the compact text
// of v (jsontext::Write) and one newline.
Response WriteJSON(int status, const json& v);
// WriteJSON for an answer whose keys keep their insertion order.
Response WriteOrderedJSON(int status, const nlohmann::ordered_json& v);
// WriteJSON(status, {"error": message}).
Response WriteError(int status, std::string_view message);
// A refusal that says how long to wait: 429 {"error": message,
// "retryAfterSecs": n} with the header "Retry-After: n", n the whole seconds
// of wait (at least 1).
Response WriteTooMany(std::string_view message, std::chrono::seconds wait);

// The sentence of a 415 refusal: the media types the route takes (a route
// that takes multipart/form-data is told it is for a file upload) and the
// one the body came as (empty: none declared), e.g. "The body must be sent
// as application/json or, for a file upload, as multipart/form-data (it came
// as application/octet-stream)."
std::string BodyTypeRefusal(const std::vector<std::string>& takes, std::string_view came_as);

// The HTTP status of a failed operation, by its code alone: kInvalid 400,
// kNotFound 404, kConflict 409, kRefused 422, kUnavailable 503, anything
// else 500 (200 for success).
int HttpStatusOf(const Status& s);
// WriteError(HttpStatusOf(s), s.message()). Handlers that must answer in
// their own words call WriteError(status, "...") instead.
Response WriteError(const Status& s);

// A route whose answer to some failures is not HttpStatusOf's names them, by
// the reason a status was made from or by its code:
//   return WriteError(s, {AnswerAs(kVoucherExpired, 410)});
// The first entry that matches s gives the status; any other failure keeps
// HttpStatusOf's. The text is s's message either way.
struct ErrorAnswer {
  const Reason* reason;  // a status made from this reason, or, when null,
  Code code;             // any status of this code (kOk: any failure at all)
  int status;
};
constexpr ErrorAnswer AnswerAs(const Reason& r, int status) { return {&r, Code::kOk, status}; }
constexpr ErrorAnswer AnswerAs(Code c, int status) { return {nullptr, c, status}; }
// For the routes that answer every failure of their service with 500 and its
// text, refusals included: {kAnyFailureIs500}.
inline constexpr ErrorAnswer kAnyFailureIs500{nullptr, Code::kOk, 500};
int HttpStatusOf(const Status& s, std::initializer_list<ErrorAnswer> answers);
Response WriteError(const Status& s, std::initializer_list<ErrorAnswer> answers);
// The answer to s in the route's own words: HttpStatusOf(s, answers) with
// text in place of s's message ("The theme could not be saved (...) ...").
Response WriteError(const Status& s, std::string_view text, std::initializer_list<ErrorAnswer> answers = {});

// ---- input ----------------------------------------------------------------

// Converters for the field types DecodeJSON knows. Each returns "" on success
// or the type name it expected ("int64", "string", ...) on a mismatch.
std::string FromJSONValue(const json& j, std::string* out);
std::string FromJSONValue(const json& j, bool* out);
std::string FromJSONValue(const json& j, int32_t* out);
std::string FromJSONValue(const json& j, int64_t* out);
std::string FromJSONValue(const json& j, uint32_t* out);
std::string FromJSONValue(const json& j, uint64_t* out);
std::string FromJSONValue(const json& j, double* out);
std::string FromJSONValue(const json& j, json* out);  // any value, kept as is
std::string FromJSONValue(const json& j, std::vector<std::string>* out);
std::string FromJSONValue(const json& j, std::vector<int64_t>* out);
std::string FromJSONValue(const json& j, std::vector<uint64_t>* out);
template <class T>
std::string FromJSONValue(const json& j, std::optional<T>* out) {
  T v{};
  std::string e = FromJSONValue(j, &v);
  if (e.empty()) *out = std::move(v);
  return e;
}

// One named field of a decode target.
struct JsonField {
  std::string name;
  std::function<std::string(const json&)> set;  // "" or the expected type name
};
template <class T>
JsonField JField(std::string name, T* target) {
  return JsonField{std::move(name), [target](const json& j) { return FromJSONValue(j, target); }};
}

// Parses text as one JSON value (trailing data ignored). Numbers that do not
// fit a double (1e400) are refused, and so are arrays and objects nested
// more than kMaxJSONDepth levels deep (kJSONTooDeep).
inline constexpr size_t kMaxJSONDepth = 1000;
inline constexpr std::string_view kJSONTooDeep = "json: nested deeper than 1000 levels";
Result<json> ParseJSONText(std::string_view text);
// DecodeJSON into fields (the body must be an object or null).
Status DecodeJSON(const Request& req, std::initializer_list<JsonField> fields);
Status DecodeJSON(const Request& req, const std::vector<JsonField>& fields);
// The same over an already parsed object (for nested objects).
Status DecodeJSONObject(const json& obj, const std::vector<JsonField>& fields);
// DecodeJSON into a whole JSON value (for handlers that walk it themselves).
Result<json> DecodeJSONValue(const Request& req);
// Case-insensitive key look-up in an object (exact match first); nullptr
// when absent or obj is not an object.
const json* FindKeyFold(const json& obj, std::string_view key);

// The body of a request, or the limit's error when it was too large.
Result<std::string> ReadBody(const Request& req);
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// ParsePagination: page (1 when absent, not a number or < 1) and limit (25
// when absent, not a number or outside 1..100).
struct Page {
  int64_t page = 1;
  int64_t limit = 25;
  int64_t Offset() const { return (page - 1) * limit; }
};
Page ParsePagination(const Request& req);

// QueryInt: the named query value as a whole number (ParseInt64 of
// core/text.hpp, a '+' allowed); nothing when absent or not a whole number.
std::optional<int64_t> QueryInt(const Request& req, std::string_view name);

// ParseUintParam: digits only, at most the largest record identifier
// (2^63-1); anything else is an error.
Result<uint64_t> ParseUintParam(std::string_view text);

}  // namespace qv
