// The lease move's interleavings (the protocol atop
// SessionManager::FollowClient): a move of kMacA from 10.0.0.2 to the
// address its lease names is held at a chosen turn, while its ARP probe
// runs (no lock held) or while its transfer lets the new address through
// (the client's names held, no table lock), and the customer's and the
// operator's operations, the tick and another move land in between. Each
// case says what wins. Real SQLite, the fake firewall and shaping.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

QV_SUITE_TIME_LIMIT(LeaseMoveTurns, 60);

constexpr const char* kFrom = "10.0.0.2";
constexpr const char* kTo = "10.0.0.9";
constexpr const char* kMoving = "session_manager: reconciliation — moving session to its renewed address";

// Where the move is held while the other operation lands.
enum class HeldAt {
  kProbe,     // in link_probe, before the recheck
  kTransfer,  // in the transfer's firewall allow of the new address, before its table step
};

// What lands meanwhile.
enum class Meanwhile { kNothing, kPause, kResume, kKick, kExpire, kRebuyFromOld, kSecondMove, kOtherTakesTo, kTicks };

struct MoveCase {
  const char* name;
  HeldAt held;
  Meanwhile what;
  bool start_paused;
  int32_t secs;  // of the session
  // After both are done:
  bool moved;         // FollowClient's answer, and the session on kTo
  bool live;          // kMacA still has a session
  bool paused_after;  // (when live)
  int32_t remaining;  // (when live; -1: not checked)
};

// kMacA's lease an hour ahead, naming ip.
void LeaseFor(const ServiceStack& w, const std::string& path, const std::string& ip) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(w.clock.Now().time_since_epoch()).count();
  std::ofstream(path) << now + 3600 << " aa:bb:cc:dd:ee:01 " << ip << " phone 01:aa:bb:cc:dd:ee:01\n";
}

TEST(LeaseMoveTurns, WhatLandsWhileTheMoveIsHeld) {
  const MoveCase cases[] = {
      {"probe: nothing meanwhile", HeldAt::kProbe, Meanwhile::kNothing, false, 600, true, true, false, 600},
      // The move acts on the state it finds after the probe.
      {"probe: paused meanwhile", HeldAt::kProbe, Meanwhile::kPause, false, 600, true, true, true, 600},
      {"probe: resumed meanwhile", HeldAt::kProbe, Meanwhile::kResume, true, 600, true, true, false, 600},
      // An end wins: nothing is moved or brought back.
      {"probe: kicked meanwhile", HeldAt::kProbe, Meanwhile::kKick, false, 600, false, false, false, -1},
      {"probe: expired meanwhile", HeldAt::kProbe, Meanwhile::kExpire, false, 1, false, false, false, -1},
      // A purchase from the old address proves it alive: the probe was not
      // about this newer session, which stays where it was bought.
      {"probe: ended and bought again from the old address", HeldAt::kProbe, Meanwhile::kRebuyFromOld, false, 600,
       false, true, false, 300},
      // Another move of the same MAC won: this one finds it done.
      {"probe: another move meanwhile", HeldAt::kProbe, Meanwhile::kSecondMove, false, 600, true, true, false, 600},
      {"probe: another MAC took the new address", HeldAt::kProbe, Meanwhile::kOtherTakesTo, false, 600, false, true,
       false, 600},
      // While the transfer lets the new address through: a pause is the
      // customer's and wins (the running session is not moved, and so not
      // resumed); an end wins; the tick's seconds are charged, not given back.
      {"transfer: paused meanwhile", HeldAt::kTransfer, Meanwhile::kPause, false, 600, false, true, true, 600},
      {"transfer: kicked meanwhile", HeldAt::kTransfer, Meanwhile::kKick, false, 600, false, false, false, -1},
      {"transfer: ticks meanwhile", HeldAt::kTransfer, Meanwhile::kTicks, false, 600, true, true, false, 595},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;  // before the manager, whose threads may wait at it
    ServiceStack w;
    const std::string lease_file = w.dir.str() + "/dhcp.leases";
    SessionManagerOptions o = w.SessionOptions();
    o.lease_files = {lease_file};
    std::atomic<int> probes{0};
    o.link_probe = [&](const std::string&, const std::string&) {
      if (++probes == 1 && c.held == HeldAt::kProbe) gate.Wait();
      return neighbour::LinkAnswer::kSilent;
    };
    std::atomic<bool> held_once{false};
    const std::string allow_to = "AllowClient " + kMacA + " " + kTo;
    w.firewall.on_call = [&](const std::string& line) {
      if (c.held == HeldAt::kTransfer && line == allow_to && !held_once.exchange(true)) gate.Wait();
    };
    SessionManager sessions(w.db(), w.firewall, w.shaper, w.clock, o);
    ASSERT_OK(sessions.Start());
    ASSERT_OK(sessions.StartSessionSecs(kMacA, kFrom, c.secs, "coin"));
    if (c.start_paused) {
      ASSERT_OK(sessions.PauseSession(kMacA));
    }
    LeaseFor(w, lease_file, kTo);
    LogCapture logs;

    bool moved = false;
    std::thread mover([&] { moved = sessions.FollowClient(kMacA, kTo); });
    const bool held = gate.WaitForWaiters(1);
    EXPECT_TRUE(held);
    // The operation that lands meanwhile runs on a thread of its own: its
    // firewall step may wait for the client's names the move holds. The
    // gate opens once its table change is in.
    std::function<bool()> landed = [] { return true; };
    std::thread actor([&] {
      switch (c.what) {
        case Meanwhile::kNothing: break;
        case Meanwhile::kPause: EXPECT_OK(sessions.PauseSession(kMacA)); break;
        case Meanwhile::kResume: EXPECT_OK(sessions.ResumeSession(kMacA)); break;
        case Meanwhile::kKick: EXPECT_OK(sessions.KickSession(kMacA)); break;
        case Meanwhile::kExpire: sessions.Tick(); break;
        case Meanwhile::kRebuyFromOld:
          EXPECT_OK(sessions.KickSession(kMacA));
          EXPECT_OK(sessions.StartSessionSecs(kMacA, kFrom, 300, "coin"));
          break;
        case Meanwhile::kSecondMove: EXPECT_TRUE(sessions.FollowClient(kMacA, kTo)); break;
        case Meanwhile::kOtherTakesTo: EXPECT_OK(sessions.StartSessionSecs(kMacB, kTo, 600, "coin")); break;
        case Meanwhile::kTicks:
          for (int i = 0; i < 5; ++i) sessions.Tick();
          break;
      }
    });
    switch (c.what) {
      case Meanwhile::kPause: landed = [&] { return sessions.GetActiveByMAC(kMacA)->PausedAt.has_value(); }; break;
      case Meanwhile::kResume: landed = [&] { return !sessions.GetActiveByMAC(kMacA)->PausedAt.has_value(); }; break;
      case Meanwhile::kKick:
      case Meanwhile::kExpire: landed = [&] { return !sessions.GetActiveByMAC(kMacA).has_value(); }; break;
      case Meanwhile::kRebuyFromOld:
        landed = [&] {
          auto s = sessions.GetActiveByMAC(kMacA);
          return s && s->RemainingSecs == 300;
        };
        break;
      case Meanwhile::kSecondMove:
        landed = [&] {
          auto s = sessions.GetActiveByMAC(kMacA);
          return s && s->IP == kTo;
        };
        break;
      case Meanwhile::kOtherTakesTo: landed = [&] { return sessions.GetActiveByMAC(kMacB).has_value(); }; break;
      case Meanwhile::kTicks: landed = [&] { return sessions.GetActiveByMAC(kMacA)->RemainingSecs == 595; }; break;
      case Meanwhile::kNothing: break;
    }
    EXPECT_TRUE(WaitUntil(landed));
    gate.Open();
    mover.join();
    actor.join();
    sessions.WaitForTickWork();

    EXPECT_EQ(moved, c.moved);
    auto s = sessions.GetActiveByMAC(kMacA);
    ASSERT_EQ(s.has_value(), c.live);
    if (c.live) {
      EXPECT_EQ(s->IP, c.moved ? kTo : kFrom);
      EXPECT_EQ(s->PausedAt.has_value(), c.paused_after);
      if (c.remaining >= 0) {
        EXPECT_EQ(s->RemainingSecs, c.remaining);
      }
      // The firewall admits the session's pair while it runs, and only there.
      EXPECT_EQ(w.firewall.IPAllowed(s->IP), !c.paused_after);
    }
    // The address the move did not keep is not let through: a refused
    // transfer takes its allow back.
    if (!c.moved && c.what != Meanwhile::kOtherTakesTo) {
      EXPECT_FALSE(w.firewall.IPAllowed(kTo));
    }
    EXPECT_LE(logs.Count(kMoving), 1u) << "one move, whoever won";
    // A later look finds a settled state: a session on its lease's address
    // stays; one refused mid-way moves now, in the state it is in.
    if (c.live && !c.moved && c.what != Meanwhile::kOtherTakesTo && c.what != Meanwhile::kRebuyFromOld) {
      EXPECT_TRUE(sessions.FollowClient(kMacA, kTo));
      EXPECT_EQ(sessions.GetActiveByMAC(kMacA)->IP, kTo);
      EXPECT_EQ(sessions.GetActiveByMAC(kMacA)->PausedAt.has_value(), c.paused_after);
    }
    sessions.Stop();
  }
}

}  // namespace
}  // namespace qv::test
