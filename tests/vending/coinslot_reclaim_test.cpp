// Claiming the coin slot again and again without a coin: a few re-claims are
// a customer still looking for change; past them the hold ends, the slot is
// free for the next customer at once, and the re-claiming MAC waits a minute.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

using std::chrono::seconds;

enum class ReclaimDo { kClaim, kCoin, kDone, kWait, kKeptFor };
// kBusy: another MAC holds the slot; kKept: the slot is free but kept for a
// waiting customer's turn.
enum class ReclaimWant { kOk, kBusy, kKept, kBarred, kAny };

struct ReclaimStep {
  ReclaimDo what;
  std::string mac = kA;
  int n = 0;  // seconds for kWait, the slot otherwise
  ReclaimWant want = ReclaimWant::kAny;
};

ReclaimStep ClaimStep(const std::string& mac, ReclaimWant want, int slot = 0) {
  return {ReclaimDo::kClaim, mac, slot, want};
}
ReclaimStep CoinStep(int slot = 0) { return {ReclaimDo::kCoin, kA, slot}; }
ReclaimStep DoneStep(const std::string& mac, int slot = 0) { return {ReclaimDo::kDone, mac, slot}; }
ReclaimStep WaitStep(int secs) { return {ReclaimDo::kWait, kA, secs}; }
// The reservations listed: slot 0 kept for mac with secs left ("" and 0:
// none listed).
ReclaimStep KeptStep(const std::string& mac, int secs) { return {ReclaimDo::kKeptFor, mac, secs}; }

struct ReclaimCase {
  const char* name;
  std::vector<ReclaimStep> steps;
};

const ReclaimCase kCases[] = {
    {"three bare re-claims pass, the fourth ends the hold and another claims at once",
     {ClaimStep(kA, ReclaimWant::kOk), WaitStep(50), ClaimStep(kA, ReclaimWant::kOk), WaitStep(50),
      ClaimStep(kA, ReclaimWant::kOk), WaitStep(50), ClaimStep(kA, ReclaimWant::kOk), WaitStep(50),
      ClaimStep(kA, ReclaimWant::kBarred), ClaimStep(kB, ReclaimWant::kOk)}},
    {"while A holds, B is refused as busy until the bar frees the slot",
     {ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kB, ReclaimWant::kBusy), ClaimStep(kA, ReclaimWant::kOk),
      ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kB, ReclaimWant::kBusy),
      ClaimStep(kA, ReclaimWant::kBarred), ClaimStep(kB, ReclaimWant::kOk)}},
    {"a coin starts the count again",
     {ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kOk),
      ClaimStep(kA, ReclaimWant::kOk), CoinStep(), ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kOk),
      ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kBarred)}},
    {"the bar lasts one minute, on every slot",
     {ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kOk),
      ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kBarred), WaitStep(30),
      ClaimStep(kA, ReclaimWant::kBarred, 1), WaitStep(29), ClaimStep(kA, ReclaimWant::kBarred), WaitStep(1),
      ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kOk)}},
    {"letting the hold run out and claiming again is a re-claim",
     {ClaimStep(kA, ReclaimWant::kOk), WaitStep(61), ClaimStep(kA, ReclaimWant::kOk), WaitStep(61),
      ClaimStep(kA, ReclaimWant::kOk), WaitStep(61), ClaimStep(kA, ReclaimWant::kOk), WaitStep(61),
      ClaimStep(kA, ReclaimWant::kBarred)}},
    {"releasing and claiming again is a re-claim",
     {ClaimStep(kA, ReclaimWant::kOk), DoneStep(kA), ClaimStep(kA, ReclaimWant::kOk), DoneStep(kA),
      ClaimStep(kA, ReclaimWant::kOk), DoneStep(kA), ClaimStep(kA, ReclaimWant::kOk), DoneStep(kA),
      ClaimStep(kA, ReclaimWant::kBarred)}},
    {"another customer's claim in between ends the run",
     {ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kOk),
      ClaimStep(kA, ReclaimWant::kOk), DoneStep(kA), ClaimStep(kB, ReclaimWant::kOk), DoneStep(kB),
      ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kOk),
      ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kA, ReclaimWant::kBarred)}},
    {"claims more than two holds apart are not a run",
     {ClaimStep(kA, ReclaimWant::kOk), WaitStep(121), ClaimStep(kA, ReclaimWant::kOk), WaitStep(121),
      ClaimStep(kA, ReclaimWant::kOk), WaitStep(121), ClaimStep(kA, ReclaimWant::kOk), WaitStep(121),
      ClaimStep(kA, ReclaimWant::kOk), WaitStep(121), ClaimStep(kA, ReclaimWant::kOk)}},
};

// Runs one case's steps on a fresh stack, checking each claim's answer.
void RunSteps(const ReclaimCase& c) {
  SCOPED_TRACE(c.name);
  ServiceStack w;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const ReclaimStep& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.what) {
      case ReclaimDo::kClaim: {
        CoinslotClaim r = w.billing->ClaimCoinslotForSlot(s.mac, "10.0.0.2", s.n);
        EXPECT_FALSE(r.invalid_slot);
        if (s.want == ReclaimWant::kOk) {
          EXPECT_TRUE(r.ok);
        }
        if (s.want == ReclaimWant::kBusy) {
          EXPECT_TRUE(!r.ok && !r.barred && !r.reserved && r.remaining_secs > 0);
        }
        if (s.want == ReclaimWant::kKept) {
          EXPECT_TRUE(!r.ok && !r.barred && r.reserved && r.remaining_secs > 0);
        }
        if (s.want == ReclaimWant::kBarred) {
          EXPECT_TRUE(!r.ok && r.barred && r.remaining_secs > 0 && r.remaining_secs <= 60);
        }
        break;
      }
      case ReclaimDo::kCoin:
        EXPECT_EQ(w.billing->HandleCoinInsertAnonymous(1, s.n), BillingEngine::CoinResult::kCredited);
        break;
      case ReclaimDo::kDone: EXPECT_TRUE(w.billing->ReleaseCoinslotEarlyForSlot(s.mac, s.n)); break;
      case ReclaimDo::kWait: w.timers.Advance(seconds(s.n)); break;
      case ReclaimDo::kKeptFor: {
        const std::vector<nlohmann::json> kept = w.billing->CoinslotReservationsAll();
        if (s.mac.empty()) {
          EXPECT_TRUE(kept.empty());
        } else {
          ASSERT_EQ(kept.size(), 1u);
          EXPECT_EQ(kept[0], (nlohmann::json{{"slot", 0}, {"for", s.mac}, {"remainingSecs", s.n}}));
          EXPECT_TRUE(w.billing->CoinslotStatusAll().empty());
        }
        break;
      }
    }
  }
}

TEST(CoinslotReclaim, ClaimsWithoutACoinAreLimited) {
  for (const ReclaimCase& c : kCases) RunSteps(c);
}

// Several MACs of one device hand the slot to each other without a coin
// while a customer waits: each bare hold that ends gives the slot to the
// customer who has waited longest, for its turn; the device's other MACs
// are refused (and queue behind), however they take turns. A turn left
// unused lapses and the slot is free for all; a hold that took a coin
// keeps no turn.
const ReclaimCase kQueueCases[] = {
    {"the waiting customer gets the slot after a bare hold, not the device's other MAC",
     {ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kC, ReclaimWant::kBusy), KeptStep("", 0), DoneStep(kA),
      KeptStep(kC, 30), ClaimStep(kB, ReclaimWant::kKept), ClaimStep(kA, ReclaimWant::kKept),
      ClaimStep(kC, ReclaimWant::kOk), KeptStep("", 0)}},
    {"a hold running out is a bare hold as well",
     {ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kC, ReclaimWant::kBusy), WaitStep(61),
      ClaimStep(kB, ReclaimWant::kKept), ClaimStep(kC, ReclaimWant::kOk)}},
    {"the device's MAC that queued first goes first, the customer right after it",
     {ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kB, ReclaimWant::kBusy), ClaimStep(kC, ReclaimWant::kBusy),
      DoneStep(kA), KeptStep(kB, 30), ClaimStep(kA, ReclaimWant::kKept), ClaimStep(kB, ReclaimWant::kOk),
      ClaimStep(kA, ReclaimWant::kBusy), DoneStep(kB), KeptStep(kC, 30), ClaimStep(kA, ReclaimWant::kKept),
      ClaimStep(kB, ReclaimWant::kKept), ClaimStep(kC, ReclaimWant::kOk)}},
    {"an unused turn lapses and the slot is free for all",
     {ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kC, ReclaimWant::kBusy), DoneStep(kA), WaitStep(29), KeptStep(kC, 1),
      ClaimStep(kB, ReclaimWant::kKept), WaitStep(1), KeptStep("", 0), ClaimStep(kB, ReclaimWant::kOk)}},
    {"a hold with a coin keeps no turn",
     {ClaimStep(kA, ReclaimWant::kOk), ClaimStep(kC, ReclaimWant::kBusy), CoinStep(), DoneStep(kA), KeptStep("", 0),
      ClaimStep(kB, ReclaimWant::kOk)}},
};

TEST(CoinslotReclaim, ABareHoldGivesTheSlotToTheLongestWaitingCustomer) {
  for (const ReclaimCase& c : kQueueCases) RunSteps(c);
}

// The bar ends the barred MAC's hold as any release does: its coins become
// time, the relay goes off, the hold's row is gone and the waiters are told.
TEST(CoinslotReclaim, TheBarredHoldIsReleasedWithItsCoins) {
  ServiceStack w;
  ASSERT_OK(w.sessions->Start());
  std::vector<std::pair<int, bool>> relay;
  w.billing->SetRelayCallback([&](int slot, bool on) { relay.emplace_back(slot, on); });
  ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  ASSERT_EQ(w.billing->HandleCoinInsertAnonymous(1, 0), BillingEngine::CoinResult::kCredited);
  EXPECT_FALSE(w.billing->ClaimCoinslotForSlot(kB, "10.0.0.3", 0).ok);  // B waits
  for (int i = 0; i < BillingEngine::kMaxBareReclaims; ++i)
    ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  EXPECT_TRUE(w.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 0).barred);
  EXPECT_TRUE(w.billing->CoinslotStatusAll().empty());
  EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM coinslot_holds"), "0");
  EXPECT_EQ(relay.back(), (std::pair<int, bool>{0, false}));
  EXPECT_EQ(w.sessions->GetActiveByMAC(kA)->RemainingSecs, 600);
  EXPECT_EQ(w.broadcaster.ToPortal(kB, "coinslot:available").size(), 1u);
}

}  // namespace
}  // namespace qv::test
