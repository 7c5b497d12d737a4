// The operator's handler for selling Wi-Fi time: timer rates, voucher
// batches, two session tools (a running session into a voucher, merging
// two sessions), the coin slot, the sales report, the cash on hand and the
// cash collections. It carries the AdminBase every administration handler
// stands on (its first member) and points the base's GetOnHandCash at its
// own on-hand computation.
//
// Routes on the admin group (behind the token), with their answers:
//   POST   /sessions/{mac}/to-voucher  200 the new Voucher; 400 "invalid MAC
//                                      address"; 422 the session table's text
//   POST   /sessions/merge             {"sourceMAC","targetMAC"}; 200 success;
//                                      400 "invalid request body", "invalid
//                                      source MAC address", "invalid target
//                                      MAC address"; 422 the session table's
//   GET    /timer-rates                every rate by sort order; 500 "failed
//                                      to list rates"
//   POST   /timer-rates                201 the stored rate (always active;
//                                      rate type "" stored "time"); 400
//                                      "invalid request body", "amount is
//                                      required", "data limit (MB) is required
//                                      for data rates", "amount and duration
//                                      are required"; 500 "failed to create
//                                      rate"
//   PUT    /timer-rates/{id}           applies exactly the keys present in the
//                                      body (false, 0 and "" included; null
//                                      removes a data or speed limit), and the
//                                      result must pass the create's checks;
//                                      200 the row; 400 "invalid rate ID", the
//                                      create's texts, "invalid request body";
//                                      404 "rate not found"; 500 "failed to
//                                      update rate"
//   DELETE /timer-rates/{id}           200 success; 400 "invalid rate ID"; 404
//                                      "rate not found"; 500 "failed to delete
//                                      rate"
//   GET    /vouchers?used=&batch_id=&page=&limit=
//                                      {"vouchers","total","page","limit"};
//                                      500 "failed to list vouchers"
//   POST   /vouchers/generate          {"count" 1-500, "durationMins" >= 1,
//                                      "pricePesos" >= 0, "dataLimitMb",
//                                      "speedLimitKbps"}; 201 {"batchId",
//                                      "count", "vouchers"}, all stored or
//                                      none; 400 "invalid request body",
//                                      "count must be between 1 and 500",
//                                      "duration is required", "price cannot
//                                      be negative"; 500 "failed to generate
//                                      codes", "failed to save vouchers"
//   POST   /vouchers/{id}/revoke       one conditional update (never over a
//                                      redemption made meanwhile); 200
//                                      success; 400 "invalid voucher ID"; 404
//                                      "voucher not found"; 422 "voucher is
//                                      already used"; 500 "failed to revoke
//                                      voucher"
//   GET    /coinslot/status            {"held", "slots"}
//   POST   /coinslot/force-release     {"status": "released" | "not_held"}
//   GET    /sales?period=today|week|month|year
//                                      {"period","startDate","data",
//                                      "totalIncome","totalSessions"}; 400
//                                      "invalid period; use today, week,
//                                      month, or year"; 500 "failed to fetch
//                                      sales"
//   GET    /collections/onhand         {"coinTotal","digitalTotal",
//                                      "voucherTotal","totalRevenue",
//                                      "onHandCash", "lastCollectionAt" when
//                                      a collection exists}
//   GET    /collections?limit=         newest first, limit 1-100 (else 20);
//                                      500 "failed to fetch collections"
//   POST   /collections                {"amountCollected","notes",
//                                      "collectedBy"}; 201 the stored row; 400
//                                      "invalid request body",
//                                      "amountCollected must be greater than
//                                      zero", "collectedBy is required"; 500
//                                      "failed to record collection"
//
// E-loading (eloading_admin.cpp), admin group:
//   GET    /eloading/status            {"locked": true, "enabled", "productCount",
//                                      "todaySummary" (null when it failed)}
//   GET    /eloading/products?network= the active products; 500 the cause
//   GET    /eloading/transactions?limit=&offset=
//                                      {"transactions", "total"}; 500 the cause
//   GET    /eloading/summary           the local day's summary; 500 the cause
// and portal group (client-identified):
//   GET    /api/portal/eloading/products  503 "e-loading service is not
//                                      available" while locked (always)
//   POST   /api/portal/eloading/buy    {"mobileNumber","productCode"}; 400
//                                      "invalid request body", "mobileNumber
//                                      and productCode are required"; else 503
//                                      "e-loading service is locked: ECPay
//                                      contract pending"
// Without an e-load service the status answers {"locked": true, "enabled":
// false}, the other admin routes 503 "e-loading not initialized" and both
// portal routes 503 "e-loading service is not available".
//
// MACs (path and body) are used in canonical form. Rates, vouchers and
// collections rely on the database alone; the session and coin-slot tools
// take the session table's and the billing engine's own locks. Dates are the
// local days of the handler's clock; the daily sales rows are local dates.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin_base.hpp"
#include "core/clock.hpp"
#include "core/status.hpp"
#include "http/http.hpp"

namespace qv {

class BillingEngine;
class VoucherService;
class ELoadingService;
class Router;

struct VendingAdminOptions {
  const Clock* clock = nullptr;  // null: the real clock
  // Draws one 8-symbol voucher code; default GenerateVoucherCode(8).
  std::function<Result<std::string>()> voucher_code;
};

class VendingAdminHandler {
 public:
  // base.GetOnHandCash is replaced by this handler's coin total. The handler
  // must stay where it was built (the callback points at it).
  VendingAdminHandler(AdminBase base, BillingEngine& billing, VoucherService& vouchers, ELoadingService* eloading,
                      VendingAdminOptions options = {});
  VendingAdminHandler(const VendingAdminHandler&) = delete;
  VendingAdminHandler& operator=(const VendingAdminHandler&) = delete;

  // The base the other administration handlers are built on.
  AdminBase& base() { return base_; }

  void RegisterAdminRoutes(Router& admin);
  // The e-loading routes (eloading_admin.cpp), on the admin and the portal group.
  void RegisterELoadingAdminRoutes(Router& admin);
  void RegisterELoadingPortalRoutes(Router& portal);

  // Session tools.
  Response SessionToVoucher(Request& req);
  Response MergeSessions(Request& req);
  // Timer rates.
  Response ListTimerRates(Request& req);
  Response CreateTimerRate(Request& req);
  Response UpdateTimerRate(Request& req);
  Response DeleteTimerRate(Request& req);
  // Voucher batches.
  Response ListVouchers(Request& req);
  Response GenerateVouchers(Request& req);
  Response RevokeVoucher(Request& req);
  // Coin slot.
  Response CoinslotStatus(Request& req);
  // GET /coinslot/unclaimed: the coins that came with nobody holding the slot.
  Response UnclaimedCoins(Request& req);
  Response ForceReleaseCoinslot(Request& req);
  // Sales and cash (vending_admin_sales.cpp).
  Response SalesReport(Request& req);
  Response GetOnHandCash(Request& req);
  Response ListCollections(Request& req);
  Response RecordCollection(Request& req);

  // E-loading (eloading_admin.cpp).
  Response ELoadingStatus(Request& req);
  Response ELoadingProducts(Request& req);
  Response ELoadingTransactions(Request& req);
  Response ELoadingSummary(Request& req);
  Response PortalELoadingProducts(Request& req);
  Response PortalELoadingBuy(Request& req);

  // The coin money on hand (the dashboard's figure; 0 when the read fails).
  double OnHandCoinTotal();

  // The first day of a sales period from today ("YYYY-MM-DD"): "today" (or
  // ""), "week" (7 days back), "month" (the same day number a month back,
  // overflow carried), "year"; nullopt for any other text.
  static std::optional<std::string> SalesStartDate(std::string_view period, std::string_view today);

 private:
  AdminBase base_;
  BillingEngine& billing_;
  VoucherService& vouchers_;
  ELoadingService* eloading_;  // may be absent
  const Clock& clock_;
  std::function<Result<std::string>()> voucher_code_;
};

}  // namespace qv
