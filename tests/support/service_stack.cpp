// The tests' service stack (service_stack.hpp).
#include "support/service_stack.hpp"

#include <stdexcept>

#include "core/time.hpp"
#include "network/pppoe/subscriber.hpp"
#include "vending/tables.hpp"

namespace qv::test {

namespace {

// Turns a failed Result into a runtime_error reading "what: message", which fails the calling test
// with that text; on success the value is moved out.
template <class T>
T OrThrow(Result<T> r, const std::string& what) {
  if (!r.ok()) throw std::runtime_error(what + ": " + r.status().message());
  return std::move(r).value();
}

// The same for a bare Status, for calls that return no value.
void OrThrow(const Status& s, const std::string& what) {
  if (!s.ok()) throw std::runtime_error(what + ": " + s.message());
}

}  // namespace

// clock reads the parameter's start before it is moved, and mode_ reads options_ because mode_ is
// declared after options_ and so is built later.
ServiceStack::ServiceStack(StackOptions options)
    : clock(options.start), options_(std::move(options)), mode_(options_.billing_mode) {
  // The file lives in the temporary folder, so each stack starts from an empty database.
  db_ = OrThrow(Database::Open(DatabasePath(), 4, options_.busy_timeout), "open " + DatabasePath());
  // The stack's own three table sets come first, then each of the test's extra ones in order; all
  // must be in the list before Migrate creates them.
  TableList tables{AddStoreTables, AddNetworkTables, AddVendingTables};
  for (TableList::AddFn add : options_.more_tables) add(tables);
  OrThrow(Migrate(*db_, tables), "migrate");
  // Seeding needs the migrated tables, so it follows Migrate.
  if (options_.seed_defaults) SeedDefaults(*db_, config);
  vouchers = std::make_unique<VoucherService>(*db_, clock);
  BuildSessions();
}

// The resets fix the order billing, sessions, vouchers: the billing engine is given a reference to
// the session manager and must go first, whereas plain member destruction would destroy vouchers
// first and sessions before billing.
ServiceStack::~ServiceStack() {
  billing.reset();
  sessions.reset();
  vouchers.reset();
}

// Each retry wait is recorded and on_sleep is copied under mu_, but the hook runs after the lock
// is released, so a hook that calls Sleeps() or SetBillingMode() does not deadlock on the
// non-recursive mutex.
SessionManagerOptions ServiceStack::SessionOptions() {
  SessionManagerOptions o;
  o.persist_path = PersistPath();
  o.event_queue_capacity = options_.event_queue_capacity;
  o.sleep = [this](std::chrono::milliseconds d) {
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      sleeps_.push_back(d);
      hook = on_sleep;
    }
    if (hook) hook();
  };
  return o;
}

// Events are appended under mu_ because Events() and ClearEvents() read them from the test's
// thread. The billing engine reads the mode through a function each time, so SetBillingMode
// changes it without rebuilding anything.
void ServiceStack::BuildSessions() {
  sessions = std::make_unique<SessionManager>(*db_, firewall, shaper, clock, SessionOptions());
  if (options_.record_events) {
    sessions->SetEventCallback([this](const std::string& e, const nlohmann::json& d) {
      std::lock_guard l(mu_);
      events_.push_back({e, d});
    });
  }
  billing = std::make_unique<BillingEngine>(
      *db_, *sessions,
      [this] {
        std::lock_guard l(mu_);
        return mode_;
      },
      clock, &timers);
  billing->SetHub(&broadcaster);
}

// Billing goes before sessions because it holds a reference to the manager; vouchers and the
// database are kept.
void ServiceStack::RestartSessions() {
  billing.reset();
  sessions.reset();
  BuildSessions();
}

void ServiceStack::SetBillingMode(std::string mode) {
  std::lock_guard l(mu_);
  mode_ = std::move(mode);
}

std::string ServiceStack::DatabasePath() const { return (dir / "quelvano.db").string(); }

// Unlike the database file, the persist file sits in a data subfolder of the temporary folder.
std::string ServiceStack::PersistPath() const { return (dir.path() / "data" / "persisted_sessions.json").string(); }

// Waiting first means every event queued before the call is in the returned copy.
std::vector<RecordedEvent> ServiceStack::Events() {
  sessions->WaitForEvents();
  std::lock_guard l(mu_);
  return events_;
}

std::vector<std::string> ServiceStack::EventNames() {
  std::vector<std::string> out;
  for (auto& e : Events()) out.push_back(e.name);
  return out;
}

void ServiceStack::ClearEvents() {
  sessions->WaitForEvents();
  std::lock_guard l(mu_);
  events_.clear();
}

std::vector<std::chrono::milliseconds> ServiceStack::Sleeps() {
  std::lock_guard l(mu_);
  return sleeps_;
}

// With n = 3 the clock ends three seconds later and the manager has ticked three times, each
// tick's work finished before the next second.
void ServiceStack::Ticks(int n) {
  for (int i = 0; i < n; ++i) {
    clock.Advance(std::chrono::seconds(1));
    sessions->Tick();
    sessions->WaitForTickWork();
  }
}

ActiveSession ServiceStack::Live(const std::string& mac) {
  auto s = sessions->GetActiveByMAC(mac);
  if (!s) throw std::runtime_error("no live session of " + mac);
  return *s;
}

// The id is cast for the SQL parameter; a missing row throws with the id in the text.
Session ServiceStack::Row(uint64_t id) {
  return OrThrow(First<Session>(*db_, "id = ?", {static_cast<int64_t>(id)}), "session row " + std::to_string(id));
}

std::vector<Session> ServiceStack::Rows() { return OrThrow(Find<Session>(*db_, "ORDER BY id"), "session rows"); }

std::vector<Session> ServiceStack::ActiveRows() {
  return OrThrow(Find<Session>(*db_, "is_active = 1 ORDER BY id"), "active session rows");
}

Client ServiceStack::ClientRow(const std::string& mac) {
  return OrThrow(First<Client>(*db_, "mac = ?", {mac}), "client row " + mac);
}

std::vector<Transaction> ServiceStack::Transactions() {
  return OrThrow(Find<Transaction>(*db_, "ORDER BY id"), "transactions");
}

// Unlike the other readers, any failure of the lookup, not only a missing row, yields nullopt
// instead of throwing.
std::optional<SalesDaily> ServiceStack::Today() {
  auto day = First<SalesDaily>(*db_, "date = ?", {Time::Now(clock).LocalDay()});
  if (!day.ok()) return std::nullopt;
  return *day;
}

void ServiceStack::Exec(const std::string& sql, const SqlParams& params) {
  auto r = db_->Exec(sql, params);
  if (!r.ok()) throw std::runtime_error(sql + ": " + r.status().message());
}

// out stays empty when the query returns no row.
std::string ServiceStack::Scalar(const std::string& sql, const SqlParams& params) {
  std::string out;
  OrThrow(db_->Query(sql, params, [&](const qv::Row& r) { out = r.IsNull(0) ? "NULL" : r.Text(0); }), sql);
  return out;
}

// All rates are deleted first, so the table then holds exactly the given ones, inserted in order.
void ServiceStack::ReplaceRates(const std::vector<TimerRate>& rates) {
  Exec("DELETE FROM timer_rates");
  for (TimerRate r : rates) OrThrow(Insert(*db_, r), "insert rate");
}

// An existing client with this MAC is reused, keeping its own IP; otherwise one is inserted with
// ip. The session started 1000 s before the clock and expires remaining seconds after it:
// remaining = 300 gives ExpiresAt at now + 300 s. A paused row was paused 10 s ago.
uint64_t ServiceStack::PutSessionRow(const std::string& mac, const std::string& ip, int32_t remaining, bool paused,
                                     int64_t limit, int64_t used, int32_t up, int32_t down) {
  Client c;
  if (auto found = First<Client>(*db_, "mac = ?", {mac}); found.ok()) {
    c = *found;
  } else {
    c.MAC = mac;
    c.IPAddress = ip;
    OrThrow(Insert(*db_, c), "insert client " + mac);
  }
  Session s;
  s.ClientID = c.ID;
  s.MAC = mac;
  s.IPAddress = ip;
  s.Type = "coin";
  s.StartedAt = Time::Local(clock.Now() - std::chrono::seconds(1000));
  s.ExpiresAt = Time::Local(clock.Now() + std::chrono::seconds(remaining));
  s.RemainingSecs = remaining;
  s.IsPaused = paused;
  if (paused) s.PausedAt = Time::Local(clock.Now() - std::chrono::seconds(10));
  s.DataLimitBytes = limit;
  s.DataUsedBytes = used;
  s.SpeedUpKbps = up;
  s.SpeedDownKbps = down;
  OrThrow(Insert(*db_, s), "insert session " + mac);
  // A zero is the mapper's "unset": write it explicitly.
  if (remaining == 0) OrThrow(UpdateColumns<Session>(*db_, s.ID, {{"remaining_secs", int64_t{0}}}), "zero remaining");
  return s.ID;
}

// Only the given fields are set; everything else keeps TimerRate's defaults.
TimerRate Rate(double pesos, int32_t mins, std::string type, std::optional<int32_t> mb, bool active) {
  TimerRate r;
  r.AmountPesos = pesos;
  r.DurationMins = mins;
  r.RateType = std::move(type);
  r.DataLimitMB = mb;
  r.IsActive = active;
  return r;
}

}  // namespace qv::test
