// The route table of the one HTTP server: every handler of the system, built
// once, and every route in its fixed match order, with its group and
// wrappers. This file and routes.cpp are the only ones that know the groups
// and the handlers together; a handler knows only the Router it is given.
//
// SetupRouter creates the groups below up front, in this order (the order
// is the match order; a group's routes are tried at the group's place):
//   setup          root, open            "/setup" (first-boot wizard)
//   platform       "/api/platform"       platform key checked by handlers
//   esp32          root                  "/api/esp32/..." (device token check per route)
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
// The request-body limit is the router's (1 MiB unless a route sets its own
// with RouteEntry::body_limit).
//
// Adding a handler: a typed member in RouteHandlers at its build position,
// its construction in BuildHandlers (routes.cpp), and one Register call per
// group it serves at that group's place in RegisterRoutes: a handler of one
// group has Register(Router&), one of several a Register<Group>Routes per
// group. The handler itself lists its routes as a RouteEntry table
// (http/route_entry.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/status.hpp"
#include "http/router.hpp"

namespace qv {

class AdminTokens;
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
class ScheduleHandler;
class UpdateHandler;
class VendingAdminHandler;
class PortalHandler;
class ThemeHandler;
class PromotionHandler;
class ESP32Handler;
class PortPriorityChain;
struct AdminBase;
class NetworkSettingsHandler;
class DomainListHandler;
class PortPriorityDMZHandler;
class AuthHandler;
class DashboardHandler;
class SetupHandler;
class PlatformHandler;
class PPPoEAdminHandler;
class ChatHandler;
class SpinWheelHandler;
namespace rental {
class Service;
class Handler;
}  // namespace rental

// Every service, built once by the entry point (its fields keep the
// documented names). Every service pointer is needed (CheckServices) unless
// Partial is set: a test that needs only part of the table sets it, and the
// handlers that need a missing service are then not built and their routes
// not registered.
struct DidiDeps {
  bool Partial = false;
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
  // The game_priority chain of the port-priority routes (its own command queue).
  qv::PortPriorityChain* PortPriority = nullptr;
  // The installation folder the system routes back up, restore and reset
  // (fixed: not moved by QUELVANO_BASE_DIR).
  std::string InstallDir = "/opt/quelvano";
  std::string BackupsDir = "/opt/quelvano/backups";

  // Folders of the served files (relative to the working directory unless
  // absolute; the entry point passes those of app/paths). The theme folder
  // is read once, when the router is built.
  std::filesystem::path AdminDist = "admin/dist";
  std::filesystem::path StaticDir = "web/static";
  std::filesystem::path ThemeDir = "/opt/quelvano/data/theme";
  // The setup wizard's network script and the SSH daemon's init script
  // (the entry point passes those of app/paths).
  std::string NetworkSetupScript = "/opt/quelvano/scripts/network-setup.sh";
  std::string DropbearInit = "/etc/init.d/dropbear";
  // Neighbour look-up for client identification (tests); null: the process's
  // NeighbourCache::Shared(), which the program starts before it serves.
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

// Every handler SetupRouter builds, each once, in build order; null while
// its services are missing. Each later handler takes its place here:
struct RouteHandlers {
  // The admin tokens' key and generation: minted by the login, checked by
  // the admin groups and the admin socket, ended by a password change.
  std::unique_ptr<AdminTokens> tokens;
  // The first-boot wizard; its OnSetupComplete is the post-setup hook
  // (PostSetupHook, app/wiring.hpp).
  std::unique_ptr<SetupHandler> setup;        //                   -> setup
  std::unique_ptr<PlatformHandler> platform;  // SSH toggle        -> platform
  std::unique_ptr<SystemHandler> system;      // information, logs, backup, restore, reset,
                                              // reboot; DidiApp::System points at it -> admin_system
  // VendingAdminHandler: the admin base (dashboard, sessions,
  //   clients) and its handlers (login and recovery, network and
  //   settings, walled garden, site blocks, port priority and DMZ,
  //   PPPoE subscribers and the internal PPPoE hooks, chat,
  //   schedules, updater), vending administration, sales, theme,
  //   promotions, e-loading; DidiApp::Admin points at it
  //                                     -> portal, admin_login, admin, internal
  // The admin base the handlers below share while VendingAdminHandler (which
  // holds it otherwise) cannot be built.
  std::unique_ptr<AdminBase> admin_base;
  std::unique_ptr<NetworkSettingsHandler> network_settings;   //      -> admin
  std::unique_ptr<DomainListHandler> domain_lists;            //      -> admin
  std::unique_ptr<PortPriorityDMZHandler> port_priority_dmz;  //     -> admin
  std::unique_ptr<VendingAdminHandler> admin;                 // vending, sales -> admin
  std::unique_ptr<DashboardHandler> dashboard;                // on admin's base -> admin
  std::unique_ptr<AuthHandler> auth;                          // on admin's base -> admin_login, admin
  std::unique_ptr<ScheduleHandler> schedules;                 //                    -> admin
  std::unique_ptr<UpdateHandler> updates;                     //                    -> admin
  std::unique_ptr<PortalHandler> portal;                      //                         -> portal
  std::unique_ptr<ThemeHandler> theme;                        // portal theme    -> admin
  std::unique_ptr<PromotionHandler> promotions;               // promo rates     -> portal, admin
  std::unique_ptr<ESP32Handler> esp32;                        //                         -> esp32, admin
  std::unique_ptr<PPPoEAdminHandler> pppoe_admin;             //              -> admin, internal
  std::unique_ptr<ChatHandler> chat;                          // on admin's base             -> portal, admin
  std::unique_ptr<SpinWheelHandler> spin_wheel;               //                  -> portal, admin
  std::unique_ptr<rental::Handler> rental;                    //       -> phone, rental_public, admin

  RouteHandlers();
  ~RouteHandlers();
  RouteHandlers(RouteHandlers&&) noexcept;
  RouteHandlers& operator=(RouteHandlers&&) noexcept;
};

// The result of SetupRouter (Router, System and Admin keep their documented
// names). The handlers are declared before the router: members are
// destroyed in reverse order, so the router that calls them goes first.
struct DidiApp {
  RouteHandlers handlers;
  std::unique_ptr<qv::Router> Router;   // the root with every route
  qv::SystemHandler* System = nullptr;  // for the entry point's callbacks
  qv::VendingAdminHandler* Admin = nullptr;
  RouteGroups Groups;  // for tests
};

// Ok when deps has every service or is Partial; otherwise an error naming
// the missing ones ("route table: missing services: Chat, Rental").
Status CheckServices(const DidiDeps& deps);

// Builds every handler and registers every route. deps must pass
// CheckServices: when it does not, SetupRouter returns that error and builds
// nothing (the entry point then does not start). Cannot fail otherwise: a
// handler whose templates do not parse reports that itself and answers 500.
Result<DidiApp> SetupRouter(const DidiDeps& deps);

}  // namespace qv
