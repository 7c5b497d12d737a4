// The rental routes' own answer and request helpers: thin twins of the JSON
// helpers (http/json_helpers.hpp) that answer the rental's way. An error is
// answered with its own text, storage failures included; a path id that is
// not a record id is "invalid id"; a body that does not decode is answered
// with the decoder's own text ("EOF" for an empty body).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/status.hpp"
#include "core/time.hpp"
#include "http/http.hpp"
#include "http/json_helpers.hpp"

namespace qv::rental {

// Content-Type "application/json", the status, the JSON text and a newline.
Response WriteJSON(int status, const nlohmann::json& v);
// WriteJSON(status, {"error": err.message()}).
Response WriteError(int status, const Status& err);
// No body (204).
Response WriteNoContent();

// The route value "id" as a record id; "invalid id" otherwise.
Result<uint64_t> IdFromRoute(const Request& req);
// The body into fields; the decoder's error as it is.
Status DecodeBody(const Request& req, std::initializer_list<JsonField> fields);

// Query values that never fail a request: none (or the fallback) when the
// value is absent or does not parse.
std::optional<uint64_t> QueryId(const Request& req, std::string_view name);
std::optional<Time> QueryTime(const Request& req, std::string_view name);  // RFC 3339
int64_t QueryInt(const Request& req, std::string_view name, int64_t fallback);

}  // namespace qv::rental
