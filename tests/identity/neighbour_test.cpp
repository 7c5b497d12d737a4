// MAC look-up from the neighbour table: the arp-file fallback by table, the
// netlink dump against real entries in a network namespace, and the cache
// that follows the kernel's notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "core/exec.hpp"
#include "identity/neighbour.hpp"
#include "support/neighbour_netns.hpp"
#include "support/netns.hpp"
#include "support/status_matchers.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

const char kArp[] =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "10.0.0.10        0x1         0x2         aa:bb:cc:dd:ee:10     *        br-lan\n"
    "10.0.0.1         0x1         0x2         aa:bb:cc:dd:ee:01     *        br-lan\n"
    "10.0.0.30        0x1         0x0         00:00:00:00:00:00     *        br-lan\n"
    "10.0.0.31        0x1         0x6         11-22-33-44-55-66     *        br-lan\n";

TEST(NeighbourArp, WholeFieldMatchOnly) {
  struct Case {
    std::string ip, want;
  } cases[] = {
      {"10.0.0.1", "AA:BB:CC:DD:EE:01"},  // never the 10.0.0.10 line
      {"10.0.0.10", "AA:BB:CC:DD:EE:10"},
      {"10.0.0.30", ""},  // incomplete entry
      {"10.0.0.31", "11:22:33:44:55:66"},
      {"10.0.0.2", ""},
      {"10.0.0", ""},  // not an address
      {"0x1", ""},
      {"br-lan", ""},
      {"-n", ""},
      {"", ""},
      {"10.0.0.1 ", ""},
      {"::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(neighbour::FromArpText(kArp, c.ip), c.want) << "[" << c.ip << "]";
}

TEST(NeighbourLookup, RefusesAnythingButLiterals) {
  for (const char* text : {"", "localhost", "10.0.0.1; reboot", "-h", "10.0.0.1/24", "fe80::1%eth0", "1.2.3.4.5"})
    EXPECT_EQ(MACFromIP(text), "") << text;
}

// Polls cond until it holds, at most limit.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A stand-in for the kernel look-up: 198.51.100.N has a MAC ending in N.
std::atomic<int> fake_calls{0};
std::string FakeDirect(std::string_view ip) {
  fake_calls.fetch_add(1);
  constexpr std::string_view kPrefix = "198.51.100.";
  if (ip.substr(0, kPrefix.size()) != kPrefix) return "";
  int n = std::stoi(std::string(ip.substr(kPrefix.size())));
  if (n >= 200) return "";  // .200 and up: not in the table
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02X", n);
  return mac;
}

TEST(NeighbourCache, BoundedAndStillRight) {
  NeighbourCache::Options o;
  o.capacity = 16;
  o.direct = FakeDirect;
  NeighbourCache cache(o);
  // Whatever this machine's table holds, the cache stays within its cap.
  ASSERT_TRUE(Eventually([&] { return cache.Synced(); }, test::Scaled(std::chrono::seconds(5))));
  for (int round = 0; round < 3; ++round) {
    for (int n = 1; n < 100; ++n) {
      std::string ip = "198.51.100." + std::to_string(n);
      ASSERT_EQ(cache.MACOf(ip), FakeDirect(ip)) << ip;
      ASSERT_LE(cache.GetStats().entries, 16u);
    }
  }
  for (const char* text : {"", "localhost", "10.0.0.1; reboot", "-h", "10.0.0.1/24", "fe80::1%eth0"})
    EXPECT_EQ(cache.MACOf(text), "") << text;
}

TEST(NeighbourCache, AbsenceIsRememberedBriefly) {
  NeighbourCache::Options o;
  o.direct = FakeDirect;
  o.negative_ttl = std::chrono::hours(1);
  NeighbourCache cache(o);
  ASSERT_TRUE(Eventually([&] { return cache.Synced(); }, test::Scaled(std::chrono::seconds(5))));
  auto ask = [&] {
    EXPECT_EQ(cache.MACOf("198.51.100.201"), "");
    EXPECT_EQ(cache.MACOf("198.51.100.7"), "02:00:00:00:00:07");
  };
  // A direct answer is kept unless a notification came in meanwhile (this
  // machine's own table may be changing): ask until both are held.
  ASSERT_TRUE(Eventually(
      [&] {
        int before = fake_calls.load();
        ask();
        return fake_calls.load() == before;
      },
      test::Scaled(std::chrono::seconds(2))));
  int before = fake_calls.load();
  for (int i = 0; i < 100; ++i) ask();
  EXPECT_EQ(fake_calls.load(), before);  // both answered from memory
  o.negative_ttl = std::chrono::milliseconds(0);
  NeighbourCache forgetful(o);
  before = fake_calls.load();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(forgetful.MACOf("198.51.100.201"), "");
  EXPECT_EQ(fake_calls.load() - before, 3);
}

// Slow by nature: a namespace of its own per test.
QV_SUITE_TIME_LIMIT(NeighbourNetns, 20);

using test::NeighbourNetns;

TEST_F(NeighbourNetns, NetlinkFindsTheKernelEntries) {
  InNamespace([] {
    EXPECT_EQ(neighbour::FromNetlink("10.77.0.23"), "AA:BB:CC:DD:EE:23");
    EXPECT_EQ(neighbour::FromNetlink("10.77.0.230"), "AA:BB:CC:DD:EE:30");
    EXPECT_EQ(neighbour::FromNetlink("fd00::23"), "AA:BB:CC:DD:EE:66");
    EXPECT_EQ(neighbour::FromNetlink("fd00:0:0::23"), "AA:BB:CC:DD:EE:66");  // any spelling of the address
    EXPECT_EQ(neighbour::FromNetlink("10.77.0.99"), "");                     // failed entry: no address
    EXPECT_EQ(neighbour::FromNetlink("10.77.0.2"), "");
    EXPECT_EQ(MACFromIP("10.77.0.23"), "AA:BB:CC:DD:EE:23");
    // The arp file of this namespace says the same.
    EXPECT_EQ(neighbour::FromArpFile("10.77.0.23", "/proc/thread-self/net/arp"), "AA:BB:CC:DD:EE:23");
    EXPECT_EQ(neighbour::FromArpFile("10.77.0.2", "/proc/thread-self/net/arp"), "");
  });
}

TEST_F(NeighbourNetns, CacheAnswersAsTheTableWithoutLookUps) {
  InNamespace([] {
    NeighbourCache cache;
    ASSERT_TRUE(Eventually([&] { return cache.Synced(); }, test::Scaled(std::chrono::seconds(1))));
    const char* addresses[] = {"10.77.0.23", "10.77.0.230", "fd00::23", "fd00:0:0::23", "10.77.0.99", "10.77.0.2"};
    for (const char* ip : addresses) EXPECT_EQ(cache.MACOf(ip), MACFromIP(ip)) << ip;
    // Known devices come from memory: asked again, no direct look-up at all.
    uint64_t direct = cache.GetStats().direct;
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(cache.MACOf("10.77.0.23"), "AA:BB:CC:DD:EE:23");
      EXPECT_EQ(cache.MACOf("fd00::23"), "AA:BB:CC:DD:EE:66");
      EXPECT_EQ(cache.MACOf("10.77.0.2"), "");  // absent, remembered for a moment
    }
    EXPECT_EQ(cache.GetStats().direct, direct);
    EXPECT_EQ(cache.Cached("10.77.0.230"), "AA:BB:CC:DD:EE:30");  // from the initial dump
  });
}

TEST_F(NeighbourNetns, CacheFollowsTheKernel) {
  const std::string n = ns_->name();
  auto seen = [](NeighbourCache& cache, const char* ip, const std::string& want) {
    return Eventually([&] { return cache.Cached(ip) == want; }, test::Scaled(std::chrono::seconds(1)));
  };
  InNamespace([&] {
    NeighbourCache cache;
    ASSERT_TRUE(Eventually([&] { return cache.Synced(); }, test::Scaled(std::chrono::seconds(1))));
    ASSERT_EQ(cache.MACOf("10.77.0.40"), "");  // a device not there yet, absence remembered
    // A new device: the notification puts it in memory, replacing the absence.
    QV_IP("-n", n, "neigh", "add", "10.77.0.40", "lladdr", "aa:bb:cc:dd:ee:40", "dev", "qv0", "nud", "reachable");
    EXPECT_TRUE(seen(cache, "10.77.0.40", "AA:BB:CC:DD:EE:40"));
    EXPECT_EQ(cache.MACOf("10.77.0.40"), "AA:BB:CC:DD:EE:40");
    // The address moves to another device.
    QV_IP("-n", n, "neigh", "replace", "10.77.0.40", "lladdr", "aa:bb:cc:dd:ee:41", "dev", "qv0", "nud", "reachable");
    EXPECT_TRUE(seen(cache, "10.77.0.40", "AA:BB:CC:DD:EE:41"));
    QV_IP("-n", n, "neigh", "replace", "fd00::23", "lladdr", "aa:bb:cc:dd:ee:67", "dev", "qv0", "nud", "permanent");
    EXPECT_TRUE(seen(cache, "fd00::23", "AA:BB:CC:DD:EE:67"));
    // Removed, and a failed entry: no address any more.
    QV_IP("-n", n, "neigh", "del", "10.77.0.40", "dev", "qv0");
    EXPECT_TRUE(seen(cache, "10.77.0.40", ""));
    EXPECT_EQ(cache.MACOf("10.77.0.40"), "");
    QV_IP("-n", n, "neigh", "replace", "10.77.0.23", "dev", "qv0", "nud", "failed");
    EXPECT_TRUE(seen(cache, "10.77.0.23", ""));
    EXPECT_EQ(cache.MACOf("10.77.0.23"), MACFromIP("10.77.0.23"));
    EXPECT_EQ(cache.MACOf("10.77.0.230"), "AA:BB:CC:DD:EE:30");  // the others untouched
  });
}

}  // namespace
}  // namespace qv
