// A real SQLite database in a temporary folder, the recording firewall and
// shaping fakes, a manual clock and a session manager over them, with its
// events and retry waits recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "store/database.hpp"
#include "core/log.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "support/fake_enforcement.hpp"
#include "support/temp_dir.hpp"
#include "vending/session/session_manager.hpp"

namespace qv::test {

// Captures the process log while alive.
class LogLines {
 public:
  // Installs a sink that copies each log line into lines_ under mu_, so Has and Count can read the
  // lines while logging goes on.
  LogLines() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  // Unsets the sink, because the sink's lambda captures this and must not be called once the
  // object is gone.
  ~LogLines() { log::SetSink(nullptr); }
  bool Has(const std::string& part) const {
    std::lock_guard l(mu_);
    for (const auto& s : lines_)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  // Counts matching lines, not occurrences: a line holding part twice adds one.
  int Count(const std::string& part) const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& s : lines_)
      if (s.find(part) != std::string::npos) ++n;
    return n;
  }

 private:
  // Mutable so that the const Has and Count can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Ev {
  std::string name;
  nlohmann::json data;
};

class SessionWorld {
 public:
  // Opens a database inside the temporary folder and migrates it, throwing on either failure so a
  // broken setup stops the test at construction, then builds the first manager.
  SessionWorld() {
    auto db = Database::Open((dir.path() / "quelvano.db").string());
    if (!db.ok()) throw std::runtime_error(db.status().message());
    db_ = std::move(db).value();
    if (Status s = Migrate(*db_); !s.ok()) throw std::runtime_error(s.message());
    Make();
  }
  // Members are destroyed in reverse order, so db_ would go before mgr; resetting mgr here drops
  // the manager, which was built over *db_, first.
  ~SessionWorld() { mgr.reset(); }

  SessionManagerOptions Options() {
    SessionManagerOptions o;
    o.persist_path = PersistPath();
    // No real wait happens: the delay is only recorded. on_sleep is copied under mu_ and run after
    // the lock is released, so the hook can call Sleeps or other locking members without
    // deadlocking.
    o.sleep = [this](std::chrono::milliseconds d) {
      std::function<void()> hook;
      {
        std::lock_guard l(mu_);
        sleeps_.push_back(d);
        hook = on_sleep;
      }
      if (hook) hook();
    };
    // Read when Options is called, so a new capacity takes effect only on the next Make.
    o.event_queue_capacity = capacity;
    return o;
  }

  // A fresh manager over the same database (the previous one is destroyed).
  void Make() {
    // The old manager is destroyed before the new one is built, so two never run over the same
    // database and persist file at once.
    mgr.reset();
    mgr = std::make_unique<SessionManager>(*db_, fw, sh, clock, Options());
    mgr->SetEventCallback([this](const std::string& e, const nlohmann::json& d) {
      std::lock_guard l(mu_);
      events_.push_back({e, d});
    });
  }

  std::string PersistPath() const { return (dir.path() / "data" / "persisted_sessions.json").string(); }

  // Waits for the manager's queued events to be delivered before copying, so the returned list
  // includes every event raised so far.
  std::vector<Ev> Events() {
    mgr->WaitForEvents();
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    for (auto& e : Events()) out.push_back(e.name);
    return out;
  }
  // Waits first so an event still queued is not delivered after the clear.
  void ClearEvents() {
    mgr->WaitForEvents();
    std::lock_guard l(mu_);
    events_.clear();
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard l(mu_);
    return sleeps_;
  }

  Database& db() { return *db_; }
  // A missing row fails the test but returns a default Session, so the test can go on to report
  // its other checks.
  Session Row(uint64_t id) {
    auto r = First<Session>(*db_, "id = ?", {static_cast<int64_t>(id)});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : Session{};
  }
  // A failed query yields an empty list rather than an error.
  std::vector<Session> Rows() { return Find<Session>(*db_, "ORDER BY id").value_or({}); }
  std::vector<Session> ActiveRows() {
    return Find<Session>(*db_, "is_active = 1 ORDER BY id").value_or({});
  }
  Client ClientRow(const std::string& mac) {
    auto r = First<Client>(*db_, "mac = ?", {mac});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : Client{};
  }
  ActiveSession Live(const std::string& mac) {
    auto s = mgr->GetActiveByMAC(mac);
    EXPECT_TRUE(s.has_value()) << mac;
    return s.value_or(ActiveSession{});
  }
  // Each tick moves the clock one second first; for example, Ticks(5) advances it 5 s with five
  // Tick calls.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock.Advance(std::chrono::seconds(1));
      mgr->Tick();
    }
  }

  TempDir dir;
  ManualClock clock;
  FakeFirewall fw;
  FakeShaper sh;
  size_t capacity = 256;
  std::function<void()> on_sleep;  // runs inside each retry wait
  std::unique_ptr<SessionManager> mgr;

 private:
  std::unique_ptr<Database> db_;
  std::mutex mu_;
  std::vector<Ev> events_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

inline const std::string kMacA = "AA:BB:CC:DD:EE:01";
inline const std::string kMacB = "AA:BB:CC:DD:EE:02";
inline const std::string kMacC = "AA:BB:CC:DD:EE:03";
// The cast to unsigned char keeps std::tolower defined for bytes above 127.
inline std::string Lc(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Inserts an active row as an earlier run would have left it.
inline uint64_t PutRow(SessionWorld& w, const std::string& mac, const std::string& ip, int32_t remaining, bool paused,
                int64_t limit = 0, int64_t used = 0, int32_t up = 0, int32_t down = 0) {
  Client c;
  // An existing client for mac is reused as it is, and its stored address is not changed to ip.
  if (auto found = First<Client>(w.db(), "mac = ?", {mac}); found.ok()) {
    c = *found;
  } else {
    c.MAC = mac;
    c.IPAddress = ip;
    EXPECT_TRUE(Insert(w.db(), c).ok());
  }
  Session s;
  s.ClientID = c.ID;
  s.MAC = mac;
  s.IPAddress = ip;
  s.Type = "coin";
  // The row started 1000 s ago and expires remaining seconds from now; a paused row is marked
  // paused 10 s ago.
  s.StartedAt = Time::Local(w.clock.Now() - std::chrono::seconds(1000));
  s.ExpiresAt = Time::Local(w.clock.Now() + std::chrono::seconds(remaining));
  s.RemainingSecs = remaining;
  s.IsPaused = paused;
  if (paused) s.PausedAt = Time::Local(w.clock.Now() - std::chrono::seconds(10));
  s.DataLimitBytes = limit;
  s.DataUsedBytes = used;
  s.SpeedUpKbps = up;
  s.SpeedDownKbps = down;
  EXPECT_TRUE(Insert(w.db(), s).ok());
  if (remaining == 0) {
    EXPECT_TRUE(UpdateColumns<Session>(w.db(), s.ID, {{"remaining_secs", int64_t{0}}}).ok());
  }
  return s.ID;
}

}  // namespace qv::test
