// The over-the-air updater: reads the update service's manifest, compares
// its newest release with the build version, downloads the bundle of this
// board, checks its SHA-256, unpacks it over the installation folder
// (keeping the previous program file as "quelvano.prev") and restarts the
// service; a rollback puts the previous program file back and restarts.
//
// Manifest (GET <manifest_url>):
//   {"latest": "1.6.0",
//    "releases": {"1.6.0": {"date": "...", "changelog": "...", "minVersion": "1.5.0",
//                           "bundles": {"orangepione": {"update": {"url": "1.6.0/orangepione.tar.gz",
//                                                                  "sha256": "<64 lower-case hex>",
//                                                                  "size": 1234567},
//                                                       "image": {...}}}}}}
// The bundle is GET <storage_base>/<url>: a gzip-compressed tar whose first
// path component is a folder of any name; what lies below it is written
// over the installation folder under archive_extractor.hpp's rules
// ("manifest.json" directly in the top folder is skipped).
//
// Progress: every stage of an installation is kept in Progress() and sent
// to the admin feed as "update:progress" with the same object:
//   checking 0 "Fetching manifest...", downloading 10 "Downloading update...",
//   verifying 50 "Verifying checksum...", installing 60 "Installing update...",
//   restarting 90 "Restarting service...", done 100 "Updated to v<version>",
//   error 0 <the failure text> (also under "error").
// Failure texts: "update already in progress" (progress untouched),
// "failed to fetch manifest: %v", "manifest returned %d", "invalid
// manifest: %v", "version %s not found in manifest", "no update bundle for
// board %s", "download failed: %v", "download returned %d", "create temp
// file: %v", "download write failed: %v", "checksum mismatch: expected %s,
// got %s", "extract failed: gzip open: %v" / "extract failed: tar read:
// %v", "restart failed: %v".
//
// Transport: http and https only, certificates always checked, a connect
// time-out, the manifest within a whole-call limit and at most 1 MiB, the
// bundle at most max_bundle bytes and ended when it moves slower than
// low_speed_bytes per second for low_speed_time. The checksum is taken
// over exactly the bytes written to the temporary file, which is removed
// on every way out.
//
// Restart: "<service_init> restart" when that script exists, else
// "systemctl --no-block restart quelvano" (queued, so the service's own
// stop never waits on the command that asked for it); through the runner,
// without a time limit.
//
// Threads: CheckUpdate, Rollback and Progress from any thread; one
// installation at a time (the busy flag is released on every path).
// StartInstall runs one on a task of the updater's own; the destructor
// cancels a download in flight and waits for that task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/status.hpp"
#include "core/task_group.hpp"
#include "vending/acceptors/board.hpp"

namespace qv {

class Broadcaster;
class CommandRunner;

// The result of a check; JSON keys "available", "currentVersion" always,
// "latestVersion", "version", "changelog", "bundleSize", "size", "error"
// when not empty or 0.
struct UpdateInfo {
  bool available = false;
  std::string current_version, latest_version, version, changelog;
  int64_t bundle_size = 0, size = 0;
  std::string error;
  nlohmann::ordered_json ToJson() const;
};

// JSON keys "status", "stage", "percent", "message", "error" (when not empty).
struct UpdateProgress {
  std::string status, stage;
  double percent = 0;
  std::string message, error;
  nlohmann::ordered_json ToJson() const;
};

struct UpdaterOptions {
  std::string current_version;
  std::string board = "unknown";
  std::string install_dir = "/opt/quelvano";
  std::string manifest_url;  // update base + "/manifest.json"
  std::string storage_base;  // update base
  std::string service_init = "/etc/init.d/quelvano";
  std::string temp_dir;             // "" : $TMPDIR, else "/tmp"
  CommandRunner* runner = nullptr;  // the restart; null: no time limit
  Broadcaster* events = nullptr;    // "update:progress" to the admin feed; may be null
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds manifest_timeout{60000};
  uint64_t max_bundle = uint64_t{256} << 20;
  uint32_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  uint64_t max_unpacked = uint64_t{1} << 30;
  uint64_t max_entries = 20000;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions opts);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  UpdateInfo CheckUpdate();
  Status InstallUpdate(const std::string& version);
  // InstallUpdate on a task; a failure is logged error "update: install
  // failed" {version, error}.
  void StartInstall(std::string version);
  Status Rollback();
  UpdateProgress Progress() const;
  bool Busy() const;

  const std::string& board() const { return opts_.board; }
  const std::string& current_version() const { return opts_.current_version; }

 private:
  struct Manifest;
  Result<Manifest> FetchManifest();
  void SetStage(const char* stage, double percent, std::string message);
  Status Fail(std::string text);
  Status Extract(const std::string& bundle);
  Status RestartService();

  UpdaterOptions opts_;
  mutable std::mutex mu_;  // progress_, busy_
  UpdateProgress progress_;
  bool busy_ = false;
  StopToken cancel_;
  TaskGroup tasks_;  // declared last: stopped before the rest goes
};

// The board key of the update bundles: "rpi", "orangepizero3",
// "orangepione" or "unknown" (warned "updater: board detection failed,
// using unknown" when detection fails).
std::string DetectBoardName(const BoardPaths& paths = {});
// "Quelvano OS <DISTRIB_RELEASE>" from the release file, or "".
std::string DetectOSVersion(const std::string& release_file = "/etc/openwrt_release");
// "v1.2.3-beta" -> {1, 2, 3}; missing or unreadable parts are 0.
std::array<int64_t, 3> ParseVersion(std::string_view text);
// True when current is "" or "dev", else when candidate is larger.
bool IsNewer(std::string_view candidate, std::string_view current);
// Copies source to destination (replaced whole), mode 0755.
Status CopyFile(const std::string& source, const std::string& destination);

}  // namespace qv
