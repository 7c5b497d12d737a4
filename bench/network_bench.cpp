// Network enforcement costs on the real kernel, in a test bed of its own
// (scripts/testbed; needs root):
//   * FirstPacket: AllowClient + AddClientShaping called -> the client's first
//     packet arrives at the WAN host (the client sends a datagram every
//     200 us while unpaid, so the figure is the enforcement's latency).
//   * AllowAtBoot: 1,000 clients into the allowed sets, one transaction
//     (AllowClients) vs one nft per client (AllowClient).
//   * ShapeAtBoot: 1,000 and 3,000 clients shaped at boot (AddClientShapings),
//     and 1,000 one by one (AddClientShaping).
//   * SlowedPurchases: N clients' starts at once (AllowClient, then
//     AddClientShaping, each on its own thread as the handlers call them)
//     with every nft and tc 0.3 s slower, as on a loaded board: the time
//     until all are answered, the slowest single answer, and the nft and tc
//     runs they took (concurrent callers share one transaction or batch).
//   * CounterPoll: one read of the data counters with 1,000 counted clients,
//     for all of them at once (GetDataUsages) and for one (GetDataUsage).
//   * ShapedAnswer: round trips of one byte between a shaped client and a
//     server on the gateway (each way through a shaped device: the LAN's
//     egress and ifb0) with 10, 1,000 and 3,000 clients shaped, by the
//     manager's hashed classifier and, for comparison, by the former one
//     filter per client at a priority of its own (built here with one tc
//     batch, the measured client's filter last; it cannot hold 3,000).
//
//   build/network_bench --benchmark_repetitions=1
// The leaf qdisc is swapped for pfifo by a tc wrapper when the kernel has
// neither CAKE nor fq_codel (the HTB classes are the same).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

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
  const int n = static_cast<int>(state.range(1));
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
BENCHMARK(BM_ShapeAtBoot)
    ->Args({1, 1000})
    ->Args({1, 3000})
    ->Args({0, 1000})
    ->ArgNames({"batched", "clients"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Every command 0.3 s slower, then the real one.
class SlowedRunner final : public qv::CommandRunner {
 public:
  qv::Result<std::string> Run(const std::string& name, const qv::Args& args, const std::string& input) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (name == "nft" ? nft_runs : tc_runs)++;
    return qv::QueueRunner().Run(name, args, input);
  }
  std::atomic<int> nft_runs{0}, tc_runs{0};
};

void BM_SlowedPurchases(benchmark::State& state) {
  if (!TheBed().ok()) return state.SkipWithError("no test bed (root needed)");
  const int n = static_cast<int>(state.range(0));
  SlowedRunner slowed;
  qv::FirewallManager fw("br-lan", "wan0", "10.0.0.1", slowed);
  qv::BandwidthManager bw("br-lan", qv::ShapingRates{100000, 100000, 50000, 0}, slowed);
  InNs(TheBed().gw(), [&] {
    (void)fw.Init();
    (void)bw.Init();
  });
  double slowest = 0;
  int nft = 0, tc = 0, rounds = 0;
  for (auto _ : state) {
    const int nft0 = slowed.nft_runs.load(), tc0 = slowed.tc_runs.load();
    std::vector<double> took(static_cast<size_t>(n));
    const auto start = std::chrono::steady_clock::now();
    InNs(TheBed().gw(), [&] {
      std::vector<std::thread> ts;
      for (int i = 0; i < n; ++i) {
        ts.emplace_back([&, i] {
          const int k = rounds * n + i;
          (void)fw.AllowClient(Mac(k), Ip(k));
          (void)bw.AddClientShaping(Mac(k), Ip(k), 0, 2000);
          took[static_cast<size_t>(i)] =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
      }
      for (auto& t : ts) t.join();
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (double t : took) slowest = std::max(slowest, t);
    nft += slowed.nft_runs.load() - nft0;
    tc += slowed.tc_runs.load() - tc0;
    ++rounds;
  }
  state.counters["slowest_s"] = slowest;
  state.counters["nft_runs"] = static_cast<double>(nft) / rounds;
  state.counters["tc_runs"] = static_cast<double>(tc) / rounds;
  InNs(TheBed().gw(), [&] {
    (void)bw.Cleanup();
    (void)fw.Cleanup();
  });
}
BENCHMARK(BM_SlowedPurchases)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->ArgName("clients")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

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

// The former classifier: one u32 filter per client at a priority of its
// own on both devices, the measured client's last.
void PerPriorityFilters(int n, const std::string& measured_ip) {
  std::string batch;
  for (const char* dev : {"br-lan", "ifb0"}) {
    batch += std::string("qdisc del dev ") + dev + " root\n";
    batch += std::string("qdisc add dev ") + dev + " root handle 1: htb default 99\n";
    batch += std::string("class add dev ") + dev + " parent 1: classid 1:1 htb rate 1000mbit ceil 1000mbit\n";
    batch += std::string("class add dev ") + dev + " parent 1:1 classid 1:99 htb rate 500mbit ceil 500mbit\n";
  }
  for (int i = 0; i < n; ++i) {
    const int id = 10 + i + (10 + i >= 99 ? 1 : 0);
    const std::string ip = i == n - 1 ? measured_ip : Ip(i);
    for (const char* dev : {"br-lan", "ifb0"}) {
      const char* dir = std::string(dev) == "ifb0" ? "src" : "dst";
      batch += std::string("class add dev ") + dev + " parent 1:1 classid 1:" + std::to_string(id) +
               " htb rate 500mbit ceil 500mbit\n";
      batch += std::string("filter add dev ") + dev + " parent 1:0 prio " + std::to_string(id) +
               " protocol ip u32 match ip " + dir + " " + ip + "/32 flowid 1:" + std::to_string(id) + "\n";
    }
  }
  Sh({"tc", "-force", "-batch", "-"}, batch);
}

void BM_ShapedAnswer(benchmark::State& state) {
  if (!TheBed().ok()) return state.SkipWithError("no test bed (root needed)");
  const int n = static_cast<int>(state.range(0));
  const bool hashed = state.range(1) == 1;
  const std::string client_ip = qv::test::Testbed::ClientIP(1);
  qv::BandwidthManager bw("br-lan", qv::ShapingRates{1000000, 1000000, 500000, 500000});
  InNs(TheBed().gw(), [&] {
    (void)bw.Init();
    if (hashed) {
      std::vector<qv::ShapedClient> clients;
      for (int i = 0; i < n - 1; ++i) clients.push_back({Mac(i), Ip(i), 0, 0});
      clients.push_back({qv::test::Testbed::ClientMAC(1), client_ip, 0, 0});
      if (!bw.AddClientShapings(clients).ok()) state.SkipWithError("batch failed");
    } else {
      PerPriorityFilters(n, client_ip);
    }
  });
  std::atomic<bool> stop{false};
  std::thread server([&] {
    InNs(TheBed().gw(), [&] {
      int ls = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9998);
      inet_pton(AF_INET, "10.0.0.1", &a.sin_addr);
      bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(ls, 4);
      int fd = accept(ls, nullptr, nullptr);
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char c;
      while (!stop && recv(fd, &c, 1, 0) == 1) send(fd, &c, 1, 0);
      close(fd);
      close(ls);
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int64_t trips = 0;
  double secs = 0;
  InNs(TheBed().bed.client(1), [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9998);
    inet_pton(AF_INET, "10.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      state.SkipWithError("connect failed");
      close(fd);
      return;
    }
    char c = 'x';
    for (auto _ : state) {
      const auto t0 = Clock::now();
      for (int i = 0; i < 20000; ++i) {
        if (send(fd, &c, 1, 0) != 1 || recv(fd, &c, 1, 0) != 1) break;
        ++trips;
      }
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      secs += took;
      state.SetIterationTime(took);
    }
    close(fd);
  });
  stop = true;
  server.join();
  state.counters["us_per_answer"] = trips > 0 ? secs * 1e6 / static_cast<double>(trips) : -1;
  InNs(TheBed().gw(), [&] { (void)bw.Cleanup(); });  // the former filters go with the roots
}
BENCHMARK(BM_ShapedAnswer)
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Args({3000, 1})
    ->Args({10, 0})
    ->Args({1000, 0})
    ->ArgNames({"clients", "hashed"})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
