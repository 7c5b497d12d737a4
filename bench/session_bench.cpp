// The session tick.
//   * BM_TickQueued, BM_TickDefaultQueue: the cost of one tick with many
//     running sessions, each queuing its "session:tick" event (the pump
//     drains them on its own thread, with no callback set), over the tests'
//     service stack. The sessions come from active rows through the boot
//     reload; every session's clock is at a different phase, so 1/30 of the
//     rows are written on each tick, as in steady operation.
//   * BM_TickRateMetered: the real one-second tick (RunEvery) for 20 s of
//     wall time over 100 metered and 100 unmetered sessions, with the real
//     firewall listing its counters in a network namespace of its own (root
//     needed). "clock_rate" is the session seconds counted per wall second
//     between the first tick and the last (1.0 is right; below it every
//     customer gets more than was paid for);
//     "boot_reload_s" the boot reload of the 200 rows, counters included.
//
//   build/bench/session_bench --benchmark_filter=TickRate
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "core/run_every.hpp"
#include "network/firewall_manager.hpp"
#include "store/mapper.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/service_stack.hpp"

namespace {

using namespace qv;

// The tests' service stack with the recording of calls and events off, as
// in steady operation nothing keeps them.
test::StackOptions Quiet(size_t capacity) {
  test::StackOptions o;
  o.seed_defaults = false;
  o.record_events = false;
  o.event_queue_capacity = capacity;
  return o;
}

struct World {
  World(int n, size_t capacity) : stack(Quiet(capacity)) {
    stack.firewall.SetRecording(false);
    stack.shaper.SetRecording(false);
    (void)stack.db().Transaction([&](Conn& c) -> Status {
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
        s.StartedAt = Time::Now(stack.clock);
        s.ExpiresAt = Time::Now(stack.clock);
        s.RemainingSecs = 200000 + i;  // distinct phases, never expiring in the run
        s.DataLimitBytes = (i % 10 == 0) ? (int64_t{1} << 40) : 0;
        (void)Insert(c, s);
      }
      return Status();
    });
    (void)stack.sessions->Start();  // the boot reload of every row
  }
  test::ServiceStack stack;
};

void Run(benchmark::State& state, size_t capacity) {
  test::LogCapture quiet;
  const int n = static_cast<int>(state.range(0));
  World w(n, capacity == 0 ? static_cast<size_t>(n) + 16 : capacity);
  for (auto _ : state) {
    w.stack.clock.Advance(std::chrono::seconds(1));
    w.stack.sessions->Tick();
    state.PauseTiming();
    w.stack.sessions->WaitForEvents();  // the next tick starts with an empty queue, as at 1 Hz
    state.ResumeTiming();
  }
  state.counters["ns_per_session"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TickQueued(benchmark::State& state) { Run(state, 0); }
void BM_TickDefaultQueue(benchmark::State& state) { Run(state, 256); }

// Rows of an earlier run: n sessions, every other one metered.
void PutRows(Database& db, int n) {
  (void)db.Transaction([&](Conn& c) -> Status {
    for (int i = 0; i < n; ++i) {
      char mac[32];
      std::snprintf(mac, sizeof mac, "02:aa:00:00:%02x:%02x", i / 256, i % 256);
      Client cl;
      cl.MAC = mac;
      cl.IPAddress = "10.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
      (void)Insert(c, cl);
      Session s;
      s.ClientID = cl.ID;
      s.MAC = mac;
      s.IPAddress = cl.IPAddress;
      s.Type = "coin";
      s.StartedAt = Time::Now(RealClock());
      s.ExpiresAt = Time::Now(RealClock());
      s.RemainingSecs = 3600;
      s.DataLimitBytes = (i % 2 == 0) ? (int64_t{1} << 40) : 0;
      (void)Insert(c, s);
    }
    return Status();
  });
}

void BM_TickRateMetered(benchmark::State& state) {
  if (!test::IsRoot()) return state.SkipWithError("needs root for a network namespace");
  log::SetSink([](std::string_view) {});
  test::Netns ns("qvtick");
  if (!ns.ok()) return state.SkipWithError("no network namespace");
  const int n = static_cast<int>(state.range(0));
  const auto wall = std::chrono::seconds(20);
  double rate = 0, reload = 0;
  // Everything inside the namespace: the manager's threads are started from
  // this thread or from the tick's, and inherit it.
  Status in = test::RunInNetns(ns.name(), [&] {
    test::TempDir dir;
    auto db = Database::Open((dir / "q.db").string());
    if (!db.ok() || !Migrate(**db, {AddStoreTables}).ok()) return state.SkipWithError("database");
    PutRows(**db, n);
    FirewallManager fw("lo", "lo", "10.0.0.1");
    if (!fw.Init().ok()) return state.SkipWithError("firewall init");
    test::FakeShaper shaper;
    shaper.SetRecording(false);
    SessionManagerOptions opts;
    opts.persist_path = (dir / "p.json").string();
    SessionManager sessions(**db, fw, shaper, RealClock(), opts);
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)sessions.Start();
      reload = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      StopToken stop;
      // From the end of the first tick to the end of the last: the session
      // seconds counted in between against the wall seconds.
      std::chrono::steady_clock::time_point first{}, last{};
      std::thread ticker([&] {
        RunEvery(stop, std::chrono::seconds(1), [&] {
          sessions.Tick();
          last = std::chrono::steady_clock::now();
          if (first == std::chrono::steady_clock::time_point{}) first = last;
        });
      });
      std::this_thread::sleep_for(wall);
      stop.RequestStop();
      ticker.join();
      const double took = std::chrono::duration<double>(last - first).count();
      double counted = 0;
      for (const auto& s : sessions.GetAllActive()) counted += 3600 - s.RemainingSecs;
      rate = took > 0 ? (counted / static_cast<double>(n) - 1) / took : 0;
    }
    sessions.Stop();
    (void)fw.Cleanup();
  });
  if (!in.ok()) return state.SkipWithError(in.message().c_str());
  state.counters["clock_rate"] = rate;
  state.counters["boot_reload_s"] = reload;
}

}  // namespace

BENCHMARK(BM_TickRateMetered)->Arg(200)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TickQueued)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickDefaultQueue)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
