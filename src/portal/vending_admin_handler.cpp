// Timer rates, voucher batches, session and coin-slot tools of the vending
// administration; see vending_admin_handler.hpp. (Sales and cash:
// vending_admin_sales.cpp.)
#include "portal/vending_admin_handler.hpp"

#include <cstdint>
#include <vector>

#include "core/log.hpp"
#include "core/time.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "vending/billing_engine.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

// The options choose the clock and the voucher-code source; a null clock means RealClock() is used
// for every timestamp this handler writes.
VendingAdminHandler::VendingAdminHandler(AdminBase base, BillingEngine& billing, VoucherService& vouchers,
                                         ELoadingService* eloading, VendingAdminOptions options)
    : base_(std::move(base)),
      billing_(billing),
      vouchers_(vouchers),
      eloading_(eloading),
      clock_(options.clock != nullptr ? *options.clock : RealClock()),
      voucher_code_(std::move(options.voucher_code)) {
  // An empty code function falls back to 8-symbol codes, so GenerateVouchers can always call
  // voucher_code_ without checking it.
  if (!voucher_code_) voucher_code_ = [] { return GenerateVoucherCode(8); };
  // The callback captures this, which is why the handler must not be copied or moved after
  // construction: the base would keep calling into the old object.
  base_.GetOnHandCash = [this] { return OnHandCoinTotal(); };
}

// ---- session tools ----------------------------------------------------------

Response VendingAdminHandler::SessionToVoucher(Request& req) {
  // MacParam yields nothing when the path's MAC does not parse, and the 400 is answered before the
  // session table is touched.
  auto mac = MacParam(req);
  if (!mac) return WriteError(400, "invalid MAC address");
  auto voucher = base_.SessionMgr.SessionToVoucher(*mac);
  // The session table's status goes to WriteError unchanged, so its own text and code reach the
  // operator.
  if (!voucher.ok()) {
    log::Warn("admin: session-to-voucher failed", {{"mac", *mac}, {"error", voucher.status().message()}});
    return WriteError(voucher.status());
  }
  log::Info("admin: session converted to voucher", {{"mac", *mac}});
  return WriteJSON(200, json(*voucher));
}

// Both addresses are canonicalised before the session table sees them, so two spellings of one MAC
// name the same session; the body is checked first, then the source, then the target.
Response VendingAdminHandler::MergeSessions(Request& req) {
  std::string source_text, target_text;
  if (!DecodeJSON(req, {JField("sourceMAC", &source_text), JField("targetMAC", &target_text)}).ok())
    return WriteError(400, "invalid request body");
  auto source = CanonicalMAC(source_text);
  if (!source) return WriteError(400, "invalid source MAC address");
  auto target = CanonicalMAC(target_text);
  if (!target) return WriteError(400, "invalid target MAC address");
  if (Status s = base_.SessionMgr.MergeSessions(*source, *target); !s.ok()) {
    log::Warn("admin: merge sessions failed", {{"source", *source}, {"target", *target}, {"error", s.message()}});
    return WriteError(s);
  }
  log::Info("admin: sessions merged", {{"source", *source}, {"target", *target}});
  return WriteSuccess();
}

// ---- timer rates ------------------------------------------------------------

namespace {

// The checks a rate must pass to be stored, with the data rate's default
// duration (one day) and the default rate type filled in. Returns the
// refusal's text, or "" when the rate is acceptable. A value left at 0 is
// "required"; a value no rate can have says what would be accepted.
std::string CheckRate(TimerRate& r) {
  // The upper limits are inclusive. The negative-value checks run before the "required" checks, so
  // -5 pesos gets the "positive amount" text, while 0 pesos passes them and then gets "required".
  constexpr double kMaxPesos = 100000;
  constexpr int32_t kMaxMinutes = 525600;  // one year
  constexpr int32_t kMaxMB = 10'000'000;
  constexpr int32_t kMaxKbps = 10'000'000;
  // An empty type becomes "time" before the type check, so a body without rateType is a time rate.
  if (r.RateType.empty()) r.RateType = "time";
  if (r.RateType != "time" && r.RateType != "data") return "rate type must be \"time\" or \"data\"";
  if (r.AmountPesos < 0) return "the price must be a positive amount of pesos";
  if (r.AmountPesos > kMaxPesos) return "the price must be at most 100000 pesos";
  if (r.DurationMins < 0) return "the duration must be a positive number of minutes";
  if (r.DurationMins > kMaxMinutes) return "the duration must be at most 525600 minutes (one year)";
  if (r.DataLimitMB && *r.DataLimitMB < 0) return "the data limit must be a positive number of megabytes";
  if (r.DataLimitMB && *r.DataLimitMB > kMaxMB) return "the data limit must be at most 10000000 MB";
  // A speed limit of 0 is accepted, and so is an absent one.
  if (r.SpeedLimitKbps && (*r.SpeedLimitKbps < 0 || *r.SpeedLimitKbps > kMaxKbps)) {
    return "the speed limit must be a whole number of kbit/s from 0 to 10000000";
  }
  // Example: a data rate of 20 pesos for 500 MB with durationMins 0 passes, and its duration is
  // stored as 1440. A data rate without dataLimitMb is refused even when it has a duration.
  if (r.RateType == "data") {
    if (r.AmountPesos <= 0) return "amount is required";
    if (!r.DataLimitMB || *r.DataLimitMB < 1) return "data limit (MB) is required for data rates";
    if (r.DurationMins < 1) r.DurationMins = 1440;
    return "";
  }
  // Example: a time rate of 10 pesos with durationMins 0 is refused; 10 pesos for 60 minutes
  // passes.
  if (r.AmountPesos <= 0 || r.DurationMins < 1) return "amount and duration are required";
  return "";
}

// The body keys of a rate that a create or an update stores. (The times are
// the server's own; "id" is read by the create alone.)
struct RateKey {
  // The JSON key, matched by ApplyRateKeys without regard to case.
  const char* name;
  // The setter returns "" when the value converted into the member; any other text means the wrong
  // type.
  std::function<std::string(const json&, TimerRate&)> set;  // "" or the expected type
  std::function<void(TimerRate&)> clear;                    // what null does; null: nothing
};

// Binds one TimerRate member to its body key. A clear action exists only for member types with
// reset(), such as the optional limits; a null for any other member leaves it unchanged.
template <class M>
RateKey Key(const char* name, M TimerRate::*member) {
  RateKey k{name, [member](const json& j, TimerRate& r) { return FromJSONValue(j, &(r.*member)); }, nullptr};
  if constexpr (requires(M m) { m.reset(); }) k.clear = [member](TimerRate& r) { (r.*member).reset(); };
  return k;
}

// Built once on first use; the keys are applied in this order.
const std::vector<RateKey>& RateKeys() {
  static const std::vector<RateKey> keys = {
      Key("amountPesos", &TimerRate::AmountPesos), Key("durationMins", &TimerRate::DurationMins),
      Key("dataLimitMb", &TimerRate::DataLimitMB), Key("speedLimitKbps", &TimerRate::SpeedLimitKbps),
      Key("rateType", &TimerRate::RateType),       Key("isPromo", &TimerRate::IsPromo),
      Key("promoLabel", &TimerRate::PromoLabel),   Key("sortOrder", &TimerRate::SortOrder),
      Key("isActive", &TimerRate::IsActive),
  };
  return keys;
}

// Applies the keys present in a body object to r (keys match without regard
// to letter case). False when a value has the wrong type.
bool ApplyRateKeys(const json& body, TimerRate& r) {
  // A null body changes nothing and counts as valid, so an update with body null only re-checks
  // and re-stores the row.
  if (body.is_null()) return true;
  if (!body.is_object()) return false;
  for (const RateKey& k : RateKeys()) {
    const json* v = FindKeyFold(body, k.name);
    if (v == nullptr) continue;
    if (v->is_null()) {
      if (k.clear) k.clear(r);
      continue;
    }
    // The first wrongly typed value stops the loop and leaves r partly changed; both callers
    // discard r when this returns false.
    if (!k.set(*v, r).empty()) return false;
  }
  return true;
}

// An absent limit becomes std::monostate, the SqlValue with no value; a present one is widened to
// int64_t.
SqlValue OptionalInt(const std::optional<int32_t>& v) {
  if (!v) return std::monostate{};
  return int64_t{*v};
}

Result<uint64_t> RateID(const Request& req) { return ParseUintParam(req.Param("id")); }

}  // namespace

// Ties in sort_order are broken by id.
Response VendingAdminHandler::ListTimerRates(Request&) {
  auto rates = Find<TimerRate>(base_.DB, "ORDER BY sort_order ASC, id ASC");
  if (!rates.ok()) {
    log::Error("admin: failed to list timer rates", {{"error", rates.status().message()}});
    return WriteError(500, "failed to list rates");
  }
  json out = json::array();
  for (const auto& r : *rates) out.push_back(r);
  return WriteJSON(200, out);
}

// The body is decoded once and read twice: first for the rate's keys, then for "id", which stays 0
// when absent.
Response VendingAdminHandler::CreateTimerRate(Request& req) {
  auto body = DecodeJSONValue(req);
  TimerRate rate;
  uint64_t id = 0;
  if (!body.ok() || !ApplyRateKeys(*body, rate) || !DecodeJSONObject(*body, {JField("id", &id)}).ok())
    return WriteError(400, "invalid request body");
  // The body's id is used only here. Updates never change it, because UpdateColumns is given no id
  // column.
  rate.ID = id;
  if (std::string refusal = CheckRate(rate); !refusal.empty()) return WriteError(400, refusal);
  // A new rate is always active (the column's default replaces false).
  rate.IsActive = true;
  // Both timestamps take the same instant.
  rate.CreatedAt = rate.UpdatedAt = Time::Now(clock_);
  if (Status s = Insert(base_.DB, rate); !s.ok()) {
    log::Error("admin: failed to create timer rate", {{"error", s.message()}});
    return WriteError(500, "failed to create rate");
  }
  log::Info("admin: timer rate created",
            {{"id", rate.ID}, {"amount", rate.AmountPesos}, {"duration", rate.DurationMins}});
  return WriteJSON(201, json(rate));
}

// This first read answers 404 before the body is parsed. The transaction reads the row again,
// because this copy may already be stale.
Response VendingAdminHandler::UpdateTimerRate(Request& req) {
  auto id = RateID(req);
  if (!id.ok()) return WriteError(400, "invalid rate ID");
  Database& db = base_.DB;
  auto existing = Find<TimerRate>(db, "id = ?", {static_cast<int64_t>(*id)});
  if (!existing.ok()) {
    log::Error("admin: failed to update timer rate", {{"id", *id}, {"error", existing.status().message()}});
    return WriteError(500, "failed to update rate");
  }
  if (existing->empty()) return WriteError(404, "rate not found");
  auto body = DecodeJSONValue(req);
  if (!body.ok()) return WriteError(400, "invalid request body");

  // Read, merge and write in one transaction: two updates of one rate both
  // apply (the later one last) and none writes back a value the other changed.
  std::string refusal;
  // refusal is captured by reference and filled inside the transaction; CheckRate's texts come
  // back as Invalid statuses, which the code below answers with WriteError(s).
  Status s = db.Transaction([&](Conn& c) -> Status {
    auto rows = Find<TimerRate>(c, "id = ?", {static_cast<int64_t>(*id)});
    if (!rows.ok()) return rows.status();
    if (rows->empty()) return Status::NotFound("rate not found");
    TimerRate r = rows->front();
    if (!ApplyRateKeys(*body, r)) return Status::Invalid("invalid request body");
    if (refusal = CheckRate(r); !refusal.empty()) return Status::Invalid(refusal);
    // Every column is written, not only the keys the body named. The unchanged ones carry the
    // values read inside this same transaction, so nothing older is written back.
    auto changed = UpdateColumns<TimerRate>(c, *id,
                                            {{"amount_pesos", r.AmountPesos},
                                             {"duration_mins", int64_t{r.DurationMins}},
                                             {"data_limit_mb", OptionalInt(r.DataLimitMB)},
                                             {"speed_limit_kbps", OptionalInt(r.SpeedLimitKbps)},
                                             {"rate_type", r.RateType},
                                             {"is_promo", int64_t{r.IsPromo ? 1 : 0}},
                                             {"promo_label", r.PromoLabel},
                                             {"sort_order", int64_t{r.SortOrder}},
                                             {"is_active", int64_t{r.IsActive ? 1 : 0}},
                                             {"updated_at", Time::Now(clock_).StoredText()}});
    // The number of changed rows is ignored; only a failure aborts the transaction.
    return changed.status();
  });
  if (!s.ok()) {
    // The rate was deleted between the first read and the transaction.
    if (s.Is(Code::kNotFound)) return WriteError(404, "rate not found");
    if (s.Is(Code::kInvalid)) return WriteError(s);
    log::Error("admin: failed to update timer rate", {{"id", *id}, {"error", s.message()}});
    return WriteError(500, "failed to update rate");
  }
  // The answer is read after the commit, so it can already show a later update.
  auto updated = Find<TimerRate>(db, "id = ?", {static_cast<int64_t>(*id)});
  if (!updated.ok() || updated->empty()) {
    log::Error("admin: failed to update timer rate",
               {{"id", *id}, {"error", updated.ok() ? std::string("rate vanished") : updated.status().message()}});
    return WriteError(500, "failed to update rate");
  }
  log::Info("admin: timer rate updated", {{"id", *id}});
  return WriteJSON(200, json(updated->front()));
}

Response VendingAdminHandler::DeleteTimerRate(Request& req) {
  auto id = RateID(req);
  if (!id.ok()) return WriteError(400, "invalid rate ID");
  auto removed = Delete<TimerRate>(base_.DB, *id);
  if (!removed.ok()) {
    log::Error("admin: failed to delete timer rate", {{"id", *id}, {"error", removed.status().message()}});
    return WriteError(500, "failed to delete rate");
  }
  // Zero deleted rows means there was no such id, so the answer is 404 rather than success.
  if (*removed == 0) return WriteError(404, "rate not found");
  log::Info("admin: timer rate deleted", {{"id", *id}});
  return WriteSuccess();
}

// ---- voucher batches --------------------------------------------------------

Response VendingAdminHandler::ListVouchers(Request& req) {
  const Page page = ParsePagination(req);
  std::string where;
  SqlParams params;
  // Any non-empty value other than "true" selects unused vouchers: "false", "0" and "yes" all
  // filter on is_used = 0.
  if (std::string used = req.Query("used"); !used.empty()) {
    where = "is_used = ?";
    params.push_back(int64_t{used == "true" ? 1 : 0});
  }
  if (std::string batch = req.Query("batch_id"); !batch.empty()) {
    where += where.empty() ? "batch_id = ?" : " AND batch_id = ?";
    params.push_back(batch);
  }
  Database& db = base_.DB;
  // A failed count is answered as total 0 rather than as an error; only the page query can fail
  // the request.
  const int64_t total = Count<Voucher>(db, where, params).value_or(0);
  // The count uses only the filter's parameters. The page query appends limit and offset in the
  // order of its two placeholders.
  SqlParams page_params = params;
  page_params.push_back(page.limit);
  page_params.push_back(page.Offset());
  const std::string order = "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
  // Without a filter the clause starts with ORDER BY, which Find is given as it stands.
  auto rows = Find<Voucher>(db, where.empty() ? order : where + " " + order, page_params);
  if (!rows.ok()) {
    log::Error("admin: failed to list vouchers", {{"error", rows.status().message()}});
    return WriteError(500, "failed to list vouchers");
  }
  json list = json::array();
  for (const auto& v : *rows) list.push_back(v);
  return WriteJSON(200,
                   json{{"vouchers", std::move(list)}, {"total", total}, {"page", page.page}, {"limit", page.limit}});
}

Response VendingAdminHandler::GenerateVouchers(Request& req) {
  int64_t count = 0;
  int32_t duration = 0;
  double price = 0;
  std::optional<int32_t> data_mb, speed_kbps;
  if (!DecodeJSON(req, {JField("count", &count), JField("durationMins", &duration), JField("pricePesos", &price),
                        JField("dataLimitMb", &data_mb), JField("speedLimitKbps", &speed_kbps)})
           .ok())
    return WriteError(400, "invalid request body");
  // Both bounds are inclusive: 1 and 500 pass, 0 and 501 do not.
  if (count < 1 || count > 500) return WriteError(400, "count must be between 1 and 500");
  if (duration < 1) return WriteError(400, "duration is required");
  // A price of 0 is allowed, so a batch can be free.
  if (price < 0) return WriteError(400, "price cannot be negative");

  // One identifier is shared by the whole batch; ListVouchers filters on it through batch_id.
  const std::string batch = GenerateUUID();
  const Time now = Time::Now(clock_);
  // All codes are drawn before anything is written, so a failed draw leaves the database
  // unchanged.
  std::vector<Voucher> batch_rows(static_cast<size_t>(count));
  for (Voucher& v : batch_rows) {
    auto code = voucher_code_();
    if (!code.ok()) {
      log::Error("admin: failed to generate voucher code", {{"error", code.status().message()}});
      return WriteError(500, "failed to generate codes");
    }
    v.Code = std::move(*code);
    v.DurationMins = duration;
    v.DataLimitMB = data_mb;
    v.SpeedLimitKbps = speed_kbps;
    v.PricePesos = price;
    v.BatchID = batch;
    // Every voucher in the batch gets the same creation time, so their order in ListVouchers falls
    // back to id.
    v.CreatedAt = now;
  }
  // All or none: a code that exists already (or twice in the batch) fails
  // the whole batch on the unique code column.
  Status s = base_.DB.Transaction([&](Conn& c) -> Status {
    for (Voucher& v : batch_rows) {
      if (Status ins = Insert(c, v); !ins.ok()) return ins;
    }
    return Status();
  });
  if (!s.ok()) {
    log::Error("admin: failed to save vouchers", {{"error", s.message()}});
    return WriteError(500, "failed to save vouchers");
  }
  log::Info("admin: vouchers generated", {{"count", count}, {"batchId", batch}});
  json list = json::array();
  for (const auto& v : batch_rows) list.push_back(v);
  return WriteJSON(201, json{{"batchId", batch}, {"count", count}, {"vouchers", std::move(list)}});
}

// The first read gives the 404, an early 422 and the code for the log line; the update below makes
// the decision.
Response VendingAdminHandler::RevokeVoucher(Request& req) {
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok()) return WriteError(400, "invalid voucher ID");
  Database& db = base_.DB;
  auto found = Find<Voucher>(db, "id = ?", {static_cast<int64_t>(*id)});
  if (!found.ok()) {
    log::Error("admin: failed to revoke voucher", {{"id", *id}, {"error", found.status().message()}});
    return WriteError(500, "failed to revoke voucher");
  }
  if (found->empty()) return WriteError(404, "voucher not found");
  const Voucher& v = found->front();
  if (v.IsUsed) return WriteError(422, "voucher is already used");
  // One conditional update: a redemption that won the race keeps its mark
  // (used_by_mac stays empty for a revoked voucher).
  auto changed = db.Exec("UPDATE vouchers SET is_used = 1, used_at = ? WHERE id = ? AND is_used = 0",
                         {Time::Now(clock_).StoredText(), static_cast<int64_t>(*id)});
  if (!changed.ok()) {
    log::Error("admin: failed to revoke voucher", {{"id", *id}, {"error", changed.status().message()}});
    return WriteError(500, "failed to revoke voucher");
  }
  // Zero changed rows means a redemption marked the voucher between the read and the update.
  if (*changed == 0) return WriteError(422, "voucher is already used");
  log::Info("admin: voucher revoked", {{"id", *id}, {"code", v.Code}});
  return WriteSuccess();
}

// ---- coin slot ----------------------------------------------------------------

Response VendingAdminHandler::CoinslotStatus(Request&) {
  // "held" is true exactly when the engine reports at least one slot.
  std::vector<json> slots = billing_.CoinslotStatusAll();
  json list = json::array();
  for (auto& s : slots) list.push_back(std::move(s));
  const bool held = !list.empty();
  // Free slots kept for a waiting customer's turn: "held" stays false, as
  // nobody holds them, but only that customer can claim them meanwhile.
  json reservations = json::array();
  // Reservations come from a second call to the engine, so they can differ from the slot list by a
  // change made in between.
  for (auto& r : billing_.CoinslotReservationsAll()) reservations.push_back(std::move(r));
  return WriteJSON(200, json{{"held", held}, {"slots", std::move(list)}, {"reservations", std::move(reservations)}});
}

// The engine's JSON is sent as it is, with no reshaping here.
Response VendingAdminHandler::UnclaimedCoins(Request&) {
  auto coins = billing_.UnclaimedCoins();
  if (!coins.ok()) {
    log::Error("admin: failed to list unclaimed coins", {{"error", coins.status().message()}});
    return WriteError(500, "failed to list unclaimed coins");
  }
  return WriteJSON(200, *coins);
}

Response VendingAdminHandler::ForceReleaseCoinslot(Request&) {
  // A slot that was not held is still a 200, and nothing is logged.
  if (!billing_.ForceReleaseCoinslot()) return WriteJSON(200, json{{"status", "not_held"}});
  log::Info("admin: coinslot force-released");
  return WriteJSON(200, json{{"status", "released"}});
}

// ---- routes -------------------------------------------------------------------

namespace {

// Paths are relative to the admin group. The sales and collection handlers named here are defined
// in vending_admin_sales.cpp.
constexpr RouteEntry<VendingAdminHandler> kVendingRoutes[] = {
    {"POST", "/sessions/{mac}/to-voucher", &VendingAdminHandler::SessionToVoucher},
    {"POST", "/sessions/merge", &VendingAdminHandler::MergeSessions},
    {"GET", "/timer-rates", &VendingAdminHandler::ListTimerRates},
    {"POST", "/timer-rates", &VendingAdminHandler::CreateTimerRate},
    {"PUT", "/timer-rates/{id}", &VendingAdminHandler::UpdateTimerRate},
    {"DELETE", "/timer-rates/{id}", &VendingAdminHandler::DeleteTimerRate},
    {"GET", "/vouchers", &VendingAdminHandler::ListVouchers},
    {"POST", "/vouchers/generate", &VendingAdminHandler::GenerateVouchers},
    {"POST", "/vouchers/{id}/revoke", &VendingAdminHandler::RevokeVoucher},
    {"GET", "/sales", &VendingAdminHandler::SalesReport},
    {"GET", "/collections/onhand", &VendingAdminHandler::GetOnHandCash},
    {"GET", "/collections", &VendingAdminHandler::ListCollections},
    {"POST", "/collections", &VendingAdminHandler::RecordCollection},
    {"GET", "/coinslot/status", &VendingAdminHandler::CoinslotStatus},
    {"GET", "/coinslot/unclaimed", &VendingAdminHandler::UnclaimedCoins},
    {"POST", "/coinslot/force-release", &VendingAdminHandler::ForceReleaseCoinslot},
};

}  // namespace

// Each table entry is registered on the admin router and bound to this handler, which must
// therefore outlive the router's use of it.
void VendingAdminHandler::RegisterAdminRoutes(Router& admin) { AddRoutes(admin, *this, kVendingRoutes); }

}  // namespace qv
