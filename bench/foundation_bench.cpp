// Costs of the foundation's hot paths: starting a command, the mapper's
// insert and lookup on a real file, and a token check.
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK_MAIN();
