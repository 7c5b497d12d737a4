// The built program on a test bed's gateway in router mode (br-lan
// 10.0.0.1/24, wan0), and requests to it from a chosen source address, for
// the attacks a device on the customers' LAN tries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_client.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

// The program's options for `bed`, its files in `dir`: router mode with the
// operator's password "first-pass"; `extra` is merged into the
// configuration.
inline ProgramOptions HostileLanOptions(const Testbed& bed, const TempDir& dir, const nlohmann::json& extra = {}) {
  nlohmann::json config = RouterConfig({{"admin", {{"password", "first-pass"}}}});
  if (extra.is_object()) config.merge_patch(extra);
  return GatewayOptions(bed, dir, config);
}

// The kernel's neighbour tables are shared by every namespace of the
// machine: other beds can fill them, and a new address then gets no ARP or
// ND answer. Permanent entries are exempt from that limit: each address of
// `ips` (on `client`'s eth0, MAC `mac`) is pinned on the gateway's LAN, and
// the gateway's addresses `gateway_ips` on the client.
inline bool PinNeighbours(const Testbed& bed, const std::string& client, const std::vector<std::string>& ips,
                          const std::string& mac, const std::vector<std::string>& gateway_ips) {
  auto gw_mac = RunInNs(bed.gw(), {"cat", std::string("/sys/class/net/") + Testbed::kLanIf + "/address"});
  if (!gw_mac.ok()) return false;
  std::string lladdr = *gw_mac;
  while (!lladdr.empty() && (lladdr.back() == '\n' || lladdr.back() == ' ')) lladdr.pop_back();
  for (const std::string& ip : ips) {
    if (!RunInNs(bed.gw(), {"ip", "neigh", "replace", ip, "lladdr", mac, "dev", Testbed::kLanIf, "nud", "permanent"})
             .ok())
      return false;
  }
  for (const std::string& ip : gateway_ips) {
    if (!RunInNs(client, {"ip", "neigh", "replace", ip, "lladdr", lladdr, "dev", "eth0", "nud", "permanent"}).ok())
      return false;
  }
  return true;
}

// PinNeighbours for each of the bed's first `clients` clients with its one
// address.
inline bool PinClients(const Testbed& bed, int clients) {
  for (int i = 1; i <= clients; ++i)
    if (!PinNeighbours(bed, bed.client(i), {Testbed::ClientIP(i)}, Testbed::ClientMAC(i), {Testbed::kGatewayIP}))
      return false;
  return true;
}

// The fixture of an attack from the LAN: the program on a test bed of its
// own, each client's one address pinned.
class HostileLanTest : public ProgramTest {
 protected:
  // The bed `prefix` of `clients` clients and the program on its gateway
  // (HostileLanOptions with `extra`), answering its health.
  ::testing::AssertionResult StartOnBed(const std::string& prefix, int clients, const nlohmann::json& extra = {},
                                        Testbed::Port80 port80 = Testbed::Port80::kNothing) {
    bed_ = std::make_unique<Testbed>(prefix, clients, port80);
    if (!bed_->ok()) return ::testing::AssertionFailure() << bed_->status().message();
    if (!PinClients(*bed_, clients)) return ::testing::AssertionFailure() << "the neighbours could not be pinned";
    run_ = std::make_unique<Program>(dir_, HostileLanOptions(*bed_, dir_, extra));
    if (!run_->started()) return ::testing::AssertionFailure() << "the program did not start";
    if (!run_->WaitHealthy()) return ::testing::AssertionFailure() << run_->Logs();
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<Testbed> bed_;  // outlives the program on its gateway
  std::unique_ptr<Program> run_;
};

// VmHWM of a process, in bytes (0 when unreadable).
inline uint64_t PeakResident(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kb = 0;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "VmHWM: %" SCNu64 " kB", &kb) == 1) break;
  fclose(f);
  return kb * 1024;
}

// How much a peak grew (none when the second reading came out lower).
inline uint64_t Growth(uint64_t before, uint64_t after) { return after > before ? after - before : 0; }

// `n` more addresses of the LAN on `client`'s eth0 (10.0.0.(first+i)), each
// pinned on the gateway with the client's own MAC: aliases of one device.
inline std::vector<std::string> AddAliases(const Testbed& bed, int client, int first, int n) {
  std::vector<std::string> ips;
  for (int i = 0; i < n; ++i) {
    std::string ip = "10.0.0." + std::to_string(first + i);
    if (!RunInNs(bed.client(client), {"ip", "addr", "add", ip + "/24", "dev", "eth0"}).ok()) return {};
    ips.push_back(std::move(ip));
  }
  if (!PinNeighbours(bed, bed.client(client), ips, Testbed::ClientMAC(client), {})) return {};
  return ips;
}

inline HttpAnswer Failed(int status) {
  HttpAnswer a;
  a.status = status;
  return a;
}

// One JSON POST to host:3000 from `source` ("" lets the kernel choose), on
// a connection of its own; status 0 when no answer came.
inline HttpAnswer PostFrom(const std::string& source, const std::string& host, const std::string& target,
                           const std::string& body, const Headers& headers = {}) {
  RawConn c(source, host, 3000, std::chrono::milliseconds(5000));
  if (!c.ok()) return Failed(-1);
  const std::string host_header = host.find(':') == std::string::npos ? host : "[" + host + "]";
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + host_header +
                     ":3000\r\nContent-Type: application/json\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (!c.Send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) return Failed(-2);
  const std::string raw = c.ReadAll();
  HttpAnswer a = ParseAnswer(raw);
  if (a.status == 0) a.body = raw;
  return a;
}

// How many times `what` occurs in `text` (a program's log, say), without
// overlaps.
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace qv::test
