// The composition root: start-up, wiring and shutdown of the controller.
//
// App owns every long-lived service (struct Services, in build order) and
// the background tasks. Run() is the whole life of the process after the
// version query: Start() (numbered start-up steps), then the wait for a
// signal or a server failure, then Shutdown() (numbered shutdown steps).
//
// Adding a subsystem: put its service into Services at its build position,
// build and wire it at its step in Start(), start its task with
// StartTask() at its step, and stop it at its step in Shutdown(). Every
// task receives the root StopToken; shutdown joins them all (with a bound)
// before the database is closed and the services are destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/status.hpp"

namespace qv {

class Config;
class Database;
class FirewallManager;
class BandwidthManager;
class SessionManager;
class BillingEngine;
class VoucherService;
class NetworkManager;
class Hub;
class GpioService;
class ESP32CoinslotService;
class HttpServer;
class Router;
struct DidiApp;

// Fixed paths, from the environment.
struct AppPaths {
  std::string config;    // QUELVANO_CONFIG, else "/opt/quelvano/config/quelvano.json"
  std::string data_dir;  // QUELVANO_DB_DIR, else "/opt/quelvano/data"
  std::string base_dir;  // QUELVANO_BASE_DIR, else "/opt/quelvano"
  std::string theme_dir; // QUELVANO_THEME_DIR, else "/opt/quelvano/data/theme"
  static AppPaths FromEnvironment();
};

struct AppOptions {
  AppPaths paths = AppPaths::FromEnvironment();
  uint16_t http_port = 3000;
  std::chrono::milliseconds server_shutdown_limit{10000};
  // How long shutdown waits for the background tasks to end.
  std::chrono::milliseconds task_join_limit{5000};
};

// Why the serving state ended.
struct StopReason {
  bool server_failed = false;
  std::string detail;  // signal name or server error
};

class App {
 public:
  explicit App(AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start, serve until RequestStop, shut down. Returns the exit status:
  // 1 after a fatal start-up failure or a failure of the HTTP server,
  // 0 after a signal.
  int Run();

  // Start-up steps 2-27. A fatal failure (configuration, data directory,
  // database, migration) is logged and returned; nothing is left running.
  Status Start();
  // Ends the serving state; the first call wins (a queue of capacity 1).
  void RequestStop(StopReason reason);
  StopReason WaitForStop();
  // Shutdown steps 1-7; safe to call once after Start() succeeded.
  void Shutdown();

 private:
  // Every long-lived service, in build order. Null while its subsystem is
  // not built (or not part of the program yet).
  struct Services {
    Config* config = nullptr;                    // 1  (process-wide, not owned)
    std::unique_ptr<Database> db;                // 2
    // 3  CloudHeartbeat (cloud subsystem)
    std::unique_ptr<FirewallManager> firewall;   // 4
    std::unique_ptr<BandwidthManager> bandwidth; // 5
    std::unique_ptr<SessionManager> sessions;    // 6
    std::unique_ptr<BillingEngine> billing;      // 7
    std::unique_ptr<VoucherService> vouchers;    // 8
    std::unique_ptr<NetworkManager> network;     // 9
    std::unique_ptr<Hub> hub;                    // 10
    // 11 Updater, 12 WireGuardService, 13 PPPoEService, 14 ELoadingService,
    // 15 ChatService: added here by their subsystems.
    std::unique_ptr<ESP32CoinslotService> esp32; // 16
    // 17 SpinWheelService, 18 rental Service: added here by their subsystems.
    std::unique_ptr<DidiApp> routes;             // 19
    // 20 Scheduler (maintenance subsystem)
    std::unique_ptr<HttpServer> server;          // 21
    std::unique_ptr<GpioService> gpio;           // the GPIO monitor's service
  };

  // Starts a background task that must return once `stop` is requested.
  void StartTask(std::string name, std::function<void(const StopToken& stop)> fn);
  // Waits up to the bound for every task; true when all ended.
  bool JoinTasks();
  void StartGpioMonitor();
  void RestoreFirewallLists();
  // Destroys the services in reverse build order.
  void DestroyServices();

  AppOptions opts_;
  Services s_;
  StopToken root_;  // the root cancellation of every background task

  struct Task {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::optional<StopReason> stop_;

  bool started_ = false;
  bool shut_down_ = false;
};

// The process entry: the version query, signal handling, App::Run.
int Main(int argc, char** argv);

}  // namespace qv
