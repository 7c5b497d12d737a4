// The PPPoE access server: one pppoe-server process, the files it and the
// PPP daemons it starts read, the hook links, and the subscriber table kept
// consistent with what runs (connect and disconnect reports, shaping on the
// PPP interfaces, forced disconnects, the expiry of unpaid accounts).
//
// The server runs in the foreground (-F), in a process group of its own,
// watched through a pidfd (core ChildProcess): its watcher clears the
// running mark when the process ends on its own; Stop ends the whole group
// with SIGKILL and waits for it, so no second server can ever run beside
// the first.
//
// Files:
//   <ppp_dir>/pppoe-server-options  0644, rewritten at every server start
//   <ppp_dir>/chap-secrets          0600, rewritten whole (temporary file,
//                                   fsync, rename) after every subscriber change
//   ip-up.d/quelvano, ip-down.d/quelvano   symbolic links to the hook scripts
//
// Every subscriber of the secrets file has a fixed address from the pool
// (Subscriber::PoolIP) that it keeps across rewrites; a connected
// subscriber's address is never handed to another. Expiry compares instants
// (an expiry sent as "...Z" and the local "+08:00" clock compare correctly).
//
// Locks: `mu_` (reader/writer) is held for writing across a server start,
// Stop (including its wait for the process and its firewall and tc
// commands), a secrets rewrite and the watcher's update; for reading by
// IsRunning and GetStatus. It is taken before the configuration's lock;
// Toggle takes the configuration's write lock only while not holding it.
// The other subscriber operations take no lock of this service: each
// database statement stands alone and commands go one at a time through the
// service's own ExecQueue (independent of the firewall's and the shaping's).
//
// Tasks: one watcher per started process, and one expiry task per server
// start (every expiry_period, the first one period after the start; ended by
// Stop). The destructor ends the server's group and joins them all.
//
// Errors (returned as these texts, causes appended after ": "):
//   Start/Toggle/Restart: "write chap-secrets", "create /etc/ppp",
//     "write pppoe-server-options", "start pppoe-server", "save config"
//   SyncChapSecrets: "query subscribers", "assign subscriber address", and
//     the file errors "<op> <path>: <cause>"
//   subscribers: "create subscriber", "update subscriber", "find subscriber",
//     "delete subscriber", and "subscriber not connected" alone
// Log messages begin with "pppoe: ".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/exec.hpp"
#include "core/status.hpp"
#include "core/task_group.hpp"
#include "network/pppoe/subscriber.hpp"
#include "store/mapper.hpp"

namespace qv {

class Config;
class Database;
class FirewallManager;

struct PPPoEPaths {
  std::string ppp_dir = "/etc/ppp";
  std::string chap_secrets = "/etc/ppp/chap-secrets";
  std::string server_options = "/etc/ppp/pppoe-server-options";
  std::string ip_up_link = "/etc/ppp/ip-up.d/quelvano";
  std::string ip_down_link = "/etc/ppp/ip-down.d/quelvano";
  std::string ip_up_script = "/opt/quelvano/scripts/pppoe-ip-up.sh";
  std::string ip_down_script = "/opt/quelvano/scripts/pppoe-ip-down.sh";
  // Where pppd writes "<interface>.pid" for each session.
  std::string run_dir = "/var/run";
};

struct PPPoEOptions {
  PPPoEPaths paths;
  std::string server_program = "pppoe-server";  // looked up on PATH unless a path
  CommandRunner* runner = nullptr;              // tc and ip; null: QueueRunner()
  const Clock* clock = nullptr;                 // "now" of the expiry; null: RealClock()
  std::chrono::milliseconds expiry_period{60000};
  // How long Stop waits for the killed server group's leader.
  std::chrono::milliseconds stop_wait{5000};
};

class PPPoEService {
 public:
  PPPoEService(Database& db, Config& config, FirewallManager& firewall, PPPoEOptions options = {});
  ~PPPoEService();
  PPPoEService(const PPPoEService&) = delete;
  PPPoEService& operator=(const PPPoEService&) = delete;

  // ---- the server ------------------------------------------------------------
  // At start-up: nothing when pppoe.enabled is false (info "pppoe: disabled
  // in config, skipping start"); else the server start, then the clean-up of
  // connection state an earlier run left behind.
  Status Start();
  // Ends the expiry task and the server's process group, then blocks every
  // connected subscriber's address, removes its shaping and clears every
  // row's connection fields. Safe when stopped.
  void Stop();
  bool IsRunning() const;
  // Persists pppoe.enabled ("save config: ..."), then starts (no effect when
  // already running) or stops.
  Status Toggle(bool enabled);
  Status Restart();
  // Rewrites the secrets file under the service lock.
  Status SyncChapSecrets();
  // Clears the connection fields of every row (state left by a power cut or
  // a crash; the firewall was rebuilt from nothing, so none of those
  // addresses is allowed any more).
  void RecoverSessions();

  // ---- subscribers -----------------------------------------------------------
  // Hook reports. An interface must be "ppp<digits>" and an address IPv4, or
  // the report is refused with a warning before any command runs.
  void HandleIPUp(const std::string& username, const std::string& ip, const std::string& iface);
  void HandleIPDown(const std::string& username, const std::string& iface);
  // Inserts sub (its id and times filled in), then rewrites the secrets file.
  Status AddSubscriber(Subscriber& sub);
  // Sets exactly these columns (and updated_at) on row id; an unknown id is
  // no error. A connected subscriber is re-shaped with the new speeds.
  Status UpdateSubscriber(uint32_t id, const ColumnValues& updates);
  Status RemoveSubscriber(uint32_t id);
  // Ends the subscriber's session now: its address blocked, its shaping
  // removed, its pppd ended (SIGTERM through the pid file pppd writes), its
  // interface taken down, its connection fields cleared. The account stays.
  Status DisconnectSubscriber(uint32_t id);
  // Deactivates every active account whose paid period has ended (connected
  // ones are disconnected first), then rewrites the secrets file once.
  void CheckExpired();
  // {"enabled","running","totalSubs","activeSubs","connectedSubs","interface"}
  nlohmann::json GetStatus();
  // Every row, newest first, passwords included.
  Result<std::vector<Subscriber>> ListSubscribers();

  // The server process (null when none), for tests and diagnostics.
  std::shared_ptr<ChildProcess> ServerProcess() const;
  const PPPoEOptions& options() const { return opts_; }

 private:
  Status StartServer();
  Status SyncChapSecretsLocked();
  void InstallHooks();
  void StartWorker(std::function<void()> fn);
  Time Now() const;

  void DisconnectLoaded(const Subscriber& sub);
  void ApplyBandwidthShaping(const std::string& iface, int32_t down_kbps, int32_t up_kbps);
  void RemoveBandwidthShaping(const std::string& iface);
  void EndSessionDaemon(const std::string& iface);
  void ClearConnection(uint32_t id);

  Database& db_;
  Config& config_;
  FirewallManager& firewall_;
  PPPoEOptions opts_;
  ExecQueue queue_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<ChildProcess> server_;  // guarded by mu_
  bool running_ = false;                  // guarded by mu_
  std::shared_ptr<StopToken> stop_;       // the current expiry task's stop; guarded by mu_

  // Set once a kernel refuses cake: downloads are then shaped with tbf.
  std::atomic<bool> no_cake_{false};

  // The watchers and the expiry tasks (they end by the per-server stop_,
  // not by the group's token). Declared last: joined first.
  TaskGroup workers_;
};

}  // namespace qv
