// Paid time across restarts: the boot reload of the active rows, the
// shutdown file (written atomically, read once and deleted), and the stop.
//
// The rows are the primary store; the shutdown file only brings back
// sessions whose rows were lost. An entry whose MAC has a row ended after
// the file was written is not brought back: that session was ended (kicked,
// merged, moved, converted, run out) after the file, and the file's copy of
// it is time given twice. The file is written once session changes are
// refused (PersistSessions sets the flag under the table lock), so only the
// tick and Stop's saves change rows after it. The boot reload applies the firewall and
// shaping of all reloaded clients in one batch each, with no table lock
// held; a failed batch is logged with its cause and its clients are done
// one at a time on the boot worker (which a stop ends between two clients),
// so the start never waits for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/files.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/json_helpers.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "vending/session/client_locks.hpp"
#include "vending/session/session_internal.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

using namespace session_detail;
using nlohmann::json;

namespace {

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Reads one entry; missing keys stay zero, a key of the wrong type (or a
// number that is not a whole number in range) fails.
Status ParseEntry(const json& j, PersistedSession* out) {
  if (!j.is_object())
    return Status::Invalid("json: cannot unmarshal " + std::string(j.type_name()) + " into PersistedSession");
  auto field = [&](const char* key, auto* dst) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Status();
    std::string e = FromJSONValue(*it, dst);
    if (!e.empty()) {
      return Status::Invalid("json: cannot unmarshal " + std::string(it->type_name()) + " into field " + key +
                             " of type " + e);
    }
    return Status();
  };
  for (Status s : {field("mac", &out->mac), field("ip", &out->ip), field("remainingSecs", &out->remainingSecs),
                   field("dataRemainingBytes", &out->dataRemainingBytes), field("rateId", &out->rateId),
                   field("paused", &out->paused), field("savedAt", &out->savedAt)}) {
    if (!s.ok()) return s;
  }
  return Status();
}

// The modification time of the file at path (the time an older version's
// shutdown file was written); nullopt when it cannot be read.
std::optional<SysTime> FileTimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// True when a row of mac was ended after `saved` (ends stamp updated_at), or
// when that cannot be told (no time, rows unreadable): a session the file
// holds is then left out rather than given twice.
bool SessionManager::EndedAfter(const std::string& mac, std::optional<SysTime> saved) {
  if (!saved) return true;
  auto ended = Find<Session>(db_, "mac = ? AND is_active = ?", {mac, BoolValue(false)});
  if (!ended.ok()) {
    log::Error("[BROWNOUT] Failed to read the ended sessions of a persisted session",
               {{"mac", mac}, {"error", ended.status().message()}});
    return true;
  }
  for (const Session& r : *ended)
    if (r.UpdatedAt.instant > *saved) return true;
  return false;
}

// ---- boot reload --------------------------------------------------------------

SessionManager::Entry SessionManager::EntryFromRowLocked(const Session& r, SysTime now) {
  Entry e;
  e.s.SessionID = static_cast<uint32_t>(r.ID);
  e.s.MAC = r.MAC;
  e.s.IP = r.IPAddress;
  if (r.IsPaused) {
    e.s.ExpiresAt = r.ExpiresAt.instant;
    e.s.PausedAt = r.PausedAt ? r.PausedAt->instant : now;
  } else {
    e.s.ExpiresAt = now + std::chrono::seconds(r.RemainingSecs);
  }
  e.s.RemainingSecs = r.RemainingSecs;
  e.s.SpeedUp = r.SpeedUpKbps;
  e.s.SpeedDown = r.SpeedDownKbps;
  e.s.DataLimit = r.DataLimitBytes;
  e.s.DataUsed = r.DataUsedBytes;
  e.s.DataUsedBaseline = r.DataUsedBytes;
  e.generation = next_generation_++;
  return e;
}

Status SessionManager::Start() {
  log::Info("session_manager: starting, loading active sessions from DB");
  auto rows = Find<Session>(db_, "is_active = ? ORDER BY id", {BoolValue(true)});
  if (!rows.ok()) return rows.status().Wrap("load active sessions");

  std::vector<ClientAddr> allows;
  std::vector<ShapedClient> shapings;
  std::vector<std::pair<std::string, std::string>> counters;  // mac, ip
  std::vector<ClientAddr> stale;
  size_t count = 0;
  {
    // The table and the rows under the lock; every command after it.
    std::unique_lock l(mu_);
    const SysTime now = clock_.Now();

    // The latest active row of a MAC wins; the superseded ones are closed.
    std::map<std::string, size_t> latest;
    for (size_t i = 0; i < rows->size(); ++i) latest[(*rows)[i].MAC] = i;

    for (size_t i = 0; i < rows->size(); ++i) {
      const Session& r = (*rows)[i];
      if (latest[r.MAC] != i) {
        auto u = UpdateColumns<Session>(db_, r.ID, {{"is_active", BoolValue(false)}});
        if (!u.ok()) {
          log::Error("session_manager: failed to close superseded session",
                     {{"mac", r.MAC}, {"error", u.status().message()}});
        }
        log::Warn("session_manager: closed superseded duplicate session", {{"mac", r.MAC}, {"sessionId", r.ID}});
        continue;
      }
      if (r.IsPaused) {
        sessions_[r.MAC] = EntryFromRowLocked(r, now);
        if (r.DataLimitBytes > 0) counters.emplace_back(r.MAC, r.IPAddress);
        log::Info("session_manager: restored paused session", {{"mac", r.MAC}, {"remaining", r.RemainingSecs}});
      } else if (r.RemainingSecs > 0) {
        sessions_[r.MAC] = EntryFromRowLocked(r, now);
        allows.push_back({r.MAC, r.IPAddress});
        shapings.push_back({r.MAC, r.IPAddress, r.SpeedUpKbps, r.SpeedDownKbps});
        if (r.DataLimitBytes > 0) counters.emplace_back(r.MAC, r.IPAddress);
        log::Info("session_manager: restored active session", {{"mac", r.MAC}, {"remaining", r.RemainingSecs}});
      } else {
        auto u = UpdateColumns<Session>(db_, r.ID, {{"is_active", BoolValue(false)}});
        if (!u.ok()) {
          log::Error("session_manager: failed to mark stale session inactive",
                     {{"mac", r.MAC}, {"error", u.status().message()}});
        }
        stale.push_back({r.MAC, r.IPAddress});
      }
    }
    count = sessions_.size();
  }

  for (const auto& c : stale) {
    if (Status s = firewall_.BlockClient(c.mac, c.ip); !s.ok()) {
      log::Error("session_manager: failed to block expired stale client", {{"mac", c.mac}, {"error", s.message()}});
    }
    if (Status s = bandwidth_.RemoveClientShaping(c.mac); !s.ok()) {
      log::Error("session_manager: failed to remove shaping for stale client",
                 {{"mac", c.mac}, {"error", s.message()}});
    }
    log::Info("session_manager: expired stale session", {{"mac", c.mac}});
  }

  // The allowed clients and every data counter in one firewall transaction,
  // and the shaping of every running client in one tc batch. A failed batch
  // is logged with its cause and its clients are done one by one on the
  // boot worker, so the start goes on and a stop is acted on meanwhile.
  std::vector<std::string> counter_ips;
  for (const auto& [mac, ip] : counters) counter_ips.push_back(ip);
  bool allowed = allows.empty() && counter_ips.empty();
  if (!allowed) {
    Status s = firewall_.AllowClientsWithCounters(allows, counter_ips);
    allowed = s.ok();
    if (!allowed) {
      log::Error("session_manager: firewall batch failed, allowing one by one",
                 {{"count", static_cast<int64_t>(allows.size())}, {"error", s.message()}});
    }
  }
  bool shaped = shapings.empty();
  if (!shaped) {
    Status s = bandwidth_.AddClientShapings(shapings);
    shaped = s.ok();
    if (!shaped) {
      log::Error("session_manager: shaping batch failed, shaping one by one",
                 {{"count", static_cast<int64_t>(shapings.size())}, {"error", s.message()}});
    }
  }
  loaded_.store(true, std::memory_order_release);
  log::Info("session_manager: loaded sessions", {{"count", count}});
  if (!allowed || !shaped) {
    auto one_by_one = [this, allows = allowed ? std::vector<ClientAddr>{} : std::move(allows),
                       counters = allowed ? decltype(counters){} : std::move(counters),
                       shapings = shaped ? std::vector<ShapedClient>{} : std::move(shapings)] {
      ReloadOneByOne(allows, counters, shapings);
    };
    if (!boot_worker_.Post(one_by_one)) one_by_one();
  }
  return Status();
}

void SessionManager::ReloadOneByOne(const std::vector<ClientAddr>& allows,
                                    const std::vector<std::pair<std::string, std::string>>& counters,
                                    const std::vector<ShapedClient>& shapings) {
  // Each client with its names held, while its session is still the reloaded
  // one (running, for the allow and the shaping); none once the manager is
  // stopping.
  auto live = [&](const std::string& mac, const std::string& ip, bool running) {
    std::shared_lock l(mu_);
    if (stopped_) return false;
    auto it = sessions_.find(mac);
    return it != sessions_.end() && it->second.s.IP == ip && (!running || !it->second.s.PausedAt);
  };
  auto stopping = [&] {
    std::shared_lock l(mu_);
    return stopped_;
  };
  for (const auto& c : allows) {
    if (stopping()) return;
    ClientLocks::Hold hold(client_locks_, ClientLocks::Of(ToLower(c.mac), c.ip));
    if (!live(c.mac, c.ip, true)) continue;
    if (Status s = firewall_.AllowClient(c.mac, c.ip); !s.ok()) {
      log::Error("session_manager: failed to re-allow client", {{"mac", c.mac}, {"error", s.message()}});
    }
  }
  for (const auto& [mac, ip] : counters) {
    if (stopping()) return;
    ClientLocks::Hold hold(client_locks_, ClientLocks::Of(ToLower(mac), ip));
    if (!live(mac, ip, false)) continue;
    if (Status s = firewall_.AddDataCounter(ip); !s.ok()) {
      log::Error("session_manager: failed to re-add data counter", {{"mac", mac}, {"error", s.message()}});
    }
  }
  for (const auto& c : shapings) {
    if (stopping()) return;
    ClientLocks::Hold hold(client_locks_, ClientLocks::Of(ToLower(c.mac), c.ip));
    if (!live(c.mac, c.ip, true)) continue;
    if (Status s = bandwidth_.AddClientShaping(c.mac, c.ip, c.up_kbps, c.down_kbps); !s.ok()) {
      log::Error("session_manager: failed to re-add shaping", {{"mac", c.mac}, {"error", s.message()}});
    }
  }
}

// ---- the shutdown file ----------------------------------------------------------

Status SessionManager::PersistSessions() {
  {
    // From here on no session changes: the file holds the table as it is.
    std::unique_lock w(mu_);
    closing_ = true;
  }
  std::shared_lock l(mu_);
  const std::string saved_at = Time::Local(clock_.Now()).Rfc3339();
  json arr = json::array();
  size_t count = 0;
  for (const auto& [mac, e] : sessions_) {
    const ActiveSession& s = e.s;
    int64_t left = 0;
    if (s.DataLimit > 0) {
      left = s.DataLimit - s.DataUsed;
      // An exhausted allowance would read back as "unlimited": leave it out.
      if (left <= 0) continue;
    }
    arr.push_back(json{{"mac", s.MAC},
                       {"ip", s.IP},
                       {"remainingSecs", s.RemainingSecs},
                       {"dataRemainingBytes", left},
                       {"rateId", 0},
                       {"paused", s.PausedAt.has_value()},
                       {"savedAt", saved_at}});
    ++count;
  }
  if (count == 0) {
    log::Info("[BROWNOUT] No active sessions to persist");
    return Status();
  }
  std::string text;
  try {
    text = jsontext::Write(arr, 2);
  } catch (const std::exception& e) {
    return Status::Error(std::string("marshal persisted sessions: ") + e.what());
  }

  const std::filesystem::path path(options_.persist_path);
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Status::Error("create persist directory: " + ec.message());
    (void)::chmod(dir.c_str(), 0755);
  }
  FileWrite w = ReplaceFile(options_.persist_path, text, 0644);
  if (!w.replaced()) {
    const std::string cause = std::strerror(w.error);
    switch (w.failed) {
      case FileStep::kOpen: return Status::Error("write persisted sessions: open " + w.tmp + ": " + cause);
      case FileStep::kWrite: return Status::Error("write persisted sessions: write " + w.tmp + ": " + cause);
      case FileStep::kSync: return Status::Error("write persisted sessions: fsync " + w.tmp + ": " + cause);
      case FileStep::kClose: return Status::Error("write persisted sessions: close " + w.tmp + ": " + cause);
      default: return Status::Error("rename persisted sessions: rename: " + cause);
    }
  }
  log::Info("[BROWNOUT] Persisted sessions to disk", {{"count", count}, {"path", options_.persist_path}});
  return Status();
}

int SessionManager::RestoreSessions() {
  std::string content;
  {
    std::ifstream in(options_.persist_path, std::ios::binary);
    if (!in) {
      if (errno == ENOENT || !std::filesystem::exists(options_.persist_path)) {
        log::Debug("[BROWNOUT] No persisted sessions file found — clean boot");
        return 0;
      }
      log::Error("[BROWNOUT] Failed to read persisted sessions", {{"error", Errno("open")}});
      return 0;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
      log::Error("[BROWNOUT] Failed to read persisted sessions", {{"error", "read failed"}});
      return 0;
    }
    content = ss.str();
  }
  // Read once: whatever happens below, the file is gone when this returns.
  struct Remove {
    const std::string& p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } remove{options_.persist_path};

  std::vector<PersistedSession> entries;
  {
    json doc = json::parse(content, nullptr, false);
    Status err;
    if (doc.is_discarded()) {
      err = Status::Invalid("invalid JSON");
    } else if (!doc.is_array()) {
      err = Status::Invalid("json: cannot unmarshal " + std::string(doc.type_name()) + " into []PersistedSession");
    } else {
      for (const auto& j : doc) {
        PersistedSession p;
        err = ParseEntry(j, &p);
        if (!err.ok()) break;
        entries.push_back(std::move(p));
      }
    }
    if (!err.ok()) {
      log::Error("[BROWNOUT] Failed to parse persisted sessions", {{"error", err.message()}});
      return 0;
    }
  }
  if (entries.empty()) {
    log::Info("[BROWNOUT] Persisted sessions file was empty");
    return 0;
  }

  const std::optional<SysTime> file_time = FileTimeOf(options_.persist_path);
  int count = 0;
  for (const auto& p : entries) {
    if (p.remainingSecs <= 0) {
      log::Debug("[BROWNOUT] Skipping expired persisted session", {{"mac", p.mac}});
      continue;
    }
    if (GetActiveByMAC(p.mac)) {
      log::Debug("[BROWNOUT] Session already active from DB, skipping persisted", {{"mac", p.mac}});
      continue;
    }
    std::optional<SysTime> saved = file_time;
    if (auto t = Time::ParseRfc3339(p.savedAt)) saved = t->instant;
    if (EndedAfter(p.mac, saved)) {
      log::Info("[BROWNOUT] Session ended after the shutdown file, skipping persisted", {{"mac", p.mac}});
      continue;
    }
    Status s = StartSessionSecs(p.mac, p.ip, p.remainingSecs, "brownout_restore",
                                {0, 0, p.dataRemainingBytes > 0 ? p.dataRemainingBytes : 0});
    if (!s.ok()) {
      log::Error(p.paused ? "[BROWNOUT] Failed to restore paused session" : "[BROWNOUT] Failed to restore session",
                 {{"mac", p.mac}, {"error", s.message()}});
      continue;
    }
    if (p.paused) {
      if (Status ps = PauseSession(p.mac); !ps.ok()) {
        log::Warn("[BROWNOUT] Restored session but failed to pause", {{"mac", p.mac}, {"error", ps.message()}});
      }
    }
    log::Info("[BROWNOUT] Restored session",
              {{"mac", p.mac}, {"remainingSecs", p.remainingSecs}, {"paused", p.paused}});
    ++count;
  }
  log::Info("[BROWNOUT] Restored " + std::to_string(count) + " sessions from previous shutdown");
  return count;
}

// ---- stop -------------------------------------------------------------------------

void SessionManager::Stop() {
  std::call_once(stop_once_, [this] {
    std::lock_guard tick(tick_mu_);  // a tick in progress finishes first
    std::unique_lock l(mu_);
    stopped_ = true;
    {
      std::lock_guard q(qmu_);
      closed_ = true;
    }
    qcv_.notify_all();
    log::Info("session_manager: stopping, saving sessions", {{"count", sessions_.size()}});
    StoreEndsLocked();
    Status tx = db_.Transaction([&](Conn& c) -> Status {
      for (const auto& [mac, e] : sessions_) {
        auto u = UpdateColumns<Session>(
            c, e.s.SessionID,
            {{"remaining_secs", IntValue(e.s.RemainingSecs)}, {"data_used_bytes", IntValue(e.s.DataUsed)}});
        if (!u.ok()) {
          log::Error("session_manager: failed to save session on stop",
                     {{"mac", mac}, {"error", u.status().message()}});
        } else {
          log::Debug("session_manager: saved session", {{"mac", mac}, {"remaining", e.s.RemainingSecs}});
        }
      }
      return Status();
    });
    if (!tx.ok()) log::Error("session_manager: failed to save session on stop", {{"error", tx.message()}});
    log::Info("session_manager: stopped");
  });

  // Outside every lock: the pump delivers what was queued and ends; the
  // workers finish what they hold (a poll, clean-ups, a reconciliation pass)
  // and end.
  std::lock_guard s(stop_mu_);
  if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
  boot_worker_.Stop();  // ends between two clients: stopped_ is set
  poll_worker_.Stop();
  cleanup_worker_.Stop();  // its last cuts hand their tear-downs on
  teardown_worker_.Stop();
  straggler_worker_.Stop();
  reconcile_worker_.Stop();
}

}  // namespace qv
