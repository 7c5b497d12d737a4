// SetupRouter: the one place that knows every route, in match order.
//
// The groups are created up front in the order of routes.hpp; each
// subsystem's RegisterXxxRoutes adds its routes into them, so its routes
// land at its group's place in the order whatever the call order below.
#include "app/routes.hpp"

#include <cstdlib>

#include "http/hub.hpp"
#include "http/json_helpers.hpp"
#include "http/middleware.hpp"
#include "http/static_files.hpp"
#include "vending/acceptors/esp32_routes.hpp"
#include "portal/portal_routes.hpp"

namespace qv {

std::filesystem::path ThemeDirFromEnv() {
  const char* env = std::getenv("QUELVANO_THEME_DIR");
  if (env != nullptr && *env != '\0') return env;
  return "/opt/quelvano/data/theme";
}

namespace {

Response PortalRedirect(Request& req) {
  Response r = Response::Redirect(302, "/");
  if (req.method == "GET") {
    r.headers.Set("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"/\">Found</a>.\n\n";
  }
  return r;
}

}  // namespace

DidiApp SetupRouter(const DidiDeps& deps) {
  DidiApp app;
  app.Router = std::make_unique<qv::Router>();
  Router& root = *app.Router;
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
  app.Groups = g;

  // Portal group: the captive probes come first (portal subsystem), then
  // the "/portal" redirect, then the pages and "/api/portal/..." routes.
  g.portal->Prefix({}, "/portal", PortalRedirect);
  if (auto portal = RegisterPortalRoutes(g, deps)) app.Owned.push_back(portal);

  if (deps.Hub != nullptr) {
    qv::Hub* hub = deps.Hub;
    g.ws_portal->Get("", [hub](Request& req) { return hub->HandlePortalWS(req); });
    std::string secret = deps.JWTSecret;
    g.ws_admin->Get("/ws/admin", [hub, secret](Request& req) { return hub->HandleAdminWS(req, secret); });
  }

  RegisterESP32Routes(g, deps);

  g.files->Get("/api/health", [](Request&) { return WriteJSON(200, json{{"status", "ok"}}); });
  g.files->Prefix({"GET"}, "/admin/", SpaHandler(deps.AdminDist, "/admin/"));
  std::filesystem::path theme = deps.ThemeDir.empty() ? ThemeDirFromEnv() : deps.ThemeDir;
  g.files->Prefix({"GET"}, "/theme/", CachedDirHandler(theme, "/theme/", 604800));
  g.files->Prefix({"GET"}, "/static/", CachedDirHandler(deps.StaticDir, "/static/", 86400));
  return app;
}

}  // namespace qv
