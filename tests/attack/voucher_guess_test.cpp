// Guessing voucher codes from a phone on the customers' LAN: the built
// program in the gateway of the test bed, the guesser in a client
// namespace. Wrong codes are counted per MAC and per address: past the
// limit a wrong code answers 429 with the wait (a minute: one code a minute
// past a burst of ten), as does every further try once the phone's one
// held code was judged, while a right code right after the typing errors is
// redeemed at once and another client redeems its code at once; and the
// refusals reach the log as a count per interval, not one line per guess.
// Needs root; skipped without.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "attack/hostile_lan.hpp"
#include "support/loopback_client.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(VoucherGuessNetns, 120);

class VoucherGuessNetns : public test::ProgramTest {};

// One voucher post from client i of the bed.
test::HttpAnswer TryCode(const test::Testbed& bed, int i, const std::string& code) {
  test::HttpAnswer a;
  Status s = test::RunInNetns(bed.client(i), [&] {
    a = test::HttpRequestTo(test::Testbed::kGatewayIP, 3000, "POST", "/api/portal/voucher",
                            {{"Content-Type", "application/json"}}, json{{"code", code}}.dump());
  });
  EXPECT_TRUE(s.ok()) << s.message();
  return a;
}

TEST_F(VoucherGuessNetns, WrongCodesPastTheLimitAnswer429AndAreCountedInTheLog) {
  test::Testbed bed("qvvg", 2, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  test::TempDir dir;
  // The cloud is the bed's WAN host, which refuses at once: a name that
  // cannot be resolved here would hold the heartbeat past the stop.
  const json cloud = {{"cloud", {{"cloudUrl", "http://198.18.0.2:9"}}}};
  test::Program run(dir, test::GatewayOptions(bed, dir, test::RouterConfig(cloud)));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy(std::chrono::seconds(40))) << run.Logs();
  const std::string db = (dir / "data" / "quelvano.db").string();
  auto added = run.RunInside({"sqlite3", db,
                              "INSERT INTO vouchers (code, duration_mins, price_pesos, is_used, created_at) VALUES "
                              "('GUESSME2', 30, 20, 0, '2026-01-01 00:00:00'), "
                              "('TYPEDOK2', 30, 20, 0, '2026-01-01 00:00:00'), "
                              "('OTHER234', 30, 20, 0, '2026-01-01 00:00:00')"});
  ASSERT_EQ(added.err, "");

  // The portal answers the clients once the program's firewall is up.
  for (int i : {1, 2}) {
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          test::HttpAnswer a;
          Status s = test::RunInNetns(bed.client(i), [&] {
            a = test::HttpRequestTo(test::Testbed::kGatewayIP, 3000, "GET", "/api/portal/rates");
          });
          return s.ok() && a.status == 200;
        },
        std::chrono::seconds(30)))
        << "client " << i << " never reached the portal\n"
        << run.Logs();
  }

  // Ten wrong codes are told they are wrong; a right code then is taken at
  // once; then the guesser is held off, a wrong code told nothing more and
  // then even a right code, which stays unspent.
  for (int i = 0; i < 10; ++i) {
    auto a = TryCode(bed, 1, "WRONG" + std::to_string(100 + i));
    ASSERT_EQ(a.status, 422) << i << " " << a.body << run.Logs();
  }
  auto typed = TryCode(bed, 1, "typedok2");
  EXPECT_EQ(typed.status, 200) << typed.body;
  for (const char* code : {"WRONG999", "WRONG998", "GUESSME2"}) {
    auto a = TryCode(bed, 1, code);
    EXPECT_EQ(a.status, 429) << code << " " << a.body;
    const json j = json::parse(a.body, nullptr, false);
    // One code a minute past the ten: the minute counts from the first.
    const int wait = j.value("retryAfterSecs", 0);
    EXPECT_GE(wait, 30);
    EXPECT_LE(wait, 60);
    EXPECT_EQ(j.value("error", ""), "too many wrong voucher codes, please try again in " +
                                        (wait == 60 ? std::string("1 min") : std::to_string(wait) + " s"));
    EXPECT_EQ(a.Header("Retry-After"), std::to_string(wait));
  }
  EXPECT_EQ(run.RunInside({"sqlite3", db, "SELECT is_used FROM vouchers WHERE code = 'GUESSME2'"}).out, "0\n");

  // Another phone is not held by the guesser's failures.
  auto other = TryCode(bed, 2, "other234");
  EXPECT_EQ(other.status, 200) << other.body << run.Logs();

  // Thirteen refusals in well under a minute: one line that counts them, and
  // no line per guess.
  const std::string log = run.Err();
  EXPECT_EQ(test::Occurrences(log, "portal: voucher codes refused"), 1u) << log;
  EXPECT_EQ(test::Occurrences(log, "voucher redemption failed"), 0u);
  EXPECT_EQ(test::Occurrences(log, "WRONG10"), 0u) << "a guessed code reached the log";
  EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(20)), 0) << run.Logs();
}

}  // namespace
}  // namespace qv
