// BandwidthManager on the real kernel in the test bed: real HTB trees, IFB
// redirect and u32 filters, measured with real downloads and uploads.
//
// This kernel has neither CAKE nor fq_codel: the manager falls back to pfifo
// by itself (the HTB class does the shaping either way). One case puts a "tc"
// first on PATH that refuses every leaf, for the failure paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "network/bandwidth_manager.hpp"
#include "network/firewall_manager.hpp"
#include "support/fake_runner.hpp"
#include "support/gate.hpp"
#include "support/netns.hpp"
#include "support/no_leaf_qdiscs.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using test::CaptureInNs;
using test::RunInNetns;
using test::Testbed;

// Slow by nature: shaped downloads and uploads, measured for seconds each.
QV_SUITE_TIME_LIMIT(BandwidthNetns, 60);

class BandwidthNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    bed_ = std::make_unique<Testbed>("qvbw", 2);
    ASSERT_TRUE(bed_->ok()) << bed_->status().message();
    // Traffic must pass the firewall: both clients allowed.
    fw_ = std::make_unique<FirewallManager>(Testbed::kLanIf, Testbed::kWanIf, Testbed::kGatewayIP);
    Status s = RunInNetns(bed_->gw(), [&] {
      ASSERT_OK(fw_->Init());
      ASSERT_OK(fw_->AllowClient(Testbed::ClientMAC(1), Testbed::ClientIP(1)));
      ASSERT_OK(fw_->AllowClient(Testbed::ClientMAC(2), Testbed::ClientIP(2)));
    });
    ASSERT_OK(s);
  }

  void RefuseEveryLeaf() { no_leaf_.emplace(); }
  void InGateway(const std::function<void()>& fn) { ASSERT_OK(RunInNetns(bed_->gw(), fn)); }

  // Bytes per second of a 3-second download from the WAN host.
  double DownRate(int client) {
    auto c = CaptureInNs(bed_->client(client), {"curl", "-s", "-o", "/dev/null", "-m", "3", "-w", "%{speed_download}",
                                                "http://198.18.0.2:8080/bytes/100000000000"});
    return atof(c.out.c_str());
  }
  // Bytes per second of a whole upload of `bytes`, timed until the WAN host
  // has read all of it (what sits in the socket buffer does not count).
  double UpRate(int client, int64_t bytes) {
    std::string file = dir_.str() + "/up" + std::to_string(client) + ".bin";
    EXPECT_OK(test::RunHere({"truncate", "-s", std::to_string(bytes), file}));
    auto c = CaptureInNs(bed_->client(client), {"curl", "-s", "-o", "/dev/null", "-m", "30", "-T", file, "-w",
                                                "%{time_total}", "http://198.18.0.2:8080/up"});
    double t = atof(c.out.c_str());
    return c.code == 0 && t > 0 ? static_cast<double>(bytes) / t : 0;
  }
  // Both clients at the same time.
  template <class F>
  std::pair<double, double> Together(F f1, F f2) {
    double r1 = 0, r2 = 0;
    std::thread t([&] { r2 = f2(); });
    r1 = f1();
    t.join();
    return {r1, r2};
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<FirewallManager> fw_;
  test::TempDir dir_;
  std::optional<test::NoLeafQdiscs> no_leaf_;
};

TEST_F(BandwidthNetns, HoldsAClientNearItsRatesWhileAnotherRunsFree) {
  BandwidthManager bw(Testbed::kLanIf, ShapingRates{200000, 200000, 100000, 100000});
  InGateway([&] {
    ASSERT_OK(bw.Init());
    ASSERT_TRUE(bw.UploadEnabled());
    EXPECT_EQ(bw.LeafInUse(), BandwidthManager::Leaf::kPfifo);
    ASSERT_OK(bw.AddClientShaping(Testbed::ClientMAC(1), Testbed::ClientIP(1), 4000, 2000));
  });
  auto [down1, down2] = Together<std::function<double()>>([&] { return DownRate(1); }, [&] { return DownRate(2); });
  // 2000 kbit/s = 250000 B/s; generous bands, the point is the order of magnitude.
  EXPECT_GT(down1, 250000 * 0.5);
  EXPECT_LT(down1, 250000 * 1.3);
  EXPECT_GT(down2, down1 * 4);
  // 4000 kbit/s = 500000 B/s.
  auto [up1, up2] =
      Together<std::function<double()>>([&] { return UpRate(1, 1500000); }, [&] { return UpRate(2, 20000000); });
  EXPECT_GT(up1, 500000 * 0.5);
  EXPECT_LT(up1, 500000 * 1.3);
  EXPECT_GT(up2, up1 * 4);

  // New defaults re-shape the client, class and leaf alike.
  InGateway([&] { bw.UpdateDefaults(200000, 200000, 8000, 1000); });
  double down_after = DownRate(1);
  EXPECT_GT(down_after, 1000000 * 0.5);
  EXPECT_LT(down_after, 1000000 * 1.3);
  double up_after = UpRate(1, 250000);  // 1000 kbit/s = 125000 B/s
  EXPECT_GT(up_after, 125000 * 0.5);
  EXPECT_LT(up_after, 125000 * 1.3);

  InGateway([&] { ASSERT_OK(bw.RemoveClientShaping(Testbed::ClientMAC(1))); });
  // Back in the default class (8000 kbit/s now).
  double freed = DownRate(1);
  EXPECT_GT(freed, 1000000 * 0.5);
}

TEST_F(BandwidthNetns, BatchBuildsWhatSingleCallsBuildAndCleanupLeavesNothing) {
  BandwidthManager bw(Testbed::kLanIf, ShapingRates{200000, 200000, 100000, 100000});
  std::string singles, batched;
  auto tree = [&] {
    auto classes = test::RunHere({"tc", "class", "show", "dev", "br-lan"});
    auto filters = test::RunHere({"tc", "filter", "show", "dev", "ifb0"});
    std::string text = (classes.ok() ? *classes : "?") + (filters.ok() ? *filters : "?");
    // Leaf handles are numbered by the kernel; everything else must match.
    for (size_t p; (p = text.find("leaf ")) != std::string::npos;) text.erase(p, text.find(' ', p + 5) - p + 1);
    return text;
  };
  InGateway([&] {
    ASSERT_OK(bw.Init());
    ASSERT_OK(bw.AddClientShaping(Testbed::ClientMAC(1), Testbed::ClientIP(1), 1000, 2000));
    ASSERT_OK(bw.AddClientShaping(Testbed::ClientMAC(2), Testbed::ClientIP(2), 0, 0));
    singles = tree();
    ASSERT_OK(bw.Cleanup());
    ASSERT_OK(bw.Init());
    ASSERT_TRUE(bw.AddClientShapings({{Testbed::ClientMAC(1), Testbed::ClientIP(1), 1000, 2000},
                                      {Testbed::ClientMAC(2), Testbed::ClientIP(2), 0, 0}})
                    .ok());
    batched = tree();
    ASSERT_OK(bw.Cleanup());
  });
  EXPECT_NE(singles.find("class htb 1:10 "), std::string::npos) << singles;
  EXPECT_NE(singles.find("class htb 1:11 "), std::string::npos) << singles;
  EXPECT_EQ(singles, batched);

  auto qdiscs = test::RunInNs(bed_->gw(), {"tc", "qdisc", "show", "dev", "br-lan"});
  ASSERT_OK(qdiscs);
  EXPECT_EQ(qdiscs->find("htb"), std::string::npos) << *qdiscs;
  EXPECT_EQ(qdiscs->find("ingress"), std::string::npos) << *qdiscs;
  EXPECT_FALSE(test::RunInNs(bed_->gw(), {"ip", "link", "show", "ifb0"}).ok());
}

// Shapings arriving while the queue is busy (a rate change held at a gate)
// go into the kernel in one real `tc -force -batch -`, each with its own
// answer; one whose filter the kernel refuses (a stand-in in front of the
// real tc points that one line at a hash table that does not exist) fails
// alone, its lone attempt taken back again (no class is left without its
// filter), and the others are shaped: the measured client keeps its rate.
TEST_F(BandwidthNetns, ShapingsWaitingTogetherGoInOneBatchAndARefusedOneFailsAlone) {
  const std::string bad_ip = "10.0.9.77";
  test::SteeredRunner run(QueueRunner(), [&](const std::string& name, Args& args, std::string& input) {
    if (name != "tc") return;
    const std::string key = "match ip dst " + bad_ip + "/32";
    auto point_away = [](std::string& line) {
      if (size_t p = line.find(" ht "); p != std::string::npos) line.replace(p, 4, " ht 7ff");
    };
    std::string out;
    for (auto& line : Lines(input)) {
      if (line.find(key) != std::string::npos) point_away(line);
      out += line + "\n";
    }
    if (!input.empty()) input = out;
    bool names_bad = false;
    for (const auto& a : args) names_bad = names_bad || a == bad_ip + "/32";
    for (size_t i = 0; names_bad && i + 1 < args.size(); ++i) {
      if (args[i] == "ht") args[i + 1] = "7ff" + args[i + 1];
    }
  });
  BandwidthManager bw(Testbed::kLanIf, ShapingRates{200000, 200000, 100000, 0}, run);
  struct Want {
    std::string mac, ip;
    int32_t down;
  };
  std::vector<Want> want = {{Testbed::ClientMAC(2), Testbed::ClientIP(2), 2000}};
  for (int i = 0; i < 6; ++i)
    want.push_back({"02:cc:00:00:00:0" + std::to_string(i), "10.0.9." + std::to_string(i + 10), 3000});
  want.push_back({"02:cc:00:00:00:99", bad_ip, 3000});
  std::vector<Status> got(want.size());
  test::Gate gate;
  bool waiting = false;
  size_t before = 0;
  InGateway([&] {
    ASSERT_OK(bw.Init());
    ASSERT_OK(bw.AddClientShaping(Testbed::ClientMAC(1), Testbed::ClientIP(1), 0, 0));
    before = run.Commands().size();
    run.Hold(gate, "class change");
    waiting = test::GatherBehindGate(
        gate, want.size(), [&] { (void)bw.UpdateClientShaping(Testbed::ClientMAC(1), 0, 50000); },
        [&](size_t i) { return bw.AddClientShaping(want[i].mac, want[i].ip, 0, want[i].down); },
        [&] { return bw.CommandsWaiting(); }, got);
  });
  ASSERT_TRUE(waiting);
  const auto cmds = run.Commands();
  const auto batches = std::count_if(cmds.begin() + static_cast<std::ptrdiff_t>(before), cmds.end(),
                                     [](const test::RecordedCmd& c) { return c.Line() == "tc -force -batch -"; });
  EXPECT_EQ(batches, 3) << "one batch for all, one undo for the refused one, one take-back of its lone attempt";
  auto classes = test::RunInNs(bed_->gw(), {"tc", "class", "show", "dev", Testbed::kLanIf});
  auto filters = test::RunInNs(bed_->gw(), {"tc", "filter", "show", "dev", Testbed::kLanIf});
  ASSERT_OK(classes);
  ASSERT_OK(filters);
  size_t client_classes = 0;
  for (const auto& line : Lines(*classes)) client_classes += line.rfind("class htb 1:", 0) == 0 ? 1 : 0;
  // The tree's two, the held client's, and one per member shaped: none for the refused one.
  EXPECT_EQ(client_classes, 2 + 1 + want.size() - 1) << *classes;
  for (size_t i = 0; i < want.size(); ++i) {
    auto cl = bw.Client(want[i].mac);
    if (want[i].ip == bad_ip) {
      EXPECT_EQ(got[i].message().rfind("add client filter " + want[i].mac + ": ", 0), 0u) << got[i].message();
      EXPECT_FALSE(cl.has_value()) << "its failed attempt is taken back";
      continue;
    }
    ASSERT_TRUE(cl.has_value()) << want[i].mac;
    const std::string id = "1:" + std::to_string(cl->class_id);
    EXPECT_NE(classes->find("class htb " + id + " "), std::string::npos) << id << "\n" << *classes;
    EXPECT_OK(got[i]) << want[i].mac;
    // u32 prints the matched address as hex: flowid <id> on the client's node.
    EXPECT_NE(filters->find("flowid " + id + " "), std::string::npos) << id << "\n" << *filters;
  }
  // 2000 kbit/s = 250000 B/s; generous bands, the point is the order of magnitude.
  const double down2 = DownRate(2);
  EXPECT_GT(down2, 250000 * 0.5);
  EXPECT_LT(down2, 250000 * 1.3);
}

// A /20 LAN's worth of shaped clients in one batch (past the 2,047 filters
// one priority per client allowed): the client measured keeps its rate,
// each direction, and is back in the default class once its shaping ends.
TEST_F(BandwidthNetns, AmongFourThousandShapedClientsEachKeepsItsRateUntilItsEnd) {
  BandwidthManager bw(Testbed::kLanIf, ShapingRates{200000, 200000, 100000, 100000});
  std::vector<ShapedClient> clients;
  for (int i = 1; i < 4094; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:cc:00:00:%02x:%02x", i / 256, i % 256);
    clients.push_back({mac, "10.0." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256), 0, 0});
  }
  clients.push_back({Testbed::ClientMAC(1), Testbed::ClientIP(1), 4000, 2000});
  InGateway([&] {
    ASSERT_OK(bw.Init());
    ASSERT_OK(bw.AddClientShapings(clients));
    EXPECT_EQ(bw.Client(Testbed::ClientMAC(1))->class_id, 4094u + 10u);
  });
  double down = DownRate(1);
  EXPECT_GT(down, 250000 * 0.5);  // 2000 kbit/s
  EXPECT_LT(down, 250000 * 1.3);
  double up = UpRate(1, 1500000);  // 4000 kbit/s
  EXPECT_GT(up, 500000 * 0.5);
  EXPECT_LT(up, 500000 * 1.3);
  double other = DownRate(2);  // not shaped: the default class
  EXPECT_GT(other, down * 4);

  InGateway([&] { ASSERT_OK(bw.RemoveClientShaping(Testbed::ClientMAC(1))); });
  double freed = DownRate(1);
  EXPECT_GT(freed, down * 4);
  InGateway([&] { EXPECT_OK(bw.Cleanup()); });
}

// The boot's shaping of 320 clients over three third bytes (two runs of at
// most kBootPart clients), upload shaped too: accepted; with one table's
// link refused by the kernel (the table itself made); and with the run of
// the last third byte ended at the time limit after its first 40 lines
// reached the kernel. Each
// ends, after the caller's one-by-one fallback for the clients the boot left
// unshaped, with every client in its own class and filter on each device
// and no class without its client.
TEST_F(BandwidthNetns, ABootAcceptedRefusedOrCutEndsWithEveryClientShapedAndNoClassLeft) {
  enum class Fault { kNone, kRefusedLink, kCut };
  struct Case {
    const char* name;
    Fault fault;
  };
  std::vector<ShapedClient> clients;
  for (const auto& [third, count] : std::vector<std::pair<int, int>>{{16, 200}, {17, 100}, {18, 20}}) {
    for (int i = 1; i <= count; ++i) {
      char mac[32];
      std::snprintf(mac, sizeof mac, "02:cd:00:00:%02x:%02x", third, i);
      clients.push_back({mac, "10.0." + std::to_string(third) + "." + std::to_string(i), 0, 0});
    }
  }
  for (const Case c :
       {Case{"accepted", Fault::kNone}, Case{"refused", Fault::kRefusedLink}, Case{"cut", Fault::kCut}}) {
    SCOPED_TRACE(c.name);
    // The fault hits the first run that links table 211: (refused) or adds
    // clients of 10.0.18.0/24 (cut), once.
    class FaultyTc final : public CommandRunner {
     public:
      explicit FaultyTc(Fault f) : fault_(f) {}
      Result<std::string> Run(const std::string& name, const Args& args, const std::string& input) override {
        const char* mark = fault_ == Fault::kRefusedLink ? "link 211:" : " 10.0.18.";
        if (name != "tc" || done_ || input.find(" flowid ") == std::string::npos ||
            input.find(mark) == std::string::npos) {
          return QueueRunner().Run(name, args, input);
        }
        done_ = true;
        if (fault_ == Fault::kRefusedLink) {
          std::string in = input;
          // 211: is made, its link from 100: points at a table that is not there.
          for (size_t p = 0; (p = in.find("link 211:", p)) != std::string::npos;) in.replace(p, 9, "link 7ff:");
          return QueueRunner().Run(name, args, in);
        }
        if (fault_ == Fault::kCut) {
          std::string head;
          auto lines = Lines(input);
          for (size_t i = 0; i < 40 && i < lines.size(); ++i) head += lines[i] + "\n";
          (void)QueueRunner().Run(name, args, head);
          std::string words;
          for (const auto& a : args) words += (words.empty() ? "" : " ") + a;
          return Status::Error("tc [" + words + "]: signal: killed (stderr: )");
        }
        return QueueRunner().Run(name, args, input);
      }

     private:
      const Fault fault_;
      bool done_ = false;
    } tc(c.fault);
    BandwidthManager bw(Testbed::kLanIf, ShapingRates{200000, 200000, 100000, 100000}, tc);
    InGateway([&] {
      ASSERT_OK(bw.Init());
      ASSERT_TRUE(bw.UploadEnabled());
      Status s = bw.AddClientShapings(clients);
      EXPECT_EQ(s.ok(), c.fault == Fault::kNone) << s.message();
      if (!s.ok()) {
        for (const auto& cl : clients) {
          if (!bw.HasClient(cl.mac)) {
            EXPECT_OK(bw.AddClientShaping(cl.mac, cl.ip, cl.up_kbps, cl.down_kbps));
          }
        }
      }
    });
    std::set<std::string> want_down, want_up;
    for (const auto& cl : clients) {
      auto got = bw.Client(cl.mac);
      ASSERT_TRUE(got.has_value()) << cl.mac;
      want_down.insert("1:" + std::to_string(got->class_id));
      want_up.insert("1:" + std::to_string(got->up_class_id));
    }
    for (const auto& [dev, want] :
         {std::pair{std::string(Testbed::kLanIf), want_down}, std::pair{std::string("ifb0"), want_up}}) {
      auto classes = test::RunInNs(bed_->gw(), {"tc", "class", "show", "dev", dev});
      auto filters = test::RunInNs(bed_->gw(), {"tc", "filter", "show", "dev", dev});
      ASSERT_OK(classes);
      ASSERT_OK(filters);
      std::set<std::string> have_classes, flows;
      size_t filter_count = 0;
      for (const auto& line : Lines(*classes)) {
        if (line.rfind("class htb ", 0) != 0) continue;
        const std::string id = line.substr(10, line.find(' ', 10) - 10);
        if (id != "1:1" && id != "1:99") have_classes.insert(id);
      }
      for (const auto& line : Lines(*filters)) {
        const size_t at = line.find("flowid ");
        if (at == std::string::npos) continue;
        ++filter_count;
        flows.insert(line.substr(at + 7, line.find(' ', at + 7) - at - 7));
      }
      EXPECT_EQ(have_classes, want) << dev << ": a class without its client, or a client without its class";
      EXPECT_EQ(flows, want) << dev;
      EXPECT_EQ(filter_count, clients.size()) << dev;
    }
    InGateway([&] { EXPECT_OK(bw.Cleanup()); });
  }
}

// A kernel that takes no leaf qdisc at all.
TEST_F(BandwidthNetns, WithoutAnyLeafTheFailuresAreReportedAndAFailedBatchIsUndone) {
  RefuseEveryLeaf();
  BandwidthManager bw(Testbed::kLanIf, ShapingRates{200000, 0, 100000, 0});
  InGateway([&] {
    Status s = bw.Init();
    EXPECT_EQ(s.message().rfind("add default qdisc: ", 0), 0u) << s.message();
    s = bw.AddClientShaping(Testbed::ClientMAC(1), Testbed::ClientIP(1), 0, 2000);
    EXPECT_EQ(s.message().rfind("add client leaf qdisc ", 0), 0u) << s.message();
    EXPECT_OK(bw.RemoveClientShaping(Testbed::ClientMAC(1)));

    s = bw.AddClientShapings({{Testbed::ClientMAC(1), Testbed::ClientIP(1), 0, 2000},
                              {Testbed::ClientMAC(2), Testbed::ClientIP(2), 0, 3000}});
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(bw.HasClient(Testbed::ClientMAC(1)));
    auto classes = test::RunHere({"tc", "class", "show", "dev", "br-lan"});
    ASSERT_OK(classes);
    EXPECT_EQ(classes->find("1:10 "), std::string::npos) << *classes;
    EXPECT_EQ(classes->find("1:11 "), std::string::npos) << *classes;
    auto filters = test::RunHere({"tc", "filter", "show", "dev", "br-lan"});
    ASSERT_OK(filters);
    EXPECT_EQ(filters->find("flowid"), std::string::npos) << *filters;
    EXPECT_OK(bw.Cleanup());
  });
}

}  // namespace
}  // namespace qv
