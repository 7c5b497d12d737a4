// BillingEngine, slot side: claims, coins, releases, the grace window, the
// outbound event queue and the timers. The conversion of a released total
// into a session and the payment records live in coin_conversion.cpp.
#include "vending/billing_engine.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "http/broadcaster.hpp"
#include "store/mapper.hpp"
#include "vending/tables.hpp"

namespace qv {

namespace {

// A held slot as stored (see RestoreHolds).
struct CoinslotHoldRow {
  uint64_t ID = 0;
  int32_t Slot = 0;
  std::string MAC;
  std::string IP;
  Time ExpiresAt;  // the end on the clock of the run that stored it
  // What was left of the hold when it was stored. Rows of older versions
  // have none (NULL): their end is read against the clock.
  std::optional<int64_t> RemainingMs;
};

}  // namespace

template <>
const TableDef<CoinslotHoldRow>& TableOf<CoinslotHoldRow>() {
  static const TableDef<CoinslotHoldRow> t{"coinslot_holds",
                                           {
                                               Col(&CoinslotHoldRow::ID, "id", kPrimaryKey),
                                               Col(&CoinslotHoldRow::Slot, "slot", kUnique | kNotNull),
                                               Col(&CoinslotHoldRow::MAC, "mac", kNotNull),
                                               Col(&CoinslotHoldRow::IP, "ip"),
                                               Col(&CoinslotHoldRow::ExpiresAt, "expires_at", kNotNull),
                                               Col(&CoinslotHoldRow::RemainingMs, "remaining_ms"),
                                           }};
  return t;
}
TableSchema CoinslotHoldTable() { return TableOf<CoinslotHoldRow>().Schema(); }

namespace {

// The part of `total` not yet passed after `elapsed`, in whole seconds
// rounded up; 0 when nothing is left.
int SecondsLeft(std::chrono::nanoseconds total, std::chrono::nanoseconds elapsed) {
  auto left = total - elapsed;
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  return static_cast<int>((left.count() + 999999999) / 1000000000);
}

}  // namespace

// ---- BillingEngine: construction --------------------------------------------

BillingEngine::BillingEngine(Database& db, SessionManager& sessions, std::function<std::string()> mode, Clock& clock,
                             TimerService* timers)
    : db_(db), sessions_(sessions), mode_(std::move(mode)), clock_(clock) {
  if (timers == nullptr) {
    own_timers_ = std::make_unique<ThreadTimerService>();
    timers_ = own_timers_.get();
  } else {
    timers_ = timers;
  }
}

BillingEngine::~BillingEngine() {
  if (own_timers_) {
    own_timers_->Stop();
    return;
  }
  std::lock_guard l(mu_);
  for (auto& [slot, ps] : pending_slots_)
    if (ps.LockTimer) timers_->Cancel(*ps.LockTimer);
  for (auto& [seq, id] : grace_timers_) timers_->Cancel(id);
}

void BillingEngine::SetHub(Broadcaster* hub) {
  std::lock_guard l(mu_);
  hub_ = hub;
}

void BillingEngine::SetRelayCallback(std::function<void(int, bool)> fn) {
  std::lock_guard l(mu_);
  on_relay_ = std::move(fn);
  if (!on_relay_) return;
  for (const auto& [slot, ps] : pending_slots_)
    if (!ps.MAC.empty()) on_relay_(slot, true);
}

int BillingEngine::CoinslotLockSeconds() const {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(lock_duration_).count());
}

// ---- events ----------------------------------------------------------------

void BillingEngine::QueueLocked(std::string mac, std::string ip, std::string event, nlohmann::json data) {
  if (hub_ == nullptr) return;
  outbox_.push_back(Outbound{std::move(mac), std::move(ip), std::move(event), std::move(data)});
}

void BillingEngine::FlushOutbox() {
  // Only the holder of send_mu_ takes events out, and they were queued in
  // order under mu_, so every pair receives its events in order.
  std::lock_guard send(send_mu_);
  for (;;) {
    std::vector<Outbound> batch;
    Broadcaster* hub;
    {
      std::lock_guard l(mu_);
      batch.swap(outbox_);
      hub = hub_;
    }
    if (batch.empty() || hub == nullptr) return;
    for (const auto& m : batch) hub->BroadcastToPortal(m.mac, m.ip, m.event, m.data);
  }
}

// ---- claims ----------------------------------------------------------------

void BillingEngine::QueueWaiterLocked(PendingSlot& ps, const std::string& mac, const std::string& ip) {
  constexpr size_t kMaxQueue = 64;  // a flood of made-up MACs queues no further
  if (ps.queue.size() < kMaxQueue && std::find(ps.queue.begin(), ps.queue.end(), mac) == ps.queue.end())
    ps.queue.push_back(mac);
  // Only waiters are noted (WaitingMACs or the queue; ReleaseLocked prunes).
  if (std::find(ps.queue.begin(), ps.queue.end(), mac) != ps.queue.end() ||
      std::find(ps.WaitingMACs.begin(), ps.WaitingMACs.end(), mac) != ps.WaitingMACs.end()) {
    ps.waiter_ips[mac] = ip;
  }
}

void BillingEngine::ArmLocked(int slot, PendingSlot& ps) {
  if (ps.LockTimer) timers_->Cancel(*ps.LockTimer);
  const uint64_t gen = ++ps.generation;
  ps.LockTimer = timers_->After(lock_duration_, [this, slot, gen] { OnLockTimer(slot, gen); });
}

CoinslotClaim BillingEngine::ClaimCoinslotForSlot(const std::string& mac, const std::string& ip, int slot) {
  if (slot < 0 || slot > kMaxCoinslot) {
    log::Warn("billing: coinslot claim refused (invalid slot)", {{"mac", mac}, {"slot", slot}});
    return CoinslotClaim{.invalid_slot = true};
  }
  for (;;) {
    std::unique_lock l(mu_);
    if (shutting_down_) return CoinslotClaim{};
    const Steady now = clock_.SteadyNow();
    std::erase_if(barred_until_, [&](const auto& b) { return b.second <= now; });
    if (auto b = barred_until_.find(mac); b != barred_until_.end()) {
      return CoinslotClaim{
          .remaining_secs = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(b->second - now).count()),
          .barred = true};
    }
    auto it = pending_slots_.find(slot);
    // The holder is its pair: the same MAC from another address is another
    // customer (a restored hold without an address is its MAC's).
    const auto holder_differs = [&](const PendingSlot& ps) { return ps.MAC != mac || (!ps.IP.empty() && ps.IP != ip); };
    if (it != pending_slots_.end() && !it->second.MAC.empty() && holder_differs(it->second)) {
      PendingSlot& ps = it->second;
      const auto elapsed = now - ps.LockTime;
      if (elapsed < lock_duration_) {
        if (std::find(ps.WaitingMACs.begin(), ps.WaitingMACs.end(), mac) == ps.WaitingMACs.end())
          ps.WaitingMACs.push_back(mac);
        QueueWaiterLocked(ps, mac, ip);
        int remaining = SecondsLeft(lock_duration_, elapsed);
        log::Debug("billing: coinslot claim rejected (locked)",
                   {{"mac", mac}, {"slot", slot}, {"holder", ps.MAC}, {"remainingSecs", remaining}});
        return CoinslotClaim{.remaining_secs = remaining};
      }
      // The hold ran out and its timer has not run yet: release it exactly
      // as the timer would, then decide the claim afresh.
      Released r;
      ReleaseLocked(slot, &r);
      l.unlock();
      FlushOutbox();
      FinishRelease(std::move(r), "timeout");
      continue;
    }
    PendingSlot& ps = pending_slots_[slot];
    if (!ps.turn_of.empty()) {
      if (now >= ps.turn_until) {
        // The turn lapsed unused: its customer leaves the queue.
        std::erase(ps.queue, ps.turn_of);
        ps.turn_of.clear();
      } else if (ps.turn_of != mac) {
        QueueWaiterLocked(ps, mac, ip);
        log::Debug("billing: coinslot claim rejected (kept for a waiting customer)",
                   {{"mac", mac}, {"slot", slot}, {"for", ps.turn_of}});
        return CoinslotClaim{.remaining_secs = SecondsLeft(ps.turn_until - now, std::chrono::milliseconds(0)),
                             .reserved = true};
      }
    }
    if (ps.ClaimMAC == mac && now - ps.ClaimTime < 2 * lock_duration_) {
      ++ps.bare_reclaims;
    } else {
      ps.bare_reclaims = 0;
    }
    ps.ClaimMAC = mac;
    ps.ClaimTime = now;
    if (ps.bare_reclaims > kMaxBareReclaims) {
      // Claim after claim with no coin: the slot goes to the others.
      barred_until_[mac] = now + kReclaimBar;
      ps.ClaimMAC.clear();
      ps.bare_reclaims = 0;
      log::Warn("billing: coinslot claim refused (re-claimed without a coin)",
                {{"mac", mac}, {"slot", slot}, {"barredSecs", kReclaimBar.count()}});
      Released r;
      const bool held = ps.MAC == mac && ReleaseLocked(slot, &r);
      l.unlock();
      FlushOutbox();
      if (held) FinishRelease(std::move(r), "reclaim-limit");
      return CoinslotClaim{.remaining_secs = static_cast<int>(kReclaimBar.count()), .barred = true};
    }
    ps.MAC = mac;
    ps.IP = ip;
    ps.LockTime = now;
    std::erase(ps.queue, mac);
    ps.turn_of.clear();
    ArmLocked(slot, ps);
    StoreHoldLocked(slot, ps, lock_duration_);
    log::Debug("billing: coinslot claimed", {{"mac", mac}, {"ip", ip}, {"slot", slot}});
    if (on_relay_) on_relay_(slot, true);
    return CoinslotClaim{.ok = true};
  }
}

// ---- coins -----------------------------------------------------------------

bool BillingEngine::AccumulateLocked(const std::string& mac, const std::string& ip, double pesos, bool resendable) {
  // Written before the coin is acknowledged, so a power cut costs nothing.
  Transaction pending;
  pending.Type = "coin";
  pending.AmountPesos = pesos;
  pending.MAC = mac;
  pending.Status = "pending";
  pending.ReferenceID = "hold:" + ip;
  pending.CreatedAt = pending.UpdatedAt = Time::Now(clock_);
  Status recorded = Insert(db_, pending);
  if (!recorded.ok() && resendable) {
    // The acceptor keeps the coin and sends it again; crediting it here
    // would acknowledge money that a power cut then loses.
    log::Error("billing: failed to record coin, not credited",
               {{"mac", mac}, {"pesos", pesos}, {"error", recorded.message()}});
    return false;
  }
  auto it = accumulator_.try_emplace(mac, CoinAccumulation{mac, ip, 0, {}, false}).first;
  CoinAccumulation& acc = it->second;
  acc.Amount += pesos;
  acc.IP = ip;
  if (recorded.ok()) {
    acc.PendingIDs.push_back(pending.ID);
  } else {
    // A coin already in the box: credited for this run all the same.
    log::Error("billing: failed to record coin", {{"mac", mac}, {"pesos", pesos}, {"error", recorded.message()}});
  }
  log::Debug("billing: coin accumulated", {{"mac", mac}, {"added", pesos}, {"total", acc.Amount}});
  QueueLocked(mac, ip, "coin:inserted", {{"added", pesos}, {"total", acc.Amount}});
  const Steady now = clock_.SteadyNow();
  for (auto& [slot, ps] : pending_slots_) {
    if (ps.ClaimMAC == mac) ps.bare_reclaims = 0;  // a coin: its claims were not idle
    if (ps.MAC != mac || !ps.LockTimer) continue;
    ps.LockTime = now;
    ArmLocked(slot, ps);
    StoreHoldLocked(slot, ps, lock_duration_);
    log::Debug("billing: coinslot lock reset on coin insert", {{"mac", mac}, {"slot", slot}});
  }
  return true;
}

BillingEngine::CoinResult BillingEngine::HandleCoinInsertAnonymous(double pesos, int slot, bool resendable,
                                                                   const std::string& board) {
  {
    std::unique_lock l(mu_);
    auto it = (slot < 0 || slot > kMaxCoinslot) ? pending_slots_.end() : pending_slots_.find(slot);
    std::string mac, ip;
    std::optional<std::chrono::milliseconds> grace_left;
    if (it != pending_slots_.end() && !it->second.MAC.empty()) {
      mac = it->second.MAC;
      ip = it->second.IP;
    } else if (it != pending_slots_.end() && it->second.released_once && !it->second.LastMAC.empty()) {
      const PendingSlot& ps = it->second;
      const auto since = clock_.SteadyNow() - ps.LastReleaseTime;
      if (since < accumulate_timeout_) {
        mac = ps.LastMAC;
        ip = ps.LastIP;
        grace_left = std::chrono::ceil<std::chrono::milliseconds>(accumulate_timeout_ - since);
      }
    }
    if (mac.empty()) {
      if (shutting_down_) {
        log::Warn("billing: coin inserted but no pending client", {{"pesos", pesos}, {"slot", slot}});
        return CoinResult::kShuttingDown;
      }
      // In the box all the same: on record, for the operator and the cash count.
      Transaction coin;
      coin.Type = "coin";
      coin.AmountPesos = pesos;
      coin.Status = "unclaimed";
      coin.ReferenceID = board.empty() ? "slot:" + std::to_string(slot) : "board:" + board;
      coin.CreatedAt = coin.UpdatedAt = Time::Now(clock_);
      if (Status s = Insert(db_, coin); !s.ok()) {
        log::Error("billing: failed to record coin with no holder",
                   {{"pesos", pesos}, {"slot", slot}, {"source", coin.ReferenceID}, {"error", s.message()}});
        if (resendable) return CoinResult::kNotRecorded;
        return CoinResult::kNoHolder;
      }
      log::Warn("billing: coin inserted but no pending client",
                {{"pesos", pesos}, {"slot", slot}, {"source", coin.ReferenceID}, {"unclaimedId", coin.ID}});
      return CoinResult::kNoHolder;
    }
    if (shutting_down_) {
      log::Error("billing: coin arrived during shutdown, not credited",
                 {{"mac", mac}, {"pesos", pesos}, {"slot", slot}});
      return CoinResult::kShuttingDown;
    }
    if (!AccumulateLocked(mac, ip, pesos, resendable)) return CoinResult::kNotRecorded;
    if (grace_left) {
      log::Info("billing: coin attributed to last holder (grace period)",
                {{"mac", mac}, {"pesos", pesos}, {"slot", slot}});
      // Convert this coin for its MAC when the window ends (unless the MAC
      // holds a slot again by then; that release converts it).
      const uint64_t seq = ++next_grace_;
      grace_timers_[seq] = timers_->After(*grace_left, [this, seq, mac] { OnGraceTimer(seq, mac); });
    }
  }
  FlushOutbox();
  return CoinResult::kCredited;
}

// ---- releases --------------------------------------------------------------

bool BillingEngine::ReleaseLocked(int slot, Released* out, bool keep_stored) {
  auto it = pending_slots_.find(slot);
  if (it == pending_slots_.end() || it->second.MAC.empty()) return false;
  PendingSlot& ps = it->second;
  out->slot = slot;
  out->holder = ps.MAC;
  if (auto acc = accumulator_.find(ps.MAC); acc != accumulator_.end()) {
    out->acc = std::move(acc->second);
    accumulator_.erase(acc);
  }
  if (keep_stored) {
    // Kept for the next start with what it has left now.
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - ps.LockTime);
    StoreHoldLocked(slot, ps, std::max(lock_duration_ - held, std::chrono::milliseconds(1)));
  }
  if (ps.LockTimer) timers_->Cancel(*ps.LockTimer);
  ps.LockTimer.reset();
  ++ps.generation;  // any timer still on its way finds a newer hold
  ps.LastMAC = ps.MAC;
  ps.LastIP = ps.IP;
  ps.LastReleaseTime = clock_.SteadyNow();
  ps.released_once = true;
  // A hold that ends without a coin while customers wait: the slot is kept
  // for the one who has waited longest.
  if ((!out->acc || out->acc->Amount <= 0) && !ps.queue.empty()) {
    ps.turn_of = ps.queue.front();
    ps.turn_until = ps.LastReleaseTime + kWaiterTurn;
  }
  ps.MAC.clear();
  ps.IP.clear();
  if (!keep_stored) ForgetHoldLocked(slot);
  std::vector<std::string> waiters = std::move(ps.WaitingMACs);
  ps.WaitingMACs.clear();
  // The customer whose turn it is hears of it, also when it waited during
  // an earlier hold.
  if (!ps.turn_of.empty() && std::find(waiters.begin(), waiters.end(), ps.turn_of) == waiters.end())
    waiters.push_back(ps.turn_of);
  for (auto& w : waiters) {
    auto at = ps.waiter_ips.find(w);
    out->waiters.emplace_back(std::move(w), at == ps.waiter_ips.end() ? std::string() : at->second);
  }
  // The addresses of MACs no longer waiting go.
  std::erase_if(ps.waiter_ips,
                [&](const auto& w) { return std::find(ps.queue.begin(), ps.queue.end(), w.first) == ps.queue.end(); });
  // The acceptor goes off before any money is converted, and under the lock,
  // so this release can never switch off the relay of a newer holder.
  if (on_relay_) on_relay_(slot, false);
  return true;
}

void BillingEngine::FinishRelease(Released r, const char* reason) {
  if (r.acc && r.acc->Amount > 0) {
    log::Info("billing: finalizing coins on release",
              {{"mac", r.holder}, {"amount", r.acc->Amount}, {"reason", reason}, {"slot", r.slot}});
    Convert(r.holder, *r.acc);
  }
  log::Info("billing: coinslot released", {{"holder", r.holder},
                                           {"reason", reason},
                                           {"slot", r.slot},
                                           {"waiters", static_cast<int64_t>(r.waiters.size())}});
  {
    std::lock_guard l(mu_);
    for (auto& [mac, ip] : r.waiters)
      QueueLocked(mac, ip, "coinslot:available", {{"message", "Coinslot is now available"}});
  }
  FlushOutbox();
}

bool BillingEngine::Release(int slot, const char* reason) {
  Released r;
  {
    std::lock_guard l(mu_);
    if (!ReleaseLocked(slot, &r)) return false;
  }
  FlushOutbox();
  FinishRelease(std::move(r), reason);
  return true;
}

void BillingEngine::OnLockTimer(int slot, uint64_t generation) {
  Released r;
  {
    std::lock_guard l(mu_);
    auto it = pending_slots_.find(slot);
    if (it == pending_slots_.end() || it->second.MAC.empty() || it->second.generation != generation) return;
    it->second.LockTimer.reset();  // this timer is the one running
    ReleaseLocked(slot, &r);
  }
  FlushOutbox();
  FinishRelease(std::move(r), "timeout");
}

void BillingEngine::OnGraceTimer(uint64_t seq, std::string mac) {
  CoinAccumulation acc;
  {
    std::lock_guard l(mu_);
    if (grace_timers_.erase(seq) == 0) return;  // cancelled by the shutdown
    for (const auto& [slot, ps] : pending_slots_)
      if (ps.MAC == mac) return;  // holds a slot again: converted at its release
    auto it = accumulator_.find(mac);
    if (it == accumulator_.end()) return;
    acc = std::move(it->second);
    accumulator_.erase(it);
  }
  if (acc.Amount <= 0) return;
  log::Info("billing: finalizing coins of the grace period", {{"mac", mac}, {"amount", acc.Amount}});
  Convert(mac, acc);
}

bool BillingEngine::ReleaseCoinslotEarlyForSlot(const std::string& mac, int slot, const std::string& ip) {
  Released r;
  {
    std::lock_guard l(mu_);
    auto it = pending_slots_.find(slot);
    if (it == pending_slots_.end() || it->second.MAC.empty() || it->second.MAC != mac) return false;
    if (!ip.empty() && !it->second.IP.empty() && it->second.IP != ip) return false;
    ReleaseLocked(slot, &r);
  }
  FlushOutbox();
  FinishRelease(std::move(r), "user-done");
  return true;
}

bool BillingEngine::ForceReleaseCoinslotForSlot(int slot) { return Release(slot, "admin-force"); }

void BillingEngine::ReleaseAllForShutdown() {
  std::vector<Released> released;
  std::vector<CoinAccumulation> leftovers;
  {
    std::lock_guard l(mu_);
    shutting_down_ = true;
    for (auto& [slot, ps] : pending_slots_) {
      if (ps.MAC.empty()) continue;
      Released r;
      ReleaseLocked(slot, &r, true);
      released.push_back(std::move(r));
    }
    for (auto& [mac, acc] : accumulator_) leftovers.push_back(std::move(acc));
    accumulator_.clear();
    for (auto& [seq, id] : grace_timers_) timers_->Cancel(id);
    grace_timers_.clear();
  }
  FlushOutbox();
  for (auto& r : released) FinishRelease(std::move(r), "shutdown");
  for (auto& acc : leftovers) {
    if (acc.Amount <= 0) continue;
    log::Info("billing: finalizing coins of the grace period", {{"mac", acc.MAC}, {"amount", acc.Amount}});
    Convert(acc.MAC, acc);
  }
}

// ---- holds across a restart ---------------------------------------------------

// What is left of the hold is what a restart holds again: the boards have no
// battery clock, and the clock of the next boot may stand hours from this
// one's (NTP sets it later), so an end on the wall clock would be dropped
// or kept for hours. The end is stored too, for the rows' readers.
void BillingEngine::StoreHoldLocked(int slot, const PendingSlot& ps, std::chrono::milliseconds left) {
  const Time expires = Time::Local(clock_.Now() + left);
  auto r = db_.Exec(
      "INSERT INTO coinslot_holds (slot, mac, ip, expires_at, remaining_ms) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(slot) DO UPDATE SET mac = excluded.mac, ip = excluded.ip, expires_at = excluded.expires_at, "
      "remaining_ms = excluded.remaining_ms",
      {int64_t{slot}, ps.MAC, ps.IP, expires.StoredText(), static_cast<int64_t>(left.count())});
  if (!r.ok()) log::Warn("billing: failed to store coinslot hold", {{"slot", slot}, {"error", r.status().message()}});
}

void BillingEngine::ForgetHoldLocked(int slot) {
  auto r = db_.Exec("DELETE FROM coinslot_holds WHERE slot = ?", {int64_t{slot}});
  if (!r.ok()) log::Warn("billing: failed to delete coinslot hold", {{"slot", slot}, {"error", r.status().message()}});
}

int BillingEngine::RestoreHolds() {
  auto rows = Find<CoinslotHoldRow>(db_);
  if (!rows.ok()) {
    log::Error("billing: failed to read stored coinslot holds", {{"error", rows.status().message()}});
    return 0;
  }
  int n = 0;
  std::lock_guard l(mu_);
  const SysTime now = clock_.Now();
  for (const auto& row : *rows) {
    const auto left =
        std::min(row.RemainingMs ? std::chrono::milliseconds(*row.RemainingMs)
                                 : std::chrono::ceil<std::chrono::milliseconds>(row.ExpiresAt.instant - now),
                 lock_duration_);
    const bool held = pending_slots_.contains(row.Slot) && !pending_slots_[row.Slot].MAC.empty();
    if (left <= std::chrono::milliseconds::zero() || row.Slot < 0 || row.Slot > kMaxCoinslot || row.MAC.empty() ||
        held) {
      if (!held) ForgetHoldLocked(row.Slot);
      continue;
    }
    PendingSlot& ps = pending_slots_[row.Slot];
    ps.MAC = row.MAC;
    ps.IP = row.IP;
    ps.LockTime = clock_.SteadyNow() - (lock_duration_ - left);
    if (ps.LockTimer) timers_->Cancel(*ps.LockTimer);
    const uint64_t gen = ++ps.generation;
    const int slot = row.Slot;
    ps.LockTimer = timers_->After(left, [this, slot, gen] { OnLockTimer(slot, gen); });
    if (on_relay_) on_relay_(slot, true);
    log::Info("billing: coinslot hold restored",
              {{"mac", row.MAC}, {"slot", slot}, {"remainingMs", static_cast<int64_t>(left.count())}});
    ++n;
  }
  return n;
}

Result<nlohmann::json> BillingEngine::UnclaimedCoins() {
  auto rows = Find<Transaction>(db_, "status = ? AND type = ? ORDER BY id DESC",
                                {std::string("unclaimed"), std::string("coin")});
  if (!rows.ok()) return rows.status().Wrap("read unclaimed coins");
  nlohmann::json list = nlohmann::json::array();
  double pesos = 0;
  for (const auto& t : *rows) {
    nlohmann::json item{{"id", t.ID}, {"amount", t.AmountPesos}, {"created_at", t.CreatedAt.Rfc3339()}};
    if (t.ReferenceID.starts_with("board:")) {
      item["board"] = t.ReferenceID.substr(6);
    } else {
      item["source"] = t.ReferenceID;
    }
    pesos += t.AmountPesos;
    list.push_back(std::move(item));
  }
  const auto count = static_cast<int64_t>(list.size());
  return nlohmann::json{{"unclaimed", std::move(list)}, {"total", count}, {"totalPesos", pesos}};
}

// ---- status ----------------------------------------------------------------

std::vector<nlohmann::json> BillingEngine::CoinslotStatusAll() {
  std::lock_guard l(mu_);
  std::vector<nlohmann::json> out;
  const Steady now = clock_.SteadyNow();
  for (const auto& [slot, ps] : pending_slots_) {
    if (ps.MAC.empty()) continue;
    auto acc = accumulator_.find(ps.MAC);
    out.push_back({{"slot", slot},
                   {"mac", ps.MAC},
                   {"ip", ps.IP},
                   {"remainingSecs", SecondsLeft(lock_duration_, now - ps.LockTime)},
                   {"accumulated", acc == accumulator_.end() ? 0.0 : acc->second.Amount}});
  }
  return out;
}

std::vector<nlohmann::json> BillingEngine::CoinslotReservationsAll() {
  std::lock_guard l(mu_);
  std::vector<nlohmann::json> out;
  const Steady now = clock_.SteadyNow();
  for (const auto& [slot, ps] : pending_slots_) {
    if (!ps.MAC.empty() || ps.turn_of.empty() || now >= ps.turn_until) continue;
    out.push_back({{"slot", slot},
                   {"for", ps.turn_of},
                   {"remainingSecs", SecondsLeft(ps.turn_until - now, std::chrono::milliseconds(0))}});
  }
  return out;
}

}  // namespace qv
