// The DHCP server's lease file (dnsmasq's format), read as the source of
// which address each hotspot client holds now: one lease a line,
// "<expiry> <mac> <ip> <hostname> <client-id>", expiry in seconds since the
// epoch (0: never expires), hostname and client-id "*" when unknown. The
// file also holds DHCPv6 lines (a "duid ..." line, then leases whose second
// field is an IAID and third an IPv6 address); those and any line that is
// not a well-formed IPv4 lease are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"

namespace qv {

// Where the DHCP servers this program runs beside keep their leases, tried
// in order (OpenWrt's, then dnsmasq's two usual places).
inline const std::vector<std::string> kDhcpLeaseFiles = {"/tmp/dhcp.leases", "/var/lib/misc/dnsmasq.leases",
                                                         "/tmp/dnsmasq.leases"};

struct DhcpLease {
  int64_t expiry = 0;  // seconds since the epoch; 0: never
  std::string mac;     // lower case, ":"-separated
  std::string ip;      // dotted IPv4, as inet_ntop prints it
  std::string hostname;
};

// The IPv4 leases of a lease file's text, in file order; garbage lines are
// skipped.
std::vector<DhcpLease> ParseDhcpLeases(std::string_view text);

// The leases of the first of `files` that can be opened; kNotFound when
// none can (no DHCP server writes one here).
Result<std::vector<DhcpLease>> ReadDhcpLeases(const std::vector<std::string>& files);

}  // namespace qv
