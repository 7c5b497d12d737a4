// Purchases that wait on a firewall that does not answer, seen from outside:
// the built program in its sandbox on one CPU (so its handler pool would be
// at its smallest), every nft it runs held at a gate the test opens. While
// several customers' voucher redemptions wait for their allows, another
// client's session poll is still answered; once the gate opens, each
// redemption is answered either 200 with its voucher spent and its MAC let
// through, or 503 with nothing done (the voucher unused, the MAC not let
// through). Needs root; skipped without.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using test::Program;

QV_SUITE_TIME_LIMIT(SlowFirewallNetns, 90);

constexpr int kBuyers = 8;

std::string BuyerMac(int i) { return "02:00:5e:10:01:" + std::to_string(10 + i); }
std::string BuyerIp(int i) { return "10.0.0." + std::to_string(40 + i); }
std::string Code(int i) { return "SLOWFW" + std::to_string(i); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class SlowFirewallNetns : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    WriteConfig(R"({"machine":{"devMode":true}})");
    // nft first on the program's PATH: while the hold file exists, every
    // call waits for it to go (at most 30 s), then runs the real one.
    std::string real;
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
      if (std::filesystem::exists(p)) {
        real = p;
        break;
      }
    }
    ASSERT_FALSE(real.empty()) << "no nft on this machine";
    bin_ = dir_ / "held-bin";
    hold_ = dir_ / "hold";
    std::filesystem::create_directories(bin_);
    std::ofstream(bin_ / "nft") << "#!/bin/sh\ni=0\nwhile [ -e '" << hold_.string()
                                << "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nexec " << real
                                << " \"$@\"\n";
    std::filesystem::permissions(bin_ / "nft", std::filesystem::perms::owner_all);
  }
  test::ProgramOptions SlowOptions() const {
    test::ProgramOptions o = Options();
    o.prelude = "export PATH='" + bin_.string() + "':\"$PATH\"; taskset -p -c 0 $$ >/dev/null";
    return o;
  }
  static test::Headers Client(int i) { return {{"X-Test-MAC", BuyerMac(i)}, {"X-Forwarded-For", BuyerIp(i)}}; }

  std::filesystem::path bin_, hold_;
};

TEST_F(SlowFirewallNetns, PurchasesWaitingForTheFirewallLeaveThreadsForTheOthers) {
  auto p = StartHealthy(SlowOptions());
  ASSERT_TRUE(p);
  for (int i = 0; i < kBuyers; ++i) {
    ASSERT_EQ(
        Sql(DatabaseFile(), "INSERT INTO vouchers (code, duration_mins, price_pesos, is_used, created_at) VALUES ('" +
                                Code(i) + "', 30, 20, 0, datetime('now'))"),
        "");
  }
  std::ofstream(hold_) << "held\n";
  std::vector<int> status(kBuyers, -1);
  std::vector<std::thread> buyers;
  for (int i = 0; i < kBuyers; ++i) {
    buyers.emplace_back([&, i] {
      test::Headers h = Client(i);
      h.emplace_back("Content-Type", "application/json");
      status[i] = p->Http("POST", "/api/portal/voucher", h, R"({"code":")" + Code(i) + R"("})").status;
    });
  }
  // More purchases wait for the firewall than the program has cores.
  const bool waiting =
      test::WaitUntil([&] { return Count(p->Logs(), "firewall: allowing client") >= 4; }, std::chrono::seconds(10));
  const int poll = p->Http("GET", "/api/portal/session", Client(kBuyers)).status;
  const bool all_reached =
      test::WaitUntil([&] { return Count(p->Logs(), "firewall: allowing client") >= static_cast<size_t>(kBuyers); },
                      std::chrono::seconds(10));
  std::filesystem::remove(hold_);
  for (auto& t : buyers) t.join();
  ASSERT_TRUE(waiting) << p->Logs();
  EXPECT_EQ(poll, 200) << "a poll waited behind the purchases";
  EXPECT_TRUE(all_reached) << "every purchase reached the firewall";

  auto allowed = p->RunInside({"nft", "list", "set", "inet", "quelvano", "allowed_macs"});
  for (int i = 0; i < kBuyers; ++i) {
    SCOPED_TRACE(BuyerMac(i));
    const std::string used = Sql(DatabaseFile(), "SELECT is_used FROM vouchers WHERE code = '" + Code(i) + "'");
    const bool let_through = allowed.out.find(BuyerMac(i)) != std::string::npos;
    ASSERT_TRUE(status[i] == 200 || status[i] == 503) << status[i];
    EXPECT_EQ(used, status[i] == 200 ? "1\n" : "0\n");
    EXPECT_EQ(let_through, status[i] == 200) << allowed.out;
  }
}

}  // namespace
}  // namespace qv
