// The client MACs of the vending tests, and the lower-case form the
// firewall lists them in.
#pragma once

#include <cctype>
#include <string>

namespace qv::test {

inline const std::string kMacA = "AA:BB:CC:DD:EE:01";
inline const std::string kMacB = "AA:BB:CC:DD:EE:02";
inline const std::string kMacC = "AA:BB:CC:DD:EE:03";

// The customers at the coin slot in the billing and conversion tests.
inline const std::string kA = "AA:AA:AA:AA:AA:01";
inline const std::string kB = "BB:BB:BB:BB:BB:02";
inline const std::string kC = "CC:CC:CC:CC:CC:03";

inline std::string Lc(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace qv::test
