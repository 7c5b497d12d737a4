// Command listings through the parsers that read them: `nft list set`
// elements, the data counters of `nft -a list chain`, the DHCP lease file,
// `iw station dump` and `ip neigh show`.
//
// Input: the listing; its first line also serves as the address whose
// counters are summed.
//
// Checks: no parser crashes or overflows; set elements are trimmed, lower
// case, never empty and never hold the separator; a byte sum is never
// negative, nor smaller than the largest single counter of the address;
// the counts never exceed the listing's lines (or words).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network/firewall_manager.hpp"
#include "network/network_manager.hpp"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "listing_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string listing(reinterpret_cast<const char*>(data), size);
  int64_t lines = 1 + std::count(listing.begin(), listing.end(), '\n');
  int64_t words = 0;
  for (size_t i = 0; i < listing.size(); ++i)
    if (!Blank(listing[i]) && (i == 0 || Blank(listing[i - 1]))) ++words;

  for (const std::string& e : qv::FirewallManager::ParseSetElements(listing)) {
    if (e.empty() || Blank(e.front()) || Blank(e.back())) Fail("set element not trimmed", e);
    if (e.find(',') != std::string::npos) Fail("set element holds a comma", e);
    for (char c : e)
      if (c >= 'A' && c <= 'Z') Fail("set element not lower case", e);
  }

  std::string ip = listing.substr(0, listing.find('\n'));
  int64_t sum = qv::FirewallManager::SumCounterBytes(listing, ip);
  if (sum < 0) Fail("negative byte sum", std::to_string(sum));
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    std::string addr = qv::FirewallManager::CounterLineAddress(line);
    for (char c : addr)
      if (Blank(c)) Fail("counter address holds a blank", addr);
    if (!addr.empty() && line.find(addr) == std::string::npos) Fail("counter address not from the line", addr);
    if (addr == ip && !ip.empty()) {
      int64_t one = qv::FirewallManager::SumCounterBytes(line, ip);
      if (one < 0 || one > sum) Fail("one counter exceeds the sum", line);
    }
    start = end + 1;
  }

  int64_t leases = qv::NetworkManager::CountLeaseLines(listing);
  int64_t stations = qv::NetworkManager::CountStations(listing);
  int64_t macs = qv::NetworkManager::CountUniqueLladdr(listing);
  for (int64_t n : {leases, stations})
    if (n < 0 || n > lines) Fail("count beyond the lines", std::to_string(n));
  // Each address follows its own "lladdr".
  if (macs < 0 || 2 * macs > words) Fail("more addresses than words allow", std::to_string(macs));
  return 0;
}
