// The rental routes' answer and request helpers; see answers.hpp.
#include "rental/answers.hpp"

#include <charconv>

namespace qv::rental {

// Forwards to the shared helper, so rental answers have the portal's format.
Response WriteJSON(int status, const nlohmann::json& v) { return qv::WriteJSON(status, v); }

// The answer carries the status's own message, whatever its code.
Response WriteError(int status, const Status& err) { return qv::WriteError(status, err.message()); }

Response WriteNoContent() { return Response::Empty(204); }

// Any parse failure is reported as "invalid id", hiding the parser's text.
Result<uint64_t> IdFromRoute(const Request& req) {
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok()) return Status::Invalid("invalid id");
  return id;
}

Status DecodeBody(const Request& req, std::initializer_list<JsonField> fields) { return DecodeJSON(req, fields); }

// A bad or absent value gives none instead of failing the request.
std::optional<uint64_t> QueryId(const Request& req, std::string_view name) {
  auto id = ParseUintParam(req.Query(name));
  if (!id.ok()) return std::nullopt;
  return *id;
}

std::optional<Time> QueryTime(const Request& req, std::string_view name) { return Time::ParseRfc3339(req.Query(name)); }

// from_chars rejects a leading '+', so one is stripped first; a second '+' falls back. For
// example, "+42" gives 42, while "++4" and "42x" give the fallback.
int64_t QueryInt(const Request& req, std::string_view name, int64_t fallback) {
  std::string s = req.Query(name);
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return fallback;
  int64_t out = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  // Trailing characters and out-of-range values also give the fallback.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return fallback;
  return out;
}

}  // namespace qv::rental
