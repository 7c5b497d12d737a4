// The cost of one session tick with many running sessions, each queuing its
// "session:tick" event (the pump drains them on its own thread, with no
// callback set). The sessions come from active rows through the boot
// reload; every session's clock is at a different phase, so 1/30 of the rows
// are written on each tick, as in steady operation.
#include <benchmark/benchmark.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "store/database.hpp"
#include "core/log.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "network/enforcement.hpp"
#include "vending/session/session_manager.hpp"

namespace {

using namespace qv;

// Keeps the allowed-MAC set so the reconciliation pass every 60th tick
// finds the firewall in step, as in steady operation.
class NullFirewall final : public ClientFirewall {
 public:
  Status AllowClient(const std::string& mac, const std::string&) override {
    std::lock_guard l(mu_);
    macs_.insert(Lower(mac));
    return {};
  }
  Status AllowClients(const std::vector<ClientAddr>& clients) override {
    std::lock_guard l(mu_);
    for (const auto& c : clients) macs_.insert(Lower(c.mac));
    return {};
  }
  Status BlockClient(const std::string&, const std::string&) override { return {}; }
  Result<std::set<std::string>> ListAllowedMACs() override {
    std::lock_guard l(mu_);
    return macs_;
  }
  Result<std::set<std::string>> ListAllowedIPs() override { return std::set<std::string>{}; }
  Status AddDataCounter(const std::string&) override { return {}; }
  Result<int64_t> GetDataUsage(const std::string&) override { return int64_t{0}; }
  Status RemoveDataCounter(const std::string&) override { return {}; }
  Status FlushConntrack(const std::string&) override { return {}; }

 private:
  static std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::mutex mu_;
  std::set<std::string> macs_;
};
class NullShaper final : public ClientShaper {
 public:
  Status AddClientShaping(const std::string&, const std::string&, int32_t, int32_t) override { return {}; }
  Status RemoveClientShaping(const std::string&) override { return {}; }
  bool HasClient(const std::string&) override { return false; }
};

struct World {
  explicit World(int n, size_t capacity) {
    dir = std::filesystem::temp_directory_path() / ("qv-session-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = std::move(Database::Open((dir / "q.db").string())).value();
    (void)Migrate(*db);
    (void)db->Transaction([&](Conn& c) -> Status {
      for (int i = 0; i < n; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "AA:00:00:%02X:%02X:%02X", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        Client cl;
        cl.MAC = mac;
        cl.IPAddress = "10." + std::to_string((i >> 16) & 0xff) + "." + std::to_string((i >> 8) & 0xff) + "." +
                       std::to_string(i & 0xff);
        (void)Insert(c, cl);
        Session s;
        s.ClientID = cl.ID;
        s.MAC = mac;
        s.IPAddress = cl.IPAddress;
        s.Type = "coin";
        s.StartedAt = Time::Now(clock);
        s.ExpiresAt = Time::Now(clock);
        s.RemainingSecs = 200000 + i;  // distinct phases, never expiring in the run
        s.DataLimitBytes = (i % 10 == 0) ? (int64_t{1} << 40) : 0;
        (void)Insert(c, s);
      }
      return Status();
    });
    SessionManagerOptions o;
    o.persist_path = (dir / "persisted.json").string();
    o.event_queue_capacity = capacity;
    o.sleep = [](std::chrono::milliseconds) {};
    mgr = std::make_unique<SessionManager>(*db, fw, sh, clock, o);
    (void)mgr->Start();
  }
  ~World() {
    mgr.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  ManualClock clock;
  NullFirewall fw;
  NullShaper sh;
  std::unique_ptr<Database> db;
  std::unique_ptr<SessionManager> mgr;
};

void Run(benchmark::State& state, size_t capacity) {
  log::SetSink([](std::string_view) {});
  const int n = static_cast<int>(state.range(0));
  World w(n, capacity == 0 ? static_cast<size_t>(n) + 16 : capacity);
  for (auto _ : state) {
    w.clock.Advance(std::chrono::seconds(1));
    w.mgr->Tick();
    state.PauseTiming();
    w.mgr->WaitForEvents();  // the next tick starts with an empty queue, as at 1 Hz
    state.ResumeTiming();
  }
  state.counters["ns_per_session"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
  log::SetSink(nullptr);
}

void BM_TickQueued(benchmark::State& state) { Run(state, 0); }
void BM_TickDefaultQueue(benchmark::State& state) { Run(state, 256); }

}  // namespace

BENCHMARK(BM_TickQueued)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickDefaultQueue)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
