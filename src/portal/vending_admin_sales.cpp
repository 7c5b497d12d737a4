// The sales report, the cash on hand and the cash collections of the
// vending administration; see vending_admin_handler.hpp and cash_collection.hpp.

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "http/json_helpers.hpp"
#include "portal/cash_collection.hpp"
#include "portal/vending_admin_handler.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"

namespace qv {

// Maps a period name to the first day of the report as local date text. An empty name or "today"
// gives today itself. "week" goes back seven days, "month" one month and "year" one year, since
// AddToDate takes years, months and days in that order. Any other name gives none, which
// SalesReport turns into a 400.
std::optional<std::string> VendingAdminHandler::SalesStartDate(std::string_view period, std::string_view today) {
  if (period.empty() || period == "today") return std::string(today);
  if (period == "week") return AddToDate(today, 0, 0, -7);
  if (period == "month") return AddToDate(today, 0, -1, 0);
  if (period == "year") return AddToDate(today, -1, 0, 0);
  return std::nullopt;
}

Response VendingAdminHandler::SalesReport(Request& req) {
  std::string period = req.Query("period");
  // An absent period is echoed back as "today", so the answer's "period" is never empty.
  if (period.empty()) period = "today";
  // Today is taken from the handler's clock as local day text, so it compares with the stored date
  // text.
  const std::string today = LocalDayText(clock_.Now());
  auto start = SalesStartDate(period, today);
  // An unknown period is refused before any query runs.
  if (!start) return WriteError(400, "invalid period; use today, week, month, or year");
  // Both sides are local dates as text; there is no upper bound.
  auto rows = Find<SalesDaily>(base_.DB, "date >= ? ORDER BY date ASC", {*start});
  // The storage error goes to the log only; the client gets a fixed message.
  if (!rows.ok()) {
    log::Error("admin: failed to fetch sales data", {{"error", rows.status().message()}});
    return WriteError(500, "failed to fetch sales");
  }
  json data = json::array();
  // Running totals over every row from the start date on, so the report also counts rows dated
  // after today.
  double income = 0;
  int64_t sessions = 0;
  for (const auto& r : *rows) {
    income += r.TotalIncome;
    sessions += r.TotalSessions;
    data.push_back(r);
  }
  // Rows come out in ascending date order, and the totals are their sums. For example, two days
  // with income 10 and 15 and 1 and 2 sessions give totalIncome 25 and totalSessions 3.
  return WriteJSON(200, json{{"period", period},
                             {"startDate", *start},
                             {"data", std::move(data)},
                             {"totalIncome", income},
                             {"totalSessions", sessions}});
}

// Only the coin part of the breakdown; digital and voucher totals are left out.
double VendingAdminHandler::OnHandCoinTotal() { return ComputeOnHand(base_.DB).coin_total; }

Response VendingAdminHandler::GetOnHandCash(Request&) {
  const OnHandBreakdown b = ComputeOnHand(base_.DB);
  // totalRevenue adds coin, digital and voucher totals, while onHandCash is the coin total alone.
  // Digital and voucher takings are revenue but not cash on hand.
  json out = {{"coinTotal", b.coin_total},
              {"digitalTotal", b.digital_total},
              {"voucherTotal", b.voucher_total},
              {"totalRevenue", (b.coin_total + b.digital_total) + b.voucher_total},
              {"onHandCash", b.coin_total}};
  // The key is absent, not null, when no collection has ever been recorded.
  if (b.last_collection_at) out["lastCollectionAt"] = b.last_collection_at->Rfc3339();
  return WriteJSON(200, out);
}

Response VendingAdminHandler::ListCollections(Request& req) {
  int64_t limit = 20;
  // A missing, unparsable or out-of-range limit (below 1 or above 100) keeps 20 rather than
  // failing the request.
  if (auto v = QueryInt(req, "limit"); v && *v >= 1 && *v <= 100) limit = *v;
  // Newest first; the id breaks ties between collections with equal timestamps.
  auto rows = Find<CashCollection>(base_.DB, "ORDER BY created_at DESC, id DESC LIMIT ?", {limit});
  if (!rows.ok()) {
    log::Error("admin: failed to fetch collections", {{"error", rows.status().message()}});
    return WriteError(500, "failed to fetch collections");
  }
  json out = json::array();
  for (const auto& c : *rows) out.push_back(c);
  return WriteJSON(200, out);
}

Response VendingAdminHandler::RecordCollection(Request& req) {
  CashCollection rec;
  // Any decode failure gets the same 400 text, whichever field was wrong.
  if (!DecodeJSON(req, {JField("amountCollected", &rec.AmountCollected), JField("notes", &rec.Notes),
                        JField("collectedBy", &rec.CollectedBy)})
           .ok())
    return WriteError(400, "invalid request body");
  // Zero and negative amounts are refused.
  if (rec.AmountCollected <= 0) return WriteError(400, "amountCollected must be greater than zero");
  // A name of only whitespace is refused, but the name is stored as sent, untrimmed.
  if (Trim(rec.CollectedBy).empty()) return WriteError(400, "collectedBy is required");
  // The breakdown and the row in one transaction (cash_collection.hpp).
  if (Status s = RecordCashCollection(base_.DB, rec, Time::Now(clock_)); !s.ok()) {
    log::Error("admin: failed to record collection", {{"error", s.message()}});
    return WriteError(500, "failed to record collection");
  }
  // 201 with the record in its JSON form.
  return WriteJSON(201, json(rec));
}

}  // namespace qv
