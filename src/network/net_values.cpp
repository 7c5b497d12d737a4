// Value checks for command lines; see net_values.hpp.
#include "network/net_values.hpp"

#include <arpa/inet.h>

#include <cctype>

namespace qv::net {

// The separator is whichever of ':' or '-' stands at position 2, and every other separator must
// match it, so "aa:bb-cc:dd:ee:ff" is refused while "AA-BB-CC-DD-EE-FF" comes back as
// "aa:bb:cc:dd:ee:ff".
std::optional<std::string> CanonicalMAC(std::string_view mac) {
  if (mac.size() != 17) return std::nullopt;
  char sep = mac[2];
  if (sep != ':' && sep != '-') return std::nullopt;
  std::string out;
  out.reserve(17);
  for (size_t i = 0; i < 17; ++i) {
    char c = mac[i];
    // Positions 2, 5, 8, 11 and 14 hold separators. Every other position must be a hex digit.
    if (i % 3 == 2) {
      if (c != sep) return std::nullopt;
      out += ':';
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<std::string> CanonicalIPv4(std::string_view ip) {
  if (ip.empty() || ip.size() > 15) return std::nullopt;
  std::string text(ip);
  in_addr a{};
  // The returned text is inet_ntop's print of the parsed value, never the caller's own spelling.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

bool IsValidIfName(std::string_view name) {
  // The 15-character limit is the kernel's interface name length without its terminating NUL.
  if (name.empty() || name.size() > 15) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool IsHandle(std::string_view text) {
  // The limit is 19 digits, the length of the largest signed 64-bit number. Only the length is
  // checked, not the value.
  if (text.empty() || text.size() > 19) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace qv::net
