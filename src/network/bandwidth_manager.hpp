// Per-client speed limits with tc.
//
// Download is shaped on the egress of the LAN interface; upload is redirected
// from the LAN interface's ingress to "ifb0" and shaped on its egress. Each
// direction is one HTB tree: root "1:" (unclassified traffic to "1:99"),
// parent "1:1" at the global rate, default class "1:99" at the default rate,
// and per client a class "1:<id>" with a leaf qdisc. Ids are written in
// decimal after "1:" (tc reads them as hex) and come from a counter starting
// at 10 that skips 99 and ends at 9999, freed ids reused last in, first out,
// separately per direction.
//
// Classification: one u32 filter tree at priority 1 per device, hashed on
// the client's address (destination on the LAN, source on ifb0): table
// 800: links every IP packet to table 100:, hashed on the address's third
// byte; bucket <c> links to table 200+<c>: (made with the first client
// whose third byte is c), hashed on the fourth byte; there each client has
// its own node "<table>:<fourth byte>:<n>" matching its whole address and
// naming its class. A packet costs the same few look-ups however many
// clients are shaped, and the tree holds any number of clients of a LAN up
// to a /16 (4,095 nodes per address), where one filter per client and
// priority made the kernel walk every filter for every packet and ran out
// of handles past 2,047 clients.
//
// A third-byte table, once the kernel may have it, is never deleted before
// Cleanup: u32 drops a table's link only after a grace period, so a table
// deleted right after its link is refused as in use and stays. Tables a
// refused or cut batch may have made are read back from the kernel (one
// `tc filter show`) before the next one is made, and a table found there,
// with or without its link, is taken as made.
//
// Init builds both trees and both classifier roots in one `tc -force -batch`
// (after one `ip -batch` for ifb0 when upload is shaped): the lines tc
// reports as refused decide the result, each with the error context of its
// step.
//
// Leaves: CAKE where the kernel has it, else fq_codel, else a plain pfifo
// (the HTB class does the shaping either way). Init finds the first one the
// kernel takes on the default class, logs it once ("bandwidth: leaf qdisc
// in use" {leaf}) and uses it for the upload tree and every client from then
// on, so a kernel without CAKE still gets the whole tree and every client its
// own class, leaf and filter. When the leaf in use is pfifo, a client's class
// keeps the pfifo HTB gives every new class (the same queue as an explicit
// one): no qdisc of its own is added, which spares the kernel a third of a
// client's set-up (a qdisc made and grafted, the replaced one destroyed).
//
// Bridge netfilter: with a bridged LAN and net.bridge.bridge-nf-call-iptables
// on, the ingress redirect to ifb0 strips the connection tracking of what
// clients send, and no client is masqueraded any more. Init detects it and
// then builds no upload tree (upload is not limited, but clients stay
// online), with the error "bandwidth: bridge netfilter is on ..." naming the
// sysctl.
//
// Group commit: AddClientShaping and RemoveClientShaping calls that wait for
// the queue at the same time are carried out by one `tc -force -batch -` for
// all of them (the adds in one group, the removals in another). An add
// alone runs its commands one by one as before; a removal alone is one
// batch too (its deletions are best-effort either way). tc reports each refused
// line of the batch, so the members none of whose lines was refused are
// done; a member with a refused line has what the batch made for it taken
// away and is carried out alone again, with its own result and the error
// texts and fall-backs (the other leaves) of the single commands. Each call
// still returns once its own classes and filters are in the kernel.
//
// Invariants: an id belongs to at most one MAC per direction; an id is on a
// free list only when no class of that id exists on its device; a MAC has at
// most one entry. The mutex guards the rates, the upload flag, the leaf, the
// table and the allocators and is never held while a command runs; commands
// go one at a time through this manager's own ExecQueue.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/exec.hpp"
#include "core/status.hpp"
#include "network/command_group.hpp"
#include "network/enforcement.hpp"

namespace qv {

struct BandwidthConfig;

// The kernel files Init reads (replaceable for tests).
struct ShapingPaths {
  std::string sys_class_net = "/sys/class/net";  // <lan>/bridge exists for a bridge
  std::string bridge_nf_call_iptables = "/proc/sys/net/bridge/bridge-nf-call-iptables";
};

struct ShapingRates {
  int32_t global_down_kbps = 0;
  int32_t global_up_kbps = 0;
  int32_t default_down_kbps = 0;
  int32_t default_up_kbps = 0;  // 0: no upload shaping
};

class BandwidthManager final : public ClientShaper {
 public:
  // Rates as configured; zero and negative values take the documented
  // defaults (global down 100000; global up = global down; default down =
  // global down; default up 0).
  BandwidthManager(std::string lan_interface, const ShapingRates& configured, CommandRunner& runner = QueueRunner(),
                   ShapingPaths paths = {});
  BandwidthManager(std::string lan_interface, const BandwidthConfig& cfg, CommandRunner& runner = QueueRunner());

  Status Init();
  Status Cleanup();  // always succeeds

  Status AddClientShaping(const std::string& mac, const std::string& ip, int32_t up_kbps, int32_t down_kbps) override;
  Status RemoveClientShaping(const std::string& mac) override;  // always succeeds
  bool HasClient(const std::string& mac) override;
  // The boot's shaping: `tc -force -batch -` runs of at most kBootPart
  // clients each, so that every run ends well within the runner's time
  // limit. A client with a refused line, and every client of a run that
  // failed as a whole (killed at the limit, tc missing), has what the run
  // may have made for it taken out again and is not shaped; after a run
  // ended at the limit the runs left are not tried. The clients of the other
  // runs stay shaped. The error says how many clients were not shaped, and
  // the first cause: the caller shapes them with AddClientShaping.
  Status AddClientShapings(const std::vector<ShapedClient>& clients) override;
  static constexpr size_t kBootPart = 256;

  // Values above 0 replace the current ones (a new global download rate
  // without a new default download rate becomes the default too); the trees
  // follow, and every shaped client is re-shaped at the new default rates.
  void UpdateDefaults(int32_t global_down_kbps, int32_t global_up_kbps, int32_t default_down_kbps,
                      int32_t default_up_kbps);
  // New rates for a shaped client (a download rate below 1: the default);
  // error "bandwidth: no shaping found for client <mac>" (kNotFound).
  Status UpdateClientShaping(const std::string& mac, int32_t up_kbps, int32_t down_kbps);

  // For tests and diagnostics.
  ShapingRates Rates() const;
  bool UploadEnabled() const;
  enum class Leaf { kCake, kFqCodel, kPfifo };
  Leaf LeafInUse() const;
  static const char* LeafName(Leaf leaf);
  struct ClientClasses {
    uint32_t class_id = 0;
    uint32_t up_class_id = 0;  // 0: none
    std::string ip;
  };
  std::optional<ClientClasses> Client(const std::string& mac) const;

  static constexpr const char* kIfbDevice = "ifb0";

  // Callers waiting for the queue, alone or in a group (tests wait on it).
  size_t CommandsWaiting() { return exec_queue_.Waiting() + adds_.Waiting() + removes_.Waiting(); }

 private:
  struct ClientShaping {
    uint32_t class_id = 0;
    uint32_t up_class_id = 0;
    std::string ip;
    bool cake_leaf = false;  // the download leaf is CAKE (its bandwidth follows the class)
    bool up_cake_leaf = false;
    uint32_t node = 0;  // the client's filter in its address's bucket (0: none)
    uint32_t up_node = 0;
  };
  // One direction's classifier: the third-byte tables made and linked, the
  // tables in the kernel without their link yet, whether the kernel may hold
  // tables not listed (a batch that made some was refused or cut: read them
  // back before making one), and the filter nodes in use per address (third
  // byte << 8 | fourth byte).
  struct Classifier {
    std::set<uint32_t> tables;
    std::set<uint32_t> unlinked;
    bool unsure = false;
    std::map<uint32_t, std::set<uint32_t>> nodes;
  };

  // Adds the first leaf from `first` down the list that the kernel takes
  // under parent (none when `first` is pfifo: the class has it already);
  // the leaf added, or the last refusal. `warn_mac` names the
  // client in the fallback warnings ("" for the trees' own).
  Result<Leaf> AddLeaf(const std::string& dev, const std::string& parent, int32_t kbps, Leaf first, bool warn,
                       const std::string& warn_mac = "");
  // True when the LAN is a bridge whose frames pass through netfilter.
  bool BridgeNetfilterOn() const;
  // Makes the table of ip's third byte on one direction's device, unless
  // it is there; a refused set-up is checked against what the kernel holds
  // and finished from there. Holds the queue's turn across its check and
  // commands, so two callers never make the same table.
  Status EnsureTable(bool upload, const std::string& ip);
  // Reads the tables and links the kernel holds on one direction's device
  // into its classifier (with the queue's turn held); false when tc could
  // not list them (the classifier stays unsure).
  bool ReadTables(bool upload);
  void ReadTablesIfUnsure();
  // The batch lines that make the table of `third` on one direction's
  // device from what the kernel has of it (both lines, or the link alone).
  std::string TableLinesLocked(bool upload, uint32_t third) const;
  // Takes a client's failed lone attempt out again: its filter, leaf and
  // class (upload's alone when `upload_only`), then frees its ids.
  void TakeBackAlone(const std::string& mac, uint32_t class_id, bool upload_only);
  // A free filter node for ip (0 when its bucket is full).
  uint32_t NodeLocked(Classifier& cls, const std::string& ip);
  void FreeNodeLocked(Classifier& cls, const std::string& ip, uint32_t node);
  Status TreeClasses(const std::string& verb, const std::string& dev, int32_t global, int32_t def);
  // Deletes a removed entry's filters, leaves and classes, then frees its ids.
  void DeleteClasses(const ClientShaping& e, bool upload);
  // The same deletions as lines of a `tc -force -batch`.
  std::string DeleteLines(const ClientShaping& e, bool upload) const;
  // The next class id, 0 when none is left (ids end at 9999, which tc
  // reads as 0x9999).
  uint32_t AllocLocked(uint32_t* next, std::vector<uint32_t>* free);
  void FreeLocked(const ClientShaping& e);
  Result<std::string> Tc(const Args& args) { return exec_queue_.Run("tc", args); }
  std::string TcIgnore(const Args& args) { return exec_queue_.RunIgnoreError("tc", args); }

  const std::string lan_interface_;
  const ShapingPaths paths_;
  mutable std::mutex mu_;
  int32_t global_down_kbps_, default_down_kbps_, global_up_kbps_, default_up_kbps_;
  bool upload_enabled_ = false;
  bool default_leaf_cake_ = false;     // leaf of 1:99 on the LAN interface
  bool up_default_leaf_cake_ = false;  // leaf of 1:99 on ifb0
  Leaf leaf_ = Leaf::kCake;            // the first leaf tried for clients and the batch
  std::map<std::string, ClientShaping> clients_;
  uint32_t next_class_id_ = 10;
  std::vector<uint32_t> free_class_ids_;
  uint32_t up_next_class_id_ = 10;
  std::vector<uint32_t> up_free_class_ids_;
  Classifier down_cls_, up_cls_;
  // One caller's add or removal in a group; ip is canonical.
  struct AddOp {
    std::string mac;
    std::string ip;
    int32_t up_kbps;
    int32_t down_kbps;
    Status out;
  };
  struct RemoveOp {
    std::string mac;
  };
  Status AddAlone(const std::string& mac, const std::string& ip, int32_t up_kbps, int32_t down_kbps);
  void RunAdds(const std::vector<AddOp*>& group);
  void RunRemoves(const std::vector<RemoveOp*>& group);

  ExecQueue exec_queue_;
  CommandGroup<AddOp> adds_{exec_queue_, ExecQueue::Lane::kNormal,
                            [this](const std::vector<AddOp*>& g) { RunAdds(g); }};
  CommandGroup<RemoveOp> removes_{exec_queue_, ExecQueue::Lane::kNormal,
                                  [this](const std::vector<RemoveOp*>& g) { RunRemoves(g); }};
};

}  // namespace qv
