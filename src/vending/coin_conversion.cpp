// BillingEngine, money side: the greedy conversion of a released total over
// the active timer rates, the session start, and the payment records
// (transaction row, client total, the day's sales row and client count).
//
// Money comparisons allow a millionth of a peso of floating-point error, so
// ten coins of 0.1 pesos (0.9999999999999999 in binary) buy a 1-peso rate.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/cut_point.hpp"
#include "core/log.hpp"
#include "core/units.hpp"
#include "http/broadcaster.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "vending/billing_engine.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

namespace {

constexpr double kMoneyEpsilon = 1e-6;

// Two decimals, half away from zero; never -0.
double RoundCentavos(double v) {
  double r = std::round(v * 100.0) / 100.0;
  return r == 0 ? 0.0 : r;
}

// The pesos actually spent, free of binary noise below a millionth.
double RoundMoney(double v) {
  double r = std::round(v * 1e6) / 1e6;
  return r == 0 ? 0.0 : r;
}

struct Priced {
  double price;
  int64_t units;
};

// The units a count of rates buys, kept far inside int64 (the minutes are
// bounded again by the session clock).
constexpr double kMaxUnits = 4e18;

// The greedy conversion shared by the time and data conversions. `rates` is
// in query order (most expensive first). Each rate takes as many of its
// price as the rest holds, by division: subtracting one price at a time
// takes forever for a large amount, and never ends once the amount is so
// large that subtracting a price no longer changes it.
RateConversion Greedy(double pesos, const std::vector<Priced>& rates) {
  double rest = std::isfinite(pesos) && pesos > 0 ? pesos : 0;
  double total = 0;
  for (const auto& r : rates) {
    if (!(r.price > 0)) continue;  // could never end
    const double n = std::floor((rest + kMoneyEpsilon) / r.price);
    if (n < 1) continue;
    total += n * static_cast<double>(r.units);
    rest = std::max(rest - n * r.price, 0.0);
  }
  const int64_t units = total >= kMaxUnits ? static_cast<int64_t>(kMaxUnits) : static_cast<int64_t>(total);
  return RateConversion{units, RoundCentavos(rest)};
}

}  // namespace

Result<RateConversion> BillingEngine::GetTotalMinutesForAmount(double pesos) {
  auto rates = Find<TimerRate>(db_,
                               "is_active = ? AND (rate_type = ? OR rate_type = '' OR rate_type IS NULL) "
                               "ORDER BY amount_pesos DESC",
                               {int64_t{1}, std::string("time")});
  if (!rates.ok()) return rates.status().Wrap("failed to fetch rates");
  if (rates->empty()) return Status::NotFound("no active rates configured");
  std::vector<Priced> priced;
  for (const auto& r : *rates) priced.push_back({r.AmountPesos, r.DurationMins});
  RateConversion c = Greedy(pesos, priced);
  if (c.units > 0) return c;
  return Status::Invalid(fmt::format("no rate for {:.2f} pesos (minimum is {:.2f})", pesos, rates->back().AmountPesos));
}

Result<RateConversion> BillingEngine::GetTotalDataForAmount(double pesos) {
  auto rates = Find<TimerRate>(db_, "is_active = ? AND rate_type = ? ORDER BY amount_pesos DESC",
                               {int64_t{1}, std::string("data")});
  if (!rates.ok()) return rates.status().Wrap("failed to fetch data rates");
  if (rates->empty()) return Status::NotFound("no active data rates configured");
  std::vector<Priced> priced;
  for (const auto& r : *rates)
    if (r.DataLimitMB && *r.DataLimitMB > 0) priced.push_back({r.AmountPesos, *r.DataLimitMB});
  RateConversion c = Greedy(pesos, priced);
  if (c.units > 0) return c;
  return Status::Invalid(
      fmt::format("no data rate for {:.2f} pesos (minimum is {:.2f})", pesos, rates->back().AmountPesos));
}

namespace {

// The coin rows ids (pending, or converting for a session already stored),
// changed by `change` ("DELETE FROM transactions" or an UPDATE) inside the
// caller's transaction.
Result<int64_t> ChangeCoinRows(Conn& c, const std::string& change, const std::vector<uint64_t>& ids) {
  std::string sql = change + " WHERE status IN ('pending', 'converting') AND id IN (";
  SqlParams params(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    sql += i ? ", ?" : "?";
    params[i] = static_cast<int64_t>(ids[i]);
  }
  sql += ")";
  return c.Exec(sql, params);
}

// Deletes the coin rows ids inside the caller's transaction.
Status Settle(Conn& c, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return Status();
  auto r = ChangeCoinRows(c, "DELETE FROM transactions", ids);
  return r.ok() ? Status() : r.status().Wrap("settle pending coins");
}

}  // namespace

Status BillingEngine::RecordTransaction(Transaction& tx) { return RecordTransaction(tx, {}); }

Status BillingEngine::RecordTransaction(Transaction& tx, const std::vector<uint64_t>& settle) {
  Transaction row = tx;
  Status s = db_.Transaction([&](Conn& c) { return RecordTransactionIn(c, row, settle); });
  if (!s.ok()) return s;
  tx = row;
  return Status();
}

Status BillingEngine::RecordTransactionIn(Conn& c, Transaction& row, const std::vector<uint64_t>& settle) {
  const Time now = Time::Now(clock_);
  const std::string day = now.LocalDay();
  if (row.CreatedAt.IsZero()) row.CreatedAt = now;
  if (row.UpdatedAt.IsZero()) row.UpdatedAt = now;
  const double amount = row.AmountPesos;
  auto part = [&](const char* type) { return row.Type == type ? amount : 0.0; };
  const double coin = part("coin"), voucher = part("voucher"), gcash = part("gcash"), maya = part("maya");
  if (Status ins = Insert(c, row); !ins.ok()) return ins.Wrap("save transaction");
  if (Status st = Settle(c, settle); !st.ok()) return st;
  if (!row.MAC.empty()) {
    auto spent = c.Exec("UPDATE clients SET total_spent = total_spent + ?, last_seen = ? WHERE mac = ?",
                        {amount, now.StoredText(), row.MAC});
    if (!spent.ok())
      log::Warn("billing: failed to update client total", {{"mac", row.MAC}, {"error", spent.status().message()}});
  }
  auto daily = c.Exec(
      "INSERT INTO sales_dailies (date, total_income, total_sessions, coin_total, voucher_total, gcash_total, "
      "maya_total)\n"
      "VALUES (?, ?, 1, ?, ?, ?, ?)\n"
      "ON CONFLICT(date) DO UPDATE SET\n"
      "total_income = total_income + ?, total_sessions = total_sessions + 1, coin_total = coin_total + ?, "
      "voucher_total = voucher_total + ?, gcash_total = gcash_total + ?, maya_total = maya_total + ?",
      {day, amount, coin, voucher, gcash, maya, amount, coin, voucher, gcash, maya});
  if (!daily.ok()) {
    log::Warn("billing: failed to update daily sales", {{"error", daily.status().message()}});
    return Status();
  }
  // The day's clients: distinct MACs of the transactions stored on this
  // local day (the first ten characters of the stored local time).
  auto clients = c.Exec(
      "UPDATE sales_dailies SET total_clients = (\n"
      "SELECT COUNT(DISTINCT mac) FROM transactions WHERE substr(created_at, 1, 10) = ?\n"
      ") WHERE date = ?",
      {day, day});
  if (!clients.ok()) log::Warn("billing: failed to update daily client count", {{"error", clients.status().message()}});
  return Status();
}

namespace {

// The record of money that bought nothing: never a sale.
Transaction UnconvertedRow(const std::string& mac, double amount, const std::string& why, Time now) {
  Transaction tx;
  tx.Type = "coin";
  tx.AmountPesos = RoundMoney(amount);
  tx.DurationMins = 0;
  tx.ReferenceID = "unconverted: " + why;
  tx.MAC = mac;
  tx.Status = "failed";
  tx.CreatedAt = tx.UpdatedAt = now;
  return tx;
}

// The record of a coin purchase: "completed" for a sale, "failed" when its
// session could not be started.
Transaction CoinSaleRow(const std::string& mac, double paid, int32_t minutes, const char* status) {
  Transaction tx;
  tx.Type = "coin";
  tx.AmountPesos = paid;
  tx.DurationMins = minutes;
  tx.MAC = mac;
  tx.Status = status;
  return tx;
}

// Ties a sale to the MAC's live session (the one it started or extended);
// h is the caller's Conn or the Database.
template <class Handle>
void TieToLiveSession(Handle& h, Transaction& tx) {
  auto session = First<Session>(h, "mac = ? AND is_active = ? ORDER BY id ASC", {tx.MAC, int64_t{1}});
  if (session.ok()) tx.SessionID = session->ID;
}

}  // namespace

void BillingEngine::RecordUnconverted(const std::string& mac, const std::string& ip, double amount,
                                      const std::string& why, bool tell, const std::vector<uint64_t>& settle) {
  if (!(amount > 0)) return;
  Transaction tx = UnconvertedRow(mac, amount, why, Time::Now(clock_));
  Status saved = db_.Transaction([&](Conn& c) -> Status {
    if (Status ins = Insert(c, tx); !ins.ok()) return ins;
    return Settle(c, settle);
  });
  if (Status s = saved; !s.ok()) {
    log::Error("billing: failed to record unconverted coins",
               {{"mac", mac}, {"amount", amount}, {"error", s.message()}});
  }
  if (!tell) return;
  Broadcaster* hub;
  {
    std::lock_guard l(mu_);
    hub = hub_;
  }
  if (hub == nullptr) return;
  const std::string message = fmt::format(
      "\u20b1{:.2f} could not buy anything: {}. No time was added; the amount is recorded, show this to the operator.",
      amount, why);
  hub->BroadcastToPortal(mac, ip, "coin:unconverted",
                         nlohmann::json{{"amount", RoundMoney(amount)}, {"reason", why}, {"message", message}});
}

void BillingEngine::Convert(const std::string& mac, const CoinAccumulation& acc) {
  const std::string mode = mode_ ? mode_() : "time";
  if (mode == "data") {
    FinalizeCoinData(mac, acc);
  } else {
    FinalizeCoinTime(mac, acc);
  }
}

std::function<Status(Conn&)> BillingEngine::StorePurchase(const std::string& mac, const Purchase& p,
                                                          const std::vector<uint64_t>& settle) {
  return [this, mac, p, settle](Conn& c) -> Status {
    if (p.remainder > 0) {
      Transaction rest = UnconvertedRow(mac, p.remainder, p.remainder_why, Time::Now(clock_));
      if (Status s = Insert(c, rest); !s.ok()) return s.Wrap("record remainder");
    }
    Transaction tx = CoinSaleRow(mac, p.paid, p.minutes, "completed");
    TieToLiveSession(c, tx);
    if (Status s = RecordTransactionIn(c, tx, settle); !s.ok()) return s;
    CutPoint("coin:stored");
    return Status();
  };
}

bool BillingEngine::FinishPurchase(const std::string& mac, const CoinAccumulation& acc, const Purchase& p) {
  if (acc.SessionStored) {
    // Rows of an older run marked converting: their session (and their
    // remainder) were stored before the cut; only the sale is left.
    Transaction tx = CoinSaleRow(mac, p.paid, p.minutes, "completed");
    TieToLiveSession(db_, tx);
    if (Status s = RecordTransaction(tx, acc.PendingIDs); !s.ok())
      log::Error("billing: failed to record transaction", {{"mac", mac}, {"amount", p.paid}, {"error", s.message()}});
    return false;
  }
  // The session row, the sale, the remainder and the settled coin rows are
  // one database transaction: a cut leaves all of them or none (and then
  // the coins still pending, converted once at the next start).
  Status started = sessions_.StartSessionSecs(mac, acc.IP, p.secs, "coin", {0, 0, p.data_bytes, true},
                                              StorePurchase(mac, p, acc.PendingIDs));
  if (started.ok()) {
    CutPoint("coin:committed");
    return true;
  }
  log::Error(p.fail_msg, {{"mac", mac}, {"amount", p.paid}, {"error", started.message()}});
  Transaction tx = CoinSaleRow(mac, p.paid, p.minutes, "failed");
  if (Status s = RecordTransaction(tx, acc.PendingIDs); !s.ok())
    log::Error("billing: failed to record failed transaction",
               {{"mac", mac}, {"amount", p.paid}, {"error", s.message()}});
  return false;
}

void BillingEngine::FinalizeCoinTime(const std::string& mac, const CoinAccumulation& acc) {
  auto conv = GetTotalMinutesForAmount(acc.Amount);
  if (!conv.ok()) {
    log::Error("billing: amount too small for any rate, coins lost",
               {{"mac", mac}, {"amount", acc.Amount}, {"error", conv.status().message()}});
    RecordUnconverted(mac, acc.IP, acc.Amount, conv.status().message(), true, acc.PendingIDs);
    return;
  }
  if (conv->remainder > 0)
    log::Info("billing: coin remainder not enough for any rate", {{"mac", mac}, {"remainder", conv->remainder}});
  const int64_t minutes = std::min<int64_t>(conv->units, INT32_MAX / 60);
  const double paid = RoundMoney(acc.Amount - conv->remainder);
  const Purchase bought{.paid = paid,
                        .minutes = static_cast<int32_t>(minutes),
                        .remainder = conv->remainder,
                        .remainder_why = "remainder not enough for any rate",
                        .secs = static_cast<int32_t>(minutes * 60),
                        .fail_msg = "billing: failed to start session — coins kept, transaction recorded as failed"};
  if (FinishPurchase(mac, acc, bought))
    log::Info("billing: session started from coin", {{"mac", mac}, {"amount", paid}, {"durationMins", minutes}});
}

void BillingEngine::FinalizeCoinData(const std::string& mac, const CoinAccumulation& acc) {
  auto conv = GetTotalDataForAmount(acc.Amount);
  if (!conv.ok()) {
    log::Error("billing: amount too small for any data rate, coins lost",
               {{"mac", mac}, {"amount", acc.Amount}, {"error", conv.status().message()}});
    RecordUnconverted(mac, acc.IP, acc.Amount, conv.status().message(), true, acc.PendingIDs);
    return;
  }
  if (conv->remainder > 0)
    log::Info("billing: coin remainder not enough for any data rate", {{"mac", mac}, {"remainder", conv->remainder}});
  const int64_t megabytes = std::min<int64_t>(conv->units, INT64_MAX / kBytesPerMiB);
  const double paid = RoundMoney(acc.Amount - conv->remainder);
  const Purchase bought{
      .paid = paid,
      .remainder = conv->remainder,
      .remainder_why = "remainder not enough for any data rate",
      .secs = kSecondsPerDay,
      .data_bytes = megabytes * kBytesPerMiB,
      .fail_msg = "billing: failed to start data session — coins kept, transaction recorded as failed"};
  if (FinishPurchase(mac, acc, bought))
    log::Info("billing: data session started from coin", {{"mac", mac}, {"amount", paid}, {"dataMB", megabytes}});
}

int BillingEngine::RecoverInterruptedHolds() {
  // Per MAC, the coins still pending and, apart, those a conversion had
  // marked converting when the power went.
  std::map<std::pair<std::string, bool>, CoinAccumulation> by_mac;
  std::vector<std::pair<std::string, bool>> order;
  Status q = db_.Query(
      "SELECT id, mac, amount_pesos, reference_id, status FROM transactions "
      "WHERE status IN ('pending', 'converting') AND type = 'coin' ORDER BY id",
      {}, [&](const Row& r) {
        const std::string mac = r.Text(1);
        const bool converting = r.Text(4) == "converting";
        auto [it, fresh] = by_mac.try_emplace({mac, converting}, CoinAccumulation{mac, "", 0, {}, false});
        if (fresh) order.emplace_back(mac, converting);
        it->second.Amount += r.Real(2);
        const std::string ref = r.Text(3);
        if (ref.rfind("hold:", 0) == 0) it->second.IP = ref.substr(5);
        it->second.PendingIDs.push_back(static_cast<uint64_t>(r.Int(0)));
      });
  if (!q.ok()) {
    log::Error("billing: failed to read coins of interrupted holds", {{"error", q.message()}});
    return 0;
  }
  int n = 0;
  for (const auto& key : order) {
    const std::string& mac = key.first;
    CoinAccumulation& acc = by_mac[key];
    acc.Amount = RoundMoney(acc.Amount);
    // Converting coins whose session is live were converted: their session
    // row and their mark were stored together. Without a live session (a
    // start undone after its row was stored) they are converted again.
    acc.SessionStored = key.second && sessions_.GetActiveByMAC(mac).has_value();
    log::Warn(acc.SessionStored ? "billing: recording the sale of an interrupted conversion"
                                : "billing: converting coins of an interrupted hold",
              {{"mac", mac}, {"amount", acc.Amount}});
    Convert(mac, acc);
    ++n;
  }
  return n;
}

}  // namespace qv
