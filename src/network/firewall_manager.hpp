// The machine's packet filter: the nftables table "inet quelvano".
//
// Init builds the table from nothing (six sets, four chains: the captive
// redirect, the admission of paying clients and PPPoE subscribers, the
// walled garden, site blocks, masquerade, anti-hotspot TTL rule and the
// per-client byte counters); Cleanup deletes it; the run-time operations
// change its contents. Every command runs through this manager's own
// ExecQueue, one at a time, as an argument vector (a brace group such as
// "{ aa:bb:cc:dd:ee:ff }" is one argument, a comment argument carries its
// double quotes).
//
// nft joins its arguments and parses them, so every value from outside
// (MAC, address, interface name, gateway, rule handle) is checked and
// re-printed before it is spliced in; a value that fails is refused with
// Code::kInvalid and no command runs.
//
// The cuts (BlockClient, BlockClients, DisallowIP, DisallowClient) take the
// queue's turn in its urgent lane and hold it for all their commands, the
// listings they need included: an ended session's access goes before the
// data poll's, the reconciliation's and the clean-up's listings that are
// waiting, never behind them, and no listing runs between a cut's steps. Every other
// operation runs in the normal lane, in its callers' order. The session
// table never has a client's add and its cut waiting at the same time (it
// runs each client's commands one at a time), so the lanes cannot reorder
// them.
//
// Group commit: AllowClient calls, and BlockClient calls that name an
// address, that wait for the queue at the same time are carried out by one
// `nft -f -` transaction for all of them (one lane each: the allows in the
// normal lane, the blocks in the urgent one). A caller alone runs its own
// commands as before. When the joint transaction fails, every member is
// carried out alone again, so each caller gets its own result and one
// refused element fails only its own call. Each call still returns once its
// own change is in the kernel (or has failed), with its own status and the
// error texts of the single commands.
//
// No lock of its own: the queue orders single commands, and list-then-delete
// sequences (ClearDMZ, ApplyAntiHotspot, RemoveDataCounter) are not atomic.
// The anti-hotspot flag is atomic; interfaces and gateway are written only
// before Init on the thread that runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/exec.hpp"
#include "core/status.hpp"
#include "network/command_group.hpp"
#include "network/enforcement.hpp"

namespace qv {

class FirewallManager final : public ClientFirewall {
 public:
  // An empty gateway becomes "10.0.0.1" (with a warning).
  FirewallManager(std::string lan_interface, std::string wan_interface, std::string gateway_ip,
                  CommandRunner& runner = QueueRunner());

  void SetAntiHotspot(bool enabled) { anti_hotspot_.store(enabled); }
  bool AntiHotspot() const { return anti_hotspot_.load(); }
  // Keeps the gateway when the new one is empty.
  void UpdateInterfaces(const std::string& lan, const std::string& wan, const std::string& gateway);
  const std::string& GatewayIP() const { return gateway_ip_; }
  bool Initialized() const { return initialized_.load(); }

  // Builds the table in one `nft -f -` transaction that replaces whatever
  // table stands: a refused step changes nothing (the table as it was
  // stays, no half-built one) and the manager stays not initialised; a
  // refused optional rule (anti-hotspot, PPP forward, pool masquerade) is
  // warned about and the rest applied without it. Two commands in all
  // (sysctl and nft) when nothing is refused.
  Status Init();
  // Deletes the table when this instance built it. Always succeeds.
  Status Cleanup();

  // Clients. Only "File exists" on add and the kernel's "no such element"
  // on delete count as done; a missing table or a refused rule is an error.
  Status AllowClient(const std::string& mac, const std::string& ip) override;
  // Not taken into a group of allows by the deadline: left out, nothing
  // run for it, kFirewallBusy.
  Status AllowClientBy(const std::string& mac, const std::string& ip, Deadline deadline) override;
  Status BlockClient(const std::string& mac, const std::string& ip) override;
  // One `nft -f -` transaction for all valid clients. The whole batch fails
  // or succeeds; invalid entries are left out and named in an Invalid status.
  Status AllowClients(const std::vector<ClientAddr>& clients) override;
  // The same transaction also adds two counter rules per counter address,
  // after deleting that address's counter rules already in the chain (one
  // listing of the chain first; a failed listing deletes nothing).
  Status AllowClientsWithCounters(const std::vector<ClientAddr>& clients,
                                  const std::vector<std::string>& counter_ips) override;
  // Hotspot clients are admitted by the pair of MAC and address
  // (allowed_clients) alone: an address counts only with its own MAC and a
  // MAC only with its own address. allowed_macs lists the paying MACs for
  // the anti-hotspot TTL rule and the reconciliation; it admits nothing by
  // itself. allowed_ips holds the PPPoE subscribers' addresses alone,
  // accepted only from PPP interfaces. BlockClient with an empty ip removes every
  // pair of the MAC.
  // Removes every pair with ip from allowed_clients, leaving the MACs and
  // the PPPoE addresses as they are.
  Status DisallowIP(const std::string& ip) override;
  Status DisallowClient(const std::string& mac, const std::string& ip) override;
  // One `nft -f -` transaction for all valid clients (each element added and
  // deleted again, so one already gone does not fail the rest); when it
  // fails, one BlockClient each.
  std::vector<Status> BlockClients(const std::vector<ClientAddr>& clients) override;
  Result<std::set<std::string>> ListAllowedMACs() override;
  // The hotspot clients' addresses (the address halves of allowed_clients).
  Result<std::set<std::string>> ListAllowedIPs() override;
  // The elements of allowed_clients, MACs in lower case.
  Result<std::vector<ClientAddr>> ListAllowedClients() override;
  // The PPPoE subscribers' addresses (allowed_ips).
  Result<std::set<std::string>> ListPPPoEIPs();

  Status AddWalledGardenIP(const std::string& ip);
  Status RemoveWalledGardenIP(const std::string& ip);
  Status AddBlockedDomainIP(const std::string& ip);
  Status RemoveBlockedDomainIP(const std::string& ip);

  // Failures are only warned by the queue (invalid addresses are refused).
  Status AllowPPPoEClient(const std::string& ip);
  Status BlockPPPoEClient(const std::string& ip);

  // Per-client byte counters in chain data_count. Adding first removes the
  // address's existing rules, so a second call never counts twice.
  Status AddDataCounter(const std::string& ip) override;
  Result<int64_t> GetDataUsage(const std::string& ip) override;
  Result<std::map<std::string, int64_t>> GetDataUsages(const std::vector<std::string>& ips) override;
  Status RemoveDataCounter(const std::string& ip) override;

  Status ApplyAntiHotspot(bool enabled);
  Status SetDMZ(const std::string& host_ip);
  Status ClearDMZ();

  Status FlushConntrack(const std::string& ip) override;
  // One dump of the table for all of ips.
  Status FlushConntracks(const std::vector<std::string>& ips) override;

  // Callers waiting for the queue, alone or in a group (tests wait on it).
  size_t CommandsWaiting() { return exec_queue_.Waiting() + allows_.Waiting() + blocks_.Waiting(); }
  // Callers of AllowClient / BlockClient waiting to be carried out in a group.
  size_t AllowsWaiting() { return allows_.Waiting(); }
  size_t BlocksWaiting() { return blocks_.Waiting(); }

  // Listing parsers, exposed for tests.
  // Elements of an `nft list set` listing (trimmed, lower case).
  static std::set<std::string> ParseSetElements(const std::string& listing);
  // Sum of the counter bytes of the rules of ip in an `nft -a list chain`
  // (held at the largest int64 rather than overflowing).
  static int64_t SumCounterBytes(const std::string& listing, const std::string& ip);
  // The address a data_count line belongs to ("" when none).
  static std::string CounterLineAddress(const std::string& line);

 private:
  Result<std::string> Nft(const Args& args);
  std::string NftIgnore(const Args& args);
  Result<std::string> ListChain(const std::string& chain);
  Status ElementOp(const std::string& verb, const std::string& set, const std::string& value);
  Result<std::set<std::string>> ListSet(const std::string& set, const char* context);
  // Deletes the allowed_clients pairs (canonical MAC, address) which selects.
  Status DeletePairs(const std::function<bool(const std::string&, const std::string&)>& which);
  // One line of the table's build script: what a refusal means (kIgnore:
  // nothing, kFatal: the build fails with `text` as its context, kWarn: the
  // step is left out with the warning `text`).
  enum Kind { kIgnore, kFatal, kWarn };
  struct Step {
    Args args;
    Kind kind;
    const char* text;
  };
  // One client's allow or block: canonical values, the caller's spelling
  // for the messages, and the result.
  struct ClientOp {
    std::string mac;  // lower case, as given
    std::string ip;   // as given
    std::string cmac;
    std::string cip;  // "" when no address
    Status out;
  };
  Status AllowWithin(const std::string& mac, const std::string& ip, std::optional<Deadline> deadline);
  Status AllowAlone(const ClientOp& op);
  Status BlockAlone(const ClientOp& op);
  void RunAllows(const std::vector<ClientOp*>& group);
  void RunBlocks(const std::vector<ClientOp*>& group);
  Status Build();
  // Applies steps as one `nft -f -` transaction, leaving out the optional
  // ones the kernel refuses.
  Status RunBuild(std::vector<Step> steps);

  std::string lan_interface_;
  std::string wan_interface_;
  std::string gateway_ip_;
  std::atomic<bool> anti_hotspot_{true};
  std::atomic<bool> initialized_{false};
  ExecQueue exec_queue_;
  CommandGroup<ClientOp> allows_{exec_queue_, ExecQueue::Lane::kNormal,
                                 [this](const std::vector<ClientOp*>& g) { RunAllows(g); }};
  CommandGroup<ClientOp> blocks_{exec_queue_, ExecQueue::Lane::kUrgent,
                                 [this](const std::vector<ClientOp*>& g) { RunBlocks(g); }};
};

}  // namespace qv
