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
#include <initializer_list>
#include <map>
#include <optional>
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

// What the pass read at its start: the firewall's allowed MACs (lower
// case) and the table's sessions, lower-case MAC to IP.
struct SessionManager::ReconcileSnapshot {
  std::set<std::string> allowed;
  std::map<std::string, std::string> running, paused;
};

// Allowed pairs that no running session has, and running sessions' pairs
// the firewall lost.
struct SessionManager::PairRepairs {
  std::vector<ClientAddr> stray, missing;
};

// The table as it is once the clients' names are held.
struct SessionManager::LiveSessions {
  struct Live {
    std::string ip;
    bool paused;
  };
  std::unordered_map<std::string, Live> by_mac;  // lower-case MAC
  std::set<std::string> running_ips;
  std::set<std::pair<std::string, std::string>> running_pairs;
};

// What the blocks took out with their MACs: a whole MAC (no address given)
// or one pair, and every address they were given.
struct SessionManager::ReconcileBlocks {
  std::set<std::string> macs;
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> ips;
};

namespace {

// The names of every client the pass may touch (client_locks.hpp).
std::vector<std::string> ReconcileClientNames(std::initializer_list<const std::vector<ClientAddr>*> lists) {
  std::vector<std::string> names;
  for (const auto* list : lists) {
    for (const auto& a : *list) {
      if (!a.mac.empty()) names.push_back("mac " + ToLower(a.mac));
      if (!a.ip.empty()) names.push_back("ip " + a.ip);
    }
  }
  return names;
}

}  // namespace

void SessionManager::ReconcileFirewall() {
  FollowDhcpLeases();
  std::optional<ReconcileSnapshot> snap = ReconcileSnapshotNow();
  if (!snap) return;
  const ReconcileActions actions =
      ComputeReconcileActions(snap->allowed, snap->running, snap->paused, LastIPsOfStrays(*snap));
  const PairRepairs pairs = ComparePairs(*snap);

  // Each action is checked against the live table right before it is
  // issued, with the names of every client it touches held across the
  // commands (client_locks.hpp), so no operation on those clients runs
  // between the check and the command; the table lock is let go before the
  // commands, so the tick and the other customers go on meanwhile.
  if (actions.allow.empty() && actions.block.empty() && pairs.stray.empty() && pairs.missing.empty()) return;
  ClientLocks::Hold hold(client_locks_,
                         ReconcileClientNames({&actions.allow, &actions.block, &pairs.stray, &pairs.missing}));
  const LiveSessions live = LiveSessionsNow();
  ReallowMissing(actions.allow, pairs.missing, live);
  const ReconcileBlocks blocked = BlockWithoutSession(actions.block, live);
  RemoveStrayPairs(pairs.stray, live, blocked);
}

std::optional<SessionManager::ReconcileSnapshot> SessionManager::ReconcileSnapshotNow() {
  auto listed = firewall_.ListAllowedMACs();
  if (!listed.ok()) {
    log::Warn("session_manager: reconciliation failed — cannot list nftables MACs",
              {{"error", listed.status().message()}});
    return std::nullopt;
  }
  ReconcileSnapshot snap;
  for (const auto& m : *listed) snap.allowed.insert(ToLower(m));
  std::shared_lock l(mu_);
  for (const auto& [mac, e] : sessions_) (e.s.PausedAt ? snap.paused : snap.running)[ToLower(mac)] = e.s.IP;
  return snap;
}

// The address each stray MAC last had (outside the lock; strays are rare).
std::map<std::string, std::string> SessionManager::LastIPsOfStrays(const ReconcileSnapshot& snap) {
  std::map<std::string, std::string> last_ips;
  for (const auto& mac : snap.allowed) {
    if (snap.running.count(mac) || snap.paused.count(mac)) continue;
    (void)db_.Query("SELECT ip_address FROM sessions WHERE lower(mac) = ? ORDER BY id DESC LIMIT 1", {mac},
                    [&](const Row& r) { last_ips[mac] = r.Text(0); });
  }
  return last_ips;
}

// Allowed pairs that no running session has: an ended session's address
// whose block failed, an address its MAC has left, or a stray MAC's pair
// on an address a running session of another MAC now has (the pair alone
// would let that MAC through on the address). These are the hotspot
// clients' pairs only: a connected PPPoE subscriber's address is in a set
// of its own that this pass never examines. A firewall that lists
// addresses without MACs gives pairs with an empty MAC: such an address
// is stray when no running session has it.
// And the other way: a running session whose MAC is allowed but whose
// pair is missing has no way out (a hotspot client is admitted by its
// pair alone); its pair goes back in.
SessionManager::PairRepairs SessionManager::ComparePairs(const ReconcileSnapshot& snap) {
  std::set<std::pair<std::string, std::string>> running_pairs;
  std::set<std::string> running_ips;
  for (const auto& [mac, ip] : snap.running) {
    if (ip.empty()) continue;
    running_pairs.insert({mac, ip});
    running_ips.insert(ip);
  }
  PairRepairs out;
  auto pairs = firewall_.ListAllowedClients();
  if (!pairs.ok()) {
    log::Warn("session_manager: reconciliation — cannot list allowed addresses", {{"error", pairs.status().message()}});
    return out;
  }
  std::set<std::pair<std::string, std::string>> listed_pairs;
  for (auto& p : *pairs) {
    p.mac = ToLower(p.mac);
    listed_pairs.insert({p.mac, p.ip});
    const bool in_use = p.mac.empty() ? running_ips.count(p.ip) > 0 : running_pairs.count({p.mac, p.ip}) > 0;
    if (!in_use) out.stray.push_back(std::move(p));
  }
  for (const auto& [mac, ip] : running_pairs)
    if (snap.allowed.count(mac) && !listed_pairs.count({mac, ip}) && !listed_pairs.count({std::string(), ip}))
      out.missing.push_back({mac, ip});
  return out;
}

SessionManager::LiveSessions SessionManager::LiveSessionsNow() const {
  LiveSessions live;
  std::shared_lock l(mu_);
  live.by_mac.reserve(sessions_.size());
  for (const auto& [mac, e] : sessions_) {
    live.by_mac[ToLower(mac)] = LiveSessions::Live{e.s.IP, e.s.PausedAt.has_value()};
    if (!e.s.PausedAt && !e.s.IP.empty()) {
      live.running_ips.insert(e.s.IP);
      live.running_pairs.insert({ToLower(mac), e.s.IP});
    }
  }
  return live;
}

// The MACs and pairs of sessions that still run on the same address, in
// one batch (one by one when a single one or the batch fails).
void SessionManager::ReallowMissing(const std::vector<ClientAddr>& macs, const std::vector<ClientAddr>& pairs,
                                    const LiveSessions& live) {
  auto still_running = [&](const ClientAddr& a) {
    auto it = live.by_mac.find(a.mac);
    return it != live.by_mac.end() && !it->second.paused && it->second.ip == a.ip;
  };
  std::vector<ClientAddr> still;
  for (const auto& a : macs)
    if (still_running(a)) still.push_back(a);
  for (const auto& a : still) log::Warn("session_manager: reconciliation — re-allowing missing MAC", {{"mac", a.mac}});
  for (const auto& a : pairs) {
    if (!still_running(a)) continue;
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
}

// Blocks the MACs that have no running session, each with its address
// unless a running session has it, and flushes the address's flows.
SessionManager::ReconcileBlocks SessionManager::BlockWithoutSession(const std::vector<ClientAddr>& blocks,
                                                                    const LiveSessions& live) {
  ReconcileBlocks done;
  for (const auto& b : blocks) {
    auto it = live.by_mac.find(b.mac);
    if (it != live.by_mac.end() && !it->second.paused) continue;  // started or resumed since the snapshot
    const std::string ip =
        live.running_ips.count(b.ip) ? std::string() : b.ip;  // never cut a running session's address
    log::Warn("session_manager: reconciliation — blocking MAC that should not have internet",
              {{"mac", b.mac}, {"ip", ip}});
    Status s = firewall_.BlockClient(b.mac, ip);
    if (!s.ok()) {
      log::Error("session_manager: reconciliation BlockClient failed", {{"mac", b.mac}, {"error", s.message()}});
    }
    if (ip.empty()) {
      if (s.ok()) done.macs.insert(b.mac);
    } else {
      if (s.ok()) done.pairs.insert({b.mac, ip});
      done.ips.insert(ip);
      (void)firewall_.FlushConntrack(ip);
    }
  }
  return done;
}

// Takes out the stray pairs that no session took since the listing and no
// block above took out with its MAC.
void SessionManager::RemoveStrayPairs(const std::vector<ClientAddr>& stray, const LiveSessions& live,
                                      const ReconcileBlocks& blocked) {
  for (const auto& p : stray) {
    // A session started on it since the listing.
    if (p.mac.empty() ? live.running_ips.count(p.ip) > 0 : live.running_pairs.count({p.mac, p.ip}) > 0) continue;
    const bool gone = p.mac.empty() ? blocked.ips.count(p.ip) > 0
                                    : blocked.macs.count(p.mac) > 0 || blocked.pairs.count({p.mac, p.ip}) > 0;
    if (gone) continue;  // with its MAC above
    log::Warn("session_manager: reconciliation — removing address that should not have internet",
              {{"mac", p.mac}, {"ip", p.ip}});
    if (Status s = firewall_.DisallowClient(p.mac, p.ip); !s.ok()) {
      log::Error("session_manager: reconciliation DisallowClient failed",
                 {{"mac", p.mac}, {"ip", p.ip}, {"error", s.message()}});
      continue;
    }
    // The address's flows end only when no running session has it.
    if (!live.running_ips.count(p.ip)) (void)firewall_.FlushConntrack(p.ip);
  }
}

void SessionManager::WaitForReconciliation() { reconcile_worker_.WaitIdle(); }

}  // namespace qv
