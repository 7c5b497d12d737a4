// The entry point's cross-subsystem callbacks and start-up values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "core/log.hpp"
#include "store/config.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/log_capture.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {
namespace {

TEST(SessionEventRelay, AdminAlwaysPortalOnlyForATextMac) {
  test::FakeBroadcaster hub;
  auto relay = SessionEventRelay(hub);
  relay("session:start", {{"mac", "AA:BB:CC:DD:EE:FF"}, {"remainingSecs", 600}});
  relay("session:merge", {{"sourceMac", "AA:BB:CC:DD:EE:01"}, {"targetMac", "AA:BB:CC:DD:EE:02"}});
  relay("session:odd", {{"mac", 5}});
  relay("session:list", nlohmann::json::array({{{"mac", "AA:BB:CC:DD:EE:03"}}}));
  EXPECT_EQ(hub.Events("admin"),
            (std::vector<std::string>{"session:start", "session:merge", "session:odd", "session:list"}));
  auto portal = hub.Feed("portal");
  ASSERT_EQ(portal.size(), 1u);
  EXPECT_EQ(portal[0].target, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(portal[0].event, "session:start");
  EXPECT_EQ(portal[0].data["remainingSecs"], 600);  // the same data object
}

TEST(StartupShapingRates, DefaultsFromTheConfiguration) {
  struct Case {
    BandwidthConfig in;
    int32_t down, up, def_down, def_up;
  } cases[] = {
      {{0, 0, 0, 0}, 100000, 100000, 100000, 0},     {{-5, 0, 0, 0}, 100000, 100000, 100000, 0},
      {{50000, 0, 0, 0}, 50000, 50000, 50000, 0},    {{50000, 20000, 1000, 5000}, 50000, 20000, 5000, 1000},
      {{0, 30000, -1, 0}, 100000, 30000, 100000, 0},
  };
  for (const auto& c : cases) {
    ShapingRates r = StartupShapingRates(c.in);
    EXPECT_EQ(r.global_down_kbps, c.down);
    EXPECT_EQ(r.global_up_kbps, c.up);
    EXPECT_EQ(r.default_down_kbps, c.def_down);
    EXPECT_EQ(r.default_up_kbps, c.def_up);
  }
}

TEST(RelayCallback, InvertsForSlotZeroOnlyAndWarnsOnFailure) {
  std::vector<bool> writes;
  bool fail = false;
  auto cb = RelayCallback([&](bool flag) -> Status {
    writes.push_back(flag);
    return fail ? Status::Error("write /sys/class/gpio/gpio12/value: busy") : Status();
  });
  cb(0, true);
  cb(1, true);
  cb(0, false);
  EXPECT_EQ(writes, (std::vector<bool>{false, true}));
  test::LogCapture log(test::LogStream::kStartup);
  fail = true;
  cb(0, true);
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["msg"], "gpio: relay toggle failed");
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["on"], false);
  EXPECT_EQ(j["slot"], 0);
  EXPECT_EQ(j["error"], "write /sys/class/gpio/gpio12/value: busy");
}

}  // namespace
}  // namespace qv
