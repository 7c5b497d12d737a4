// The built program on a test bed's gateway in router mode (br-lan
// 10.0.0.1/24, wan0), and requests to it from a chosen source address, for
// the attacks a device on the customers' LAN tries.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_client.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

// The program's options for `bed`, its files in `dir`; `extra` is merged
// into the configuration.
inline ProgramOptions HostileLanOptions(const Testbed& bed, const TempDir& dir, const nlohmann::json& extra = {}) {
  nlohmann::json config = {
      {"admin", {{"password", "first-pass"}}},
      {"network",
       {{"mode", "router"},
        {"wan", {{"interface", "wan0"}, {"type", "static"}, {"ip", "198.18.0.1"}}},
        {"lan", {{"interface", "br-lan"}, {"ip", "10.0.0.1"}, {"netmask", "255.255.255.0"}}}}},
  };
  if (extra.is_object()) config.merge_patch(extra);
  ProgramOptions o;
  o.netns = bed.gw();
  o.env = {{"QUELVANO_CONFIG", dir.Write("quelvano.json", config.dump())},
           {"QUELVANO_DB_DIR", (dir / "data").string()},
           {"QUELVANO_THEME_DIR", (dir / "theme").string()},
           {"QUELVANO_BASE_DIR", dir.str()}};
  return o;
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

}  // namespace qv::test
