// The remote-access tunnel: the WireGuard interface "wg0" with one peer, the
// maker's tunnel server, through which the machine is reached in
// 10.8.0.0/24.
//
// The machine's key pair lives in <dir>/private.key (0600) and
// <dir>/public.key (0644), base64 as wg prints it plus a newline; <dir>
// ("/etc/wireguard") is made 0700 when missing. The pair is made once:
// a missing private key (or one that is not a key) makes a new pair, a
// private key without a usable public key file gets its public key
// derived again. The public key is derived by feeding the private key to
// `wg pubkey` on its standard input; no shell is involved and no copy of
// the private key is written anywhere else.
//
// The cloud's assignment (address, server endpoint, server public key) is
// checked before it is stored or used: the address a dotted IPv4 address
// (the interface always gets it with the prefix /24), the endpoint
// "host:port" (a host name, an IPv4 address or a bracketed IPv6 address;
// port 1-65535), the key 44 characters of base64 naming 32 bytes. The
// assignment is stored in the configuration's remoteAccess section before
// the bring-up, so a failed bring-up is tried again at the next start.
//
// Bring-up, every command through the runner (30 s limit each):
//   ip link delete wg0                      (failure ignored)
//   ip link add wg0 type wireguard          "create interface: ..."
//   ip addr add <address>/24 dev wg0        "assign ip: ..."
//   wg set wg0 private-key <dir>/private.key peer <key> endpoint <endpoint>
//      allowed-ips 10.8.0.0/24 persistent-keepalive 25      "wg set: ..."
//   ip link set wg0 up                      "link up: ..."
// A bring-up that fails after the old interface was deleted leaves the
// tunnel not running (IsRunning false), so the heartbeat asks for it again.
//
// Threads: Start and Stop run on the start-up and shutdown threads,
// AssignIP on the heartbeat task, PublicKey and IsRunning anywhere. One
// operation (Start, AssignIP, Stop) runs at a time; the lock over the
// running flag and the public key is never held while a command runs, and
// the configuration's write lock only across the assignment's change and
// save.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/exec.hpp"
#include "core/status.hpp"

namespace qv {

class Config;

// The interface and network of the tunnel.
inline constexpr const char* kWireGuardInterface = "wg0";
inline constexpr const char* kTunnelNetwork = "10.8.0.0/24";

// The checks of a tunnel assignment. Each returns success or a kInvalid
// status whose text names the value.
Status CheckTunnelAddress(const std::string& ip);         // dotted IPv4
Status CheckTunnelEndpoint(const std::string& endpoint);  // host:port
Status CheckWireGuardKey(const std::string& key);         // 44-character base64, 32 bytes

class WireGuardService {
 public:
  // dir: the key folder ("/etc/wireguard"). The runner runs wg and ip;
  // the default is the 30 s runner of RunCmd.
  explicit WireGuardService(Config& config, std::string dir = "/etc/wireguard",
                            CommandRunner& runner = DefaultRunner());
  WireGuardService(const WireGuardService&) = delete;
  WireGuardService& operator=(const WireGuardService&) = delete;

  // The key pair, the public key, and the tunnel when an assignment is
  // stored (whatever remoteAccess.enabled says). Errors:
  //   "wireguard: keygen failed: <cause>"
  //   "wireguard: read public key: <cause>"
  //   "wireguard: bring up failed: <cause>"
  // Logs "wireguard: public key loaded" {key}, then "wireguard: tunnel
  // active" {ip, endpoint} or "wireguard: waiting for cloud IP assignment
  // (key ready for heartbeat)".
  Status Start();
  // Takes the tunnel down when this process brought it (or a part of it)
  // up: "ip link set wg0 down", "ip link delete wg0" (results ignored).
  // Nothing runs otherwise.
  void Stop();

  std::string PublicKey() const;
  bool IsRunning() const;

  // The heartbeat's assign hook. An empty endpoint or key keeps the stored
  // one. Errors: "invalid tunnel assignment: <why>" (nothing stored),
  // "save config: <cause>", the key pair's errors, "read public key: ...",
  // and the bring-up's errors above.
  Status AssignIP(const std::string& ip, const std::string& endpoint, const std::string& server_public_key);

  std::string PrivateKeyPath() const { return dir_ + "/private.key"; }
  std::string PublicKeyPath() const { return dir_ + "/public.key"; }

 private:
  Status EnsureKeyPair();
  Status DerivePublicKey(const std::string& private_key);
  Result<std::string> ReadPublicKey() const;
  Status BringUp(const std::string& endpoint, const std::string& server_key, const std::string& address);
  void SetRunning(bool running);

  Config& config_;
  const std::string dir_;
  CommandRunner& runner_;

  std::mutex op_mu_;        // one Start, AssignIP or Stop at a time (held across commands)
  bool link_made_ = false;  // "ip link add" succeeded since the last delete (op_mu_)

  mutable std::shared_mutex mu_;  // over the two fields below; never held across a command
  bool running_ = false;
  std::string public_key_;
};

}  // namespace qv
