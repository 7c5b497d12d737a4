// The network settings' input checks, shared with the setup wizard: the
// exact texts of every refusal, at the edges of each rule.
#include "admin/network_validators.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/config.hpp"

namespace qv {
namespace {

// "" for success, else the refusal's text (always kInvalid).
std::string Verdict(const Status& s) {
  // A passing check comes back as the empty string, so every case can compare one string whatever
  // the outcome.
  if (s.ok()) return "";
  // A refusal with another code still returns its message, but this expectation fails the test
  // where the case array is built.
  EXPECT_TRUE(s.Is(Code::kInvalid)) << s.message();
  return s.message();
}

TEST(NetworkValidators, SingleFieldChecks) {
  // Every interface refusal ends with this tail, after the field label and the quoted name; a
  // 15-character name passes and a 16th character is refused.
  const std::string kIfTail = " (must be alphanumeric/dash/underscore, max 15 chars)";
  struct Case {
    std::string got, want;
  };
  // Every Verdict call runs while this array is initialized, before the loop compares anything.
  // For SSIDs, printable ASCII punctuation passes, while control characters and bytes from 0x7F up
  // are refused.
  const Case cases[] = {
      {Verdict(ValidateNetworkInterface("", "WAN interface")), ""},
      {Verdict(ValidateNetworkInterface("eth0", "WAN interface")), ""},
      {Verdict(ValidateNetworkInterface("br-lan_2", "LAN interface")), ""},
      {Verdict(ValidateNetworkInterface("abcdefghijklmno", "WAN interface")), ""},  // 15
      {Verdict(ValidateNetworkInterface("abcdefghijklmnop", "WAN interface")),
       "WAN interface: invalid interface name \"abcdefghijklmnop\"" + kIfTail},  // 16
      {Verdict(ValidateNetworkInterface("eth0.10", "LAN interface")),
       "LAN interface: invalid interface name \"eth0.10\"" + kIfTail},
      {Verdict(ValidateNetworkInterface("eth0\n", "LAN interface")),
       "LAN interface: invalid interface name \"eth0\\n\"" + kIfTail},
      {Verdict(ValidateNetworkInterface("wan;reboot", "WAN interface")),
       "WAN interface: invalid interface name \"wan;reboot\"" + kIfTail},

      {Verdict(ValidateIP("", "LAN IP")), ""},
      {Verdict(ValidateIP("10.0.0.1", "LAN IP")), ""},
      {Verdict(ValidateIP("fe80::1", "DHCP start")), ""},
      {Verdict(ValidateIP("256.0.0.1", "LAN IP")), "LAN IP: invalid IP address \"256.0.0.1\""},
      {Verdict(ValidateIP("10.0.0.1/24", "DHCP end")), "DHCP end: invalid IP address \"10.0.0.1/24\""},
      {Verdict(ValidateIP(" 10.0.0.1", "WAN IP")), "WAN IP: invalid IP address \" 10.0.0.1\""},
      {Verdict(ValidateIP("10.0.0.1\"\\", "WAN IP")), "WAN IP: invalid IP address \"10.0.0.1\\\"\\\\\""},

      {Verdict(ValidateSSID("")), ""},
      {Verdict(ValidateSSID(std::string(32, 'a'))), ""},
      {Verdict(ValidateSSID("Piso WiFi ~!@#$%^&*()")), ""},
      {Verdict(ValidateSSID(std::string(33, 'a'))), "SSID must be at most 32 characters"},
      // Eleven three-byte characters: 11 characters, 33 bytes.
      {Verdict(ValidateSSID([] {
         std::string s;
         // 11 rounds of a three-byte sequence make 33 bytes. The answer is the length refusal, not
         // the character refusal, so the length is counted in bytes and checked before the
         // characters.
         for (int i = 0; i < 11; ++i) s += "\xE2\x82\xAC";
         return s;
       }())),
       "SSID must be at most 32 characters"},
      {Verdict(ValidateSSID("Caf\xC3\xA9")), "SSID contains non-printable or non-ASCII character"},
      {Verdict(ValidateSSID("bad\xFF")), "SSID contains non-printable or non-ASCII character"},
      {Verdict(ValidateSSID("tab\there")), "SSID contains non-printable or non-ASCII character"},
      {Verdict(ValidateSSID("line\nssid=evil")), "SSID contains non-printable or non-ASCII character"},
      {Verdict(ValidateSSID("del\x7F")), "SSID contains non-printable or non-ASCII character"},

      {Verdict(ValidateIPList("8.8.8.8", "WAN DNS")), ""},
      {Verdict(ValidateIPList("8.8.8.8, 1.1.1.1", "WAN DNS")), ""},
      {Verdict(ValidateIPList("8.8.8.8 2001:4860:4860::8888", "WAN DNS")), ""},
      {Verdict(ValidateIPList(" , ", "WAN DNS")), "WAN DNS: invalid IP address \" , \""},
      {Verdict(ValidateIPList("8.8.8.8\nnameserver 6.6.6.6", "WAN DNS")),
       "WAN DNS: invalid IP address \"8.8.8.8\\nnameserver 6.6.6.6\""},
      {Verdict(ValidateIPList("dns.google", "WAN DNS")), "WAN DNS: invalid IP address \"dns.google\""},

      {Verdict(ValidateScriptText("p@ss w0rd \"'$`", "PPPoE password")), ""},
      {Verdict(ValidateScriptText("pw\n* * other", "PPPoE password")),
       "PPPoE password must not contain control characters"},
      {Verdict(ValidateScriptText("user\r", "PPPoE username")), "PPPoE username must not contain control characters"},
  };
  // EXPECT_EQ keeps going after a mismatch, so one run reports every failing case; with no name in
  // Case, a failure is known by the two strings printed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The whole section in the network page's order: the first failing check
// wins, and every text the network script reads is checked whatever the
// WAN type.
TEST(NetworkValidators, WholeSectionFirstFailureWins) {
  // base passes every check with WAN type dhcp; each case edits one or two fields, so the verdict
  // shows which check fired.
  auto base = [] {
    NetworkConfig n;
    n.mode = "router";
    n.wan.interface = "eth0";
    n.wan.type = "dhcp";
    n.lan.interface = "br-lan";
    n.lan.ip = "10.0.0.1";
    n.lan.netmask = "255.255.255.0";
    n.lan.dhcpStart = "10.0.0.10";
    n.lan.dhcpEnd = "10.0.0.250";
    n.hotspot.ssid = "Piso WiFi";
    return n;
  };
  // edit changes a fresh copy of base, want is the expected refusal (empty to accept), and name
  // labels failures.
  struct Case {
    const char* name;
    std::function<void(NetworkConfig&)> edit;
    std::string want;
  };
  // Cases with two bad fields show precedence: the interface is checked before the IP, and the
  // VLAN before the SSID. Others show that empty fields and an empty WAN type pass, that the type
  // match is case-sensitive, that DHCP start and end are only parsed and not ordered, and that the
  // WAN netmask is checked under dhcp.
  const Case cases[] = {
      {"valid", [](NetworkConfig&) {}, ""},
      {"all empty", [](NetworkConfig& n) { n = NetworkConfig{}; }, ""},
      {"wan type in capitals", [](NetworkConfig& n) { n.wan.type = "DHCP"; },
       "invalid WAN type: must be dhcp, static, or pppoe"},
      {"empty type, empty pppoe user", [](NetworkConfig& n) { n.wan.type = ""; }, ""},
      {"pppoe without user",
       [](NetworkConfig& n) {
         // With a password but no username, the username rule answers first.
         n.wan.type = "pppoe";
         n.wan.pppoePass = "x";
       },
       "PPPoE WAN requires a username"},
      {"pppoe without password",
       [](NetworkConfig& n) {
         n.wan.type = "pppoe";
         n.wan.pppoeUser = "u";
       },
       "PPPoE WAN requires a password"},
      {"static without gateway",
       [](NetworkConfig& n) {
         // An IP without a gateway is refused as a pair, before any address check on the gateway,
         // which the next case reaches.
         n.wan.type = "static";
         n.wan.ip = "192.0.2.2";
       },
       "static WAN requires IP and gateway"},
      {"static bad gateway",
       [](NetworkConfig& n) {
         n.wan.type = "static";
         n.wan.ip = "192.0.2.2";
         n.wan.gateway = "gw";
       },
       "WAN gateway: invalid IP address \"gw\""},
      {"vlan 4094", [](NetworkConfig& n) { n.wan.vlan = 4094; }, ""},
      {"vlan 4095", [](NetworkConfig& n) { n.wan.vlan = 4095; }, "VLAN must be 0-4094"},
      {"vlan -1", [](NetworkConfig& n) { n.wan.vlan = -1; }, "VLAN must be 0-4094"},
      {"interface before ip",
       [](NetworkConfig& n) {
         n.lan.interface = "br.lan";
         n.lan.ip = "x";
       },
       "LAN interface: invalid interface name \"br.lan\" (must be alphanumeric/dash/underscore, max 15 chars)"},
      {"dhcp range only parsed",
       [](NetworkConfig& n) {
         // The start lies above the end, yet the pair passes.
         n.lan.dhcpStart = "10.9.9.250";
         n.lan.dhcpEnd = "10.0.0.1";
       },
       ""},
      {"ssid after vlan",
       [](NetworkConfig& n) {
         // 5000 is past 4094 and the 40-byte SSID is too long; only the VLAN refusal comes back.
         n.wan.vlan = 5000;
         n.hotspot.ssid = std::string(40, 'x');
       },
       "VLAN must be 0-4094"},
      {"ssid", [](NetworkConfig& n) { n.hotspot.ssid = "Caf\xC3\xA9"; },
       "SSID contains non-printable or non-ASCII character"},
      {"dhcp wan with a netmask line", [](NetworkConfig& n) { n.wan.netmask = "255.0.0.0\nup reboot"; },
       "WAN netmask: invalid IP address \"255.0.0.0\\nup reboot\""},
      {"dns list", [](NetworkConfig& n) { n.wan.dns = "1.1.1.1,8.8.8.8"; }, ""},
      {"dns with a name", [](NetworkConfig& n) { n.wan.dns = "1.1.1.1 evil"; },
       "WAN DNS: invalid IP address \"1.1.1.1 evil\""},
      {"lan netmask", [](NetworkConfig& n) { n.lan.netmask = "24"; }, "LAN netmask: invalid IP address \"24\""},
      {"pppoe password with a newline",
       [](NetworkConfig& n) {
         n.wan.type = "pppoe";
         n.wan.pppoeUser = "u";
         n.wan.pppoePass = "pw\nother * pw2";
       },
       "PPPoE password must not contain control characters"},
      {"hotspot password with a newline", [](NetworkConfig& n) { n.hotspot.password = "12345678\nwpa=0"; },
       "hotspot password must not contain control characters"},
      {"mode with a newline", [](NetworkConfig& n) { n.mode = "router\n"; },
       "network mode must not contain control characters"},
  };
  // Every case starts from a new base(), so no edit carries over.
  for (const Case& c : cases) {
    NetworkConfig n = base();
    c.edit(n);
    // The case name is streamed so a failure says which case broke.
    EXPECT_EQ(Verdict(ValidateNetworkConfig(n)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv
