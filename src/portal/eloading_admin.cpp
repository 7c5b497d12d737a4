// The e-loading routes of the vending administration handler and its two
// portal routes; see vending_admin_handler.hpp.

#include "http/json_helpers.hpp"
#include "http/middleware.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "portal/eloading_service.hpp"
#include "portal/vending_admin_handler.hpp"
#include "store/config.hpp"

namespace qv {

namespace {

// Texts of the 503 replies: one for the admin routes and one for the customer-facing portal
// routes.
constexpr const char* kELoadNotInitialized = "e-loading not initialized";
constexpr const char* kELoadNotAvailable = "e-loading service is not available";

}  // namespace

// Never answers with an error. With no service it reports locked and disabled. The enabled flag is
// read under the configuration read lock, which is released before any database call. A failed
// summary becomes null instead of failing the reply.
Response VendingAdminHandler::ELoadingStatus(Request&) {
  if (eloading_ == nullptr) return WriteJSON(200, {{"locked", true}, {"enabled", false}});
  bool enabled;
  {
    ConfigReadLock l(base_.Config);
    enabled = base_.Config.eloading.enabled;
  }
  auto summary = eloading_->GetDailySummary();
  return WriteJSON(200, {{"locked", eloading_->IsLocked()},
                         {"enabled", enabled},
                         {"productCount", eloading_->ActiveProductCount()},
                         {"todaySummary", summary.ok() ? *summary : json(nullptr)}});
}

// An absent "network" query gives the empty string, which GetProducts takes as every network.
Response VendingAdminHandler::ELoadingProducts(Request& req) {
  if (eloading_ == nullptr) return WriteError(503, kELoadNotInitialized);
  auto rows = eloading_->GetProducts(req.Query("network"));
  if (!rows.ok()) return WriteError(rows.status());
  json arr = json::array();
  for (const auto& p : *rows) arr.push_back(p);
  return WriteJSON(200, arr);
}

// A missing or unreadable limit or offset becomes 0. GetTransactions then turns a limit of 0 into
// 50 and keeps an offset of 0.
Response VendingAdminHandler::ELoadingTransactions(Request& req) {
  if (eloading_ == nullptr) return WriteError(503, kELoadNotInitialized);
  auto page = eloading_->GetTransactions(QueryInt(req, "limit").value_or(0), QueryInt(req, "offset").value_or(0));
  if (!page.ok()) return WriteError(page.status());
  json arr = json::array();
  for (const auto& t : page->rows) arr.push_back(t);
  // "total" is the count of all stored purchases, not the size of this page, so the caller can
  // page through them.
  return WriteJSON(200, {{"transactions", arr}, {"total", page->total}});
}

Response VendingAdminHandler::ELoadingSummary(Request&) {
  if (eloading_ == nullptr) return WriteError(503, kELoadNotInitialized);
  auto summary = eloading_->GetDailySummary();
  if (!summary.ok()) return WriteError(summary.status());
  return WriteJSON(200, *summary);
}

// The lock is checked here before the admin listing is reused, so an unlocked service shows the
// same active products as the admin route.
Response VendingAdminHandler::PortalELoadingProducts(Request& req) {
  // Locked (always): the catalogue is not offered to customers.
  if (eloading_ == nullptr || eloading_->IsLocked()) return WriteError(503, kELoadNotAvailable);
  return ELoadingProducts(req);
}

// The body is checked for shape and for both required fields before the service is called, so a
// bad body gets 400 and not the service's 503.
Response VendingAdminHandler::PortalELoadingBuy(Request& req) {
  if (eloading_ == nullptr) return WriteError(503, kELoadNotAvailable);
  std::string mobile, code;
  if (!DecodeJSON(req, {JField("mobileNumber", &mobile), JField("productCode", &code)}).ok()) {
    return WriteError(400, "invalid request body");
  }
  if (mobile.empty() || code.empty()) return WriteError(400, "mobileNumber and productCode are required");
  // The client's MAC and remote address are handed to the service with the purchase.
  auto t = eloading_->ProcessLoad(mobile, code, GetClientMAC(req), req.remote_addr);
  if (!t.ok()) return WriteError(t.status());  // the lock's refusal is kUnavailable: 503
  return WriteJSON(200, json(*t));
}

namespace {

// Each entry is method, path and the member to call. AddRoutes binds every entry to this handler
// on the router it is given.
constexpr RouteEntry<VendingAdminHandler> kELoadingAdminRoutes[] = {
    {"GET", "/eloading/status", &VendingAdminHandler::ELoadingStatus},
    {"GET", "/eloading/products", &VendingAdminHandler::ELoadingProducts},
    {"GET", "/eloading/transactions", &VendingAdminHandler::ELoadingTransactions},
    {"GET", "/eloading/summary", &VendingAdminHandler::ELoadingSummary},
};

constexpr RouteEntry<VendingAdminHandler> kELoadingPortalRoutes[] = {
    {"GET", "/api/portal/eloading/products", &VendingAdminHandler::PortalELoadingProducts},
    {"POST", "/api/portal/eloading/buy", &VendingAdminHandler::PortalELoadingBuy},
};

}  // namespace

// Admin and portal routes go to separate routers, so the portal never exposes the transaction list
// or summary.
void VendingAdminHandler::RegisterELoadingAdminRoutes(Router& admin) { AddRoutes(admin, *this, kELoadingAdminRoutes); }
void VendingAdminHandler::RegisterELoadingPortalRoutes(Router& portal) {
  AddRoutes(portal, *this, kELoadingPortalRoutes);
}

}  // namespace qv
