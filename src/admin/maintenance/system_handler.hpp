// The system routes of the administration API (group "/api/admin/system",
// behind the admin token): the machine's vital signs, the tail of the
// system log, reboot, backup download, restore and factory reset.
//
//   GET  /info           200 the system information (keys in this order):
//        version, uptime ("%dd %dh %dm"), uptimeSecs, memTotal, memFree,
//        memUsed, diskInfo (second line of `df -h /`), cpuTemp ("%.1f°C",
//        "N/A" without the thermal zone), compiler, os, arch, remoteAccess
//        {enabled: true, connected, publicKey?, ip?, endpoint?, heartbeat?}.
//        Every unreadable source leaves its field empty, 0 or "N/A".
//   GET  /logs?lines=N   200 {"logs","lines"}: `logread -l N`, else
//        `journalctl -n N --no-pager -u quelvano`; N defaults to 100 and
//        must be a whole number from 1 to 10000 (else 400 "lines must be a
//        number from 1 to 10000", and no command runs); both failing:
//        500 "failed to read logs".
//   POST /reboot         200 {"success":"true","message":"rebooting..."}, then `reboot`.
//   POST /backup         200 application/gzip, attachment
//        "quelvano-backup.tar.gz" (backup_archive.hpp, with the database
//        as a consistent snapshot); the archive is made before the answer,
//        so a failure answers 500 "backup failed" instead of a cut archive.
//   POST /restore        the archive as the raw body, or the file "backup"
//        of a multipart form; at most 50 MiB. 400 "missing backup file",
//        400 "invalid gzip archive", 400 "corrupt archive: <reader's text>"
//        (nothing is written unless the whole archive reads cleanly and
//        fits its bounds); 200 {"success": true, "filesRestored": n,
//        "message": "restore complete; rebooting..."}, then `reboot`. The
//        extraction rules are archive_extractor.hpp's; the database waits
//        as a staged file for the next start (staged_database.hpp).
//   POST /factory-reset  {"confirm": true}: 400 "invalid request body";
//        400 confirmation required; send {"confirm": true}; removes the
//        database file start-up opened, its "-wal", "-shm" and a staged
//        restore, answers {"success":"true","message":"factory reset
//        complete; rebooting..."}, then `reboot`.
//
// Every command goes through the runner (30 s limit by default). The reboot
// runs on a task of its own a moment after the answer was handed to the
// server; the destructor waits for it. A restore and a factory reset never
// run at the same time.
//
// The two providers are set by the entry point once the WireGuard tunnel
// and the cloud heartbeat exist; either may stay unset (null-safe), and
// setting them is safe while requests are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/task_group.hpp"
#include "http/http.hpp"

namespace qv {

class CommandRunner;
class Config;
class Database;
class Router;

// At start-up, before the server and the database are up: removes the
// temporary files that a power cut in the middle of an upload or a backup
// download leaves in data_dir (the server's upload bodies "qv-body-*", the
// backup downloads ".backup-download-*" and the database snapshots
// "<database>.snapshot-*"); any other file stays.
void RemoveTransferLeftovers(const std::string& data_dir, const std::string& database_path);

// The tunnel's state for the system information (documented field names).
struct WireGuardInfo {
  bool Running = false;
  std::string PublicKey;
};

struct SystemOptions {
  std::string install_dir = "/opt/quelvano";
  // The scheduled backups' folder, left out of a downloaded backup (as the
  // scheduled backups leave it out) so every download can be restored.
  std::string backups_dir = "/opt/quelvano/backups";
  // The database file start-up opened (removed by the factory reset).
  std::string database_path = "/opt/quelvano/data/quelvano.db";
  std::string uptime_file = "/proc/uptime";
  std::string meminfo_file = "/proc/meminfo";
  std::string thermal_file = "/sys/class/thermal/thermal_zone0/temp";
  CommandRunner* runner = nullptr;  // df, logread, journalctl, reboot; null: the 30 s runner
  std::chrono::milliseconds reboot_delay{500};
  // Bounds of a restore archive.
  uint64_t max_unpacked = uint64_t{1} << 30;
  uint64_t max_entries = 20000;
};

inline constexpr uint64_t kRestoreBodyLimit = 52428800;  // 50 MiB

class SystemHandler {
 public:
  // db: the open database, for the backup's snapshot (null: the file is read as it lies).
  SystemHandler(Config& cfg, Database* db, SystemOptions opts = {});
  ~SystemHandler();
  SystemHandler(const SystemHandler&) = delete;
  SystemHandler& operator=(const SystemHandler&) = delete;

  void SetWireGuardInfoFn(std::function<WireGuardInfo()> fn);
  // The heartbeat's diagnostics value ({"count","ok","message"}) as JSON.
  void SetHeartbeatDiagFn(std::function<nlohmann::json()> fn);

  // The six routes, on the "/api/admin/system" group.
  void Register(Router& system);

  Response SystemInfo(Request& req);
  Response SystemLogs(Request& req);
  Response Reboot(Request& req);
  Response Backup(Request& req);
  Response Restore(Request& req);
  Response FactoryReset(Request& req);

 private:
  CommandRunner& Runner() const;
  void RebootSoon(std::string failure_message);

  Config& cfg_;
  Database* db_;
  SystemOptions opts_;
  std::mutex fn_mu_;
  std::function<WireGuardInfo()> wg_info_fn_;
  std::function<nlohmann::json()> heartbeat_diag_fn_;
  std::mutex maintenance_mu_;  // one restore or factory reset at a time
  TaskGroup tasks_;            // the reboots; declared last, stopped first
};

}  // namespace qv
