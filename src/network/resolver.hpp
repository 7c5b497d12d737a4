// Host names to addresses, with a time limit.
//
// The operating system's resolver (getaddrinfo) cannot be cancelled and may
// take as long as its configuration says (time-outs times attempts times
// servers). TimedResolver runs each look-up on a thread of its own and waits
// for it at most `timeout`: a look-up that is still running then is left to
// finish by itself and its answer is dropped. At most `max_pending` such
// left-over look-ups exist at a time; further names are refused at once
// (Code::kUnavailable) until one ends, so a dead DNS server can never pile
// up threads. No lock of the caller is needed or taken.
//
// Errors: "resolve <name>: invalid host name" (kInvalid, nothing looked up),
// "resolve <name>: timed out after <ms> ms" and "resolve <name>: too many
// look-ups pending" (kUnavailable), "resolve <name>: <gai_strerror text>".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"

namespace qv {

// The addresses of a host name in the resolver's order (IPv4 and IPv6,
// written as inet_ntop writes them, without repeats); an error or an empty
// list when there are none.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// A host name as DNS names are written (labels of letters, digits, '-' and
// '_' joined by '.', each 1-63 characters and neither starting nor ending
// with '-', at most 253 in all, one final '.'
// allowed) or an IPv4 or IPv6 address literal. Nothing else reaches a
// resolver.
bool IsHostName(std::string_view name);

// The blocking look-up (getaddrinfo, any address family).
Result<std::vector<std::string>> LookupHost(const std::string& host);

// `lookup` on a thread per call, waited for at most `timeout`.
HostResolver TimedResolver(HostResolver lookup, std::chrono::milliseconds timeout, int max_pending);

// TimedResolver(LookupHost, 5 s, 4): what the program uses.
HostResolver SystemResolver();

}  // namespace qv
