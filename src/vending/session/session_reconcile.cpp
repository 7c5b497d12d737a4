// Firewall reconciliation: repairs drift between the firewall's allowed-MAC
// set and the session table, in both directions, puts back the allowed pair
// of a running session that lost it (a hotspot client is admitted by its
// pair alone), and takes out allowed addresses that no running session has,
// on a worker thread of its own that the tick wakes every 60 ticks. Each
// pass first moves sessions whose DHCP lease moved (session_leases.cpp).
//
// The comparison is pure (ComputeReconcileActions). Every action is checked
// again against the live table, under the read lock, right before it is
// issued, so a pass never re-allows a session that ended or paused since its
// snapshot, nor blocks one that started or resumed. A MAC allowed without a
// session is blocked together with the IP of its latest ended session, so an
// ended session's address does not stay in the allowed-IP set.
#include <map>
#include <set>
#include <unordered_map>

#include "core/log.hpp"
#include "store/database.hpp"
#include "vending/session/session_internal.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

using namespace session_detail;

ReconcileActions SessionManager::ComputeReconcileActions(const std::set<std::string>& allowed,
                                                         const std::map<std::string, std::string>& running,
                                                         const std::map<std::string, std::string>& paused,
                                                         const std::map<std::string, std::string>& last_ips) {
  ReconcileActions out;
  std::set<std::string> running_ips;
  for (const auto& [mac, ip] : running) {
    if (!ip.empty()) running_ips.insert(ip);
    if (!allowed.count(mac)) out.allow.push_back({mac, ip});
  }
  for (const auto& [mac, ip] : paused) {
    if (allowed.count(mac)) out.block.push_back({mac, running_ips.count(ip) ? std::string() : ip});
  }
  for (const auto& mac : allowed) {
    if (running.count(mac) || paused.count(mac)) continue;
    std::string ip;
    if (auto it = last_ips.find(mac); it != last_ips.end() && !running_ips.count(it->second)) ip = it->second;
    out.block.push_back({mac, ip});
  }
  return out;
}

void SessionManager::ReconcileFirewall() {
  FollowDhcpLeases();
  auto listed = firewall_.ListAllowedMACs();
  if (!listed.ok()) {
    log::Warn("session_manager: reconciliation failed — cannot list nftables MACs",
              {{"error", listed.status().message()}});
    return;
  }
  std::set<std::string> allowed;
  for (const auto& m : *listed) allowed.insert(ToLower(m));

  std::map<std::string, std::string> running, paused;
  {
    std::shared_lock l(mu_);
    for (const auto& [mac, e] : sessions_) (e.s.PausedAt ? paused : running)[ToLower(mac)] = e.s.IP;
  }

  // The address each stray MAC last had (outside the lock; strays are rare).
  std::map<std::string, std::string> last_ips;
  for (const auto& mac : allowed) {
    if (running.count(mac) || paused.count(mac)) continue;
    (void)db_.Query("SELECT ip_address FROM sessions WHERE lower(mac) = ? ORDER BY id DESC LIMIT 1", {mac},
                    [&](const Row& r) { last_ips[mac] = r.Text(0); });
  }

  ReconcileActions actions = ComputeReconcileActions(allowed, running, paused, last_ips);

  // Allowed pairs that no running session has: an ended session's address
  // whose block failed, an address its MAC has left, or a stray MAC's pair
  // on an address a running session of another MAC now has (the pair alone
  // would let that MAC through on the address). These are the hotspot
  // clients' pairs only: a connected PPPoE subscriber's address is in a set
  // of its own that this pass never examines. A firewall that lists
  // addresses without MACs gives pairs with an empty MAC: such an address
  // is stray when no running session has it.
  std::set<std::pair<std::string, std::string>> running_pairs;
  std::set<std::string> running_ips_snapshot;
  for (const auto& [mac, ip] : running) {
    if (ip.empty()) continue;
    running_pairs.insert({mac, ip});
    running_ips_snapshot.insert(ip);
  }
  // And the other way: a running session whose MAC is allowed but whose
  // pair is missing has no way out (a hotspot client is admitted by its
  // pair alone); its pair goes back in.
  std::vector<ClientAddr> stray_pairs, missing_pairs;
  if (auto pairs = firewall_.ListAllowedClients(); pairs.ok()) {
    std::set<std::pair<std::string, std::string>> listed_pairs;
    for (auto& p : *pairs) {
      p.mac = ToLower(p.mac);
      listed_pairs.insert({p.mac, p.ip});
      const bool in_use = p.mac.empty() ? running_ips_snapshot.count(p.ip) > 0 : running_pairs.count({p.mac, p.ip}) > 0;
      if (!in_use) stray_pairs.push_back(std::move(p));
    }
    for (const auto& [mac, ip] : running_pairs)
      if (allowed.count(mac) && !listed_pairs.count({mac, ip}) && !listed_pairs.count({std::string(), ip}))
        missing_pairs.push_back({mac, ip});
  } else {
    log::Warn("session_manager: reconciliation — cannot list allowed addresses", {{"error", pairs.status().message()}});
  }

  // Each action is checked against the live table right before it is
  // issued, with the names of every client it touches held across the
  // commands (client_locks.hpp), so no operation on those clients runs
  // between the check and the command; the table lock is let go before the
  // commands, so the tick and the other customers go on meanwhile.
  if (actions.allow.empty() && actions.block.empty() && stray_pairs.empty() && missing_pairs.empty()) return;
  std::vector<std::string> names;
  for (const auto* list : {&actions.allow, &actions.block, &stray_pairs, &missing_pairs}) {
    for (const auto& a : *list) {
      if (!a.mac.empty()) names.push_back("mac " + ToLower(a.mac));
      if (!a.ip.empty()) names.push_back("ip " + a.ip);
    }
  }
  ClientLocks::Hold hold(client_locks_, std::move(names));
  struct Live {
    std::string ip;
    bool paused;
  };
  std::unordered_map<std::string, Live> live;  // lower-case MAC
  std::set<std::string> running_ips;
  std::set<std::pair<std::string, std::string>> live_pairs;
  {
    std::shared_lock l(mu_);
    live.reserve(sessions_.size());
    for (const auto& [mac, e] : sessions_) {
      live[ToLower(mac)] = Live{e.s.IP, e.s.PausedAt.has_value()};
      if (!e.s.PausedAt && !e.s.IP.empty()) {
        running_ips.insert(e.s.IP);
        live_pairs.insert({ToLower(mac), e.s.IP});
      }
    }
  }

  std::vector<ClientAddr> still;
  for (const auto& a : actions.allow) {
    auto it = live.find(a.mac);
    if (it != live.end() && !it->second.paused && it->second.ip == a.ip) still.push_back(a);
  }
  for (const auto& a : still) log::Warn("session_manager: reconciliation — re-allowing missing MAC", {{"mac", a.mac}});
  for (const auto& a : missing_pairs) {
    auto it = live.find(a.mac);
    if (it == live.end() || it->second.paused || it->second.ip != a.ip) continue;
    log::Warn("session_manager: reconciliation — re-allowing missing address", {{"mac", a.mac}, {"ip", a.ip}});
    still.push_back(a);
  }
  if (still.size() == 1 || (!still.empty() && !firewall_.AllowClients(still).ok())) {
    for (const auto& a : still) {
      if (Status s = firewall_.AllowClient(a.mac, a.ip); !s.ok()) {
        log::Error("session_manager: reconciliation AllowClient failed", {{"mac", a.mac}, {"error", s.message()}});
      }
    }
  }

  // What the blocks below took out with their MACs: a whole MAC (no
  // address given) or one pair.
  std::set<std::string> blocked_macs;
  std::set<std::pair<std::string, std::string>> blocked_pairs;
  std::set<std::string> blocked_ips;
  for (const auto& b : actions.block) {
    auto it = live.find(b.mac);
    if (it != live.end() && !it->second.paused) continue;                   // started or resumed since the snapshot
    const std::string ip = running_ips.count(b.ip) ? std::string() : b.ip;  // never cut a running session's address
    log::Warn("session_manager: reconciliation — blocking MAC that should not have internet",
              {{"mac", b.mac}, {"ip", ip}});
    Status s = firewall_.BlockClient(b.mac, ip);
    if (!s.ok()) {
      log::Error("session_manager: reconciliation BlockClient failed", {{"mac", b.mac}, {"error", s.message()}});
    }
    if (ip.empty()) {
      if (s.ok()) blocked_macs.insert(b.mac);
    } else {
      if (s.ok()) blocked_pairs.insert({b.mac, ip});
      blocked_ips.insert(ip);
      (void)firewall_.FlushConntrack(ip);
    }
  }

  for (const auto& p : stray_pairs) {
    // A session started on it since the listing.
    if (p.mac.empty() ? running_ips.count(p.ip) > 0 : live_pairs.count({p.mac, p.ip}) > 0) continue;
    const bool gone = p.mac.empty() ? blocked_ips.count(p.ip) > 0
                                    : blocked_macs.count(p.mac) > 0 || blocked_pairs.count({p.mac, p.ip}) > 0;
    if (gone) continue;  // with its MAC above
    log::Warn("session_manager: reconciliation — removing address that should not have internet",
              {{"mac", p.mac}, {"ip", p.ip}});
    if (Status s = firewall_.DisallowClient(p.mac, p.ip); !s.ok()) {
      log::Error("session_manager: reconciliation DisallowClient failed",
                 {{"mac", p.mac}, {"ip", p.ip}, {"error", s.message()}});
      continue;
    }
    // The address's flows end only when no running session has it.
    if (!running_ips.count(p.ip)) (void)firewall_.FlushConntrack(p.ip);
  }
}

void SessionManager::WaitForReconciliation() { reconcile_worker_.WaitIdle(); }

}  // namespace qv
