// The DHCP lease file reader: dnsmasq's lines as it writes them, and the
// garbage a torn or foreign file can hold, which must never yield a lease.
#include <gtest/gtest.h>

#include <fstream>

#include "network/dhcp_leases.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

// Each case is one line of a lease file, parsed on its own, and yields either exactly one lease
// with the listed fields or none at all. A "*" hostname becomes empty, MACs are lower-cased, an
// expiry of 0 is accepted, and a line of three fields still yields a lease. Lines of DHCPv6 kind,
// a duid line or a lease with no MAC and an IPv6 address, yield none.
TEST(DhcpLeases, ParsesEachLineOfTheFile) {
  struct Case {
    const char* name;
    std::string line;
    bool lease;
    // The fields from expiry on are read only when lease is true, so refused cases leave them at
    // their defaults.
    int64_t expiry = 0;
    std::string mac, ip, hostname;
  } cases[] = {
      {"a lease", "1765987200 aa:bb:cc:dd:ee:01 10.0.0.9 phone 01:aa:bb:cc:dd:ee:01", true, 1765987200,
       "aa:bb:cc:dd:ee:01", "10.0.0.9", "phone"},
      {"unknown name and client id", "1765987200 aa:bb:cc:dd:ee:02 10.0.0.10 * *", true, 1765987200,
       "aa:bb:cc:dd:ee:02", "10.0.0.10", ""},
      {"upper-case MAC", "1765987200 AA:BB:CC:DD:EE:03 10.0.0.11 tab *", true, 1765987200, "aa:bb:cc:dd:ee:03",
       "10.0.0.11", "tab"},
      {"never expires", "0 aa:bb:cc:dd:ee:04 10.0.0.12 * *", true, 0, "aa:bb:cc:dd:ee:04", "10.0.0.12", ""},
      {"three fields only", "1765987200 aa:bb:cc:dd:ee:05 10.0.0.13", true, 1765987200, "aa:bb:cc:dd:ee:05",
       "10.0.0.13", ""},
      {"DHCPv6 server id", "duid 00:01:00:01:2c:5e:1a:2b:aa:bb:cc:dd:ee:ff", false, 0, "", "", ""},
      {"DHCPv6 lease", "1765987200 1234567 fd00::9 phone 00:01:00:01:2c:5e", false, 0, "", "", ""},
      {"empty", "", false, 0, "", "", ""},
      {"two fields", "1765987200 aa:bb:cc:dd:ee:06", false, 0, "", "", ""},
      {"expiry not a number", "soon aa:bb:cc:dd:ee:07 10.0.0.14 * *", false, 0, "", "", ""},
      {"negative expiry", "-5 aa:bb:cc:dd:ee:08 10.0.0.15 * *", false, 0, "", "", ""},
      {"expiry out of range", "99999999999999999999 aa:bb:cc:dd:ee:09 10.0.0.16 * *", false, 0, "", "", ""},
      {"short MAC", "1765987200 aa:bb:cc:dd:ee 10.0.0.17 * *", false, 0, "", "", ""},
      {"MAC with a bad digit", "1765987200 aa:bb:cc:dd:ee:0g 10.0.0.18 * *", false, 0, "", "", ""},
      {"address out of range", "1765987200 aa:bb:cc:dd:ee:0a 10.0.0.256 * *", false, 0, "", "", ""},
      {"address with three parts", "1765987200 aa:bb:cc:dd:ee:0b 10.0.9 * *", false, 0, "", "", ""},
      {"fields swapped", "1765987200 10.0.0.19 aa:bb:cc:dd:ee:0c * *", false, 0, "", "", ""},
      {"binary", std::string("\x01\xff\x00 \x80", 5), false, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    // The newline is appended so each case is parsed as a whole line of a file.
    auto got = ParseDhcpLeases(c.line + "\n");
    ASSERT_EQ(got.size(), c.lease ? 1u : 0u) << c.name;
    // A refused line has no fields to compare; the size check above already showed it produced
    // nothing.
    if (!c.lease) continue;
    EXPECT_EQ(got[0].expiry, c.expiry) << c.name;
    EXPECT_EQ(got[0].mac, c.mac) << c.name;
    EXPECT_EQ(got[0].ip, c.ip) << c.name;
    EXPECT_EQ(got[0].hostname, c.hostname) << c.name;
  }
  // One file: the good lines in order around the bad ones, a last line
  // without its newline included.
  auto all =
      ParseDhcpLeases("duid 00:01\n1 aa:bb:cc:dd:ee:01 10.0.0.2 a *\ngarbage\r\n\n2 aa:bb:cc:dd:ee:02 10.0.0.3 b *");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ip, "10.0.0.2");
  EXPECT_EQ(all[1].ip, "10.0.0.3");
}

// Paths are tried in the order given. When none opens, a missing file or an empty list, the result
// is kNotFound, and for a single path the message names it.
TEST(DhcpLeases, ReadsTheFirstFileThatOpens) {
  test::TempDir dir;
  const std::string missing = dir.str() + "/missing.leases", present = dir.str() + "/dnsmasq.leases";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read.
  std::ofstream(present) << "0 aa:bb:cc:dd:ee:01 10.0.0.9 * *\n";
  auto got = ReadDhcpLeases({missing, present});
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ip, "10.0.0.9");
  auto none = ReadDhcpLeases({missing});
  EXPECT_EQ(none.status().code(), Code::kNotFound);
  EXPECT_NE(none.status().message().find(missing), std::string::npos);
  EXPECT_EQ(ReadDhcpLeases({}).status().code(), Code::kNotFound);
}

}  // namespace
}  // namespace qv
