// The per-subscriber operations of PPPoEService: hook reports, shaping of
// the PPP interfaces, operator changes, forced disconnects, expiry and the
// status figures; see pppoe_service.hpp.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/exec.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "network/firewall_manager.hpp"
#include "network/net_values.hpp"
#include "network/pppoe/pppoe_files.hpp"
#include "network/pppoe/pppoe_service.hpp"
#include "store/config.hpp"
#include "store/database.hpp"

namespace qv {
namespace {

// A token bucket deep enough for the rate at any timer frequency (10 ms of
// traffic), never below a few full frames.
std::string TbfBurst(int32_t kbps) {
  // Bytes per second is kbps*1000/8; dividing by 100 keeps 10 ms of it. At 100000 kbps:
  // 100000*1000/8/100 = 125000 bytes; at 1000 kbps: 1250, raised to the 4096 floor. The product is
  // taken in 64 bits so large rates do not overflow int32.
  int64_t bytes = static_cast<int64_t>(kbps) * 1000 / 8 / 100;
  return std::to_string(std::max<int64_t>(bytes, 4096));
}

// tc's own words (carried in the runner's message) when the kernel lacks
// the qdisc: an outside tool's answer, so its text is all there is to read.
bool UnknownQdisc(const Status& s) {
  // Either wording counts, as tc's message for a missing qdisc kind differs between forms of the
  // tool.
  return s.message().find("Specified qdisc kind is unknown") != std::string::npos ||
         s.message().find("Unknown qdisc") != std::string::npos;
}

}  // namespace

// ---- shaping ------------------------------------------------------------------

void PPPoEService::ApplyBandwidthShaping(const std::string& iface, int32_t down_kbps, int32_t up_kbps) {
  // Checked first because the name is passed straight to tc as an argument.
  if (!pppoe::IsPPPInterface(iface)) {
    log::Warn("pppoe: not a PPP interface, shaping skipped", {{"interface", iface}});
    return;
  }
  // A download limit of 0 or below skips this block and leaves any existing root qdisc as it is;
  // UpdateSubscriber removes it itself.
  if (down_kbps > 0) {
    // The old root qdisc is removed first, because tc refuses to add a root where one exists.
    queue_.RunIgnoreError("tc", {"qdisc", "del", "dev", iface, "root"});
    // Holds the result of whichever add ran last; both paths below overwrite it before it is read.
    Result<std::string> r = Status::Error("");
    if (!no_cake_.load()) {
      r = queue_.Run("tc", {"qdisc", "add", "dev", iface, "root", "cake", "bandwidth", pppoe::Kbit(down_kbps)});
      // exchange makes the warning appear once, even when several sessions find the missing qdisc
      // at the same time.
      if (!r.ok() && UnknownQdisc(r.status()) && !no_cake_.exchange(true)) {
        log::Warn("pppoe: the kernel has no cake qdisc, shaping downloads with tbf");
      }
    }
    // Reached on the same call right after cake is refused, so that first session is shaped by tbf
    // without waiting for a later call.
    if (no_cake_.load()) {
      r = queue_.Run("tc", {"qdisc", "add", "dev", iface, "root", "tbf", "rate", pppoe::Kbit(down_kbps), "burst",
                            TbfBurst(down_kbps), "latency", "50ms"});
    }
    if (!r.ok()) {
      log::Warn("pppoe: tc download shaping failed", {{"interface", iface}, {"error", r.status().message()}});
    }
  }
  if (up_kbps > 0) {
    // Deleting and re-adding the ingress qdisc drops any police filter of an earlier session or
    // speed.
    queue_.RunIgnoreError("tc", {"qdisc", "del", "dev", iface, "handle", "ffff:", "ingress"});
    queue_.RunIgnoreError("tc", {"qdisc", "add", "dev", iface, "handle", "ffff:", "ingress"});
    auto r = queue_.Run("tc", {"filter", "add", "dev", iface, "parent", "ffff:", "matchall", "action", "police", "rate",
                               pppoe::Kbit(up_kbps), "burst", "64k"});
    if (!r.ok()) {
      log::Warn("pppoe: tc upload shaping failed", {{"interface", iface}, {"error", r.status().message()}});
    }
  }
}

// Also called from Stop and on hook reports, so an empty or invalid name must not reach tc.
void PPPoEService::RemoveBandwidthShaping(const std::string& iface) {
  // An empty name means no session, so nothing runs and nothing is logged.
  if (iface.empty()) return;
  if (!pppoe::IsPPPInterface(iface)) {
    log::Warn("pppoe: not a PPP interface, shaping removal skipped", {{"interface", iface}});
    return;
  }
  queue_.RunIgnoreError("tc", {"qdisc", "del", "dev", iface, "root"});
  queue_.RunIgnoreError("tc", {"qdisc", "del", "dev", iface, "handle", "ffff:", "ingress"});
}

// ---- connect and disconnect ------------------------------------------------------

void PPPoEService::HandleIPUp(const std::string& username, const std::string& ip, const std::string& iface) {
  log::Info("pppoe: ip-up", {{"username", username}, {"ip", ip}, {"interface", iface}});
  // The canonical form is what gets stored and passed to the firewall, so later block calls use
  // the same text.
  auto address = net::CanonicalIPv4(ip);
  if (!address || !pppoe::IsPPPInterface(iface)) {
    log::Warn("pppoe: ip-up refused: not a PPP interface or not an IPv4 address",
              {{"username", username}, {"ip", ip}, {"interface", iface}});
    return;
  }
  const Time now = Now();
  // Only an active row is updated; a change count of 0 means the username is unknown or switched
  // off.
  auto changed = db_.Exec(
      "UPDATE subscribers SET assigned_ip = ?, ppp_interface = ?, connected_at = ?, updated_at = ? "
      "WHERE username = ? AND is_active = 1",
      {*address, iface, now.StoredText(), now.StoredText(), username});
  if (!changed.ok() || *changed == 0) {
    log::Warn("pppoe: ip-up for unknown/inactive subscriber", {{"username", username}});
    return;
  }
  (void)firewall_.AllowPPPoEClient(*address);
  // Read again for the speeds; a failed read leaves the session allowed but unshaped.
  auto sub = First<Subscriber>(db_, "username = ?", {username});
  if (!sub.ok()) return;
  ApplyBandwidthShaping(iface, sub->SpeedDownKbps, sub->SpeedUpKbps);
}

void PPPoEService::HandleIPDown(const std::string& username, const std::string& iface) {
  log::Info("pppoe: ip-down", {{"username", username}, {"interface", iface}});
  auto sub = First<Subscriber>(db_, "username = ?", {username});
  if (!sub.ok()) {
    log::Warn("pppoe: ip-down for unknown subscriber", {{"username", username}});
    return;
  }
  // The interface comparison is what tells an old session's end from the live one's.
  if (sub->Connected() && sub->PPPInterface != iface) {
    // The end of an earlier session reported after the subscriber came back
    // on another interface: the live session keeps its address and fields.
    log::Info("pppoe: ip-down of an earlier session", {{"username", username}, {"interface", iface}});
    RemoveBandwidthShaping(iface);
    return;
  }
  // Fields are cleared last, after the block and tc commands that need them.
  if (!sub->AssignedIP.empty()) (void)firewall_.BlockPPPoEClient(sub->AssignedIP);
  RemoveBandwidthShaping(iface);
  ClearConnection(sub->ID);
}

void PPPoEService::ClearConnection(uint32_t id) {
  (void)UpdateColumns<Subscriber>(db_, static_cast<uint64_t>(id),
                                  {{"connected_at", std::monostate{}}, {"assigned_ip", ""}, {"ppp_interface", ""}});
}

void PPPoEService::EndSessionDaemon(const std::string& iface) {
  // pppd writes its pid as the first line of "<run_dir>/<interface>.pid". The
  // pid is opened as a pidfd and its program name checked before the signal,
  // so a stale file never ends an unrelated process.
  std::ifstream in(opts_.paths.run_dir + "/" + iface + ".pid");
  std::string line;
  // No pid file or an empty one means there is nothing to end.
  if (!in || !std::getline(in, line)) return;
  std::string_view digits = Trim(line);
  // At most 9 digits, so any accepted value fits a 32-bit pid_t (999999999 < 2^31).
  const auto number = digits.size() <= 9 ? ParseInt64(digits) : std::nullopt;
  // 0, 1 and negatives are refused, so init or a process-group value is never targeted.
  if (!number || *number <= 1) return;
  const pid_t pid = static_cast<pid_t>(*number);
  int fd = OpenPidfd(pid);
  if (fd < 0) return;  // already gone
  // The name is read after the pidfd is open: the pidfd keeps naming this process, so the signal
  // cannot reach a process that took its pid later.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  if (name == "pppd") {
    // ESRCH means the process ended between the check and the signal, which is not worth a
    // warning.
    if (SignalPidfd(fd, SIGTERM) != 0 && errno != ESRCH) {
      log::Warn("pppoe: could not end pppd", {{"interface", iface}, {"error", std::strerror(errno)}});
    }
  } else {
    log::Warn("pppoe: pid file names no pppd, nothing signalled", {{"interface", iface}, {"pid", pid}});
  }
  ::close(fd);
}

void PPPoEService::DisconnectLoaded(const Subscriber& sub) {
  // The address is blocked first, so traffic stops before the session is torn down.
  if (!sub.AssignedIP.empty()) (void)firewall_.BlockPPPoEClient(sub.AssignedIP);
  if (!sub.PPPInterface.empty()) {
    RemoveBandwidthShaping(sub.PPPInterface);
    // The pid file path and the ip command both use the name, so they run only for a valid
    // "ppp<digits>" name.
    if (pppoe::IsPPPInterface(sub.PPPInterface)) {
      EndSessionDaemon(sub.PPPInterface);
      queue_.RunIgnoreError("ip", {"link", "set", sub.PPPInterface, "down"});
    }
  }
  ClearConnection(sub.ID);
}

// ---- operator changes --------------------------------------------------------------

Status PPPoEService::AddSubscriber(Subscriber& sub) {
  // SyncChapSecrets takes mu_ itself, so this method holds no lock of the service.
  if (Status s = Insert(db_, sub); !s.ok()) return s.Wrap("create subscriber");
  return SyncChapSecrets();
}

Status PPPoEService::UpdateSubscriber(uint32_t id, const ColumnValues& updates) {
  ColumnValues columns = updates;
  // Appended last, after the caller's columns.
  columns.emplace_back("updated_at", Now().StoredText());
  auto r = UpdateColumns<Subscriber>(db_, static_cast<uint64_t>(id), columns);
  if (!r.ok()) return r.status().Wrap("update subscriber");
  // Read back after the write, so shaping uses the stored speeds, not only the changed ones.
  auto sub = First<Subscriber>(db_, "id = ?", {static_cast<int64_t>(id)});
  if (sub.ok() && sub->Connected()) {
    // Both directions anew; a limit changed to 0 is taken off.
    ApplyBandwidthShaping(sub->PPPInterface, sub->SpeedDownKbps, sub->SpeedUpKbps);
    if (pppoe::IsPPPInterface(sub->PPPInterface)) {
      // ApplyBandwidthShaping skips a direction at 0, so removing a limit that was set before must
      // be done here.
      if (sub->SpeedDownKbps <= 0) queue_.RunIgnoreError("tc", {"qdisc", "del", "dev", sub->PPPInterface, "root"});
      if (sub->SpeedUpKbps <= 0) {
        queue_.RunIgnoreError("tc", {"qdisc", "del", "dev", sub->PPPInterface, "handle", "ffff:", "ingress"});
      }
    }
  }
  // Rewrite after every update, since the username, password, activity or expiry may have changed.
  return SyncChapSecrets();
}

Status PPPoEService::RemoveSubscriber(uint32_t id) {
  auto sub = First<Subscriber>(db_, "id = ?", {static_cast<int64_t>(id)});
  if (!sub.ok()) return sub.status().Wrap("find subscriber");
  // Disconnected before the row is deleted, since DisconnectLoaded clears fields on that row and
  // needs its address and interface.
  if (sub->Connected()) DisconnectLoaded(*sub);
  if (auto r = Delete<Subscriber>(db_, static_cast<uint64_t>(id)); !r.ok()) return r.status().Wrap("delete subscriber");
  return SyncChapSecrets();
}

Status PPPoEService::DisconnectSubscriber(uint32_t id) {
  auto sub = First<Subscriber>(db_, "id = ?", {static_cast<int64_t>(id)});
  if (!sub.ok()) return sub.status().Wrap("find subscriber");
  // Refused rather than an error, so callers can tell "nothing to do" from a failure.
  if (!sub->Connected()) return Status::Refused("subscriber not connected");
  DisconnectLoaded(*sub);
  return Status();
}

// ---- expiry and status ----------------------------------------------------------------

void PPPoEService::CheckExpired() {
  const Time now = Now();
  // Only active rows: an account already switched off is not expired again.
  auto active = Find<Subscriber>(db_, "is_active = 1 ORDER BY id");
  if (!active.ok()) return;
  std::vector<Subscriber> expired;
  for (auto& sub : *active)
    if (!sub.PaidAt(now)) expired.push_back(std::move(sub));
  if (expired.empty()) return;
  log::Info("pppoe: expiring subscribers", {{"count", static_cast<int64_t>(expired.size())}});
  for (const auto& sub : expired) {
    // Disconnected first, so the row's address and interface are still known when blocking and
    // removing shaping.
    if (sub.Connected()) DisconnectLoaded(sub);
    (void)UpdateColumns<Subscriber>(db_, static_cast<uint64_t>(sub.ID),
                                    {{"is_active", int64_t{0}}, {"updated_at", now.StoredText()}});
  }
  (void)SyncChapSecrets();
}

nlohmann::json PPPoEService::GetStatus() {
  bool enabled;
  std::string iface;
  {
    ConfigReadLock l(config_);
    enabled = config_.pppoe.enabled;
    iface = config_.pppoe.interface;
  }
  const Time now = Now();
  // A failed count is shown as 0 rather than failing the status.
  int64_t total = Count<Subscriber>(db_).value_or(0);
  // Connected means an interface is recorded, which can differ from rows with an address.
  int64_t connected = Count<Subscriber>(db_, "ppp_interface != ''").value_or(0);
  int64_t paid = 0;
  // activeSubs counts accounts both switched on and paid at now, not every is_active row.
  if (auto active = Find<Subscriber>(db_, "is_active = 1"); active.ok()) {
    paid = std::count_if(active->begin(), active->end(), [&](const Subscriber& s) { return s.PaidAt(now); });
  }
  // IsRunning takes mu_ shared, so this call waits while a start or Stop holds it.
  return {{"enabled", enabled}, {"running", IsRunning()},     {"totalSubs", total},
          {"activeSubs", paid}, {"connectedSubs", connected}, {"interface", iface}};
}

Result<std::vector<Subscriber>> PPPoEService::ListSubscribers() {
  // Ordered by id first so the stable sort below keeps the higher id first among rows with the
  // same creation time.
  auto rows = Find<Subscriber>(db_, "ORDER BY id DESC");
  if (!rows.ok()) return rows.status();
  std::stable_sort(rows->begin(), rows->end(),
                   [](const Subscriber& a, const Subscriber& b) { return a.CreatedAt > b.CreatedAt; });
  return rows;
}

}  // namespace qv
