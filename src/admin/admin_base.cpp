// The small helpers every handler on AdminBase shares; see admin_base.hpp.
#include "admin/admin_base.hpp"

#include "http/json_helpers.hpp"
#include "identity/identity.hpp"

namespace qv {

Response WriteSuccess() { return WriteJSON(200, json{{"success", "true"}}); }

std::optional<std::string> CanonicalMAC(std::string_view mac) {
  if (!IsValidMAC(mac)) return std::nullopt;
  return NormalizeMAC(mac);
}

std::optional<std::string> MacParam(const Request& req, std::string_view name) { return CanonicalMAC(req.Param(name)); }

}  // namespace qv
