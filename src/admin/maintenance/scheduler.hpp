// The scheduler: reboots the machine or writes a backup archive at the
// times the active schedules name (cron_expression.hpp).
//
// Start loads the active rows once (later changes through the routes take
// effect at the next start of the program), then wakes every period, the
// first time one period after the load (not aligned to minute boundaries),
// and runs, in load order, every loaded schedule whose expression matches
// the wake-up time in the process's local zone. Each action runs to its end
// inside the tick; a tick that overruns its slot makes the next one come a
// whole period after it ended (none is made up). After each run the row's
// last_run_at is set to the wake-up time (its error ignored; a deleted row
// changes nothing).
//
// Reboot: `reboot` through the runner (30 s limit by default); a failure is
// logged at error level. Backup: the archive of backup_archive.hpp without
// the backups folder, written as "<backups_dir>/quelvano-backup-YYYYMMDD-
// HHMMSS.tar.gz" (local time) with mode 0600 (it holds the configuration's
// secrets), through a temporary file that replaces nothing until it is
// complete; then the names of that pattern beyond the newest three (by
// name, which is by time) are removed. Other files there are left alone.
//
// Log: info "scheduler: starting, loading schedules from DB", "scheduler:
// loaded schedules" {count}, "scheduler: cron matched, executing action"
// {id, action, cron}, "scheduler: executing reboot" / "scheduler: executing
// backup" {id}, "scheduler: removed old backup" {file}, "scheduler: backup
// completed" {file}, "scheduler: context cancelled, stopping"; warn
// "scheduler: unknown action" {action, id}; error "scheduler: reboot
// failed" {id, error}, "scheduler: failed to create backup directory",
// "scheduler: failed to create backup file", "scheduler: backup failed"
// {error}.
//
// Threads: Start runs on the caller's task; the list is written once under
// the write lock and read under the read lock by the ticks.
#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>
#include <vector>

#include "admin/maintenance/schedule.hpp"
#include "core/clock.hpp"
#include "core/run_every.hpp"
#include "core/status.hpp"

namespace qv {

class CommandRunner;
class Database;

struct SchedulerOptions {
  std::string install_dir = "/opt/quelvano";
  std::string backups_dir = "/opt/quelvano/backups";
  std::string database_path;        // the live database: a snapshot goes into the backup
  CommandRunner* runner = nullptr;  // reboot; null: the 30 s runner
  const Clock* clock = nullptr;     // the wake-up time; null: RealClock()
  std::chrono::nanoseconds period = std::chrono::seconds(60);
  RunEveryOptions loop;  // pacing and waiting (tests move a manual clock)
  size_t keep_backups = 3;
};

class Scheduler {
 public:
  explicit Scheduler(Database& db, SchedulerOptions opts = {});

  // Returns once stop is requested; error "scheduler: load schedules:
  // <cause>" (at once) when the first load fails.
  Status Start(const StopToken& stop);
  // One wake-up at `now`.
  void Tick(SysTime now);
  size_t Loaded() const;

 private:
  void RunReboot(uint64_t id);
  void RunBackup(uint64_t id, SysTime now);
  void PruneBackups();

  Database& db_;
  SchedulerOptions opts_;
  mutable std::shared_mutex mu_;
  std::vector<Schedule> schedules_;
};

}  // namespace qv
