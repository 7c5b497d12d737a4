// The disk full while the configuration file, the shutdown file, a coin's
// row or a session's end is written: the error reported (never success),
// nothing half written, the old file as it was, no ended session revived by
// a power cut, and everything works again once space is freed.
//
// Each test runs on a small tmpfs of its own over the temporary folder, in a
// mount namespace private to the test's thread (support/private_tmpfs.hpp),
// filled up for real. Needs root; skipped without.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "store/config.hpp"
#include "support/private_tmpfs.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDiskBytes = 4u << 20;

class DiskFullNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  }
  // Runs fn on the private tmpfs; its failures are the test's.
  void OnFullableDisk(const std::function<void()>& fn) { ASSERT_OK(RunOnPrivateTmpfs(kDiskBytes, fn)); }
};

TEST_F(DiskFullNetns, TheConfigurationFileKeepsItsOldContent) {
  OnFullableDisk([] {
    TempDir dir;
    const std::string path = dir.Write("quelvano.json", R"({"machine":{"name":"Shop 1"}})");
    auto loaded = Config::LoadFile(path);
    ASSERT_OK(loaded.status());
    std::unique_ptr<Config> config = std::move(loaded).value();
    ASSERT_OK(config->Save());
    const std::string saved = ReadFile(path);

    auto filler = FillDisk(dir.str());
    ASSERT_OK(filler.status());
    {
      ConfigWriteLock l(*config);
      config->machine.name = "Shop 2, with a name long enough to need a new page";
      Status s = config->SaveLocked();
      EXPECT_EQ(s.message(), "write temp config: write " + path + ".tmp: No space left on device");
    }
    EXPECT_EQ(ReadFile(path), saved);
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    fs::remove(*filler);
    ASSERT_OK(config->Save());
    auto again = Config::LoadFile(path);
    ASSERT_OK(again.status());
    EXPECT_EQ((*again)->machine.name, "Shop 2, with a name long enough to need a new page");
  });
}

TEST_F(DiskFullNetns, TheShutdownFileKeepsItsOldContent) {
  OnFullableDisk([] {
    ServiceStack w;
    ASSERT_OK(w.sessions->StartSessionSecs(kA, "10.0.0.2", 600, "coin"));
    ASSERT_OK(w.sessions->StartSessionSecs(kB, "10.0.0.3", 1200, "coin"));
    ASSERT_OK(w.sessions->PersistSessions());
    const std::string saved = ReadFile(w.PersistPath());
    ASSERT_NE(saved.find(kA), std::string::npos);

    w.Ticks(3);  // the clocks the next file holds
    auto filler = FillDisk(w.dir.str());
    ASSERT_OK(filler.status());
    Status s = w.sessions->PersistSessions();
    EXPECT_EQ(s.message(), "write persisted sessions: write " + w.PersistPath() + ".tmp: No space left on device");
    EXPECT_EQ(ReadFile(w.PersistPath()), saved);
    EXPECT_FALSE(fs::exists(w.PersistPath() + ".tmp"));

    fs::remove(*filler);
    ASSERT_OK(w.sessions->PersistSessions());
    const std::string both = ReadFile(w.PersistPath());
    EXPECT_NE(both.find(kA), std::string::npos);
    EXPECT_NE(both.find(kB), std::string::npos);
    EXPECT_NE(both.find("\"remainingSecs\": 1197"), std::string::npos) << both;
  });
}

// A session runs out while the disk is full: its client is cut off but its
// row cannot say so. A power cut before space comes back (the manager
// dropped without a stop) must not bring it back at the next start, nor at
// the one after, while the disk is still full; once space is back the row
// ends and the other session runs on throughout.
TEST_F(DiskFullNetns, ASessionThatRanOutOnAFullDiskStaysGoneAfterAPowerCut) {
  OnFullableDisk([] {
    ServiceStack w;
    ASSERT_OK(w.sessions->Start());  // makes the record of unstored ends while there is room
    ASSERT_OK(w.sessions->StartSessionSecs(kA, "10.0.0.2", 3, "coin"));
    ASSERT_OK(w.sessions->StartSessionSecs(kB, "10.0.0.3", 600, "coin"));
    const uint32_t ran_out = w.Live(kA).SessionID;
    auto filler = FillDisk(w.dir.str());
    ASSERT_OK(filler.status());
    w.Ticks(4);
    ASSERT_FALSE(w.sessions->GetActiveByMAC(kA));
    ASSERT_TRUE(w.Row(ran_out).IsActive) << "the disk is full: the end is not in the row";

    for (int cut = 0; cut < 2; ++cut) {
      SCOPED_TRACE(cut);
      w.RestartSessions();  // a power cut, the disk still full
      ASSERT_OK(w.sessions->Start());
      EXPECT_FALSE(w.sessions->GetActiveByMAC(kA)) << "an ended session came back";
      EXPECT_FALSE(w.firewall.MACAllowed(kA));
      EXPECT_TRUE(w.sessions->GetActiveByMAC(kB));
    }

    fs::remove(*filler);
    w.Ticks(1);
    EXPECT_FALSE(w.Row(ran_out).IsActive);
    w.RestartSessions();
    ASSERT_OK(w.sessions->Start());
    EXPECT_FALSE(w.sessions->GetActiveByMAC(kA));
    EXPECT_GT(w.Live(kB).RemainingSecs, 590);
  });
}

// Coins keep coming while the disk fills up: every coin acknowledged has its
// row, the first one that finds no room is refused (the board sends it
// again), the database stays whole, and with space freed the money reaches
// the sale.
TEST_F(DiskFullNetns, NoCoinIsAcknowledgedWithoutItsRow) {
  OnFullableDisk([] {
    ServiceStack w;
    ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
    auto filler = FillDisk(w.dir.str());
    ASSERT_OK(filler.status());
    int credited = 0;
    BillingEngine::CoinResult last = BillingEngine::CoinResult::kCredited;
    for (int i = 0; i < 5000 && last == BillingEngine::CoinResult::kCredited; ++i) {
      last = w.billing->HandleCoinInsertAnonymous(1, 0, true);
      if (last == BillingEngine::CoinResult::kCredited) ++credited;
    }
    ASSERT_EQ(last, BillingEngine::CoinResult::kNotRecorded) << "the disk never filled up";
    EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM transactions WHERE status = 'pending'"), std::to_string(credited));
    EXPECT_EQ(w.Scalar("PRAGMA integrity_check"), "ok");

    fs::remove(*filler);
    ASSERT_EQ(w.billing->HandleCoinInsertAnonymous(1, 0, true), BillingEngine::CoinResult::kCredited);
    ++credited;
    ASSERT_TRUE(w.billing->ReleaseCoinslotEarlyForSlot(kA, 0));
    EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM transactions WHERE status = 'pending'"), "0");
    EXPECT_EQ(w.Scalar("SELECT SUM(amount_pesos) FROM transactions WHERE status IN ('completed', 'failed')"),
              std::to_string(credited) + ".0");
  });
}

}  // namespace
}  // namespace qv::test
