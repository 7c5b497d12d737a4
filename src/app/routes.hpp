// The route table of the one HTTP server: every route of the system in its
// fixed match order, with its group and wrappers.
//
// SetupRouter builds the groups below in this order (the order is the match
// order; a group's routes are tried at the group's place):
//   setup          root, open            "/setup" (first-boot wizard)
//   platform       "/api/platform"       platform key checked by handlers
//   esp32          root                  "/api/esp32/..." (ESP32 token wrapper per route)
//   portal         "/" + ClientIdentify  captive probes, "/portal" redirect,
//                                        "/", "/api/portal/..."
//   ws_portal      "/ws/portal" + ClientIdentify
//   phone          root                  "/ws/phone" (device token)
//   rental_public  root, open            "/api/rental/..." pairing, customers, vouchers
//   admin_login    root, open            "/api/admin/login", forgot/reset password
//   admin          "/api/admin" + Auth   the administration API
//   admin_system   "/api/admin/system" + Auth (reached only when no admin route matched)
//   internal       root                  "/api/internal/pppoe/..." (internal token)
//   ws_admin       root                  "/ws/admin" (socket token)
//   files          root, open            "/api/health", "/admin/", "/theme/", "/static/"
// The root carries the request-body limit (1 MiB unless a route sets its
// own with RouteRef::BodyLimit).
//
// Each subsystem adds its routes in its own folder with a function
//   void RegisterXxxRoutes(const RouteGroups& g, const DidiDeps& d);
// called from SetupRouter (routes.cpp) in the order of the table.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "http/router.hpp"

namespace qv {

class Config;
class Database;
class SessionManager;
class FirewallManager;
class BandwidthManager;
class NetworkManager;
class Updater;
class PPPoEService;
class ChatService;
class Hub;
class BillingEngine;
class VoucherService;
class ELoadingService;
class ESP32CoinslotService;
class SpinWheelService;
class SystemHandler;
class DidiAdminHandler;
namespace rental {
class Service;
}

// Every service, built once by the entry point. Pointers may be null while
// a subsystem does not exist yet; its routes are then not registered.
struct DidiDeps {
  qv::Database* DB = nullptr;
  qv::Config* Config = nullptr;
  std::string BaseDir = "/opt/quelvano";
  qv::SessionManager* SessionMgr = nullptr;
  qv::FirewallManager* Firewall = nullptr;
  qv::BandwidthManager* Bandwidth = nullptr;
  qv::NetworkManager* Network = nullptr;
  qv::Updater* Updater = nullptr;
  qv::PPPoEService* PPPoE = nullptr;
  qv::ChatService* Chat = nullptr;
  qv::Hub* Hub = nullptr;
  qv::BillingEngine* Billing = nullptr;
  qv::VoucherService* Vouchers = nullptr;
  qv::ELoadingService* ELoading = nullptr;
  qv::ESP32CoinslotService* ESP32 = nullptr;
  qv::SpinWheelService* SpinWheel = nullptr;
  rental::Service* Rental = nullptr;
  std::string JWTSecret;
  bool DevMode = false;

  // Folders of the served files (relative to the working directory unless
  // absolute); the theme folder is QUELVANO_THEME_DIR, else
  // "/opt/quelvano/data/theme", read once when the router is built.
  std::filesystem::path AdminDist = "admin/dist";
  std::filesystem::path StaticDir = "web/static";
  std::filesystem::path ThemeDir;  // empty: from the environment as above
  // Neighbour look-up for client identification (tests); null: MACFromIP.
  std::function<std::string(std::string_view)> MacLookup;
};

// The groups of the table, in match order (see the top of this file).
struct RouteGroups {
  Router* root = nullptr;
  Router* setup = nullptr;
  Router* platform = nullptr;
  Router* esp32 = nullptr;
  Router* portal = nullptr;
  Router* ws_portal = nullptr;
  Router* phone = nullptr;
  Router* rental_public = nullptr;
  Router* admin_login = nullptr;
  Router* admin = nullptr;
  Router* admin_system = nullptr;
  Router* internal = nullptr;
  Router* ws_admin = nullptr;
  Router* files = nullptr;
};

struct DidiApp {
  std::unique_ptr<qv::Router> Router;       // the root with every route
  qv::SystemHandler* System = nullptr;      // for the entry point's callbacks
  qv::DidiAdminHandler* Admin = nullptr;
  RouteGroups Groups;                   // for tests
  // Handlers built by SetupRouter, kept alive with the router.
  std::vector<std::shared_ptr<void>> Owned;
};

DidiApp SetupRouter(const DidiDeps& deps);

// The theme folder: QUELVANO_THEME_DIR, else "/opt/quelvano/data/theme".
std::filesystem::path ThemeDirFromEnv();

}  // namespace qv
