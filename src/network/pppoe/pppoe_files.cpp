// File texts and pool arithmetic of the PPPoE server; see pppoe_files.hpp.
#include "network/pppoe/pppoe_files.hpp"

#include <arpa/inet.h>

#include <set>

#include "network/net_values.hpp"

namespace qv::pppoe {

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Prints the most significant byte first, the reverse of ParseIPv4.
std::string FormatIPv4(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." + std::to_string((ip >> 8) & 0xff) +
         "." + std::to_string(ip & 0xff);
}

int IPPoolSize(std::string_view start, std::string_view end) {
  auto s = ParseIPv4(start);
  auto e = ParseIPv4(end);
  if (!s || !e || *e < *s) return 240;
  uint64_t size = static_cast<uint64_t>(*e) - *s + 1;
  return size > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(size);
}

// An unreadable address gives "". Otherwise n is added to the host-order value in 32-bit unsigned
// arithmetic.
std::string IncrementIP(std::string_view ip, uint32_t n) {
  auto a = ParseIPv4(ip);
  if (!a) return "";
  return FormatIPv4(*a + n);
}

// The DNS address is re-printed through CanonicalIPv4 before it goes into the text. An invalid one
// returns Invalid and no text.
Result<std::string> OptionsText(std::string_view dns) {
  auto canonical = net::CanonicalIPv4(dns);
  if (!canonical) return Status::Invalid("invalid dns server address \"" + std::string(dns) + "\"");
  return std::string("require-chap\n") + "lcp-echo-interval 10\n" + "lcp-echo-failure 3\n" + "mtu 1492\n" +
         "mru 1492\n" + "ms-dns " + *canonical + "\n" + "noipdefault\n";
}

// After kChapHeader comes one line per entry: the quoted user name, '*', the quoted password and
// the address. Each value is spliced in as given.
std::string ChapSecretsText(const std::vector<ChapEntry>& entries) {
  std::string text(kChapHeader);
  for (const auto& e : entries) {
    text += "\"" + e.username + "\" * \"" + e.password + "\" " + e.address + "\n";
  }
  return text;
}

// out[i] belongs to requests[i] and stays "" when no address is found. Addresses are handed out in
// three passes: connected address, then previous address, then the lowest free one.
std::vector<std::string> AssignAddresses(const Pool& pool, const std::map<uint32_t, uint32_t>& reserved,
                                         const std::vector<PoolRequest>& requests) {
  std::vector<std::string> out(requests.size());
  std::set<uint32_t> taken;
  // An address is free for a request when it lies in the pool, has not been handed out in this
  // call, and is either unreserved or reserved for the same id.
  auto free_for = [&](uint32_t ip, uint32_t id) {
    if (!pool.Contains(ip) || taken.count(ip)) return false;
    auto r = reserved.find(ip);
    return r == reserved.end() || r->second == id;
  };
  auto take = [&](size_t i, std::string_view text) {
    auto ip = ParseIPv4(text);
    if (!ip || !free_for(*ip, requests[i].id)) return false;
    taken.insert(*ip);
    out[i] = FormatIPv4(*ip);
    return true;
  };
  std::vector<bool> done(requests.size(), false);
  // Connected subscribers first, so nobody can take their address.
  for (size_t i = 0; i < requests.size(); ++i) done[i] = take(i, requests[i].connected_ip);
  // Previous addresses are tried second, on whatever the connected subscribers left free.
  for (size_t i = 0; i < requests.size(); ++i)
    if (!done[i]) done[i] = take(i, requests[i].previous_ip);
  uint32_t next = 0;  // offset of the lowest address not yet looked at
  for (size_t i = 0; i < requests.size(); ++i) {
    if (done[i]) continue;
    while (next < pool.size && !free_for(pool.start + next, requests[i].id)) ++next;
    // Once the pool is used up, this request and every later one that is not yet placed keep "".
    if (next >= pool.size) break;  // full: the rest get nothing
    taken.insert(pool.start + next);
    out[i] = FormatIPv4(pool.start + next);
    ++next;
  }
  return out;
}

// 512 gives "512kbit".
std::string Kbit(int32_t kbps) { return std::to_string(kbps) + "kbit"; }

// Accepts "ppp" followed by one or more digits, up to 15 characters: "ppp0" passes, while "ppp"
// and "pppoe-x" do not.
bool IsPPPInterface(std::string_view name) {
  if (name.size() < 4 || name.size() > 15 || name.substr(0, 3) != "ppp") return false;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace qv::pppoe
