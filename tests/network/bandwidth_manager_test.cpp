// BandwidthManager against a recording runner: the tree and client command
// lines, the class-id allocator, fallbacks, rate changes and the batch.
#include "network/bandwidth_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "store/config.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using test::FakeRunner;
using test::HeldRunner;

bool Has(const std::vector<std::string>& lines, const std::string& l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}

ShapingRates Rates(int gd, int gu, int dd, int du) { return {gd, gu, dd, du}; }

TEST(BandwidthConstruction, FillsRatesFromWhatIsConfigured) {
  FakeRunner run;
  struct Case {
    ShapingRates in, want;
  };
  const Case cases[] = {
      {Rates(0, 0, 0, 0), Rates(100000, 100000, 100000, 0)},
      {Rates(-5, 0, 0, 0), Rates(100000, 100000, 100000, 0)},
      {Rates(20000, 0, 0, 0), Rates(20000, 20000, 20000, 0)},
      {Rates(20000, 8000, 3000, 1000), Rates(20000, 8000, 3000, 1000)},
  };
  for (const auto& c : cases) {
    BandwidthManager bw("br-lan", c.in, run);
    ShapingRates r = bw.Rates();
    EXPECT_EQ(r.global_down_kbps, c.want.global_down_kbps);
    EXPECT_EQ(r.global_up_kbps, c.want.global_up_kbps);
    EXPECT_EQ(r.default_down_kbps, c.want.default_down_kbps);
    EXPECT_EQ(r.default_up_kbps, c.want.default_up_kbps);
  }
  BandwidthConfig cfg;
  cfg.globalDownKbps = 30000;
  cfg.defaultUpKbps = 2000;
  BandwidthManager from_cfg("br-lan", cfg, run);
  EXPECT_EQ(from_cfg.Rates().default_down_kbps, 30000);
  EXPECT_EQ(from_cfg.Rates().default_up_kbps, 2000);
}

// Every command line, with the lines of a batch each written as the tool's
// own command ("tc <line>").
std::vector<std::string> AllLines(const FakeRunner& run) {
  std::vector<std::string> lines;
  for (const auto& cmd : run.Commands()) {
    if (cmd.input.empty()) lines.push_back(cmd.Line());
    for (const auto& l : Lines(cmd.input)) lines.push_back(cmd.name + " " + l);
  }
  return lines;
}

TEST(BandwidthInit, BuildsBothTreesAndClassifiersInOneBatch) {
  FakeRunner run;
  BandwidthManager bw("br-lan", Rates(50000, 20000, 5000, 1000), run);
  ASSERT_OK(bw.Init());
  EXPECT_TRUE(bw.UploadEnabled());
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{"ip -force -batch -", "tc -force -batch -"}));
  EXPECT_EQ(AllLines(run),
            (std::vector<std::string>{
                "ip link del ifb0",
                "ip link add ifb0 type ifb",
                "ip link set ifb0 up",
                "tc qdisc del dev br-lan root",
                "tc qdisc add dev br-lan root handle 1: htb default 99",
                "tc class add dev br-lan parent 1: classid 1:1 htb rate 50000kbit ceil 50000kbit",
                "tc class add dev br-lan parent 1:1 classid 1:99 htb rate 5000kbit ceil 5000kbit",
                // The leaves in the order they are tried: the first taken stays.
                "tc qdisc add dev br-lan parent 1:99 cake bandwidth 5000kbit besteffort wash no-split-gso",
                "tc qdisc add dev br-lan parent 1:99 fq_codel",
                "tc qdisc add dev br-lan parent 1:99 pfifo",
                "tc filter add dev br-lan parent 1: prio 1 handle 100: protocol ip u32 divisor 256",
                "tc filter add dev br-lan parent 1: prio 1 protocol ip u32 ht 800:: match u32 0 0 hashkey mask "
                "0x0000ff00 at 16 link 100:",
                "tc qdisc del dev br-lan ingress",
                "tc qdisc add dev br-lan ingress",
                "tc filter add dev br-lan parent ffff: protocol ip u32 match u32 0 0 action mirred egress "
                "redirect dev ifb0",
                "tc qdisc del dev ifb0 root",
                "tc qdisc add dev ifb0 root handle 1: htb default 99",
                "tc class add dev ifb0 parent 1: classid 1:1 htb rate 20000kbit ceil 20000kbit",
                "tc class add dev ifb0 parent 1:1 classid 1:99 htb rate 1000kbit ceil 1000kbit",
                "tc qdisc add dev ifb0 parent 1:99 cake bandwidth 1000kbit besteffort wash no-split-gso",
                "tc qdisc add dev ifb0 parent 1:99 fq_codel",
                "tc qdisc add dev ifb0 parent 1:99 pfifo",
                "tc filter add dev ifb0 parent 1: prio 1 handle 100: protocol ip u32 divisor 256",
                "tc filter add dev ifb0 parent 1: prio 1 protocol ip u32 ht 800:: match u32 0 0 hashkey mask "
                "0x0000ff00 at 12 link 100:",
            }));
}

// The refused lines of the batch decide what Init reports: a download step
// fails Init with its own context, an upload step only turns upload off,
// and the deletions of what is not there are no error.
TEST(BandwidthInit, RefusedBatchLinesFailOrWarnAsTheirStepSays) {
  struct Case {
    const char* refused;
    const char* want_error;  // "" = Init succeeds
    bool upload;
  };
  const Case cases[] = {
      {"tc qdisc del dev", "", true},
      {"ip link del ifb0", "", true},
      {"root handle 1: htb default 99", "add root qdisc: ", false},
      {"br-lan parent 1:1 classid 1:99", "init download tree: add default class on br-lan: ", false},
      {"br-lan parent 1: prio 1 handle 100:", "add classifier on br-lan: ", false},
      {"ifb0 root handle 1:", "", false},
      {"ifb0 parent 1: prio 1 protocol ip u32 ht 800::", "", false},
      {"ip link add ifb0", "", false},
      {"ip link set ifb0 up", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    FakeRunner run;
    run.RefuseLines(c.refused, "RTNETLINK answers: Invalid argument");
    BandwidthManager bw("br-lan", Rates(50000, 20000, 5000, 1000), run);
    Status s = bw.Init();
    if (*c.want_error) {
      EXPECT_EQ(s.message().rfind(c.want_error, 0), 0u) << s.message();
      EXPECT_NE(s.message().find("RTNETLINK answers"), std::string::npos) << s.message();
    } else {
      EXPECT_OK(s);
      EXPECT_EQ(bw.UploadEnabled(), c.upload);
    }
  }
}

TEST(BandwidthInit, WithoutDefaultUploadThereIsNoIfbAndNoUploadClass) {
  FakeRunner run;
  BandwidthManager bw("br-lan", Rates(50000, 0, 0, 0), run);
  ASSERT_OK(bw.Init());
  EXPECT_EQ(run.Lines(), std::vector<std::string>{"tc -force -batch -"});
  ASSERT_OK(bw.AddClientShaping("m1", "10.0.0.5", 0, 0));
  for (const auto& l : AllLines(run)) {
    EXPECT_EQ(l.find("ifb0"), std::string::npos) << l;
    EXPECT_EQ(l.find("ingress"), std::string::npos) << l;
  }
  EXPECT_EQ(bw.Client("m1")->up_class_id, 0u);
}

// Without CAKE (and then without fq_codel) the whole tree is still built:
// both default classes, the upload tree and every client's own class, leaf
// and filter, all with the first leaf the kernel takes (pfifo: the one HTB
// gives each class). Init fails only when the kernel takes no leaf at all.
TEST(BandwidthInit, FallsBackLeafByLeafAndStillBuildsTheWholeTree) {
  struct Case {
    std::vector<const char*> refused;
    const char* leaf;  // what the lines end in
    BandwidthManager::Leaf want;
  };
  const Case cases[] = {
      {{}, " cake bandwidth 2000kbit besteffort wash no-split-gso", BandwidthManager::Leaf::kCake},
      {{"cake"}, " fq_codel", BandwidthManager::Leaf::kFqCodel},
      {{"cake", "fq_codel"}, " pfifo", BandwidthManager::Leaf::kPfifo},
  };
  for (const Case& c : cases) {
    FakeRunner run;
    for (const char* kind : c.refused)
      run.RefuseLines(std::string(" ") + kind, "Error: Specified qdisc kind is unknown.");
    test::LogCapture logs;
    BandwidthManager bw("br-lan", Rates(50000, 0, 2000, 2000), run);
    ASSERT_OK(bw.Init());
    EXPECT_EQ(bw.LeafInUse(), c.want) << c.leaf;
    EXPECT_TRUE(bw.UploadEnabled()) << c.leaf;
    EXPECT_EQ(logs.Count("bandwidth: leaf qdisc in use"), 1u) << c.leaf;
    EXPECT_TRUE(logs.Has(std::string("leaf=") + BandwidthManager::LeafName(c.want))) << c.leaf;
    ASSERT_OK(bw.AddClientShaping("m1", "10.0.0.5", 0, 0));
    ASSERT_TRUE(bw.AddClientShapings({{"m2", "10.0.0.6", 0, 0}}).ok());
    // Single commands and the lines of the batch alike.
    const std::vector<std::string> lines = AllLines(run);
    for (const char* dev : {"br-lan", "ifb0"}) {
      EXPECT_TRUE(Has(lines, std::string("tc qdisc add dev ") + dev + " parent 1:99" + c.leaf)) << dev << c.leaf;
      // A client's class keeps HTB's own pfifo when that is the leaf.
      for (const char* parent : {"1:10", "1:11"}) {
        EXPECT_EQ(Has(lines, std::string("tc qdisc add dev ") + dev + " parent " + parent + c.leaf),
                  c.want != BandwidthManager::Leaf::kPfifo)
            << dev << " " << parent << c.leaf;
      }
      EXPECT_TRUE(Has(lines, std::string("tc filter add dev ") + dev +
                                 " parent 1: prio 1 handle 200:6:1 protocol ip u32 ht 200:6: match ip " +
                                 (std::string(dev) == "ifb0" ? "src" : "dst") + " 10.0.0.6/32 flowid 1:11"))
          << dev;
    }
    EXPECT_EQ(bw.Client("m1")->up_class_id, 10u);
  }

  FakeRunner none;
  for (const char* kind : {" cake", " fq_codel", " pfifo"})
    none.RefuseLines(kind, "Error: Specified qdisc kind is unknown.");
  BandwidthManager bw2("br-lan", Rates(50000, 0, 0, 2000), none);
  Status s = bw2.Init();
  EXPECT_EQ(s.message().rfind("add default qdisc: ", 0), 0u) << s.message();
}

// A bridged LAN whose frames pass through netfilter: the ingress redirect
// would cost every client its masquerading, so no upload tree is built and
// the error names the sysctl; with the sysctl off, or without a bridge, the
// upload tree is built.
TEST(BandwidthInit, BridgeNetfilterOnLeavesUploadUnshapedWithAClearError) {
  struct Case {
    bool bridge;
    const char* sysctl;  // nullptr: no such file (no bridge module)
    bool upload;
  };
  const Case cases[] = {
      {true, "1\n", false},
      {true, "0\n", true},
      {true, nullptr, true},
      {false, "1\n", true},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    ShapingPaths paths;
    paths.sys_class_net = dir.str() + "/net";
    paths.bridge_nf_call_iptables = dir.str() + "/bridge-nf-call-iptables";
    std::filesystem::create_directories(dir.str() + (c.bridge ? "/net/br-lan/bridge" : "/net/br-lan"));
    if (c.sysctl != nullptr) dir.Write("bridge-nf-call-iptables", c.sysctl);
    FakeRunner run;
    test::LogCapture logs;
    BandwidthManager bw("br-lan", Rates(50000, 0, 2000, 2000), run, paths);
    ASSERT_OK(bw.Init());
    EXPECT_EQ(bw.UploadEnabled(), c.upload) << c.bridge << " " << (c.sysctl ? c.sysctl : "none");
    bool ifb = false;
    for (const auto& l : AllLines(run)) ifb = ifb || l.find("ifb0") != std::string::npos;
    EXPECT_EQ(ifb, c.upload);
    EXPECT_EQ(logs.Has("net.bridge.bridge-nf-call-iptables"), !c.upload);
    ASSERT_OK(bw.AddClientShaping("m1", "10.0.0.5", 0, 0));
    EXPECT_EQ(bw.Client("m1")->up_class_id != 0, c.upload);
  }
}

TEST(BandwidthInit, UploadTreeFailureOnlyWarns) {
  FakeRunner run;
  run.RefuseLines("ip link add ifb0", "RTNETLINK answers: Operation not supported");
  BandwidthManager bw("br-lan", Rates(50000, 0, 0, 2000), run);
  EXPECT_OK(bw.Init());
  EXPECT_FALSE(bw.UploadEnabled());
  ASSERT_OK(bw.AddClientShaping("m1", "10.0.0.5", 1000, 1000));
  EXPECT_EQ(bw.Client("m1")->up_class_id, 0u);
}

// A client's filter is a node in the hash tree: the table of its address's
// third byte is made with the first client of that byte, and the node is
// named by the address's fourth byte, so removing the client names it.
TEST(BandwidthClients, AddsClassLeafAndFilterPerDirection) {
  FakeRunner run;
  BandwidthManager bw("br-lan", Rates(50000, 0, 5000, 1000), run);
  ASSERT_OK(bw.Init());
  run.Clear();
  ASSERT_OK(bw.AddClientShaping("AA:BB", "10.0.0.5", 0, 0));  // 0, 0: the defaults
  // One batch: the address byte's tables first, then each direction's
  // class, leaf and filter.
  ASSERT_EQ(run.Lines(), (std::vector<std::string>{"tc -force -batch -"}));
  EXPECT_EQ(run.StepLines(),
            (std::vector<std::string>{
                "tc filter add dev br-lan parent 1: prio 1 handle 200: protocol ip u32 divisor 256",
                "tc filter add dev br-lan parent 1: prio 1 handle 100:0:1 protocol ip u32 ht 100:0: match u32 0 0 "
                "hashkey mask 0x000000ff at 16 link 200:",
                "tc filter add dev ifb0 parent 1: prio 1 handle 200: protocol ip u32 divisor 256",
                "tc filter add dev ifb0 parent 1: prio 1 handle 100:0:1 protocol ip u32 ht 100:0: match u32 0 0 "
                "hashkey mask 0x000000ff at 12 link 200:",
                "tc class add dev br-lan parent 1:1 classid 1:10 htb rate 5000kbit ceil 5000kbit",
                "tc qdisc add dev br-lan parent 1:10 cake bandwidth 5000kbit besteffort wash no-split-gso",
                "tc filter add dev br-lan parent 1: prio 1 handle 200:5:1 protocol ip u32 ht 200:5: match ip dst "
                "10.0.0.5/32 flowid 1:10",
                "tc class add dev ifb0 parent 1:1 classid 1:10 htb rate 1000kbit ceil 1000kbit",
                "tc qdisc add dev ifb0 parent 1:10 cake bandwidth 1000kbit besteffort wash no-split-gso",
                "tc filter add dev ifb0 parent 1: prio 1 handle 200:5:1 protocol ip u32 ht 200:5: match ip src "
                "10.0.0.5/32 flowid 1:10",
            }));
  run.Clear();
  ASSERT_OK(bw.RemoveClientShaping("AA:BB"));
  // One batch for its deletions, each refusal of which is ignored.
  ASSERT_EQ(run.Lines(), (std::vector<std::string>{"tc -force -batch -"}));
  EXPECT_EQ(Lines(run.Commands()[0].input), (std::vector<std::string>{
                                                "filter del dev br-lan parent 1: prio 1 handle 200:5:1 u32",
                                                "qdisc del dev br-lan parent 1:10",
                                                "class del dev br-lan classid 1:10",
                                                "filter del dev ifb0 parent 1: prio 1 handle 200:5:1 u32",
                                                "qdisc del dev ifb0 parent 1:10",
                                                "class del dev ifb0 classid 1:10",
                                            }));
  run.Clear();
  EXPECT_OK(bw.RemoveClientShaping("AA:BB"));  // unknown now: only warns
  EXPECT_TRUE(run.StepLines().empty());

  // The table stays: the next client of that byte needs only its node, and
  // one of another byte (10.0.42.7: 0x2a) gets its own table.
  ASSERT_OK(bw.AddClientShaping("CC:DD", "10.0.0.6", 0, 0));
  ASSERT_OK(bw.AddClientShaping("EE:FF", "10.0.42.7", 0, 0));
  auto lines = run.StepLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("divisor 256") != std::string::npos; }),
            2);
  EXPECT_TRUE(Has(lines, "tc filter add dev br-lan parent 1: prio 1 handle 22a: protocol ip u32 divisor 256"));
  EXPECT_TRUE(Has(lines,
                  "tc filter add dev br-lan parent 1: prio 1 handle 22a:7:1 protocol ip u32 ht 22a:7: match ip dst "
                  "10.0.42.7/32 flowid 1:11"));
}

TEST(BandwidthClients, IdsSkip99AndFreedIdsComeBackLastInFirstOut) {
  FakeRunner run;
  BandwidthManager bw("br-lan", Rates(50000, 0, 0, 0), run);
  ASSERT_OK(bw.Init());
  // 89 clients on one address: each its own node in the address's bucket.
  for (int i = 0; i < 89; ++i) ASSERT_OK(bw.AddClientShaping("m" + std::to_string(i), "10.0.1.1", 0, 0));
  EXPECT_EQ(bw.Client("m0")->class_id, 10u);
  EXPECT_EQ(bw.Client("m88")->class_id, 98u);
  EXPECT_TRUE(Has(run.StepLines(),
                  "tc filter add dev br-lan parent 1: prio 1 handle 201:1:59 protocol ip u32 ht 201:1: match ip dst "
                  "10.0.1.1/32 flowid 1:98"));
  run.Clear();
  ASSERT_OK(bw.AddClientShaping("next", "10.0.0.9", 0, 0));
  EXPECT_EQ(bw.Client("next")->class_id, 100u);
  EXPECT_TRUE(
      Has(run.StepLines(), "tc class add dev br-lan parent 1:1 classid 1:100 htb rate 50000kbit ceil 50000kbit"));
  EXPECT_TRUE(Has(run.StepLines(),
                  "tc filter add dev br-lan parent 1: prio 1 handle 200:9:1 protocol ip u32 ht 200:9: match ip dst "
                  "10.0.0.9/32 flowid 1:100"));

  ASSERT_OK(bw.RemoveClientShaping("m5"));   // id 15
  ASSERT_OK(bw.RemoveClientShaping("m20"));  // id 30
  ASSERT_OK(bw.AddClientShaping("a", "10.0.0.7", 0, 0));
  ASSERT_OK(bw.AddClientShaping("b", "10.0.0.8", 0, 0));
  EXPECT_EQ(bw.Client("a")->class_id, 30u);
  EXPECT_EQ(bw.Client("b")->class_id, 15u);
  // A freed node is handed out again in its bucket.
  run.Clear();
  ASSERT_OK(bw.AddClientShaping("c", "10.0.1.1", 0, 0));
  EXPECT_TRUE(Has(run.StepLines(),
                  "tc filter add dev br-lan parent 1: prio 1 handle 201:1:6 protocol ip u32 ht 201:1: match ip dst "
                  "10.0.1.1/32 flowid 1:101"));
}

TEST(BandwidthClients, AddingAShapedMacAgainLeavesOneSetMatchingTheNewAddress) {
  FakeRunner run;
  BandwidthManager bw("br-lan", Rates(50000, 0, 0, 1000), run);
  ASSERT_OK(bw.Init());
  ASSERT_OK(bw.AddClientShaping("m", "10.0.0.5", 0, 2000));
  run.Clear();
  ASSERT_OK(bw.AddClientShaping("m", "10.0.0.6", 0, 3000));
  auto lines = run.StepLines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "tc filter del dev br-lan parent 1: prio 1 handle 200:5:1 u32");
  EXPECT_EQ(lines[5], "tc class del dev ifb0 classid 1:10");
  // The new classes come in the same batch as the old ones' deletions, so
  // they take the next id; the old one is free again after it.
  EXPECT_TRUE(Has(lines,
                  "tc filter add dev br-lan parent 1: prio 1 handle 200:6:1 protocol ip u32 ht 200:6: match ip dst "
                  "10.0.0.6/32 flowid 1:11"));
  EXPECT_EQ(bw.Client("m")->ip, "10.0.0.6");
}

TEST(BandwidthClients, AFailedStepTakesBackWhatTheAttemptMadeAndFreesTheId) {
  // Refused in the batch, then alone: the step's own error, and nothing of
  // the attempt is left behind (no class without its filter).
  struct Case {
    std::string refuse, error, fails_as;
  };
  const std::vector<Case> cases = {
      {"classid 1:10 htb", "RTNETLINK answers: File exists", "add client class m: "},
      {"parent 1:10 ", "Error: Specified qdisc kind is unknown.", "add client leaf qdisc m: "},
      {"match ip dst 10.0.0.5/32", "RTNETLINK answers: No space left on device", "add client filter m: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuse);
    FakeRunner run;
    run.RefuseLines(c.refuse, c.error);
    BandwidthManager bw("br-lan", Rates(50000, 0, 0, 0), run);
    Status s = bw.AddClientShaping("m", "10.0.0.5", 0, 0);
    EXPECT_EQ(s.message().rfind(c.fails_as, 0), 0u) << s.message();
    EXPECT_FALSE(bw.HasClient("m"));
    const auto cmds = run.Commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().Line(), "tc -force -batch -");
    EXPECT_NE(cmds.back().input.find("class del dev br-lan classid 1:10\n"), std::string::npos) << cmds.back().input;
    // The id is free: the next client is given it.
    run.Clear();
    (void)bw.AddClientShaping("n", "10.0.0.6", 0, 0);
    EXPECT_TRUE(
        Has(run.StepLines(), "tc class add dev br-lan parent 1:1 classid 1:10 htb rate 50000kbit ceil 50000kbit"));
  }

  FakeRunner bad;
  BandwidthManager bw3("br-lan", Rates(50000, 0, 0, 0), bad);
  EXPECT_TRUE(bw3.AddClientShaping("m", "10.0.0.5/0 flowid 1:1", 0, 0).Is(Code::kInvalid));
  EXPECT_TRUE(bad.Lines().empty());
}

TEST(BandwidthDefaults, ReshapesEveryClientAndTheirCakeLeaves) {
  FakeRunner run;
  BandwidthManager bw("br-lan", Rates(100000, 0, 0, 0), run);
  ASSERT_OK(bw.Init());
  ASSERT_OK(bw.AddClientShaping("m1", "10.0.0.5", 0, 3000));
  ASSERT_OK(bw.AddClientShaping("m2", "10.0.0.6", 0, 4000));
  run.Clear();
  bw.UpdateDefaults(50000, 0, 0, 0);
  EXPECT_EQ(bw.Rates().global_down_kbps, 50000);
  EXPECT_EQ(bw.Rates().default_down_kbps, 50000);
  auto lines = run.Lines();
  EXPECT_TRUE(Has(lines, "tc class change dev br-lan parent 1: classid 1:1 htb rate 50000kbit ceil 50000kbit"));
  EXPECT_TRUE(Has(lines, "tc class change dev br-lan parent 1:1 classid 1:99 htb rate 50000kbit ceil 50000kbit"));
  for (const char* id : {"1:10", "1:11"}) {
    EXPECT_TRUE(Has(lines, std::string("tc class change dev br-lan parent 1:1 classid ") + id +
                               " htb rate 50000kbit ceil 50000kbit"));
    // The leaf follows, or CAKE would keep the old rate.
    EXPECT_TRUE(Has(lines, std::string("tc qdisc change dev br-lan parent ") + id +
                               " cake bandwidth 50000kbit besteffort wash no-split-gso"));
  }
  EXPECT_TRUE(
      Has(lines, "tc qdisc change dev br-lan parent 1:99 cake bandwidth 50000kbit besteffort wash no-split-gso"));
}

TEST(BandwidthDefaults, FqCodelLeavesNeedNoChangeAndUnknownClientsAreNotFound) {
  FakeRunner run;
  run.RefuseLines("cake");
  BandwidthManager bw("br-lan", Rates(100000, 0, 0, 0), run);
  ASSERT_OK(bw.Init());
  ASSERT_OK(bw.AddClientShaping("m1", "10.0.0.5", 0, 3000));
  run.Clear();
  ASSERT_OK(bw.UpdateClientShaping("m1", 0, 7000));
  EXPECT_EQ(run.Lines(), std::vector<std::string>{
                             "tc class change dev br-lan parent 1:1 classid 1:10 htb rate 7000kbit ceil 7000kbit"});
  EXPECT_TRUE(bw.UpdateClientShaping("nobody", 0, 1).Is(Code::kNotFound));
}

// Shapings arriving while the queue is busy wait together and go in one
// `tc -force -batch -`; a member with a refused line is done again alone and
// fails alone.
constexpr int kShapedTogether = 8;
std::string GroupMac(int i) { return "g" + std::to_string(i); }
// Two third bytes among them, so the batch makes two tables.
std::string GroupIp(int i) { return "10.0." + std::to_string(i % 2 + 4) + "." + std::to_string(i + 20); }

// Holds the queue with a rate change of a shaped client ("held"), runs
// `call` for every group member at once, and opens the gate once all wait.
bool RunShapedTogether(test::Gate& gate, BandwidthManager& bw, std::vector<Status>& got,
                       const std::function<Status(int)>& call) {
  return test::GatherBehindGate(
      gate, kShapedTogether, [&] { (void)bw.UpdateClientShaping("held", 0, 3000); },
      [&](size_t i) { return call(static_cast<int>(i)); }, [&] { return bw.CommandsWaiting(); }, got);
}

TEST(BandwidthGroup, ShapingsWaitingTogetherGoInOneBatchEachWithItsOwnClasses) {
  test::Gate gate;
  HeldRunner run(gate, "class change dev br-lan parent 1:1 classid 1:10");
  BandwidthManager bw("br-lan", Rates(50000, 0, 5000, 1000), run);
  ASSERT_OK(bw.Init());
  ASSERT_OK(bw.AddClientShaping("held", "10.0.0.5", 0, 0));
  run.fake.Clear();
  std::vector<Status> got;
  ASSERT_TRUE(RunShapedTogether(gate, bw, got,
                                [&](int i) { return bw.AddClientShaping(GroupMac(i), GroupIp(i), 0, 2000 + i); }));
  for (int i = 0; i < kShapedTogether; ++i) EXPECT_OK(got[i]) << i;
  auto cmds = run.fake.Commands();
  ASSERT_GE(cmds.size(), 2u);
  // The held change (and its CAKE leaf's), then one batch for all.
  std::vector<std::string> after;
  for (size_t i = 1; i < cmds.size(); ++i) {
    if (cmds[i].Line().find("change") == std::string::npos) after.push_back(cmds[i].Line());
  }
  ASSERT_EQ(after, (std::vector<std::string>{"tc -force -batch -"}));
  const auto& batch =
      std::find_if(cmds.begin(), cmds.end(), [](const auto& c) { return c.Line() == "tc -force -batch -"; })->input;
  const auto lines = Lines(batch);
  // Each third byte's table once per device, ahead of every client's lines.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("divisor 256") != std::string::npos; }),
            4);
  EXPECT_NE(lines[0].find("divisor 256"), std::string::npos) << batch;
  std::set<uint32_t> ids;
  for (int i = 0; i < kShapedTogether; ++i) {
    auto cl = bw.Client(GroupMac(i));
    ASSERT_TRUE(cl.has_value()) << i;
    ids.insert(cl->class_id);
    EXPECT_NE(cl->up_class_id, 0u);
    const std::string id = "1:" + std::to_string(cl->class_id);
    EXPECT_TRUE(Has(lines, "class add dev br-lan parent 1:1 classid " + id + " htb rate " + std::to_string(2000 + i) +
                               "kbit ceil " + std::to_string(2000 + i) + "kbit"))
        << i;
    EXPECT_NE(batch.find("match ip dst " + GroupIp(i) + "/32 flowid " + id + "\n"), std::string::npos) << i;
    EXPECT_NE(batch.find("match ip src " + GroupIp(i) + "/32 flowid 1:" + std::to_string(cl->up_class_id) + "\n"),
              std::string::npos)
        << i;
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kShapedTogether));
}

TEST(BandwidthGroup, RemovalsWaitingTogetherGoInOneBatchAndFreeTheirIds) {
  test::Gate gate;
  HeldRunner run(gate, "class change dev br-lan parent 1:1 classid 1:10");
  BandwidthManager bw("br-lan", Rates(50000, 0, 5000, 1000), run);
  ASSERT_OK(bw.Init());
  ASSERT_OK(bw.AddClientShaping("held", "10.0.0.5", 0, 0));
  std::set<uint32_t> ids;
  for (int i = 0; i < kShapedTogether; ++i) {
    ASSERT_OK(bw.AddClientShaping(GroupMac(i), GroupIp(i), 0, 0));
    ids.insert(bw.Client(GroupMac(i))->class_id);
  }
  run.fake.Clear();
  std::vector<Status> got;
  ASSERT_TRUE(RunShapedTogether(gate, bw, got, [&](int i) { return bw.RemoveClientShaping(GroupMac(i)); }));
  auto cmds = run.fake.Commands();
  std::vector<std::string> after;
  std::string batch;
  for (const auto& c : cmds) {
    if (c.Line().find("change") != std::string::npos) continue;
    after.push_back(c.Line());
    batch = c.input;
  }
  ASSERT_EQ(after, (std::vector<std::string>{"tc -force -batch -"}));
  // Filter, leaf and class on each device for each client.
  EXPECT_EQ(std::count(batch.begin(), batch.end(), '\n'), 6 * kShapedTogether) << batch;
  for (int i = 0; i < kShapedTogether; ++i) EXPECT_FALSE(bw.HasClient(GroupMac(i))) << i;
  // The ids are free again once their classes are gone.
  std::set<uint32_t> again;
  for (int i = 0; i < kShapedTogether; ++i) {
    ASSERT_OK(bw.AddClientShaping("n" + std::to_string(i), GroupIp(i), 0, 0));
    again.insert(bw.Client("n" + std::to_string(i))->class_id);
  }
  EXPECT_EQ(again, ids);
}

TEST(BandwidthGroup, ARefusedMemberIsDoneAloneAndFailsAlone) {
  test::Gate gate;
  HeldRunner run(gate, "class change dev br-lan parent 1:1 classid 1:10");
  const std::string bad_ip = GroupIp(3);
  run.fake.RefuseLines("match ip dst " + bad_ip + "/32", "RTNETLINK answers: No space left on device");
  BandwidthManager bw("br-lan", Rates(50000, 0, 5000, 0), run);
  ASSERT_OK(bw.Init());
  ASSERT_OK(bw.AddClientShaping("held", "10.0.0.5", 0, 0));
  run.fake.Clear();
  std::vector<Status> got;
  ASSERT_TRUE(
      RunShapedTogether(gate, bw, got, [&](int i) { return bw.AddClientShaping(GroupMac(i), GroupIp(i), 0, 0); }));
  for (int i = 0; i < kShapedTogether; ++i) {
    if (i == 3) continue;
    EXPECT_OK(got[i]) << i;
    EXPECT_TRUE(bw.HasClient(GroupMac(i))) << i;
  }
  EXPECT_EQ(got[3].message().rfind("add client filter g3: ", 0), 0u) << got[3].message();
  EXPECT_NE(got[3].message().find("No space left on device"), std::string::npos) << got[3].message();
  // What the batch made for it was taken away before it was tried alone:
  // the class it was given is deleted, and added again by its own command.
  auto lines = run.fake.Lines();
  auto batches = std::count(lines.begin(), lines.end(), "tc -force -batch -");
  EXPECT_EQ(batches, 3) << "the batch, the refused member's undo, the take-back of its lone attempt";
  EXPECT_FALSE(bw.HasClient("g3"));  // its lone attempt failed too: nothing of it is left
  // Nobody else's class was taken away.
  auto cmds = run.fake.Commands();
  std::vector<std::string> undos;
  for (const auto& c : cmds) {
    if (c.Line() == "tc -force -batch -") undos.push_back(c.input);
  }
  ASSERT_EQ(undos.size(), 3u);
  const std::string& undo = undos[1];
  const size_t at = undo.find("class del dev br-lan classid ");
  ASSERT_NE(at, std::string::npos) << undo;
  const std::string id = undo.substr(at + 29, undo.find('\n', at) - at - 29);
  EXPECT_EQ(std::count(undo.begin(), undo.end(), '\n'), 3) << undo;
  EXPECT_TRUE(Has(lines, "tc class add dev br-lan parent 1:1 classid " + id + " htb rate 5000kbit ceil 5000kbit"));
  EXPECT_NE(undos[2].find("class del dev br-lan classid " + id + "\n"), std::string::npos) << undos[2];
}

TEST(BandwidthBatch, OneRunForAllClientsAndACleanStateWhenItFails) {
  FakeRunner run;
  BandwidthManager bw("br-lan", Rates(50000, 0, 0, 1000), run);
  ASSERT_OK(bw.Init());
  run.Clear();
  ASSERT_OK(bw.AddClientShapings({{"m1", "10.0.0.5", 0, 2000}, {"m2", "10.0.0.6", 500, 0}}));
  auto cmds = run.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Line(), "tc -force -batch -");
  EXPECT_EQ(cmds[0].input,
            "filter add dev br-lan parent 1: prio 1 handle 200: protocol ip u32 divisor 256\n"
            "filter add dev br-lan parent 1: prio 1 handle 100:0:1 protocol ip u32 ht 100:0: match u32 0 0 hashkey "
            "mask 0x000000ff at 16 link 200:\n"
            "filter add dev ifb0 parent 1: prio 1 handle 200: protocol ip u32 divisor 256\n"
            "filter add dev ifb0 parent 1: prio 1 handle 100:0:1 protocol ip u32 ht 100:0: match u32 0 0 hashkey "
            "mask 0x000000ff at 12 link 200:\n"
            "class add dev br-lan parent 1:1 classid 1:10 htb rate 2000kbit ceil 2000kbit\n"
            "qdisc add dev br-lan parent 1:10 cake bandwidth 2000kbit besteffort wash no-split-gso\n"
            "filter add dev br-lan parent 1: prio 1 handle 200:5:1 protocol ip u32 ht 200:5: match ip dst 10.0.0.5/32 "
            "flowid 1:10\n"
            "class add dev ifb0 parent 1:1 classid 1:10 htb rate 1000kbit ceil 1000kbit\n"
            "qdisc add dev ifb0 parent 1:10 cake bandwidth 1000kbit besteffort wash no-split-gso\n"
            "filter add dev ifb0 parent 1: prio 1 handle 200:5:1 protocol ip u32 ht 200:5: match ip src 10.0.0.5/32 "
            "flowid 1:10\n"
            "class add dev br-lan parent 1:1 classid 1:11 htb rate 50000kbit ceil 50000kbit\n"
            "qdisc add dev br-lan parent 1:11 cake bandwidth 50000kbit besteffort wash no-split-gso\n"
            "filter add dev br-lan parent 1: prio 1 handle 200:6:1 protocol ip u32 ht 200:6: match ip dst 10.0.0.6/32 "
            "flowid 1:11\n"
            "class add dev ifb0 parent 1:1 classid 1:11 htb rate 500kbit ceil 500kbit\n"
            "qdisc add dev ifb0 parent 1:11 cake bandwidth 500kbit besteffort wash no-split-gso\n"
            "filter add dev ifb0 parent 1: prio 1 handle 200:6:1 protocol ip u32 ht 200:6: match ip src 10.0.0.6/32 "
            "flowid 1:11\n");
  EXPECT_TRUE(bw.HasClient("m1") && bw.HasClient("m2"));
  // The tables it made stay known: a later client of the same byte makes none.
  run.Clear();
  ASSERT_OK(bw.AddClientShaping("m3", "10.0.0.7", 0, 0));
  for (const auto& l : run.Lines()) EXPECT_EQ(l.find("divisor"), std::string::npos) << l;

  FakeRunner failing;
  failing.RefuseLines("10.0.0.6/32", "RTNETLINK answers: File exists");
  BandwidthManager bw2("br-lan", Rates(50000, 0, 0, 0), failing);
  Status s = bw2.AddClientShapings({{"m1", "10.0.0.5", 0, 0}, {"m2", "10.0.0.6", 0, 0}});
  EXPECT_EQ(s.message().rfind("add client shapings: 1 of 2 clients not shaped: ", 0), 0u) << s.message();
  EXPECT_NE(s.message().find("RTNETLINK answers: File exists"), std::string::npos) << s.message();
  // The refused client alone is taken back; the table stays, the other client too.
  EXPECT_TRUE(bw2.HasClient("m1"));
  EXPECT_FALSE(bw2.HasClient("m2"));
  auto undo = failing.Commands().back();
  EXPECT_EQ(undo.Line(), "tc -force -batch -");
  EXPECT_EQ(undo.input,
            "filter del dev br-lan parent 1: prio 1 handle 200:6:1 u32\n"
            "qdisc del dev br-lan parent 1:11\n"
            "class del dev br-lan classid 1:11\n");
  // The caller's fallback one by one gets the freed id, and makes no table.
  failing.Clear();
  ASSERT_OK(bw2.AddClientShaping("m3", "10.0.0.7", 0, 0));
  EXPECT_EQ(bw2.Client("m3")->class_id, 11u);
  for (const auto& l : failing.StepLines()) EXPECT_EQ(l.find("divisor"), std::string::npos) << l;
}

// A boot run the kernel refused, or one ended at the time limit, may have
// made its tables: they are read back from the kernel before the next set-up
// and taken as made, never made twice. After a run ended at the limit the
// runs left are not tried.
TEST(BandwidthBatch, TablesOfAFailedRunAreReadBackAndTakenAsMade) {
  const std::string listing =
      "filter protocol ip pref 1 u32 chain 0 fh 200: ht divisor 256 \n"
      "filter protocol ip pref 1 u32 chain 0 fh 201: ht divisor 256 \n"
      "filter protocol ip pref 1 u32 chain 0 fh 100: ht divisor 256 \n"
      "filter protocol ip pref 1 u32 chain 0 fh 100:0:1 order 1 key ht 100 bkt 0 link 200: not_in_hw \n"
      "  match 00000000/00000000 at 0\n"
      "filter protocol ip pref 1 u32 chain 0 fh 800::800 order 2048 key ht 800 bkt 0 link 100: not_in_hw \n";
  struct Case {
    const char* name;
    bool killed;
  };
  for (const Case c : {Case{"refused", false}, Case{"cut", true}}) {
    SCOPED_TRACE(c.name);
    FakeRunner run;
    BandwidthManager bw("br-lan", Rates(50000, 0, 0, 0), run);
    ASSERT_OK(bw.Init());
    run.Clear();
    std::vector<ShapedClient> clients;
    for (size_t i = 0; i < BandwidthManager::kBootPart + 1; ++i) {
      clients.push_back(
          {"m" + std::to_string(i), "10.0." + std::to_string(i / 128) + "." + std::to_string(i % 128 + 1), 0, 0});
    }
    // Every run fails as a whole (its take-back does not); the listing
    // shows table 200: linked, 201: made but not linked.
    bool failing = true;
    run.AddRule([&](const test::RecordedCmd& cmd, Result<std::string>* r) {
      if (!failing || cmd.input.find("class add") == std::string::npos) return false;
      *r = Status::Error(std::string("tc [-force -batch -]: ") + (c.killed ? "signal: killed" : "exit status 1") +
                         " (stderr: )");
      return true;
    });
    run.ReplyWhenContains("tc filter show dev br-lan parent 1:", listing);
    Status s = bw.AddClientShapings(clients);
    EXPECT_FALSE(s.ok());
    for (const auto& cl : clients) EXPECT_FALSE(bw.HasClient(cl.mac)) << cl.mac;
    const auto cmds = run.Commands();
    // The run and its take-back; after a refusal the kernel's tables are
    // read before the second run and its take-back; after a cut the second
    // run is not tried.
    ASSERT_EQ(cmds.size(), c.killed ? 2u : 5u);
    EXPECT_EQ(
        cmds[0].input.rfind("filter add dev br-lan parent 1: prio 1 handle 200: protocol ip u32 divisor 256\n", 0), 0u);

    run.Clear();
    failing = false;
    ASSERT_OK(bw.AddClientShaping("a", "10.0.0.9", 0, 0));
    ASSERT_OK(bw.AddClientShaping("b", "10.0.1.9", 0, 0));
    ASSERT_OK(bw.AddClientShaping("c", "10.0.2.9", 0, 0));
    const auto lines = run.StepLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "tc filter show dev br-lan parent 1:"), 1);
    // 200: is there, 201: wants its link only, 202: both.
    for (const auto& l : lines) EXPECT_EQ(l.find("handle 200: "), std::string::npos) << l;
    EXPECT_FALSE(Has(lines, "tc filter add dev br-lan parent 1: prio 1 handle 201: protocol ip u32 divisor 256"));
    EXPECT_TRUE(Has(lines,
                    "tc filter add dev br-lan parent 1: prio 1 handle 100:1:1 protocol ip u32 ht 100:1: match u32 0 0 "
                    "hashkey mask 0x000000ff at 16 link 201:"));
    EXPECT_TRUE(Has(lines, "tc filter add dev br-lan parent 1: prio 1 handle 202: protocol ip u32 divisor 256"));
  }
}

// Clients beyond what one filter per priority allowed (2,047): a /20 LAN's
// 4,094 addresses in runs of bounded size, each with its own class and node.
TEST(BandwidthBatch, AWholeSlash20InRunsOfBoundedSize) {
  FakeRunner run;
  BandwidthManager bw("br-lan", Rates(100000, 0, 0, 0), run);
  ASSERT_OK(bw.Init());
  run.Clear();
  std::vector<ShapedClient> clients;
  for (int i = 1; i <= 4094; ++i) {
    clients.push_back(
        {"m" + std::to_string(i), "10.0." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256), 0, 0});
  }
  ASSERT_OK(bw.AddClientShapings(clients));
  // Runs of kBootPart clients, each well within the time limit.
  ASSERT_EQ(run.Commands().size(), (4094 + BandwidthManager::kBootPart - 1) / BandwidthManager::kBootPart);
  std::vector<std::string> lines;
  for (const auto& c : run.Commands()) {
    const auto more = Lines(c.input);
    EXPECT_LE(more.size(), 3 * BandwidthManager::kBootPart + 4);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  std::set<std::string> handles;
  size_t tables = 0;
  for (const auto& l : lines) {
    if (l.find("divisor 256") != std::string::npos) ++tables;
    if (l.find(" flowid ") == std::string::npos) continue;
    const std::string h = l.substr(l.find("handle ") + 7, l.find(" protocol") - l.find("handle ") - 7);
    EXPECT_TRUE(handles.insert(h).second) << "two filters share handle " << h;
  }
  EXPECT_EQ(handles.size(), 4094u);
  EXPECT_EQ(tables, 16u);                                // one per third byte of the /20
  EXPECT_EQ(bw.Client("m4094")->class_id, 4094u + 10u);  // 10 to 98, then 100 on
}

}  // namespace
}  // namespace qv
