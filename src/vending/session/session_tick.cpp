// The one-second tick: countdown, data polling every 5th tick, the 30-second
// row mirror, expiry, and the start of a reconciliation pass every 60th tick.
//
// The countdown and the endings run under one taking of the write lock; the
// data counters are read before it and the clean-up of ended sessions runs
// after it, so firewall listings and block retries never hold up the table.
#include <sqlite3.h>

#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "vending/session/session_internal.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

using namespace session_detail;
using nlohmann::json;

namespace {
struct DataPoll {
  std::string mac;
  std::string ip;
  uint64_t generation;
};
struct Usage {
  int64_t bytes;
  std::string ip;
  uint64_t generation;
};
struct RowWrite {
  uint32_t id;
  int32_t remaining;
  SysTime expires;
  bool data;
  int64_t used;
};

// Writes the 30-second mirror of many rows with two prepared statements
// (with and without the data column) inside the caller's transaction.
Status WriteRows(Conn& c, const std::vector<RowWrite>& writes) {
  sqlite3* db = c.raw();
  if (db == nullptr) return Status::Error("sql: database is closed");
  static constexpr const char* kSql[2] = {
      "UPDATE sessions SET remaining_secs = ?, expires_at = ? WHERE id = ?",
      "UPDATE sessions SET remaining_secs = ?, expires_at = ?, data_used_bytes = ? WHERE id = ?"};
  sqlite3_stmt* st[2] = {nullptr, nullptr};
  Status result;
  for (int k = 0; k < 2; ++k) {
    if (sqlite3_prepare_v2(db, kSql[k], -1, &st[k], nullptr) != SQLITE_OK) {
      result = Status::Error(sqlite3_errmsg(db));
    }
  }
  if (result.ok()) {
    for (const auto& w : writes) {
      sqlite3_stmt* q = st[w.data ? 1 : 0];
      const std::string expires = Time::Local(w.expires).StoredText();
      int i = 1;
      sqlite3_bind_int64(q, i++, w.remaining);
      sqlite3_bind_text(q, i++, expires.data(), static_cast<int>(expires.size()), SQLITE_TRANSIENT);
      if (w.data) sqlite3_bind_int64(q, i++, w.used);
      sqlite3_bind_int64(q, i++, w.id);
      if (sqlite3_step(q) != SQLITE_DONE && result.ok()) result = Status::Error(sqlite3_errmsg(db));
      sqlite3_reset(q);
    }
  }
  for (auto* q : st) sqlite3_finalize(q);
  return result;
}

}  // namespace

void SessionManager::Tick() {
  std::lock_guard tick(tick_mu_);
  const int32_t n = tick_count_.fetch_add(1) + 1;

  if (n % 60 == 0) RequestReconciliation();

  // Poll the counters of running data-limited sessions, outside the lock. A
  // reading counts only for the session (generation) and IP it was taken for.
  std::unordered_map<std::string, Usage> usage;
  if (n % 5 == 0) {
    std::vector<DataPoll> polls;
    {
      std::shared_lock l(mu_);
      for (const auto& [mac, e] : sessions_) {
        if (!e.s.PausedAt && e.s.DataLimit > 0) polls.push_back({mac, e.s.IP, e.generation});
      }
    }
    for (auto& p : polls) {
      auto r = firewall_.GetDataUsage(p.ip);
      if (r.ok()) usage[p.mac] = Usage{*r, std::move(p.ip), p.generation};
    }
  }

  std::vector<ExpiredInfo> ended;
  {
    std::unique_lock l(mu_);
    const SysTime now = clock_.Now();
    std::vector<std::string> ending;
    std::vector<RowWrite> writes;
    std::vector<TickItem> ticks;
    if (!stopped_) ticks.reserve(sessions_.size());

    for (auto& [mac, e] : sessions_) {
      ActiveSession& s = e.s;
      if (s.PausedAt) continue;
      s.RemainingSecs -= 1;
      if (!usage.empty() && s.DataLimit > 0) {
        auto u = usage.find(mac);
        if (u != usage.end() && u->second.generation == e.generation && u->second.ip == s.IP) {
          s.DataUsed = u->second.bytes + s.DataUsedBaseline;
          if (s.DataUsed >= s.DataLimit) {
            log::Info("session_manager: data limit reached", {{"mac", mac}, {"used", s.DataUsed}, {"limit", s.DataLimit}});
            ending.push_back(mac);
            continue;
          }
        }
      }
      if (s.RemainingSecs > 0) {
        if (s.RemainingSecs % 30 == 0) {
          writes.push_back({s.SessionID, s.RemainingSecs, now + std::chrono::seconds(s.RemainingSecs), s.DataLimit > 0,
                            s.DataUsed});
        }
        if (!stopped_) ticks.push_back(TickItem{mac, s.RemainingSecs, s.DataUsed, s.DataLimit});
      } else {
        ending.push_back(mac);
      }
    }

    // The 30-second mirror, in one transaction (one fsync, not one per row).
    if (!writes.empty()) {
      Status s = db_.Transaction([&](Conn& c) -> Status {
        (void)WriteRows(c, writes);  // what was written stays written
        return Status();
      });
      (void)s;  // not reported: the next write or the end writes the values again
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

  for (const auto& info : ended) CleanupSessionExternal(info);
}

}  // namespace qv
