// SetupRouter: builds every handler once and registers every route, group
// by group, in the order of the route list (see routes.hpp).
//
// The groups are created up front, so a group's routes land at the group's
// place in the match order whichever handler registers them. Within a group
// the Register calls below run in the order of the route list; routes of
// different handlers in one group never overlap, so that order only keeps
// the table readable.
#include "app/routes.hpp"

#include <string>
#include <utility>

#include "admin/admin_base.hpp"
#include "admin/auth_handler.hpp"
#include "admin/chat_handler.hpp"
#include "admin/dashboard_handler.hpp"
#include "admin/domain_lists.hpp"
#include "admin/maintenance/schedule_handler.hpp"
#include "admin/maintenance/system_handler.hpp"
#include "admin/maintenance/update_handler.hpp"
#include "admin/network_settings_handler.hpp"
#include "admin/platform_handler.hpp"
#include "admin/port_priority_dmz_handler.hpp"
#include "admin/pppoe_admin_handler.hpp"
#include "admin/setup_handler.hpp"
#include "app/wiring.hpp"
#include "core/log.hpp"
#include "core/units.hpp"
#include "http/hub.hpp"
#include "http/json_helpers.hpp"
#include "http/middleware.hpp"
#include "http/static_files.hpp"
#include "network/bandwidth_manager.hpp"
#include "network/firewall_manager.hpp"
#include "portal/portal_handler.hpp"
#include "portal/promotion_handler.hpp"
#include "portal/spin_wheel_handler.hpp"
#include "portal/theme_handler.hpp"
#include "portal/vending_admin_handler.hpp"
#include "rental/handler.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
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

// A body past its group's limit: 413 with that limit in `sentence`, before
// a handler's decoding could take it for a malformed one.
Middleware BodyTooLarge(std::string sentence) {
  return [sentence = std::move(sentence)](Handler next) -> Handler {
    return [sentence, next = std::move(next)](Request& req) {
      if (req.body_too_large) return WriteError(413, sentence);
      return next(req);
    };
  };
}

// The internal hooks' token, checked in front of their routes as well.
Middleware InternalCheck(std::string token) {
  return [token = std::move(token)](Handler next) -> Handler {
    return [token, next = std::move(next)](Request& req) {
      return CheckInternalAuth(req, token) ? next(req) : WriteError(403, "unauthorized");
    };
  };
}

RouteGroups MakeGroups(Router& root, const DidiDeps& deps, const AdminTokens* tokens) {
  Middleware identify = ClientIdentify(deps.DevMode, deps.MacLookup);
  Middleware auth = Auth(TokenCheck([tokens](std::string_view token) { return tokens->Valid(token); }));
  // The routes a browser reaches without a token (the portal, identified
  // by its MAC alone, and the open sign-in and setup routes) refuse posts
  // from other sites' pages and bodies of a type a page may send without
  // asking (text/plain), and their CORS preflight grants such a page
  // nothing (RefusesOtherSites, marked on each group with same_site); the
  // device routes take what their firmware and scripts send. A request with the admin token cannot come from another
  // site's page (the browser never adds the token on its own): the
  // administration follows the CORS rule alone.
  Middleware same_site = SameSite();
  Middleware json_only = BodyTypes({"application/json"});
  Middleware admin_bodies = BodyTypes({"application/json", "multipart/form-data"});
  // A restore takes any body that is not a form as the archive.
  Middleware system_bodies = BodyTypes({"application/json", "multipart/form-data"}, {}, {"/api/admin/system/restore"});
  Middleware portal_bodies = BodyTypes({"application/json"}, PortalHandler::FormPaths());
  // The administration is never shown inside another page; the portal is
  // (the phones' captive-portal windows).
  Middleware no_frames = FrameDenied();
  RouteGroups g;
  g.root = &root;
  // What anyone may send without a token (sign-in, recovery, the setup
  // wizard, the rental's open routes, the boards' API) is small: no more
  // than 16 KiB of one body is read, as for the portal.
  constexpr uint64_t kOpenBodyLimit = 16384;
  Middleware open_size = BodyTooLarge("This request is too large (at most 16 KB).");
  g.setup =
      &root.Group("", {no_frames, open_size, same_site, json_only}).BodiesUpTo(kOpenBodyLimit).RefusesOtherSites();
  g.platform = &root.Group("/api/platform").BodiesUpTo(kOpenBodyLimit);
  // The groups whose wrappers check a token: checked once the head is read,
  // before the body (router.hpp, CheckBeforeBody).
  g.esp32 = &root.Group("").CheckBeforeBody().BodiesUpTo(kOpenBodyLimit);
  // Portal pages and probes are never shed: a phone that gets a 503 shows
  // "no internet". Portal bodies are small (a voucher code, a chat message of at most 500
  // bytes): the server reads no more than 16 KiB of one, so that clients who
  // paid nothing cost little however many large bodies they send.
  constexpr uint64_t kPortalBodyLimit = kOpenBodyLimit;
  Middleware portal_size = BodyTooLarge("This request is too large for the portal (at most 16 KB).");
  g.portal = &root.Group("/", {portal_size, identify, same_site, portal_bodies})
                  .NeverShed()
                  .BodiesUpTo(kPortalBodyLimit)
                  .RefusesOtherSites();
  g.ws_portal = &root.Group("/ws/portal", {identify}).NeverShed();
  g.phone = &root.Group("");
  g.rental_public = &root.Group("", {open_size}).BodiesUpTo(kOpenBodyLimit);
  g.admin_login =
      &root.Group("", {no_frames, open_size, same_site, json_only}).BodiesUpTo(kOpenBodyLimit).RefusesOtherSites();
  g.admin = &root.Group("/api/admin", {no_frames, auth, admin_bodies}).CheckBeforeBody();
  g.admin_system = &root.Group("/api/admin/system", {no_frames, auth, system_bodies}).CheckBeforeBody();
  g.internal = &root.Group("", {InternalCheck(deps.JWTSecret)}).CheckBeforeBody();
  g.ws_admin = &root.Group("");
  g.files = &root.Group("");
  return g;
}

// Each handler once, in build order, from the services it needs.
void BuildHandlers(const DidiDeps& d, RouteHandlers& h) {
  if (d.DB != nullptr && d.Config != nullptr) {
    SetupOptions setup_opts;
    setup_opts.network_script = d.NetworkSetupScript;
    h.setup = std::make_unique<SetupHandler>(*d.DB, *d.Config, d.BaseDir, setup_opts);
    h.setup->OnSetupComplete = PostSetupHook(d.Firewall, d.Bandwidth, *d.Config);
  }
  if (d.Config != nullptr) h.platform = std::make_unique<PlatformHandler>(*d.Config, d.DropbearInit);
  if (d.Config != nullptr) {
    SystemOptions system;
    system.install_dir = d.InstallDir;
    system.backups_dir = d.BackupsDir;
    if (d.DB != nullptr) system.database_path = d.DB->path();
    h.system = std::make_unique<SystemHandler>(*d.Config, d.DB, system);
  }
  // VendingAdminHandler: AdminBase{DB, SessionMgr, Network, Firewall, Bandwidth,
  //   Config, Updater, PPPoE, Chat, on-hand cash} + billing, vouchers, e-loading;
  //   the administration handlers on its base (on a base of their own
  //   while the vending services are absent).
  if (d.DB != nullptr && d.SessionMgr != nullptr && d.Network != nullptr && d.Firewall != nullptr &&
      d.Config != nullptr) {
    AdminBase fields{*d.DB,     *d.SessionMgr, *d.Network, *d.Firewall, d.Bandwidth,
                     *d.Config, d.Updater,     d.PPPoE,    d.Chat,      {}};
    AdminBase* base = nullptr;
    if (d.Billing != nullptr && d.Vouchers != nullptr) {
      h.admin = std::make_unique<VendingAdminHandler>(fields, *d.Billing, *d.Vouchers, d.ELoading);
      base = &h.admin->base();
    } else {
      h.admin_base = std::make_unique<AdminBase>(fields);
      base = h.admin_base.get();
    }
    h.dashboard = std::make_unique<DashboardHandler>(*base);
    h.auth = std::make_unique<AuthHandler>(*base, RealClock(), h.tokens.get());
    h.network_settings = std::make_unique<NetworkSettingsHandler>(*base);
    h.domain_lists = std::make_unique<DomainListHandler>(*base, SystemResolver());
    if (d.PortPriority != nullptr) {
      h.port_priority_dmz = std::make_unique<PortPriorityDMZHandler>(*base, *d.PortPriority);
    }
    h.schedules = std::make_unique<ScheduleHandler>(*base);
    h.updates = std::make_unique<UpdateHandler>(*base);
    if (d.PPPoE != nullptr) h.pppoe_admin = std::make_unique<PPPoEAdminHandler>(*base, d.JWTSecret);
    h.chat = std::make_unique<ChatHandler>(*base);
  }
  if (d.DB != nullptr && d.Config != nullptr && d.SessionMgr != nullptr && d.Billing != nullptr &&
      d.Vouchers != nullptr) {
    h.portal = std::make_unique<PortalHandler>(*d.DB, *d.SessionMgr, *d.Billing, *d.Vouchers, *d.Config, d.BaseDir);
    h.portal->StampStaticFiles(d.StaticDir);
  }
  if (d.Config != nullptr) h.theme = std::make_unique<ThemeHandler>(*d.Config, d.ThemeDir);
  if (d.DB != nullptr) h.promotions = std::make_unique<PromotionHandler>(*d.DB);
  if (d.ESP32 != nullptr && d.Billing != nullptr && d.Config != nullptr) {
    h.esp32 = std::make_unique<ESP32Handler>(*d.ESP32, *d.Billing, *d.Config);
  }
  if (d.SpinWheel != nullptr) h.spin_wheel = std::make_unique<SpinWheelHandler>(*d.SpinWheel);
  if (d.Rental != nullptr) h.rental = std::make_unique<rental::Handler>(*d.Rental);
}

// Every route, group by group, in the order of the route list.
void RegisterRoutes(const DidiDeps& d, const RouteGroups& g, RouteHandlers& h) {
  // 1. setup: the setup handler's "/setup" page and submission.
  if (h.setup) h.setup->Register(*g.setup);
  // 2. platform: the platform handler's SSH toggle and status.
  if (h.platform) h.platform->Register(*g.platform);

  // 3. esp32: the device API.
  if (h.esp32) h.esp32->RegisterDeviceRoutes(*g.esp32);

  // 4. portal: the "/portal" redirect, the probes, "/" and the portal
  //    actions, then today's promotions, the e-loading, chat and spin
  //    wheel routes of the portal.
  g.portal->Prefix({}, "/portal", PortalRedirect).Inline();
  if (h.portal) {
    // A portal post must also be addressed to the gateway: a page whose
    // name was pointed at it sends that name as Host and Origin alike.
    PortalHandler* portal = h.portal.get();
    g.portal->Use(AddressedTo([portal](std::string_view host) { return portal->AddressedToGateway(host); }));
    h.portal->RegisterPortalRoutes(*g.portal);
  }
  if (h.admin) h.admin->RegisterELoadingPortalRoutes(*g.portal);
  if (h.chat) h.chat->RegisterPortalRoutes(*g.portal);
  if (h.spin_wheel) h.spin_wheel->RegisterPortalRoutes(*g.portal);
  if (h.promotions) h.promotions->RegisterPortalRoutes(*g.portal);

  // 5. ws_portal: the hub's portal socket.
  if (d.Hub != nullptr) {
    Hub* hub = d.Hub;
    g.ws_portal->Get("", [hub](Request& req) { return hub->HandlePortalWS(req); }).Inline();
  }

  // 6. phone: the rental handler's tablet socket.
  if (h.rental) h.rental->RegisterPhoneRoute(*g.phone);
  // 7. rental_public: the rental handler's pairing, customer and voucher routes.
  if (h.rental) h.rental->RegisterPublicRoutes(*g.rental_public);
  // 8. admin_login: the admin handler's login, forgot and reset password.
  if (h.auth) h.auth->RegisterLoginRoutes(*g.admin_login);

  // 9. admin: the admin handler's routes, then the ESP32 devices, then the
  //    spin wheel's and the rental handler's administration routes.
  if (h.dashboard) h.dashboard->Register(*g.admin);
  if (h.admin) h.admin->RegisterAdminRoutes(*g.admin);
  if (h.theme) h.theme->Register(*g.admin);
  if (h.promotions) h.promotions->RegisterAdminRoutes(*g.admin);
  if (h.auth) h.auth->RegisterAdminRoutes(*g.admin);
  if (h.network_settings) h.network_settings->Register(*g.admin);
  if (h.domain_lists) h.domain_lists->Register(*g.admin);
  if (h.port_priority_dmz) h.port_priority_dmz->Register(*g.admin);
  if (h.schedules) h.schedules->Register(*g.admin);
  if (h.updates) h.updates->Register(*g.admin);
  if (h.pppoe_admin) h.pppoe_admin->RegisterAdminRoutes(*g.admin);
  if (h.admin) h.admin->RegisterELoadingAdminRoutes(*g.admin);
  if (h.chat) h.chat->RegisterAdminRoutes(*g.admin);
  if (h.esp32) h.esp32->RegisterAdminRoutes(*g.admin);
  if (h.spin_wheel) h.spin_wheel->RegisterAdminRoutes(*g.admin);
  if (h.rental) h.rental->RegisterAdminRoutes(*g.admin);

  // 10. admin_system: the system handler.
  if (h.system) h.system->Register(*g.admin_system);
  // 11. internal: the admin handler's PPPoE hooks (internal token).
  if (h.pppoe_admin) h.pppoe_admin->RegisterInternalRoutes(*g.internal);

  // 12. ws_admin: the hub's admin socket, with the admin token secret.
  if (d.Hub != nullptr) {
    Hub* hub = d.Hub;
    AdminTokens* tokens = h.tokens.get();
    tokens->OnNewKey([hub](const std::string& key) { hub->EndAdminSockets(key); });
    g.ws_admin->Get("/ws/admin", [hub, tokens](Request& req) { return hub->HandleAdminWS(req, tokens->Key()); })
        .Inline();
  }

  // 13-16. files: the health check and the three file trees.
  //     They touch no database and no lock: answered on the I/O thread.
  g.files->Get("/api/health", [](Request&) { return WriteJSON(200, json{{"status", "ok"}}); }).Inline();
  // "/admin" (where the setup wizard sends the browser) is the application's
  // own address without its slash: sent on, as unclean paths are.
  g.files->Get("/admin", [](Request&) { return Response::Redirect(301, "/admin/"); }).Inline();
  g.files->Prefix({"GET"}, "/admin/", FrameDenied()(SpaHandler(d.AdminDist, "/admin/"))).Inline();
  g.files->Prefix({"GET"}, "/theme/", ThemeFiles(d.ThemeDir, "/theme/", 604800)).Inline();
  g.files->Prefix({"GET"}, "/static/", CachedDirHandler(d.StaticDir, "/static/", kSecondsPerDay)).Inline();
  // Whatever no route takes: a captured request goes to the portal.
  if (h.portal) h.portal->RegisterCapturedRoutes(*g.root);
}

}  // namespace

Status CheckServices(const DidiDeps& d) {
  if (d.Partial) return Status();
  const std::pair<const char*, bool> services[] = {
      {"DB", d.DB != nullptr},
      {"Config", d.Config != nullptr},
      {"SessionMgr", d.SessionMgr != nullptr},
      {"Firewall", d.Firewall != nullptr},
      {"Bandwidth", d.Bandwidth != nullptr},
      {"Network", d.Network != nullptr},
      {"Updater", d.Updater != nullptr},
      {"PPPoE", d.PPPoE != nullptr},
      {"Chat", d.Chat != nullptr},
      {"Hub", d.Hub != nullptr},
      {"Billing", d.Billing != nullptr},
      {"Vouchers", d.Vouchers != nullptr},
      {"ELoading", d.ELoading != nullptr},
      {"ESP32", d.ESP32 != nullptr},
      {"SpinWheel", d.SpinWheel != nullptr},
      {"Rental", d.Rental != nullptr},
      {"PortPriority", d.PortPriority != nullptr},
  };
  std::string missing;
  for (const auto& [name, given] : services) {
    if (given) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) return Status();
  return Status::Invalid("route table: missing services: " + missing);
}

Result<DidiApp> SetupRouter(const DidiDeps& deps) {
  if (Status s = CheckServices(deps); !s.ok()) return s;
  DidiApp app;
  app.Router = std::make_unique<qv::Router>();
  app.handlers.tokens = std::make_unique<AdminTokens>(deps.JWTSecret);
  if (deps.DB != nullptr) {
    if (Status s = app.handlers.tokens->Load(*deps.DB); !s.ok())
      log::Error("admin: failed to read the token generation", {{"error", s.message()}});
  }
  app.Groups = MakeGroups(*app.Router, deps, app.handlers.tokens.get());
  BuildHandlers(deps, app.handlers);
  RegisterRoutes(deps, app.Groups, app.handlers);
  app.System = app.handlers.system.get();
  app.Admin = app.handlers.admin.get();
  return app;
}

}  // namespace qv
