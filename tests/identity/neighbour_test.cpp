// MAC look-up from the neighbour table: the arp-file fallback by table, and
// the netlink dump against real entries in a network namespace.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/exec.hpp"
#include "http/middleware.hpp"
#include "identity/neighbour.hpp"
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

// Slow by nature: a namespace of its own per test.
QV_SUITE_TIME_LIMIT(NetnsNeighbourTest, 20);

// A namespace of our own with a veth pair and static neighbour entries.
class NetnsNeighbourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<test::Netns>("qvneigh");
    ASSERT_TRUE(ns_->ok()) << ns_->name();
    const std::string& n = ns_->name();
    for (const test::Argv& a : std::vector<test::Argv>{
             {"-n", n, "link", "add", "qv0", "type", "veth", "peer", "name", "qv1"},
             {"-n", n, "link", "set", "qv0", "up"},
             {"-n", n, "link", "set", "qv1", "up"},
             {"-n", n, "addr", "add", "10.77.0.1/24", "dev", "qv0"},
             {"-n", n, "neigh", "add", "10.77.0.23", "lladdr", "aa:bb:cc:dd:ee:23", "dev", "qv0", "nud", "permanent"},
             {"-n", n, "neigh", "add", "10.77.0.230", "lladdr", "aa:bb:cc:dd:ee:30", "dev", "qv0", "nud", "permanent"},
             {"-n", n, "neigh", "add", "fd00::23", "lladdr", "aa:bb:cc:dd:ee:66", "dev", "qv0", "nud", "permanent"},
             {"-n", n, "neigh", "add", "10.77.0.99", "dev", "qv0", "nud", "failed"},
         }) {
      test::Argv cmd{"ip"};
      cmd.insert(cmd.end(), a.begin(), a.end());
      ASSERT_OK(test::RunHere(cmd));
    }
  }
  // Runs fn on a thread that has entered the namespace.
  void InNamespace(const std::function<void()>& fn) { ASSERT_OK(test::RunInNetns(ns_->name(), fn)); }

  std::unique_ptr<test::Netns> ns_;
};

TEST_F(NetnsNeighbourTest, NetlinkFindsTheKernelEntries) {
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

TEST_F(NetnsNeighbourTest, ClientIdentifyFindsTheDevice) {
  InNamespace([] {
    std::string mac, ip;
    Handler h = ClientIdentify(false)([&](Request& r) {
      mac = GetClientMAC(r);
      ip = GetClientIP(r);
      return Response::Empty(204);
    });
    Request direct;
    direct.remote_addr = "10.77.0.23:51000";
    h(direct);
    EXPECT_EQ(ip, "10.77.0.23");
    EXPECT_EQ(mac, "AA:BB:CC:DD:EE:23");
    Request proxied;
    proxied.remote_addr = "127.0.0.1:40000";
    proxied.headers.Add("X-Forwarded-For", "10.77.0.230");
    h(proxied);
    EXPECT_EQ(mac, "AA:BB:CC:DD:EE:30");
    Request unknown;
    unknown.remote_addr = "10.77.0.5:1";
    h(unknown);
    EXPECT_EQ(mac, "");
  });
}

}  // namespace
}  // namespace qv
