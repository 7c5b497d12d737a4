// The periodic report to the maker's cloud: who the machine is, what it
// runs and how it is doing, at once and then every 180 s. The cloud's
// answer may assign the remote-access tunnel, which is then brought up or
// reconfigured through the assign hook. The outcome of the last attempt is
// kept for the system-information page (HeartbeatDiag).
//
// One attempt:
//   POST <cloud.cloudUrl>/api/device/heartbeat (the configured text as it
//   stands, no slash added or removed), "Content-Type: application/json",
//   a compact JSON object with its keys in alphabetical order:
//     "app_version", "hardware", "os_version", "wg_public_key"  when set
//     "health" {connected_clients, cpu_temp, disk_used_percent,
//               mem_used_percent, ssh_enabled, uptime_secs}  with a provider
//     "ip_address"   the first IPv4 address of "eth0", when it has one
//     "license_key"  always, possibly empty
//     "machine_uuid" always (machine_identity.hpp)
//   A URL that is not a URL at all (no scheme, blanks or control
//   characters, a broken %-escape) ends the attempt silently: no count, no
//   diagnostics, no log. Otherwise the count goes up and the call is made
//   with the outbound client (http and https only, certificates checked,
//   10 s in all, the reply capped at 64 KiB; shutdown cancels it). The HTTP status is only
//   reported. Outcomes (message, then a log record):
//     transport failure  "http failed: <error>"                        warn
//     reply not JSON     "json decode failed: <error> (body: <first 100 characters>)"  warn
//     "ok" false         "cloud error: <error> (status <N>)"          warn
//     "ok" true          "ok, wg_ip=<wg_ip>", info "heartbeat: sent" {status, wgIp, count}
//   The warnings read "heartbeat: " and the message.
//
// Tunnel decision (reply ok with a non-empty "wg_ip"): the assign hook is
// called with ("wg_ip", "server_endpoint", "server_public_key") exactly as
// received when the address differs from remoteAccess.assignedIp, or a
// non-empty endpoint or key differs from the stored one, or the running
// hook answers false. Its error makes the message "wg setup failed: <error>"
// (warn "heartbeat: WireGuard setup failed" {error}); its success
// "ok, tunnel up, ip=<wg_ip>". The attempt counts as OK either way.
//
// Threads: the setters run on the start-up thread before the task starts;
// StartHeartbeat is the one task that sends (attempts never overlap);
// HeartbeatDiag runs on request threads. The component's lock is never held
// while the network is used or a hook is called, and no configuration lock
// is held when the assign hook runs (it takes the write lock itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/run_every.hpp"
#include "core/status.hpp"
#include "network/remote/health_snapshot.hpp"
#include "network/remote/machine_identity.hpp"

namespace qv {

class Config;

// The outcome of the last attempt; JSON {"count", "ok", "message"}.
struct HeartbeatDiag {
  int64_t count = 0;  // attempts since start
  bool ok = false;
  std::string message;
};
void to_json(nlohmann::json& j, const HeartbeatDiag& d);

struct HeartbeatOptions {
  MachineIdentityPaths identity;
  std::string wan_interface = "eth0";  // whose address is sent, whatever the configured WAN is
  std::chrono::seconds period{180};
  std::chrono::milliseconds timeout{10000};  // the whole call
  uint64_t max_reply = 64 * 1024;            // bytes
  // The loop's clock and wait (tests); see RunEveryOptions.
  RunEveryOptions loop;
};

class CloudHeartbeat {
 public:
  using AssignFn =
      std::function<Status(const std::string& ip, const std::string& endpoint, const std::string& server_key)>;
  using RunningFn = std::function<bool()>;
  using HealthFn = std::function<HealthSnapshot()>;

  explicit CloudHeartbeat(Config& config, HeartbeatOptions options = {});
  CloudHeartbeat(const CloudHeartbeat&) = delete;
  CloudHeartbeat& operator=(const CloudHeartbeat&) = delete;

  void SetVersion(std::string version);
  void SetHardwareInfo(std::string hardware, std::string os_version);
  void SetWireGuardPublicKey(std::string key);
  void SetWireGuardCallback(AssignFn assign, RunningFn running);
  void SetHealthFn(HealthFn fn);

  // The task body: returns at once without a cloud URL; otherwise one
  // attempt at once, then one every period until stop is requested.
  void StartHeartbeat(const StopToken& stop);
  // One attempt (the task's step; tests call it directly). A stop
  // requested while the call runs cancels it.
  void SendOnce(const StopToken* stop = nullptr);

  // A copy of the outcome of the last attempt.
  struct HeartbeatDiag HeartbeatDiag() const;

  // The request body of the next attempt (tests).
  nlohmann::json BuildBody();
  std::string MachineUUID();
  std::string WANIP() const;

 private:
  void Record(bool ok, std::string message);
  // The tunnel decision for an OK reply: "" when nothing was done, else the
  // attempt's new message.
  std::string TunnelDecision(const std::string& ip, const std::string& endpoint, const std::string& key);

  Config& config_;
  const HeartbeatOptions options_;
  MachineIdentity identity_;

  mutable std::shared_mutex mu_;  // every field below
  std::string version_, hardware_, os_version_, wg_public_key_;
  AssignFn on_wg_assigned_;
  RunningFn wg_running_;
  HealthFn health_fn_;
  int64_t heartbeat_count_ = 0;
  bool last_ok_ = false;
  std::string last_msg_;
};

// True when text reads as a URL at all (a scheme, no blanks or control
// characters, well-formed %-escapes); what the attempt needs to be built.
bool IsBuildableURL(std::string_view url);

}  // namespace qv
