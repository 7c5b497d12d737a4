// The portal's part of the route table (see portal_routes.hpp).
#include "portal/portal_routes.hpp"

#include "app/routes.hpp"
#include "http/hub.hpp"
#include "portal/portal_handler.hpp"

namespace qv {

// Registers the connectivity probes first and the landing page and actions second, on the same
// client-identified group.
void RegisterPortalRoutes(Router& client, PortalHandler& portal) {
  portal.RegisterProbeRoutes(client);
  portal.RegisterRoutes(client);
}

std::shared_ptr<PortalHandler> RegisterPortalRoutes(const RouteGroups& g, const DidiDeps& d) {
  // Returns null before building anything if any required service is missing. BaseDir and Hub are
  // not checked and are passed on as given.
  if (g.portal == nullptr || d.DB == nullptr || d.Config == nullptr || d.SessionMgr == nullptr ||
      d.Billing == nullptr || d.Vouchers == nullptr)
    return nullptr;
  auto portal = std::make_shared<PortalHandler>(*d.DB, *d.SessionMgr, *d.Billing, *d.Vouchers, *d.Config,
                                                d.BaseDir, d.Hub);
  // Hands the new handler to the other overload, so both entry points register the same routes.
  RegisterPortalRoutes(*g.portal, *portal);
  return portal;
}

}  // namespace qv
