// The program's coin road with the rental: a coin on the machine's own
// acceptor (scripted pulses, the GPIO coin worker, the start-up's coin
// callback) unlocks the armed tablet over its socket, and billing gets
// every coin the rental did not consume.
#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "rental/rental_bed.hpp"
#include "support/fake_gpio.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The next coin after arming unlocks the tablet and leaves billing untouched; the coin after that
// gets no unlock and goes to billing.
TEST(RentalCoinRoadTest, AnArmedTabletTakesTheNextCoinOnlyTheNextOne) {
  RentalBed b;
  EnableRental(b);
  // Under this rate the unlock below expects 660 seconds for a 5-peso coin.
  AddRate(b, 5, 600, 60, true);
  auto [t, ws] = b.OnlineTablet("uuid-coin");

  FakeGpioSysfs sys(17, {27});
  ManualClock edge_clock;
  ScriptedEdges* edges = nullptr;
  GpioOptions o;
  o.sysfs_root = sys.root();
  o.export_settle = 0ms;
  o.clock = &edge_clock;
  // The factory hands the edge source to the GPIO service but keeps a raw pointer, so the test can
  // script pulses into it; the pointer is used only after Start.
  o.edge_source = [&](int) {
    auto s = std::make_unique<ScriptedEdges>(edge_clock, std::vector<int64_t>{});
    edges = s.get();
    return s;
  };
  GpioService gpio(17, 27, 1, 50, o);
  CoinSink to_billing, handled;
  // The rental is offered each coin first, and billing gets the coin when the rental does not
  // consume it.
  auto road = CoinCallback([&](double pesos) { return b.svc->ConsumeCoin(pesos, 1); },
                           [&](double pesos) { to_billing.Add(pesos); });
  // Counting each coin in handled after the road returns lets WaitFor sync with the coin worker,
  // so later checks see the coin's full effect.
  gpio.SetCoinCallback([&](double pesos) {
    road(pesos);
    handled.Add(pesos);
  });
  ASSERT_OK(gpio.Start());

  auto arm = b.Admin("POST", "/rental/arm/" + std::to_string(t.id));
  ASSERT_EQ(arm.status, 200) << arm.body;
  EXPECT_EQ(RentalBed::Json(arm)["tablet_id"], t.id);
  auto cur = RentalBed::Json(b.Admin("GET", "/rental/arm"));
  EXPECT_TRUE(cur["armed"]);
  // The arm window is 60 s from the arming, read on the bed's clock.
  EXPECT_EQ(Time::Parse(cur["expires_at"].get<std::string>())->instant, b.w.clock.Now() + 60s);

  edges->Push({0, 100, 200, 300, 400});  // a 5-peso coin
  ASSERT_EQ(handled.WaitFor(1).size(), 1u);
  auto [event, data] = Frame(ws->Read());
  EXPECT_EQ(event, "phone:unlock");
  EXPECT_EQ(data["seconds"], 660);
  EXPECT_EQ(data["session_id"], b.Tablet(t.id)["activeSessionId"]);
  // A coin the rental consumed must not also reach billing.
  EXPECT_TRUE(to_billing.Now().empty());
  // The arming is used up by that one coin.
  EXPECT_EQ(b.Admin("GET", "/rental/arm").body, "{\"armed\":false}\n");
  auto logs = RentalBed::Json(b.Admin("GET", "/rental/sessions"))["sessions"];
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["pesosCollected"], 5.0);
  EXPECT_EQ(logs[0]["coinsInserted"], 1);

  // Two pulses with no arming: the rental declines, billing gets 2 pesos, and no frame reaches the
  // tablet within 200 ms.
  edges->Push({0, 100});  // the next coin, without a new arming
  ASSERT_EQ(handled.WaitFor(2).size(), 2u);
  EXPECT_EQ(to_billing.Now(), (std::vector<double>{2}));
  EXPECT_EQ(ws->Read(200ms), "");
  gpio.Stop();
}

TEST(RentalCoinRoadTest, CoinCallbackGivesBillingEveryCoinTheRentalDidNotConsume) {
  struct Case {
    bool consumed;
    Status error;
    bool billed;
    bool warned;
  };
  for (const Case& c : {
           Case{true, Status(), false, false},
           Case{false, Status(), true, false},
           Case{false, Status::Error("database is locked"), true, true},
       }) {
    LogCapture log(LogStream::kStartup);
    std::vector<double> billed;
    auto cb = CoinCallback([&](double) { return std::make_pair(c.consumed, c.error); },
                           [&](double pesos) { billed.push_back(pesos); });
    // One 5-peso coin per case: billing gets it whenever it was not consumed, error or not, and
    // only an error logs the warning with its text.
    cb(5);
    EXPECT_EQ(billed.size(), c.billed ? 1u : 0u);
    EXPECT_EQ(log.Has("rental: ConsumeCoin failed"), c.warned);
    if (c.warned) {
      EXPECT_TRUE(log.Has("database is locked"));
    }
  }
}

}  // namespace
}  // namespace qv::test
