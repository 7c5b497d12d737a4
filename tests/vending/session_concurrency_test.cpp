// Many threads starting, extending, pausing, resuming and kicking sessions
// while the tick and reconciliation passes run; afterwards the table, the
// rows and the firewall agree.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/wait.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

// Formats the index as the last byte in two hex digits: 3 gives "AA:00:00:00:00:03", and the
// pool's 24 indices run from 00 to 17.
std::string MacOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "AA:00:00:00:00:%02X", i);
  return buf;
}
std::string IpOf(int i) { return "10.0.2." + std::to_string(i + 1); }

// Workers pick from only 24 MACs, so their 8 × 60 = 480 operations keep colliding on the same
// sessions while the background threads run.
TEST(SessionConcurrency, OperationsTickAndReconciliationKeepTableRowsAndFirewallInStep) {
  ServiceStack w;
  constexpr int kMacs = 24;
  constexpr int kWorkers = 8;
  constexpr int kOpsPerWorker = 60;
  std::atomic<bool> done{false};
  std::atomic<int> events{0};
  // Every event bumps the counter; it is read only after WaitForEvents, so events still queued are
  // counted.
  w.sessions->SetEventCallback([&](const std::string&, const nlohmann::json&) { events++; });

  // The manual clock moves one second per tick as fast as the loop spins, so the 5 to 64 second
  // sessions expire while the workers are still running.
  std::thread ticker([&] {
    while (!done.load()) {
      w.clock.Advance(std::chrono::seconds(1));
      w.sessions->Tick();
    }
  });
  std::thread reconciler([&] {
    while (!done.load()) {
      w.sessions->ReconcileFirewall();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Reads race the writers; an empty MAC in a listed session would show a half-built entry.
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& s : w.sessions->GetAllActive()) EXPECT_FALSE(s.MAC.empty());
      (void)w.sessions->GetActiveByMAC(MacOf(3));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&, t] {
      // A fixed seed per worker (1234 + t) repeats each worker's sequence of operations, though
      // not their interleaving.
      std::mt19937 rng(1234 + t);
      for (int k = 0; k < kOpsPerWorker; ++k) {
        const int i = static_cast<int>(rng() % kMacs);
        const std::string mac = MacOf(i);
        switch (rng() % 7) {
          // Cases 0 and 1 both start, so starts are about two in seven operations; a MAC whose
          // index is a multiple of 3 gets a third option value of 100000. The statuses are
          // discarded: random picks often target a MAC in the wrong state, and only the final
          // agreement is checked.
          case 0:
          case 1:
            (void)w.sessions->StartSessionSecs(mac, IpOf(i), 5 + static_cast<int>(rng() % 60), "coin",
                                               {0, 0, (i % 3 == 0) ? 100000 : 0});
            break;
          case 2: (void)w.sessions->ExtendSession(mac, 1); break;
          case 3: (void)w.sessions->PauseSession(mac); break;
          case 4: (void)w.sessions->ResumeSession(mac); break;
          case 5: (void)w.sessions->KickSession(mac); break;
          // The modulo wraps the partner, so index 23 merges with index 0.
          case 6: (void)w.sessions->MergeSessions(mac, MacOf((i + 1) % kMacs)); break;
        }
      }
    });
  }
  // The workers are joined before done is set, so ticks, passes and reads overlap every operation.
  for (auto& t : workers) t.join();
  done = true;
  ticker.join();
  reconciler.join();
  reader.join();
  // Both waits let asynchronous passes and tick clean-ups finish, or the comparisons below could
  // catch a session half torn down.
  w.sessions->WaitForReconciliation();
  w.sessions->WaitForTickWork();  // the clean-ups of the sessions the last ticks ended

  // The table mirrors the active rows exactly.
  auto live = w.sessions->GetAllActive();
  // Rows come from the database, the list from the manager's table; equal sizes plus the ID lookup
  // make the match one to one.
  auto rows = w.ActiveRows();
  ASSERT_EQ(live.size(), rows.size());
  std::map<uint64_t, Session> byID;
  for (const auto& r : rows) byID[r.ID] = r;
  std::set<std::string> running, macs;
  for (const auto& s : live) {
    ASSERT_TRUE(byID.count(s.SessionID)) << s.MAC;
    const Session& r = byID[s.SessionID];
    EXPECT_EQ(r.MAC, s.MAC);
    // A row's paused flag must agree with whether the table holds a pause time.
    EXPECT_EQ(r.IsPaused, s.PausedAt.has_value()) << s.MAC;
    EXPECT_TRUE(macs.insert(s.MAC).second) << "one session per MAC";
    if (!s.PausedAt) running.insert(Lc(s.MAC));
  }
  // Running sessions, and only they, are allowed.
  EXPECT_EQ(w.firewall.AllowedMACs(), running);
  for (const auto& s : live) {
    if (s.DataLimit > 0) {
      EXPECT_TRUE(w.firewall.HasCounter(s.IP)) << s.MAC;
    }
  }
  w.sessions->WaitForEvents();
  EXPECT_GT(events.load(), 0);
}

// A shaper whose client shaping waits at a gate for one MAC.
class HeldShaper final : public ClientShaper {
 public:
  // Only calls for the named MAC wait; every other MAC passes straight to the inner shaper.
  HeldShaper(Gate& gate, std::string mac) : gate_(gate), mac_(std::move(mac)) {}
  Status AddClientShaping(const std::string& mac, const std::string& ip, int32_t up, int32_t down) override {
    // The wait comes before the inner call, so while held the MAC is not yet shaped.
    if (mac == mac_) gate_.Wait();
    return inner.AddClientShaping(mac, ip, up, down);
  }
  Status RemoveClientShaping(const std::string& mac) override { return inner.RemoveClientShaping(mac); }
  bool HasClient(const std::string& mac) override { return inner.HasClient(mac); }
  FakeShaper inner;

 private:
  Gate& gate_;
  std::string mac_;
};

// A start's shaping commands hold no session lock: a session that ends
// meanwhile is cut at once, and a session that ends while its own shaping
// runs loses the shaping afterwards.
TEST(SessionConcurrency, AStartsShapingHoldsUpNeitherTheTickNorTheCleanUp) {
  ServiceStack w;
  Gate gate;
  HeldShaper shaper(gate, kMacA);
  SessionManager sessions(w.db(), w.firewall, shaper, w.clock, w.SessionOptions());
  // One second of time, so the first tick ends B while A's start is still held.
  ASSERT_OK(sessions.StartSessionSecs(kMacB, "10.0.0.3", 1, "coin"));
  // A gets two seconds and is held at the gate inside its own shaping.
  std::thread start([&] { EXPECT_OK(sessions.StartSessionSecs(kMacA, "10.0.0.2", 2, "coin", {0, 0, 1000})); });
  const bool held = gate.WaitForWaiters(1);
  std::atomic<bool> ticked{false};
  std::thread tick([&] {
    // Two one-second ticks end B at the first and A at the second, the second while A's shaping is
    // still waiting.
    for (int i = 0; i < 2; ++i) {
      w.clock.Advance(std::chrono::seconds(1));
      sessions.Tick();
    }
    ticked = true;
  });
  const bool tick_went_on = WaitUntil([&] { return ticked.load(); });
  const bool b_cut = WaitUntil([&] { return !w.firewall.MACAllowed(kMacB); });
  // The gate opens and the threads are joined before any ASSERT, since returning with a joinable
  // thread would call std::terminate.
  gate.Open();
  tick.join();
  start.join();
  // The clean-up of A runs as tick work; waiting for it lets the shaping check see its result.
  sessions.WaitForTickWork();
  ASSERT_TRUE(held);
  EXPECT_TRUE(tick_went_on) << "the tick waited for the start's shaping";
  EXPECT_TRUE(b_cut);
  // A ended during its own shaping: nothing of it is left.
  EXPECT_FALSE(sessions.GetActiveByMAC(kMacA));
  EXPECT_FALSE(w.firewall.MACAllowed(kMacA));
  EXPECT_FALSE(shaper.HasClient(kMacA));
  sessions.Stop();
}

// A shaper that holds one call for one MAC at a gate.
class GatedShaper final : public ClientShaper {
 public:
  // Armed starts false, so the set-up calls pass through until a case arms it.
  GatedShaper(Gate& gate, std::string op, std::string mac) : gate_(gate), op_(std::move(op)), mac_(std::move(mac)) {}
  Status AddClientShaping(const std::string& mac, const std::string& ip, int32_t up, int32_t down) override {
    Held("AddClientShaping", mac);
    return inner.AddClientShaping(mac, ip, up, down);
  }
  Status RemoveClientShaping(const std::string& mac) override {
    Held("RemoveClientShaping", mac);
    return inner.RemoveClientShaping(mac);
  }
  bool HasClient(const std::string& mac) override { return inner.HasClient(mac); }
  std::atomic<bool> armed{false};
  FakeShaper inner;

 private:
  void Held(const char* op, const std::string& mac) {
    if (armed && op_ == op && mac == mac_) gate_.Wait();
  }
  Gate& gate_;
  std::string op_, mac_;
};

// While one client's firewall or shaping command hangs, whichever operation
// issued it, the tick goes on, another customer's purchase is answered and
// the table can be read: no command runs under the session lock. Once the
// command ends, the table, the firewall and the shaping agree.
const std::string kMacD = "AA:BB:CC:DD:EE:04";

// For a firewall case the gate is hooked into the fake firewall's calls; for a shaper case into
// GatedShaper. a_live, a_allowed and a_shaped give A's expected state once the held command ends.
TEST(SessionConcurrency, AHangingCommandHoldsUpOnlyItsOwnClient) {
  struct Case {
    const char* name;
    const char* held;  // "<call> <mac>": the firewall call, or the shaper's
    bool shaper;
    std::function<void(SessionManager&)> before;  // sequential set-up
    std::function<void(SessionManager&, ManualClock&)> op;
    bool a_live, a_allowed, a_shaped;  // A afterwards
  };
  const Case cases[] = {
      {"pause", "BlockClient", false, [](SessionManager&) {},
       [](SessionManager& m, ManualClock&) { EXPECT_OK(m.PauseSession(kMacA)); }, true, false, true},
      {"resume", "AllowClient", false, [](SessionManager& m) { ASSERT_OK(m.PauseSession(kMacA)); },
       [](SessionManager& m, ManualClock&) { EXPECT_OK(m.ResumeSession(kMacA)); }, true, true, true},
      {"kick", "BlockClient", false, [](SessionManager&) {},
       [](SessionManager& m, ManualClock&) { EXPECT_OK(m.KickSession(kMacA)); }, false, false, false},
      {"purchase", "AllowClient", false, [](SessionManager& m) { ASSERT_OK(m.KickSession(kMacA)); },
       [](SessionManager& m, ManualClock&) { EXPECT_OK(m.StartSessionSecs(kMacA, "10.0.0.2", 600, "coin")); }, true,
       true, true},
      {"transfer", "AllowClient", false, [](SessionManager&) {},
       [](SessionManager& m, ManualClock&) { EXPECT_OK(m.AutoTransferSession(kMacA, kMacD, "10.0.0.5")); }, false,
       false, false},
      {"expiry's tear-down", "RemoveClientShaping", true, [](SessionManager&) {},
       [](SessionManager& m, ManualClock& clock) {
         m.Tick();  // the first tick sets the count's start
         clock.Advance(std::chrono::seconds(600));
         m.Tick();
         m.WaitForTickWork();
       },
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStack w;
    Gate gate;
    // Firewall cases give an empty MAC, which matches no call, so the shaper never holds.
    GatedShaper shaper(gate, c.held, c.shaper ? kMacA : "");
    SessionManager sessions(w.db(), w.firewall, shaper, w.clock, w.SessionOptions());
    ASSERT_OK(sessions.StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
    ASSERT_OK(sessions.StartSessionSecs(kMacB, "10.0.0.3", 3600, "coin"));
    c.before(sessions);
    // A transfer's AllowClient is issued for the target MAC D, so that is the line to hold.
    const std::string held_mac = std::string(c.name) == "transfer" ? kMacD : kMacA;
    const std::string held_line = std::string(c.held) + " " + held_mac;
    // Disarmed after the joins, so later commands such as those from Stop pass through.
    std::atomic<bool> armed{true};
    if (c.shaper) {
      shaper.armed = true;
    } else {
      w.firewall.on_call = [&](const std::string& line) {
        // A prefix test: "BlockClient AA:BB:CC:DD:EE:01" holds any call line that begins with it,
        // whatever arguments follow.
        if (armed && line.rfind(held_line, 0) == 0) gate.Wait();
      };
    }
    std::thread op([&] { c.op(sessions, w.clock); });
    const bool held = gate.WaitForWaiters(1);
    std::atomic<bool> others_done{false};
    // A tick, a purchase for C and a read must all finish while the gate is still closed.
    std::thread others([&] {
      sessions.Tick();
      EXPECT_OK(sessions.StartSessionSecs(kMacC, "10.0.0.4", 600, "coin"));
      EXPECT_EQ(sessions.GetAllActive().size() > 0, true);
      others_done = true;
    });
    const bool went_on = WaitUntil([&] { return others_done.load(); });
    gate.Open();
    others.join();
    op.join();
    armed = false;
    shaper.armed = false;
    sessions.WaitForTickWork();
    ASSERT_TRUE(held);
    EXPECT_TRUE(went_on) << "the tick or another purchase waited for " << held_line;
    // C both allowed and shaped shows its purchase completed in full during the hold.
    EXPECT_TRUE(w.firewall.MACAllowed(kMacC));
    EXPECT_TRUE(shaper.HasClient(kMacC));
    EXPECT_EQ(sessions.GetActiveByMAC(kMacA).has_value(), c.a_live);
    EXPECT_EQ(w.firewall.MACAllowed(kMacA), c.a_allowed);
    EXPECT_EQ(shaper.HasClient(kMacA), c.a_shaped);
    sessions.Stop();
    w.firewall.on_call = nullptr;
  }
}

}  // namespace
}  // namespace qv::test
