// What the session table needs of the firewall and of the traffic shaping.
//
// FirewallManager and BandwidthManager implement these; the session manager
// and the billing engine depend only on them, so their tests use recording
// fakes. Batch calls exist for the boot reload and the reconciliation, where
// a few hundred clients are applied at once: they reach the same end state as
// calling the single operation for each client, and report which clients
// failed (the caller then falls back to one by one).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/status.hpp"

namespace qv {

struct ClientAddr {
  std::string mac;  // any case; the firewall stores lower case
  std::string ip;   // may be empty
};

struct ShapedClient {
  std::string mac;
  std::string ip;
  int32_t up_kbps = 0;    // < 1: the default rate
  int32_t down_kbps = 0;  // < 1: the default rate
};

// An allow that could not be carried out by its deadline (the firewall's
// queue that busy): nothing of it was done, the caller may try again.
inline constexpr Reason kFirewallBusy{Code::kUnavailable, "firewall busy"};

class ClientFirewall {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~ClientFirewall() = default;
  virtual Status AllowClient(const std::string& mac, const std::string& ip) = 0;
  // AllowClient for a caller that must answer in time (a purchase): when the
  // allow cannot start by `deadline`, nothing is done and the answer is
  // kFirewallBusy. A firewall without a queue allows at once.
  virtual Status AllowClientBy(const std::string& mac, const std::string& ip, Deadline deadline) {
    (void)deadline;
    return AllowClient(mac, ip);
  }
  virtual Status BlockClient(const std::string& mac, const std::string& ip) = 0;
  virtual Result<std::set<std::string>> ListAllowedMACs() = 0;  // lower case
  // The addresses allowed together with a client's MAC.
  virtual Result<std::set<std::string>> ListAllowedIPs() = 0;
  virtual Status AddDataCounter(const std::string& ip) = 0;
  virtual Result<int64_t> GetDataUsage(const std::string& ip) = 0;
  virtual Status RemoveDataCounter(const std::string& ip) = 0;
  virtual Status FlushConntrack(const std::string& ip) = 0;
  // Takes ip out of the allowed addresses alone (with whichever MAC it was
  // allowed), leaving every MAC as it is (an ended session's old address
  // while its MAC has a newer session). An address that is not allowed is
  // not an error.
  virtual Status DisallowIP(const std::string& ip) = 0;

  // The allowed pairs of MAC and address. A firewall that keeps addresses
  // without their MACs lists each address with an empty MAC.
  virtual Result<std::vector<ClientAddr>> ListAllowedClients() {
    auto ips = ListAllowedIPs();
    if (!ips.ok()) return ips.status();
    std::vector<ClientAddr> out;
    for (const auto& ip : *ips) out.push_back({"", ip});
    return out;
  }
  // Takes the one pair of mac and ip out of the allowed pairs, leaving the
  // MAC and the address's other pairs (a stray MAC's pair on an address a
  // running session of another MAC now has); an empty mac takes ip out
  // with whichever MAC it has. A pair that is not allowed is not an error.
  virtual Status DisallowClient(const std::string& mac, const std::string& ip) {
    if (mac.empty()) return DisallowIP(ip);
    return Status::Error("disallow client: pairs are not kept");
  }

  // Many blocks at once (the clean-up of the sessions that ended together):
  // the same end state as BlockClient for each, one status per client, in
  // order.
  virtual std::vector<Status> BlockClients(const std::vector<ClientAddr>& clients) {
    std::vector<Status> out;
    out.reserve(clients.size());
    for (const auto& c : clients) out.push_back(BlockClient(c.mac, c.ip));
    return out;
  }
  // The tracked connections of several addresses (one pass over the table
  // where the firewall can); the first failure, the others still flushed.
  virtual Status FlushConntracks(const std::vector<std::string>& ips) {
    Status first;
    for (const auto& ip : ips) {
      Status s = FlushConntrack(ip);
      if (!s.ok() && first.ok()) first = s;
    }
    return first;
  }

  // The byte counts of several addresses from one listing of the counters
  // (the tick's poll); an address without counters counts 0.
  virtual Result<std::map<std::string, int64_t>> GetDataUsages(const std::vector<std::string>& ips) {
    std::map<std::string, int64_t> out;
    for (const auto& ip : ips) {
      auto r = GetDataUsage(ip);
      if (!r.ok()) return r.status();
      out[ip] = *r;
    }
    return out;
  }

  // Many clients at once (one nft transaction). Returns the failures' MACs
  // as a Status message when the batch failed as a whole.
  virtual Status AllowClients(const std::vector<ClientAddr>& clients) {
    Status first;
    for (const auto& c : clients) {
      Status s = AllowClient(c.mac, c.ip);
      if (!s.ok() && first.ok()) first = s;
    }
    return first;
  }
  // The boot reload's batch: the clients as AllowClients, and a data counter
  // on each of counter_ips (replacing one already there), in the same
  // transaction.
  virtual Status AllowClientsWithCounters(const std::vector<ClientAddr>& clients,
                                          const std::vector<std::string>& counter_ips) {
    Status first = clients.empty() ? Status() : AllowClients(clients);
    for (const auto& ip : counter_ips) {
      Status s = AddDataCounter(ip);
      if (!s.ok() && first.ok()) first = s;
    }
    return first;
  }
};

class ClientShaper {
 public:
  virtual ~ClientShaper() = default;
  virtual Status AddClientShaping(const std::string& mac, const std::string& ip, int32_t up_kbps,
                                  int32_t down_kbps) = 0;
  virtual Status RemoveClientShaping(const std::string& mac) = 0;
  virtual bool HasClient(const std::string& mac) = 0;

  virtual Status AddClientShapings(const std::vector<ShapedClient>& clients) {
    Status first;
    for (const auto& c : clients) {
      Status s = AddClientShaping(c.mac, c.ip, c.up_kbps, c.down_kbps);
      if (!s.ok() && first.ok()) first = s;
    }
    return first;
  }
};

}  // namespace qv
