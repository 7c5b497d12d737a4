// FirewallManager against a recording runner: exact command lines, their
// order, which failures stop or are ignored, listing parsers, and refusal of
// values that would change what nft parses.
#include "network/firewall_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "core/text.hpp"
#include "support/fake_runner.hpp"
#include "support/gate.hpp"
#include "support/status_matchers.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using test::FakeRunner;
using test::HeldRunner;

// Returns the position of the first line equal to `line`, or -1 when absent, so presence is
// checked with >= 0.
int IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

// The lines of the build script that Init fed to `nft -f -`.
std::vector<std::string> BuildScript(const FakeRunner& run) {
  // Takes the first nft call with the arguments "-f -", so a later retry of the script is not
  // returned here. Without such a call the result is empty.
  for (const auto& c : run.Commands()) {
    if (c.name == "nft" && c.args == Args{"-f", "-"}) return Lines(c.input);
  }
  return {};
}

// Every nft script holding `needle` fails with `stderr_text`.
void FailScript(FakeRunner& run, std::string needle, std::string stderr_text) {
  // Matches only nft commands whose standard input holds the needle, so argument-only commands are
  // left alone. The error copies the runner's form "nft [-f -]: exit status 1 (stderr: ...)".
  run.AddRule([needle = std::move(needle), stderr_text = std::move(stderr_text)](const test::RecordedCmd& c,
                                                                                 Result<std::string>* r) {
    if (c.name != "nft" || c.input.find(needle) == std::string::npos) return false;
    *r = Status::Error("nft [-f -]: exit status 1 (stderr: " + stderr_text + ")");
    return true;
  });
}

// nft's own refusal of a script line: it names the line of the script.
void FailScriptLine(FakeRunner& run, std::string needle) {
  // Refuses a script line holding the needle the way nft reports it: "/dev/stdin:N:1-20: Error:
  // boom" and then the line, with N counted from 1. When Init sends the script again without that
  // line, no line matches and the script passes.
  run.AddRule([needle = std::move(needle)](const test::RecordedCmd& c, Result<std::string>* r) {
    // Commands without a script on standard input are never refused by this rule.
    if (c.name != "nft" || c.input.empty()) return false;
    auto lines = Lines(c.input);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) == std::string::npos) continue;
      *r = Status::Error("nft [-f -]: exit status 1 (stderr: /dev/stdin:" + std::to_string(i + 1) +
                         ":1-20: Error: boom\n" + lines[i] + ")");
      return true;
    }
    return false;
  });
}

TEST(FirewallInit, BuildsTheTableInOneTransactionThatReplacesWhateverStands) {
  FakeRunner run;
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  ASSERT_OK(fw.Init());
  EXPECT_TRUE(fw.Initialized());
  // Exactly two commands. Forwarding is switched on first, then the whole table goes as one nft
  // script, which nft applies all or nothing.
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{"sysctl -w net.ipv4.ip_forward=1", "nft -f -"}));
  // Order matters. The table is declared so the delete that follows always has something to
  // delete, then it is created fresh. Sets come before the rules that name them, and the PPP
  // accept is inserted at the head of forward after all of the chain's appended rules.
  const std::vector<std::string> want = {
      // "table" makes the table when missing, so the delete never fails.
      "table inet quelvano",
      "delete table inet quelvano",
      "create table inet quelvano",
      "add set inet quelvano allowed_macs { type ether_addr; }",
      "add set inet quelvano wan_interfaces { type ifname; }",
      "add element inet quelvano wan_interfaces { eth0 }",
      "add set inet quelvano walled_garden { type ipv4_addr; flags interval; }",
      "add set inet quelvano allowed_ips { type ipv4_addr; }",
      "add set inet quelvano allowed_clients { type ether_addr . ipv4_addr; }",
      "add set inet quelvano blocked_sites { type ipv4_addr; flags interval; }",
      "add chain inet quelvano forward { type filter hook forward priority -2; policy drop; }",
      "add rule inet quelvano forward ct state established,related accept",
      "add rule inet quelvano forward iifname @wan_interfaces accept",
      "add rule inet quelvano forward ip daddr @blocked_sites oifname @wan_interfaces drop",
      "add rule inet quelvano forward ip daddr @walled_garden oifname @wan_interfaces accept",
      "add rule inet quelvano forward ether saddr @allowed_macs oifname @wan_interfaces ip ttl != { 63, 127 } "
      "counter drop comment \"anti-hotspot: block tethered devices\"",
      "add rule inet quelvano forward ether saddr . ip saddr @allowed_clients oifname @wan_interfaces accept",
      "add rule inet quelvano forward iifname ppp* ip saddr @allowed_ips oifname @wan_interfaces accept",
      "add rule inet quelvano forward oifname @wan_interfaces reject",
      "add rule inet quelvano forward accept",
      "add chain inet quelvano prerouting { type nat hook prerouting priority dstnat; policy accept; }",
      "add rule inet quelvano prerouting iifname br-lan ether saddr . ip saddr @allowed_clients accept",
      "add rule inet quelvano prerouting iifname br-lan ip daddr @walled_garden accept",
      "add rule inet quelvano prerouting iifname br-lan ip daddr 10.0.0.1 accept",
      "add rule inet quelvano prerouting iifname br-lan udp dport 53 dnat ip to 10.0.0.1:53",
      "add rule inet quelvano prerouting iifname br-lan tcp dport 53 dnat ip to 10.0.0.1:53",
      "add rule inet quelvano prerouting iifname br-lan tcp dport 80 dnat ip to 10.0.0.1:80",
      "add rule inet quelvano prerouting iifname br-lan tcp dport 443 dnat ip to 10.0.0.1:80",
      "add chain inet quelvano postrouting { type nat hook postrouting priority srcnat; policy accept; }",
      "add rule inet quelvano postrouting oifname @wan_interfaces masquerade",
      "add chain inet quelvano data_count { type filter hook forward priority -3; policy accept; }",
      "insert rule inet quelvano forward iifname ppp* oifname @wan_interfaces accept",
      "add rule inet quelvano postrouting oifname @wan_interfaces ip saddr 10.0.1.0/24 masquerade",
  };
  // Both sides are whole lines in order, so any extra, missing or reordered line fails.
  EXPECT_EQ(BuildScript(run), want);
}

// Turning anti-hotspot off before Init leaves the TTL drop out of the build script and changes
// nothing else checked here.
TEST(FirewallInit, AntiHotspotOffLeavesNoTtlRule) {
  FakeRunner run;
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  fw.SetAntiHotspot(false);
  ASSERT_OK(fw.Init());
  int forward_rules = 0;
  for (const auto& l : BuildScript(run)) {
    EXPECT_EQ(l.find("anti-hotspot"), std::string::npos) << l;
    // rfind(prefix, 0) == 0 is a starts-with test. The PPP rule begins with "insert rule", so it
    // is not counted.
    if (l.rfind("add rule inet quelvano forward", 0) == 0) ++forward_rules;
  }
  // With anti-hotspot on, the want list above has nine appended forward rules; the TTL drop is the
  // one missing here.
  EXPECT_EQ(forward_rules, 8);  // + the inserted PPP rule = nine in the chain
}

// A refused step fails the one transaction, so nothing of the table is
// applied; a refused optional rule is left out and the rest applied.
TEST(FirewallInit, FailuresStopOrWarnAsEachStepSays) {
  // Each case names a fragment that FailScriptLine makes nft refuse, the prefix Init's error must
  // start with, and whether the manager ends up initialized.
  struct Case {
    const char* fail;        // script line part that nft refuses
    const char* want_error;  // "" = Init succeeds without that line
    bool initialized;
  };
  const Case cases[] = {
      {"create table", "create table: nft", false},
      {"forward ct state", "forward established rule: nft", false},
      {"tcp dport 443", "https redirect: nft", false},
      {"data_count {", "create data_count chain: nft", false},
      {"ip ttl", "", true},  // anti-hotspot rule is optional
      {"@allowed_clients oifname", "forward allowed clients rule: nft", false},
      {"insert rule inet quelvano forward iifname ppp*", "", true},  // PPP forward rule is optional
      {"10.0.1.0/24", "", true},                                     // pool masquerade is optional
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    FakeRunner run;
    FailScriptLine(run, c.fail);
    FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
    Status s = fw.Init();
    const auto cmds = run.Commands();
    // *c.want_error is false only for the empty string, which marks an optional line.
    if (*c.want_error) {
      ASSERT_FALSE(s.ok());
      // The message starts with the step's own context and keeps nft's stderr after it.
      EXPECT_EQ(s.message().rfind(c.want_error, 0), 0u) << s.message();
      EXPECT_NE(s.message().find("Error: boom"), std::string::npos);
      // The sysctl and the one refused script: a required step's refusal ends Init without a
      // retry.
      EXPECT_EQ(cmds.size(), 2u) << "one transaction, not retried";
    } else {
      EXPECT_OK(s);
      // The sysctl, the refused script, and the script sent again.
      ASSERT_EQ(cmds.size(), 3u) << "tried again without the optional rule";
      for (const auto& l : Lines(cmds.back().input)) EXPECT_EQ(l.find(c.fail), std::string::npos) << l;
      // The retry is exactly one line shorter than the first script, so only the refused line was
      // dropped; every other line is sent again.
      EXPECT_EQ(Lines(cmds.back().input).size() + 1, Lines(cmds[1].input).size());
    }
    EXPECT_EQ(fw.Initialized(), c.initialized);
  }
  // All three optional rules refused: four tries, the table without them.
  FakeRunner run;
  // One refusal rule for each optional line. Each try drops one refused line, so three refusals
  // make four scripts, and with the sysctl five commands.
  for (const char* f : {"ip ttl", "insert rule", "10.0.1.0/24"}) FailScriptLine(run, f);
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  EXPECT_OK(fw.Init());
  EXPECT_EQ(run.Commands().size(), 5u);
}

// When sysctl fails, Init returns before any nft command.
TEST(FirewallInit, ForwardingFailureTouchesNoTable) {
  FakeRunner run;
  run.FailWhenContains("sysctl");
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  EXPECT_FALSE(fw.Init().ok());
  EXPECT_EQ(run.Lines().size(), 1u);
}

// An empty gateway falls back to 10.0.0.1. UpdateInterfaces with an empty gateway keeps that one
// while LAN and WAN change to eth1 and eth2, as the checks below show.
TEST(FirewallInit, GatewayDefaultsAndUpdateInterfacesKeepsItWhenEmpty) {
  FakeRunner run;
  FirewallManager fw("br-lan", "eth0", "", run);
  EXPECT_EQ(fw.GatewayIP(), "10.0.0.1");
  fw.UpdateInterfaces("eth1", "eth2", "");
  ASSERT_OK(fw.Init());
  auto lines = BuildScript(run);
  EXPECT_GE(IndexOf(lines, "add rule inet quelvano prerouting iifname eth1 tcp dport 80 dnat ip to 10.0.0.1:80"), 0);
  EXPECT_GE(IndexOf(lines, "add element inet quelvano wan_interfaces { eth2 }"), 0);

  fw.UpdateInterfaces("eth1", "eth2", "192.168.5.1");
  // Clearing the record makes BuildScript find the second Init's script, not the first.
  run.Clear();
  ASSERT_OK(fw.Init());
  EXPECT_GE(IndexOf(BuildScript(run), "add rule inet quelvano prerouting iifname eth1 ip daddr 192.168.5.1 accept"), 0);
}

// An empty WAN is refused after the sysctl but before any nft script, with the "add wan interface:
// " context.
TEST(FirewallInit, EmptyWanFailsBeforeAnyTableCommand) {
  FakeRunner run;
  FirewallManager fw("br-lan", "", "10.0.0.1", run);
  Status s = fw.Init();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("add wan interface: ", 0), 0u) << s.message();
  EXPECT_EQ(run.Lines(), std::vector<std::string>{"sysctl -w net.ipv4.ip_forward=1"});
}

// Cleanup deletes the table only after this instance's own Init succeeded, and then clears
// Initialized. After a failed Init, or a second time, it runs nothing and still returns OK.
TEST(FirewallCleanup, OnlyTheInstanceThatBuiltTheTableDeletesIt) {
  FakeRunner run;
  FailScriptLine(run, "create table");
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  EXPECT_FALSE(fw.Init().ok());
  run.Clear();
  EXPECT_OK(fw.Cleanup());
  EXPECT_TRUE(run.Lines().empty());

  FakeRunner ok_run;
  FirewallManager fw2("br-lan", "eth0", "10.0.0.1", ok_run);
  ASSERT_OK(fw2.Init());
  ok_run.Clear();
  EXPECT_OK(fw2.Cleanup());
  EXPECT_EQ(ok_run.Lines(), std::vector<std::string>{"nft delete table inet quelvano"});
  EXPECT_FALSE(fw2.Initialized());
  ok_run.Clear();
  EXPECT_OK(fw2.Cleanup());
  EXPECT_TRUE(ok_run.Lines().empty());
}

// ---------------------------------------------------------------------------

TEST(FirewallClients, AllowLowerCasesAndSkipsAnEmptyIP) {
  FakeRunner run;
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  // An empty IP adds only the MAC and no pair; every MAC is lower-cased before use.
  ASSERT_OK(fw.AllowClient("AA:BB:CC:DD:EE:FF", ""));
  ASSERT_OK(fw.AllowClient("aa:bb:cc:dd:ee:01", "10.0.0.5"));
  ASSERT_OK(fw.BlockClient("AA:BB:CC:DD:EE:01", "10.0.0.5"));
  // Allow adds the MAC, then the pair; block deletes them in the same order, MAC first.
  EXPECT_EQ(run.StepLines(), (std::vector<std::string>{
                                 "nft add element inet quelvano allowed_macs { aa:bb:cc:dd:ee:ff }",
                                 "nft add element inet quelvano allowed_macs { aa:bb:cc:dd:ee:01 }",
                                 "nft add element inet quelvano allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.5 }",
                                 "nft delete element inet quelvano allowed_macs { aa:bb:cc:dd:ee:01 }",
                                 "nft delete element inet quelvano allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.5 }",
                             }));
}

// Without the MAC at hand (an address, or a MAC without its address), the
// pairs are found in the listing: only the matching ones go.
TEST(FirewallClients, PairsRemovedByAddressOrByMACAlone) {
  const std::string listing =
      "table inet quelvano {\n\tset allowed_clients {\n\t\ttype ether_addr . ipv4_addr\n"
      "\t\telements = { aa:bb:cc:dd:ee:01 . 10.0.0.5, aa:bb:cc:dd:ee:02 . 10.0.0.6,\n"
      "\t\t\t     aa:bb:cc:dd:ee:03 . 10.0.0.5 }\n\t}\n}\n";
  FakeRunner run;
  run.ReplyWhenContains("list set inet quelvano allowed_clients", listing);
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  // DisallowIP lists the pairs and deletes each with that address, here two. BlockClient with an
  // empty IP deletes the MAC, then lists the pairs and deletes those with that MAC.
  ASSERT_OK(fw.DisallowIP("10.0.0.5"));
  ASSERT_OK(fw.BlockClient("AA:BB:CC:DD:EE:02", ""));
  // The fake's listing stays the same after the deletes, so the three pairs still give their two
  // distinct addresses.
  auto ips = fw.ListAllowedIPs();
  ASSERT_OK(ips);
  EXPECT_EQ(*ips, (std::set<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{
                             "nft list set inet quelvano allowed_clients",
                             "nft delete element inet quelvano allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.5 }",
                             "nft delete element inet quelvano allowed_clients { aa:bb:cc:dd:ee:03 . 10.0.0.5 }",
                             "nft delete element inet quelvano allowed_macs { aa:bb:cc:dd:ee:02 }",
                             "nft list set inet quelvano allowed_clients",
                             "nft delete element inet quelvano allowed_clients { aa:bb:cc:dd:ee:02 . 10.0.0.6 }",
                             "nft list set inet quelvano allowed_clients",
                         }));
}

// The texts are what nft 1.0 prints here.
TEST(FirewallClients, OnlyAlreadyThereAndNoSuchElementCountAsDone) {
  // Only "File exists" on an allow, and "No such file or directory" after "Could not process rule"
  // on a block, count as done. A bare "No such file or directory" means the table is missing and
  // fails a block too.
  const std::string kMissingTable = "Error: No such file or directory\nadd element inet quelvano allowed_macs";
  const std::string kNoElement = "Error: Could not process rule: No such file or directory\ndelete element";
  const std::string kExists = "Error: Could not process rule: File exists\n";
  const std::string kRefused = "Error: Could not process rule: Operation not permitted\n";
  struct Case {
    bool allow;
    std::string fail_on;  // "mac" or "ip" command
    std::string stderr_text;
    bool ok;
    const char* context;
  };
  // context is the prefix the error must start with: the call, the step (mac or ip) and its value.
  const std::vector<Case> cases = {
      {true, "allowed_macs", kExists, true, ""},
      {true, "allowed_macs", kMissingTable, false, "allow client mac aa:bb:cc:dd:ee:ff: "},
      {true, "allowed_macs", kRefused, false, "allow client mac aa:bb:cc:dd:ee:ff: "},
      {true, "allowed_clients", kMissingTable, false, "allow client ip 10.0.0.5: "},
      {true, "allowed_macs", kNoElement, false, "allow client mac aa:bb:cc:dd:ee:ff: "},
      {false, "allowed_macs", kNoElement, true, ""},
      {false, "allowed_clients", kNoElement, true, ""},
      {false, "allowed_macs", kMissingTable, false, "block client mac aa:bb:cc:dd:ee:ff: "},
      {false, "allowed_clients", kRefused, false, "block client ip 10.0.0.5: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allow ? "allow " : "block ") + c.fail_on + " " + c.stderr_text);
    FakeRunner run;
    // The same stderr is given to a single command and to a script naming fail_on, so the call
    // fails the same way whether it goes as a transaction or step by step.
    run.FailWhenContains(c.fail_on, c.stderr_text);
    // An allow goes as one transaction first; refused, each step alone.
    FailScript(run, c.fail_on, c.stderr_text);
    FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
    Status s =
        c.allow ? fw.AllowClient("aa:bb:cc:dd:ee:ff", "10.0.0.5") : fw.BlockClient("aa:bb:cc:dd:ee:ff", "10.0.0.5");
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (!c.ok) {
      // rfind(prefix, 0) == 0 is a starts-with check.
      EXPECT_EQ(s.message().rfind(c.context, 0), 0u) << s.message();
    }
  }
}

// The MAC delete runs first. When it fails with a missing table, the pair delete is never sent, so
// only one command is recorded.
TEST(FirewallClients, BlockStopsAtAFailedMacStep) {
  FakeRunner run;
  run.FailWhenContains("allowed_macs", "Error: No such file or directory");
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  EXPECT_FALSE(fw.BlockClient("aa:bb:cc:dd:ee:ff", "10.0.0.5").ok());
  EXPECT_EQ(run.Lines().size(), 1u);
}

// A value that reaches nft unchecked could run a second command.
TEST(FirewallValues, RefusesValuesThatWouldChangeTheCommand) {
  // Each value closes the element braces and appends a second nft command. Every method must
  // refuse it with kInvalid before running anything, as it must a hostname where an address is
  // needed or an IPv6 address for an IPv4 set.
  const std::string evil = "aa:bb:cc:dd:ee:ff }; flush set inet quelvano allowed_macs; {";
  const std::string evil_ip = "10.0.0.5 }; flush set inet quelvano allowed_macs; {";
  FakeRunner run;
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  std::vector<std::pair<std::string, Status>> results = {
      {"allow mac", fw.AllowClient(evil, "10.0.0.5")},
      {"allow ip", fw.AllowClient("aa:bb:cc:dd:ee:ff", evil_ip)},
      {"block mac", fw.BlockClient(evil, "")},
      {"block ip", fw.BlockClient("aa:bb:cc:dd:ee:ff", evil_ip)},
      {"disallow ip", fw.DisallowIP(evil_ip)},
      {"garden add", fw.AddWalledGardenIP(evil_ip)},
      {"garden del", fw.RemoveWalledGardenIP(evil_ip)},
      {"site add", fw.AddBlockedDomainIP(evil_ip)},
      {"site del", fw.RemoveBlockedDomainIP(evil_ip)},
      {"pppoe allow", fw.AllowPPPoEClient(evil_ip)},
      {"pppoe block", fw.BlockPPPoEClient(evil_ip)},
      {"counter add", fw.AddDataCounter(evil_ip)},
      {"counter get", fw.GetDataUsage(evil_ip).status()},
      {"counter del", fw.RemoveDataCounter(evil_ip)},
      {"dmz", fw.SetDMZ(evil_ip)},
      {"flush", fw.FlushConntrack(evil_ip)},
      {"hostname", fw.AddWalledGardenIP("example.com")},
      {"ipv6 into ipv4 set", fw.AllowPPPoEClient("::1")},
  };
  // The calls were all made while the vector was built; each must have returned kInvalid.
  for (const auto& [what, s] : results) {
    EXPECT_TRUE(s.Is(Code::kInvalid)) << what << ": " << s.message();
  }
  EXPECT_TRUE(run.Lines().empty());

  // A bad LAN name or gateway is refused by Init before even the sysctl. For the bad WAN, commands
  // may have run, but none may contain flush.
  FirewallManager bad_lan("br-lan;flush", "eth0", "10.0.0.1", run);
  EXPECT_TRUE(bad_lan.Init().Is(Code::kInvalid));
  FirewallManager bad_gw("br-lan", "eth0", "10.0.0.1:53 ; flush ruleset", run);
  EXPECT_TRUE(bad_gw.Init().Is(Code::kInvalid));
  EXPECT_TRUE(run.Lines().empty());
  FirewallManager bad_wan("br-lan", "eth0 }; flush ruleset; {", "10.0.0.1", run);
  EXPECT_TRUE(bad_wan.Init().Is(Code::kInvalid));
  for (const auto& l : run.Lines()) EXPECT_EQ(l.find("flush"), std::string::npos) << l;
}

TEST(FirewallValues, AddressesAreUsedInTheirPrintedForm) {
  FakeRunner run;
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  // A MAC with dashes and upper case is turned into colon-separated lower case before it reaches
  // nft.
  ASSERT_OK(fw.AllowClient("AA-BB-CC-DD-EE-FF", "10.0.0.5"));
  EXPECT_EQ(run.StepLines()[0], "nft add element inet quelvano allowed_macs { aa:bb:cc:dd:ee:ff }");
}

TEST(FirewallBatch, AllowsManyClientsInOneTransaction) {
  FakeRunner run;
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  // One bad MAC fails the call with kInvalid naming the value, yet the valid clients still go in
  // one script. The duplicate adds nothing, and the client with no address adds only its MAC.
  std::vector<ClientAddr> clients = {
      {"AA:BB:CC:DD:EE:01", "10.0.0.11"},
      {"aa:bb:cc:dd:ee:02", ""},
      {"bad; flush ruleset", "10.0.0.13"},
      {"aa:bb:cc:dd:ee:01", "10.0.0.11"},  // listed twice
  };
  Status s = fw.AllowClients(clients);
  EXPECT_TRUE(s.Is(Code::kInvalid));
  EXPECT_NE(s.message().find("bad; flush ruleset"), std::string::npos);
  auto cmds = run.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Line(), "nft -f -");
  // One line per set, elements joined by ", ": all MACs first, then all pairs.
  EXPECT_EQ(cmds[0].input,
            "add element inet quelvano allowed_macs { aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02 }\n"
            "add element inet quelvano allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.11 }\n");

  FakeRunner failing;
  // A refused transaction is reported with the "allow clients: " context.
  failing.FailWhenContains("nft -f -", "Error: No such file or directory");
  FirewallManager fw2("br-lan", "eth0", "10.0.0.1", failing);
  Status f = fw2.AllowClients({{"aa:bb:cc:dd:ee:01", "10.0.0.11"}});
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.message().rfind("allow clients: ", 0), 0u);
}

// Many blocks in one transaction: each element added and deleted again (so
// one already gone does not fail the rest), a MAC without its address with
// the pairs listed for it; a failed transaction falls back to one by one.
TEST(FirewallBatch, BlocksManyClientsInOneTransactionOrOneByOne) {
  FakeRunner run;
  run.ReplyWhenContains("list set inet quelvano allowed_clients",
                        "table inet quelvano {\n\tset allowed_clients {\n\t\telements = { aa:bb:cc:dd:ee:02 . "
                        "10.0.0.12, aa:bb:cc:dd:ee:09 . 10.0.0.19 }\n\t}\n}\n");
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  // One status per client in order. The invalid MAC gets kInvalid and is left out of the script.
  auto got = fw.BlockClients({{"AA:BB:CC:DD:EE:01", "10.0.0.11"}, {"aa:bb:cc:dd:ee:02", ""}, {"bad mac", ""}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_OK(got[0]);
  EXPECT_OK(got[1]);
  EXPECT_TRUE(got[2].Is(Code::kInvalid));
  auto cmds = run.Commands();
  // The first command is the allowed_clients listing used to find the pair of the MAC given
  // without an address.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1].Line(), "nft -f -");
  // Each element is added and then deleted. All MAC lines come first, then the pairs, ee:02's pair
  // coming from the listing. The listed pair of ee:09 is not touched.
  EXPECT_EQ(cmds[1].input,
            "add element inet quelvano allowed_macs { aa:bb:cc:dd:ee:01 }\n"
            "delete element inet quelvano allowed_macs { aa:bb:cc:dd:ee:01 }\n"
            "add element inet quelvano allowed_macs { aa:bb:cc:dd:ee:02 }\n"
            "delete element inet quelvano allowed_macs { aa:bb:cc:dd:ee:02 }\n"
            "add element inet quelvano allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.11 }\n"
            "delete element inet quelvano allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.11 }\n"
            "add element inet quelvano allowed_clients { aa:bb:cc:dd:ee:02 . 10.0.0.12 }\n"
            "delete element inet quelvano allowed_clients { aa:bb:cc:dd:ee:02 . 10.0.0.12 }\n");

  FakeRunner failing;
  failing.FailWhenContains("nft -f -", "Error: Could not process rule: Operation not permitted");
  FirewallManager fw2("br-lan", "eth0", "10.0.0.1", failing);
  // After the refused transaction, each client is blocked alone and answered by its own commands,
  // so the last command is the second client's pair delete.
  auto again = fw2.BlockClients({{"aa:bb:cc:dd:ee:01", "10.0.0.11"}, {"aa:bb:cc:dd:ee:03", "10.0.0.13"}});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_OK(again[0]);
  EXPECT_OK(again[1]);
  EXPECT_EQ(failing.Lines().back(),
            "nft delete element inet quelvano allowed_clients { aa:bb:cc:dd:ee:03 . 10.0.0.13 }");
}

// ---------------------------------------------------------------------------

// An ended session's cut does not wait behind the data poll's and the
// reconciliation's listings that are queued before it; the listing already
// running is let finish.
TEST(FirewallQueue, CutsGoBeforeWaitingListings) {
  test::Gate gate;
  // The data_count listing of the first poll is held at the gate, keeping the queue busy while the
  // other callers arrive.
  HeldRunner run(gate, "list chain inet quelvano data_count");
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  std::vector<std::thread> ts;
  ts.emplace_back([&] { (void)fw.GetDataUsages({"10.0.0.2"}); });  // running, held
  bool arrived = test::WaitUntil([&] { return run.fake.Lines().size() == 1; });
  const std::vector<std::function<void()>> callers = {
      [&] { (void)fw.GetDataUsages({"10.0.0.3"}); },
      [&] { (void)fw.ListAllowedMACs(); },
      [&] { (void)fw.ListAllowedClients(); },
      [&] {
        (void)fw.BlockClients({{"aa:bb:cc:dd:ee:01", "10.0.0.2"}, {"aa:bb:cc:dd:ee:02", "10.0.0.3"}});
      },
      [&] { (void)fw.BlockClient("aa:bb:cc:dd:ee:03", "10.0.0.4"); },
  };
  // Each caller starts only after the one before is counted as waiting, so they queue in the
  // listed order.
  for (size_t i = 0; arrived && i < callers.size(); ++i) {
    ts.emplace_back(callers[i]);
    arrived = test::WaitUntil([&] { return fw.CommandsWaiting() == i + 1; });
  }
  gate.Open();
  for (auto& t : ts) t.join();
  ASSERT_TRUE(arrived);
  auto lines = run.fake.Lines();
  // The held listing, then both cuts (the batch's script and the single block's two deletes), then
  // the waiting listings in arrival order.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "nft -a list chain inet quelvano data_count");
  EXPECT_EQ(lines[1], "nft -f -") << "the batch cut";
  EXPECT_EQ(lines[2], "nft delete element inet quelvano allowed_macs { aa:bb:cc:dd:ee:03 }");
  EXPECT_EQ(lines[3], "nft delete element inet quelvano allowed_clients { aa:bb:cc:dd:ee:03 . 10.0.0.4 }");
  EXPECT_EQ(lines[4], "nft -a list chain inet quelvano data_count");
  EXPECT_EQ(lines[5], "nft list set inet quelvano allowed_macs");
  EXPECT_EQ(lines[6], "nft list set inet quelvano allowed_clients");
}

// Allows, and blocks that name an address, arriving while the queue is busy
// wait together and are carried out by one transaction; when it is refused,
// each is done alone, so a bad member fails its own call only.
struct GroupedClientCase {
  const char* name;
  // Makes one client's call with its MAC and IP and returns that call's status.
  std::function<Status(FirewallManager&, const std::string&, const std::string&)> op;
  // The script lines one client adds to the joint transaction.
  std::function<std::string(const std::string& mac, const std::string& pair)> lines;
  // The commands of one client done alone.
  std::function<std::vector<std::string>(const std::string& mac, const std::string& pair)> alone;
  const char* error_prefix;  // of the bad member's message, before its MAC
};

// Gives each index a distinct upper-case MAC, the last byte in hex: 7 gives AA:BB:CC:00:00:07.
// Tests lower-case it before searching commands.
std::string GroupedMac(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "AA:BB:CC:00:00:%02X", i);
  return buf;
}
std::string GroupedIp(int i) { return "10.0.3." + std::to_string(i + 10); }

const std::vector<GroupedClientCase>& GroupedClientCases() {
  // The allow case has no lines: its joint script is checked as two lines, all MACs then all
  // pairs. The block case gives each client's add-then-delete lines, which must stand together in
  // the script.
  static const std::vector<GroupedClientCase> cases = {
      {"allow",
       [](FirewallManager& fw, const std::string& mac, const std::string& ip) { return fw.AllowClient(mac, ip); },
       nullptr,
       [](const std::string& mac, const std::string& pair) {
         return std::vector<std::string>{"nft add element inet quelvano allowed_macs { " + mac + " }",
                                         "nft add element inet quelvano allowed_clients { " + pair + " }"};
       },
       "allow client mac "},
      {"block",
       [](FirewallManager& fw, const std::string& mac, const std::string& ip) { return fw.BlockClient(mac, ip); },
       [](const std::string& mac, const std::string& pair) {
         return "add element inet quelvano allowed_macs { " + mac + " }\n" +
                "delete element inet quelvano allowed_macs { " + mac + " }\n" +
                "add element inet quelvano allowed_clients { " + pair + " }\n" +
                "delete element inet quelvano allowed_clients { " + pair + " }\n";
       },
       [](const std::string& mac, const std::string& pair) {
         return std::vector<std::string>{"nft delete element inet quelvano allowed_macs { " + mac + " }",
                                         "nft delete element inet quelvano allowed_clients { " + pair + " }"};
       },
       "block client mac "},
  };
  return cases;
}

// Calls c for kGroupedClients clients at once while a listing holds the
// queue (at the gate), and opens the gate once all of them wait. False when
// they did not all arrive.
constexpr int kGroupedClients = 16;
// got holds one Status per client index, so got[i] is the answer of the call made for
// GroupedMac(i).
bool RunGroupedCalls(const GroupedClientCase& c, test::Gate& gate, FirewallManager& fw, std::vector<Status>& got) {
  return test::GatherBehindGate(
      gate, kGroupedClients, [&] { (void)fw.ListAllowedMACs(); },
      [&](size_t i) { return c.op(fw, GroupedMac(static_cast<int>(i)), GroupedIp(static_cast<int>(i))); },
      [&] { return fw.CommandsWaiting(); }, got);
}

TEST(FirewallGroup, CallsWaitingTogetherGoInOneTransactionEachWithItsOwnAnswer) {
  for (const auto& c : GroupedClientCases()) {
    SCOPED_TRACE(c.name);
    test::Gate gate;
    HeldRunner run(gate, "list set inet quelvano allowed_macs");
    FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
    std::vector<Status> got;
    ASSERT_TRUE(RunGroupedCalls(c, gate, fw, got));
    for (int i = 0; i < kGroupedClients; ++i) EXPECT_OK(got[i]) << i;
    auto cmds = run.fake.Commands();
    // Sixteen calls came in while the listing held the queue, and they were carried out by a
    // single script.
    ASSERT_EQ(cmds.size(), 2u) << "the listing, then one transaction for all";
    EXPECT_EQ(cmds[1].Line(), "nft -f -");
    const std::string& script = cmds[1].input;
    for (int i = 0; i < kGroupedClients; ++i) {
      const std::string mac = ToLower(GroupedMac(i));
      const std::string pair = mac + " . " + GroupedIp(i);
      if (c.lines) {
        // For blocks, each client's four lines must appear side by side, not just somewhere in the
        // script.
        EXPECT_NE(script.find(c.lines(mac, pair)), std::string::npos) << mac;
      } else {
        EXPECT_NE(script.find(mac), std::string::npos) << mac;
        EXPECT_NE(script.find(pair), std::string::npos) << pair;
      }
    }
    if (!c.lines) {
      // Two lines: every MAC, then every pair.
      EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 2) << script;
      EXPECT_EQ(script.rfind("add element inet quelvano allowed_macs { ", 0), 0u) << script;
    }
  }
}

// The joint script is refused, and so is any command naming client 7's MAC; each member is then
// done alone.
TEST(FirewallGroup, ARefusedMemberFailsAloneAndTheOthersAreDone) {
  for (const auto& c : GroupedClientCases()) {
    SCOPED_TRACE(c.name);
    test::Gate gate;
    HeldRunner run(gate, "list set inet quelvano allowed_macs");
    const std::string bad = ToLower(GroupedMac(7));
    run.fake.FailWhenContains("nft -f -", "Error: Could not process rule: No space left on device");
    run.fake.FailWhenContains(bad, "Error: Could not process rule: No space left on device");
    FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
    std::vector<Status> got;
    ASSERT_TRUE(RunGroupedCalls(c, gate, fw, got));
    for (int i = 0; i < kGroupedClients; ++i) {
      if (i == 7) continue;
      EXPECT_OK(got[i]) << i;
    }
    // The bad member's message starts with its step prefix and lower-case MAC, and keeps nft's
    // stderr.
    EXPECT_EQ(got[7].message().rfind(std::string(c.error_prefix) + bad + ": ", 0), 0u) << got[7].message();
    EXPECT_NE(got[7].message().find("No space left on device"), std::string::npos) << got[7].message();
    // After the refused transaction, each member's own commands, in the
    // order they arrived; the bad one stops at its first.
    auto lines = run.fake.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "nft -f -");
    std::vector<std::string> rest(lines.begin() + 2, lines.end());
    // Each client runs two commands alone except client 7, which stops after its first: 2 * 16 - 1
    // = 31.
    EXPECT_EQ(rest.size(), static_cast<size_t>(2 * kGroupedClients - 1));
    for (int i = 0; i < kGroupedClients; ++i) {
      const std::string mac = ToLower(GroupedMac(i));
      auto own = c.alone(mac, mac + " . " + GroupedIp(i));
      EXPECT_TRUE(std::find(rest.begin(), rest.end(), own[0]) != rest.end()) << own[0];
      // Every client's first command is present; the second only for clients other than 7.
      EXPECT_EQ(std::find(rest.begin(), rest.end(), own[1]) != rest.end(), i != 7) << own[1];
    }
  }
}

// A joint allow that hangs and is ended by the queue's limit: every member
// is answered with it, and none is tried again step by step (each would
// hang as long again).
TEST(FirewallGroup, AHungTransactionFailsEveryMemberAndIsNotRetriedOneByOne) {
  test::Gate gate;
  HeldRunner run(gate, "list set inet quelvano allowed_macs");
  // The joint script fails the way a command ended by a signal is reported.
  run.fake.AddRule([](const test::RecordedCmd& c, Result<std::string>* r) {
    if (c.Line() != "nft -f -") return false;
    *r = Status::Error("nft [-f -]: signal: killed");
    return true;
  });
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  std::vector<Status> got;
  // Index 0 is the allow case.
  ASSERT_TRUE(RunGroupedCalls(GroupedClientCases()[0], gate, fw, got));
  for (int i = 0; i < kGroupedClients; ++i) {
    // Each member is answered with its own prefix and MAC, followed by the shared error.
    EXPECT_EQ(got[i].message(), "allow client mac " + ToLower(GroupedMac(i)) + ": nft [-f -]: signal: killed") << i;
  }
  // Only the listing and the one script, with no single-step retries after it.
  EXPECT_EQ(run.fake.Lines(), (std::vector<std::string>{"nft list set inet quelvano allowed_macs", "nft -f -"}));
}

// An allow with a deadline that is not taken up by then is left out whole:
// answered busy by its deadline, nothing of it run, whether it waited in the
// line behind another caller or led its own group waiting for the turn;
// the callers around it are carried out as before.
TEST(FirewallGroup, AnAllowNotTakenUpByItsDeadlineIsLeftUndone) {
  struct Case {
    const char* name;
    bool behind_another;  // else it leads, waiting for the turn itself
  };
  // Both MACs are already lower case, so they appear in the commands exactly as written.
  const std::string a = "aa:bb:cc:00:00:0a", b = "aa:bb:cc:00:00:0b";
  for (const Case& c : {Case{"in the line behind another allow", true}, Case{"leading, no turn by then", false}}) {
    SCOPED_TRACE(c.name);
    test::Gate gate;
    HeldRunner run(gate, "list set inet quelvano allowed_macs");
    FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
    // The held listing keeps the queue busy for the whole case, so neither allow gets the turn
    // before the gate opens.
    std::thread held([&] { (void)fw.ListAllowedMACs(); });
    bool arrived = gate.WaitForWaiters(1);
    Status got_a;
    std::thread first;
    // Behind another: a waits first and b joins the line after it. Otherwise b itself waits for
    // the turn.
    if (c.behind_another) {
      first = std::thread([&] { got_a = fw.AllowClient(a, "10.0.3.10"); });
      arrived = arrived && test::WaitUntil([&] { return fw.CommandsWaiting() == 1; });
    }
    // The deadline passes while the gate is still shut, since the gate opens only after b has
    // returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    Status got_b;
    std::thread second([&] { got_b = fw.AllowClientBy(b, "10.0.3.11", deadline); });
    // It leaves the line, or gives up waiting for the turn, at its deadline,
    // the queue still held.
    second.join();
    // b has left the line on its own while the queue was still held.
    EXPECT_EQ(fw.AllowsWaiting(), 0u);
    gate.Open();
    held.join();
    if (first.joinable()) first.join();
    if (second.joinable()) second.join();
    ASSERT_TRUE(arrived);
    // Busy is its own code, and the message names only the call and b's MAC.
    EXPECT_TRUE(got_b.Is(kFirewallBusy)) << got_b.message();
    EXPECT_EQ(got_b.message(), "allow client " + b + ": the firewall's queue is busy");
    // No command line or script names b, so nothing of it ran.
    for (const auto& cmd : run.fake.Commands()) {
      EXPECT_EQ(cmd.Line().find(b), std::string::npos) << cmd.Line();
      EXPECT_EQ(cmd.input.find(b), std::string::npos) << cmd.input;
    }
    if (c.behind_another) {
      EXPECT_OK(got_a);
    }
    // The line goes on: the next allow is carried out.
    const size_t before = run.fake.Commands().size();
    // A later allow with a distant deadline goes through, so a caller leaving at its deadline
    // leaves the line usable.
    EXPECT_OK(fw.AllowClientBy(a, "10.0.3.12", std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_GT(run.fake.Commands().size(), before);
  }
}

TEST(FirewallListing, ParsesSetElementsOverSeveralLines) {
  const std::string empty = "table inet quelvano {\n\tset allowed_macs {\n\t\ttype ether_addr\n\t}\n}\n";
  // A set with no elements line yields an empty result.
  EXPECT_TRUE(FirewallManager::ParseSetElements(empty).empty());
  const std::string five =
      "table inet quelvano {\n\tset allowed_macs {\n\t\ttype ether_addr\n"
      "\t\telements = { AA:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02,\n"
      "\t\t\t     aa:bb:cc:dd:ee:03, aa:bb:cc:dd:ee:04, aa:bb:cc:dd:ee:05 }\n\t}\n}\n";
  auto got = FirewallManager::ParseSetElements(five);
  // Elements are read across the line break and lower-cased: "AA:bb:..." becomes "aa:bb:...".
  EXPECT_EQ(got, (std::set<std::string>{"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:03",
                                        "aa:bb:cc:dd:ee:04", "aa:bb:cc:dd:ee:05"}));

  FakeRunner run;
  run.ReplyWhenContains("list set inet quelvano allowed_macs", five);
  // The allowed_clients listing fails, so ListAllowedIPs must report it under its own context.
  run.FailWhenContains("list set inet quelvano allowed_clients", "Error: No such file or directory");
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  auto macs = fw.ListAllowedMACs();
  ASSERT_OK(macs);
  EXPECT_EQ(macs->size(), 5u);
  auto ips = fw.ListAllowedIPs();
  ASSERT_FALSE(ips.ok());
  EXPECT_EQ(ips.status().message().rfind("list allowed ips: ", 0), 0u);
}

const char* kCounters =
    "table inet quelvano {\n"
    "\tchain data_count { # handle 4\n"
    "\t\ttype filter hook forward priority filter - 3; policy accept;\n"
    "\t\tip saddr 10.0.0.1 counter packets 5 bytes 300 # handle 40\n"
    "\t\tip daddr 10.0.0.1 counter packets 9 bytes 7000 # handle 41\n"
    "\t\tip saddr 10.0.0.10 counter packets 2 bytes 111 # handle 42\n"
    "\t\tip daddr 10.0.0.10 counter packets 2 bytes 222 # handle 43\n"
    "\t\tip daddr 10.0.0.2 counter packets 1 bytes 12x # handle 44\n"
    "\t}\n}\n";

TEST(FirewallCounters, SumsOnlyTheExactAddress) {
  EXPECT_EQ(FirewallManager::SumCounterBytes(kCounters, "10.0.0.1"), 7300);
  EXPECT_EQ(FirewallManager::SumCounterBytes(kCounters, "10.0.0.10"), 333);
  EXPECT_EQ(FirewallManager::SumCounterBytes(kCounters, "10.0.0.99"), 0);

  FakeRunner run;
  run.ReplyWhenContains("-a list chain inet quelvano data_count", kCounters);
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  auto one = fw.GetDataUsage("10.0.0.1");
  ASSERT_OK(one);
  EXPECT_EQ(*one, 7300);
  auto many = fw.GetDataUsages({"10.0.0.1", "10.0.0.10", "10.0.0.77"});
  ASSERT_OK(many);
  // An address with no counter rules maps to 0 instead of being absent.
  EXPECT_EQ(*many, (std::map<std::string, int64_t>{{"10.0.0.1", 7300}, {"10.0.0.10", 333}, {"10.0.0.77", 0}}));
  // One listing for the whole poll.
  EXPECT_EQ(run.Lines().size(), 2u);
}

// Twelve counts of 999999999999999999 bytes would total about 1.2e19, past int64's largest value
// of about 9.22e18. The sum passes it on the tenth addition and stays at the largest value.
TEST(FirewallCounters, SumsHoldAtTheLargestValueInsteadOfOverflowing) {
  std::string listing = "table inet quelvano {\n\tchain data_count {\n";
  for (int i = 0; i < 12; ++i)
    listing +=
        "\t\tip saddr 10.0.0.1 counter packets 1 bytes 999999999999999999 # handle " + std::to_string(40 + i) + "\n";
  listing += "\t}\n}\n";
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(FirewallManager::SumCounterBytes(listing, "10.0.0.1"), kMax);

  FakeRunner run;
  run.ReplyWhenContains("-a list chain inet quelvano data_count", listing);
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  auto many = fw.GetDataUsages({"10.0.0.1"});
  ASSERT_OK(many);
  EXPECT_EQ(many->at("10.0.0.1"), kMax);
}

// Both reads need the listing, so its failure fails them; the removal still returns OK.
TEST(FirewallCounters, ListingFailureFailsTheReadButNotTheRemoval) {
  FakeRunner run;
  run.FailWhenContains("list chain", "Error: No such file or directory");
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  EXPECT_FALSE(fw.GetDataUsage("10.0.0.1").ok());
  EXPECT_FALSE(fw.GetDataUsages({"10.0.0.1"}).ok());
  EXPECT_OK(fw.RemoveDataCounter("10.0.0.1"));
}

TEST(FirewallCounters, RemoveDeletesOnlyThatAddressesHandles) {
  FakeRunner run;
  run.ReplyWhenContains("-a list chain inet quelvano data_count", kCounters);
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  ASSERT_OK(fw.RemoveDataCounter("10.0.0.1"));
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{
                             "nft -a list chain inet quelvano data_count",
                             "nft delete rule inet quelvano data_count handle 40",
                             "nft delete rule inet quelvano data_count handle 41",
                         }));
}

TEST(FirewallCounters, AddingAgainReplacesInsteadOfCountingTwice) {
  FakeRunner run;
  run.ReplyWhenContains("-a list chain inet quelvano data_count", kCounters);
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  ASSERT_OK(fw.AddDataCounter("10.0.0.10"));
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{
                             "nft -a list chain inet quelvano data_count",
                             "nft delete rule inet quelvano data_count handle 42",
                             "nft delete rule inet quelvano data_count handle 43",
                             "nft add rule inet quelvano data_count ip saddr 10.0.0.10 counter",
                             "nft add rule inet quelvano data_count ip daddr 10.0.0.10 counter",
                         }));
}

// The forward chain as listed with -a. The anti-hotspot drop at handle 11 sits right before the
// allowed-pair accept at handle 12, and the dmz accept carries the "dmz" comment.
const char* kForward =
    "table inet quelvano {\n"
    "\tchain forward { # handle 5\n"
    "\t\ttype filter hook forward priority filter - 2; policy drop;\n"
    "\t\tiifname \"ppp*\" oifname @wan_interfaces accept # handle 30\n"
    "\t\tct state established,related accept # handle 6\n"
    "\t\tether saddr @allowed_macs oifname @wan_interfaces ip ttl != { 63, 127 } counter packets 0 bytes 0 drop "
    "comment \"anti-hotspot: block tethered devices\" # handle 11\n"
    "\t\tether saddr . ip saddr @allowed_clients oifname @wan_interfaces accept # handle 12\n"
    "\t\toifname @wan_interfaces reject # handle 14\n"
    "\t\tiifname @wan_interfaces ip daddr 10.0.0.50 accept comment \"dmz\" # handle 31\n"
    "\t}\n}\n";

// The old TTL rule is deleted by its handle. The chain is then listed again and the rule inserted
// at position 12, the handle of the allowed-pair accept, so it lands directly before it.
TEST(FirewallAntiHotspot, ReplacesTheRuleDirectlyBeforeTheAllowedPairAccept) {
  FakeRunner run;
  run.ReplyWhenContains("-a list chain inet quelvano forward", kForward);
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  ASSERT_OK(fw.ApplyAntiHotspot(true));
  EXPECT_EQ(run.Lines(),
            (std::vector<std::string>{
                "nft -a list chain inet quelvano forward",
                "nft delete rule inet quelvano forward handle 11",
                "nft -a list chain inet quelvano forward",
                "nft insert rule inet quelvano forward position 12 ether saddr @allowed_macs oifname "
                "@wan_interfaces ip ttl != { 63, 127 } counter drop comment \"anti-hotspot: block tethered devices\"",
            }));
  run.Clear();
  ASSERT_OK(fw.ApplyAntiHotspot(false));
  EXPECT_FALSE(fw.AntiHotspot());
  // With the setting off, only the listing and the delete of handle 11 run; nothing is inserted.
  EXPECT_EQ(run.Lines().size(), 2u);

  FakeRunner failing;
  failing.FailWhenContains("list chain");
  FirewallManager fw2("br-lan", "eth0", "10.0.0.1", failing);
  Status s = fw2.ApplyAntiHotspot(false);
  // The listing failure is reported with the "list forward chain: " context.
  EXPECT_EQ(s.message().rfind("list forward chain: ", 0), 0u);
  EXPECT_FALSE(fw2.AntiHotspot());  // stored before the listing
}

// The rules marked "dmz" are found by listing and deleted by handle, prerouting's 32 and then
// forward's 31. Only then are the dnat and the forward accept for the new host added.
TEST(FirewallDMZ, SetClearsTheOldHostFirst) {
  FakeRunner run;
  run.ReplyWhenContains("-a list chain inet quelvano forward", kForward);
  // The reply holds only rule lines. The handle-20 accept has no dmz comment and is kept.
  run.ReplyWhenContains("-a list chain inet quelvano prerouting",
                        "\t\tiifname @wan_interfaces dnat ip to 10.0.0.50 comment \"dmz\" # handle 32\n"
                        "\t\tiifname \"br-lan\" ip daddr 10.0.0.1 accept # handle 20\n");
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  ASSERT_OK(fw.SetDMZ("10.0.0.60"));
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{
                             "nft -a list chain inet quelvano prerouting",
                             "nft delete rule inet quelvano prerouting handle 32",
                             "nft -a list chain inet quelvano forward",
                             "nft delete rule inet quelvano forward handle 31",
                             "nft add rule inet quelvano prerouting iifname @wan_interfaces dnat ip to 10.0.0.60 "
                             "comment \"dmz\"",
                             "nft add rule inet quelvano forward iifname @wan_interfaces ip daddr 10.0.0.60 accept "
                             "comment \"dmz\"",
                         }));
}

// A walled-garden add does not count "File exists" as done: the error is returned with its
// context. The blocked-sites add is not affected by that rule.
TEST(FirewallGarden, ErrorsCarryTheirContextAndNothingIsIgnored) {
  FakeRunner run;
  run.FailWhenContains("walled_garden", "Error: Could not process rule: File exists");
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  Status s = fw.AddWalledGardenIP("198.18.0.3");
  EXPECT_EQ(s.message().rfind("add walled garden ip 198.18.0.3: ", 0), 0u) << s.message();
  EXPECT_OK(fw.AddBlockedDomainIP("198.18.0.4"));
  EXPECT_EQ(run.Lines().back(), "nft add element inet quelvano blocked_sites { 198.18.0.4 }");
  // PPPoE admission only warns.
  run.FailWhenContains("allowed_ips");
  EXPECT_OK(fw.AllowPPPoEClient("10.0.1.5"));
}

// FlushConntrack refuses with kInvalid any text that does not parse as an IP address.
TEST(FirewallConntrack, RefusesTextThatIsNoAddress) {
  FakeRunner run;
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", run);
  Status s = fw.FlushConntrack("not-an-ip");
  EXPECT_TRUE(s.Is(Code::kInvalid));
}

}  // namespace
}  // namespace qv
