// ESP32 device and administration routes; see esp32_handler.hpp.
#include "vending/acceptors/esp32_handler.hpp"

#include <memory>

#include "core/log.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "store/config.hpp"
#include "vending/acceptors/esp32_service.hpp"
#include "vending/billing_engine.hpp"

namespace qv {

// The closure holds only the Config pointer. Each request copies the enabled flag and the token
// under the read lock, so a changed setting applies from the next request, and the lock is
// released before next runs. Disabled is tested first, so a disabled coinslot answers 503 even to
// a wrong token.
Handler ESP32Handler::DeviceCheck(Handler next) const {
  Config* cfg = &cfg_;
  return [cfg, next = std::move(next)](Request& req) -> Response {
    bool enabled;
    std::string token;
    {
      ConfigReadLock l(*cfg);
      enabled = cfg->coinslot.esp32Enabled;
      token = cfg->coinslot.esp32Token;
    }
    if (!enabled) return WriteError(503, "ESP32 coinslot is disabled");
    if (token.empty()) return WriteError(503, "ESP32 token not configured");
    // TokenMatches refuses an empty presented text, so an empty header value gets 401.
    if (!TokenMatches(req.Header("X-ESP32-Token"), token)) return WriteError(401, "invalid or missing ESP32 token");
    return next(req);
  };
}

Response ESP32Handler::Register(Request& req) {
  std::string device_id, firmware;
  if (!DecodeJSON(req, {JField("deviceId", &device_id), JField("firmwareVer", &firmware)}).ok())
    return WriteError(400, "invalid request body");
  if (device_id.empty()) return WriteError(400, "deviceId is required");
  // The peer address is stored as the board's IP, and the service's status codes reach the reply
  // through WriteError(status).
  auto d = esp32_.RegisterDevice(device_id, firmware, req.remote_addr);
  if (!d.ok()) return WriteError(d.status());
  return WriteJSON(200, json(*d));
}

Response ESP32Handler::Heartbeat(Request& req) {
  std::string device_id;
  if (!DecodeJSON(req, {JField("deviceId", &device_id)}).ok()) return WriteError(400, "invalid request body");
  if (device_id.empty()) return WriteError(400, "deviceId is required");
  if (Status s = esp32_.Heartbeat(device_id, req.remote_addr); !s.ok()) return WriteError(s);
  return WriteJSON(200, {{"status", "ok"}});
}

Response ESP32Handler::Coin(Request& req) {
  std::string device_id;
  int64_t pulses = 0;
  if (!DecodeJSON(req, {JField("deviceId", &device_id), JField("pulses", &pulses)}).ok())
    return WriteError(400, "invalid request body");
  // Only the lower bound is checked here; ReportCoin enforces the upper limit of
  // kMaxPulsesPerReport.
  if (device_id.empty() || pulses <= 0) return WriteError(400, "deviceId and positive pulses are required");
  // Shutting down: the board keeps the coin and sends it again after the
  // restart, rather than being told "accepted" for a coin nobody credits.
  if (esp32_.ShuttingDown()) return WriteError(503, kShuttingDownText);
  // ReportCoin adds the pulses to the board's coin_count before the billing call below.
  auto pesos = esp32_.ReportCoin(device_id, pulses);
  // An unknown board is 404 and the service's other refusals 400; a failure
  // to look the board up is 500, so the board keeps the coin and sends it
  // again rather than dropping it as refused.
  if (!pesos.ok()) return WriteError(pesos.status());
  // Only these two results refuse the coin; any other result falls through to the 200 reply with
  // the amount.
  switch (billing_.HandleCoinInsertAnonymous(*pesos, 0, true, device_id)) {
    case BillingEngine::CoinResult::kShuttingDown: return WriteError(503, kShuttingDownText);
    case BillingEngine::CoinResult::kNotRecorded: return WriteError(503, kNotRecordedText);
    default: break;
  }
  return WriteJSON(200, {{"amount", *pesos}, {"status", "accepted"}});
}

Response ESP32Handler::ListDevices(Request&) {
  auto all = esp32_.ListDevices();
  if (!all.ok()) return WriteError(all.status());
  json arr = json::array();
  for (const auto& d : *all) arr.push_back(d);
  return WriteJSON(200, arr);
}

namespace {

// Shared by the three administration actions: a non-numeric {id} is 400, the action's own status
// picks the error reply, and success answers {"status": done}.
template <class Fn>
Response ById(Request& req, const char* done, Fn fn) {
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok()) return WriteError(400, "invalid device ID");
  if (Status s = fn(*id); !s.ok()) return WriteError(s);  // "device not found" is the service's 404
  return WriteJSON(200, {{"status", done}});
}

}  // namespace

Response ESP32Handler::Approve(Request& req) {
  return ById(req, "approved", [this](uint64_t id) { return esp32_.ApproveDevice(id); });
}
Response ESP32Handler::Block(Request& req) {
  return ById(req, "blocked", [this](uint64_t id) { return esp32_.BlockDevice(id); });
}
Response ESP32Handler::Delete(Request& req) {
  return ById(req, "deleted", [this](uint64_t id) { return esp32_.DeleteDevice(id); });
}

namespace {

// Each entry binds a method and a path to a member; AddRoutes registers them on the given router
// with this handler.
constexpr RouteEntry<ESP32Handler> kDeviceRoutes[] = {
    {"POST", "/api/esp32/register", &ESP32Handler::Register},
    {"POST", "/api/esp32/heartbeat", &ESP32Handler::Heartbeat},
    {"POST", "/api/esp32/coin", &ESP32Handler::Coin},
};

constexpr RouteEntry<ESP32Handler> kAdminRoutes[] = {
    {"GET", "/esp32/devices", &ESP32Handler::ListDevices},
    {"POST", "/esp32/devices/{id}/approve", &ESP32Handler::Approve},
    {"POST", "/esp32/devices/{id}/block", &ESP32Handler::Block},
    {"DELETE", "/esp32/devices/{id}", &ESP32Handler::Delete},
};

}  // namespace

void ESP32Handler::RegisterDeviceRoutes(Router& root) {
  // An empty-prefix group of root carries DeviceCheck as middleware, so the three routes keep
  // their full paths and each passes the check first. The lambda captures this without owning it.
  Router& devices = root.Group("", {[this](Handler next) { return DeviceCheck(std::move(next)); }});
  AddRoutes(devices, *this, kDeviceRoutes);
}

// No check is added here; these routes rely on what the admin group already enforces.
void ESP32Handler::RegisterAdminRoutes(Router& admin) { AddRoutes(admin, *this, kAdminRoutes); }

}  // namespace qv
