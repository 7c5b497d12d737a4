// Input checks of the network settings, shared by the network page
// (POST /api/admin/network/apply) and the first-boot setup wizard.
//
// Each check returns success or a Status with Code::kInvalid whose message
// is the exact text of the 400 answer. An empty value always passes (the
// callers decide which fields are required). %q below is the value as
// QuoteText (core/text.hpp) writes it.
//
//   ValidateNetworkInterface  "<label>: invalid interface name %q (must be
//                             alphanumeric/dash/underscore, max 15 chars)";
//                             ^[a-zA-Z0-9_-]{1,15}$ ("eth0.10" fails)
//   ValidateIP                "<label>: invalid IP address %q"; an IPv4 or
//                             IPv6 literal (no zone, no prefix length)
//   ValidateSSID              "SSID must be at most 32 characters" (bytes),
//                             "SSID contains non-printable or non-ASCII
//                             character" (only " " to "~")
//
// The network script reads the saved configuration and writes it into the
// system's own files (interfaces, PPP secrets, the access point's file), where
// a line break starts a new directive. So every other text it reads is
// checked too:
//   ValidateScriptText        "<label> must not contain control characters"
//                             (bytes below 0x20 and DEL)
//   ValidateIPList            "<label>: invalid IP address %q": one or more
//                             addresses separated by commas and/or blanks
//                             (the DNS servers)
//
// ValidateNetworkConfig runs all of them over a whole network section in the
// order of the network page: the documented checks first (interfaces, LAN
// and DHCP addresses, WAN type, PPPoE and static requirements, VLAN, SSID),
// then the script's texts (WAN address, netmask and gateway, DNS, LAN
// netmask, mode, PPPoE user and password, hotspot password).
#pragma once

#include <string_view>

#include "core/status.hpp"

namespace qv {

struct NetworkConfig;

Status ValidateNetworkInterface(std::string_view value, std::string_view label);
Status ValidateIP(std::string_view value, std::string_view label);
Status ValidateSSID(std::string_view value);
Status ValidateScriptText(std::string_view value, std::string_view label);
Status ValidateIPList(std::string_view value, std::string_view label);

// The first failing check of the network section n (antiHotspot is not
// looked at); texts of the documented checks:
//   "invalid WAN type: must be dhcp, static, or pppoe" (exact lower case)
//   "PPPoE WAN requires a username", "PPPoE WAN requires a password"
//   "static WAN requires IP and gateway"
//   "VLAN must be 0-4094"
Status ValidateNetworkConfig(const NetworkConfig& n);

}  // namespace qv
