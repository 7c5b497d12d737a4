// Following the DHCP server's leases: a paying client whose address changed
// at a renewal is moved to its new address (see
// SessionManager::FollowDhcpLeases). The lease file is the DHCP server's own
// word on which address a MAC holds, but DHCP is unauthenticated: anyone can
// ask for a lease in a payer's name. So a session moves only off an address
// that is gone, asked at the link layer (an ARP probe): a payer still
// talking from its address keeps its session. Neither the neighbour table
// nor a portal request alone moves a session (a copied MAC gives the same
// signal); a portal request from a paying MAC on a new address only asks
// for the same checked move at once (FollowClient).
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include <map>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "network/dhcp_leases.hpp"
#include "store/mapper.hpp"
#include "vending/session/session_internal.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

namespace {
// How long a refused move (the old address still answered) stands before
// the same request probes again.
constexpr std::chrono::seconds kRefusalHeld{5};
constexpr size_t kRefusalsKept = 1024;
}  // namespace

std::optional<std::map<std::string, std::set<std::string>>> SessionManager::CurrentLeases() const {
  if (options_.lease_files.empty()) return std::nullopt;
  auto leases = ReadDhcpLeases(options_.lease_files);
  if (!leases.ok()) return std::nullopt;  // no DHCP server writes leases here
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  std::map<std::string, std::set<std::string>> current;
  for (const auto& l : *leases)
    if (l.expiry == 0 || l.expiry > now) current[l.mac].insert(l.ip);
  return current;
}

std::vector<SessionManager::LeaseMove> SessionManager::LeaseMovesLocked(
    const std::map<std::string, std::set<std::string>>& leased, const std::string& only_mac) const {
  std::vector<LeaseMove> moves;
  for (const auto& [mac, e] : sessions_) {
    if (e.s.IP.empty()) continue;
    if (!only_mac.empty() && mac != only_mac) continue;
    auto it = leased.find(ToLower(mac));
    if (it == leased.end() || it->second.count(e.s.IP)) continue;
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
    moves.push_back({mac, e.s.IP, to, e.generation});
  }
  return moves;
}

void SessionManager::FollowDhcpLeases() {
  auto leased = CurrentLeases();
  if (!leased) return;
  std::vector<LeaseMove> moves;
  {
    std::shared_lock l(mu_);
    moves = LeaseMovesLocked(*leased, std::string());
  }
  for (const auto& m : moves) (void)MoveIfGone(m);
}

bool SessionManager::FollowClient(const std::string& mac, const std::string& ip) {
  if (mac.empty() || ip.empty()) return false;
  {
    std::shared_lock l(mu_);
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) return false;
    if (it->second.s.IP == ip) return true;
  }
  auto leased = CurrentLeases();
  if (!leased) return false;
  std::vector<LeaseMove> moves;
  {
    std::shared_lock l(mu_);
    moves = LeaseMovesLocked(*leased, mac);
  }
  if (moves.size() != 1 || moves[0].to != ip) return false;
  {
    std::lock_guard l(refusals_mu_);
    auto it = refusals_.find(mac);
    if (it != refusals_.end() && it->second.from == moves[0].from && it->second.to == ip &&
        clock_.SteadyNow() < it->second.until) {
      return false;
    }
  }
  return MoveIfGone(moves[0]);
}

bool SessionManager::MoveIfGone(const LeaseMove& m) {
  // Asked with no lock held: the probe waits up to about a second.
  const neighbour::LinkAnswer answer =
      options_.link_probe ? options_.link_probe(m.from, m.mac) : neighbour::ProbeIPv4(m.from, m.mac);
  if (answer != neighbour::LinkAnswer::kSilent) {
    log::Warn(answer == neighbour::LinkAnswer::kAnswers
                  ? "session_manager: lease names another address but the session's address still answers, not moving"
                  : "session_manager: lease names another address but the session's address cannot be probed, not "
                    "moving",
              {{"mac", m.mac}, {"ip", m.from}, {"leased", m.to}});
    std::lock_guard l(refusals_mu_);
    if (refusals_.size() >= kRefusalsKept) refusals_.clear();
    refusals_[m.mac] = Refusal{m.from, m.to, clock_.SteadyNow() + kRefusalHeld};
    return false;
  }
  std::lock_guard one(lease_move_mu_);
  bool paused = false;
  {
    // The session may have moved, ended or been replaced while the probe
    // ran (step 3 of the protocol, session_manager.hpp).
    std::shared_lock l(mu_);
    auto it = sessions_.find(m.mac);
    if (it == sessions_.end()) return false;
    if (it->second.s.IP == m.to) return true;
    if (it->second.generation != m.generation) return false;  // a newer session: not the one probed for
    if (it->second.s.IP != m.from || IPInUseLocked(m.to, m.mac, false)) return false;
    paused = it->second.s.PausedAt.has_value();
  }
  log::Info("session_manager: reconciliation — moving session to its renewed address",
            {{"mac", m.mac}, {"from", m.from}, {"ip", m.to}});
  Status s =
      paused ? MovePausedAddress(m.mac, m.from, m.to, m.generation) : TransferOf(m.mac, m.mac, m.to, m.generation);
  if (!s.ok()) {
    if (s.Is(Code::kRefused)) {
      // Changed between the recheck and the move: the next look decides.
      log::Info("session_manager: reconciliation — session changed while moving, not moved",
                {{"mac", m.mac}, {"ip", m.to}, {"reason", s.message()}});
    } else {
      log::Error("session_manager: reconciliation — moving session to its renewed address failed",
                 {{"mac", m.mac}, {"ip", m.to}, {"error", s.message()}});
    }
    return false;
  }
  {
    std::lock_guard l(refusals_mu_);
    refusals_.erase(m.mac);
  }
  std::shared_lock l(mu_);
  auto it = sessions_.find(m.mac);
  return it != sessions_.end() && it->second.s.IP == m.to;
}

Status SessionManager::MovePausedAddress(const std::string& mac, const std::string& from, const std::string& to,
                                         uint64_t generation) {
  std::vector<std::string> names = ClientLocks::Of(ToLower(mac), from);
  names.push_back("ip " + to);
  ClientLocks::Hold hold(client_locks_, std::move(names));
  bool move_counter = false, drop_old_counter = false;
  {
    std::unique_lock l(mu_);
    auto it = sessions_.find(mac);
    if (it == sessions_.end() || it->second.generation != generation || !it->second.s.PausedAt ||
        it->second.s.IP != from) {
      return Status::Refused("no paused session for MAC " + mac + " on " + from);
    }
    ActiveSession& s = it->second.s;
    auto u = UpdateColumns<Session>(db_, s.SessionID, {{"ip_address", to}});
    if (!u.ok()) return Status::Error("move paused session: " + u.status().message());
    (void)db_.Exec("UPDATE clients SET ip_address = ? WHERE mac = ?", {to, mac});
    s.IP = to;
    if (s.DataLimit > 0) {
      move_counter = true;
      drop_old_counter = !IPInUseLocked(from, mac, false);
      s.DataUsedBaseline = s.DataUsed;
    }
  }
  if (move_counter) {
    if (drop_old_counter) {
      if (Status st = firewall_.RemoveDataCounter(from); !st.ok()) {
        log::Error("session_manager: failed to remove data counter", {{"mac", mac}, {"error", st.message()}});
      }
    }
    if (Status st = firewall_.AddDataCounter(to); !st.ok()) {
      log::Error("session_manager: failed to add data counter", {{"mac", mac}, {"error", st.message()}});
    }
  }
  return Status();
}

bool SessionManager::LeaseFileChanged() {
  std::string stamp;
  int64_t changed_at = -1;  // the change time's seconds
  for (const auto& path : options_.lease_files) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    changed_at = std::max<int64_t>(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    stamp = path + '\n' + std::to_string(st.st_ino) + '\n' + std::to_string(st.st_size) + '\n' +
            std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + '\n' +
            std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
    break;
  }
  if (stamp == lease_stamp_) return false;
  // The file system's times are coarse (a few milliseconds): a file written
  // again within the same step as the look keeps its stamp. So a file
  // changed in the last two seconds counts as changed at the next look too.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  lease_stamp_ = changed_at >= 0 && now.tv_sec - changed_at < 2 ? std::string() : std::move(stamp);
  return true;
}

}  // namespace qv
