// Per-client speed limits with tc.
//
// Download is shaped on the egress of the LAN interface; upload is redirected
// from the LAN interface's ingress to "ifb0" and shaped on its egress. Each
// direction is one HTB tree: root "1:" (unclassified traffic to "1:99"),
// parent "1:1" at the global rate, default class "1:99" at the default rate,
// and per client a class "1:<id>" with a CAKE leaf (fq_codel where the kernel
// has no CAKE) and a u32 filter of priority <id> sending the client's address
// into it. Ids are written in decimal after "1:" (tc reads them as hex) and
// come from a counter starting at 10 that skips 99, freed ids reused last in,
// first out, separately per direction.
//
// Invariants: an id belongs to at most one MAC per direction; an id is on a
// free list only when no class of that id exists on its device; a MAC has at
// most one entry. The mutex guards the rates, the upload flag, the table and
// the allocators and is never held while a command runs; commands go one at
// a time through this manager's own ExecQueue.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/exec.hpp"
#include "core/status.hpp"
#include "network/enforcement.hpp"

namespace qv {

struct BandwidthConfig;

struct ShapingRates {
  int32_t globalDownKbps = 0;
  int32_t globalUpKbps = 0;
  int32_t defaultDownKbps = 0;
  int32_t defaultUpKbps = 0;  // 0: no upload shaping
};

class BandwidthManager final : public ClientShaper {
 public:
  // Rates as configured; zero and negative values take the documented
  // defaults (global down 100000; global up = global down; default down =
  // global down; default up 0).
  BandwidthManager(std::string lanInterface, const ShapingRates& configured,
                   CommandRunner& runner = UnlimitedRunner());
  BandwidthManager(std::string lanInterface, const BandwidthConfig& cfg, CommandRunner& runner = UnlimitedRunner());

  Status Init();
  Status Cleanup();  // always succeeds

  Status AddClientShaping(const std::string& mac, const std::string& ip, int32_t upKbps,
                          int32_t downKbps) override;
  Status RemoveClientShaping(const std::string& mac) override;  // always succeeds
  bool HasClient(const std::string& mac) override;
  // One `tc -batch -` run for all clients. On failure everything the batch
  // made is removed again and the error returned, so the caller can fall
  // back to AddClientShaping one by one.
  Status AddClientShapings(const std::vector<ShapedClient>& clients) override;

  void UpdateDefaults(int32_t globalDownKbps, int32_t globalUpKbps, int32_t defaultDownKbps, int32_t defaultUpKbps);
  Status UpdateClientShaping(const std::string& mac, int32_t upKbps, int32_t downKbps);

  // For tests and diagnostics.
  ShapingRates Rates() const;
  bool UploadEnabled() const;
  struct ClientClasses {
    uint32_t classID = 0;
    uint32_t upClassID = 0;  // 0: none
    std::string ip;
  };
  std::optional<ClientClasses> Client(const std::string& mac) const;

  static constexpr const char* kIfbDevice = "ifb0";

 private:
  struct ClientShaping {
    uint32_t classID = 0;
    uint32_t upClassID = 0;
    std::string ip;
    bool cakeLeaf = false;    // the download leaf is CAKE (its bandwidth follows the class)
    bool upCakeLeaf = false;
  };

  Status UploadTree(int32_t globalUp, int32_t defaultUp);
  Status TreeClasses(const std::string& verb, const std::string& dev, int32_t global, int32_t def);
  // Deletes a removed entry's filters, leaves and classes, then frees its ids.
  void DeleteClasses(const ClientShaping& e, bool upload);
  uint32_t AllocLocked(uint32_t* next, std::vector<uint32_t>* free);
  void FreeLocked(const ClientShaping& e);
  Result<std::string> Tc(const Args& args) { return execQueue_.Run("tc", args); }
  std::string TcIgnore(const Args& args) { return execQueue_.RunIgnoreError("tc", args); }

  const std::string lanInterface_;
  mutable std::mutex mu_;
  int32_t globalDownKbps_, defaultDownKbps_, globalUpKbps_, defaultUpKbps_;
  bool uploadEnabled_ = false;
  bool defaultLeafCake_ = false;    // leaf of 1:99 on the LAN interface
  bool upDefaultLeafCake_ = false;  // leaf of 1:99 on ifb0
  bool cakeWorks_ = true;           // what the batch uses for leaves
  std::map<std::string, ClientShaping> clients_;
  uint32_t nextClassID_ = 10;
  std::vector<uint32_t> freeClassIDs_;
  uint32_t upNextClassID_ = 10;
  std::vector<uint32_t> upFreeClassIDs_;
  ExecQueue execQueue_;
};

}  // namespace qv
