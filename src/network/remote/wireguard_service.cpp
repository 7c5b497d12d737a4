// The remote-access tunnel: key pair, assignment and bring-up; see
// wireguard_service.hpp.
#include "network/remote/wireguard_service.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/files.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "network/net_values.hpp"
#include "store/config.hpp"

namespace qv {
namespace {

// A value from outside as it appears in an error text: quoted, escaped and
// cut to a readable length.
std::string Shown(std::string_view v) {
  std::string out;
  // Cut to 80 bytes before quoting, so a long value from outside cannot flood an error text.
  jsontext::AppendQuoted(out, v.size() > 80 ? v.substr(0, 80) : v);
  return out;
}

// The whole file, or the errno of the failed open/read.
Result<std::string> ReadKeyFile(const std::string& path, int* err) {
  std::ifstream in(path, std::ios::binary);
  // err is set on every path, 0 on success, so a caller can tell a missing file (ENOENT) from
  // other failures.
  if (!in) {
    *err = errno;
    return Status::Error("open " + path + ": " + std::strerror(*err));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    *err = errno;
    return Status::Error("read " + path + ": " + std::strerror(*err));
  }
  *err = 0;
  return ss.str();
}

Status WriteKeyFile(const std::string& path, const std::string& key, mode_t mode) {
  // A trailing newline is added; the readers trim it away again.
  FileWrite w = ReplaceFile(path, key + "\n", mode);
  if (!w.replaced()) return Status::Error("write " + path + ": " + std::strerror(w.error));
  return Status();
}

bool IsHostLabel(std::string_view l) {
  // A DNS label: 1 to 63 letters, digits or hyphens, not starting or ending with a hyphen.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (unsigned char c : l)
    if (!std::isalnum(c) && c != '-') return false;
  return true;
}

}  // namespace

Status CheckTunnelAddress(const std::string& ip) {
  if (!net::CanonicalIPv4(ip)) return Status::Invalid("address " + Shown(ip) + " is not an IPv4 address");
  return Status();
}

Status CheckTunnelEndpoint(const std::string& endpoint) {
  auto bad = [&] { return Status::Invalid("endpoint " + Shown(endpoint) + " is not host:port"); };
  // Split at the last colon so a bracketed IPv6 host keeps its own colons: "[fd00::1]:51820" gives
  // host "[fd00::1]" and port "51820".
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad();
  const std::string_view host = std::string_view(endpoint).substr(0, colon);
  const std::string_view port = std::string_view(endpoint).substr(colon + 1);
  // At most five digits keeps n below 100000, so the sum cannot overflow; 0 and 65536 to 99999 are
  // then rejected by the range check.
  if (port.empty() || port.size() > 5) return bad();
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > 65535) return bad();
  // host is non-empty here because colon is not 0.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad();
    std::string inner(host.substr(1, host.size() - 2));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1) return bad();
    return Status();
  }
  // Otherwise the host is a dotted name whose labels are checked one by one. "a..b", a trailing
  // dot and an unbracketed IPv6 address all fail, while a dotted IPv4 address passes as labels of
  // digits.
  if (host.size() > 253) return bad();
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!IsHostLabel(label)) return bad();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Status();
}

Status CheckWireGuardKey(const std::string& key) {
  // 32 bytes in base64: 43 symbols and one "="; the last symbol carries
  // only four bits, so its two low bits are zero.
  static constexpr std::string_view kLast = "AEIMQUYcgkosw048";
  auto bad = [&] { return Status::Invalid("key " + Shown(key) + " is not a WireGuard key"); };
  // Exactly 44 characters ending in "=", with the 43 before it from the standard base64 alphabet.
  if (key.size() != 44 || key[43] != '=') return bad();
  for (size_t i = 0; i < 43; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return bad();
  }
  // key[42] is the last data symbol, the one whose low bits must be zero.
  if (kLast.find(key[42]) == std::string_view::npos) return bad();
  return Status();
}

WireGuardService::WireGuardService(Config& config, std::string dir, CommandRunner& runner)
    : config_(config), dir_(std::move(dir)), runner_(runner) {}

std::string WireGuardService::PublicKey() const {
  std::shared_lock l(mu_);
  return public_key_;
}

bool WireGuardService::IsRunning() const {
  std::shared_lock l(mu_);
  return running_;
}

void WireGuardService::SetRunning(bool running) {
  std::unique_lock l(mu_);
  running_ = running;
}

Result<std::string> WireGuardService::ReadPublicKey() const {
  int err = 0;
  auto text = ReadKeyFile(PublicKeyPath(), &err);
  if (!text.ok()) return text.status();
  return std::string(Trim(*text));
}

Status WireGuardService::DerivePublicKey(const std::string& private_key) {
  // The key travels on the pipe to wg's standard input, never on a command
  // line or through a shell.
  auto out = runner_.Run("wg", {"pubkey"}, private_key + "\n");
  if (!out.ok()) return out.status().Wrap("wg pubkey");
  std::string pub(Trim(*out));
  if (Status s = CheckWireGuardKey(pub); !s.ok()) return s.Wrap("wg pubkey");
  return WriteKeyFile(PublicKeyPath(), pub, 0644);
}

Status WireGuardService::EnsureKeyPair() {
  int err = 0;
  // A readable file with a valid key is kept. A readable file without one gets a new pair, and so
  // does a missing file (ENOENT).
  auto existing = ReadKeyFile(PrivateKeyPath(), &err);
  if (existing.ok()) {
    const std::string key(Trim(*existing));
    if (CheckWireGuardKey(key).ok()) {
      // A pair whose public half is missing or damaged gets it back; the
      // private key, the machine's identity on the tunnel, is kept.
      auto pub = ReadPublicKey();
      if (pub.ok() && CheckWireGuardKey(*pub).ok()) return Status();
      if (Status s = DerivePublicKey(key); !s.ok()) return s;
      log::Info("wireguard: public key derived from the existing private key");
      return Status();
    }
    log::Warn("wireguard: private key file holds no key, generating a new pair", {{"path", PrivateKeyPath()}});
  } else if (err != ENOENT) {
    return existing.status().Wrap("read private key");
  }

  // The folder is made first (0700), then the private key is written 0600 before the public key is
  // derived from it.
  if (Status s = MakeDirs(dir_, 0700); !s.ok()) return s;
  auto gen = runner_.Run("wg", {"genkey"});
  if (!gen.ok()) return gen.status().Wrap("wg genkey");
  const std::string key(Trim(*gen));
  if (Status s = CheckWireGuardKey(key); !s.ok()) return s.Wrap("wg genkey");
  if (Status s = WriteKeyFile(PrivateKeyPath(), key, 0600); !s.ok()) return s;
  if (Status s = DerivePublicKey(key); !s.ok()) return s;
  log::Info("wireguard: generated new keypair");
  return Status();
}

Status WireGuardService::BringUp(const std::string& endpoint, const std::string& server_key,
                                 const std::string& address) {
  // All three values are checked before anything is touched, so an invalid assignment leaves the
  // current tunnel as it is.
  for (Status s : {CheckTunnelAddress(address), CheckTunnelEndpoint(endpoint), CheckWireGuardKey(server_key)}) {
    if (!s.ok()) return s.Wrap("invalid tunnel assignment");
  }
  int err = 0;
  // The private key must also be readable before the old interface is deleted, since wg set reads
  // it from the file.
  if (auto key = ReadKeyFile(PrivateKeyPath(), &err); !key.ok()) return key.status().Wrap("read private key");

  // The old interface is deleted with its failure ignored, as it may not exist. From then on
  // running stays false until a caller marks it true after success.
  const std::string wg0 = kWireGuardInterface;
  (void)runner_.Run("ip", {"link", "delete", wg0});
  // From here the old tunnel is gone, whatever follows.
  link_made_ = false;
  SetRunning(false);
  if (auto r = runner_.Run("ip", {"link", "add", wg0, "type", "wireguard"}); !r.ok())
    return r.status().Wrap("create interface");
  // Set as soon as the link exists, so Stop can remove a half-configured interface even though
  // running_ stays false.
  link_made_ = true;
  // The tunnel address is given a /24 prefix on the interface.
  if (auto r = runner_.Run("ip", {"addr", "add", address + "/24", "dev", wg0}); !r.ok())
    return r.status().Wrap("assign ip");
  // The cloud server is the one peer, kept alive every 25 s.
  if (auto r = runner_.Run("wg", {"set", wg0, "private-key", PrivateKeyPath(), "peer", server_key, "endpoint", endpoint,
                                  "allowed-ips", kTunnelNetwork, "persistent-keepalive", "25"});
      !r.ok())
    return r.status().Wrap("wg set");
  if (auto r = runner_.Run("ip", {"link", "set", wg0, "up"}); !r.ok()) return r.status().Wrap("link up");
  return Status();
}

Status WireGuardService::Start() {
  // op_mu_ keeps Start, AssignIP and Stop from interleaving their interface commands; mu_ only
  // guards public_key_ and running_.
  std::lock_guard op(op_mu_);
  if (Status s = EnsureKeyPair(); !s.ok()) return s.Wrap("wireguard: keygen failed");
  auto pub = ReadPublicKey();
  if (!pub.ok()) return pub.status().Wrap("wireguard: read public key");
  {
    std::unique_lock l(mu_);
    // Published so the heartbeat can send wg_public_key before any tunnel exists.
    public_key_ = *pub;
  }
  log::Info("wireguard: public key loaded", {{"key", *pub}});

  RemoteAccessConfig ra;
  {
    ConfigReadLock l(config_);
    ra = config_.remoteAccess;
  }
  // With any of the three stored values empty there is nothing to bring up; the key is still ready
  // and the call succeeds.
  if (ra.serverEndpoint.empty() || ra.serverPublicKey.empty() || ra.assignedIp.empty()) {
    log::Info("wireguard: waiting for cloud IP assignment (key ready for heartbeat)");
    return Status();
  }
  if (Status s = BringUp(ra.serverEndpoint, ra.serverPublicKey, ra.assignedIp); !s.ok())
    return s.Wrap("wireguard: bring up failed");
  SetRunning(true);
  log::Info("wireguard: tunnel active", {{"ip", ra.assignedIp}, {"endpoint", ra.serverEndpoint}});
  return Status();
}

Status WireGuardService::AssignIP(const std::string& ip, const std::string& endpoint,
                                  const std::string& server_public_key) {
  std::lock_guard op(op_mu_);
  RemoteAccessConfig ra;
  {
    ConfigWriteLock l(config_);
    // Checked before anything is stored: the merged assignment must be
    // usable as a whole.
    const std::string merged_endpoint = endpoint.empty() ? config_.remoteAccess.serverEndpoint : endpoint;
    const std::string merged_key = server_public_key.empty() ? config_.remoteAccess.serverPublicKey : server_public_key;
    Status check = CheckTunnelAddress(ip);
    if (check.ok()) {
      check = merged_endpoint.empty() ? Status::Invalid("no server endpoint") : CheckTunnelEndpoint(merged_endpoint);
    }
    if (check.ok()) {
      check = merged_key.empty() ? Status::Invalid("no server public key") : CheckWireGuardKey(merged_key);
    }
    if (!check.ok()) return check.Wrap("invalid tunnel assignment");

    // The state before the change is snapshotted under the same write lock and passed to the save
    // along with the new values, enabled included.
    const Config::Snapshot before = config_.SnapshotLocked();
    config_.remoteAccess.enabled = true;
    config_.remoteAccess.assignedIp = ip;
    config_.remoteAccess.serverEndpoint = merged_endpoint;
    config_.remoteAccess.serverPublicKey = merged_key;
    // Not stored, not brought up: a tunnel the next start would not know.
    if (Status s = config_.SaveOrRevertLocked(before); !s.ok()) return s.Wrap("save config");
    // Copied for use after the write lock is released; key generation and the interface commands
    // run without any configuration lock.
    ra = config_.remoteAccess;
  }
  log::Info("wireguard: IP assigned by cloud", {{"ip", ip}, {"endpoint", ra.serverEndpoint}});

  if (Status s = EnsureKeyPair(); !s.ok()) return s;
  // public_key_ is still empty when Start has not loaded it, for example after Start failed;
  // filling it here lets later heartbeats send the key.
  if (PublicKey().empty()) {
    auto pub = ReadPublicKey();
    if (!pub.ok()) return pub.status();
    std::unique_lock l(mu_);
    public_key_ = *pub;
  }
  if (Status s = BringUp(ra.serverEndpoint, ra.serverPublicKey, ra.assignedIp); !s.ok()) return s;
  SetRunning(true);
  log::Info("wireguard: tunnel active after cloud assignment", {{"ip", ip}});
  return Status();
}

void WireGuardService::Stop() {
  std::lock_guard op(op_mu_);
  // Nothing to undo when no tunnel runs and no link was made. Otherwise the results of both
  // commands are ignored, so the state is reset either way.
  if (!IsRunning() && !link_made_) return;
  const std::string wg0 = kWireGuardInterface;
  (void)runner_.Run("ip", {"link", "set", wg0, "down"});
  (void)runner_.Run("ip", {"link", "delete", wg0});
  link_made_ = false;
  SetRunning(false);
  log::Info("wireguard: tunnel stopped");
}

}  // namespace qv
