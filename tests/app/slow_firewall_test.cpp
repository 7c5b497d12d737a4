// Purchases that wait on a firewall that does not answer, seen from outside:
// the built program in its sandbox on one CPU (so its handler pool would be
// at its smallest), every nft it runs held at a gate the test opens. While
// several customers' voucher redemptions wait for their allows, another
// client's session poll is still answered; once the gate opens, each
// redemption is answered either 200 with its voucher spent and its MAC let
// through, or 503 with nothing done (the voucher unused, the MAC not let
// through). Needs root; skipped without.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using test::Program;

QV_SUITE_TIME_LIMIT(SlowFirewallNetns, 90);
QV_TEST_TIME_LIMIT(SlowFirewallNetns, EveryAnswerHoldsWhileCutsKeepTheFirewallBusy, 150);

constexpr int kBuyers = 8;

// i below 200.
std::string BuyerMac(int i) {
  char mac[32];
  std::snprintf(mac, sizeof mac, "02:00:5e:10:01:%02x", static_cast<unsigned>(16 + i) & 0xffu);
  return mac;
}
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
    WriteConfig(R"({"admin":{"password":"first-pass"},"machine":{"devMode":true}})");
    // nft and tc first on the program's PATH: while the hold file exists,
    // every call waits for it to go (at most 30 s); while its delay file
    // holds a number, every call is that many seconds slower (a busy
    // board's); then the real one runs.
    bin_ = dir_ / "held-bin";
    hold_ = dir_ / "hold";
    std::filesystem::create_directories(bin_);
    for (const char* tool : {"nft", "tc"}) {
      std::string real;
      for (const char* d : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
        if (std::filesystem::exists(std::string(d) + tool)) {
          real = std::string(d) + tool;
          break;
        }
      }
      ASSERT_FALSE(real.empty()) << "no " << tool << " on this machine";
      std::ofstream(bin_ / tool) << "#!/bin/sh\ni=0\nwhile [ -e '" << hold_.string()
                                 << "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nd=$(cat '"
                                 << Delay(tool).string() << "' 2>/dev/null)\n[ -n \"$d\" ] && sleep \"$d\"\nexec "
                                 << real << " \"$@\"\n";
      std::filesystem::permissions(bin_ / tool, std::filesystem::perms::owner_all);
    }
  }
  test::ProgramOptions SlowOptions() const {
    test::ProgramOptions o = Options();
    o.prelude = "export PATH='" + bin_.string() + "':\"$PATH\"; taskset -p -c 0 $$ >/dev/null";
    return o;
  }
  static test::Headers Client(int i) { return {{"X-Test-MAC", BuyerMac(i)}, {"X-Forwarded-For", BuyerIp(i)}}; }

  // One request on a connection of its own that waits up to 30 s for its
  // answer (status 0: none came).
  static test::HttpAnswer Slow(test::Program& p, const std::string& method, const std::string& target,
                               const test::Headers& headers, const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    test::HttpAnswer answer;
    (void)test::RunInNetns(p.NetnsPath(), [&] {
      test::RawConn c(3000, std::chrono::seconds(30));
      if (c.ok() && c.Send(req)) answer = test::ParseAnswer(c.ReadAll());
    });
    return answer;
  }
  void AddVoucher(const std::string& code) {
    ASSERT_EQ(Sql(DatabaseFile(),
                  "INSERT INTO vouchers (code, duration_mins, price_pesos, is_used, created_at) "
                  "VALUES ('" +
                      code + "', 30, 20, 0, datetime('now'))"),
              "");
  }
  static std::string Redeem(int i) { return R"({"code":")" + Code(i) + R"("})"; }
  static test::Headers JsonClient(int i) {
    test::Headers h = Client(i);
    h.emplace_back("Content-Type", "application/json");
    return h;
  }

  std::filesystem::path Delay(const std::string& tool) const { return dir_ / ("delay-" + tool); }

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

// An operator pausing six sessions at once while nft is slower than a
// start's wait for its allow, and customers redeeming one after another
// every quarter second meanwhile: every one gets an answer, the process
// lives on, and each answer is what the firewall and the vouchers hold (200:
// spent and let through; 503: unused and not let through).
TEST_F(SlowFirewallNetns, EveryAnswerHoldsWhileCutsKeepTheFirewallBusy) {
  // QV_SLOW_REDEEMERS sets how many redeem (40 here; the longer runs by
  // hand take 120).
  constexpr int kPaused = 6;
  const char* n = std::getenv("QV_SLOW_REDEEMERS");
  const int kRedeemers = n != nullptr ? std::clamp(std::atoi(n), 1, 150) : 40;
  auto p = StartHealthy(SlowOptions());
  ASSERT_TRUE(p);
  const pid_t pid = p->pid();
  for (int i = 0; i < kPaused + kRedeemers; ++i) AddVoucher(Code(i));
  for (int i = 0; i < kPaused; ++i) {
    ASSERT_EQ(p->Http("POST", "/api/portal/voucher", JsonClient(i), Redeem(i)).status, 200) << p->Logs();
  }
  test::Headers admin = AdminHeaders(*p, "first-pass");
  ASSERT_FALSE(admin.empty());
  std::ofstream(Delay("nft")) << "3.5\n";

  std::vector<int> paused(kPaused, -1), status(kRedeemers, -1);
  std::vector<std::thread> ts;
  for (int i = 0; i < kPaused; ++i) {
    ts.emplace_back(
        [&, i] { paused[i] = Slow(*p, "POST", "/api/admin/sessions/" + BuyerMac(i) + "/pause", admin).status; });
  }
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < kRedeemers; ++k) {
    // One after another, a quarter second apart, whatever the answers.
    std::this_thread::sleep_until(start + k * std::chrono::milliseconds(250));
    const int i = kPaused + k;
    ts.emplace_back(
        [&, i, k] { status[k] = Slow(*p, "POST", "/api/portal/voucher", JsonClient(i), Redeem(i)).status; });
  }
  for (auto& t : ts) t.join();
  std::filesystem::remove(Delay("nft"));

  ASSERT_FALSE(p->Ended()) << p->Logs();
  EXPECT_EQ(p->pid(), pid);
  auto allowed = p->RunInside({"nft", "list", "set", "inet", "quelvano", "allowed_macs"});
  ASSERT_EQ(allowed.code, 0) << allowed.err;
  for (int i = 0; i < kPaused; ++i) {
    EXPECT_EQ(paused[i], 200) << BuyerMac(i);
    EXPECT_EQ(allowed.out.find(BuyerMac(i)), std::string::npos) << "paused but let through: " << BuyerMac(i);
  }
  int ok = 0;
  for (int k = 0; k < kRedeemers; ++k) {
    const int i = kPaused + k;
    SCOPED_TRACE(BuyerMac(i));
    ASSERT_TRUE(status[k] == 200 || status[k] == 503) << "answer " << status[k];
    ok += status[k] == 200 ? 1 : 0;
    const std::string used = Sql(DatabaseFile(), "SELECT is_used FROM vouchers WHERE code = '" + Code(i) + "'");
    EXPECT_EQ(used, status[k] == 200 ? "1\n" : "0\n");
    EXPECT_EQ(allowed.out.find(BuyerMac(i)) != std::string::npos, status[k] == 200) << "answered " << status[k];
  }
  std::printf("[ figures  ] %d of %d redemptions answered 200, the rest 503\n", ok, kRedeemers);
}

// A running customer's own session read while the firewall's and the
// shaping's turns are held by twenty pauses and twenty ended sessions:
// answered from the table, never behind anyone's nft or tc.
TEST_F(SlowFirewallNetns, OwnSessionReadsNeverWaitForTheFirewall) {
  constexpr int kPaused = 20, kKicked = 20, kReader = kPaused + kKicked;
  auto p = StartHealthy(SlowOptions());
  ASSERT_TRUE(p);
  for (int i = 0; i <= kReader; ++i) AddVoucher(Code(i));
  for (int i = 0; i <= kReader; ++i) {
    ASSERT_EQ(p->Http("POST", "/api/portal/voucher", JsonClient(i), Redeem(i)).status, 200) << p->Logs();
  }
  test::Headers admin = AdminHeaders(*p, "first-pass");
  ASSERT_FALSE(admin.empty());
  std::ofstream(hold_) << "held\n";
  std::vector<std::thread> ts;
  for (int i = 0; i < kPaused + kKicked; ++i) {
    ts.emplace_back([&, i] {
      (void)Slow(*p, "POST", "/api/admin/sessions/" + BuyerMac(i) + (i < kPaused ? "/pause" : "/kick"), admin);
    });
  }
  const bool held =
      test::WaitUntil([&] { return Count(p->Logs(), "firewall: blocking client") >= static_cast<size_t>(kPaused); },
                      std::chrono::seconds(10));
  std::vector<int> reads;
  bool all_active = true;
  for (int r = 0; r < 10; ++r) {
    const test::HttpAnswer a = p->Http("GET", "/api/portal/session", Client(kReader));
    reads.push_back(a.status);
    all_active = all_active && a.body.find("\"active\":true") != std::string::npos;
  }
  std::filesystem::remove(hold_);
  for (auto& t : ts) t.join();
  ASSERT_TRUE(held) << p->Logs();
  EXPECT_EQ(reads, std::vector<int>(10, 200)) << "a read waited behind the firewall";
  EXPECT_TRUE(all_active);
}

}  // namespace
}  // namespace qv
