// The session table's operations: start, extend, pause, resume, kick, the
// readers, the two-step end of a session, the event queue and its pump.
// The tick, the persistence and reconciliation, and the operator's tools
// live in session_tick.cpp, session_persistence.cpp, session_reconcile.cpp
// and session_transfer.cpp.
#include "vending/session/session_manager.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/log.hpp"
#include "http/broadcaster.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "vending/session/client_locks.hpp"
#include "vending/session/session_internal.hpp"

namespace qv {

using namespace session_detail;
using nlohmann::json;

namespace {
constexpr int kBlockAttempts = 3;
constexpr int32_t kMaxExtensionMins = 1440;
constexpr int64_t kMaxSessionSecs = 259200;  // 72 hours

// A change the session's row did not take (a full disk, a damaged file):
// a failure of the store, whatever the database's own code said.
Status RowNotStored(std::string_view what, const Status& cause) {
  return Status::Error(std::string(what) + ": " + cause.message());
}
}  // namespace

SessionManager::SessionManager(Database& db, ClientFirewall& firewall, ClientShaper& bandwidth, Clock& clock,
                               SessionManagerOptions options)
    : db_(db), firewall_(firewall), bandwidth_(bandwidth), clock_(clock), options_(std::move(options)) {
  if (options_.event_queue_capacity == 0) options_.event_queue_capacity = 1;
  pump_ = std::thread([this] { DrainEvents(); });
}

SessionManager::~SessionManager() { Stop(); }

Status SessionManager::RefuseWhenClosingLocked() const { return closing_ ? Status::Of(kShuttingDown) : Status(); }

void SessionManager::SetEventCallback(SessionEventFn fn) {
  std::unique_lock l(mu_);
  on_session_event_ = std::move(fn);
}

void SessionManager::Sleep(std::chrono::milliseconds d) const {
  if (options_.sleep) {
    options_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// ---- events -------------------------------------------------------------------

void SessionManager::EmitLocked(std::string event, json data) {
  if (stopped_) return;
  // An event about one session names its pair: the entry's address is added
  // when the caller left it out (the portal hears only that pair).
  if (data.is_object() && !data.contains("ip")) {
    auto m = data.find("mac");
    if (m != data.end() && m->is_string()) {
      auto it = sessions_.find(m->get_ref<const std::string&>());
      if (it != sessions_.end()) data["ip"] = it->second.s.IP;
    }
  }
  bool dropped = false;
  {
    std::lock_guard q(qmu_);
    if (closed_ || queue_.size() >= options_.event_queue_capacity) {
      dropped = !closed_;
    } else {
      SessionEvent& ev = queue_.emplace_back();
      ev.event = std::move(event);
      ev.data = std::move(data);
      ++queued_total_;
    }
  }
  if (dropped) {
    NoteDropped(event, 1);
    return;
  }
  qcv_.notify_all();
}

void SessionManager::NoteDropped(const std::string& event, uint64_t n) {
  dropped_.fetch_add(n);
  uint64_t report = 0;
  {
    std::lock_guard d(drop_mu_);
    drops_unreported_ += n;
    const Steady now = clock_.SteadyNow();
    if (!drop_warned_at_ || now - *drop_warned_at_ >= std::chrono::minutes(1)) {
      drop_warned_at_ = now;
      report = drops_unreported_;
      drops_unreported_ = 0;
    }
  }
  if (report > 0) {
    log::Warn("session_manager: event channel full, dropping event", {{"event", event}, {"dropped", report}});
  }
}

void SessionManager::DrainEvents() {
  std::vector<SessionEvent> batch;
  for (;;) {
    {
      std::unique_lock q(qmu_);
      qcv_.wait(q, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) break;  // closed and drained
      batch.clear();
      while (!queue_.empty()) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    SessionEventFn fn;
    {
      std::shared_lock l(mu_);
      fn = on_session_event_;
    }
    auto call = [&](const std::string& event, const json& data) {
      try {
        fn(event, data);
      } catch (const std::exception& e) {
        log::Error("session_manager: event callback failed", {{"event", event}, {"error", e.what()}});
      } catch (...) {
        log::Error("session_manager: event callback failed", {{"event", event}});
      }
    };
    for (auto& ev : batch) {
      if (!fn) break;
      if (ev.ticks.empty()) {
        call(ev.event, ev.data);
        continue;
      }
      for (auto& t : ev.ticks) {
        json data(json::value_t::object);
        auto& o = data.get_ref<json::object_t&>();
        o.emplace("mac", std::move(t.mac));
        o.emplace("ip", std::move(t.ip));
        o.emplace("remainingSecs", t.remaining_secs);
        o.emplace("dataUsed", t.data_used);
        o.emplace("dataLimit", t.data_limit);
        call("session:tick", data);
      }
    }
    {
      std::lock_guard q(qmu_);
      delivered_total_ += batch.size();
    }
    qcv_.notify_all();
  }
  std::lock_guard q(qmu_);
  delivered_total_ = queued_total_;
  qcv_.notify_all();
}

void SessionManager::WaitForEvents() {
  std::unique_lock q(qmu_);
  const uint64_t target = queued_total_;
  qcv_.wait(q, [&] { return delivered_total_ >= target; });
}

// ---- helpers over the table -------------------------------------------------

bool SessionManager::MACFreeLocked(const std::string& mac) const { return sessions_.count(mac) == 0; }

bool SessionManager::IPInUseLocked(const std::string& ip, const std::string& except_mac, bool running_only) const {
  if (ip.empty()) return false;
  for (const auto& [mac, e] : sessions_) {
    if (mac == except_mac) continue;
    if (running_only && e.s.PausedAt) continue;
    if (e.s.IP == ip) return true;
  }
  return false;
}

std::optional<ActiveSession> SessionManager::GetActiveByMAC(const std::string& mac) const {
  std::shared_lock l(mu_);
  auto it = sessions_.find(mac);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.s;
}

bool SessionManager::TryGetActiveByMAC(const std::string& mac, std::optional<ActiveSession>* out) const {
  if (!Loaded()) return false;
  std::shared_lock l(mu_, std::try_to_lock);
  if (!l.owns_lock()) return false;
  auto it = sessions_.find(mac);
  *out = it == sessions_.end() ? std::nullopt : std::optional<ActiveSession>(it->second.s);
  return true;
}

std::vector<ActiveSession> SessionManager::GetAllActive() const {
  std::shared_lock l(mu_);
  std::vector<ActiveSession> out;
  out.reserve(sessions_.size());
  for (const auto& [mac, e] : sessions_) out.push_back(e.s);
  return out;
}

// ---- start --------------------------------------------------------------------

Status SessionManager::StartSessionSecs(const std::string& mac, const std::string& ip, int32_t secs,
                                        const std::string& session_type, const SessionTerms& terms,
                                        const SessionRowHook& with_row) {
  // The client's names are held from the first look at the table to the end
  // of its shaping, so no other command about it runs in between; the table
  // lock is only taken for the table and the rows, never across a command.
  ClientLocks::Hold hold(client_locks_, ClientLocks::Of(ToLower(mac), ip));
  uint64_t client_id = 0;
  {
    std::unique_lock l(mu_);
    if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) return closing;
    // 1. A live session (running or paused) is extended, unless it is
    // another pair's and the purchase is only for its own.
    if (auto it = sessions_.find(mac); it != sessions_.end()) {
      if (terms.own_pair_only && it->second.s.IP != ip) {
        log::Warn("session_manager: purchase refused, the MAC's session is on another address",
                  {{"mac", mac}, {"ip", ip}, {"sessionIp", it->second.s.IP}});
        return Status::Of(kSessionOfAnotherPair);
      }
      return ExtendLocked(it->second, secs, terms.data_limit_bytes, with_row);
    }
    // 2. The client row.
    auto id = ClientRowLocked(mac, ip);
    if (!id.ok()) return id.status();
    client_id = *id;
  }
  // 3. The firewall, before the row is stored: nothing undoes a stored row
  // (it may carry a sale or a spent voucher), and a failed allow leaves no
  // session behind.
  // A start that must answer in time is refused, untouched, when the
  // firewall cannot take its allow up soon enough.
  Status allowed = terms.wait_for_firewall
                       ? firewall_.AllowClient(mac, ip)
                       : firewall_.AllowClientBy(mac, ip, std::chrono::steady_clock::now() + options_.allow_wait);
  if (allowed.Is(kFirewallBusy)) {
    log::Warn("session_manager: session not started, the firewall is busy", {{"mac", mac}, {"ip", ip}});
    return allowed.Wrap("start session");
  }
  if (Status s = allowed; !s.ok()) {
    log::Error(with_row ? "session_manager: failed to allow client in firewall"
                        : "session_manager: failed to allow client in firewall, rolling back",
               {{"mac", mac}, {"ip", ip}, {"error", s.message()}});
    // A failed transaction (one the time limit ended, say) may still have
    // let the client in: a refused start leaves nothing behind.
    TakeBackAllow(mac, ip);
    return Status::Of(kFirewallAllowFailed, s.Wrap(kFirewallAllowFailed.message));
  }
  std::optional<StartWork> later;
  Status started;
  std::optional<ClientAddr> undo;  // the allow to take back
  {
    std::unique_lock l(mu_);
    started = StartLocked(mac, ip, secs, session_type, terms.up_kbps, terms.down_kbps, terms.data_limit_bytes, with_row,
                          &later, client_id);
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) {
      undo = ClientAddr{mac, IPInUseLocked(ip, mac, true) ? std::string() : ip};
    } else if (it->second.s.PausedAt) {
      // A paused session that appeared meanwhile took the purchase; it stays blocked.
      undo = ClientAddr{mac, IPInUseLocked(ip, mac, true) ? std::string() : ip};
    }
  }
  if (undo) {
    if (Status b = firewall_.BlockClient(undo->mac, undo->ip); !b.ok())
      log::Error("session_manager: failed to block client after a failed start",
                 {{"mac", mac}, {"ip", ip}, {"error", b.message()}});
  }
  if (later) FinishStart(*later);
  return started;
}

Result<uint64_t> SessionManager::ClientRowLocked(const std::string& mac, const std::string& ip) {
  auto found = First<Client>(db_, "mac = ?", {mac});
  if (found.ok()) {
    auto u = UpdateColumns<Client>(db_, found->ID, {{"ip_address", ip}});
    if (!u.ok()) {
      log::Error("session_manager: failed to update client IP", {{"mac", mac}, {"error", u.status().message()}});
    }
    return found->ID;
  }
  Client c;
  c.MAC = mac;
  c.IPAddress = ip;
  if (Status s = Insert(db_, c); !s.ok()) return s.Wrap("create client record");
  return c.ID;
}

void SessionManager::TakeBackAllow(const std::string& mac, const std::string& ip) {
  std::string block_ip;
  {
    std::shared_lock l(mu_);
    if (!MACFreeLocked(mac)) return;
    block_ip = IPInUseLocked(ip, mac, true) ? std::string() : ip;
  }
  if (Status b = firewall_.BlockClient(mac, block_ip); !b.ok())
    log::Error("session_manager: failed to block client after a failed start",
               {{"mac", mac}, {"ip", ip}, {"error", b.message()}});
}

void SessionManager::FinishStart(const StartWork& w) {
  auto live = [&] {
    auto it = sessions_.find(w.mac);
    return it != sessions_.end() && it->second.generation == w.generation;
  };
  {
    std::shared_lock l(mu_);
    if (!live()) return;  // ended or replaced meanwhile
  }
  // No lock across the commands: the tick and the clean-ups go on meanwhile.
  ShapeAndCount(w);
  bool drop_shaping = false, drop_counter = false;
  {
    std::shared_lock l(mu_);
    if (live()) return;
    // Ended meanwhile: its clean-up may have run before the shaping and the
    // counter were in place.
    drop_shaping = MACFreeLocked(w.mac);
    drop_counter = w.data_limit > 0 && !IPInUseLocked(w.ip, std::string(), false);
  }
  if (drop_shaping) (void)bandwidth_.RemoveClientShaping(w.mac);
  if (drop_counter) (void)firewall_.RemoveDataCounter(w.ip);
}

void SessionManager::ShapeAndCount(const StartWork& w) {
  if (Status s = bandwidth_.AddClientShaping(w.mac, w.ip, w.up_kbps, w.down_kbps); !s.ok()) {
    log::Error("session_manager: failed to add bandwidth shaping", {{"mac", w.mac}, {"error", s.message()}});
  }
  if (w.data_limit > 0) {
    if (Status s = firewall_.AddDataCounter(w.ip); !s.ok()) {
      log::Error("session_manager: failed to add data counter", {{"mac", w.mac}, {"error", s.message()}});
    }
  }
}

Status SessionManager::StartSession(const std::string& mac, const std::string& ip, int32_t minutes,
                                    const std::string& session_type, const SessionTerms& terms) {
  return StartSessionSecs(mac, ip, AddSecs(0, static_cast<int64_t>(minutes) * 60), session_type, terms);
}

// A live session (running or paused) keeps its own IP, speeds, type and
// pause state. Bytes bought for a data-limited session raise its allowance.
Status SessionManager::ExtendLocked(Entry& e, int32_t secs, int64_t data_limit_bytes, const SessionRowHook& with_row) {
  if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) return closing;
  ActiveSession& s = e.s;
  const std::string& mac = s.MAC;
  const ActiveSession before = s;
  s.RemainingSecs = AddSecs(s.RemainingSecs, secs);
  s.ExpiresAt += std::chrono::seconds(secs);
  ColumnValues cols{{"expires_at", TimeValue(s.ExpiresAt)}, {"remaining_secs", IntValue(s.RemainingSecs)}};
  if (s.DataLimit > 0 && data_limit_bytes > 0) {
    s.DataLimit += data_limit_bytes;
    cols.push_back({"data_limit_bytes", IntValue(s.DataLimit)});
  }
  if (with_row) {
    Status stored = db_.Transaction([&](Conn& c) -> Status {
      auto u = UpdateColumns<Session>(c, s.SessionID, cols);
      if (!u.ok()) return u.status();
      return with_row(c);
    });
    if (!stored.ok()) {
      s = before;
      log::Error("session_manager: failed to store extended session", {{"mac", mac}, {"error", stored.message()}});
      return stored.Wrap("extend session");
    }
  } else if (auto u = UpdateColumns<Session>(db_, s.SessionID, cols); !u.ok()) {
    log::Error("session_manager: failed to update extended session", {{"mac", mac}, {"error", u.status().message()}});
    e.row_behind = true;  // the table keeps the time; the next tick stores it
  }
  log::Info("session_manager: extended existing session",
            {{"mac", mac}, {"addedSecs", secs}, {"totalRemaining", s.RemainingSecs}});
  EmitLocked("session:extend", json{{"mac", mac}, {"remainingSecs", s.RemainingSecs}, {"addedSecs", secs}});
  return Status();
}

Status SessionManager::StartLocked(const std::string& mac, const std::string& ip, int32_t secs,
                                   const std::string& session_type, int32_t up_kbps, int32_t down_kbps,
                                   int64_t data_limit_bytes, const SessionRowHook& with_row,
                                   std::optional<StartWork>* later, uint64_t allowed_client_id) {
  if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) return closing;
  // 1. A live session (running or paused) is extended.
  if (auto it = sessions_.find(mac); it != sessions_.end())
    return ExtendLocked(it->second, secs, data_limit_bytes, with_row);

  // 2. The client row (already made by a caller that allowed the client).
  const bool allowed = allowed_client_id != 0;
  uint64_t client_id = allowed_client_id;
  if (!allowed) {
    auto id = ClientRowLocked(mac, ip);
    if (!id.ok()) return id.status();
    client_id = *id;
  }

  // 3. The firewall, before the row is stored: nothing may undo a stored
  // row (with a hook it carries the caller's work, a sale or a spent
  // voucher), so a failed allow leaves no session behind.
  if (!allowed) {
    if (Status s = firewall_.AllowClient(mac, ip); !s.ok()) {
      log::Error("session_manager: failed to allow client in firewall",
                 {{"mac", mac}, {"ip", ip}, {"error", s.message()}});
      return Status::Of(kFirewallAllowFailed, s.Wrap(kFirewallAllowFailed.message));
    }
  }

  // 4. The session row, and the caller's work in its transaction.
  const SysTime now = clock_.Now();
  const SysTime expires = now + std::chrono::seconds(secs);
  Session row;
  row.ClientID = client_id;
  row.MAC = mac;
  row.IPAddress = ip;
  row.Type = session_type;
  row.StartedAt = Time::Local(now);
  row.ExpiresAt = Time::Local(expires);
  row.RemainingSecs = secs;
  row.DataLimitBytes = data_limit_bytes;
  row.SpeedUpKbps = up_kbps;
  row.SpeedDownKbps = down_kbps;
  row.IsActive = true;
  Status stored;
  if (with_row) {
    stored = db_.Transaction([&](Conn& c) -> Status {
      if (Status s = Insert(c, row); !s.ok()) return s.Wrap("create session");
      return with_row(c);
    });
  } else if (Status s = Insert(db_, row); !s.ok()) {
    stored = s.Wrap("create session");
  }
  if (!stored.ok()) {
    if (allowed) return stored;  // the caller takes the allow back
    if (Status b = firewall_.BlockClient(mac, IPInUseLocked(ip, mac, true) ? "" : ip); !b.ok())
      log::Error("session_manager: failed to block client after a failed start",
                 {{"mac", mac}, {"ip", ip}, {"error", b.message()}});
    return stored;
  }

  // 5. The entry.
  const Entry& e = sessions_[mac] = EntryFromRowLocked(row, now);

  // 6-7. Shaping and the data counter.
  StartWork work{mac, ip, up_kbps, down_kbps, data_limit_bytes, e.generation};
  if (later != nullptr) {
    *later = std::move(work);
  } else {
    ShapeAndCount(work);
  }
  // 8.
  log::Info("session_manager: session started",
            {{"mac", mac}, {"ip", ip}, {"durationSecs", secs}, {"type", session_type}, {"sessionId", e.s.SessionID}});
  EmitLocked("session:start", json{{"mac", mac},
                                   {"ip", ip},
                                   {"sessionId", e.s.SessionID},
                                   {"durationMins", (static_cast<int64_t>(secs) + 59) / 60},
                                   {"remainingSecs", secs},
                                   {"type", session_type}});
  return Status();
}

// ---- extend, pause, resume, kick ----------------------------------------------

Status SessionManager::ExtendSession(const std::string& mac, int32_t minutes) {
  if (minutes < 1) return Status::Refused("extension duration must be positive");
  if (minutes > kMaxExtensionMins) {
    return Status::Refused("extension exceeds maximum of " + std::to_string(kMaxExtensionMins) + " minutes");
  }
  std::unique_lock l(mu_);
  if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) return closing;
  auto it = sessions_.find(mac);
  if (it == sessions_.end()) return Status::Refused("no active session for MAC " + mac);
  ActiveSession& s = it->second.s;
  const int64_t added = static_cast<int64_t>(minutes) * 60;
  const int64_t total = static_cast<int64_t>(s.RemainingSecs) + added;
  if (total > kMaxSessionSecs) {
    return Status::Refused("extension would exceed maximum session duration of " +
                           std::to_string(kMaxSessionSecs / 3600) + " hours");
  }
  // Stored first: an extension the row does not hold would be gone after
  // a power cut, so it is refused and nothing changes.
  const int32_t remaining = static_cast<int32_t>(total);
  const SysTime expires = s.ExpiresAt + std::chrono::seconds(added);
  auto u = UpdateColumns<Session>(db_, s.SessionID,
                                  {{"expires_at", TimeValue(expires)}, {"remaining_secs", IntValue(remaining)}});
  if (!u.ok()) {
    log::Error("session_manager: failed to update extended session", {{"mac", mac}, {"error", u.status().message()}});
    return RowNotStored("extend session", u.status());
  }
  s.RemainingSecs = remaining;
  s.ExpiresAt = expires;
  log::Info("session_manager: session extended", {{"mac", mac}, {"addedMins", minutes}});
  EmitLocked("session:extend", json{{"mac", mac}, {"remainingSecs", s.RemainingSecs}, {"addedSecs", added}});
  return Status();
}

Status SessionManager::PauseSession(const std::string& mac, const std::string& pair_ip) {
  std::string ip;
  uint64_t gen = 0;
  SysTime paused_at;
  {
    std::unique_lock l(mu_);
    if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) return closing;
    auto it = sessions_.find(mac);
    if (it == sessions_.end() || (!pair_ip.empty() && it->second.s.IP != pair_ip)) {
      return Status::Refused("no active session for MAC " + mac);
    }
    ActiveSession& s = it->second.s;
    if (s.PausedAt) return Status::Refused("session for MAC " + mac + " is already paused");
    paused_at = clock_.Now();
    // Stored first: a pause the row does not hold would run on after a
    // power cut, so it is refused and the session keeps running.
    auto u = UpdateColumns<Session>(db_, s.SessionID,
                                    {{"is_paused", BoolValue(true)},
                                     {"paused_at", TimeValue(paused_at)},
                                     {"remaining_secs", IntValue(s.RemainingSecs)}});
    if (!u.ok()) {
      log::Error("session_manager: failed to update paused session", {{"mac", mac}, {"error", u.status().message()}});
      return RowNotStored("pause session", u.status());
    }
    s.PausedAt = paused_at;
    log::Info("session_manager: session paused", {{"mac", mac}, {"remaining", s.RemainingSecs}});
    EmitLocked("session:pause", json{{"mac", mac}, {"remainingSecs", s.RemainingSecs}});
    ip = s.IP;
    gen = it->second.generation;
  }

  // Outside the lock. Each attempt takes the client's names, re-checks under
  // the read lock that this very pause is still in force (not resumed, not
  // ended, not replaced by a newer session) and leaves alone an IP that a
  // running session of another MAC now uses, then runs its command with no
  // table lock held; the wait between attempts holds nothing.
  auto still_paused = [&](std::string* block_ip) {
    std::shared_lock l(mu_);
    auto it = sessions_.find(mac);
    if (it == sessions_.end() || it->second.generation != gen || !it->second.s.PausedAt ||
        *it->second.s.PausedAt != paused_at) {
      return false;
    }
    *block_ip = IPInUseLocked(ip, mac, true) ? std::string() : ip;
    return true;
  };

  for (int attempt = 1; attempt <= kBlockAttempts; ++attempt) {
    Status st;
    {
      ClientLocks::Hold hold(client_locks_, ClientLocks::Of(ToLower(mac), ip));
      std::string block_ip;
      if (!still_paused(&block_ip)) return Status();
      st = firewall_.BlockClient(mac, block_ip);
    }
    if (st.ok()) break;
    log::Warn("session_manager: BlockClient on pause failed, retrying",
              {{"mac", mac}, {"attempt", attempt}, {"error", st.message()}});
    if (attempt < kBlockAttempts) {
      Sleep(options_.retry_delay);
    } else {
      log::Error("session_manager: failed to block client on pause after 3 attempts",
                 {{"mac", mac}, {"error", st.message()}});
    }
  }
  if (!ip.empty()) {
    for (int attempt = 1; attempt <= kBlockAttempts; ++attempt) {
      Status st;
      {
        ClientLocks::Hold hold(client_locks_, ClientLocks::Of(ToLower(mac), ip));
        std::string flush_ip;
        if (!still_paused(&flush_ip) || flush_ip.empty()) return Status();
        st = firewall_.FlushConntrack(ip);
      }
      if (st.ok()) break;
      if (attempt < kBlockAttempts) {
        Sleep(options_.retry_delay);
      } else {
        log::Error(
            "session_manager: failed to flush conntrack on pause after 3 attempts — established flows may persist",
            {{"mac", mac}, {"ip", ip}, {"error", st.message()}});
      }
    }
  }
  return Status();
}

Status SessionManager::ResumeSession(const std::string& mac, const std::string& pair_ip) {
  // The names of the client are held across the whole resume; the table
  // lock only around the table and the rows. The session resumes on its own
  // address: a pair resumes only from itself, and a renewal's new address
  // comes from the lease (FollowClient), never from the request.
  auto refused = [&](const Entry& e) -> std::optional<Status> {
    if (!pair_ip.empty() && e.s.IP != pair_ip) return Status::Refused("no active session for MAC " + mac);
    if (!e.s.PausedAt) return Status::Refused("session for MAC " + mac + " is not paused");
    return std::nullopt;
  };
  // The address's names are taken before the table is read under them; an
  // address moved by a lease in between (a paused session's, which holds
  // the MAC's name too) is read again.
  std::string ip;
  uint64_t gen = 0;
  std::optional<ClientLocks::Hold> hold;
  for (;;) {
    {
      std::shared_lock l(mu_);
      auto it = sessions_.find(mac);
      if (it == sessions_.end()) return Status::Refused("no active session for MAC " + mac);
      if (auto r = refused(it->second)) return *r;
      ip = it->second.s.IP;
    }
    hold.emplace(client_locks_, ClientLocks::Of(ToLower(mac), ip));
    std::unique_lock l(mu_);
    if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) return closing;
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) return Status::Refused("no active session for MAC " + mac);
    if (auto r = refused(it->second)) return *r;
    if (it->second.s.IP != ip) {
      l.unlock();
      hold.reset();
      continue;
    }
    gen = it->second.generation;
    break;
  }
  if (Status st = firewall_.AllowClient(mac, ip); !st.ok()) return st.Wrap("firewall allow on resume");

  int32_t up = 0, down = 0;
  Status not_stored;
  std::string block_ip;
  {
    std::unique_lock l(mu_);
    if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) return closing;
    auto it = sessions_.find(mac);
    if (it == sessions_.end() || it->second.generation != gen || !it->second.s.PausedAt) {
      // Ended meanwhile: its clean-up (which waits for this client's names)
      // blocks it again after this returns.
      return Status::Refused("no active session for MAC " + mac);
    }
    ActiveSession& s = it->second.s;
    // A resume the row does not hold is refused: the session stays paused
    // and the client is blocked again (below, with no table lock held).
    const SysTime expires = clock_.Now() + std::chrono::seconds(s.RemainingSecs);
    auto u = UpdateColumns<Session>(
        db_, s.SessionID,
        {{"paused_at", SqlValue()}, {"is_paused", BoolValue(false)}, {"expires_at", TimeValue(expires)}});
    if (!u.ok()) {
      log::Error("session_manager: failed to update resumed session", {{"mac", mac}, {"error", u.status().message()}});
      not_stored = u.status();
      block_ip = IPInUseLocked(s.IP, mac, true) ? "" : s.IP;
    } else {
      s.PausedAt.reset();
      s.ExpiresAt = expires;
      log::Info("session_manager: session resumed", {{"mac", mac}, {"remaining", s.RemainingSecs}});
      EmitLocked("session:resume", json{{"mac", mac}, {"remainingSecs", s.RemainingSecs}});
      up = s.SpeedUp;
      down = s.SpeedDown;
    }
  }
  if (!not_stored.ok()) {
    if (Status b = firewall_.BlockClient(mac, block_ip); !b.ok()) {
      log::Error("session_manager: failed to block client after a failed resume",
                 {{"mac", mac}, {"error", b.message()}});
    }
    return RowNotStored("resume session", not_stored);
  }
  if (Status st = bandwidth_.AddClientShaping(mac, ip, up, down); !st.ok()) {
    log::Error("session_manager: failed to restore shaping on resume", {{"mac", mac}, {"error", st.message()}});
  }
  // Paused or ended while its shaping was made: the shaping goes again.
  bool drop_shaping = false;
  {
    std::shared_lock l(mu_);
    auto it = sessions_.find(mac);
    drop_shaping = it == sessions_.end();
  }
  if (drop_shaping) (void)bandwidth_.RemoveClientShaping(mac);
  return Status();
}

Status SessionManager::KickSession(const std::string& mac) {
  std::optional<ExpiredInfo> info;
  {
    std::unique_lock l(mu_);
    if (Status closing = RefuseWhenClosingLocked(); !closing.ok()) return closing;
    auto it = sessions_.find(mac);
    if (it == sessions_.end()) return Status::Refused("no active session for MAC " + mac);
    const uint32_t id = it->second.s.SessionID;
    // The row's end first: a kick the row does not hold would bring the
    // session back, time and all, at the next start.
    auto ended = EndTogetherLocked(it, "kick", {});
    if (!ended.ok()) {
      log::Error("session_manager: failed to store kicked session",
                 {{"mac", mac}, {"error", ended.status().message()}});
      return RowNotStored("kick session", ended.status());
    }
    info = std::move(*ended);
    log::Info("session_manager: session kicked", {{"mac", mac}});
    EmitLocked("session:kick", json{{"mac", mac}, {"ip", info->ip}, {"sessionId", id}});
  }
  if (info) CleanupSessionExternal(*info);
  return Status();
}

// ---- ending a session -----------------------------------------------------------

// The ended row (inactive, what remained, the data used) and the client's
// totals, on c: the first failure is returned.
Status SessionManager::StoreEndIn(Conn& c, const std::string& mac, const ActiveSession& s) {
  const int32_t remaining = std::max<int32_t>(s.RemainingSecs, 0);
  // The end's time in updated_at: the shutdown file's restore leaves out a
  // session whose row ended after the file was written.
  auto u = UpdateColumns<Session>(c, s.SessionID,
                                  {{"is_active", BoolValue(false)},
                                   {"remaining_secs", IntValue(remaining)},
                                   {"data_used_bytes", IntValue(s.DataUsed)},
                                   {"updated_at", TimeValue(clock_.Now())}});
  if (!u.ok()) return u.status().Wrap("end session");
  auto row = First<Session>(c, "id = ?", {IntValue(s.SessionID)});
  if (!row.ok()) return row.status().Wrap("read ended session");
  const int64_t span =
      std::chrono::duration_cast<std::chrono::seconds>(row->ExpiresAt.instant - row->StartedAt.instant).count();
  const int64_t used = std::max<int64_t>(span - remaining, 0);
  auto totals = c.Exec(
      "UPDATE clients SET total_time_secs = total_time_secs + ?, total_data_bytes = total_data_bytes + ? "
      "WHERE mac = ?",
      {IntValue(used), IntValue(s.DataUsed), mac});
  if (!totals.ok()) return totals.status().Wrap("client totals");
  return Status();
}

std::optional<ExpiredInfo> SessionManager::RemoveSessionLocked(const std::string& mac, const std::string& reason) {
  auto it = sessions_.find(mac);
  if (it == sessions_.end()) return std::nullopt;
  // The row, the read-back and the client's totals as one transaction, so a
  // power loss never leaves an ended row without its totals or the reverse.
  const ActiveSession& s = it->second.s;
  if (Status tx = db_.Transaction([&](Conn& c) { return StoreEndIn(c, mac, s); }); !tx.ok()) {
    // The session ends all the same (its client is cut off); its row's end
    // is written again on each tick until it holds, so neither the shutdown
    // file nor the next start brings the session back.
    log::Error("session_manager: failed to update expired session", {{"mac", mac}, {"error", tx.message()}});
    unstored_ends_.emplace_back(mac, s);
    RecordUnstoredEndsLocked();
  }
  return EraseLocked(it, reason);
}

void SessionManager::StoreEndsLocked() {
  if (unstored_ends_.empty()) return;
  Status tx = db_.Transaction([&](Conn& c) -> Status {
    for (const auto& [mac, s] : unstored_ends_)
      if (Status st = StoreEndIn(c, mac, s); !st.ok()) return st;
    return Status();
  });
  if (!tx.ok()) return;  // logged when the end was first missed; tried again
  log::Info("session_manager: ended sessions stored", {{"count", static_cast<int64_t>(unstored_ends_.size())}});
  unstored_ends_.clear();
  RecordUnstoredEndsLocked();
}

Result<ExpiredInfo> SessionManager::EndTogetherLocked(Table::iterator it, const std::string& reason,
                                                      const SessionRowHook& with_row) {
  Status tx = db_.Transaction([&](Conn& c) -> Status {
    if (with_row) {
      if (Status h = with_row(c); !h.ok()) return h;
    }
    return StoreEndIn(c, it->first, it->second.s);
  });
  if (!tx.ok()) return tx;
  return EraseLocked(it, reason);
}

ExpiredInfo SessionManager::EraseLocked(Table::iterator it, const std::string& reason) {
  const ActiveSession& s = it->second.s;
  ExpiredInfo info{it->first,
                   s.IP,
                   s.SessionID,
                   s.DataUsed,
                   s.DataLimit,
                   std::max<int32_t>(s.RemainingSecs, 0),
                   it->second.generation,
                   clock_.SteadyNow()};
  sessions_.erase(it);
  log::Info("session_manager: session expired",
            {{"mac", info.mac}, {"sessionId", info.session_id}, {"reason", reason}});
  if (reason == "expire") {
    EmitLocked("session:expire", json{{"mac", info.mac}, {"ip", info.ip}, {"sessionId", info.session_id}});
  }
  return info;
}

void SessionManager::CleanupSessionExternal(const ExpiredInfo& info) { CleanupSessionsExternal({info}); }

void SessionManager::NoteBlockFailure(const ExpiredInfo& info, int attempt, const Status& st) {
  log::Warn("session_manager: BlockClient attempt failed, retrying",
            {{"mac", info.mac}, {"attempt", attempt}, {"error", st.message()}});
  if (attempt < kBlockAttempts) {
    Sleep(options_.retry_delay);
  } else {
    log::Error("session_manager: failed to block after 3 attempts — client may have free internet",
               {{"mac", info.mac}, {"error", st.message()}});
  }
}

bool SessionManager::BlockEnded(const ExpiredInfo& info, int first_attempt) {
  for (int attempt = first_attempt; attempt <= kBlockAttempts; ++attempt) {
    Status st;
    {
      // The client's names for the check and the command; the retry wait holds nothing.
      ClientLocks::Hold hold(client_locks_, ClientLocks::Of(ToLower(info.mac), info.ip));
      std::string block_ip;
      {
        std::shared_lock l(mu_);
        if (!MACFreeLocked(info.mac)) {
          l.unlock();
          ReleaseAddress(info);
          return false;
        }
        block_ip = IPInUseLocked(info.ip, info.mac, false) ? std::string() : info.ip;
      }
      st = firewall_.BlockClient(info.mac, block_ip);
    }
    if (st.ok()) break;
    NoteBlockFailure(info, attempt, st);
  }
  return true;
}

void SessionManager::CleanupSessionsExternal(const std::vector<ExpiredInfo>& infos) {
  TearDownEnded(CutEnded(infos, true), true);
}

void SessionManager::Straggle(std::vector<ExpiredInfo> busy, bool cut) {
  if (busy.empty()) return;
  auto job = [this, busy = std::move(busy), cut] {
    if (cut) {
      CleanupSessionsExternal(busy);
    } else {
      TearDownEnded(busy, true);
    }
  };
  if (!straggler_worker_.Post(job)) job();
}

std::vector<ExpiredInfo> SessionManager::CutEnded(const std::vector<ExpiredInfo>& infos, bool wait) {
  // Before each step: when the MAC has started a new session meanwhile, the
  // MAC's firewall entry and shaping belong to it and are left alone, but the
  // ended session's address is still taken out unless a live session (the
  // new one included) uses it; an IP that a live session now uses is left
  // alone. Every client's names are held for the batch's one command, which
  // runs with no table lock held; without `wait`, a client whose names are
  // busy (its own command is running) is left to the straggler worker.
  //
  // 1. The cuts, all in one batch.
  std::vector<const ExpiredInfo*> cut;
  std::vector<Status> results;
  {
    std::vector<std::unique_ptr<ClientLocks::Hold>> holds;
    std::vector<const ExpiredInfo*> mine;
    std::vector<ExpiredInfo> busy;
    if (wait) {
      std::vector<std::string> names;
      for (const auto& info : infos) {
        for (auto& n : ClientLocks::Of(ToLower(info.mac), info.ip)) names.push_back(std::move(n));
        mine.push_back(&info);
      }
      holds.push_back(std::make_unique<ClientLocks::Hold>(client_locks_, std::move(names)));
    } else {
      for (const auto& info : infos) {
        auto h = std::make_unique<ClientLocks::Hold>(client_locks_, ClientLocks::Of(ToLower(info.mac), info.ip),
                                                     std::try_to_lock);
        if (!h->owns()) {
          busy.push_back(info);
          continue;
        }
        holds.push_back(std::move(h));
        mine.push_back(&info);
      }
    }
    Straggle(std::move(busy), true);
    std::vector<ClientAddr> blocks;
    std::vector<const ExpiredInfo*> moved_on;  // MACs with a newer session
    {
      std::shared_lock l(mu_);
      for (const ExpiredInfo* info : mine) {
        if (!MACFreeLocked(info->mac)) {
          moved_on.push_back(info);
          continue;
        }
        cut.push_back(info);
        blocks.push_back({info->mac, IPInUseLocked(info->ip, info->mac, false) ? std::string() : info->ip});
      }
    }
    if (!blocks.empty()) results = firewall_.BlockClients(blocks);
    for (const ExpiredInfo* info : moved_on) ReleaseAddress(*info);
  }
  // A failed block is tried again on its own.
  std::vector<ExpiredInfo> blocked;
  for (size_t i = 0; i < cut.size(); ++i) {
    if (i < results.size() && results[i].ok()) {
      blocked.push_back(*cut[i]);
      continue;
    }
    const Status st = i < results.size() ? results[i] : Status::Error("no result");
    NoteBlockFailure(*cut[i], 1, st);
    if (BlockEnded(*cut[i], 2)) blocked.push_back(*cut[i]);
  }
  // 2. Their tracked connections, in one pass (a flush needs no names: an
  // address a session has taken since is in use and left alone, and one
  // being let through has no flows yet).
  {
    std::vector<std::string> ips;
    {
      std::shared_lock l(mu_);
      for (const auto& info : blocked) {
        if (!info.ip.empty() && !IPInUseLocked(info.ip, std::string(), false)) ips.push_back(info.ip);
      }
    }
    if (!ips.empty()) (void)firewall_.FlushConntracks(ips);
  }
  // How long the latest of them kept its access after the table let it go.
  if (!blocked.empty()) {
    const Steady now = clock_.SteadyNow();
    int64_t worst_ms = 0;
    for (const auto& info : blocked) {
      if (info.ended_at == Steady{}) continue;
      worst_ms = std::max<int64_t>(worst_ms,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - info.ended_at).count());
    }
    log::Info("session_manager: access closed",
              {{"count", static_cast<int64_t>(blocked.size())}, {"after_end_ms", worst_ms}});
  }
  return blocked;
}

void SessionManager::TearDownEnded(const std::vector<ExpiredInfo>& blocked, bool wait) {
  // 3. Shaping and data counters, one client at a time with its names held
  // and no table lock across the commands; without `wait`, a busy client is
  // left to the straggler worker.
  std::vector<ExpiredInfo> busy;
  for (const auto& info : blocked) {
    std::unique_ptr<ClientLocks::Hold> hold;
    if (wait) {
      hold = std::make_unique<ClientLocks::Hold>(client_locks_, ClientLocks::Of(ToLower(info.mac), info.ip));
    } else {
      hold = std::make_unique<ClientLocks::Hold>(client_locks_, ClientLocks::Of(ToLower(info.mac), info.ip),
                                                 std::try_to_lock);
      if (!hold->owns()) {
        busy.push_back(info);
        continue;
      }
    }
    bool drop_shaping = false, drop_counter = false;
    {
      std::shared_lock l(mu_);
      drop_shaping = MACFreeLocked(info.mac);
      drop_counter = info.data_limit > 0 && !IPInUseLocked(info.ip, std::string(), false);
    }
    if (drop_shaping) {
      if (Status st = bandwidth_.RemoveClientShaping(info.mac); !st.ok()) {
        log::Error("session_manager: failed to remove shaping on expire", {{"mac", info.mac}, {"error", st.message()}});
      }
    }
    if (drop_counter) {
      if (Status st = firewall_.RemoveDataCounter(info.ip); !st.ok()) {
        log::Error("session_manager: failed to remove data counter", {{"mac", info.mac}, {"error", st.message()}});
      }
    }
  }
  Straggle(std::move(busy), false);
}

void SessionManager::ReleaseAddress(const ExpiredInfo& info) {
  {
    std::shared_lock l(mu_);
    if (info.ip.empty() || IPInUseLocked(info.ip, std::string(), false)) return;
  }
  if (Status st = firewall_.DisallowIP(info.ip); !st.ok()) {
    // The reconciliation pass takes it out later.
    log::Error("session_manager: failed to remove ended session's address",
               {{"mac", info.mac}, {"ip", info.ip}, {"error", st.message()}});
    return;
  }
  (void)firewall_.FlushConntrack(info.ip);
  if (info.data_limit > 0) {
    if (Status st = firewall_.RemoveDataCounter(info.ip); !st.ok()) {
      log::Error("session_manager: failed to remove data counter", {{"mac", info.mac}, {"error", st.message()}});
    }
  }
}

// ---- main's relay -------------------------------------------------------------

SessionEventFn SessionEventRelay(Broadcaster& hub) {
  return [&hub](const std::string& event, const json& data) {
    hub.BroadcastToAdmin(event, data);
    if (!data.is_object()) return;
    auto mac = data.find("mac");
    if (mac == data.end() || !mac->is_string()) return;
    auto ip = data.find("ip");
    if (ip == data.end() || !ip->is_string()) return;  // no known address: no portal socket is its pair's
    hub.BroadcastToPortal(mac->get_ref<const std::string&>(), ip->get_ref<const std::string&>(), event, data);
  };
}

}  // namespace qv
