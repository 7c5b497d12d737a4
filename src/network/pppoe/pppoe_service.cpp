// The PPPoE server's life: files, hook links, process, watcher, expiry task;
// see pppoe_service.hpp. The subscriber operations are in
// pppoe_subscribers.cpp.
#include "network/pppoe/pppoe_service.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/run_every.hpp"
#include "network/firewall_manager.hpp"
#include "network/pppoe/pppoe_files.hpp"
#include "store/config.hpp"
#include "store/database.hpp"

namespace qv {
namespace {

// The folder of an absolute file path.

// "<op> <path>: <cause>" for the step of ReplaceFile that failed.
Status FileError(const std::string& path, const FileWrite& w) {
  // The switch below changes op for every step except kNone, so "write" is what a result with no
  // failed step reports; where starts as the temporary file, which is what the open, write, sync,
  // close and rename steps act on.
  const char* op = "write";
  std::string where = w.tmp;
  switch (w.failed) {
    case FileStep::kOpen: op = "open"; break;
    case FileStep::kWrite: op = "write"; break;
    case FileStep::kSync: op = "sync"; break;
    case FileStep::kClose: op = "close"; break;
    case FileStep::kRename: op = "rename"; break;
    // A failed sync of the folder after the rename is reported against the folder of the target
    // path, not the temporary file, since the folder is what was synced.
    case FileStep::kSyncDir:
      op = "sync";
      where = DirOf(path);
      break;
    case FileStep::kNone: break;
  }
  // The cause comes from the errno value ReplaceFile kept, so it still holds after later calls
  // have changed errno.
  return Status::Error(std::string(op) + " " + where + ": " + std::strerror(w.error));
}

}  // namespace

// opts_ is declared before queue_, so it is already moved in when queue_ reads opts_.runner; a
// null runner falls back to QueueRunner().
PPPoEService::PPPoEService(Database& db, Config& config, FirewallManager& firewall, PPPoEOptions options)
    : db_(db),
      config_(config),
      firewall_(firewall),
      opts_(std::move(options)),
      queue_(opts_.runner != nullptr ? *opts_.runner : QueueRunner()),
      stop_(std::make_shared<StopToken>()) {}

// The process is kept in a local until the end, after the workers are joined.
PPPoEService::~PPPoEService() {
  std::shared_ptr<ChildProcess> server;
  {
    std::unique_lock l(mu_);
    // Ends the current expiry task's RunEvery loop.
    stop_->RequestStop();
    // No longer the current process, so its watcher reports no exit.
    server = std::move(server_);
    running_ = false;
    // Killing the group makes the watcher's WaitExit return, so the join below cannot wait on a
    // live server.
    if (server) (void)server->SignalGroup(SIGKILL);
  }
  // Joined after mu_ is released: a watcher takes mu_ after the process ends and would deadlock if
  // the lock were still held here.
  workers_.Stop();
}

Time PPPoEService::Now() const { return Time::Now(opts_.clock != nullptr ? *opts_.clock : RealClock()); }

// Workers that have ended are joined by the next Start, so the list stays
// short.
void PPPoEService::StartWorker(std::function<void()> fn) {
  (void)workers_.Start([fn = std::move(fn)](const StopToken&) { fn(); });
}

// ---- start, stop, toggle ------------------------------------------------------

Status PPPoEService::Start() {
  bool enabled;
  {
    ConfigReadLock l(config_);
    // Only the flag is read here; StartServer reads the rest again under its own locks.
    enabled = config_.pppoe.enabled;
  }
  if (!enabled) {
    log::Info("pppoe: disabled in config, skipping start");
    return Status();
  }
  if (Status s = StartServer(); !s.ok()) return s;
  // Runs on every successful StartServer, including one that found the server already running.
  RecoverSessions();
  return Status();
}

Status PPPoEService::StartServer() {
  // Held for the whole start, so two starts cannot both pass the running_ check and launch a
  // second server.
  std::unique_lock l(mu_);
  if (running_) return Status();

  PPPoEConfig cfg;
  {
    ConfigReadLock cl(config_);
    // The configuration's lock is taken while mu_ is held, which is the order the service keeps
    // everywhere.
    cfg = config_.pppoe;
  }

  // The Locked form is needed because mu_ is already held here and std::shared_mutex cannot be
  // locked twice by one thread.
  if (Status s = SyncChapSecretsLocked(); !s.ok()) return s.Wrap("write chap-secrets");

  auto options = pppoe::OptionsText(cfg.dns);
  if (!options.ok()) return options.status().Wrap("write pppoe-server-options");
  if (Status s = MakeDirs(opts_.paths.ppp_dir, 0755); !s.ok()) return s.Wrap("create /etc/ppp");
  FileWrite w = ReplaceFile(opts_.paths.server_options, *options, 0644);
  if (!w.replaced()) return FileError(opts_.paths.server_options, w).Wrap("write pppoe-server-options");

  // Link failures are only logged; the server starts without its hooks.
  InstallHooks();

  // The server is given the pool's first address (-R) and the count of addresses (-N), not the
  // last address.
  const int pool_size = pppoe::IPPoolSize(cfg.ipPoolStart, cfg.ipPoolEnd);
  Args args = {"-I", cfg.interface,
               "-L", cfg.localIP,
               "-R", cfg.ipPoolStart,
               "-N", std::to_string(pool_size),
               "-S", cfg.serviceName,
               "-C", cfg.acName,
               "-O", opts_.paths.server_options,
               "-F"};
  auto child = ChildProcess::Start(opts_.server_program, args);
  if (!child.ok()) return child.status().Wrap("start pppoe-server");

  // A dead server of an earlier start is let go now: whatever is left of
  // its group (sessions of the old server) is told to end.
  if (server_ && server_->Exited()) {
    (void)server_->SignalGroup(SIGTERM);
    server_->Reap();
  }
  // The new process replaces any old one that is still running only if no earlier start set
  // running_; running_ gates entry above.
  server_ = *child;
  running_ = true;
  // A fresh token per start, because Stop has already requested stop on the previous one and a
  // requested token would end the new task at once.
  stop_ = std::make_shared<StopToken>();
  log::Info("pppoe: server started",
            {{"interface", cfg.interface}, {"pool", cfg.ipPoolStart + "-" + cfg.ipPoolEnd}, {"poolSize", pool_size}});

  // The watcher keeps its own reference, so it can still wait on the process after server_ is
  // reset or replaced.
  std::shared_ptr<ChildProcess> proc = server_;
  StartWorker([this, proc] {
    proc->WaitExit();
    std::unique_lock wl(mu_);
    // Only the current process may clear running_; a watcher whose process was replaced or
    // released by Stop or the destructor changes nothing.
    if (server_ == proc) {
      running_ = false;
      log::Warn("pppoe: server process exited",
                {{"pid", static_cast<int64_t>(proc->pid())}, {"status", proc->ExitText()}});
    }
  });
  std::shared_ptr<StopToken> stop = stop_;
  const auto period = opts_.expiry_period;
  // The task captures its own token, not stop_, so a later start's new token never ends this task
  // and Stop still can.
  StartWorker([this, stop, period] { RunEvery(*stop, period, [this] { CheckExpired(); }); });
  return Status();
}

void PPPoEService::Stop() {
  std::unique_lock l(mu_);
  // Stop on an already stopped service requests stop once only.
  if (!stop_->StopRequested()) stop_->RequestStop();
  if (server_) {
    log::Info("pppoe: stopping server");
    (void)server_->SignalGroup(SIGKILL);
    // The leader is waited for up to stop_wait (5000 ms by default); when it has not ended,
    // server_ is still dropped and running_ cleared.
    if (server_->WaitExit(opts_.stop_wait)) {
      server_->Reap();
    } else {
      log::Error("pppoe: server did not end after SIGKILL", {{"pid", static_cast<int64_t>(server_->pid())}});
    }
    server_.reset();
  }
  running_ = false;

  // Only rows with both an address and an interface get firewall and tc work.
  auto connected = Find<Subscriber>(db_, "assigned_ip != '' AND ppp_interface != ''");
  if (connected.ok()) {
    for (const auto& sub : *connected) {
      (void)firewall_.BlockPPPoEClient(sub.AssignedIP);
      RemoveBandwidthShaping(sub.PPPInterface);
    }
  }
  (void)db_.Exec(
      "UPDATE subscribers SET assigned_ip = '', ppp_interface = '', connected_at = NULL "
      "WHERE assigned_ip != '' OR ppp_interface != ''");
}

bool PPPoEService::IsRunning() const {
  std::shared_lock l(mu_);
  return running_;
}

Status PPPoEService::Toggle(bool enabled) {
  {
    ConfigWriteLock l(config_);
    // The snapshot lets SaveOrRevertLocked put the old flag back when saving fails, so memory
    // never differs from the saved file.
    const Config::Snapshot before = config_.SnapshotLocked();
    config_.pppoe.enabled = enabled;
    if (Status s = config_.SaveOrRevertLocked(before); !s.ok()) {
      return Status::Error(Config::NotSavedSentence("The PPPoE server setting", s));
    }
  }
  // Goes straight to StartServer, so an enable from here does not clear old connection fields as
  // Start does.
  if (enabled) return StartServer();
  Stop();
  return Status();
}

Status PPPoEService::Restart() {
  // Stop releases mu_ before returning, so StartServer can take it; connection fields are cleared
  // by Stop.
  Stop();
  return StartServer();
}

std::shared_ptr<ChildProcess> PPPoEService::ServerProcess() const {
  std::shared_lock l(mu_);
  return server_;
}

// ---- files and links ----------------------------------------------------------

Status PPPoEService::SyncChapSecrets() {
  std::unique_lock l(mu_);
  return SyncChapSecretsLocked();
}

// Precondition: mu_ held for writing, so two rewrites never interleave their pool assignments or
// file writes.
Status PPPoEService::SyncChapSecretsLocked() {
  const Time now = Now();
  // Ordered by id so the pool assigns addresses in the same order on every rewrite.
  auto rows = Find<Subscriber>(db_, "ORDER BY id");
  if (!rows.ok()) return rows.status().Wrap("query subscribers");

  std::string start, end, local;
  {
    ConfigReadLock l(config_);
    start = config_.pppoe.ipPoolStart;
    end = config_.pppoe.ipPoolEnd;
    local = config_.pppoe.localIP;
  }

  std::vector<const Subscriber*> listed;
  std::vector<pppoe::ChapEntry> entries;
  // An unparsable pool start leaves entries empty, so the secrets file is written with no
  // accounts.
  if (auto first = pppoe::ParseIPv4(start)) {
    pppoe::Pool pool{*first, static_cast<uint32_t>(pppoe::IPPoolSize(start, end))};
    // Reserved: the server's own address and every connected subscriber's,
    // active or not (switching an account off does not end its session).
    std::map<uint32_t, uint32_t> reserved;
    // The server's own address is reserved under owner 0.
    if (auto ip = pppoe::ParseIPv4(local)) reserved[*ip] = 0;
    std::vector<pppoe::PoolRequest> requests;
    for (const auto& sub : *rows) {
      if (sub.Connected()) {
        // emplace keeps the first owner: a subscriber address equal to the server's, or a second
        // row with the same address, does not replace the existing entry.
        if (auto ip = pppoe::ParseIPv4(sub.AssignedIP)) reserved.emplace(*ip, sub.ID);
      }
      // Inactive or unpaid accounts stay out of the file but, when connected, still hold their
      // address above.
      if (!sub.IsActive || !sub.PaidAt(now)) continue;
      listed.push_back(&sub);
      requests.push_back({sub.ID, sub.Connected() ? sub.AssignedIP : "", sub.PoolIP});
    }
    // The result is parallel to requests and listed, one address per request, with an empty string
    // where no address could be given.
    std::vector<std::string> addresses = pppoe::AssignAddresses(pool, reserved, requests);
    for (size_t i = 0; i < listed.size(); ++i) {
      const Subscriber& sub = *listed[i];
      if (addresses[i].empty()) {
        log::Warn("pppoe: address pool exhausted, subscriber left out", {{"username", sub.Username}});
        continue;
      }
      // The row is written only when its address changed, so a rewrite with no changes touches no
      // rows.
      if (addresses[i] != sub.PoolIP) {
        auto r = UpdateColumns<Subscriber>(db_, static_cast<uint64_t>(sub.ID), {{"pool_ip", addresses[i]}});
        // Returning here leaves the old secrets file in place.
        if (!r.ok()) return r.status().Wrap("assign subscriber address");
      }
      entries.push_back({sub.Username, sub.Password, addresses[i]});
    }
  }

  if (Status s = MakeDirs(opts_.paths.ppp_dir, 0755); !s.ok()) return s;
  // 0600 because the file holds the passwords in plain text.
  FileWrite w = ReplaceFile(opts_.paths.chap_secrets, pppoe::ChapSecretsText(entries), 0600);
  if (!w.replaced()) return FileError(opts_.paths.chap_secrets, w);
  return Status();
}

void PPPoEService::InstallHooks() {
  const std::pair<const std::string*, const std::string*> hooks[] = {
      {&opts_.paths.ip_up_link, &opts_.paths.ip_up_script},
      {&opts_.paths.ip_down_link, &opts_.paths.ip_down_script},
  };
  for (const auto& [link, script] : hooks) {
    (void)MakeDirs(DirOf(*link), 0755);
    struct stat st {};
    // lstat does not follow links, so a dangling link or a regular file at the link path also
    // counts as present.
    if (::lstat(link->c_str(), &st) == 0) continue;  // anything there is left as it is
    // stat follows links, so a script that is itself a broken link is reported as not found.
    if (::stat(script->c_str(), &st) != 0) {
      log::Warn("pppoe: hook script not found", {{"path", *script}});
      continue;
    }
    if (::symlink(script->c_str(), link->c_str()) != 0) {
      log::Warn("pppoe: hook link failed", {{"path", *link}, {"error", std::strerror(errno)}});
    }
  }
}

void PPPoEService::RecoverSessions() {
  // Only rows are changed: no firewall or tc commands run, since those addresses are no longer
  // allowed.
  auto cleared = db_.Exec(
      "UPDATE subscribers SET assigned_ip = '', ppp_interface = '', connected_at = NULL "
      "WHERE assigned_ip != '' OR ppp_interface != ''");
  // Logs only when some row actually had stale fields.
  if (cleared.ok() && *cleared > 0) {
    log::Info("pppoe: session recovery complete (cleared stale state)", {{"count", *cleared}});
  }
}

}  // namespace qv
