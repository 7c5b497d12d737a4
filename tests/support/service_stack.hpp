// The services most tests stand on, built the way start-up builds them but
// over fakes: a migrated SQLite database in a temporary folder (the tables
// of store, network and vending and those the test adds; with the default
// rates and settings unless told otherwise), the real session
// manager over the recording firewall and shaping, the real billing engine
// on hand-driven timers with the recording broadcaster as its hub, and the
// real voucher service, all on one manual clock.
//
// Members are public: tests drive the fakes and the clock directly. The
// session manager's events and its retry waits are recorded. Helpers that
// read the database throw std::runtime_error when the read fails or finds
// nothing, which fails the calling test with that text. Destruction stops
// the services in the reverse order of their building. Used by one thread
// at a time, apart from what the services themselves allow.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/fake_enforcement.hpp"
#include "support/manual_timers.hpp"
#include "support/temp_dir.hpp"
#include "vending/billing_engine.hpp"
#include "vending/session/session_manager.hpp"
#include "vending/voucher_service.hpp"

namespace qv::test {

struct StackOptions {
  bool seed_defaults = true;          // the five default rates and settings of a first start
  bool record_events = true;          // keep the session manager's events (Events())
  std::string billing_mode = "time";  // what the billing engine reads as portal.billingMode
  size_t event_queue_capacity = 256;
  SysTime start = ManualClock().Now();                              // the manual clock's first reading
  std::chrono::milliseconds busy_timeout = Database::kBusyTimeout;  // of every connection of db()
  // The tables of higher libraries the test needs besides the stack's own
  // (store, network, vending): {AddPortalTables}, say.
  std::vector<TableList::AddFn> more_tables;
};

// The default options with the tables of more libraries:
// ServiceStack s{WithTables({AddPortalTables})}.
inline StackOptions WithTables(std::vector<TableList::AddFn> more) {
  StackOptions o;
  o.more_tables = std::move(more);
  return o;
}

// One event of the session manager, as its callback received it.
struct RecordedEvent {
  std::string name;
  nlohmann::json data;
};

class ServiceStack {
 public:
  explicit ServiceStack(StackOptions options = {});
  ~ServiceStack();
  ServiceStack(const ServiceStack&) = delete;
  ServiceStack& operator=(const ServiceStack&) = delete;

  // A fresh session manager and billing engine over the same database, as
  // after a restart of the program (the old ones are destroyed first, without
  // a Stop, as at a power cut). The new manager is not started.
  void RestartSessions();
  // The options the stack gives its session manager (persist path, recorded
  // sleeps, queue capacity), for a manager of the test's own.
  SessionManagerOptions SessionOptions();
  void SetBillingMode(std::string mode);

  Database& db() { return *db_; }
  std::string DatabasePath() const;
  std::string PersistPath() const;  // the shutdown file

  // ---- the session manager's record --------------------------------------
  // Events delivered so far (waits for the pump first).
  std::vector<RecordedEvent> Events();
  std::vector<std::string> EventNames();
  void ClearEvents();
  // Waits the manager asked for between retries, in order.
  std::vector<std::chrono::milliseconds> Sleeps();
  // Moves the clock by a second and ticks, n times; after each tick waits
  // for the data poll, the clean-ups and the reconciliation it asked for.
  void Ticks(int n);
  // The live session of mac (throws when there is none).
  ActiveSession Live(const std::string& mac);

  // ---- the database ---------------------------------------------------------
  Session Row(uint64_t id);
  std::vector<Session> Rows();        // every session row, by id
  std::vector<Session> ActiveRows();  // is_active = 1, by id
  Client ClientRow(const std::string& mac);
  std::vector<Transaction> Transactions();
  std::optional<SalesDaily> Today();  // the sales row of the clock's local day
  // Runs a statement of the test's own.
  void Exec(const std::string& sql, const SqlParams& params = {});
  // The first column of the first row as text ("NULL" for null, "" without a row).
  std::string Scalar(const std::string& sql, const SqlParams& params = {});
  void ReplaceRates(const std::vector<TimerRate>& rates);
  // An active session row as an earlier run would have left it (its client
  // row made when missing); returns the session id.
  uint64_t PutSessionRow(const std::string& mac, const std::string& ip, int32_t remaining, bool paused,
                         int64_t limit = 0, int64_t used = 0, int32_t up = 0, int32_t down = 0);

  // Declared in building order: destroyed in the reverse one.
  TempDir dir;
  ManualClock clock;
  ManualTimers timers{clock};
  Config config;
  FakeFirewall firewall;
  FakeShaper shaper;
  FakeBroadcaster broadcaster;
  std::function<void()> on_sleep;  // runs inside each of the session manager's retry waits

 private:
  void BuildSessions();
  StackOptions options_;
  std::mutex mu_;
  std::string mode_;
  std::vector<RecordedEvent> events_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::unique_ptr<Database> db_;

 public:
  // The services, built on the database above and destroyed before it.
  std::unique_ptr<SessionManager> sessions;
  std::unique_ptr<BillingEngine> billing;
  std::unique_ptr<VoucherService> vouchers;
};

// A timer rate as the rate tables hold them.
TimerRate Rate(double pesos, int32_t mins, std::string type = "time", std::optional<int32_t> mb = {},
               bool active = true);

}  // namespace qv::test
