// Network enforcement costs on the real kernel, in a test bed of its own
// (scripts/testbed; needs root):
//   * FirstPacket: AllowClient + AddClientShaping called -> the client's first
//     packet arrives at the WAN host (the client sends a datagram every
//     200 us while unpaid, so the figure is the enforcement's latency).
//   * AllowAtBoot: 1,000 clients into the allowed sets, one transaction
//     (AllowClients) vs one nft per client (AllowClient).
//   * ShapeAtBoot: 1,000 shaping classes, one tc batch vs one by one.
//   * CounterPoll: one read of the data counters with 1,000 counted clients,
//     for all of them at once (GetDataUsages) and for one (GetDataUsage).
//
//   build/network_bench --benchmark_repetitions=1
// The leaf qdisc is swapped for pfifo by a tc wrapper when the kernel has
// neither CAKE nor fq_codel (the HTB classes are the same).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "core/exec.hpp"
#include "core/log.hpp"
#include "network/bandwidth_manager.hpp"
#include "network/firewall_manager.hpp"
#include "support/netns.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv::test::RunInNetns;

// Runs fn on a thread inside namespace ns.
void InNs(const std::string& ns, const std::function<void()>& fn) {
  qv::Status s = RunInNetns(ns, fn);
  if (!s.ok()) fprintf(stderr, "bench: %s\n", s.message().c_str());
}

void Sh(const qv::Args& args, const std::string& input = {}) {
  auto r = qv::UnlimitedRunner().Run(args[0], qv::Args(args.begin() + 1, args.end()), input);
  if (!r.ok()) fprintf(stderr, "bench: %s\n", r.status().message().c_str());
}

// The bed (one client) and quiet logs, once for the whole run.
struct Bed {
  Bed() : bed("qvbench", 1) {
    qv::log::SetSink([](std::string_view) {});
    if (!bed.ok()) fprintf(stderr, "bench: testbed up: %s\n", bed.status().message().c_str());
  }
  bool ok() const { return bed.ok(); }
  std::string gw() const { return bed.gw(); }
  qv::test::Testbed bed;
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

std::string Mac(int i) {
  char b[32];
  snprintf(b, sizeof b, "02:bb:00:00:%02x:%02x", i / 256, i % 256);
  return b;
}
std::string Ip(int i) { return "10.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

void BM_FirstPacket(benchmark::State& state) {
  if (!TheBed().ok()) return state.SkipWithError("no test bed (root needed)");
  qv::FirewallManager fw("br-lan", "wan0", "10.0.0.1");
  qv::BandwidthManager bw("br-lan", qv::ShapingRates{100000, 100000, 50000, 50000});
  InNs(TheBed().gw(), [&] {
    (void)fw.Init();
    (void)bw.Init();
  });
  const std::string mac = "02:51:00:00:00:01", ip = "10.0.0.101";
  std::atomic<bool> stop{false};
  std::atomic<int64_t> arrived_ns{0};
  std::atomic<bool> armed{false};
  // The WAN host's side: note the arrival of the first datagram once armed.
  std::thread receiver([&] {
    InNs(TheBed().bed.wan(), [&] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9999);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      timeval tv{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[64];
      while (!stop) {
        if (recv(fd, buf, sizeof buf, 0) > 0 && armed.exchange(false)) {
          arrived_ns = Clock::now().time_since_epoch().count();
        }
      }
      close(fd);
    });
  });
  std::thread sender([&] {
    InNs(TheBed().bed.client(1), [&] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9999);
      inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
      while (!stop) {
        sendto(fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      close(fd);
    });
  });
  for (auto _ : state) {
    arrived_ns = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // rejected while unpaid
    armed = true;
    auto t0 = Clock::now();
    InNs(TheBed().gw(), [&] {
      (void)fw.AllowClient(mac, ip);
      (void)bw.AddClientShaping(mac, ip, 0, 0);
    });
    while (arrived_ns == 0 && Clock::now() - t0 < std::chrono::seconds(5)) std::this_thread::yield();
    const std::chrono::nanoseconds took(arrived_ns - t0.time_since_epoch().count());
    double secs = arrived_ns ? std::chrono::duration<double>(took).count() : 5.0;
    state.SetIterationTime(secs);
    InNs(TheBed().gw(), [&] {
      (void)fw.BlockClient(mac, ip);
      (void)fw.FlushConntrack(ip);
      (void)bw.RemoveClientShaping(mac);
    });
  }
  stop = true;
  sender.join();
  receiver.join();
  InNs(TheBed().gw(), [&] {
    (void)bw.Cleanup();
    (void)fw.Cleanup();
  });
}
BENCHMARK(BM_FirstPacket)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_AllowAtBoot(benchmark::State& state) {
  if (!TheBed().ok()) return state.SkipWithError("no test bed (root needed)");
  const bool batched = state.range(0) == 1;
  const int n = 1000;
  std::vector<qv::ClientAddr> clients;
  for (int i = 0; i < n; ++i) clients.push_back({Mac(i), Ip(i)});
  qv::FirewallManager fw("br-lan", "wan0", "10.0.0.1");
  for (auto _ : state) {
    state.PauseTiming();
    InNs(TheBed().gw(), [&] { (void)fw.Init(); });
    state.ResumeTiming();
    InNs(TheBed().gw(), [&] {
      if (batched) {
        if (!fw.AllowClients(clients).ok()) state.SkipWithError("batch failed");
      } else {
        for (const auto& c : clients) (void)fw.AllowClient(c.mac, c.ip);
      }
    });
  }
  InNs(TheBed().gw(), [&] {
    auto macs = fw.ListAllowedMACs();
    state.counters["allowed"] = macs.ok() ? static_cast<double>(macs->size()) : -1;
    (void)fw.Cleanup();
  });
}
BENCHMARK(BM_AllowAtBoot)->Arg(1)->Arg(0)->ArgName("batched")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ShapeAtBoot(benchmark::State& state) {
  if (!TheBed().ok()) return state.SkipWithError("no test bed (root needed)");
  const bool batched = state.range(0) == 1;
  const int n = 1000;
  std::vector<qv::ShapedClient> clients;
  for (int i = 0; i < n; ++i) clients.push_back({Mac(i), Ip(i), 1000, 2000});
  qv::BandwidthManager bw("br-lan", qv::ShapingRates{100000, 100000, 50000, 50000});
  for (auto _ : state) {
    state.PauseTiming();
    InNs(TheBed().gw(), [&] {
      (void)bw.Cleanup();
      (void)bw.Init();
    });
    state.ResumeTiming();
    InNs(TheBed().gw(), [&] {
      if (batched) {
        if (!bw.AddClientShapings(clients).ok()) state.SkipWithError("batch failed");
      } else {
        for (const auto& c : clients) (void)bw.AddClientShaping(c.mac, c.ip, c.up_kbps, c.down_kbps);
      }
    });
  }
  InNs(TheBed().gw(), [&] { (void)bw.Cleanup(); });
}
BENCHMARK(BM_ShapeAtBoot)->Arg(1)->Arg(0)->ArgName("batched")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CounterPoll(benchmark::State& state) {
  if (!TheBed().ok()) return state.SkipWithError("no test bed (root needed)");
  const bool all = state.range(0) == 1;
  const int n = 1000;
  qv::FirewallManager fw("br-lan", "wan0", "10.0.0.1");
  std::vector<std::string> ips;
  std::string rules;
  for (int i = 0; i < n; ++i) {
    ips.push_back(Ip(i));
    rules += "add rule inet quelvano data_count ip saddr " + Ip(i) + " counter\n";
    rules += "add rule inet quelvano data_count ip daddr " + Ip(i) + " counter\n";
  }
  InNs(TheBed().gw(), [&] {
    (void)fw.Init();
    Sh({"nft", "-f", "-"}, rules);
  });
  int64_t sink = 0;
  for (auto _ : state) {
    InNs(TheBed().gw(), [&] {
      if (all) {
        auto r = fw.GetDataUsages(ips);
        if (r.ok()) sink += static_cast<int64_t>(r->size());
      } else {
        auto r = fw.GetDataUsage(ips[n / 2]);
        if (r.ok()) sink += *r;
      }
    });
  }
  benchmark::DoNotOptimize(sink);
  InNs(TheBed().gw(), [&] { (void)fw.Cleanup(); });
}
BENCHMARK(BM_CounterPoll)->Arg(1)->Arg(0)->ArgName("all")->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
