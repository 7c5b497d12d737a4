// The scheduler; see scheduler.hpp.
#include "admin/maintenance/scheduler.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "admin/maintenance/backup_archive.hpp"
#include "admin/maintenance/cron_expression.hpp"
#include "core/exec.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "store/mapper.hpp"

namespace qv {
namespace {

constexpr std::string_view kBackupPrefix = "quelvano-backup-";
constexpr std::string_view kBackupSuffix = ".tar.gz";

// Requires at least one character between prefix and suffix, so a bare "quelvano-backup-.tar.gz"
// is not counted; PruneBackups only ever deletes names that pass this test, which is why other
// files in the folder survive.
bool IsScheduledBackupName(std::string_view n) {
  return n.size() > kBackupPrefix.size() + kBackupSuffix.size() && n.substr(0, kBackupPrefix.size()) == kBackupPrefix &&
         n.substr(n.size() - kBackupSuffix.size()) == kBackupSuffix;
}

// Both the cron match in Tick and the file stamp in RunBackup go through this conversion, so a
// backup's name shows the same local wall-clock time that matched its expression.
std::tm LocalTm(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

Scheduler::Scheduler(Database& db, SchedulerOptions opts) : db_(db), opts_(std::move(opts)) {}

size_t Scheduler::Loaded() const {
  std::shared_lock l(mu_);
  return schedules_.size();
}

Status Scheduler::Start(const StopToken& stop) {
  log::Info("scheduler: starting, loading schedules from DB");
  {
    std::unique_lock l(mu_);
    // Only active rows are loaded, ordered by id; that order is the order in which Tick runs
    // matching actions.
    auto rows = Find<Schedule>(db_, "is_active = 1 ORDER BY id");
    if (!rows.ok()) return rows.status().Wrap("scheduler: load schedules");
    schedules_ = std::move(rows).value();
    log::Info("scheduler: loaded schedules", {{"count", static_cast<int64_t>(schedules_.size())}});
  }
  // The tick lambda captures this clock by reference; RunEvery returns only once stop is
  // requested, so the reference outlives every tick.
  const Clock& clock = opts_.clock != nullptr ? *opts_.clock : RealClock();
  RunEvery(
      stop, opts_.period, [&] { Tick(clock.Now()); }, opts_.loop);
  log::Info("scheduler: context cancelled, stopping");
  return Status();
}

void Scheduler::Tick(SysTime now) {
  const std::tm local = LocalTm(now);
  // The read lock is held for the whole tick, actions included; Start writes the list before the
  // loop begins, so ticks never see a half-replaced list.
  std::shared_lock l(mu_);
  for (const Schedule& s : schedules_) {
    // Rows whose expression does not match are skipped entirely; a matched row gets last_run_at
    // written even when its action is unknown or fails.
    if (!CronMatches(s.CronExpr, local)) continue;
    log::Info("scheduler: cron matched, executing action", {{"id", s.ID}, {"action", s.Action}, {"cron", s.CronExpr}});
    if (s.Action == "backup") {
      RunBackup(s.ID, now);
    } else if (s.Action == "reboot") {
      RunReboot(s.ID);
    } else {
      log::Warn("scheduler: unknown action", {{"action", s.Action}, {"id", s.ID}});
    }
    (void)UpdateColumns<Schedule>(db_, s.ID, {{"last_run_at", Time::Local(now).StoredText()}});
  }
}

void Scheduler::RunReboot(uint64_t id) {
  log::Info("scheduler: executing reboot", {{"id", id}});
  CommandRunner& run = opts_.runner != nullptr ? *opts_.runner : DefaultRunner();
  if (auto r = run.Run("reboot", {}); !r.ok())
    log::Error("scheduler: reboot failed", {{"id", id}, {"error", r.status().message()}});
}

void Scheduler::RunBackup(uint64_t id, SysTime now) {
  log::Info("scheduler: executing backup", {{"id", id}});
  if (Status s = MakeDirs(opts_.backups_dir, 0755); !s.ok()) {
    log::Error("scheduler: failed to create backup directory", {{"error", s.message()}});
    return;
  }
  // The stamp comes from the tick's wake-up time, not from when the file is written.
  // "%Y%m%d-%H%M%S" yields 15 characters plus the terminator, well inside the 32-byte buffer.
  const std::tm local = LocalTm(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string file = opts_.backups_dir + "/" + std::string(kBackupPrefix) + stamp + std::string(kBackupSuffix);

  BackupSource src;
  src.install_dir = opts_.install_dir;
  // The backups folder is left out of the walk, so an archive never contains older archives or
  // itself.
  src.exclude_prefix = opts_.backups_dir;
  src.db = &db_;
  src.database_path = opts_.database_path;
  Status walk;
  // The callback returns 0 or EIO only; the walk's own Status is kept outside so the real cause
  // can be logged.
  FileWrite w = ReplaceFileWith(file, 0600, [&](int fd) {
    walk = WriteBackupArchive(src, [fd](std::string_view piece) {
      if (int e = WriteAll(fd, piece); e != 0) return Status::Error(std::string("write: ") + std::strerror(e));
      return Status();
    });
    return walk.ok() ? 0 : EIO;
  });
  if (w.failed == FileStep::kOpen) {
    log::Error("scheduler: failed to create backup file", {{"error", std::string(std::strerror(w.error))}});
    return;
  }
  // Either the walk failed or the file step after opening failed; the walk's message wins,
  // otherwise the errno text of the failed file step is used.
  if (!walk.ok() || !w.replaced()) {
    // The unfinished file never took the backup's name; it is gone.
    log::Error("scheduler: backup failed",
               {{"error", walk.ok() ? std::string(std::strerror(w.error)) : walk.message()}});
    return;
  }
  // Pruning happens only after a backup was fully written and renamed, so a failing run never
  // deletes older good archives.
  PruneBackups();
  log::Info("scheduler: backup completed", {{"file", file}});
}

void Scheduler::PruneBackups() {
  DIR* dir = ::opendir(opts_.backups_dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    if (IsScheduledBackupName(d->d_name)) names.emplace_back(d->d_name);
  }
  ::closedir(dir);
  // The stamps are fixed-width digits, so lexical order is chronological: the oldest names come
  // first.
  std::sort(names.begin(), names.end());
  // Removes the first size minus keep names. With 5 names and keep_backups 3, i runs 0 and 1 and
  // the two oldest go; with 3 or fewer names nothing is removed. A failed unlink is skipped
  // silently.
  for (size_t i = 0; i + opts_.keep_backups < names.size(); ++i) {
    const std::string path = opts_.backups_dir + "/" + names[i];
    if (::unlink(path.c_str()) == 0) log::Info("scheduler: removed old backup", {{"file", path}});
  }
}

}  // namespace qv
