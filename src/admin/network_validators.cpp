// The network settings' input checks; see network_validators.hpp.
#include "admin/network_validators.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "core/text.hpp"
#include "store/config.hpp"

namespace qv {
namespace {

// Accepts exactly the bytes ASCII letters, digits, '_' and '-'; a '.' is not among them, so a VLAN
// name like "eth0.10" fails.
bool IfNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool IsIPLiteral(std::string_view value) {
  std::string text(value);
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

// Builds "<label>: invalid <what> <QuoteText(value)><tail>". For example, Bad("LAN IP", "IP
// address", "1.2.3") gives "LAN IP: invalid IP address " followed by the quoted "1.2.3".
Status Bad(std::string_view label, std::string_view what, std::string_view value, std::string_view tail = "") {
  std::string m(label);
  m += ": invalid ";
  m += what;
  m += ' ';
  m += QuoteText(value);
  m += tail;
  return Status::Invalid(std::move(m));
}

}  // namespace

Status ValidateNetworkInterface(std::string_view value, std::string_view label) {
  if (value.empty()) return Status();
  // The length and character checks are folded into one flag, so a 16-byte name fails even when
  // every character is allowed.
  bool ok = value.size() <= 15;
  for (char c : value) ok = ok && IfNameChar(c);
  if (ok) return Status();
  return Bad(label, "interface name", value, " (must be alphanumeric/dash/underscore, max 15 chars)");
}

Status ValidateIP(std::string_view value, std::string_view label) {
  if (value.empty() || IsIPLiteral(value)) return Status();
  return Bad(label, "IP address", value);
}

Status ValidateSSID(std::string_view value) {
  if (value.size() > 32) return Status::Invalid("SSID must be at most 32 characters");
  for (char c : value) {
    // A byte of a multi-byte character (or of no character) is above 127.
    if (c < ' ' || c > '~') return Status::Invalid("SSID contains non-printable or non-ASCII character");
  }
  return Status();
}

Status ValidateScriptText(std::string_view value, std::string_view label) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return Status::Invalid(std::string(label) + " must not contain control characters");
  }
  return Status();
}

Status ValidateIPList(std::string_view value, std::string_view label) {
  if (value.empty()) return Status();
  size_t addresses = 0;
  size_t i = 0;
  while (i < value.size()) {
    size_t end = value.find_first_of(", ", i);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = value.substr(i, end - i);
    if (!item.empty()) {
      if (!IsIPLiteral(item)) return Bad(label, "IP address", value);
      ++addresses;
    }
    // Moving one past the separator at end == size() makes i equal size(), which ends the loop.
    i = end + 1;
  }
  if (addresses == 0) return Bad(label, "IP address", value);
  return Status();
}

Status ValidateNetworkConfig(const NetworkConfig& n) {
  const WanConfig& wan = n.wan;
  const LanConfig& lan = n.lan;
  // All five checks are built before the loop runs, and the first failing one in list order is
  // returned.
  for (Status s : {ValidateNetworkInterface(wan.interface, "WAN interface"),
                   ValidateNetworkInterface(lan.interface, "LAN interface"), ValidateIP(lan.ip, "LAN IP"),
                   ValidateIP(lan.dhcpStart, "DHCP start"), ValidateIP(lan.dhcpEnd, "DHCP end")}) {
    if (!s.ok()) return s;
  }
  // An empty type passes, so dhcp, static and pppoe are the only non-empty types accepted.
  if (!wan.type.empty() && wan.type != "dhcp" && wan.type != "static" && wan.type != "pppoe") {
    return Status::Invalid("invalid WAN type: must be dhcp, static, or pppoe");
  }
  if (wan.type == "pppoe") {
    if (wan.pppoeUser.empty()) return Status::Invalid("PPPoE WAN requires a username");
    if (wan.pppoePass.empty()) return Status::Invalid("PPPoE WAN requires a password");
  }
  if (wan.type == "static") {
    if (wan.ip.empty() || wan.gateway.empty()) return Status::Invalid("static WAN requires IP and gateway");
    if (Status s = ValidateIP(wan.ip, "WAN IP"); !s.ok()) return s;
    if (Status s = ValidateIP(wan.gateway, "WAN gateway"); !s.ok()) return s;
  }
  // VLAN 0 is allowed here; anything below 0 or above 4094 is refused.
  if (wan.vlan < 0 || wan.vlan > 4094) return Status::Invalid("VLAN must be 0-4094");
  if (Status s = ValidateSSID(n.hotspot.ssid); !s.ok()) return s;

  // What the network script reads besides, whatever the WAN type.
  for (Status s :
       {ValidateIP(wan.ip, "WAN IP"), ValidateIP(wan.netmask, "WAN netmask"), ValidateIP(wan.gateway, "WAN gateway"),
        ValidateIPList(wan.dns, "WAN DNS"), ValidateIP(lan.netmask, "LAN netmask"),
        ValidateScriptText(n.mode, "network mode"), ValidateScriptText(wan.pppoeUser, "PPPoE username"),
        ValidateScriptText(wan.pppoePass, "PPPoE password"),
        ValidateScriptText(n.hotspot.password, "hotspot password")}) {
    if (!s.ok()) return s;
  }
  return Status();
}

}  // namespace qv
