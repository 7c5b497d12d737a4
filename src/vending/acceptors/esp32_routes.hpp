// HTTP routes of the network coin acceptors.
//
// Device routes ("/api/esp32/register", "/heartbeat", "/coin"; POST, JSON)
// sit in the route table's esp32 group, before the portal; each is wrapped
// in the device check: coinslot.esp32Enabled (else 503), a configured token
// (else 503) and a matching "X-ESP32-Token" header (else 401), compared in
// constant time. Administration routes ("/esp32/devices...") sit in the
// admin group behind the admin token.
#pragma once

#include <memory>
#include <string_view>

#include "http/http.hpp"

namespace qv {

class BillingEngine;
class Config;
class ESP32CoinslotService;
struct DidiDeps;
struct RouteGroups;
class Router;

class ESP32Handler {
 public:
  ESP32Handler(ESP32CoinslotService& svc, BillingEngine& billing, Config& cfg)
      : esp32Svc_(svc), billing_(billing), cfg_(cfg) {}

  // Wraps a device route in the enabled / token check.
  Handler Esp32Auth(Handler next) const;

  Response Register(Request& req);
  Response Heartbeat(Request& req);
  Response Coin(Request& req);
  Response ListDevices(Request& req);
  Response Approve(Request& req);
  Response Block(Request& req);
  Response Delete(Request& req);

  // The routes call this handler; `owner`, when given, is kept alive by
  // every route (the route table's shared handler).
  void RegisterDeviceRoutes(Router& esp32, std::shared_ptr<void> owner = nullptr);
  void RegisterAdminRoutes(Router& admin, std::shared_ptr<void> owner = nullptr);

 private:
  ESP32CoinslotService& esp32Svc_;
  BillingEngine& billing_;
  Config& cfg_;
};

// Equal texts, in time independent of where they differ (and of their
// lengths); an empty expected text never matches.
bool TokenMatches(std::string_view presented, std::string_view expected);

// Adds both route sets; does nothing while d.ESP32, d.Billing or d.Config is
// missing. The handler lives as long as the routes.
void RegisterESP32Routes(const RouteGroups& g, const DidiDeps& d);

}  // namespace qv
