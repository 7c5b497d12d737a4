// NetworkManager: the status answer from files, commands and interface
// facts; the facts themselves read from a real namespace.
#include "network/network_manager.hpp"

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "store/config.hpp"
#include "support/fake_runner.hpp"
#include "support/netns.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using test::FakeRunner;
using test::TempDir;

// Neither lease file exists until a test writes it. The qvnone names are expected to find no
// interface, so their facts come out empty and down. The PPPoE candidates are tried in order, with
// "lo" second.
struct Fixture {
  TempDir dir;
  Config cfg;
  FakeRunner run;
  NetworkPaths paths;
  Fixture() {
    paths.lease_files = {(dir / "a.leases").string(), (dir / "b.leases").string()};
    paths.hostapd_conf = (dir / "hostapd.conf").string();
    paths.setup_script = (dir / "setup.sh").string();
    paths.pppoe_interfaces = {"qvnone-pppoe", "lo"};
    cfg.network.mode = "bridge";
    cfg.network.lan.interface = "qvnone0";
    cfg.network.wan.interface = "qvnone1";
    cfg.network.hotspot.ssid = "Configured";
  }
};

// Lines that are blank or whitespace only are not leases. Only lines beginning with "Station"
// count as stations, so " Station x" is skipped. Neighbours are counted by distinct link-layer
// address, and lines with no address after lladdr are ignored. That leaves 01 and 02, giving 2.
TEST(NetworkParsers, CountLeasesStationsAndDistinctNeighbours) {
  EXPECT_EQ(NetworkManager::CountLeaseLines(""), 0);
  EXPECT_EQ(NetworkManager::CountLeaseLines("\n\n  \n"), 0);
  EXPECT_EQ(NetworkManager::CountLeaseLines("1 aa 10.0.0.5 a *\n\n  \n2 bb 10.0.0.6 b *\n"), 2);
  EXPECT_EQ(NetworkManager::CountStations("Station aa:bb (on wlan0)\n\tinactive time: 1\nStation cc:dd\n Station x\n"),
            2);
  const std::string neigh =
      "10.0.0.5 lladdr 02:51:00:00:00:01 REACHABLE\n"
      "10.0.0.6 lladdr 02:51:00:00:00:01 STALE\n"  // same device, two addresses
      "10.0.0.7 FAILED\n"                          // no link-layer address
      "10.0.0.8 lladdr 02:51:00:00:00:02 DELAY\n"
      "10.0.0.9 lladdr\n";
  EXPECT_EQ(NetworkManager::CountUniqueLladdr(neigh), 2);
}

// In bridge mode the configured SSID is used. Otherwise the ssid= line of the access point file is
// returned verbatim, spaces and empty value included. The configured name is used only when that
// line is absent.
TEST(NetworkSSID, BridgeModeUsesTheConfigurationOtherwiseTheAccessPointFile) {
  Fixture f;
  f.dir.Write("hostapd.conf", "interface=wlan0\nssid=FromFile\nchannel=6\n");
  NetworkManager nm(f.cfg, f.paths, f.run);
  EXPECT_EQ(nm.GetSSID(), "Configured");
  f.cfg.network.mode = "router";
  EXPECT_EQ(nm.GetSSID(), "FromFile");
  f.dir.Write("hostapd.conf", "ssid=\n");
  EXPECT_EQ(nm.GetSSID(), "");  // an empty value is a value
  f.dir.Write("hostapd.conf", "ssid=  Spaced \n");
  EXPECT_EQ(nm.GetSSID(), "  Spaced ");
  f.dir.Write("hostapd.conf", "channel=1\n");
  EXPECT_EQ(nm.GetSSID(), "Configured");
}

// With no lease file the count fails with a "read dhcp leases: " prefix. Once a.leases exists it
// is read instead of b.leases. In router mode the "Station" lines of the LAN interface's iw dump
// are counted, and iw's failure gets its own prefix.
TEST(NetworkClients, LeasesInBridgeModeStationsOtherwise) {
  Fixture f;
  NetworkManager nm(f.cfg, f.paths, f.run);
  auto none = nm.GetConnectedClients();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message().rfind("read dhcp leases: ", 0), 0u);
  f.dir.Write("b.leases", "1 aa 10.0.0.5 a *\n2 bb 10.0.0.6 b *\n");
  EXPECT_EQ(*nm.GetConnectedClients(), 2);
  f.dir.Write("a.leases", "1 aa 10.0.0.5 a *\n");  // the first readable file wins
  EXPECT_EQ(*nm.GetConnectedClients(), 1);

  f.cfg.network.mode = "router";
  f.run.ReplyWhenContains("iw dev qvnone0 station dump", "Station aa\nStation bb\nStation cc\n");
  EXPECT_EQ(*nm.GetConnectedClients(), 3);
  f.run.FailWhenContains("iw dev", "command failed: No such device (-19)");
  auto err = nm.GetConnectedClients();
  EXPECT_EQ(err.status().message().rfind("iw station dump: ", 0), 0u);
}

// Failed neighbour listing and unreadable leases still give an ok status. The count error names
// the last lease file tried, and the serialized keys keep a fixed order.
TEST(NetworkStatusAnswer, NeverFailsAndKeepsItsKeyOrder) {
  Fixture f;
  f.cfg.network.wan.gateway = "198.18.0.2";
  f.cfg.network.wan.dns = "8.8.8.8";
  f.cfg.network.wan.type = "dhcp";
  f.cfg.network.wan.vlan = 7;
  f.run.FailWhenContains("ip neigh");
  NetworkManager nm(f.cfg, f.paths, f.run);
  auto st = nm.GetStatus();
  ASSERT_OK(st);
  EXPECT_EQ(jsontext::Write(st->ToJson(), -1),
            "{\"mode\":\"bridge\",\"lan\":{\"interface\":\"qvnone0\",\"ip\":\"\",\"mac\":\"\",\"status\":\"down\"},"
            "\"wan\":{\"interface\":\"qvnone1\",\"ip\":\"\",\"gateway\":\"198.18.0.2\",\"dns\":\"8.8.8.8\","
            "\"type\":\"dhcp\",\"pppoeUp\":false,\"vlan\":7},\"clientCount\":0,"
            "\"clientCountError\":\"The connected clients could not be counted (read dhcp leases: open " +
                f.paths.lease_files.back() +
                ": No such file or directory).\",\"uniqueMacCount\":0,\"ssid\":\"Configured\"}");
  // Counted: the count and no error key, even when the count is 0.
  f.dir.Write("a.leases", "");
  // An empty lease file is a successful count of 0, so clientCountError is empty and left out of
  // the JSON.
  auto counted = nm.GetStatus();
  EXPECT_EQ(counted->clientCountError, "");
  EXPECT_FALSE(counted->ToJson().contains("clientCountError"));
  EXPECT_EQ(counted->ToJson()["clientCount"], 0);
}

// The first candidate is absent, so "lo" is chosen as the WAN interface with its address. Both
// neighbour lines share one link-layer address, giving 1.
TEST(NetworkStatusAnswer, PppoeTakesTheFirstInterfaceThatIsUp) {
  Fixture f;
  f.cfg.network.wan.type = "pppoe";
  f.run.ReplyWhenContains("ip neigh show dev qvnone0",
                          "10.0.0.5 lladdr 02:51:00:00:00:01 REACHABLE\n10.0.0.6 lladdr 02:51:00:00:00:01 STALE\n");
  NetworkManager nm(f.cfg, f.paths, f.run);
  auto st = nm.GetStatus();
  ASSERT_OK(st);
  // "lo" stands in for "ppp0": up, with an address.
  EXPECT_TRUE(st->wan.pppoeUp);
  EXPECT_EQ(st->wan.interface, "lo");
  EXPECT_EQ(st->wan.ip, "127.0.0.1");
  EXPECT_EQ(st->uniqueMacCount, 1);

  // When no candidate is up, pppoeUp is false and the WAN interface falls back to the configured
  // one.
  f.paths.pppoe_interfaces = {"qvnone-pppoe", "qvnone-ppp0"};
  NetworkManager nm2(f.cfg, f.paths, f.run);
  auto st2 = nm2.GetStatus();
  EXPECT_FALSE(st2->wan.pppoeUp);
  EXPECT_EQ(st2->wan.interface, "qvnone1");
}

// On success the setup script path runs as the whole command. On failure its output is wrapped
// into the error after the prefix.
TEST(NetworkApply, RunsTheScriptAndReportsItsOutputOnFailure) {
  Fixture f;
  NetworkManager ok_nm(f.cfg, f.paths, f.run);
  EXPECT_OK(ok_nm.ApplyNetworkConfig());
  EXPECT_EQ(f.run.Lines().back(), f.paths.setup_script);

  f.run.FailWhenContains("setup.sh", "uci: entry not found");
  Status s = ok_nm.ApplyNetworkConfig();
  EXPECT_EQ(s.message().rfind("network setup failed: ", 0), 0u) << s.message();
  EXPECT_NE(s.message().find("(output: uci: entry not found)"), std::string::npos) << s.message();
}

// Slow by nature: a fresh test bed per test.
QV_SUITE_TIME_LIMIT(NetworkNetns, 20);

// Runs against a real namespace test bed with two clients. The LAN address is read with cat
// outside the namespace callback, for comparison afterwards.
TEST(NetworkNetns, ReadsTheFactsOfTheGatewaysInterfaces) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  test::Testbed bed("qvnm", 2);
  ASSERT_OK(bed);
  auto mac = test::RunInNs(bed.gw(), {"cat", "/sys/class/net/br-lan/address"});
  Config cfg;
  cfg.network.mode = "router";
  cfg.network.lan.interface = test::Testbed::kLanIf;
  cfg.network.wan.interface = test::Testbed::kWanIf;
  NetworkPaths paths;
  paths.hostapd_conf = "/nonexistent/hostapd.conf";
  FakeRunner iw;  // no Wi-Fi here: the station list comes from the fake
  iw.ReplyWhenContains("station dump", "Station 02:51:00:00:00:01 (on br-lan)\n");
  NetworkStatus st;
  Status s = test::RunInNetns(bed.gw(), [&] {
    InterfaceFacts missing = ReadInterface("qvnone0");
    EXPECT_FALSE(missing.exists);
    // wan0 is taken down to show that ReadInterface reports existence and address apart from the
    // up flag. It is brought back up before the status is read.
    ASSERT_OK(test::RunHere({"ip", "link", "set", "wan0", "down"}));
    InterfaceFacts wan = ReadInterface("wan0");
    EXPECT_TRUE(wan.exists);
    EXPECT_FALSE(wan.up);
    EXPECT_EQ(wan.ipv4, "198.18.0.1");
    ASSERT_OK(test::RunHere({"ip", "link", "set", "wan0", "up"}));
    // Real neighbour listing through a real runner; the clients pinged at bed start.
    NetworkManager nm(cfg, paths, UnlimitedRunner());
    auto real = nm.GetStatus();
    ASSERT_OK(real);
    st = *real;
  });
  ASSERT_OK(s);
  EXPECT_EQ(st.lan.ip, "10.0.0.1");
  EXPECT_EQ(st.lan.status, "up");
  ASSERT_OK(mac);
  // cat's output keeps the trailing newline that the status MAC lacks.
  EXPECT_EQ(st.lan.mac + "\n", *mac);
  EXPECT_EQ(st.wan.ip, "198.18.0.1");
  // The two clients pinged at bed start are the distinct neighbours counted here.
  EXPECT_EQ(st.uniqueMacCount, 2);
  EXPECT_EQ(st.ssid, "");  // no file, nothing configured
}

}  // namespace
}  // namespace qv
