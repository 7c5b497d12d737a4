// The composition root: start-up, wiring and shutdown of the controller.
//
// App owns every long-lived service (struct Services, in build order) and
// the background tasks. Run() is the whole life of the process after the
// version query: Start(), then the wait for a signal or a server failure,
// then Shutdown(). Start() and Shutdown() read as tables of contents; each
// step's comments carry the numbers of the start-up and shutdown order.
//
// Adding a subsystem: put its service into Services at its build position,
// build and wire it in BuildServices(), start its task with StartTask() in
// the step that starts it (a periodic one through RunEvery), and stop it in
// its shutdown step. Every task receives the root StopToken; shutdown joins
// them all (with a bound) before the database is closed and the services
// are destroyed. Its fixed paths come from Paths (app/paths.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/paths.hpp"
#include "core/clock.hpp"
#include "core/status.hpp"
#include "core/task_group.hpp"
#include "http/http.hpp"

namespace qv {

class Config;
class Database;
class FirewallManager;
class BandwidthManager;
class SessionManager;
class BillingEngine;
class VoucherService;
class NetworkManager;
class PortPriorityChain;
class Hub;
class GpioService;
class ESP32CoinslotService;
class CloudHeartbeat;
class WireGuardService;
class PPPoEService;
class ELoadingService;
class ChatService;
class SpinWheelService;
class HttpServer;
class Updater;
class Scheduler;
struct DidiApp;
namespace rental {
class Service;
}  // namespace rental

struct AppOptions {
  Paths paths = Paths::FromEnvironment();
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
  // True when the shutdown gave up waiting for a background task: it may
  // still run, so the process must end without destroying what it uses
  // (Main ends it with _Exit, past the destructors of statics).
  bool TasksLeftRunning() const { return tasks_left_running_; }

 private:
  // Every long-lived service, in build order, so that destroying the
  // struct destroys them in reverse build order, users before what they
  // use. Null while its subsystem is not built (or not part of the program
  // yet).
  struct Services {
    // The numbers are the start-up steps (app.cpp) that build each one.
    Config* config = nullptr;                     // 2  (process-wide, not owned)
    std::unique_ptr<Database> db;                 // 6
    std::unique_ptr<CloudHeartbeat> heartbeat;    // 9
    std::unique_ptr<FirewallManager> firewall;    // 10
    std::unique_ptr<BandwidthManager> bandwidth;  // 10
    // The hub is built at step 10, after the session manager and the
    // billing engine, and then handed to them (events, coin messages); it is
    // declared before them so that it outlives both.
    std::unique_ptr<Hub> hub;                          // 10
    std::unique_ptr<SessionManager> sessions;          // 10
    std::unique_ptr<BillingEngine> billing;            // 10
    std::unique_ptr<VoucherService> vouchers;          // 10
    std::unique_ptr<NetworkManager> network;           // 10
    std::unique_ptr<PortPriorityChain> port_priority;  // 10 (the game_priority chain's own queue)
    std::unique_ptr<Updater> updater;                  // 11
    std::unique_ptr<WireGuardService> wireguard;       // 12
    std::unique_ptr<PPPoEService> pppoe;               // 14 (started at 21)
    std::unique_ptr<ELoadingService> eloading;         // 15
    std::unique_ptr<ChatService> chat;                 // 16
    std::unique_ptr<ESP32CoinslotService> esp32;       // 16
    std::unique_ptr<SpinWheelService> spin_wheel;      // 16
    std::unique_ptr<rental::Service> rental;           // 17
    std::unique_ptr<DidiApp> routes;                   // 19 (owns every handler)
    std::unique_ptr<Scheduler> scheduler;              // 25 (built and started there)
    std::unique_ptr<GpioService> gpio;                 // 27 (the GPIO monitor's service)
    std::unique_ptr<HttpServer> server;                // 27 (built and started there)
  };

  // ---- start-up, in order ---------------------------------------------------
  Status LoadConfiguration();        // 2-3: configuration, development mode
  Status OpenStore();                // 4-8: data and theme directories, database, schema, defaults
  void BuildServices();              // 9-18: every service once, handed to each other; the admin secret
  Status BuildRoutes();              // 19-20: the route table and its handlers, CORS around it
  void ApplyNetworkState();          // 21-24: firewall, shaping, PPPoE; walled garden, site blocks, DMZ
  void StartScheduleAndHeartbeat();  // 25: scheduler and cloud heartbeat tasks
  void RestoreSessions();            // 26: boot reload of the session table, then the shutdown file
  void StartTasks();                 // 27: session tick, GPIO monitor
  void StartServer();                // 27: the HTTP server

  // ---- shutdown, in order ---------------------------------------------------
  bool StopTasks();                   // 1: cancel the root context, join the tasks (true when all ended)
  void PersistSessions();             // 2: held coin slots converted, the shutdown file written
  void StopServices();                // 3: session manager, PPPoE server, WireGuard tunnel
  void RemoveNetworkState();          // 4: firewall table, shaping trees
  void StopServer();                  // 5: HTTP server (answers until here)
  void CloseStore(bool tasks_ended);  // 6: database; services let go when a task is still running

  void StartGpioMonitor();
  // Starts a background task that must return once `stop` is requested.
  void StartTask(std::string name, std::function<void(const StopToken& stop)> fn);
  // Destroys the services (reverse build order).
  void DestroyServices();

  AppOptions opts_;
  std::unique_ptr<Services> s_;
  // The background tasks; their group's stop token is the root
  // cancellation of every one of them.
  TaskGroup tasks_;

  // Values read once at start-up.
  bool dev_mode_ = false;
  std::string jwt_secret_;  // admin.secret after the start-up default
  Handler handler_;         // the router inside the CORS handler (step 20)

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::optional<StopReason> stop_;

  bool started_ = false;
  bool shut_down_ = false;
  bool tasks_left_running_ = false;
};

// The process entry: the version query, signal handling, App::Run.
int Main(int argc, char** argv);

}  // namespace qv
