// The cost of one session tick with many running sessions, each queuing its
// "session:tick" event (the pump drains them on its own thread, with no
// callback set), over the tests' service stack. The sessions come from
// active rows through the boot reload; every session's clock is at a
// different phase, so 1/30 of the rows are written on each tick, as in
// steady operation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "store/mapper.hpp"
#include "support/log_capture.hpp"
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
  state.counters["ns_per_session"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_TickQueued(benchmark::State& state) { Run(state, 0); }
void BM_TickDefaultQueue(benchmark::State& state) { Run(state, 256); }

}  // namespace

BENCHMARK(BM_TickQueued)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickDefaultQueue)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
