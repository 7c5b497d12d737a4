// The one-second tick: countdown, the 30-second row mirror, expiry, the
// request for a data poll every 5th tick and for a reconciliation pass every
// 60th; and the data poll itself.
//
// The countdown and the endings run under one taking of the write lock. The
// tick runs no external command: the data counters are listed by the poll
// worker (one listing for every metered session) and the clean-up of ended
// sessions runs on the clean-up worker (the cut) and the tear-down worker
// (shaping and counters), so neither a slow listing nor a block retry holds
// up the table or stretches the session clocks, and no tear-down holds up
// the next cut.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/units.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "vending/session/session_internal.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

using namespace session_detail;
using nlohmann::json;

namespace {
struct RowWrite {
  uint32_t id;
  int32_t remaining;
  SysTime expires;
  bool data;
  int64_t used;
};

// Writes the 30-second mirror of many rows with two statements (with and
// without the data column), prepared once in the connection's statement
// cache, inside the caller's transaction. Every row is tried; the first
// failure is answered.
Status WriteRows(Conn& c, const std::vector<RowWrite>& writes) {
  Status result;
  for (const auto& w : writes) {
    const SqlValue expires = TimeValue(w.expires);
    auto r = w.data ? c.Exec("UPDATE sessions SET remaining_secs = ?, expires_at = ?, data_used_bytes = ? WHERE id = ?",
                             {IntValue(w.remaining), expires, IntValue(w.used), IntValue(w.id)})
                    : c.Exec("UPDATE sessions SET remaining_secs = ?, expires_at = ? WHERE id = ?",
                             {IntValue(w.remaining), expires, IntValue(w.id)});
    if (!r.ok() && result.ok()) result = r.status();
  }
  return result;
}

}  // namespace

int32_t SessionManager::SecondsToCharge() {
  const Steady now = clock_.SteadyNow();
  int32_t step = 1;
  if (counted_to_) {
    const auto behind = std::chrono::duration_cast<std::chrono::seconds>(now - *counted_to_).count();
    // A day at most in one tick, so the count stays well inside 32 bits.
    if (behind > 1) step = static_cast<int32_t>(std::min<int64_t>(behind, kSecondsPerDay));
    *counted_to_ += std::chrono::seconds(step);
  } else {
    counted_to_ = now;
  }
  return step;
}

void SessionManager::Tick() {
  std::lock_guard tick(tick_mu_);
  const int32_t n = tick_count_.fetch_add(1) + 1;
  const int32_t step = SecondsToCharge();

  const bool leases_changed = LeaseFileChanged();
  if (n % 60 == 0) {
    (void)reconcile_worker_.PostOnce([this] { ReconcileFirewall(); });
  } else if (leases_changed && !lease_follow_queued_.exchange(true)) {
    // A renewal is followed within seconds, not at the next pass: one stat
    // a tick, and one follow queued at a time (the pass follows the leases
    // first anyway).
    if (!reconcile_worker_.Post([this] {
          lease_follow_queued_.store(false);
          FollowDhcpLeases();
        })) {
      lease_follow_queued_.store(false);
    }
  }

  std::vector<ExpiredInfo> ended;
  {
    std::unique_lock l(mu_);
    StoreEndsLocked();  // ends a full disk kept from their rows, tried again
    const SysTime now = clock_.Now();
    std::vector<std::string> ending;
    std::vector<RowWrite> writes;
    std::vector<Entry*> written;
    std::vector<TickItem> ticks;
    if (!stopped_) ticks.reserve(sessions_.size());

    for (auto& [mac, e] : sessions_) {
      ActiveSession& s = e.s;
      if (s.PausedAt) continue;
      const int32_t before = s.RemainingSecs;
      s.RemainingSecs -= std::min(step, std::max<int32_t>(before, 1));
      // The data use is the latest poll's (PollDataUsage).
      if (s.DataLimit > 0 && s.DataUsed >= s.DataLimit) {
        log::Info("session_manager: data limit reached", {{"mac", mac}, {"used", s.DataUsed}, {"limit", s.DataLimit}});
        ending.push_back(mac);
        continue;
      }
      if (s.RemainingSecs > 0) {
        // Reached or passed a multiple of 30 s, or the last write failed.
        if ((before - 1) / 30 * 30 >= s.RemainingSecs || e.row_behind) {
          writes.push_back(
              {s.SessionID, s.RemainingSecs, now + std::chrono::seconds(s.RemainingSecs), s.DataLimit > 0, s.DataUsed});
          written.push_back(&e);
        }
        if (!stopped_) ticks.push_back(TickItem{mac, s.IP, s.RemainingSecs, s.DataUsed, s.DataLimit});
      } else {
        ending.push_back(mac);
      }
    }

    // The 30-second mirror, in one transaction (one fsync, not one per row).
    if (!writes.empty()) {
      Status wrote;
      Status tx = db_.Transaction([&](Conn& c) -> Status {
        wrote = WriteRows(c, writes);  // what was written stays written
        return Status();
      });
      // Not reported each second: the next tick writes the rows again (a
      // cut meanwhile gives back at most the time since the last write).
      const bool behind = !tx.ok() || !wrote.ok();
      bool first_failure = false;
      for (Entry* e : written) {
        first_failure = first_failure || (behind && !e->row_behind);
        e->row_behind = behind;
      }
      if (first_failure) {
        log::Warn("session_manager: session rows not written, retrying each tick",
                  {{"error", (tx.ok() ? wrote : tx).message()}});
      }
    }

    // The tick's events, in table order, as one entry of the queue.
    if (!ticks.empty()) {
      bool queued = false, dropped = false;
      const size_t count = ticks.size();
      {
        std::lock_guard q(qmu_);
        if (closed_) {
          // stopped: nothing is queued and nothing counts as dropped
        } else if (queue_.size() < options_.event_queue_capacity) {
          queue_.emplace_back().ticks = std::move(ticks);
          ++queued_total_;
          queued = true;
        } else {
          dropped = true;
        }
      }
      if (queued) qcv_.notify_all();
      if (dropped) NoteDropped("session:tick", count);
    }

    for (const auto& mac : ending) {
      if (auto info = RemoveSessionLocked(mac, "expire")) ended.push_back(std::move(*info));
    }
  }

  CleanupLater(std::move(ended));
  // Asked for after the countdown, so its figures reach the table after
  // this tick and are judged by the next one.
  if (n % 5 == 0) (void)poll_worker_.PostOnce([this] { PollDataUsage(); });
}

void SessionManager::CleanupLater(std::vector<ExpiredInfo> infos) {
  if (infos.empty()) return;
  {
    std::lock_guard p(pending_mu_);
    for (auto& info : infos) pending_cleanups_.push_back(std::move(info));
  }
  // One waiting job takes everything queued by the time it starts. The
  // tear-down goes on another worker, so the next cut never waits for it.
  auto teardown = [this] {
    std::vector<ExpiredInfo> batch;
    {
      std::lock_guard p(pending_mu_);
      batch.swap(pending_teardowns_);
    }
    if (!batch.empty()) TearDownEnded(batch, false);
  };
  auto cut = [this, teardown] {
    std::vector<ExpiredInfo> batch;
    {
      std::lock_guard p(pending_mu_);
      batch.swap(pending_cleanups_);
    }
    if (batch.empty()) return;
    std::vector<ExpiredInfo> blocked = CutEnded(batch, false);
    if (blocked.empty()) return;
    {
      std::lock_guard p(pending_mu_);
      for (auto& info : blocked) pending_teardowns_.push_back(std::move(info));
    }
    if (!teardown_worker_.PostOnce(teardown)) teardown();
  };
  if (!cleanup_worker_.PostOnce(cut)) cut();
}

void SessionManager::PollDataUsage() {
  struct Poll {
    std::string mac;
    std::string ip;
    uint64_t generation;
  };
  std::vector<Poll> polls;
  std::vector<std::string> ips;
  {
    std::shared_lock l(mu_);
    for (const auto& [mac, e] : sessions_) {
      if (e.s.PausedAt || e.s.DataLimit <= 0) continue;
      polls.push_back({mac, e.s.IP, e.generation});
      ips.push_back(e.s.IP);
    }
  }
  if (polls.empty()) return;
  std::sort(ips.begin(), ips.end());
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  auto usage = firewall_.GetDataUsages(ips);  // outside the lock
  if (!usage.ok()) {
    log::Warn("session_manager: data usage poll failed", {{"error", usage.status().message()}});
    return;
  }
  std::unique_lock l(mu_);
  for (const auto& p : polls) {
    auto it = sessions_.find(p.mac);
    if (it == sessions_.end() || it->second.generation != p.generation || it->second.s.IP != p.ip) continue;
    auto u = usage->find(p.ip);
    if (u == usage->end()) continue;
    ActiveSession& s = it->second.s;
    if (s.DataLimit > 0) s.DataUsed = u->second + s.DataUsedBaseline;
  }
}

void SessionManager::WaitForTickWork() {
  boot_worker_.WaitIdle();
  poll_worker_.WaitIdle();
  cleanup_worker_.WaitIdle();  // before the tear-downs its cuts hand on
  teardown_worker_.WaitIdle();
  straggler_worker_.WaitIdle();  // the busy clients' clean-ups, last
  reconcile_worker_.WaitIdle();
}

}  // namespace qv
