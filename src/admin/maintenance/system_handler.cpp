// The system routes; see system_handler.hpp.
#include "admin/maintenance/system_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "admin/auth_handler.hpp"
#include "admin/maintenance/archive_extractor.hpp"
#include "admin/maintenance/backup_archive.hpp"
#include "admin/maintenance/staged_database.hpp"
#include "core/exec.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/units.hpp"
#include "core/version.hpp"
#include "http/forms.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "store/config.hpp"

namespace qv {
namespace {

// Reads the whole file; nullopt when it cannot be opened or a read error occurs. An empty file
// gives "".
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

// "123 kB" -> 123; 0 when it does not read.
int64_t KiloBytes(std::string_view v) {
  // Accepts a trailing " kB" or " KB" after trimming. For example, "  8052312 kB" gives 8052312;
  // "abc" or a different unit gives 0.
  v = Trim(v);
  if (v.size() >= 3 && v.substr(v.size() - 3) == " kB") {
    v = v.substr(0, v.size() - 3);
  } else if (v.size() >= 3 && v.substr(v.size() - 3) == " KB") {
    v = v.substr(0, v.size() - 3);
  }
  return ParseInt64(v).value_or(0);
}

// Chosen at compile time from the target's predefined macros.
const char* BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

void RemoveTransferLeftovers(const std::string& data_dir, const std::string& database_path) {
  // "/data/q.db" gives "/data". "/q.db" would give an empty string, so max(...,1) keeps "/". With
  // no slash it gives ".".
  const std::string db_dir = database_path.find('/') == std::string::npos
                                 ? std::string(".")
                                 : database_path.substr(0, std::max<size_t>(database_path.rfind('/'), 1));
  // With no slash, rfind returns npos, npos+1 wraps to 0, and the whole path is the name.
  const std::string db_name = database_path.substr(database_path.rfind('/') + 1);
  auto sweep = [](const std::string& dir, const std::vector<std::string>& prefixes) {
    std::error_code ec;
    // Any iteration error ends the sweep quietly; an unreadable or missing directory removes
    // nothing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      for (const std::string& prefix : prefixes) {
        // A file named exactly the prefix, or anything other than a regular file, is never
        // removed.
        if (!name.starts_with(prefix) || name.size() == prefix.size() || !it->is_regular_file()) continue;
        std::error_code rec;
        if (std::filesystem::remove(it->path(), rec))
          log::Info("system: removed a temporary file left by an interrupted transfer",
                    {{"file", it->path().string()}});
        // Stops at the first matching prefix, so each file gets at most one removal attempt.
        break;
      }
    }
  };
  if (!data_dir.empty()) sweep(data_dir, {"qv-body-"});
  // Upload bodies live in data_dir; download temporaries and snapshots live beside the database
  // file.
  if (!database_path.empty()) sweep(db_dir, {kBackupDownloadPrefix, db_name + ".snapshot-"});
}

namespace {

// Only the restore route carries its own body limit and the pool and file flags; the others take
// RouteEntry's defaults.
constexpr RouteEntry<SystemHandler> kSystemRoutes[] = {
    {"GET", "/info", &SystemHandler::SystemInfo},
    {"GET", "/logs", &SystemHandler::SystemLogs},
    {"POST", "/reboot", &SystemHandler::Reboot},
    {"POST", "/backup", &SystemHandler::Backup},
    {"POST", "/restore", &SystemHandler::Restore, kRestoreBodyLimit, RouteEntry<SystemHandler>::kPool,
     RouteEntry<SystemHandler>::kFile},
    {"POST", "/factory-reset", &SystemHandler::FactoryReset},
};

}  // namespace

SystemHandler::SystemHandler(Config& cfg, Database* db, SystemOptions opts)
    : cfg_(cfg), db_(db), opts_(std::move(opts)) {}

// Stopping the task group cuts a pending reboot's wait short before the members it might outlive
// are destroyed.
SystemHandler::~SystemHandler() { tasks_.Stop(); }

void SystemHandler::SetWireGuardInfoFn(std::function<WireGuardInfo()> fn) {
  std::lock_guard l(fn_mu_);
  wg_info_fn_ = std::move(fn);
}

void SystemHandler::SetHeartbeatDiagFn(std::function<nlohmann::json()> fn) {
  std::lock_guard l(fn_mu_);
  heartbeat_diag_fn_ = std::move(fn);
}

void SystemHandler::Register(Router& system) { AddRoutes(system, *this, kSystemRoutes); }

CommandRunner& SystemHandler::Runner() const { return opts_.runner != nullptr ? *opts_.runner : DefaultRunner(); }

// The task captures the runner pointer, the delay and the message by value, not this, so it keeps
// no reference to the handler's members.
void SystemHandler::RebootSoon(std::string failure_message) {
  CommandRunner* runner = &Runner();
  auto delay = opts_.reboot_delay;
  tasks_.Start([runner, delay, failure_message = std::move(failure_message)](const StopToken& stop) {
    // The answer is on its way by now; a stop only cuts the wait short.
    (void)stop.WaitFor(delay);
    // Reached after the full delay or an early stop alike, so a requested reboot still runs when
    // the handler is being destroyed.
    auto r = runner->Run("reboot", {});
    if (!r.ok()) log::Error(failure_message, {{"error", r.status().message()}});
  });
}

Response SystemHandler::SystemInfo(Request&) {
  nlohmann::ordered_json info;
  info["version"] = std::string(kVersion);

  std::string uptime;
  double uptime_secs = 0;
  if (auto text = ReadSmallFile(opts_.uptime_file)) {
    auto fields = Fields(*text);
    if (!fields.empty()) {
      double v = 0;
      const std::string& f = fields[0];
      // The first field of the uptime file must parse completely as a non-negative number. For
      // example, 12345.67 s truncates to 12345, giving 3h (12345/3600) and 15m (945/60) past the
      // whole days.
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
      if (ec == std::errc() && p == f.data() + f.size() && v >= 0) {
        uptime_secs = v;
        const int64_t s = static_cast<int64_t>(v);
        const int64_t days = s / kSecondsPerDay;
        const int64_t hours = s / 3600 - days * 24;
        const int64_t mins = (s % 3600) / 60;
        uptime = std::to_string(days) + "d " + std::to_string(hours) + "h " + std::to_string(mins) + "m";
      }
    }
  }
  info["uptime"] = uptime;
  info["uptimeSecs"] = uptime_secs;

  std::string mem_total, mem_free, mem_used;
  if (auto text = ReadSmallFile(opts_.meminfo_file)) {
    std::map<std::string, std::string, std::less<>> m;
    // Each "Key: value" line is split at its first colon with both sides trimmed; lines without a
    // colon are ignored.
    for (const auto& line : Lines(*text)) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      m[std::string(Trim(std::string_view(line).substr(0, colon)))] =
          std::string(Trim(std::string_view(line).substr(colon + 1)));
    }
    mem_total = m["MemTotal"];
    // MemAvailable is preferred, so "memFree" reports available memory; MemFree is used only when
    // that key is absent.
    mem_free = m["MemAvailable"];
    if (mem_free.empty()) mem_free = m["MemFree"];
    const int64_t total = KiloBytes(mem_total);
    // For example, "8000000 kB" total and "3000000 kB" free give "5000000 kB". An unreadable free
    // value counts as 0, so used equals total. An unreadable total leaves memUsed empty.
    if (total > 0) mem_used = std::to_string(total - KiloBytes(mem_free)) + " kB";
  }
  info["memTotal"] = mem_total;
  info["memFree"] = mem_free;
  info["memUsed"] = mem_used;

  std::string disk;
  if (auto out = Runner().Run("df", {"-h", "/"}); out.ok()) {
    auto lines = Lines(Trim(*out));
    if (lines.size() >= 2) disk = lines[1];
  }
  info["diskInfo"] = disk;

  // "N/A" only when the file cannot be read; readable but non-integer text gives "". For example,
  // "45678" gives "45.7°C".
  std::string temp = "N/A";
  if (auto text = ReadSmallFile(opts_.thermal_file)) {
    std::string_view t = Trim(*text);
    if (auto milli = ParseInt64(t)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f°C", static_cast<double>(*milli) / 1000.0);
      temp = buf;
    } else {
      temp = "";
    }
  }
  info["cpuTemp"] = temp;

  // __VERSION__ is a compile-time string literal joined to "gcc ".
  info["compiler"] = "gcc " __VERSION__;
  info["os"] = "linux";
  info["arch"] = BuildArch();

  // The providers are copied under fn_mu_ and called after it is released, so a slow provider
  // never blocks the setters.
  std::function<WireGuardInfo()> wg;
  std::function<nlohmann::json()> diag;
  {
    std::lock_guard l(fn_mu_);
    wg = wg_info_fn_;
    diag = heartbeat_diag_fn_;
  }
  std::string ip, endpoint;
  {
    // The two config strings are copied under the config's read lock, which is released before the
    // providers run.
    ConfigReadLock l(cfg_);
    ip = cfg_.remoteAccess.assignedIp;
    endpoint = cfg_.remoteAccess.serverEndpoint;
  }
  WireGuardInfo w = wg ? wg() : WireGuardInfo{};
  nlohmann::ordered_json remote;
  // "enabled" is always true; "connected" is false when no tunnel provider is set.
  remote["enabled"] = true;
  remote["connected"] = w.Running;
  if (!w.PublicKey.empty()) remote["publicKey"] = w.PublicKey;
  if (!ip.empty()) remote["ip"] = ip;
  if (!endpoint.empty()) remote["endpoint"] = endpoint;
  if (diag) remote["heartbeat"] = nlohmann::ordered_json(diag());
  info["remoteAccess"] = std::move(remote);
  return WriteOrderedJSON(200, info);
}

Response SystemHandler::SystemLogs(Request& req) {
  // A missing or empty parameter means 100.
  std::string lines = req.Query("lines");
  if (lines.empty()) lines = "100";
  // A plain number only: the value becomes a command argument.
  const auto n = ParseInt64(lines);
  // The range is 1 to 10000 inclusive; the validated text itself, not n, is what both commands
  // receive and what the answer echoes.
  if (!n || *n < 1 || *n > 10000) {
    return WriteError(400, "lines must be a number from 1 to 10000");
  }
  CommandRunner& run = Runner();
  auto out = run.Run("logread", {"-l", lines});
  // journalctl runs only when logread fails.
  if (!out.ok()) out = run.Run("journalctl", {"-n", lines, "--no-pager", "-u", "quelvano"});
  if (!out.ok()) {
    log::Warn("system: failed to read logs", {{"error", out.status().message()}});
    return WriteError(500, "failed to read logs");
  }
  return WriteJSON(200, {{"logs", *out}, {"lines", lines}});
}

Response SystemHandler::Reboot(Request&) {
  log::Warn("system: reboot requested");
  RebootSoon("system: reboot failed");
  // The answer returns at once, because RebootSoon waits reboot_delay on its task before running
  // reboot.
  return WriteJSON(200, {{"success", "true"}, {"message", "rebooting..."}});
}

Response SystemHandler::Backup(Request&) {
  log::Info("system: creating backup", {{"dir", opts_.install_dir}});
  BackupSource src;
  src.install_dir = opts_.install_dir;
  src.exclude_prefix = opts_.backups_dir;
  src.db = db_;
  src.database_path = opts_.database_path;
  // The archive goes to a file next to the database (not to memory, not to
  // a RAM-backed /tmp); the server sends it from there and removes it. The
  // walk leaves out every file of that name, so no archive holds itself.
  std::string dir = opts_.database_path;
  // "/opt/q/data/q.db" gives "/opt/q/data". "/q.db" gives "", which the next line turns into "/".
  // A bare name gives ".".
  dir = dir.find('/') == std::string::npos ? "." : dir.substr(0, dir.rfind('/'));
  std::string path = (dir.empty() ? std::string("/") : dir) + "/" + kBackupDownloadPrefix + "XXXXXX";
  // mkstemp fills the six X's in place inside path's buffer and creates the file exclusively.
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    log::Error("system: backup failed", {{"error", std::string(std::strerror(errno))}});
    return WriteError(500, "backup failed");
  }
  Status s = WriteBackupArchive(src, [fd](std::string_view piece) {
    // Retries on EINTR and loops over short writes until the whole piece is written.
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::Error(std::string("write: ") + std::strerror(errno));
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return Status();
  });
  ::close(fd);
  // The descriptor is already closed; on failure the partial file is unlinked so no cut archive is
  // ever sent.
  if (!s.ok()) {
    ::unlink(path.c_str());
    log::Error("system: backup failed", {{"error", s.message()}});
    return WriteError(500, "backup failed");
  }
  Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/gzip");
  r.headers.Set("Content-Disposition", "attachment; filename=quelvano-backup.tar.gz");
  // The server sends the body from this file and then removes it, per the comment above.
  r.body_temp_file = std::move(path);
  return r;
}

Response SystemHandler::Restore(Request& req) {
  log::Info("system: restore initiated");
  // What the archive is to blame for is 400; a failure of the machine to
  // read it is said as one (500).
  auto corrupt = [](const Status& s) {
    log::Error("system: restore tar read error", {{"error", s.message()}});
    return WriteError(s.Wrap("corrupt archive"));
  };
  // An oversized upload goes through the same logging and wrapping as an unreadable archive.
  if (req.body_too_large) return corrupt(Status::Invalid(std::string(kBodyTooLarge)));
  std::vector<MultipartPart> parts;
  std::string_view archive = req.body;
  ArchiveInput input{archive, {}};
  // There are three sources: the server's body file (whole, or the multipart "backup" slice of
  // it), an in-memory multipart part, or the raw in-memory body.
  if (!req.body_file.empty()) {
    // The server kept the upload in a file: read from there.
    input = ArchiveInput{{}, req.body_file};
    if (StartsWithFold(req.Header("Content-Type"), "multipart/")) {
      auto boundary = MultipartBoundary(req.Header("Content-Type"));
      if (!boundary.ok()) return WriteError(400, "missing backup file");
      // Only the byte range of the "backup" part is handed to the extractor through offset and
      // length.
      auto span = FindFilePart(req.body_file, *boundary, "backup");
      if (!span.ok()) return WriteError(400, "missing backup file");
      input.offset = span->offset;
      input.length = span->length;
    }
  } else if (StartsWithFold(req.Header("Content-Type"), "multipart/")) {
    auto parsed = ParseMultipartRequest(req);
    if (!parsed.ok()) return WriteError(400, "missing backup file");
    parts = std::move(parsed).value();
    const MultipartPart* file = nullptr;
    for (const auto& part : parts) {
      // The first "backup" part is kept, unless it has no filename and a later one does. For
      // example, a text field "backup" followed by a file field "backup" yields the file.
      if (part.name == "backup" && (file == nullptr || (file->filename.empty() && !part.filename.empty())))
        file = &part;
    }
    if (file == nullptr) return WriteError(400, "missing backup file");
    // input.data views memory owned by parts, which lives until the function returns.
    input.data = file->data;
  }

  ExtractOptions x;
  x.install_dir = opts_.install_dir;
  x.skip_program = true;
  x.live_database = opts_.database_path;
  x.max_unpacked = opts_.max_unpacked;
  x.max_entries = opts_.max_entries;
  x.messages.traversal = "system: restore skipping path traversal attempt";
  x.messages.mkdir_failed = "system: restore mkdir failed";
  x.messages.create_failed = "system: restore create file failed";
  x.messages.write_failed = "system: restore write failed";
  ArchiveExtractor extractor(std::move(x));
  // Check reads the whole archive before anything is written; a non-gzip input is 400 "invalid
  // gzip archive", and any other failure goes through corrupt.
  if (Status s = extractor.Check(input); !s.ok()) {
    if (s.Is(kNotGzip)) return WriteError(400, "invalid gzip archive");
    return corrupt(s);
  }
  // The lock is taken only after the check, so validating a large upload does not block a factory
  // reset; extraction and the token step run under it.
  std::lock_guard l(maintenance_mu_);
  auto files = extractor.Extract(input);
  if (!files.ok()) return corrupt(files.status());
  // The restored database carries the backup's token generation: it is set
  // past the live one too, so no token from before the restore comes back.
  const std::string staged = StagedDatabasePath(opts_.database_path);
  // The token step runs only when the extraction left a staged database, the database is open and
  // a path is configured.
  if (db_ != nullptr && !opts_.database_path.empty() && ::access(staged.c_str(), F_OK) == 0) {
    if (Status s = EndTokensBeforeRestore(*db_, staged); !s.ok()) {
      // On failure the staged file is removed, so the next start keeps the live database.
      RemoveStagedDatabase(opts_.database_path);
      log::Error("system: restore failed", {{"error", s.message()}});
      // A failure whatever its cause's code (a backup's own schema may
      // refuse the write as a constraint).
      return WriteError(s,
                        "The database could not be restored (" + s.message() +
                            "); the machine keeps its records. Try the restore again.",
                        {kAnyFailureIs500});
    }
  }
  log::Info("system: restore complete", {{"files", *files}});
  // A reboot is scheduled only after every step above succeeded.
  RebootSoon("system: reboot after restore failed");
  return WriteJSON(200, {{"success", true}, {"filesRestored", *files}, {"message", "restore complete; rebooting..."}});
}

Response SystemHandler::FactoryReset(Request& req) {
  bool confirm = false;
  // An undecodable body is 400. An absent "confirm" leaves it false, which gets the confirmation
  // error.
  if (!DecodeJSON(req, {JField("confirm", &confirm)}).ok()) return WriteError(400, "invalid request body");
  if (!confirm) return WriteError(400, "confirmation required; send {\"confirm\": true}");
  log::Warn("system: factory reset initiated");
  {
    std::lock_guard l(maintenance_mu_);
    const std::string& db = opts_.database_path;
    // A missing file counts as removed. Any other error is logged, and the reset still goes on and
    // reboots.
    if (::unlink(db.c_str()) != 0 && errno != ENOENT)
      log::Error("system: failed to remove database", {{"error", std::string(std::strerror(errno))}});
    (void)::unlink((db + "-wal").c_str());
    (void)::unlink((db + "-shm").c_str());
    // A restore waiting for the next start would bring the data back.
    RemoveStagedDatabase(db);
  }
  // Scheduled after the maintenance lock is released, so a restore waiting on that lock can
  // proceed before the reboot.
  RebootSoon("system: reboot after factory reset failed");
  return WriteJSON(200, {{"success", "true"}, {"message", "factory reset complete; rebooting..."}});
}

}  // namespace qv
