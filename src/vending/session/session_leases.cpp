// Following the DHCP server's leases: a paying client whose address changed
// at a renewal is moved to its new address by the reconciliation (see
// SessionManager::FollowDhcpLeases). The lease file is the DHCP server's own
// word on which address a MAC holds; neither the neighbour table nor a
// portal request can move a session (a copied MAC gives the same signal).
#include <map>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "network/dhcp_leases.hpp"
#include "vending/session/session_internal.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

void SessionManager::FollowDhcpLeases() {
  if (options_.lease_files.empty()) return;
  auto leases = ReadDhcpLeases(options_.lease_files);
  if (!leases.ok()) return;  // no DHCP server writes leases here
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  std::map<std::string, std::set<std::string>> current;  // lower-case MAC: the addresses of its unexpired leases
  for (const auto& l : *leases)
    if (l.expiry == 0 || l.expiry > now) current[l.mac].insert(l.ip);

  struct LeaseMove {
    std::string mac, from, to;
  };
  std::vector<LeaseMove> moves;
  {
    std::shared_lock l(mu_);
    for (const auto& [mac, e] : sessions_) {
      if (e.s.PausedAt || e.s.IP.empty()) continue;
      auto it = current.find(ToLower(mac));
      if (it == current.end() || it->second.count(e.s.IP)) continue;
      if (it->second.size() != 1) {
        log::Warn("session_manager: reconciliation — leases of a session's MAC name several other addresses",
                  {{"mac", mac}, {"ip", e.s.IP}});
        continue;
      }
      const std::string& to = *it->second.begin();
      if (IPInUseLocked(to, mac, false)) {
        log::Warn("session_manager: reconciliation — lease names another session's address, not moving",
                  {{"mac", mac}, {"ip", e.s.IP}, {"leased", to}});
        continue;
      }
      moves.push_back({mac, e.s.IP, to});
    }
  }
  for (const auto& m : moves) {
    log::Info("session_manager: reconciliation — moving session to its renewed address",
              {{"mac", m.mac}, {"from", m.from}, {"ip", m.to}});
    if (Status s = AutoTransferSession(m.mac, m.mac, m.to); !s.ok()) {
      log::Error("session_manager: reconciliation — moving session to its renewed address failed",
                 {{"mac", m.mac}, {"ip", m.to}, {"error", s.message()}});
    }
  }
}

}  // namespace qv
