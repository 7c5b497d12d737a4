// Where the captive portal joins the route table: the portal group of
// SetupRouter (behind client identification) gets the eight connectivity
// probes, the landing page "/" and the "/api/portal/..." actions.
#pragma once

#include <memory>

namespace qv {

class PortalHandler;
class Router;
struct RouteGroups;
struct DidiDeps;

// Registers on `client` (a client-identified group): the probes first, then
// "/" and the actions. None of these paths overlap the "/portal" redirect,
// so that route may sit anywhere around them.
void RegisterPortalRoutes(Router& client, PortalHandler& portal);

// Builds the one PortalHandler from the services in `d` and registers it on
// g.portal. The caller keeps the returned handler alive as long as the
// router (DidiApp::Owned). Null, with nothing registered, while a service
// the portal needs (database, configuration, sessions, billing, vouchers)
// is missing.
std::shared_ptr<PortalHandler> RegisterPortalRoutes(const RouteGroups& g, const DidiDeps& d);

}  // namespace qv
