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

// ---- the record of unstored ends ----------------------------------------------
//
// Two slots of kEndsSlotBytes, written in turn with pwrite and fdatasync.
// A slot: magic (u32), count (u32), sequence (u64), checksum (u32, FNV-1a of
// the 20 bytes before it and the entries), 4 bytes unused; then `count`
// entries of kEndsEntryBytes: session id (u64), data used (i64), remaining
// seconds (i32), the MAC's length (u8) and text. The start reads the valid
// slot with the higher sequence. The file is made whole (zeros written, so
// every block is allocated) at the start, while there is room; later writes
// only overwrite those blocks.

namespace {

constexpr uint32_t kEndsMagic = 0x31444e45;  // "END1"
constexpr size_t kEndsSlotBytes = 16 * 1024;
constexpr size_t kEndsHeaderBytes = 24;
constexpr size_t kEndsEntryBytes = 48;
constexpr size_t kEndsMacBytes = kEndsEntryBytes - 21;
constexpr size_t kEndsPerSlot = (kEndsSlotBytes - kEndsHeaderBytes) / kEndsEntryBytes;

struct RecordedEnd {
  uint64_t session_id = 0;
  int64_t data_used = 0;
  int32_t remaining = 0;
  std::string mac;
};

uint32_t Fnv1a(const unsigned char* p, size_t n, uint32_t h = 2166136261u) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

template <class T>
void Put(unsigned char* at, T v) {
  std::memcpy(at, &v, sizeof v);
}
template <class T>
T Get(const unsigned char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

std::vector<unsigned char> EncodeEnds(uint64_t seq, const std::vector<RecordedEnd>& ends) {
  std::vector<unsigned char> b(kEndsSlotBytes, 0);
  const size_t count = std::min(ends.size(), kEndsPerSlot);
  for (size_t i = 0; i < count; ++i) {
    unsigned char* e = b.data() + kEndsHeaderBytes + i * kEndsEntryBytes;
    Put(e, ends[i].session_id);
    Put(e + 8, ends[i].data_used);
    Put(e + 16, ends[i].remaining);
    const size_t len = std::min(ends[i].mac.size(), kEndsMacBytes);
    e[20] = static_cast<unsigned char>(len);
    std::memcpy(e + 21, ends[i].mac.data(), len);
  }
  Put(b.data(), kEndsMagic);
  Put(b.data() + 4, static_cast<uint32_t>(count));
  Put(b.data() + 8, seq);
  Put(b.data() + 20, Fnv1a(b.data() + kEndsHeaderBytes, count * kEndsEntryBytes, Fnv1a(b.data(), 20)));
  return b;
}

// The slot's sequence and entries, or nullopt when it holds no whole write.
std::optional<std::pair<uint64_t, std::vector<RecordedEnd>>> DecodeEnds(const unsigned char* b) {
  if (Get<uint32_t>(b) != kEndsMagic) return std::nullopt;
  const uint32_t count = Get<uint32_t>(b + 4);
  if (count > kEndsPerSlot) return std::nullopt;
  if (Get<uint32_t>(b + 20) != Fnv1a(b + kEndsHeaderBytes, count * kEndsEntryBytes, Fnv1a(b, 20))) return std::nullopt;
  std::vector<RecordedEnd> ends;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = b + kEndsHeaderBytes + i * kEndsEntryBytes;
    RecordedEnd r;
    r.session_id = Get<uint64_t>(e);
    r.data_used = Get<int64_t>(e + 8);
    r.remaining = Get<int32_t>(e + 16);
    r.mac.assign(reinterpret_cast<const char*>(e + 21), std::min<size_t>(e[20], kEndsMacBytes));
    ends.push_back(std::move(r));
  }
  return std::make_pair(Get<uint64_t>(b + 8), std::move(ends));
}

bool WriteAt(int fd, const unsigned char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

}  // namespace

SessionManager::EndsRecord::~EndsRecord() {
  if (fd >= 0) ::close(fd);
}

void SessionManager::RecordUnstoredEndsLocked() {
  if (ends_record_.fd < 0) return;
  std::vector<RecordedEnd> ends;
  for (const auto& [mac, s] : unstored_ends_) ends.push_back({s.SessionID, s.DataUsed, s.RemainingSecs, mac});
  if (ends.size() > kEndsPerSlot) {
    log::Error("session_manager: too many unstored ends to record, the rest only in memory",
               {{"count", static_cast<int64_t>(ends.size())}, {"recorded", static_cast<int64_t>(kEndsPerSlot)}});
  }
  const uint64_t seq = ends_record_.seq + 1;
  const std::vector<unsigned char> slot = EncodeEnds(seq, ends);
  const off_t at = static_cast<off_t>((seq % 2) * kEndsSlotBytes);
  if (!WriteAt(ends_record_.fd, slot.data(), slot.size(), at) || ::fdatasync(ends_record_.fd) != 0) {
    log::Error("session_manager: failed to record unstored ends", {{"error", Errno("write")}});
    return;
  }
  ends_record_.seq = seq;
}

std::set<uint64_t> SessionManager::ApplyRecordedEnds() {
  std::set<uint64_t> pending;
  const std::string path = (std::filesystem::path(options_.persist_path).parent_path() / "unstored_ends").string();
  std::unique_lock l(mu_);
  if (ends_record_.fd >= 0) return pending;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    log::Error("session_manager: cannot open the record of unstored ends", {{"path", path}, {"error", Errno("open")}});
    return pending;
  }
  ends_record_.fd = fd;
  std::vector<unsigned char> file(2 * kEndsSlotBytes, 0);
  ssize_t got = ::pread(fd, file.data(), file.size(), 0);
  if (got < 0) got = 0;
  std::optional<std::pair<uint64_t, std::vector<RecordedEnd>>> best;
  for (size_t slot = 0; slot < 2; ++slot) {
    if (static_cast<size_t>(got) < (slot + 1) * kEndsSlotBytes) break;
    auto d = DecodeEnds(file.data() + slot * kEndsSlotBytes);
    if (d && (!best || d->first > best->first)) best = std::move(d);
  }
  if (best) ends_record_.seq = best->first;
  // Every block allocated now, while there is room (zeros where the file
  // is short): the writes on a full disk then only overwrite them.
  if (static_cast<size_t>(got) < file.size()) {
    const auto from = static_cast<size_t>(got);
    if (!WriteAt(fd, file.data() + from, file.size() - from, static_cast<off_t>(from)) || ::fsync(fd) != 0) {
      log::Warn("session_manager: cannot make the record of unstored ends",
                {{"path", path}, {"error", Errno("write")}});
    }
  }
  if (!best || best->second.empty()) return pending;

  // The recorded ends of rows still active (a row of that id and MAC).
  std::vector<std::pair<std::string, ActiveSession>> owed;
  for (const RecordedEnd& e : best->second) {
    auto row = First<Session>(db_, "id = ?", {IntValue(static_cast<int64_t>(e.session_id))});
    if (!row.ok() || !row->IsActive || row->MAC != e.mac) continue;
    ActiveSession s;
    s.SessionID = static_cast<uint32_t>(e.session_id);
    s.MAC = e.mac;
    s.IP = row->IPAddress;
    s.RemainingSecs = e.remaining;
    s.DataUsed = e.data_used;
    owed.emplace_back(e.mac, s);
  }
  if (owed.empty()) {
    RecordUnstoredEndsLocked();
    return pending;
  }
  Status tx = db_.Transaction([&](Conn& c) -> Status {
    for (const auto& [mac, s] : owed)
      if (Status st = StoreEndIn(c, mac, s); !st.ok()) return st;
    return Status();
  });
  if (tx.ok()) {
    log::Info("session_manager: stored the ends recorded before the restart",
              {{"count", static_cast<int64_t>(owed.size())}});
    RecordUnstoredEndsLocked();  // nothing owed now
    return pending;
  }
  // Still not stored: the sessions stay ended, their ends owed to the tick.
  log::Error("session_manager: recorded ends not stored yet, sessions kept ended",
             {{"count", static_cast<int64_t>(owed.size())}, {"error", tx.message()}});
  for (auto& [mac, s] : owed) {
    pending.insert(s.SessionID);
    unstored_ends_.emplace_back(mac, s);
  }
  return pending;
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
  // Sessions that ended before the restart without their rows saying so.
  const std::set<uint64_t> ended = ApplyRecordedEnds();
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
      if (ended.count(r.ID) != 0) {
        log::Info("session_manager: left out a session that ended before the restart",
                  {{"mac", r.MAC}, {"sessionId", r.ID}});
        stale.push_back({r.MAC, r.IPAddress});
        continue;
      }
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
    // A part of the batch that went in (or a start meanwhile) shaped it.
    if (!live(c.mac, c.ip, true) || bandwidth_.HasClient(c.mac)) continue;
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
