// HTTP routes of the network coin acceptors.
//
// Device routes ("/api/esp32/register", "/heartbeat", "/coin"; POST, JSON)
// sit in the route table's esp32 group, before the portal; each is wrapped
// in the device check: coinslot.esp32Enabled (else 503), a configured token
// (else 503) and a matching "X-ESP32-Token" header (else 401), compared in
// constant time. Administration routes ("/esp32/devices...") sit in the
// admin group behind the admin token.
//
// A coin report during an orderly shutdown is answered 503 with
// kShuttingDownText and not counted; the board sends it again later. So is
// a coin whose row could not be written (the database locked or the disk
// full), with kNotRecordedText.
//
// The handler keeps references to its services; its owner keeps it alive
// as long as the router its routes are registered on.
#pragma once

#include <string_view>

#include "http/http.hpp"

namespace qv {

class BillingEngine;
class Config;
class ESP32CoinslotService;
class Router;

inline constexpr const char* kShuttingDownText = "shutting down, send the coin again later";
inline constexpr const char* kNotRecordedText = "coin not recorded, send it again";

class ESP32Handler {
 public:
  ESP32Handler(ESP32CoinslotService& svc, BillingEngine& billing, Config& cfg)
      : esp32_(svc), billing_(billing), cfg_(cfg) {}

  // The three device routes, on a group of `root` behind the device check.
  void RegisterDeviceRoutes(Router& root);
  // The four administration routes, on the admin group.
  void RegisterAdminRoutes(Router& admin);

  // Wraps a device route in the enabled / token check.
  Handler DeviceCheck(Handler next) const;

  Response Register(Request& req);
  Response Heartbeat(Request& req);
  Response Coin(Request& req);
  Response ListDevices(Request& req);
  Response Approve(Request& req);
  Response Block(Request& req);
  Response Delete(Request& req);

 private:
  ESP32CoinslotService& esp32_;
  BillingEngine& billing_;
  Config& cfg_;
};

}  // namespace qv
