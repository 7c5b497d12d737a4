// Promotional rates: dated offers the operator keeps in the administration
// API and the portal shows while they run. They are display records only:
// the coin conversion reads the timer rates, never these.
//
// Record PromoRate, table "promo_rates" (migration 18). Start and end dates
// are stored as 00:00:00 UTC of their calendar day; a promotion runs on the
// local days from its start date through the day before its end date,
// whatever the process's zone (compared by the date part of the stored text
// with the local "YYYY-MM-DD", never by instants or SQLite's DATE()).
//
// Routes (PromotionHandler), on the admin group behind the token:
//   GET    /promo-rates        200 every row, newest start first; 500 "failed
//                              to list promo rates"
//   POST   /promo-rates        {"name","pesos","minutes","dataMb","startDate",
//                              "endDate","description"}; 201 the stored row;
//                              400 "invalid request body", "name is required",
//                              "pesos must be positive", "minutes must be
//                              positive", "invalid startDate (use YYYY-MM-DD)",
//                              "invalid endDate (use YYYY-MM-DD)", "endDate
//                              must be after startDate"; 500 "failed to create
//                              promo rate"
//   PUT    /promo-rates/{id}   the keys present (null = absent) plus
//                              "isActive"; an unparsable date is left out;
//                              200 the row; 400 "invalid ID", "invalid request
//                              body", "no fields to update"; 404 "promo rate
//                              not found"; 500 "failed to update promo rate"
//   DELETE /promo-rates/{id}   200 {"success":"true"} (also for no such row);
//                              400 "invalid ID"; 500 "failed to delete promo
//                              rate"
// and on the client-identified group (no MAC needed):
//   GET    /api/portal/promo-rates  200 today's promotions by price; 500
//                              "failed to load promo rates"
// Every change bumps the portal data version. The handler keeps no state;
// the database guards itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/status.hpp"
#include "core/time.hpp"
#include "http/http.hpp"

namespace qv {

class Database;
class Router;

struct PromoRate {
  uint64_t ID = 0;
  std::string Name;  // <= 100, not null
  double Pesos = 0;
  int32_t Minutes = 0;
  int32_t DataMB = 0;
  Time StartDate;  // 00:00:00 UTC of the start day
  Time EndDate;    // 00:00:00 UTC of the end day
  bool IsActive = true;
  std::string Description;  // <= 200
  Time CreatedAt;
};

template <class T>
struct TableDef;
template <class T>
const TableDef<T>& TableOf();
template <>
const TableDef<PromoRate>& TableOf<PromoRate>();

// {"id","name","pesos","minutes","dataMb","startDate","endDate","isActive",
//  "description","createdAt"}; times as RFC 3339.
void to_json(nlohmann::json& j, const PromoRate& r);

// "YYYY-MM-DD" (a real calendar day) as 00:00:00 UTC of that day; nullopt
// for anything else.
std::optional<Time> ParsePromoDate(std::string_view text);

// The promotions running on the local day `today` ("YYYY-MM-DD"), cheapest
// first.
Result<std::vector<PromoRate>> ActivePromoRates(Database& db, const std::string& today);

class PromotionHandler {
 public:
  explicit PromotionHandler(Database& db, const Clock& clock = RealClock()) : db_(db), clock_(clock) {}

  void RegisterAdminRoutes(Router& admin);
  void RegisterPortalRoutes(Router& client);

  Response ListPromoRates(Request& req);
  Response CreatePromoRate(Request& req);
  Response UpdatePromoRate(Request& req);
  Response DeletePromoRate(Request& req);
  Response GetActivePromoRates(Request& req);

 private:
  Database& db_;
  const Clock& clock_;
};

}  // namespace qv
