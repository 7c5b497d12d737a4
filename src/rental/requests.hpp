// The rental routes' own request helpers (and their one answer without a
// body, 204), beside the shared JSON helpers (http/json_helpers.hpp) that
// write every other rental answer: a path id that is not a record id is
// "invalid id" (kInvalid); query values that do not parse fall back instead
// of failing the request.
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

// No body (204).
Response WriteNoContent();

// The route value "id" as a record id; "invalid id" otherwise.
Result<uint64_t> IdFromRoute(const Request& req);

// Query values that never fail a request: none (or the fallback) when the
// value is absent or does not parse.
std::optional<uint64_t> QueryId(const Request& req, std::string_view name);
std::optional<Time> QueryTime(const Request& req, std::string_view name);         // RFC 3339
int64_t QueryIntOr(const Request& req, std::string_view name, int64_t fallback);  // QueryInt's rule

}  // namespace qv::rental
