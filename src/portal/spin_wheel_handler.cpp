// The prize wheel's portal and administration routes; see spin_wheel_handler.hpp.
#include "portal/spin_wheel_handler.hpp"

#include "http/json_helpers.hpp"
#include "http/middleware.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "portal/spin_wheel_service.hpp"

namespace qv {

namespace {

// Converts each prize through its JSON conversion. An empty vector gives [] rather than null.
json PrizeList(const std::vector<SpinWheelPrize>& prizes) {
  json arr = json::array();
  for (const auto& p : prizes) arr.push_back(p);
  return arr;
}

}  // namespace

Response SpinWheelHandler::Spin(Request& req) {
  // The MAC comes only from client identification. An empty one stops the request before the
  // service is called.
  const std::string& mac = GetClientMAC(req);
  if (mac.empty()) return WriteError(400, "client not identified");
  auto h = svc_.Spin(mac);
  // The service's status carries both the HTTP code and the message, for example a refusal when no
  // spins remain today.
  if (!h.ok()) return WriteError(h.status());
  return WriteJSON(200, json(*h));
}

Response SpinWheelHandler::SpinsRemaining(Request& req) {
  const std::string& mac = GetClientMAC(req);
  if (mac.empty()) return WriteError(400, "client not identified");
  // There is no error path here: the service count is returned as is.
  return WriteJSON(200, {{"remaining", svc_.GetSpinsRemaining(mac)}});
}

// Uses GetPrizes, which the portal sees as the active prizes. ListPrizes below uses GetAllPrizes
// for the operator.
Response SpinWheelHandler::PortalPrizes(Request&) {
  auto prizes = svc_.GetPrizes();
  if (!prizes.ok()) return WriteError(prizes.status());
  return WriteJSON(200, PrizeList(*prizes));
}

Response SpinWheelHandler::ListPrizes(Request&) {
  auto prizes = svc_.GetAllPrizes();
  if (!prizes.ok()) return WriteError(prizes.status());
  return WriteJSON(200, PrizeList(*prizes));
}

Response SpinWheelHandler::CreatePrize(Request& req) {
  SpinWheelPrize p;
  // Fills the prize straight from the body. Fields not sent keep the values a new SpinWheelPrize
  // starts with.
  if (!DecodeJSON(req, {JField("name", &p.Name), JField("type", &p.Type), JField("value", &p.Value),
                        JField("weight", &p.Weight), JField("color", &p.Color), JField("isActive", &p.IsActive)})
           .ok()) {
    return WriteError(400, "invalid request body");
  }
  if (p.Name.empty()) return WriteError(400, "prize name is required");
  // Stored active whatever the body says (the column's default).
  p.IsActive = false;
  if (Status s = svc_.CreatePrize(p); !s.ok()) return WriteError(s);
  return WriteJSON(201, json(p));
}

Response SpinWheelHandler::UpdatePrize(Request& req) {
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok()) return WriteError(400, "invalid prize ID");
  // Kept as a raw JSON object because the service reads its keys as column names. Arrays, strings
  // and numbers are refused here with a 400.
  auto body = DecodeJSONValue(req);
  if (!body.ok() || !body->is_object()) return WriteError(400, "invalid request body");
  if (Status s = svc_.UpdatePrize(*id, *body); !s.ok()) return WriteError(s);
  return WriteJSON(200, {{"status", "updated"}});
}

Response SpinWheelHandler::DeletePrize(Request& req) {
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok()) return WriteError(400, "invalid prize ID");
  if (Status s = svc_.DeletePrize(*id); !s.ok()) return WriteError(s);
  return WriteJSON(200, {{"status", "deleted"}});
}

Response SpinWheelHandler::GetHistory(Request& req) {
  // An absent mac passes as empty text. An absent or unreadable limit becomes 0, which the service
  // replaces with its default.
  auto rows = svc_.GetHistory(req.Query("mac"), QueryInt(req, "limit").value_or(0));
  if (!rows.ok()) return WriteError(rows.status());
  json arr = json::array();
  for (const auto& h : *rows) arr.push_back(h);
  return WriteJSON(200, arr);
}

namespace {

// These paths are full "/api/portal/..." paths because they are registered on the portal group.
constexpr RouteEntry<SpinWheelHandler> kSpinPortalRoutes[] = {
    {"POST", "/api/portal/spin", &SpinWheelHandler::Spin},
    {"GET", "/api/portal/spin/remaining", &SpinWheelHandler::SpinsRemaining},
    {"GET", "/api/portal/spin/prizes", &SpinWheelHandler::PortalPrizes},
};

constexpr RouteEntry<SpinWheelHandler> kSpinAdminRoutes[] = {
    {"GET", "/spinwheel/prizes", &SpinWheelHandler::ListPrizes},
    {"POST", "/spinwheel/prizes", &SpinWheelHandler::CreatePrize},
    {"PUT", "/spinwheel/prizes/{id}", &SpinWheelHandler::UpdatePrize},
    {"DELETE", "/spinwheel/prizes/{id}", &SpinWheelHandler::DeletePrize},
    {"GET", "/spinwheel/history", &SpinWheelHandler::GetHistory},
};

}  // namespace

void SpinWheelHandler::RegisterPortalRoutes(Router& portal) { AddRoutes(portal, *this, kSpinPortalRoutes); }
// Binds the administration table to the admin group; its paths are relative to that group's
// prefix.
void SpinWheelHandler::RegisterAdminRoutes(Router& admin) { AddRoutes(admin, *this, kSpinAdminRoutes); }

}  // namespace qv
