// The game_priority chain; see port_priority.hpp.
#include "network/port_priority.hpp"

#include <optional>

#include "core/log.hpp"

namespace qv {
namespace {

// One parsed port entry. ports is printed from the numeric values, never copied from the entry.
struct PortSpec {
  std::string ports;  // "5001" or "5001-5004", re-printed
  std::string protocol;
};

// With at most 5 digits the value stays below 100000, so it cannot overflow. It must then lie in
// 1..65535, so "0" and "65536" are refused.
std::optional<unsigned> Port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

// The entry is split at the first '/', and the protocol must be exactly "tcp" or "udp". The ports
// are split at the first '-', so in "5-6-7" the high half "6-7" fails the digit check.
std::optional<PortSpec> ParseSpec(std::string_view spec) {
  size_t slash = spec.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view ports = spec.substr(0, slash);
  std::string_view protocol = spec.substr(slash + 1);
  if (protocol != "tcp" && protocol != "udp") return std::nullopt;
  // A leading zero is digits too ("0080"), so the length check is on the value.
  auto trim_zeros = [](std::string_view d) {
    while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
    return d;
  };
  size_t dash = ports.find('-');
  PortSpec out;
  out.protocol = std::string(protocol);
  if (dash == std::string_view::npos) {
    auto p = Port(trim_zeros(ports));
    if (!p) return std::nullopt;
    out.ports = std::to_string(*p);
    return out;
  }
  auto low = Port(trim_zeros(ports.substr(0, dash)));
  auto high = Port(trim_zeros(ports.substr(dash + 1)));
  // A reversed range such as "5004-5001/udp" is refused.
  if (!low || !high || *low > *high) return std::nullopt;
  out.ports = std::to_string(*low) + "-" + std::to_string(*high);
  return out;
}

constexpr const char* kChainSpec = "{ type filter hook forward priority -10; policy accept; }";

}  // namespace

bool PortPriorityChain::IsValidSpec(std::string_view spec) { return ParseSpec(spec).has_value(); }

// mu_ is held across the delete, the create and every rule, so a second Apply waits until the
// first has finished.
void PortPriorityChain::Apply(bool enabled, const std::vector<std::string>& specs) {
  std::lock_guard l(mu_);
  // The chain may not exist yet, so a failed delete is ignored.
  exec_queue_.RunIgnoreError("nft", {"delete", "chain", "inet", "quelvano", "game_priority"});
  if (!enabled) return;
  auto created = exec_queue_.Run("nft", {"add", "chain", "inet", "quelvano", "game_priority", kChainSpec});
  if (!created.ok()) {
    log::Error("admin: failed to create game_priority chain", {{"error", created.status().message()}});
    return;
  }
  for (const std::string& spec : specs) {
    auto parsed = ParseSpec(spec);
    if (!parsed) {
      log::Warn("admin: invalid game priority spec skipped", {{"spec", spec}});
      continue;
    }
    auto r = exec_queue_.Run(
        "nft", {"add", "rule", "inet", "quelvano", "game_priority", parsed->protocol, "dport", parsed->ports, "ip",
                "dscp", "set", "0x2e", "counter", "comment", "\"quelvano: game priority " + spec + "\""});
    if (!r.ok())
      log::Warn("admin: failed to add game priority rule", {{"spec", spec}, {"error", r.status().message()}});
  }
}

}  // namespace qv
