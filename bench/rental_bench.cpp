// The costs of the rental's customer routes at their heart, over the tests'
// service stack (a real SQLite file): the PIN check for a known phone, an
// unknown phone and a wrong PIN (all three should cost one bcrypt
// comparison, so an unknown phone cannot be told by its answer time), one
// ledgered balance change, and the conversion of a coin by the rates.
#include <benchmark/benchmark.h>

#include "http/hub.hpp"
#include "rental/records.hpp"
#include "rental/service.hpp"
#include "support/service_stack.hpp"

namespace {

using namespace qv;

struct RentalWorld {
  RentalWorld() : svc(stack.db(), hub, &stack.config, Options()) {
    auto c = svc.CreateCustomer("09171234567", "Ana", "1234");
    id = c.ok() ? c->ID : 0;
    (void)svc.AdjustBalance(id, 1'000'000'000, "topup_admin", "", "");
    rental::RentalRate r;
    r.AmountPesos = 5;
    r.DurationSecs = 600;
    r.IsActive = true;
    (void)svc.CreateRate(r);
  }
  rental::ServiceOptions Options() {
    rental::ServiceOptions o;
    o.clock = &stack.clock;
    return o;
  }
  test::ServiceStack stack{test::WithTables({AddRentalTables})};
  Hub hub;
  rental::Service svc;
  uint64_t id = 0;
};

void BM_PinCheck(benchmark::State& state, const char* phone, const char* pin) {
  RentalWorld w;
  for (auto _ : state) benchmark::DoNotOptimize(w.svc.AuthenticateCustomer(phone, pin).ok());
}
BENCHMARK_CAPTURE(BM_PinCheck, known_phone_right_pin, "09171234567", "1234")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PinCheck, known_phone_wrong_pin, "09171234567", "9999")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PinCheck, unknown_phone, "09998887777", "1234")->Unit(benchmark::kMillisecond);

void BM_BalanceChange(benchmark::State& state) {
  RentalWorld w;
  for (auto _ : state) benchmark::DoNotOptimize(w.svc.AdjustBalance(w.id, -1, "use_time", "", "").ok());
}
BENCHMARK(BM_BalanceChange)->Unit(benchmark::kMicrosecond);

void BM_SecondsForPesos(benchmark::State& state) {
  RentalWorld w;
  for (auto _ : state) benchmark::DoNotOptimize(w.svc.SecondsForPesos(5).ok());
}
BENCHMARK(BM_SecondsForPesos)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
