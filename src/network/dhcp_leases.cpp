// Reading the DHCP server's lease file (see dhcp_leases.hpp).
#include "network/dhcp_leases.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "network/net_values.hpp"

namespace qv {

std::vector<DhcpLease> ParseDhcpLeases(std::string_view text) {
  std::vector<DhcpLease> out;
  for (const auto& line : Lines(text)) {
    std::vector<std::string> f = Fields(line);
    // Lines with fewer than three fields, such as the DHCPv6 "duid ..." line, are skipped.
    if (f.size() < 3) continue;
    auto expiry = ParseInt64(f[0]);
    // An expiry that is not a number, or is negative, rejects the line.
    if (!expiry || *expiry < 0) continue;
    auto mac = net::CanonicalMAC(f[1]);  // the DHCPv6 lines carry an IAID here
    auto ip = net::CanonicalIPv4(f[2]);
    // DHCPv6 leases fail here, because an IAID is not a MAC and an IPv6 address is not IPv4.
    if (!mac || !ip) continue;
    DhcpLease l;
    l.expiry = *expiry;
    l.mac = *mac;
    l.ip = *ip;
    // A hostname of "*" is left empty.
    if (f.size() > 3 && f[3] != "*") l.hostname = f[3];
    out.push_back(std::move(l));
  }
  return out;
}

Result<std::vector<DhcpLease>> ReadDhcpLeases(const std::vector<std::string>& files) {
  std::string err = "no lease file configured";
  // The first file that opens wins, even if it is empty, and the later files are not tried. err
  // holds the last open failure; with an empty list it keeps its starting text.
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      err = "open " + path + ": " + strerror(errno);
      continue;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ParseDhcpLeases(ss.str());
  }
  return Status::NotFound("read dhcp leases: " + err);
}

}  // namespace qv
