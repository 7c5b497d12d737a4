// Costs of the PPPoE subscriber table's whole-table steps, on a real
// database and secrets file in a temporary folder: the rewrite of the CHAP
// secrets file (after every subscriber change) and an expiry round that
// finds nothing to do (every minute), for 100 to 5,000 subscribers.
#include <benchmark/benchmark.h>

#include <string>

#include "network/pppoe/pppoe_service.hpp"
#include "store/mapper.hpp"
#include "support/pppoe_bed.hpp"

namespace {

using std::chrono::hours;

// A bed whose table holds n paid subscribers, inserted directly (a rewrite
// per insert would make the set-up quadratic).
std::unique_ptr<qv::test::PPPoEBed> BedWith(int64_t n) {
  auto bed = std::make_unique<qv::test::PPPoEBed>();
  const qv::Time until = qv::Time::Local(bed->clock.Now() + hours(24 * 30));
  for (int64_t i = 0; i < n; ++i) {
    qv::Subscriber s;
    s.Username = "subscriber-" + std::to_string(i);
    s.Password = "password-" + std::to_string(i);
    s.ExpiresAt = until;
    (void)qv::Insert(*bed->db, s);
  }
  return bed;
}

void BM_SyncChapSecrets(benchmark::State& st) {
  auto bed = BedWith(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(bed->service->SyncChapSecrets());
}
BENCHMARK(BM_SyncChapSecrets)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ExpiryRoundWithNothingDue(benchmark::State& st) {
  auto bed = BedWith(st.range(0));
  for (auto _ : st) bed->service->CheckExpired();
}
BENCHMARK(BM_ExpiryRoundWithNothingDue)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
