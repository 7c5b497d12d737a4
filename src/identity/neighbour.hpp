// The device behind an IP address: its MAC from the kernel's neighbour table.
//
// MACFromIP answers from an RTM_GETNEIGH dump over a raw rtnetlink socket
// (the entry "ip neigh show IP" would print) and, when the table has no
// link-layer address for it, from /proc/net/arp, matching the address as a
// whole field. Only literal IPv4/IPv6 addresses are looked up (anything
// else is ""). No process is started; no state is kept between calls.
//
// ProbeIPv4 asks the link itself whether an IPv4 address is still there:
// ARP requests from the interface whose subnet holds it, answered or not
// by that very MAC (the neighbour table only says what was seen lately).
//
// NeighbourCache answers the same question from memory: it holds the table
// as an initial dump left it and as the kernel's neighbour notifications
// (RTNLGRP_NEIGH) change it since, read by a thread of its own. An address
// it does not hold is looked up directly at once (the dump above), so a
// device that has just appeared is found within the same call.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace qv {

// Canonical MAC (AA:BB:CC:DD:EE:FF) of ip, or "".
std::string MACFromIP(std::string_view ip);

namespace neighbour {
// The two sources, exposed for tests.
std::string FromNetlink(std::string_view ip);
// Looks ip up in text of the /proc/net/arp format.
std::string FromArpText(std::string_view text, std::string_view ip);
std::string FromArpFile(std::string_view ip, const std::string& path = "/proc/net/arp");

// What an address said at the link layer when asked.
enum class LinkAnswer {
  kAnswers,  // an ARP packet from the address carried the MAC
  kSilent,   // every request went unanswered by the MAC
  kUnknown,  // could not ask: not IPv4, no interface holds its subnet, no raw socket
};
struct ProbeOptions {
  int attempts = 3;                         // requests sent, one each interval
  std::chrono::milliseconds interval{300};  // the wait after each request
};
// Broadcasts ARP requests for ip on the interface whose IPv4 subnet holds it
// (its address as the sender) and waits for an ARP packet whose sender is ip
// with `mac` (any case, ":" or "-"); returns as soon as one comes. A reply
// from another MAC is no answer of this one. Needs CAP_NET_RAW; runs on the
// caller's thread, in its network namespace, for at most attempts x
// interval.
LinkAnswer ProbeIPv4(std::string_view ip, std::string_view mac, const ProbeOptions& options = {});
}  // namespace neighbour

// The neighbour table of the network namespace the constructing thread is
// in, kept in memory; safe to use from any number of threads.
class NeighbourCache {
 public:
  struct Options {
    size_t capacity = 4096;  // entries held at most; the oldest go first
    // How long "no address" is remembered for an address the table lacked
    // (notifications correct it at once; this bounds a missed one).
    std::chrono::milliseconds negative_ttl{2000};
    // Direct look-up of one address on a miss; MACFromIP unless replaced.
    std::string (*direct)(std::string_view ip) = nullptr;
  };
  struct Stats {
    size_t entries = 0;
    uint64_t hits = 0;
    uint64_t direct = 0;   // misses answered by a direct look-up
    uint64_t resyncs = 0;  // full dumps after the notifications overran
  };

  NeighbourCache();
  explicit NeighbourCache(Options options);
  ~NeighbourCache();
  NeighbourCache(const NeighbourCache&) = delete;
  NeighbourCache& operator=(const NeighbourCache&) = delete;

  // Canonical MAC of ip, or "": what MACFromIP answers.
  std::string MACOf(std::string_view ip);
  // What the cache holds for ip, without any look-up ("" when nothing).
  std::string Cached(std::string_view ip) const;
  // True once the initial dump has been read (and the notifications are live).
  bool Synced() const { return synced_.load(std::memory_order_acquire); }
  Stats GetStats() const;

  // The process-wide cache, made on first use.
  static NeighbourCache& Shared();

  using Key = std::array<unsigned char, 17>;  // family, then the address
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };

 private:
  struct Entry {
    std::string mac;  // "" remembers that the table had no address
    int ifindex = 0;
    std::chrono::steady_clock::time_point stamp;
  };
  void Run();
  bool RequestDump();
  void Apply(const void* message);
  // asked_at: null for a notification; for a direct answer, changes_ as
  // it was when the look-up began.
  void Put(const Key& key, Entry entry, const uint64_t* asked_at);
  void EvictLocked();

  Options options_;
  int fd_ = -1;    // rtnetlink socket joined to the neighbour group
  int wake_ = -1;  // eventfd that stops the reader
  std::atomic<bool> synced_{false};
  std::atomic<uint64_t> hits_{0}, direct_{0}, resyncs_{0};
  uint32_t dump_seq_ = 0;
  mutable std::shared_mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> table_;
  bool live_ = false;     // the reader runs: notifications keep table_ current
  uint64_t changes_ = 0;  // notifications applied (and overruns), under mu_
  std::thread reader_;
};

}  // namespace qv
