// The network status shown on the dashboard and the network page, and the
// run of the network setup script.
//
// It changes nothing itself: interface facts come from the kernel
// (getifaddrs and ioctl), the client count from the DHCP lease file (bridge
// mode) or the Wi-Fi station list, the SSID from the access point's file or
// the configuration, the distinct neighbours from `ip neigh`. The
// configuration is read under its read lock, one copy per answer. Commands
// are started directly (no queue, no time limit), through the runner given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exec.hpp"
#include "core/status.hpp"
#include "network/dhcp_leases.hpp"

namespace qv {

class Config;

// The network status answer; the field names are its documented JSON keys.
struct LANStatus {
  std::string interface, ip, mac, status;
};

struct WANStatus {
  std::string interface, ip, gateway, dns, type;
  bool pppoeUp = false;
  int32_t vlan = 0;
};

struct NetworkStatus {
  std::string mode;
  LANStatus lan;
  WANStatus wan;
  int64_t clientCount = 0;
  // Why the clients could not be counted (clientCount then stays 0), as a
  // sentence; "" when they were counted.
  std::string clientCountError;
  int64_t uniqueMacCount = 0;
  std::string ssid;
  // {mode, lan, wan, clientCount, [clientCountError,] uniqueMacCount, ssid} in
  // this order; clientCountError only when the count failed.
  nlohmann::ordered_json ToJson() const;
};

// The kernel's facts about one interface.
struct InterfaceFacts {
  bool exists = false;
  bool up = false;   // administratively up
  std::string ipv4;  // first IPv4 address, "" when none
  std::string mac;   // aa:bb:cc:dd:ee:ff, "" when none
};
InterfaceFacts ReadInterface(const std::string& name);

// The fixed files and programs, replaceable for tests.
struct NetworkPaths {
  std::vector<std::string> lease_files = kDhcpLeaseFiles;
  std::string hostapd_conf = "/etc/hostapd/hostapd.conf";
  std::string setup_script = "/opt/quelvano/scripts/network-setup.sh";
  std::vector<std::string> pppoe_interfaces = {"pppoe-quelvano_wan", "ppp0"};
};

class NetworkManager {
 public:
  explicit NetworkManager(Config& config, NetworkPaths paths = {}, CommandRunner& runner = UnlimitedRunner());

  // Never fails: missing facts give "", "down" or 0 (a client count that
  // failed also says why in clientCountError).
  Result<NetworkStatus> GetStatus();
  Result<int64_t> GetConnectedClients();
  bool IsBridgeMode();
  std::string GetSSID();
  Status ApplyNetworkConfig();

  // Parsers, exposed for tests.
  static int64_t CountLeaseLines(const std::string& text);
  static int64_t CountStations(const std::string& iw_dump);
  static int64_t CountUniqueLladdr(const std::string& neigh_dump);

 private:
  Config& config_;
  NetworkPaths paths_;
  CommandRunner& runner_;
};

}  // namespace qv
