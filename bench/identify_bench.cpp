// The cost of finding a client's MAC from its IP, with 10 and 900 entries in
// the neighbour table (a namespace of its own per size, needs root):
//   * Direct: MACFromIP, one rtnetlink dump of the table per call.
//   * Cached: NeighbourCache::MACOf for a known device (the identification
//     middleware's path), on 1 and 4 threads at once.
// The address asked for is the last one added, so the dump reads it all.
//
//   build/identify_bench --benchmark_repetitions=3
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "identity/neighbour.hpp"
#include "support/netns.hpp"

namespace {

struct Table {
  std::unique_ptr<qv::test::Netns> ns;
  std::unique_ptr<qv::NeighbourCache> cache;
  std::string last;  // the address asked for
  bool ok = false;
};

std::string Address(int i) { return "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

std::mutex tables_mu;
std::map<int, Table> tables;

// The namespace with n neighbours and its cache, made on first use.
Table& TableOf(int n) {
  std::lock_guard lock(tables_mu);
  Table& t = tables[n];
  if (t.ns) return t;
  t.ns = std::make_unique<qv::test::Netns>("qvidbench");
  const std::string& name = t.ns->name();
  std::string batch =
      "link add qv0 type veth peer name qv1\nlink set qv0 up\nlink set qv1 up\naddr add 10.78.0.0/16 dev qv0\n";
  for (int i = 0; i < n; ++i) {
    char mac[24];
    std::snprintf(mac, sizeof mac, "02:78:00:00:%02x:%02x", i / 256, i % 256);
    batch += "neigh add " + Address(i) + " lladdr " + mac + " dev qv0 nud permanent\n";
  }
  auto r = qv::test::RunHere({"ip", "-n", name, "-batch", "-"}, batch);
  if (!r.ok()) {
    std::fprintf(stderr, "bench: %d neighbours: %s\n", n, r.status().message().c_str());
    return t;
  }
  t.last = Address(n - 1);
  bool found = false;
  qv::Status s = qv::test::RunInNetns(name, [&] {
    t.cache = std::make_unique<qv::NeighbourCache>();
    found = !qv::MACFromIP(t.last).empty();
  });
  t.ok = s.ok() && found;
  return t;
}

// Moves the calling thread into the table's namespace (for direct look-ups).
bool Enter(const Table& t) {
  int fd = open(("/var/run/netns/" + t.ns->name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

void BM_Direct(benchmark::State& state) {
  Table& t = TableOf(static_cast<int>(state.range(0)));
  if (!t.ok || !Enter(t)) {
    state.SkipWithError("no test table (root? neighbour table full?)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qv::MACFromIP(t.last));
}
BENCHMARK(BM_Direct)->Arg(10)->Arg(900)->ArgName("neighbours");

void BM_Cached(benchmark::State& state) {
  Table& t = TableOf(static_cast<int>(state.range(0)));
  if (!t.ok || !Enter(t)) {
    state.SkipWithError("no test table (root? neighbour table full?)");
    return;
  }
  std::string mac = t.cache->MACOf(t.last);  // the first question may look it up
  for (auto _ : state) benchmark::DoNotOptimize(t.cache->MACOf(t.last));
  if (t.cache->MACOf(t.last) != mac || mac.empty()) state.SkipWithError("cache answered differently");
}
BENCHMARK(BM_Cached)->Arg(10)->Arg(900)->ArgName("neighbours")->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks move this thread into their namespaces; it goes back
  // before they are removed (removal kills every process found inside).
  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (home >= 0 && setns(home, CLONE_NEWNET) != 0) return 1;
  tables.clear();  // the namespaces go while the helpers that remove them still exist
  return 0;
}
