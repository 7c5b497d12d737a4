// The GPIO coin acceptor over a fake sysfs tree: the pulse counter as a table
// (pulses per peso, debounce, the exact 300 ms gap) fed by a scripted edge
// source on a manual clock, the sysfs writes, start failures, recovery after
// edge-source failures, and a slow coin handler that must not cost pulses.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_gpio.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "vending/acceptors/gpio_service.hpp"

namespace qv::test {
namespace {

using std::chrono::milliseconds;

class GpioFixture {
 public:
  GpioOptions Options(std::vector<int64_t> edges) {
    GpioOptions o;
    o.sysfs_root = sysfs_.root();
    o.export_settle = milliseconds(0);
    o.clock = &clock_;
    o.min_backoff = milliseconds(1);
    o.max_backoff = milliseconds(4);
    o.edge_source = [this, edges = std::move(edges)](int) {
      auto s = std::make_unique<ScriptedEdges>(clock_, edges);
      source_ = s.get();
      return s;
    };
    return o;
  }
  std::string Read(const std::string& rel) { return sysfs_.Read(rel); }

  FakeGpioSysfs sysfs_{17, {27}};
  ManualClock clock_;
  ScriptedEdges* source_ = nullptr;
  CoinSink sink_;
};

struct PulseCase {
  const char* name;
  std::vector<int64_t> edges;
  double pulse_value;
  int debounce_ms;
  std::vector<double> coins;
};

class GpioPulseTest : public ::testing::TestWithParam<PulseCase> {};

TEST_P(GpioPulseTest, CountsCoins) {
  const PulseCase& c = GetParam();
  GpioFixture f;
  GpioService gpio(17, 0, c.pulse_value, c.debounce_ms, f.Options(c.edges));
  gpio.SetCoinCallback([&](double pesos) { f.sink_.Add(pesos); });
  ASSERT_OK(gpio.Start());
  ASSERT_TRUE(f.source_->WaitIdle(milliseconds(1000)));
  gpio.Stop();  // delivers every queued coin first
  EXPECT_EQ(f.sink_.Now(), c.coins);
}

INSTANTIATE_TEST_SUITE_P(Table, GpioPulseTest,
                         ::testing::Values(PulseCase{"five_pulses_one_per_peso", {0, 100, 200, 300, 400}, 1, 0, {5}},
                                           PulseCase{"five_pulses_two_per_peso", {0, 100, 200, 300, 400}, 2, 0, {2.5}},
                                           PulseCase{"value_zero_means_one", {0, 100, 200}, 0, 0, {3}},
                                           PulseCase{"bounce_30ms_is_one_pulse", {0, 30}, 1, 0, {1}},
                                           PulseCase{"at_debounce_counts", {0, 50}, 1, 0, {2}},
                                           PulseCase{"custom_debounce", {0, 80, 160}, 1, 100, {2}},
                                           PulseCase{"apart_350ms_are_coins", {0, 350, 700}, 1, 0, {1, 1, 1}},
                                           PulseCase{"gap_299_same_coin", {0, 299}, 1, 0, {2}},
                                           PulseCase{"gap_300_same_coin", {0, 300}, 1, 0, {2}},
                                           PulseCase{"gap_301_splits", {0, 301}, 1, 0, {1, 1}},
                                           PulseCase{"two_coins_back_to_back", {0, 100, 200, 501, 601}, 1, 0, {3, 2}},
                                           PulseCase{
                                               "bounce_after_gap_not_counted", {0, 1000, 1020, 1100}, 1, 0, {1, 2}}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(GpioSysfsTest, StartExportsConfiguresAndSwitchesRelayOff) {
  GpioFixture f;
  {
    GpioService gpio(17, 27, 1, 50, f.Options({}));
    ASSERT_OK(gpio.Start());
    EXPECT_EQ(f.Read("gpio17/direction"), "in");
    EXPECT_EQ(f.Read("gpio17/edge"), "falling");
    EXPECT_EQ(f.Read("gpio27/direction"), "out");
    EXPECT_EQ(f.Read("gpio27/value"), "0");
    EXPECT_EQ(f.Read("export"), "27");  // the last export written

    ASSERT_OK(gpio.SetRelay(false));
    EXPECT_EQ(f.Read("gpio27/value"), "1");  // inverted: acceptor enabled
    ASSERT_OK(gpio.SetRelay(true));
    EXPECT_EQ(f.Read("gpio27/value"), "0");
    gpio.Stop();
    EXPECT_EQ(f.Read("unexport"), "27");
    gpio.Stop();  // a second stop does nothing
  }
}

// A slot still held when the service stops: the relay is written off before
// its pin is let go, and a later release's relay write changes nothing.
TEST(GpioSysfsTest, StopSwitchesAHeldRelayOffBeforeUnexporting) {
  GpioFixture f;
  GpioService gpio(17, 27, 1, 50, f.Options({}));
  ASSERT_OK(gpio.Start());
  ASSERT_OK(gpio.SetRelay(false));  // held
  ASSERT_EQ(f.Read("gpio27/value"), "1");
  gpio.Stop();
  EXPECT_EQ(f.Read("gpio27/value"), "0");
  EXPECT_EQ(f.Read("unexport"), "27");
  EXPECT_OK(gpio.SetRelay(false));
  EXPECT_EQ(f.Read("gpio27/value"), "0");
}

TEST(GpioSysfsTest, NoRelayPinMeansNoRelay) {
  GpioFixture f;
  GpioService gpio(17, 0, 1, 50, f.Options({}));
  ASSERT_OK(gpio.Start());
  EXPECT_OK(gpio.SetRelay(true));
  EXPECT_FALSE(std::filesystem::exists(f.sysfs_.root() / "gpio0"));
  EXPECT_EQ(f.Read("export"), "17");
  gpio.Stop();
  EXPECT_EQ(f.Read("unexport"), "17");
}

TEST(GpioSysfsTest, RelayThatCannotBeExportedWarnsAndFailsLater) {
  GpioFixture f;
  LogCapture logs;
  GpioService gpio(17, 33, 1, 50, f.Options({}));  // no gpio33 directory
  ASSERT_OK(gpio.Start());
  EXPECT_TRUE(logs.Has("gpio: failed to export relay pin"));
  Status s = gpio.SetRelay(true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("write " + (f.sysfs_.root() / "gpio33" / "value").string() + ": ", 0), 0u) << s.message();
}

TEST(GpioSysfsTest, StartFailuresNameTheCoinPin) {
  {
    GpioFixture f;
    GpioService gpio(18, 0, 1, 50, f.Options({}));
    Status s = gpio.Start();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message().rfind("export coin pin 18: write ", 0), 0u) << s.message();
  }
  {
    GpioFixture f;
    std::filesystem::create_directories(f.sysfs_.root() / "gpio17" / "edge");  // not writable as a file
    GpioService gpio(17, 0, 1, 50, f.Options({}));
    Status s = gpio.Start();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message().rfind("set edge coin pin 17: write ", 0), 0u) << s.message();
  }
  {
    GpioFixture f;
    std::filesystem::remove(f.sysfs_.root() / "gpio17" / "value");
    GpioService gpio(17, 0, 1, 50, f.Options({}));
    Status s = gpio.Start();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message().rfind("open coin pin value: ", 0), 0u) << s.message();
  }
}

TEST(GpioRecoveryTest, WaitFailureKeepsCountedPulsesAndReArms) {
  GpioFixture f;
  LogCapture logs;
  GpioOptions o = f.Options({0, 100, 200, 1000, 1100});
  auto make = o.edge_source;
  // Set before the detector runs: it reads the whole script at once.
  o.edge_source = [make](int fd) {
    auto s = make(fd);
    static_cast<ScriptedEdges*>(s.get())->FailBeforeEdge(3);
    return s;
  };
  GpioService gpio(17, 0, 1, 50, o);
  gpio.SetCoinCallback([&](double pesos) { f.sink_.Add(pesos); });
  ASSERT_OK(gpio.Start());
  auto got = f.sink_.WaitFor(2);
  EXPECT_EQ(f.source_->arms(), 2);  // the source belongs to the service until Stop
  gpio.Stop();
  EXPECT_EQ(got, (std::vector<double>{3, 2}));
  EXPECT_TRUE(logs.Has("gpio: epoll_wait failed"));
}

TEST(GpioRecoveryTest, ArmFailuresAreRetriedWithBackoff) {
  GpioFixture f;
  LogCapture logs;
  GpioOptions o = f.Options({500, 600});
  auto make = o.edge_source;
  o.edge_source = [&, make](int fd) {
    auto s = make(fd);
    static_cast<ScriptedEdges*>(s.get())->FailArms(2, 1);
    return s;
  };
  GpioService gpio(17, 0, 1, 50, o);
  gpio.SetCoinCallback([&](double pesos) { f.sink_.Add(pesos); });
  ASSERT_OK(gpio.Start());
  auto got = f.sink_.WaitFor(1);
  EXPECT_EQ(f.source_->arms(), 4);
  gpio.Stop();
  EXPECT_EQ(got, (std::vector<double>{2}));
  EXPECT_EQ(logs.Count("gpio: failed to create epoll"), 1u);
  EXPECT_EQ(logs.Count("gpio: epoll_ctl failed"), 2u);
}

// A regular file cannot be watched by epoll (EPERM): the real source keeps
// failing, the detector keeps retrying, and Stop still ends it.
TEST(GpioRecoveryTest, RealEpollOnPlainFileRetriesUntilStopped) {
  GpioFixture f;
  LogCapture logs;
  GpioOptions o;
  o.sysfs_root = f.sysfs_.root();
  o.export_settle = milliseconds(0);
  o.min_backoff = milliseconds(1);
  o.max_backoff = milliseconds(2);
  GpioService gpio(17, 0, 1, 50, o);
  ASSERT_OK(gpio.Start());
  EXPECT_TRUE(WaitUntil([&] { return logs.Count("gpio: epoll_ctl failed") >= 3; }));
  gpio.Stop();
  EXPECT_TRUE(logs.Has("gpio: stopped"));
}

TEST(GpioWorkerTest, SlowCoinHandlerLosesNoPulses) {
  GpioFixture f;
  Gate gate;
  GpioService gpio(17, 0, 1, 50, f.Options({0, 100, 500, 600, 700, 1100}));
  gpio.SetCoinCallback([&](double pesos) {
    gate.Wait();  // the first coin blocks the handler
    f.sink_.Add(pesos);
  });
  ASSERT_OK(gpio.Start());
  EXPECT_TRUE(f.source_->WaitExhausted());  // every edge was read while the handler was stuck
  gate.Open();
  auto got = f.sink_.WaitFor(3);
  gpio.Stop();
  EXPECT_EQ(got, (std::vector<double>{2, 3, 1}));
}

}  // namespace
}  // namespace qv::test
