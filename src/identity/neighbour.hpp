// The device behind an IP address: its MAC from the kernel's neighbour table.
//
// MACFromIP answers from an RTM_GETNEIGH dump over a raw rtnetlink socket
// (the entry "ip neigh show IP" would print) and, when the table has no
// link-layer address for it, from /proc/net/arp, matching the address as a
// whole field. Only literal IPv4/IPv6 addresses are looked up (anything
// else is ""). No process is started; no state is kept between calls.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Canonical MAC (AA:BB:CC:DD:EE:FF) of ip, or "".
std::string MACFromIP(std::string_view ip);

namespace neighbour {
// The two sources, exposed for tests.
std::string FromNetlink(std::string_view ip);
// Looks ip up in text of the /proc/net/arp format.
std::string FromArpText(std::string_view text, std::string_view ip);
std::string FromArpFile(std::string_view ip, const std::string& path = "/proc/net/arp");
}  // namespace neighbour

}  // namespace qv
