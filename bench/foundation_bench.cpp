// Costs of the foundation's hot paths: starting a command, the mapper's
// insert and lookup on a real file, a token check, and the attempt
// limiter's check with few and with many clients held.
#include <benchmark/benchmark.h>

#include <string>

#include "core/attempt_limiter.hpp"
#include "core/clock.hpp"
#include "core/exec.hpp"
#include "identity/identity.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "support/temp_dir.hpp"

namespace {

// A database file in a folder removed at the end of the run.
std::string TempDb() {
  static qv::test::TempDir dir;
  static int n = 0;
  return (dir / ("quelvano-" + std::to_string(++n) + ".db")).string();
}

void BM_RunCmdTrue(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(qv::RunCmd("true", {}));
}
BENCHMARK(BM_RunCmdTrue)->Unit(benchmark::kMicrosecond);

void BM_InsertClient(benchmark::State& st) {
  auto db = std::move(qv::Database::Open(TempDb())).value();
  (void)qv::Migrate(*db, {qv::AddStoreTables});
  int64_t n = 0;
  for (auto _ : st) {
    qv::Client c;
    c.MAC = "AA:BB:" + std::to_string(n++);
    benchmark::DoNotOptimize(qv::Insert(*db, c));
  }
}
BENCHMARK(BM_InsertClient)->Unit(benchmark::kMicrosecond);

void BM_FirstSessionByMac(benchmark::State& st) {
  auto db = std::move(qv::Database::Open(TempDb())).value();
  (void)qv::Migrate(*db, {qv::AddStoreTables});
  for (int i = 0; i < 1000; ++i) {
    qv::Client c;
    c.MAC = "AA:BB:CC:DD:" + std::to_string(i);
    (void)qv::Insert(*db, c);
    qv::Session s;
    s.ClientID = c.ID;
    s.MAC = c.MAC;
    s.Type = "coin";
    s.StartedAt = s.ExpiresAt = qv::Time::Now();
    (void)qv::Insert(*db, s);
  }
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        qv::First<qv::Session>(*db, "mac = ? AND is_active = ?", {std::string("AA:BB:CC:DD:500"), int64_t{1}}));
  }
}
BENCHMARK(BM_FirstSessionByMac)->Unit(benchmark::kMicrosecond);

void BM_VerifyToken(benchmark::State& st) {
  std::string t = qv::GenerateToken("admin", "secret").value();
  for (auto _ : st) benchmark::DoNotOptimize(qv::VerifyToken(t, "secret"));
}
BENCHMARK(BM_VerifyToken)->Unit(benchmark::kMicrosecond);

// One check that passes and gives its place back (a right password).
void BM_LimiterOneClient(benchmark::State& st) {
  qv::ManualClock clock;
  qv::AttemptLimiter limiter(std::chrono::minutes(5), 5, clock);
  for (auto _ : st) benchmark::DoNotOptimize(limiter.Begin("10.0.0.5"));
}
BENCHMARK(BM_LimiterOneClient)->Unit(benchmark::kMicrosecond);

// Wrong codes from st.range(0) clients in turn, each kept (paced rule): past
// 1024 clients held every check also sweeps the aged-out ones.
void BM_LimiterManyClients(benchmark::State& st) {
  qv::ManualClock clock;
  qv::AttemptLimiter limiter(std::chrono::minutes(10), 10, clock, qv::AttemptLimiter::Shape::kPaced);
  const int64_t clients = st.range(0);
  int64_t n = 0;
  for (auto _ : st) {
    if (auto a = limiter.Begin("10." + std::to_string(n % clients / 65536) + "." +
                               std::to_string(n % clients / 256 % 256) + "." + std::to_string(n % clients % 256)))
      a->Commit();
    ++n;
    clock.Advance(std::chrono::milliseconds(1));
  }
}
BENCHMARK(BM_LimiterManyClients)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

// The sign-in under pressure: the budget spent by st.range(0) guessing
// addresses, then checks from them (held) and from new clients (let through).
void BM_LimiterBudgetUnderPressure(benchmark::State& st) {
  qv::ManualClock clock;
  qv::AttemptLimiter limiter(
      std::chrono::minutes(5), 5, clock,
      qv::AttemptLimiter::Budget{std::chrono::hours(1), 20, std::chrono::seconds(1), std::chrono::minutes(5)});
  const int64_t guessers = st.range(0);
  for (int64_t i = 0; i < guessers; ++i)
    for (int k = 0; k < 5; ++k)
      if (auto a = limiter.Begin("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256))) a->Commit();
  int64_t n = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        limiter.Begin("10.1." + std::to_string(n % guessers / 256) + "." + std::to_string(n % guessers % 256)));
    benchmark::DoNotOptimize(limiter.Begin("10.2.0." + std::to_string(n % 200)));
    ++n;
  }
  st.counters["budget_entries"] = static_cast<double>(limiter.MachineCount());
}
BENCHMARK(BM_LimiterBudgetUnderPressure)->Arg(40)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
