// Rental sessions and the five tablet commands: unlock, add time, pause,
// resume and force lock; and the dispatch that coins, balances and vouchers
// go through. Each command writes the database first (one transaction, with
// what pays for a dispatch inside it) and then queues one event to the
// tablet's sockets; a failed write sends nothing. The machine keeps no timer
// of its own: the tablet counts down and reports back (tablet_socket.cpp).
#include <cmath>

#include <nlohmann/json.hpp>

#include "identity/identity.hpp"
#include "rental/service.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv::rental {

namespace {

constexpr double kMaxPesosOrCoins = 1e9;

Status CheckGrant(int64_t seconds, double pesos, int64_t coins) {
  if (seconds < 1) return Status::Invalid("seconds must be positive");
  if (seconds > kMaxSeconds) return Status::Invalid("seconds out of range");
  if (!std::isfinite(pesos) || std::fabs(pesos) > kMaxPesosOrCoins ||
      std::fabs(static_cast<double>(coins)) > kMaxPesosOrCoins)
    return Status::Invalid("pesos and coins out of range");
  return Status();
}

}  // namespace

Result<std::string> Service::Unlock(uint64_t tablet_id, int64_t seconds, double pesos, int64_t coins) {
  if (Status s = CheckGrant(seconds, pesos, coins); !s.ok()) return s;
  std::lock_guard l(LockOf(tablet_id));
  auto t = OnlineTablet(tablet_id);
  if (!t.ok()) return t.status();
  // The operator's unlock replaces a running session; the earlier log stays open.
  return UnlockLocked(*t, seconds, pesos, coins);
}

Status Service::AddTime(uint64_t tablet_id, int64_t seconds, double pesos, int64_t coins) {
  if (Status s = CheckGrant(seconds, pesos, coins); !s.ok()) return s;
  std::lock_guard l(LockOf(tablet_id));
  auto t = GetTablet(tablet_id);
  if (!t.ok()) return t.status();
  if (!*t) return Status::Of(kTabletNotFound);
  if ((*t)->ActiveSessionID.empty()) return Status::Invalid("tablet has no active session");
  if (!(*t)->IsOnline) return Status::Of(kTabletOffline);
  return AddTimeLocked(**t, seconds, pesos, coins);
}

Result<std::string> Service::Dispatch(uint64_t tablet_id, int64_t seconds, double pesos, int64_t coins,
                                      const PaidWith& paid) {
  if (Status s = CheckGrant(seconds, pesos, coins); !s.ok()) return s;
  std::lock_guard l(LockOf(tablet_id));
  // Read again under the lock: a dispatch that ran meanwhile may have
  // started the session this one must add to.
  auto t = OnlineTablet(tablet_id);
  if (!t.ok()) return t.status();
  if (!t->ActiveSessionID.empty()) {
    if (Status s = AddTimeLocked(*t, seconds, pesos, coins, paid); !s.ok()) return s;
    return t->ActiveSessionID;
  }
  return UnlockLocked(*t, seconds, pesos, coins, paid);
}

Result<std::string> Service::UnlockLocked(const RentalTablet& t, int64_t seconds, double pesos, int64_t coins,
                                          const PaidWith& paid) {
  const Time start = Now();
  const Time expiry = Time::Local(start.instant + std::chrono::seconds(seconds));
  RentalSessionLog log;
  log.SessionID = GenerateUUID();
  log.TabletID = t.ID;
  log.PurchasedSeconds = seconds;
  log.PesosCollected = pesos;
  log.CoinsInserted = coins;
  log.StartedAt = start;
  log.CreatedAt = start;
  log.UpdatedAt = start;
  Status s = db_.Transaction([&](Conn& c) -> Status {
    if (Status i = Insert(c, log); !i.ok()) return i;
    auto n = UpdateColumns<RentalTablet>(c, t.ID,
                                         {{"active_session_id", log.SessionID},
                                          {"session_unlock_expires_at", expiry.StoredText()},
                                          {"session_is_paused", int64_t{0}},
                                          {"updated_at", start.StoredText()}});
    if (!n.ok()) return n.status();
    // Unpaired since it was read: nothing is recorded for a tablet that is gone.
    if (*n == 0) return Status::Of(kTabletNotFound);
    return paid ? paid(c, log.SessionID) : Status();
  });
  if (!s.ok()) return s;
  Send(t.MachineUUID, "phone:unlock", {{"session_id", log.SessionID}, {"seconds", seconds}});
  return log.SessionID;
}

Status Service::AddTimeLocked(const RentalTablet& t, int64_t seconds, double pesos, int64_t coins,
                              const PaidWith& paid) {
  const Time now = Now();
  SysTime base = now.instant;
  if (t.SessionUnlockExpiresAt && t.SessionUnlockExpiresAt->instant > now.instant)
    base = t.SessionUnlockExpiresAt->instant;
  const SysTime expiry = base + std::chrono::seconds(seconds);
  if (expiry - now.instant > std::chrono::seconds(kMaxSeconds)) return Status::Invalid("seconds out of range");
  Status s = db_.Transaction([&](Conn& c) -> Status {
    // A session the machine has no log of (a reconcile reported it) only
    // gets its expiry moved.
    auto logged = c.Exec(
        "UPDATE rental_session_logs SET purchased_seconds = purchased_seconds + ?, "
        "pesos_collected = pesos_collected + ?, coins_inserted = coins_inserted + ?, updated_at = ? "
        "WHERE session_id = ?",
        {seconds, pesos, coins, now.StoredText(), t.ActiveSessionID});
    if (!logged.ok()) return logged.status();
    auto n = UpdateColumns<RentalTablet>(
        c, t.ID, {{"session_unlock_expires_at", Time::Local(expiry).StoredText()}, {"updated_at", now.StoredText()}});
    if (!n.ok()) return n.status();
    if (*n == 0) return Status::Of(kTabletNotFound);
    return paid ? paid(c, t.ActiveSessionID) : Status();
  });
  if (!s.ok()) return s;
  Send(t.MachineUUID, "phone:add-time", {{"seconds", seconds}});
  return Status();
}

Status Service::SetPaused(uint64_t tablet_id, bool paused) {
  std::lock_guard l(LockOf(tablet_id));
  auto t = GetTablet(tablet_id);
  if (!t.ok()) return t.status();
  if (!*t) return Status::Of(kTabletNotFound);
  // Neither the online state nor a running session is asked for.
  auto n = UpdateColumns<RentalTablet>(
      db_, tablet_id, {{"session_is_paused", int64_t{paused ? 1 : 0}}, {"updated_at", Now().StoredText()}});
  if (!n.ok()) return n.status();
  Send((*t)->MachineUUID, paused ? "phone:pause" : "phone:resume", nlohmann::json::object());
  return Status();
}

Status Service::Pause(uint64_t tablet_id) { return SetPaused(tablet_id, true); }
Status Service::Resume(uint64_t tablet_id) { return SetPaused(tablet_id, false); }

Status Service::ForceLock(uint64_t tablet_id) {
  std::lock_guard l(LockOf(tablet_id));
  auto t = GetTablet(tablet_id);
  if (!t.ok()) return t.status();
  if (!*t) return Status::Of(kTabletNotFound);
  if ((*t)->ActiveSessionID.empty()) return Status();  // idle: nothing to end, nothing sent
  const std::string now = Now().StoredText();
  Status s = db_.Transaction([&](Conn& c) -> Status {
    auto ended = c.Exec(
        "UPDATE rental_session_logs SET ended_at = ?, end_reason = ?, updated_at = ? "
        "WHERE session_id = ? AND ended_at IS NULL",
        {now, std::string("force-lock"), now, (*t)->ActiveSessionID});
    if (!ended.ok()) return ended.status();
    return UpdateColumns<RentalTablet>(c, tablet_id,
                                       {{"session_unlock_expires_at", std::monostate{}},
                                        {"active_session_id", std::string()},
                                        {"session_is_paused", int64_t{0}},
                                        {"updated_at", now}})
        .status();
  });
  if (!s.ok()) return s;
  Send((*t)->MachineUUID, "phone:lock", nlohmann::json::object());
  return Status();
}

}  // namespace qv::rental
