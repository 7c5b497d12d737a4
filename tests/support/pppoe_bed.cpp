// The PPPoE test bed; see pppoe_bed.hpp.
#include "support/pppoe_bed.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/text.hpp"
#include "network/pppoe/subscriber.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace qv::test {

std::string StandinsDir() { return std::string(QV_SOURCE_DIR) + "/tests/support/standins"; }

namespace {

// Kills every process whose argument list holds `text` (with its group when
// it leads one). Reads only /proc: safe on the watchdog's thread.
void KillProcessesNaming(const std::string& text) {
  // The error_code overload turns an unreadable /proc into no loop at all, rather than a throw on
  // the watchdog's thread.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    // The cmdline file holds the arguments separated by NUL bytes, so the search finds `text`
    // inside any single argument.
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (args.find(text) == std::string::npos) continue;
    // When getpgid(pid) equals pid, the process leads its group. The negative pid then kills the
    // whole group, including children whose own arguments do not name the folder. The test process
    // itself is skipped even if its arguments name the folder.
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    ::kill(::getpgid(pid) == pid ? -pid : pid, SIGKILL);
  }
}

}  // namespace

PPPoEBed::PPPoEBed(PPPoEBedOptions o) {
  // This is registered before anything is started. The trailing "/" keeps a folder from matching
  // another whose name it prefixes: with "/tmp/a1/", processes under "/tmp/a10" are left alone.
  on_abort_ = std::make_unique<CleanupOnAbort>([folder = dir.str() + "/"] { KillProcessesNaming(folder); });
  ::setenv("QV_STANDIN_LOG", (dir / "standins.log").c_str(), 1);
  // An empty object leaves every setting at its default. Only the PPPoE flag is then changed,
  // under the configuration's write lock.
  std::string cfg_path = dir.Write("config/quelvano.json", "{}");
  auto cfg = Config::LoadFile(cfg_path);
  if (!cfg.ok()) throw std::runtime_error(cfg.status().message());
  config = std::move(cfg).value();
  {
    ConfigWriteLock l(*config);
    config->pppoe.enabled = o.enabled;
  }
  auto d = Database::Open((dir / "quelvano.db").string());
  if (!d.ok()) throw std::runtime_error(d.status().message());
  db = std::move(d).value();
  // The store tables are migrated before the network tables, in that order.
  if (Status s = Migrate(*db, {AddStoreTables, AddNetworkTables}); !s.ok()) throw std::runtime_error(s.message());

  // Each runner given in the options replaces its recording fake. The service's runner is handled
  // the same way below.
  firewall = std::make_unique<FirewallManager>("br-lan", "wan0", "10.0.0.1",
                                               o.firewall_runner ? *o.firewall_runner : firewall_runner);
  const std::string root = dir.str();
  options.paths.ppp_dir = root + "/ppp";
  options.paths.chap_secrets = root + "/ppp/chap-secrets";
  options.paths.server_options = root + "/ppp/pppoe-server-options";
  options.paths.ip_up_link = root + "/ppp/ip-up.d/quelvano";
  options.paths.ip_down_link = root + "/ppp/ip-down.d/quelvano";
  options.paths.ip_up_script = root + "/scripts/pppoe-ip-up.sh";
  options.paths.ip_down_script = root + "/scripts/pppoe-ip-down.sh";
  options.paths.run_dir = root + "/run";
  // The run folder must exist before any pppd started by StartPppd writes its pid file there.
  std::filesystem::create_directories(options.paths.run_dir);
  // With scripts off, the two script paths stay unset on disk, for tests of missing hook scripts.
  if (o.scripts) {
    dir.Write("scripts/pppoe-ip-up.sh", "#!/bin/sh\n");
    dir.Write("scripts/pppoe-ip-down.sh", "#!/bin/sh\n");
  }
  options.server_program = StandinsDir() + "/pppoe-server";
  options.runner = o.runner ? o.runner : &runner;
  options.clock = &clock;
  options.expiry_period = o.expiry_period;
  // The service is built last, once every path, runner and the clock it is given are set.
  service = std::make_unique<PPPoEService>(*db, *config, *firewall, options);
}

PPPoEBed::~PPPoEBed() {
  // The service goes first. Then every pppd not yet reaped by PppdEnded is killed with its group
  // and waited for, so none is left behind as a zombie.
  service.reset();
  for (pid_t p : pppds_) {
    ::kill(-p, SIGKILL);
    int st = 0;
    ::waitpid(p, &st, 0);
  }
  ::unsetenv("QV_STANDIN_LOG");
}

Subscriber PPPoEBed::Add(const std::string& user, const std::string& password, std::chrono::seconds paid, int32_t down,
                         int32_t up) {
  Subscriber s;
  s.Username = user;
  s.Password = password;
  // A negative `paid` gives an expiry in the past: -60 s means it ran out a minute ago by the
  // manual clock.
  s.ExpiresAt = Time::Local(clock.Now() + paid);
  s.SpeedDownKbps = down;
  s.SpeedUpKbps = up;
  if (Status st = service->AddSubscriber(s); !st.ok()) throw std::runtime_error(st.message());
  return s;
}

Subscriber PPPoEBed::Row(uint32_t id) {
  // The id is widened to int64_t to bind the "?" placeholder. A missing row throws, with the id in
  // the message.
  auto r = First<Subscriber>(*db, "id = ?", {static_cast<int64_t>(id)});
  if (!r.ok()) throw std::runtime_error("subscriber " + std::to_string(id) + ": " + r.status().message());
  return *r;
}

std::string PPPoEBed::ChapSecrets() const { return ReadFile(options.paths.chap_secrets); }

mode_t PPPoEBed::Mode(const std::string& path) const {
  struct stat st {};
  // A missing file gives 0. The mask keeps the permission, setuid, setgid and sticky bits and
  // drops the file type.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> PPPoEBed::StandinCalls() const { return Lines(ReadFile(dir / "standins.log")); }

std::vector<pid_t> PPPoEBed::GroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  // Without an error_code, an unreadable /proc throws here.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid pgrp ...: the fields after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // The command name may itself hold spaces or ")". For "42 (a b) S 1 42 ...", the fields after
    // the last ")" are "S", "1", "42", so fields[2] is the group. Zombies have already ended and
    // are left out.
    auto fields = Fields(std::string_view(stat).substr(close + 1));
    if (fields.size() < 3 || fields[0] == "Z") continue;
    if (std::stol(fields[2]) == pgid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

pid_t PPPoEBed::StartPppd(const std::string& iface) {
  std::string prog = StandinsDir() + "/pppd";
  // The program's arguments are the interface and the run folder, which tells it where its pid
  // file goes.
  std::vector<char*> argv = {prog.data(), const_cast<char*>(iface.c_str()),
                             const_cast<char*>(options.paths.run_dir.c_str()), nullptr};
  // A group of its own, as a session's pppd under the server has: ending
  // the group ends its nap too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // With POSIX_SPAWN_SETPGROUP, group 0 means a new group whose id is the child's pid. That is why
  // kill(-p) in the destructor reaches the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  // The pid is recorded before the wait, so the destructor still kills a pppd whose pid file never
  // appeared, even though -1 is returned.
  pppds_.push_back(pid);
  std::string pidfile = options.paths.run_dir + "/" + iface + ".pid";
  if (!WaitUntil([&] { return std::filesystem::exists(pidfile); })) return -1;
  return pid;
}

bool PPPoEBed::PppdEnded(pid_t pid) {
  int st = 0;
  // Polling with WNOHANG reaps the process once it has ended. Its pid is then dropped from the
  // list, so the destructor never kills or waits on a pid that may since have been reused.
  bool ended = WaitUntil([&] { return ::waitpid(pid, &st, WNOHANG) == pid; });
  if (ended) std::erase(pppds_, pid);
  return ended;
}

}  // namespace qv::test
