// SetupRouter: builds every handler once and registers every route, group
// by group, in the order of the route list (see routes.hpp).
//
// The groups are created up front, so a group's routes land at the group's
// place in the match order whichever handler registers them. Within a group
// the Register calls below run in the order of the route list; routes of
// different handlers in one group never overlap, so that order only keeps
// the table readable.
#include "app/routes.hpp"

#include "admin/admin_base.hpp"
#include "admin/domain_lists.hpp"
#include "admin/network_settings_handler.hpp"
#include "admin/port_priority_dmz_handler.hpp"
#include "http/hub.hpp"
#include "http/json_helpers.hpp"
#include "http/middleware.hpp"
#include "http/static_files.hpp"
#include "portal/portal_handler.hpp"
#include "rental/handler.hpp"
#include "vending/acceptors/esp32_handler.hpp"

namespace qv {

RouteHandlers::RouteHandlers() = default;
RouteHandlers::~RouteHandlers() = default;
RouteHandlers::RouteHandlers(RouteHandlers&&) noexcept = default;
RouteHandlers& RouteHandlers::operator=(RouteHandlers&&) noexcept = default;

namespace {

Response PortalRedirect(Request& req) {
  Response r = Response::Redirect(302, "/");
  if (req.method == "GET") {
    r.headers.Set("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"/\">Found</a>.\n\n";
  }
  return r;
}

RouteGroups MakeGroups(Router& root, const DidiDeps& deps) {
  Middleware identify = ClientIdentify(deps.DevMode, deps.MacLookup);
  Middleware auth = Auth(deps.JWTSecret);
  RouteGroups g;
  g.root = &root;
  g.setup = &root.Group("");
  g.platform = &root.Group("/api/platform");
  g.esp32 = &root.Group("");
  g.portal = &root.Group("/", {identify});
  g.ws_portal = &root.Group("/ws/portal", {identify});
  g.phone = &root.Group("");
  g.rental_public = &root.Group("");
  g.admin_login = &root.Group("");
  g.admin = &root.Group("/api/admin", {auth});
  g.admin_system = &root.Group("/api/admin/system", {auth});
  g.internal = &root.Group("");
  g.ws_admin = &root.Group("");
  g.files = &root.Group("");
  return g;
}

// Each handler once, in build order, from the services it needs.
void BuildHandlers(const DidiDeps& d, RouteHandlers& h) {
  // SetupHandler(database, configuration, BaseDir), OnSetupComplete = the
  //   post-setup hook (firewall and shaping rebuilt with the new interfaces).
  // PlatformHandler(configuration).
  // SystemHandler(configuration).
  // DidiAdminHandler: AdminBase{DB, SessionMgr, Network, Firewall, Bandwidth,
  //   Config, Updater, PPPoE, Chat, on-hand cash} + billing, vouchers, e-loading.
  if (d.DB != nullptr && d.SessionMgr != nullptr && d.Network != nullptr && d.Firewall != nullptr &&
      d.Config != nullptr) {
    h.admin_base = std::make_unique<AdminBase>(
        AdminBase{*d.DB, *d.SessionMgr, *d.Network, *d.Firewall, d.Bandwidth, *d.Config, d.Updater, d.PPPoE, d.Chat, {}});
    h.network_settings = std::make_unique<NetworkSettingsHandler>(*h.admin_base);
    h.domain_lists = std::make_unique<DomainListHandler>(*h.admin_base, SystemResolver());
    if (d.PortPriority != nullptr) {
      h.port_priority_dmz = std::make_unique<PortPriorityDMZHandler>(*h.admin_base, *d.PortPriority);
    }
  }
  if (d.DB != nullptr && d.Config != nullptr && d.SessionMgr != nullptr && d.Billing != nullptr &&
      d.Vouchers != nullptr) {
    h.portal =
        std::make_unique<PortalHandler>(*d.DB, *d.SessionMgr, *d.Billing, *d.Vouchers, *d.Config, d.BaseDir, d.Hub);
  }
  if (d.ESP32 != nullptr && d.Billing != nullptr && d.Config != nullptr) {
    h.esp32 = std::make_unique<ESP32Handler>(*d.ESP32, *d.Billing, *d.Config);
  }
  // SpinWheelHandler(spin-wheel service).
  if (d.Rental != nullptr) h.rental = std::make_unique<rental::Handler>(*d.Rental);
}

// Every route, group by group, in the order of the route list.
void RegisterRoutes(const DidiDeps& d, const RouteGroups& g, RouteHandlers& h) {
  // 1. setup: the setup handler's "/setup" page and submission.
  // 2. platform: the platform handler's SSH toggle and status.

  // 3. esp32: the device API.
  if (h.esp32) h.esp32->RegisterDeviceRoutes(*g.esp32);

  // 4. portal: the "/portal" redirect, the probes, "/" and the portal
  //    actions; later the promotions, e-loading and chat routes of the admin
  //    handler and the spin wheel's portal routes.
  g.portal->Prefix({}, "/portal", PortalRedirect);
  if (h.portal) h.portal->Register(*g.portal);

  // 5. ws_portal: the hub's portal socket.
  if (d.Hub != nullptr) {
    Hub* hub = d.Hub;
    g.ws_portal->Get("", [hub](Request& req) { return hub->HandlePortalWS(req); });
  }

  // 6. phone: the rental handler's tablet socket.
  if (h.rental) h.rental->RegisterPhoneRoute(*g.phone);
  // 7. rental_public: the rental handler's pairing, customer and voucher routes.
  if (h.rental) h.rental->RegisterPublicRoutes(*g.rental_public);
  // 8. admin_login: the admin handler's login, forgot and reset password.

  // 9. admin: the admin handler's routes, then the ESP32 devices, then the
  //    spin wheel's and the rental handler's administration routes.
  if (h.network_settings) h.network_settings->RegisterAdminRoutes(*g.admin);
  if (h.domain_lists) h.domain_lists->RegisterAdminRoutes(*g.admin);
  if (h.port_priority_dmz) h.port_priority_dmz->RegisterAdminRoutes(*g.admin);
  if (h.esp32) h.esp32->RegisterAdminRoutes(*g.admin);
  if (h.rental) h.rental->RegisterAdminRoutes(*g.admin);

  // 10. admin_system: the system handler.
  // 11. internal: the admin handler's PPPoE hooks (internal token).

  // 12. ws_admin: the hub's admin socket, with the admin token secret.
  if (d.Hub != nullptr) {
    Hub* hub = d.Hub;
    std::string secret = d.JWTSecret;
    g.ws_admin->Get("/ws/admin", [hub, secret](Request& req) { return hub->HandleAdminWS(req, secret); });
  }

  // 13-16. files: the health check and the three file trees.
  g.files->Get("/api/health", [](Request&) { return WriteJSON(200, json{{"status", "ok"}}); });
  g.files->Prefix({"GET"}, "/admin/", SpaHandler(d.AdminDist, "/admin/"));
  g.files->Prefix({"GET"}, "/theme/", CachedDirHandler(d.ThemeDir, "/theme/", 604800));
  g.files->Prefix({"GET"}, "/static/", CachedDirHandler(d.StaticDir, "/static/", 86400));
}

}  // namespace

DidiApp SetupRouter(const DidiDeps& deps) {
  DidiApp app;
  app.Router = std::make_unique<qv::Router>();
  app.Groups = MakeGroups(*app.Router, deps);
  BuildHandlers(deps, app.handlers);
  RegisterRoutes(deps, app.Groups, app.handlers);
  // app.System and app.Admin point at their handlers once those exist.
  return app;
}

}  // namespace qv
