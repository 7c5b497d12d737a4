// The rental routes' request helpers and their one answer without a body;
// see requests.hpp.
#include "rental/requests.hpp"

namespace qv::rental {

Response WriteNoContent() { return Response::Empty(204); }

Result<uint64_t> IdFromRoute(const Request& req) {
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok()) return Status::Invalid("invalid id");
  return id;
}

std::optional<uint64_t> QueryId(const Request& req, std::string_view name) {
  auto id = ParseUintParam(req.Query(name));
  if (!id.ok()) return std::nullopt;
  return *id;
}

std::optional<Time> QueryTime(const Request& req, std::string_view name) { return Time::ParseRfc3339(req.Query(name)); }

int64_t QueryIntOr(const Request& req, std::string_view name, int64_t fallback) {
  return QueryInt(req, name).value_or(fallback);
}

}  // namespace qv::rental
