// Promotional rates: record, administration routes and the portal list; see
// promotion_handler.hpp.
#include "portal/promotion_handler.hpp"

#include <cctype>

#include "core/log.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv {

template <>
const TableDef<PromoRate>& TableOf<PromoRate>() {
  // A function-local static, built on the first call and shared by every later caller. It maps
  // each PromoRate field to its "promo_rates" column.
  static const TableDef<PromoRate> t{"promo_rates",
                                     {
                                         Col(&PromoRate::ID, "id", kPrimaryKey),
                                         Col(&PromoRate::Name, "name", kNotNull),
                                         Col(&PromoRate::Pesos, "pesos"),
                                         Col(&PromoRate::Minutes, "minutes"),
                                         Col(&PromoRate::DataMB, "data_mb"),
                                         Col(&PromoRate::StartDate, "start_date"),
                                         Col(&PromoRate::EndDate, "end_date"),
                                         Col(&PromoRate::IsActive, "is_active", 0, true),
                                         Col(&PromoRate::Description, "description"),
                                         Col(&PromoRate::CreatedAt, "created_at", kCreatedAt),
                                     }};
  return t;
}

// JSON keys are camelCase rather than the column names. All three times are written as RFC 3339
// text.
void to_json(nlohmann::json& j, const PromoRate& r) {
  j = nlohmann::json{{"id", r.ID},
                     {"name", r.Name},
                     {"pesos", r.Pesos},
                     {"minutes", r.Minutes},
                     {"dataMb", r.DataMB},
                     {"startDate", r.StartDate.Rfc3339()},
                     {"endDate", r.EndDate.Rfc3339()},
                     {"isActive", r.IsActive},
                     {"description", r.Description},
                     {"createdAt", r.CreatedAt.Rfc3339()}};
}

std::optional<Time> ParsePromoDate(std::string_view text) {
  // A shape check alone: "2026-6-01" fails on length, and "2026/06/01" fails on the dashes at
  // positions 4 and 7.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != 4 && i != 7 && !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  // A calendar day only: "2026-02-30" would be carried into March.
  auto same = AddToDate(text, 0, 0, 0);
  // Adding zero days returns the normalised date. If that differs from the input, or the call
  // fails, the text was not a real calendar day.
  if (!same || *same != text) return std::nullopt;
  // Appends midnight UTC so that the ordinary RFC 3339 parser can read the day.
  auto t = ParseRfc3339(std::string(text) + "T00:00:00Z");
  if (!t) return std::nullopt;
  // Forces a zero offset so the result holds 00:00:00 UTC of that day.
  t->offset_secs = 0;
  return t;
}

// The stored texts begin with their UTC calendar day ("2026-06-01 00:00:00
// +00:00"), which is the promotion's day: comparing it with the local day
// text shows the promotion on the same local days in every zone.
Result<std::vector<PromoRate>> ActivePromoRates(Database& db, const std::string& today) {
  // The range is half-open. With start 2026-06-01 and end 2026-06-03, today "2026-06-02" matches,
  // but "2026-06-03" does not, because the end day must be greater than today. Rows with is_active
  // 0 are never returned.
  return Find<PromoRate>(db,
                         "is_active = ? AND substr(start_date, 1, 10) <= ? AND substr(end_date, 1, 10) > ? "
                         "ORDER BY pesos ASC, id ASC",
                         {int64_t{1}, today, today});
}

Response PromotionHandler::ListPromoRates(Request&) {
  // No filter, so inactive and expired rows are listed too. Rows are ordered by their stored date
  // text, newest start first.
  auto rows = Find<PromoRate>(db_, "ORDER BY start_date DESC, id DESC");
  if (!rows.ok()) {
    log::Error("admin: failed to list promo rates", {{"error", rows.status().message()}});
    return WriteError(500, "failed to list promo rates");
  }
  // Starts from an explicit array so that an empty table answers [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : *rows) list.push_back(r);
  return WriteJSON(200, list);
}

Response PromotionHandler::CreatePromoRate(Request& req) {
  std::string name, start, end, description;
  double pesos = 0;
  int32_t minutes = 0, data_mb = 0;
  // Any decode failure gives the same 400 response, whichever field caused it.
  if (Status s = DecodeJSON(
          req, {JField("name", &name), JField("pesos", &pesos), JField("minutes", &minutes), JField("dataMb", &data_mb),
                JField("startDate", &start), JField("endDate", &end), JField("description", &description)});
      !s.ok())
    return WriteError(400, "invalid request body");
  if (name.empty()) return WriteError(400, "name is required");
  // Written as !(pesos > 0) so that NaN is rejected along with zero and negatives.
  if (!(pesos > 0)) return WriteError(400, "pesos must be positive");
  // dataMb has no check of its own and is stored as given.
  if (minutes <= 0) return WriteError(400, "minutes must be positive");
  auto start_date = ParsePromoDate(start);
  if (!start_date) return WriteError(400, "invalid startDate (use YYYY-MM-DD)");
  auto end_date = ParsePromoDate(end);
  if (!end_date) return WriteError(400, "invalid endDate (use YYYY-MM-DD)");
  // The end must be strictly later than the start. Equal dates, such as both 2026-06-01, are
  // refused.
  if (!(*end_date > *start_date)) return WriteError(400, "endDate must be after startDate");

  PromoRate r;
  r.Name = name;
  r.Pesos = pesos;
  r.Minutes = minutes;
  r.DataMB = data_mb;
  r.StartDate = *start_date;
  r.EndDate = *end_date;
  // A new row is always stored active; this handler's create route has no way to set it inactive.
  r.IsActive = true;
  r.Description = description;
  if (Status s = Insert(db_, r); !s.ok()) {
    log::Error("admin: failed to create promo rate", {{"error", s.message()}});
    return WriteError(500, "failed to create promo rate");
  }
  log::Info("admin: promo rate created", {{"id", r.ID}, {"name", r.Name}});
  return WriteJSON(201, r);
}

Response PromotionHandler::UpdatePromoRate(Request& req) {
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok()) return WriteError(400, "invalid ID");
  // Looks the row up before decoding the body, so an unknown id gives 404 even when the body is
  // also bad.
  auto existing = Find<PromoRate>(db_, "id = ?", {static_cast<int64_t>(*id)});
  if (!existing.ok()) {
    log::Error("admin: failed to update promo rate", {{"id", *id}, {"error", existing.status().message()}});
    return WriteError(500, "failed to update promo rate");
  }
  if (existing->empty()) return WriteError(404, "promo rate not found");

  // Optional fields, so that only the keys actually sent become column updates.
  std::optional<std::string> name, start, end, description;
  std::optional<double> pesos;
  std::optional<int32_t> minutes, data_mb;
  std::optional<bool> active;
  if (Status s = DecodeJSON(req, {JField("name", &name), JField("pesos", &pesos), JField("minutes", &minutes),
                                  JField("dataMb", &data_mb), JField("startDate", &start), JField("endDate", &end),
                                  JField("isActive", &active), JField("description", &description)});
      !s.ok())
    return WriteError(400, "invalid request body");

  ColumnValues cols;
  if (name) cols.emplace_back("name", *name);
  if (pesos) cols.emplace_back("pesos", *pesos);
  if (minutes) cols.emplace_back("minutes", int64_t{*minutes});
  if (data_mb) cols.emplace_back("data_mb", int64_t{*data_mb});
  // A date that fails ParsePromoDate adds no column. A body holding only a bad date therefore ends
  // in "no fields to update". This path does not check that the end comes after the start.
  if (start)
    if (auto d = ParsePromoDate(*start)) cols.emplace_back("start_date", d->StoredText());
  if (end)
    if (auto d = ParsePromoDate(*end)) cols.emplace_back("end_date", d->StoredText());
  // Booleans are stored as 1 or 0, matching the is_active = 1 test in ActivePromoRates.
  if (active) cols.emplace_back("is_active", int64_t{*active ? 1 : 0});
  if (description) cols.emplace_back("description", *description);
  if (cols.empty()) return WriteError(400, "no fields to update");

  // Only failure is checked. The returned row count is not used.
  if (auto n = UpdateColumns<PromoRate>(db_, *id, cols); !n.ok()) {
    log::Error("admin: failed to update promo rate", {{"id", *id}, {"error", n.status().message()}});
    return WriteError(500, "failed to update promo rate");
  }
  // Reads the row back so the response shows the stored values, not the request's.
  auto row = First<PromoRate>(db_, "id = ?", {static_cast<int64_t>(*id)});
  if (!row.ok()) {
    log::Error("admin: failed to update promo rate", {{"id", *id}, {"error", row.status().message()}});
    return WriteError(500, "failed to update promo rate");
  }
  log::Info("admin: promo rate updated", {{"id", *id}});
  return WriteJSON(200, *row);
}

Response PromotionHandler::DeletePromoRate(Request& req) {
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok()) return WriteError(400, "invalid ID");
  // The delete count is not checked, so an id with no row still answers 200.
  if (auto n = Delete<PromoRate>(db_, *id); !n.ok()) {
    log::Error("admin: failed to delete promo rate", {{"id", *id}, {"error", n.status().message()}});
    return WriteError(500, "failed to delete promo rate");
  }
  log::Info("admin: promo rate deleted", {{"id", *id}});
  return WriteJSON(200, {{"success", "true"}});
}

Response PromotionHandler::GetActivePromoRates(Request&) {
  // The day comes from the injected clock's local date, so the promotion window follows the
  // process's zone.
  auto rows = ActivePromoRates(db_, LocalDayText(clock_.Now()));
  if (!rows.ok()) {
    log::Error("portal: failed to list active promo rates", {{"error", rows.status().message()}});
    return WriteError(500, "failed to load promo rates");
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : *rows) list.push_back(r);
  return WriteJSON(200, list);
}

namespace {

// Paths are relative to the group router they are added to.
constexpr RouteEntry<PromotionHandler> kPromoAdminRoutes[] = {
    {"GET", "/promo-rates", &PromotionHandler::ListPromoRates},
    {"POST", "/promo-rates", &PromotionHandler::CreatePromoRate},
    {"PUT", "/promo-rates/{id}", &PromotionHandler::UpdatePromoRate},
    {"DELETE", "/promo-rates/{id}", &PromotionHandler::DeletePromoRate},
};
constexpr RouteEntry<PromotionHandler> kPromoPortalRoutes[] = {
    {"GET", "/api/portal/promo-rates", &PromotionHandler::GetActivePromoRates},
};

}  // namespace

void PromotionHandler::RegisterAdminRoutes(Router& admin) { AddRoutes(admin, *this, kPromoAdminRoutes); }
// Binds this handler's methods to the client-identified group.
void PromotionHandler::RegisterPortalRoutes(Router& client) { AddRoutes(client, *this, kPromoPortalRoutes); }

}  // namespace qv
