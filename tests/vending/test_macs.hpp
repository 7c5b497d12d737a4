// The client MACs of the session tests, and the lower-case form the
// firewall lists them in.
#pragma once

#include <cctype>
#include <string>

namespace qv::test {

inline const std::string kMacA = "AA:BB:CC:DD:EE:01";
inline const std::string kMacB = "AA:BB:CC:DD:EE:02";
inline const std::string kMacC = "AA:BB:CC:DD:EE:03";

inline std::string Lc(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace qv::test
