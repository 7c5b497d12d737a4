// Priority marking of game traffic: the chain "game_priority" of the table
// "inet quelvano" (filter, hook forward, priority -10, so before the
// firewall's own forward chains; policy accept), one rule per port
// entry that sets DSCP 0x2e (Expedited Forwarding) on forwarded
// packets to those destination ports, with a counter:
//
//   nft add rule inet quelvano game_priority udp dport 5001-5004 ip dscp set 0x2e
//       counter comment "quelvano: game priority 5001-5004/udp"
//
// A port entry is a port or a range "low-high" of ports 1-65535
// (low <= high), a "/" and "tcp" or "udp" in lower case. Only valid ones
// reach a command, with their ports re-printed; an invalid one (a list
// edited by hand in the configuration file) is skipped with a warning.
//
// The chain runs its commands through its own ExecQueue, independent of the
// firewall's. Apply holds the chain's own mutex across the whole rebuild, so
// two overlapping rebuilds never interleave their rules. The chain is gone
// whenever the firewall's table is rebuilt or removed; the start-up applies
// the stored setting again after the firewall's Init.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/exec.hpp"

namespace qv {

class PortPriorityChain {
 public:
  explicit PortPriorityChain(CommandRunner& runner = QueueRunner()) : exec_queue_(runner) {}

  // Enabled: the chain deleted (failure ignored), created, one rule per
  // port entry. Disabled: the chain deleted. Failures are logged only:
  // error "admin: failed to create game_priority chain" {error} (no rules
  // then), warn "admin: failed to add game priority rule" {spec, error},
  // warn "admin: invalid game priority spec skipped" {spec}.
  void Apply(bool enabled, const std::vector<std::string>& specs);

  // The pattern ^\d+(-\d+)?/(tcp|udp)$ with ports 1-65535 and low <= high.
  static bool IsValidSpec(std::string_view spec);

 private:
  std::mutex mu_;
  ExecQueue exec_queue_;
};

}  // namespace qv
