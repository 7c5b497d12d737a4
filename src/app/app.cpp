// The composition root; see app.hpp. The numbered comments are the start-up
// and shutdown steps: each subsystem adds its service at its step.
#include "app/app.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admin/chat_service.hpp"
#include "admin/domain_lists.hpp"
#include "admin/maintenance/scheduler.hpp"
#include "admin/maintenance/staged_database.hpp"
#include "admin/maintenance/system_handler.hpp"
#include "admin/maintenance/updater.hpp"
#include "admin/platform_handler.hpp"
#include "admin/port_priority_dmz_handler.hpp"
#include "app/routes.hpp"
#include "app/wiring.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/run_every.hpp"
#include "core/version.hpp"
#include "http/http_server.hpp"
#include "http/hub.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "identity/neighbour.hpp"
#include "network/bandwidth_manager.hpp"
#include "network/firewall_manager.hpp"
#include "network/network_manager.hpp"
#include "network/port_priority.hpp"
#include "network/pppoe/pppoe_service.hpp"
#include "network/remote/cloud_heartbeat.hpp"
#include "network/remote/health_snapshot.hpp"
#include "network/remote/wireguard_service.hpp"
#include "portal/eloading_service.hpp"
#include "portal/spin_wheel_service.hpp"
#include "portal/theme_handler.hpp"
#include "rental/service.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "vending/acceptors/board.hpp"
#include "vending/acceptors/esp32_service.hpp"
#include "vending/acceptors/gpio_service.hpp"
#include "vending/billing_engine.hpp"
#include "vending/session/session_manager.hpp"
#include "vending/voucher_service.hpp"

namespace qv {
namespace {

// The handler pool's threads at most, whatever the cores (see StartServer).
constexpr int kHandlerThreads = 64;

// The CPUs this process may run on (its affinity mask), at least 1.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The C library's allocator for one long-lived process on a small board,
// set before any thread exists (each new thread would otherwise take an
// arena of its own, up to eight per core, and keep what it freed there):
// two arenas for every thread, freed memory at the heap's top given back
// past 128 KiB, and blocks of 128 KiB or more mapped on their own at a
// threshold that stays put (the library would raise it after the first
// large free and keep such blocks in the heap from then on).
void TuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

}  // namespace

App::App(AppOptions opts) : opts_(std::move(opts)), s_(std::make_unique<Services>()) {}

App::~App() {
  if (started_ && !shut_down_) Shutdown();
  DestroyServices();
}

int App::Run() {
  if (Status s = Start(); !s.ok()) return 1;
  StopReason why = WaitForStop();
  if (why.server_failed) {
    startlog::Error("server failed, initiating shutdown", {{"error", why.detail}});
  } else {
    startlog::Info("shutting down", {{"signal", why.detail}});
  }
  Shutdown();
  // A server that could not serve is a failed run, whatever the shutdown did.
  return why.server_failed ? 1 : 0;
}

Status App::Start() {
  if (Status s = LoadConfiguration(); !s.ok()) return s;
  if (Status s = OpenStore(); !s.ok()) return s;
  BuildServices();
  if (Status s = BuildRoutes(); !s.ok()) return s;
  ApplyNetworkState();
  StartScheduleAndHeartbeat();
  RestoreSessions();
  StartTasks();
  StartServer();
  started_ = true;
  // What the start-up alone needed (migration, configuration and template
  // parsing) goes back to the system before the first customer arrives.
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return Status();
}

void App::Shutdown() {
  if (!started_ || shut_down_) return;
  shut_down_ = true;
  s_->esp32->BeginShutdown();  // coin reports from now on: 503, sent again after the restart
  bool tasks_ended = StopTasks();
  tasks_left_running_ = !tasks_ended;
  PersistSessions();
  StopServices();
  RemoveNetworkState();
  StopServer();
  CloseStore(tasks_ended);
  startlog::Info("server stopped");  // 7.
}

// ---- start-up ---------------------------------------------------------------

Status App::LoadConfiguration() {
  // 2. Configuration.
  const std::string& path = opts_.paths.config;
  // A save cut short (a power cut between the write and the rename) leaves
  // its temporary file; the file itself is the last whole save.
  if (std::error_code ec; std::filesystem::remove(path + ".tmp", ec)) {
    startlog::Info("removed the temporary file of an interrupted config save", {{"file", path + ".tmp"}});
  }
  startlog::Info("loading config", {{"path", path}});
  auto cfg = Config::Load(path);
  if (!cfg.ok()) {
    startlog::Error("failed to load config", {{"error", cfg.status().message()}});
    return cfg.status();
  }
  s_->config = *cfg;
  {
    ConfigReadLock l(*s_->config);
    dev_mode_ = s_->config->machine.devMode;
  }

  // 3. Development mode.
  if (dev_mode_) {
    startlog::SetLevel(LogLevel::kDebug);
    startlog::Warn("DEV MODE ENABLED — X-Test-MAC header override active, disable for production!");
  }
  return Status();
}

Status App::OpenStore() {
  const Paths& paths = opts_.paths;

  // 4. Data directory.
  if (Status s = MakeDirs(paths.data_dir); !s.ok()) {
    startlog::Error("failed to create data directory", {{"error", s.message()}});
    return s;
  }

  // 5. Theme directory (failure not reported), and the temporary files of
  //    uploads and downloads that a power cut stopped.
  (void)MakeDirs(paths.theme_dir);
  RemoveTransferLeftovers(paths.data_dir, paths.Database());
  RemoveThemeLeftovers(paths.theme_dir);

  // 6. Database. A restore staged by the last run is put in place first,
  //    while nothing has the file open.
  const std::string db_path = paths.Database();
  if (auto applied = ApplyStagedDatabase(db_path); !applied.ok()) {
    startlog::Warn("restored database not applied", {{"error", applied.status().message()}});
  } else if (*applied) {
    startlog::Info("restored database applied", {{"path", db_path}});
  }
  auto db = Database::Open(db_path);
  if (!db.ok()) {
    startlog::Error("failed to open database", {{"error", db.status().message()}});
    return db.status();
  }
  s_->db = std::move(db).value();
  startlog::Info("database connected", {{"path", db_path}});

  // 7. Schema.
  if (Status s = Migrate(*s_->db, ProgramTables()); !s.ok()) {
    startlog::Error("migration failed", {{"error", s.message()}});
    s_->db->Close();
    return s;
  }
  startlog::Info("database migrated");

  // 8. Default rows (failures not reported).
  SeedDefaults(*s_->db, *s_->config);
  return Status();
}

void App::BuildServices() {
  Services& s = *s_;
  Config& config = *s.config;

  // Values the enforcement reads once, at start-up.
  std::string lan_if, wan_if, lan_ip;
  ShapingRates rates;
  {
    ConfigReadLock l(config);
    lan_if = config.network.lan.interface;
    wan_if = config.network.wan.interface;
    lan_ip = config.network.lan.ip;
    rates = StartupShapingRates(config.bandwidth);
  }

  // 9. CloudHeartbeat with the build version, the board's model and the
  //    system's version.
  HeartbeatOptions heartbeat_opts;
  heartbeat_opts.identity.file = opts_.paths.machine_id;
  heartbeat_opts.identity.system_file = opts_.paths.system_machine_id;
  s.heartbeat = std::make_unique<CloudHeartbeat>(config, heartbeat_opts);
  s.heartbeat->SetVersion(kVersion);
  s.heartbeat->SetHardwareInfo(DetectBoardModel(), DetectOSVersion(opts_.paths.os_release));

  // 10. Enforcement, sessions, billing, vouchers, network status, hub.
  s.firewall = std::make_unique<FirewallManager>(lan_if, wan_if, lan_ip);
  s.firewall->SetAntiHotspot(config.IsAntiHotspotEnabled());
  s.bandwidth = std::make_unique<BandwidthManager>(lan_if, rates);
  NetworkPaths network_paths;
  network_paths.setup_script = opts_.paths.network_setup_script;
  SessionManagerOptions session_opts;
  session_opts.persist_path = opts_.paths.shutdown_file;
  session_opts.lease_files = network_paths.lease_files;
  s.sessions = std::make_unique<SessionManager>(*s.db, *s.firewall, *s.bandwidth, RealClock(), session_opts);
  Config* cfgp = s.config;
  s.billing = std::make_unique<BillingEngine>(*s.db, *s.sessions, [cfgp] {
    ConfigReadLock l(*cfgp);
    return cfgp->portal.billingMode;
  });
  s.vouchers = std::make_unique<VoucherService>(*s.db);
  s.network = std::make_unique<NetworkManager>(config, network_paths);
  s.port_priority = std::make_unique<PortPriorityChain>();
  s.hub = std::make_unique<Hub>();
  s.billing->SetHub(s.hub.get());
  s.sessions->SetEventCallback(SessionEventRelay(*s.hub));

  // 11. Updater; its progress goes to the admin feed.
  {
    UpdaterOptions u;
    u.current_version = kVersion;
    u.board = DetectBoardName();
    u.install_dir = opts_.paths.install_dir;
    u.storage_base = kUpdateBaseURL;
    u.manifest_url = std::string(kUpdateBaseURL) + "/manifest.json";
    u.service_init = opts_.paths.service_init;
    u.events = s.hub.get();
    s.updater = std::make_unique<Updater>(std::move(u));
    startlog::Info("OTA updater initialized", {{"board", s.updater->board()}, {"version", kVersion}});
  }
  // 12. WireGuardService, started at once; its public key, assign hook and
  //     running test, and the health snapshot go to the heartbeat.
  s.wireguard = std::make_unique<WireGuardService>(config, opts_.paths.wireguard_dir);
  if (Status st = s.wireguard->Start(); !st.ok()) startlog::Warn("wireguard start", {{"error", st.message()}});
  if (std::string key = s.wireguard->PublicKey(); !key.empty()) {
    s.heartbeat->SetWireGuardPublicKey(key);
    startlog::Info("wireguard: public key registered with heartbeat", {{"key", key}});
  }
  WireGuardService* wg = s.wireguard.get();
  CloudHeartbeat* hb = s.heartbeat.get();
  s.heartbeat->SetWireGuardCallback(
      [wg, hb](const std::string& ip, const std::string& endpoint, const std::string& key) {
        Status st = wg->AssignIP(ip, endpoint, key);
        // A key pair that start-up could not make may exist now.
        if (std::string pub = wg->PublicKey(); !pub.empty()) hb->SetWireGuardPublicKey(pub);
        return st;
      },
      [wg] { return wg->IsRunning(); });
  SessionManager* sessions = s.sessions.get();
  s.heartbeat->SetHealthFn([sessions, cfgp] {
    HealthSources src;
    src.connected_clients = [sessions] { return static_cast<int64_t>(sessions->GetAllActive().size()); };
    src.ssh_enabled = [cfgp] { return cfgp->IsSSHEnabled(); };
    return BuildHealthSnapshot(src);
  });

  // 13. SSH state: dropbear is stopped when the configuration wants it off.
  ApplySSHStateFromConfig(config, opts_.paths.dropbear_init);

  // 14. PPPoEService (built, started at step 21; the /etc/ppp paths).
  PPPoEOptions pppoe_opts;
  pppoe_opts.paths.ppp_dir = opts_.paths.ppp_dir;
  pppoe_opts.paths.chap_secrets = opts_.paths.chap_secrets;
  pppoe_opts.paths.server_options = opts_.paths.pppoe_server_options;
  pppoe_opts.paths.ip_up_link = opts_.paths.ppp_ip_up_link;
  pppoe_opts.paths.ip_down_link = opts_.paths.ppp_ip_down_link;
  pppoe_opts.paths.ip_up_script = opts_.paths.pppoe_ip_up_script;
  pppoe_opts.paths.ip_down_script = opts_.paths.pppoe_ip_down_script;
  pppoe_opts.paths.run_dir = opts_.paths.ppp_run_dir;
  s.pppoe = std::make_unique<PPPoEService>(*s.db, config, *s.firewall, pppoe_opts);
  // 15. ELoadingService, SeedDefaultProducts() (warn "eloading seed").
  s.eloading = std::make_unique<ELoadingService>(*s.db, config);
  if (Status st = s.eloading->SeedDefaultProducts(); !st.ok())
    startlog::Warn("eloading seed", {{"error", st.message()}});
  // 16. ChatService + SetHub, ESP32CoinslotService, SpinWheelService,
  //     SeedDefaultPrizes() (warn "spinwheel seed").
  s.chat = std::make_unique<ChatService>(*s.db);
  s.chat->SetHub(s.hub.get());
  s.esp32 = std::make_unique<ESP32CoinslotService>(*s.db, config);
  s.spin_wheel = std::make_unique<SpinWheelService>(*s.db, config);
  if (Status st = s.spin_wheel->SeedDefaultPrizes(); !st.ok()) {
    startlog::Warn("spinwheel seed", {{"error", st.message()}});
  }
  // 17. rental Service(database, hub, configuration).
  s.rental = std::make_unique<rental::Service>(*s.db, *s.hub, s.config);

  // 18. Admin token secret. A secret that lived only in memory would log
  //     every operator out at each restart, so it is stored at once.
  {
    ConfigWriteLock l(config);
    if (config.admin.secret.empty()) {
      config.admin.secret = GenerateUUID();
      // Not put back when the file cannot be written: the record keeps the
      // secret the tokens are signed with (an empty one would sign them
      // with nothing), and the next change that is stored writes it.
      if (Status saved = config.SaveLocked(); !saved.ok()) {
        startlog::Warn("no JWT secret configured — generated ephemeral secret (tokens will not survive restart)",
                       {{"error", saved.message()}});
      } else {
        startlog::Warn("no JWT secret configured — generated and saved a new secret");
      }
    }
    jwt_secret_ = config.admin.secret;
  }
}

Status App::BuildRoutes() {
  Services& s = *s_;
  const Paths& paths = opts_.paths;

  // 19. Route table.
  DidiDeps deps;
  deps.DB = s.db.get();
  deps.Config = s.config;
  deps.BaseDir = paths.base_dir;
  deps.SessionMgr = s.sessions.get();
  deps.Firewall = s.firewall.get();
  deps.Bandwidth = s.bandwidth.get();
  deps.Network = s.network.get();
  deps.PPPoE = s.pppoe.get();
  deps.Chat = s.chat.get();
  deps.Hub = s.hub.get();
  deps.Billing = s.billing.get();
  deps.Vouchers = s.vouchers.get();
  deps.ELoading = s.eloading.get();
  deps.ESP32 = s.esp32.get();
  deps.SpinWheel = s.spin_wheel.get();
  deps.PortPriority = s.port_priority.get();
  deps.Updater = s.updater.get();
  deps.InstallDir = paths.install_dir;
  deps.BackupsDir = paths.backups_dir;
  deps.Rental = s.rental.get();
  deps.JWTSecret = jwt_secret_;
  deps.DevMode = dev_mode_;
  deps.AdminDist = paths.admin_dist;
  deps.StaticDir = paths.static_dir;
  deps.ThemeDir = paths.theme_dir;
  deps.NetworkSetupScript = paths.network_setup_script;
  deps.DropbearInit = paths.dropbear_init;
  auto routes = SetupRouter(deps);
  if (!routes.ok()) {
    startlog::Error("failed to build the route table", {{"error", routes.status().message()}});
    return routes.status();
  }
  s.routes = std::make_unique<DidiApp>(std::move(routes).value());
  // The system handler's tunnel and heartbeat providers.
  if (s.routes->System != nullptr) {
    WireGuardService* wg = s.wireguard.get();
    CloudHeartbeat* hb = s.heartbeat.get();
    s.routes->System->SetWireGuardInfoFn([wg] { return WireGuardInfo{wg->IsRunning(), wg->PublicKey()}; });
    s.routes->System->SetHeartbeatDiagFn([hb] { return nlohmann::json(hb->HeartbeatDiag()); });
  }

  // 20. CORS around the router (preflights never reach the router).
  handler_ = Cors(s.routes->Router->AsHandler(), s.routes->Router.get());
  return Status();
}

void App::ApplyNetworkState() {
  Services& s = *s_;

  // 21. Firewall table, shaping trees, PPPoE server.
  if (Status st = s.firewall->Init(); !st.ok()) startlog::Warn("firewall init", {{"error", st.message()}});
  if (Status st = s.bandwidth->Init(); !st.ok()) startlog::Warn("bandwidth init", {{"error", st.message()}});
  if (Status st = s.pppoe->Start(); !st.ok()) startlog::Warn("pppoe start", {{"error", st.message()}});

  // 22-23. Walled garden, site blocks.
  RestoreDomainLists(*s.db, *s.firewall);

  // 24. DMZ; then the stored port priority (its chain went with the old table).
  RestoreDMZ(*s.db, *s.firewall);
  RestorePortPriority(*s.config, *s.port_priority);
}

void App::StartScheduleAndHeartbeat() {
  // 25. The scheduler (its load failure ends only the scheduler), then the
  //     cloud heartbeat: at once, then every 180 s (none without a cloud URL).
  SchedulerOptions sched;
  sched.install_dir = opts_.paths.install_dir;
  sched.backups_dir = opts_.paths.backups_dir;
  sched.database_path = opts_.paths.Database();
  s_->scheduler = std::make_unique<Scheduler>(*s_->db, std::move(sched));
  Scheduler* scheduler = s_->scheduler.get();
  StartTask("scheduler", [scheduler](const StopToken& stop) { (void)scheduler->Start(stop); });
  CloudHeartbeat* heartbeat = s_->heartbeat.get();
  StartTask("cloud heartbeat", [heartbeat](const StopToken& stop) { heartbeat->StartHeartbeat(stop); });
}

void App::RestoreSessions() {
  // 26. Boot reload of the session table, then the shutdown file.
  SessionManager& sessions = *s_->sessions;
  if (Status s = sessions.Start(); !s.ok()) startlog::Warn("session manager start", {{"error", s.message()}});
  if (int n = sessions.RestoreSessions(); n > 0) {
    startlog::Info("brownout protection: restored sessions", {{"count", n}});
  }
  // Holds a restart interrupted stand again for the time they had left.
  if (int n = s_->billing->RestoreHolds(); n > 0) {
    startlog::Info("brownout protection: restored coinslot holds", {{"count", n}});
  }
  // The coins of holds a power cut interrupted become their sessions now.
  if (int n = s_->billing->RecoverInterruptedHolds(); n > 0) {
    startlog::Info("brownout protection: converted coins of interrupted holds", {{"count", n}});
  }
}

void App::StartTasks() {
  // 27. Session tick, then the GPIO monitor.
  SessionManager* sessions = s_->sessions.get();
  StartTask("session tick", [sessions](const StopToken& stop) {
    RunEvery(stop, std::chrono::seconds(1), [sessions] { sessions->Tick(); });
  });
  StartGpioMonitor();
}

void App::StartServer() {
  // 27. HTTP server, with the neighbour table already held in memory (its
  // notifications live from here on): the first requests find their devices
  // there instead of each asking the kernel.
  NeighbourCache::Shared();
  HttpServerOptions server_opts;
  server_opts.address = "";  // every address, IPv6 and IPv4
  server_opts.port = opts_.http_port;
  server_opts.read_timeout = std::chrono::seconds(15);
  server_opts.write_timeout = std::chrono::seconds(15);
  server_opts.idle_timeout = std::chrono::seconds(60);
  // One I/O thread per core the process may run on; the handler pool for
  // the routes that may block (threads come and go with the load). A
  // purchase holds its thread while it waits for its firewall allow and its
  // shaping, which take seconds when nft and tc are slow; such a thread
  // costs a stack and no CPU, so the pool is wide enough that purchases
  // waiting together (and carried out together) never leave the session
  // polls and the other requests without a thread.
  const int cores = UsableCores();
  server_opts.io_threads = cores;
  server_opts.handler_threads = std::max(kHandlerThreads, cores);
  // A thread per core, at least four, at once; the rest only for requests
  // held up by threads that wait, so that a burst of quick answers does not
  // leave dozens of threads (and their allocator caches) behind.
  server_opts.handler_threads_prompt = std::max(4, cores);
  server_opts.max_connections = 4096;
  // A LAN device is counted by its MAC (the neighbour table, as client
  // identification finds it), so its many addresses share one budget of
  // connections and bodies, as they share the limiters' attempts; an
  // address without a MAC counts by itself.
  server_opts.client_key = [](const std::string& ip) { return ClientKey(ip); };
  server_opts.raise_fd_limit = true;
  server_opts.route_traits = s_->routes->Router->AsTraitsFn();
  server_opts.head_check = s_->routes->Router->AsHeadCheckFn();
  // Large uploads go to the data folder (flash), not to a RAM-backed /tmp.
  server_opts.spool_dir = opts_.paths.data_dir;
  s_->server = std::make_unique<HttpServer>(server_opts, handler_);
  std::string addr = ":" + std::to_string(opts_.http_port);
  startlog::Info("server starting", {{"addr", addr}});
  if (Status s = s_->server->Start(); !s.ok()) {
    startlog::Error("server error", {{"error", s.message()}});
    RequestStop({true, s.message()});
  }
}

void App::StartGpioMonitor() {
  Services& s = *s_;
  int config_pin, config_relay, debounce;
  double pulse;
  {
    ConfigReadLock l(*s.config);
    config_pin = s.config->coinslot.gpioPin;
    config_relay = s.config->coinslot.relayPin;
    pulse = s.config->coinslot.pulseValue;
    debounce = s.config->coinslot.debounceMs;
  }
  int coin_pin = ResolveGPIOPin(config_pin);
  int relay_pin = config_relay > 0 ? ResolveGPIOPin(config_relay) : 0;
  if (pulse <= 0) pulse = 1;
  if (debounce <= 0) debounce = 50;
  startlog::Info("GPIO monitor starting", {{"configPin", config_pin},
                                           {"resolvedCoinPin", coin_pin},
                                           {"configRelayPin", config_relay},
                                           {"resolvedRelayPin", relay_pin}});
  // The service lives as long as the App: the billing engine may still call
  // the relay callback while the server drains during shutdown.
  s.gpio = std::make_unique<GpioService>(coin_pin, relay_pin, pulse, debounce);
  GpioService* gpio = s.gpio.get();
  BillingEngine* billing = s.billing.get();
  rental::Service* rental = s.rental.get();
  // Each coin goes to an armed rental tablet first, then to the billing
  // engine (on the GPIO service's coin worker, never its pulse detector).
  gpio->SetCoinCallback(CoinCallback([rental](double pesos) { return rental->ConsumeCoin(pesos, 1); },
                                     [billing](double pesos) { billing->HandleCoinInsertAnonymous(pesos, 0); }));
  billing->SetRelayCallback(RelayCallback([gpio](bool flag) { return gpio->SetRelay(flag); }));
  StartTask("gpio monitor", [gpio](const StopToken& stop) {
    if (Status st = gpio->Start(); !st.ok()) {
      startlog::Error("GPIO monitor: failed to start", {{"error", st.message()}});
      stop.Wait();
      return;
    }
    stop.Wait();
    gpio->Stop();
    startlog::Info("GPIO monitor stopped");
  });
}

// ---- shutdown ---------------------------------------------------------------

bool App::StopTasks() {
  // 1. Cancel the root context; the tasks (scheduler, heartbeat, tick, GPIO
  //    monitor) end and are joined, with a bound, so none of them runs
  //    against a stopped service or a closed database.
  const std::vector<std::string> stuck = tasks_.Stop(opts_.task_join_limit);
  for (const std::string& name : stuck) startlog::Error("background task did not stop in time", {{"task", name}});
  return stuck.empty();
}

void App::PersistSessions() {
  // Every held coin slot (and every coin of a grace window) is converted
  // before the sessions are written out; the GPIO monitor has delivered its
  // last coin by now.
  s_->billing->ReleaseAllForShutdown();

  // 2. Shutdown file.
  if (Status s = s_->sessions->PersistSessions(); !s.ok()) {
    startlog::Warn("failed to persist sessions for brownout protection", {{"error", s.message()}});
  }
}

void App::StopServices() {
  // 3. Session manager; then PPPoEService.Stop(), WireGuardService.Stop().
  s_->sessions->Stop();
  s_->pppoe->Stop();
  s_->wireguard->Stop();
}

void App::RemoveNetworkState() {
  // 4. Firewall table and shaping trees.
  if (Status s = s_->firewall->Cleanup(); !s.ok()) startlog::Warn("firewall cleanup error", {{"error", s.message()}});
  if (Status s = s_->bandwidth->Cleanup(); !s.ok()) startlog::Warn("bandwidth cleanup error", {{"error", s.message()}});
}

void App::StopServer() {
  // 5. HTTP server (answers until now).
  if (!s_->server) return;
  if (Status s = s_->server->Shutdown(opts_.server_shutdown_limit); !s.ok()) {
    startlog::Error("shutdown error", {{"error", s.message()}});
  }
}

void App::CloseStore(bool tasks_ended) {
  // 6. Database. A task that never ended may still use any service and hold
  //    a connection: then nothing is closed or destroyed under it (the file
  //    is left to SQLite's journal) and the services are let go as a whole.
  if (tasks_ended) {
    s_->db->Close();
    return;
  }
  (void)s_.release();
}

// ---- tasks --------------------------------------------------------------------

void App::StartTask(std::string name, std::function<void(const StopToken&)> fn) {
  (void)tasks_.Start(std::move(fn), std::move(name));
}

void App::RequestStop(StopReason reason) {
  {
    std::lock_guard l(stop_mu_);
    if (stop_) return;
    stop_ = std::move(reason);
  }
  stop_cv_.notify_all();
}

StopReason App::WaitForStop() {
  std::unique_lock l(stop_mu_);
  stop_cv_.wait(l, [&] { return stop_.has_value(); });
  return *stop_;
}

void App::DestroyServices() { s_.reset(); }

int Main(int argc, char** argv) {
  // 1. Version query, before anything else.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-version" || a == "--version") {
      std::printf("%s\n", kVersion);
      return 0;
    }
  }

  TuneAllocator();

  // Signals are taken by one thread; every other thread (and every child,
  // see exec.cpp) never sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  App app;
  std::atomic<bool> quit{false};
  std::thread signals([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (quit.load()) return;
      app.RequestStop({false, SignalName(sig)});
    }
  });
  int status = app.Run();
  quit.store(true);
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  // A task that did not stop in time still runs on the services (let go,
  // not destroyed) and on process-wide objects such as the real clock and
  // the log: returning would destroy those under it. Every record is
  // already written (one write() a line), the database left to its journal.
  if (app.TasksLeftRunning()) std::_Exit(status);
  return status;
}

}  // namespace qv
