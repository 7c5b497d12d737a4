// Network status and the setup script; see network_manager.hpp.
#include "network/network_manager.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "core/log.hpp"
#include "core/text.hpp"
#include "store/config.hpp"

namespace qv {

namespace {

// Reads the whole file in binary mode. When the file cannot be opened, err gets "open <path>:
// <reason>" and out is left untouched.
bool ReadWhole(const std::string& path, std::string* out, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "open " + path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

// ordered_json keeps insertion order, so the keys come out in the order they are set here.
// clientCountError is added only when it is not empty.
nlohmann::ordered_json NetworkStatus::ToJson() const {
  nlohmann::ordered_json j;
  j["mode"] = mode;
  j["lan"] = {{"interface", lan.interface}, {"ip", lan.ip}, {"mac", lan.mac}, {"status", lan.status}};
  j["wan"] = {{"interface", wan.interface}, {"ip", wan.ip},           {"gateway", wan.gateway}, {"dns", wan.dns},
              {"type", wan.type},           {"pppoeUp", wan.pppoeUp}, {"vlan", wan.vlan}};
  j["clientCount"] = clientCount;
  if (!clientCountError.empty()) j["clientCountError"] = clientCountError;
  j["uniqueMacCount"] = uniqueMacCount;
  j["ssid"] = ssid;
  return j;
}

InterfaceFacts ReadInterface(const std::string& name) {
  InterfaceFacts f;
  ifaddrs* list = nullptr;
  // An empty name or a failed getifaddrs returns the default facts (no interface, down, no
  // addresses) with no list to free.
  if (name.empty() || getifaddrs(&list) != 0) return f;
  std::string v4;
  // getifaddrs gives one entry per address of each interface, so one name can appear several
  // times. exists and up become true as soon as any of its entries matches or has the flag.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || name != a->ifa_name) continue;
    f.exists = true;
    if (a->ifa_flags & IFF_UP) f.up = true;
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    char buf[INET_ADDRSTRLEN];
    // Only the first IPv4 address is kept: once v4 is set, later address entries are skipped. An
    // IPv6 entry counts only when it is v4-mapped, and its last four bytes are then printed as the
    // IPv4 address.
    if (fam == AF_INET && v4.empty()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) v4 = buf;
    } else if (fam == AF_INET6 && v4.empty()) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) && inet_ntop(AF_INET, sin6->sin6_addr.s6_addr + 12, buf, sizeof buf)) {
        v4 = buf;
      }
    } else if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      bool nonzero = false;
      for (int i = 0; i < ll->sll_halen; ++i) nonzero |= ll->sll_addr[i] != 0;
      if (nonzero) {
        std::string mac;
        for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
          char h[4];
          snprintf(h, sizeof h, "%s%02x", i ? ":" : "", ll->sll_addr[i]);
          mac += h;
        }
        f.mac = mac;
      }
    }
  }
  freeifaddrs(list);
  f.ipv4 = v4;
  return f;
}

NetworkManager::NetworkManager(Config& config, NetworkPaths paths, CommandRunner& runner)
    : config_(config), paths_(std::move(paths)), runner_(runner) {}

bool NetworkManager::IsBridgeMode() {
  ConfigReadLock l(config_);
  return config_.network.mode == "bridge";
}

// Counts the lines that are not blank after trimming, so "a\n\n b\n" gives 2.
int64_t NetworkManager::CountLeaseLines(const std::string& text) {
  int64_t n = 0;
  for (const auto& line : Lines(Trim(text)))
    if (!Trim(line).empty()) ++n;
  return n;
}

// Only lines that begin with "Station" in their first column count, so indented detail lines are
// not counted.
int64_t NetworkManager::CountStations(const std::string& dump) {
  int64_t n = 0;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Station", 0) == 0) ++n;
  }
  return n;
}

// Counts the distinct words that follow "lladdr" on any line, so a MAC seen on two lines counts
// once.
int64_t NetworkManager::CountUniqueLladdr(const std::string& dump) {
  std::set<std::string> macs;
  for (const auto& line : Lines(dump)) {
    std::vector<std::string> w = Fields(line);
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "lladdr") macs.insert(w[i + 1]);
    }
  }
  return static_cast<int64_t>(macs.size());
}

Result<int64_t> NetworkManager::GetConnectedClients() {
  std::string lan;
  bool bridge;
  {
    ConfigReadLock l(config_);
    bridge = config_.network.mode == "bridge";
    lan = config_.network.lan.interface;
  }
  if (bridge) {
    std::string err = "no lease file configured";
    // The first lease file that opens gives the count, even an empty one. err keeps the last
    // failure, or "no lease file configured" when the list is empty.
    for (const auto& path : paths_.lease_files) {
      std::string text;
      if (ReadWhole(path, &text, &err)) return CountLeaseLines(text);
    }
    return Status::Error("read dhcp leases: " + err);
  }
  auto r = runner_.Run("iw", {"dev", lan, "station", "dump"});
  if (!r.ok()) return r.status().Wrap("iw station dump");
  return CountStations(*r);
}

std::string NetworkManager::GetSSID() {
  std::string configured;
  bool bridge;
  {
    ConfigReadLock l(config_);
    bridge = config_.network.mode == "bridge";
    configured = config_.network.hotspot.ssid;
  }
  // Bridge mode returns the configured SSID without reading the access point's file. Otherwise the
  // first "ssid=" line wins, with a trailing CR removed, and the configured SSID is the fallback.
  if (bridge) return configured;
  std::string text, err;
  if (!ReadWhole(paths_.hostapd_conf, &text, &err)) return configured;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("ssid=", 0) == 0) return line.substr(5);
  }
  return configured;
}

Result<NetworkStatus> NetworkManager::GetStatus() {
  NetworkStatus st;
  {
    ConfigReadLock l(config_);
    const auto& n = config_.network;
    st.mode = n.mode;
    st.lan.interface = n.lan.interface;
    st.wan.interface = n.wan.interface;
    st.wan.gateway = n.wan.gateway;
    st.wan.dns = n.wan.dns;
    st.wan.type = n.wan.type;
    st.wan.vlan = n.wan.vlan;
  }
  st.ssid = GetSSID();

  InterfaceFacts lan = ReadInterface(st.lan.interface);
  st.lan.ip = lan.ipv4;
  st.lan.mac = lan.mac;
  st.lan.status = lan.exists && lan.up ? "up" : "down";

  st.wan.ip = ReadInterface(st.wan.interface).ipv4;
  // For PPPoE, the first listed interface that exists and is up replaces the WAN interface name
  // and address. When none is up, the configured WAN stays and pppoeUp stays false.
  if (st.wan.type == "pppoe") {
    for (const auto& name : paths_.pppoe_interfaces) {
      InterfaceFacts p = ReadInterface(name);
      if (p.exists && p.up) {
        st.wan.pppoeUp = true;
        st.wan.interface = name;
        st.wan.ip = p.ipv4;
        break;
      }
    }
  }

  // A failed count does not fail the status: clientCount stays 0 and clientCountError says why.
  auto count = GetConnectedClients();
  if (count.ok()) {
    st.clientCount = *count;
  } else {
    log::Warn("network: failed to get client count", {{"error", count.status().message()}});
    st.clientCountError = "The connected clients could not be counted (" + count.status().message() + ").";
  }

  auto neigh = runner_.Run("ip", {"neigh", "show", "dev", st.lan.interface});
  // A failed `ip neigh` gives 0 distinct MACs.
  st.uniqueMacCount = neigh.ok() ? CountUniqueLladdr(*neigh) : 0;
  return st;
}

Status NetworkManager::ApplyNetworkConfig() {
  log::Info("network: applying network configuration");
  auto r = runner_.Run(paths_.setup_script, {});
  if (!r.ok()) {
    // The runner keeps the script's error output inside its message.
    const std::string& m = r.status().message();
    std::string output;
    // The output is the text between "(stderr: " (9 characters) and the final ')'. For "exit 1
    // (stderr: boom)", p is 7 and the length is 21-7-10 = 4, giving "boom".
    size_t p = m.rfind("(stderr: ");
    if (p != std::string::npos && !m.empty() && m.back() == ')') output = m.substr(p + 9, m.size() - p - 10);
    return Status::Error("network setup failed: " + m + " (output: " + output + ")");
  }
  log::Info("network: configuration applied successfully");
  return Status();
}

}  // namespace qv
