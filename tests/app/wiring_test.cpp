// The entry point's cross-subsystem callbacks and start-up values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "core/log.hpp"
#include "network/firewall_manager.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {
namespace {

// The program's tables: every library's, numbered 1 to 27 without a gap or
// a number twice, in the documented order (the coin slots' holds last),
// and a fresh database gets exactly these, created in that order.
TEST(ProgramTables, NumberedOnceEachInTheDocumentedOrder) {
  const std::string documented =
      "clients,sessions,transactions,timer_rates,vouchers,settings,sales_dailies,walled_gardens,site_blocks,"
      "schedules,subscribers,cash_collections,e_load_transactions,e_load_products,esp32_devices,"
      "spin_wheel_prizes,spin_wheel_histories,promo_rates,chat_messages,rental_tablets,rental_pairing_tokens,"
      "rental_session_logs,rental_rates,rental_customers,rental_customer_ledgers,rental_vouchers,coinslot_holds";
  auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
  };
  const auto tables = ProgramTables().InOrder();
  std::vector<std::string> names;
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(tables[i].first, static_cast<int>(i) + 1) << tables[i].second.name;
    names.push_back(tables[i].second.name);
  }
  EXPECT_EQ(joined(names), documented);

  test::TempDir dir;
  auto db = Database::Open((dir / "quelvano.db").string());
  ASSERT_OK(db);
  ASSERT_OK(Migrate(**db, ProgramTables()));
  std::vector<std::string> made;
  ASSERT_OK(
      (*db)->Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY rowid",
                   {}, [&](const Row& r) { made.push_back(r.Text(0)); }));
  EXPECT_EQ(joined(made), documented);
}

// Every step of the post-setup hook runs whatever the one before returned:
// with every command failing (the clean-ups remove what they find and
// report nothing), both rebuilds fail and are logged, and the firewall has
// taken the addresses the configuration holds now.
TEST(PostSetupHook, EveryStepRunsAndTheFirewallTakesTheStoredInterfaces) {
  test::FakeRunner fw_run, bw_run;
  fw_run.FailWhenContains("");
  bw_run.FailWhenContains("");
  FirewallManager firewall("old-lan", "old-wan", "10.0.0.1", fw_run);
  BandwidthManager bandwidth("old-lan", ShapingRates{}, bw_run);
  Config config;
  {
    ConfigWriteLock l(config);
    config.network.lan.interface = "br-new";
    config.network.wan.interface = "wan-new";
    config.network.lan.ip = "10.9.0.1";
  }
  test::LogCapture logs;
  PostSetupHook(&firewall, &bandwidth, config)();
  for (const char* line : {"WARN post-setup: firewall reinit", "WARN post-setup: bandwidth reinit"})
    EXPECT_TRUE(logs.Has(line)) << line;
  EXPECT_EQ(firewall.GatewayIP(), "10.9.0.1");
  EXPECT_FALSE(bw_run.Commands().empty());
  // Without the services the hook only says what it does.
  PostSetupHook(nullptr, nullptr, config)();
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
