// Test doubles and a fixture for the coin-vending tests: hand-driven timers on
// a manual clock, a recording broadcaster, a trace of calls, and a real SQLite database (migrated, default rates seeded) in a
// temporary folder with the real session manager on top.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/broadcaster.hpp"
#include "core/clock.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "core/log.hpp"
#include "store/mapper.hpp"
#include "network/enforcement.hpp"
#include "support/fake_enforcement.hpp"
#include "support/temp_dir.hpp"
#include "vending/billing_engine.hpp"
#include "vending/session/session_manager.hpp"

namespace qv::test {

// Timers that fire only when the test moves the clock with Advance.
class ManualTimers final : public TimerService {
 public:
  explicit ManualTimers(ManualClock& clock) : clock_(clock) {}

  Id After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard l(mu_);
    Id id = next_++;
    pending_[id] = Entry{clock_.SteadyNow() + delay, fn};
    history_[id] = std::move(fn);
    return id;
  }
  void Cancel(Id id) override {
    std::lock_guard l(mu_);
    pending_.erase(id);
  }

  // Moves the clock forward by d, firing each timer that falls due on the
  // way, in deadline order, with the clock set to its deadline.
  void Advance(std::chrono::milliseconds d) {
    const Steady target = clock_.SteadyNow() + d;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(mu_);
        auto it = std::min_element(pending_.begin(), pending_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        if (it == pending_.end() || it->second.at > target) break;
        if (it->second.at > clock_.SteadyNow()) clock_.Advance(it->second.at - clock_.SteadyNow());
        fn = std::move(it->second.fn);
        pending_.erase(it);
      }
      fn();
    }
    if (target > clock_.SteadyNow()) clock_.Advance(target - clock_.SteadyNow());
  }
  size_t Pending() const {
    std::lock_guard l(mu_);
    return pending_.size();
  }
  // The handler of any timer ever armed (also cancelled ones), to replay a
  // timer that had already fired when its hold was renewed.
  std::function<void()> HandlerOf(Id id) const {
    std::lock_guard l(mu_);
    auto it = history_.find(id);
    return it == history_.end() ? nullptr : it->second;
  }
  Id LastId() const {
    std::lock_guard l(mu_);
    return next_ - 1;
  }

 private:
  struct Entry {
    Steady at;
    std::function<void()> fn;
  };
  ManualClock& clock_;
  mutable std::mutex mu_;
  Id next_ = 1;
  std::map<Id, Entry> pending_;
  std::map<Id, std::function<void()>> history_;
};

struct SentFrame {
  std::string to;  // portal MAC, "admin" or "tablet:<uuid>"
  std::string event;
  nlohmann::json data;
};

class RecordingBroadcaster final : public Broadcaster {
 public:
  void BroadcastToAdmin(std::string_view event, const nlohmann::json& data) override {
    Add("admin", event, data);
  }
  void BroadcastToPortal(std::string_view mac, std::string_view event, const nlohmann::json& data) override {
    Add(std::string(mac), event, data);
  }
  void BroadcastToTablet(std::string_view uuid, std::string_view event, const nlohmann::json& data) override {
    Add("tablet:" + std::string(uuid), event, data);
  }
  std::vector<SentFrame> To(const std::string& to, const std::string& event = "") const {
    std::lock_guard l(mu_);
    std::vector<SentFrame> out;
    for (const auto& f : frames_)
      if (f.to == to && (event.empty() || f.event == event)) out.push_back(f);
    return out;
  }

 private:
  void Add(std::string to, std::string_view event, const nlohmann::json& data) {
    std::lock_guard l(mu_);
    frames_.push_back(SentFrame{std::move(to), std::string(event), data});
  }
  mutable std::mutex mu_;
  std::vector<SentFrame> frames_;
};

// A shared, ordered trace of what the fakes and callbacks saw.
class Trace {
 public:
  void Add(std::string s) {
    std::lock_guard l(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> Items() const {
    std::lock_guard l(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// Captures the component log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  size_t Count(std::string_view text) const {
    std::lock_guard l(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& s) {
      return s.find(text) != std::string::npos;
    }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A migrated database with the default rates, the real session manager over
// recording fakes, and a billing engine on hand-driven timers.
class CoinWorld {
 public:
  explicit CoinWorld(std::string mode = "time") : mode_(std::move(mode)), timers_(clock_) {
    firewall_.on_call = [this](const std::string& line) { trace_.Add(line.substr(0, line.find(' '))); };
    auto db = Database::Open((dir_ / "quelvano.db").string());
    if (!db.ok()) throw std::runtime_error(db.status().message());
    db_ = std::move(db).value();
    if (Status s = Migrate(*db_); !s.ok()) throw std::runtime_error(s.message());
    SeedDefaults(*db_, cfg_);
    SessionManagerOptions opts;
    opts.persist_path = (dir_ / "persisted_sessions.json").string();
    opts.sleep = [](std::chrono::milliseconds) {};
    sessions_ = std::make_unique<SessionManager>(*db_, firewall_, shaper_, clock_, opts);
    billing_ = std::make_unique<BillingEngine>(
        *db_, *sessions_, [this] {
          std::lock_guard l(mode_mu_);
          return mode_;
        },
        clock_, &timers_);
    billing_->SetHub(&hub_);
  }
  ~CoinWorld() {
    billing_.reset();
    sessions_.reset();
  }

  void SetMode(std::string m) {
    std::lock_guard l(mode_mu_);
    mode_ = std::move(m);
  }
  // Runs a statement of the test's own.
  void Exec(const std::string& sql, const SqlParams& params = {}) {
    auto r = db_->Exec(sql, params);
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  // One value of a query (its first column), as text; "" when no row.
  std::string Scalar(const std::string& sql, const SqlParams& params = {}) {
    std::string out;
    Status s = db_->Query(sql, params, [&](const Row& r) { out = r.IsNull(0) ? "NULL" : r.Text(0); });
    EXPECT_TRUE(s.ok()) << s.message();
    return out;
  }
  std::vector<Transaction> Transactions() {
    auto all = Find<Transaction>(*db_, "ORDER BY id");
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : std::vector<Transaction>{};
  }
  std::optional<SalesDaily> Today() {
    auto day = First<SalesDaily>(*db_, "date = ?", {Time::Now(clock_).LocalDay()});
    if (!day.ok()) return std::nullopt;
    return *day;
  }
  void ReplaceRates(const std::vector<TimerRate>& rates) {
    Exec("DELETE FROM timer_rates");
    for (TimerRate r : rates) {
      Status s = Insert(*db_, r);
      ASSERT_TRUE(s.ok()) << s.message();
    }
  }

  TempDir dir_;
  ManualClock clock_;
  std::mutex mode_mu_;
  std::string mode_;
  ManualTimers timers_;
  Config cfg_;
  Trace trace_;
  FakeFirewall firewall_;
  FakeShaper shaper_;
  RecordingBroadcaster hub_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<SessionManager> sessions_;
  std::unique_ptr<BillingEngine> billing_;
};

inline TimerRate Rate(double pesos, int32_t mins, std::string type = "time", std::optional<int32_t> mb = {},
                      bool active = true) {
  TimerRate r;
  r.AmountPesos = pesos;
  r.DurationMins = mins;
  r.RateType = std::move(type);
  r.DataLimitMB = mb;
  r.IsActive = active;
  return r;
}

}  // namespace qv::test
