// Removal of one client's tracked connections from the kernel, over netlink.
//
// After a client is blocked, its established flows would still pass the
// forward chain's "ct state established,related accept"; deleting their
// tracking entries makes the next packet of each flow face the rules again.
// Each call opens its own netlink socket, dumps the whole table, deletes the
// flows in which the address appears on either side of either direction
// (so NATed flows, where it is only the reply destination, go too) and
// closes the socket. No command queue is involved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"

namespace qv {

// Parses ip (IPv4, IPv6, or IPv4-mapped IPv6 taken as IPv4). Returns the
// number of flows deleted. Errors: the parse error (nothing opened),
// "conntrack netlink dial: ...", "conntrack dump: ...". A failed deletion of
// one flow is logged at debug level and does not fail the call.
Result<int> FlushConntrackFor(std::string_view ip);
// The same for several addresses with one dump of the table (an address
// that does not parse fails the call before anything is opened).
Result<int> FlushConntrackFor(const std::vector<std::string>& ips);

}  // namespace qv
