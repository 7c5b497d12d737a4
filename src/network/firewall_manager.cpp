// nftables table "inet quelvano": build, removal and run-time operations.
// See firewall_manager.hpp for the contract.
#include "network/firewall_manager.hpp"

#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "network/conntrack.hpp"
#include "network/net_values.hpp"

namespace qv {

namespace {

// The build script and AddElementLines write the table name "quelvano" as literal text, so those
// must change together with this constant.
constexpr const char* kTable = "quelvano";
// The double quotes are part of the value, because nft takes the comment as a quoted string.
// ClearDMZ finds DMZ rules by this exact text, while ApplyAntiHotspot matches only "anti-hotspot".
constexpr const char* kAntiHotspotComment = "\"anti-hotspot: block tethered devices\"";
constexpr const char* kDMZComment = "\"dmz\"";
// This serves as the text of the optional build step and as the marker RunBuild looks for to log
// that the filter is on.
constexpr const char* kAntiHotspotWarning = "firewall: anti-hotspot rule (non-fatal)";

// nft prints this when an element added with "create" exists; "add" of an
// existing element succeeds by itself, so this is the only add error that
// means "already done".
bool AlreadyExists(const Status& s) { return s.message().find("File exists") != std::string::npos; }

// The kernel's answer to deleting an element that is not in the set. A
// missing table or set reads "Error: No such file or directory" without the
// "Could not process rule" part and stays an error.
bool NoSuchElement(const Status& s) {
  // Only this phrase counts as "already deleted". A missing table or set lacks it and stays an
  // error.
  return s.message().find("Could not process rule: No such file or directory") != std::string::npos;
}

std::string Brace(const std::string& v) { return "{ " + v + " }"; }

// An element of allowed_clients: "<mac> . <ip>", both canonical.
std::string PairElement(const std::string& mac, const std::string& ip) { return mac + " . " + ip; }

// The MAC and the address of a listed allowed_clients element.
std::optional<std::pair<std::string, std::string>> SplitPair(const std::string& element) {
  size_t dot = element.find(" . ");
  if (dot == std::string::npos) return std::nullopt;
  return std::make_pair(std::string(Trim(std::string_view(element).substr(0, dot))),
                        std::string(Trim(std::string_view(element).substr(dot + 3))));
}

// The handle of a listed rule line ("... # handle 12"), "" when none.
std::string HandleOf(const std::string& line) {
  size_t p = line.find("# handle ");
  if (p == std::string::npos) return "";
  // The 9 skips "# handle ". IsHandle rejects anything else, so only a valid handle reaches a
  // "delete rule ... handle" command.
  std::string h(Trim(std::string_view(line).substr(p + 9)));
  return net::IsHandle(h) ? h : "";
}

// The word following `key` as a whole word in line, "" when absent.
std::string WordAfter(const std::string& line, std::string_view key) {
  std::istringstream in(line);
  std::string w;
  while (in >> w) {
    if (w == key) {
      std::string next;
      if (in >> next) return next;
      return "";
    }
  }
  return "";
}

Status Invalid(const std::string& context, const std::string& what) {
  return Status::Invalid(context + ": invalid " + what);
}

}  // namespace

FirewallManager::FirewallManager(std::string lan_interface, std::string wan_interface, std::string gateway_ip,
                                 CommandRunner& runner)
    : lan_interface_(std::move(lan_interface)),
      wan_interface_(std::move(wan_interface)),
      gateway_ip_(std::move(gateway_ip)),
      exec_queue_(runner) {
  // Init later checks that whatever stands here parses as IPv4.
  if (gateway_ip_.empty()) {
    log::Warn("firewall: no gateway IP configured, defaulting to 10.0.0.1");
    gateway_ip_ = "10.0.0.1";
  }
}

// Nothing is rebuilt here; the new names take effect at the next Build. An empty gateway keeps the
// old one.
void FirewallManager::UpdateInterfaces(const std::string& lan, const std::string& wan, const std::string& gateway) {
  lan_interface_ = lan;
  wan_interface_ = wan;
  if (!gateway.empty()) gateway_ip_ = gateway;
}

Result<std::string> FirewallManager::Nft(const Args& args) { return exec_queue_.Run("nft", args); }

std::string FirewallManager::NftIgnore(const Args& args) { return exec_queue_.RunIgnoreError("nft", args); }

Result<std::string> FirewallManager::ListChain(const std::string& chain) {
  return Nft({"-a", "list", "chain", "inet", kTable, chain});
}

// ---------------------------------------------------------------------------
// Init and Cleanup

Status FirewallManager::Init() {
  log::Info("firewall: initializing nftables rules",
            {{"lan", lan_interface_}, {"wan", wan_interface_}, {"gateway", gateway_ip_}});
  // Both checks come before sysctl and nft, so a bad name or gateway fails with nothing changed.
  if (!net::IsValidIfName(lan_interface_)) {
    return Status::Invalid("firewall: invalid LAN interface name \"" + lan_interface_ + "\"");
  }
  if (!net::CanonicalIPv4(gateway_ip_)) {
    return Status::Invalid("firewall: invalid gateway address \"" + gateway_ip_ + "\"");
  }
  auto fwd = exec_queue_.Run("sysctl", {"-w", "net.ipv4.ip_forward=1"});
  if (!fwd.ok()) return fwd.status().Wrap("enable ip forwarding");
  Status s = Build();
  if (!s.ok()) return s;
  // This is set only after a successful Build. Cleanup deletes the table only when it is set.
  initialized_.store(true);
  log::Info("firewall: initialization complete");
  return Status();
}

Status FirewallManager::Build() {
  const std::string lan = lan_interface_;
  // Init checks that gateway_ip_ parses before it calls Build.
  const std::string gw = *net::CanonicalIPv4(gateway_ip_);
  const std::string t = kTable;

  // Example: rule("forward", {"accept"}) gives the words "add rule inet quelvano forward accept".
  auto rule = [&](const std::string& chain, std::initializer_list<std::string> words) {
    Args a{"add", "rule", "inet", t, chain};
    a.insert(a.end(), words);
    return a;
  };
  // Every step becomes one line of a single `nft -f -` script, which the
  // kernel applies as one transaction: the old table is replaced by the
  // whole new one, or nothing changes at all.
  std::vector<Step> steps;
  // run only records the step, so its status is always ok and the step loops below never stop
  // early. Nothing reaches the kernel until RunBuild.
  auto run = [&](const Step& st) -> Status {
    steps.push_back(st);
    return Status();
  };

  // The delete comes first and is kIgnore. The "table" line RunBuild puts ahead of it makes sure
  // there is something to delete.
  const std::vector<Step> head = {
      {{"delete", "table", "inet", t}, kIgnore, ""},
      {{"create", "table", "inet", t}, kFatal, "create table"},
      {{"add", "set", "inet", t, "allowed_macs", "{ type ether_addr; }"}, kFatal, "create allowed_macs set"},
      {{"add", "set", "inet", t, "wan_interfaces", "{ type ifname; }"}, kFatal, "create wan_interfaces set"},
  };
  for (const auto& st : head) {
    Status s = run(st);
    if (!s.ok()) return s;
  }
  // This check runs after the head steps are recorded but before anything is sent, so an invalid
  // WAN name returns with the kernel untouched.
  if (!net::IsValidIfName(wan_interface_)) {
    return Status::Invalid("add wan interface: invalid interface name \"" + wan_interface_ + "\"");
  }
  const std::vector<Step> body1 = {
      {{"add", "element", "inet", t, "wan_interfaces", Brace(wan_interface_)}, kFatal, "add wan interface"},
      {{"add", "set", "inet", t, "walled_garden", "{ type ipv4_addr; flags interval; }"},
       kFatal,
       "create walled_garden set"},
      {{"add", "set", "inet", t, "allowed_ips", "{ type ipv4_addr; }"}, kFatal, "create allowed_ips set"},
      {{"add", "set", "inet", t, "allowed_clients", "{ type ether_addr . ipv4_addr; }"},
       kFatal,
       "create allowed_clients set"},
      {{"add", "set", "inet", t, "blocked_sites", "{ type ipv4_addr; flags interval; }"},
       kFatal,
       "create blocked_sites set"},
      {{"add", "chain", "inet", t, "forward", "{ type filter hook forward priority -2; policy drop; }"},
       kFatal,
       "create forward chain"},
      {rule("forward", {"ct", "state", "established,related", "accept"}), kFatal, "forward established rule"},
      {rule("forward", {"iifname", "@wan_interfaces", "accept"}), kFatal, "forward wan-in rule"},
      {rule("forward", {"ip", "daddr", "@blocked_sites", "oifname", "@wan_interfaces", "drop"}), kFatal,
       "forward blocked sites rule"},
      {rule("forward", {"ip", "daddr", "@walled_garden", "oifname", "@wan_interfaces", "accept"}), kFatal,
       "forward walled garden rule"},
  };
  for (const auto& st : body1) {
    Status s = run(st);
    if (!s.ok()) return s;
  }
  // The optional TTL drop is recorded just before the allowed_clients accept rule. Since rules in
  // forward run in the order added, an allowed MAC whose TTL is not in the set is dropped before
  // it can be accepted.
  if (anti_hotspot_.load()) {
    (void)run({rule("forward", {"ether", "saddr", "@allowed_macs", "oifname", "@wan_interfaces", "ip", "ttl",
                                "!=", "{ 63, 127 }", "counter", "drop", "comment", kAntiHotspotComment}),
               kWarn, kAntiHotspotWarning});
  }
  // Forward order after this: established, WAN-in accept, blocked-site drop, walled-garden accept,
  // the optional TTL drop, the pair accept, PPP accept, reject to the WAN, then accept everything
  // else (LAN to LAN).
  const std::vector<Step> body2 = {
      // A hotspot client is admitted by its pair of MAC and address only:
      // a device that takes a paying client's IP, or copies its MAC, does
      // not ride its session; a PPPoE subscriber's address arrives on its
      // own PPP interface.
      {rule("forward",
            {"ether", "saddr", ".", "ip", "saddr", "@allowed_clients", "oifname", "@wan_interfaces", "accept"}),
       kFatal, "forward allowed clients rule"},
      {rule("forward", {"iifname", "ppp*", "ip", "saddr", "@allowed_ips", "oifname", "@wan_interfaces", "accept"}),
       kFatal, "forward allowed ips rule"},
      {rule("forward", {"oifname", "@wan_interfaces", "reject"}), kFatal, "forward reject rule"},
      {rule("forward", {"accept"}), kFatal, "forward lan accept rule"},
      {{"add", "chain", "inet", t, "prerouting", "{ type nat hook prerouting priority dstnat; policy accept; }"},
       kFatal,
       "create prerouting chain"},
      {rule("prerouting", {"iifname", lan, "ether", "saddr", ".", "ip", "saddr", "@allowed_clients", "accept"}), kFatal,
       "prerouting skip authed client"},
      {rule("prerouting", {"iifname", lan, "ip", "daddr", "@walled_garden", "accept"}), kFatal,
       "prerouting skip walled garden"},
      {rule("prerouting", {"iifname", lan, "ip", "daddr", gw, "accept"}), kFatal, "prerouting skip gateway"},
      {rule("prerouting", {"iifname", lan, "udp", "dport", "53", "dnat", "ip", "to", gw + ":53"}), kFatal,
       "dns udp redirect"},
      {rule("prerouting", {"iifname", lan, "tcp", "dport", "53", "dnat", "ip", "to", gw + ":53"}), kFatal,
       "dns tcp redirect"},
      {rule("prerouting", {"iifname", lan, "tcp", "dport", "80", "dnat", "ip", "to", gw + ":80"}), kFatal,
       "http redirect"},
      {rule("prerouting", {"iifname", lan, "tcp", "dport", "443", "dnat", "ip", "to", gw + ":80"}), kFatal,
       "https redirect"},
      {{"add", "chain", "inet", t, "postrouting", "{ type nat hook postrouting priority srcnat; policy accept; }"},
       kFatal,
       "create postrouting chain"},
      {rule("postrouting", {"oifname", "@wan_interfaces", "masquerade"}), kFatal, "masquerade rule"},
      {{"add", "chain", "inet", t, "data_count", "{ type filter hook forward priority -3; policy accept; }"},
       kFatal,
       "create data_count chain"},
      {{"insert", "rule", "inet", t, "forward", "iifname", "ppp*", "oifname", "@wan_interfaces", "accept"},
       kWarn,
       "firewall: pppoe forward rule"},
      {rule("postrouting", {"oifname", "@wan_interfaces", "ip", "saddr", "10.0.1.0/24", "masquerade"}), kWarn,
       "firewall: pppoe masquerade rule"},
  };
  // The PPP forward step is an "insert", so it lands at the head of forward, before even the
  // established rule. Both PPPoE steps are kWarn and may be left out.
  for (const auto& st : body2) {
    Status s = run(st);
    if (!s.ok()) return s;
  }
  // The whole step list goes to the kernel here, as one script.
  return RunBuild(steps);
}

// Each pass either returns or removes one kWarn step, so the loop ends after at most one retry per
// optional step.
Status FirewallManager::RunBuild(std::vector<Step> steps) {
  // An optional step that the kernel refuses is warned about and left out,
  // and the rest is tried again (at most once per optional step).
  for (;;) {
    // "table" makes the table when it is missing, so the delete after it
    // never fails: the script replaces whatever stands.
    std::string script = "table inet quelvano\n";
    // Arguments are joined with single spaces. Multi-word arguments such as "{ type ether_addr; }"
    // go into the line as they are.
    for (const auto& st : steps) {
      std::string line;
      for (const auto& a : st.args) {
        if (!line.empty()) line += ' ';
        line += a;
      }
      script += line + "\n";
    }
    auto r = exec_queue_.RunInput("nft", {"-f", "-"}, script);
    if (r.ok()) {
      for (const auto& st : steps) {
        // The "enabled" line is logged only when the anti-hotspot step survived into the script
        // that succeeded.
        if (st.text == kAntiHotspotWarning) {
          log::Info("firewall: anti-hotspot TTL filter enabled");
        }
      }
      return Status();
    }
    // nft names the script line it refused ("/dev/stdin:<line>:<columns>:
    // Error: ..."); line 1 is the "table" line, so step i is line i + 2.
    std::optional<size_t> failed;
    const std::string& msg = r.status().message();
    if (size_t p = msg.find("/dev/stdin:"); p != std::string::npos) {
      size_t start = p + 11, end = msg.find(':', start);
      if (end != std::string::npos) {
        // A line number below 2 (the "table" line) or past the last step leaves failed empty, and
        // the whole error is returned.
        if (auto n = ParseInt64(std::string_view(msg).substr(start, end - start)); n && *n >= 2) {
          if (static_cast<size_t>(*n - 2) < steps.size()) failed = static_cast<size_t>(*n - 2);
        }
      }
    }
    if (!failed) return r.status().Wrap("build table");
    const Step& st = steps[*failed];
    // A refused kFatal step is reported under its own text; a refused kIgnore step is reported as
    // "build table".
    if (st.kind != kWarn) return r.status().Wrap(st.kind == kFatal ? st.text : "build table");
    log::Warn(st.text, {{"error", r.status().message()}});
    // The refused optional step is dropped and the shorter script is sent again.
    steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(*failed));
  }
}

Status FirewallManager::Cleanup() {
  if (!initialized_.load()) {
    log::Info("firewall: skipping cleanup (this instance did not initialize the firewall)");
    return Status();
  }
  log::Info("firewall: cleaning up");
  // Errors of the delete are dropped, so Cleanup always returns ok.
  NftIgnore({"delete", "table", "inet", kTable});
  initialized_.store(false);
  log::Info("firewall: cleanup complete");
  return Status();
}

// ---------------------------------------------------------------------------
// Clients

Status FirewallManager::AllowClient(const std::string& mac, const std::string& ip) {
  return AllowWithin(mac, ip, std::nullopt);
}

Status FirewallManager::AllowClientBy(const std::string& mac, const std::string& ip, Deadline deadline) {
  return AllowWithin(mac, ip, deadline);
}

Status FirewallManager::AllowWithin(const std::string& mac_in, const std::string& ip_in,
                                    std::optional<Deadline> deadline) {
  // ClientOp holds the lower-cased MAC, the IP as given, their canonical forms (filled below) and
  // the result.
  ClientOp op{ToLower(mac_in), ip_in, "", "", Status()};
  log::Info("firewall: allowing client", {{"mac", op.mac}, {"ip", ip_in}});
  auto cmac = net::CanonicalMAC(op.mac);
  if (!cmac) return Invalid("allow client mac " + op.mac, "MAC address");
  op.cmac = *cmac;
  // With an empty ip only the MAC element is added, with no pair.
  if (!ip_in.empty()) {
    auto cip = net::CanonicalIPv4(ip_in);
    if (!cip) return Invalid("allow client ip " + ip_in, "IPv4 address");
    op.cip = *cip;
  }
  // A thread that already holds the queue's turn must not submit, because the group leader would
  // wait for that same turn. Such a caller's allow runs at once, alone.
  if (exec_queue_.HeldHere()) return AllowAlone(op);
  // Submit returns false only when a deadline passed before this op was taken into a group; then
  // nothing of it was done.
  if (!allows_.Submit(op, deadline)) {
    log::Warn("firewall: allow not started in time, left undone", {{"mac", op.mac}, {"ip", ip_in}});
    return Status::Of(kFirewallBusy, "allow client " + op.mac + ": the firewall's queue is busy");
  }
  // op.out was filled by RunAllows, on whichever thread led the group.
  return op.out;
}

Status FirewallManager::AllowAlone(const ClientOp& op) {
  auto r = Nft({"add", "element", "inet", kTable, "allowed_macs", Brace(op.cmac)});
  // "Already there" counts as success for both the MAC and the pair.
  if (!r.ok() && !AlreadyExists(r.status())) return r.status().Wrap("allow client mac " + op.mac);
  if (!op.cip.empty()) {
    auto r2 = Nft({"add", "element", "inet", kTable, "allowed_clients", Brace(PairElement(op.cmac, op.cip))});
    if (!r2.ok() && !AlreadyExists(r2.status())) return r2.status().Wrap("allow client ip " + op.ip);
  }
  return Status();
}

namespace {

// "add element inet quelvano <set> { a, b, ... }" lines, a few hundred
// elements to a line.
void AddElementLines(std::string& script, const char* set, const std::vector<std::string>& values) {
  // Elements are split into lines of 256. Example: 600 MACs give lines of 256, 256 and 88; no
  // values give no line.
  constexpr size_t kPerLine = 256;
  for (size_t i = 0; i < values.size(); i += kPerLine) {
    script += "add element inet quelvano ";
    script += set;
    script += " { ";
    for (size_t j = i; j < values.size() && j < i + kPerLine; ++j) {
      if (j > i) script += ", ";
      script += values[j];
    }
    script += " }\n";
  }
}

}  // namespace

// Across the group, MACs and pairs are de-duplicated. Example: two callers with the same MAC and
// different IPs give one MAC element and two pair elements.
void FirewallManager::RunAllows(const std::vector<ClientOp*>& group) {
  // One transaction, also for a caller alone (one nft instead of two).
  std::vector<std::string> macs, pairs;
  std::set<std::string> seen_macs, seen_pairs;
  for (const ClientOp* op : group) {
    if (seen_macs.insert(op->cmac).second) macs.push_back(op->cmac);
    if (!op->cip.empty() && seen_pairs.insert(PairElement(op->cmac, op->cip)).second) {
      pairs.push_back(PairElement(op->cmac, op->cip));
    }
  }
  std::string script;
  AddElementLines(script, "allowed_macs", macs);
  AddElementLines(script, "allowed_clients", pairs);
  // "add" of an element already there succeeds in a script, so the one
  // transaction fails only for a real fault; then each alone, for its own
  // answer.
  auto r = exec_queue_.RunInput("nft", {"-f", "-"}, script);
  if (r.ok()) return;
  // The hung batch is not retried one by one. Each member gets the kill status, wrapped with its
  // own MAC.
  if (KilledAtLimit(r.status())) {
    // Hung and ended by the queue's limit: one by one would hang as long
    // again for each. Every member fails with it; the transaction is whole
    // or absent in the kernel, and an allow without a session is taken
    // back by the reconciliation.
    log::Warn("firewall: grouped allow hung and was ended",
              {{"count", static_cast<int64_t>(group.size())}, {"error", r.status().message()}});
    for (ClientOp* op : group) op->out = r.status().Wrap("allow client mac " + op->mac);
    return;
  }
  log::Warn("firewall: grouped allow failed, allowing one by one",
            {{"count", static_cast<int64_t>(group.size())}, {"error", r.status().message()}});
  // Each member gets the answer of its own two-command allow.
  for (ClientOp* op : group) op->out = AllowAlone(*op);
}

Status FirewallManager::BlockClient(const std::string& mac_in, const std::string& ip_in) {
  ClientOp op{ToLower(mac_in), ip_in, "", "", Status()};
  log::Info("firewall: blocking client", {{"mac", op.mac}, {"ip", ip_in}});
  auto cmac = net::CanonicalMAC(op.mac);
  if (!cmac) return Invalid("block client mac " + op.mac, "MAC address");
  op.cmac = *cmac;
  if (!ip_in.empty()) {
    auto cip = net::CanonicalIPv4(ip_in);
    if (!cip) return Invalid("block client ip " + ip_in, "IPv4 address");
    op.cip = *cip;
  }
  // The grouped path writes a pair element for every op, so an op without an address, or one on a
  // thread holding the turn, is blocked alone instead.
  if (op.cip.empty() || exec_queue_.HeldHere()) return BlockAlone(op);
  // Without a deadline Submit only returns once the op is carried out, so its bool is not needed.
  blocks_.Submit(op);
  return op.out;
}

Status FirewallManager::BlockAlone(const ClientOp& op) {
  // The urgent-lane turn is held for every command of this block, including the listing and
  // deletes of DeletePairs.
  ExecQueue::Turn cut(exec_queue_, ExecQueue::Lane::kUrgent);
  auto r = Nft({"delete", "element", "inet", kTable, "allowed_macs", Brace(op.cmac)});
  // "No such element" means the MAC was not allowed, which counts as blocked.
  if (!r.ok() && !NoSuchElement(r.status())) return r.status().Wrap("block client mac " + op.mac);
  if (!op.cip.empty()) {
    auto r2 = Nft({"delete", "element", "inet", kTable, "allowed_clients", Brace(PairElement(op.cmac, op.cip))});
    if (!r2.ok() && !NoSuchElement(r2.status())) return r2.status().Wrap("block client ip " + op.ip);
    return Status();
  }
  // No address given: whatever addresses the MAC is allowed with go too.
  return DeletePairs([&](const std::string& m, const std::string&) { return m == op.cmac; })
      .Wrap("block client mac " + op.mac);
}

void FirewallManager::RunBlocks(const std::vector<ClientOp*>& group) {
  // A group of one skips the script and uses the plain deletes.
  if (group.size() == 1) {
    group[0]->out = BlockAlone(*group[0]);
    return;
  }
  // Adding an element first makes its deletion succeed whether or not it
  // was there, so the transaction fails only for a real fault.
  std::string script;
  std::set<std::string> seen;
  auto both = [&](const char* set, const std::string& v) {
    // The key is set plus value, so a MAC or pair that appears in several ops is added and deleted
    // once.
    if (!seen.insert(std::string(set) + " " + v).second) return;
    script += std::string("add element inet quelvano ") + set + " { " + v + " }\n";
    script += std::string("delete element inet quelvano ") + set + " { " + v + " }\n";
  };
  for (const ClientOp* op : group) {
    both("allowed_macs", op->cmac);
    both("allowed_clients", PairElement(op->cmac, op->cip));
  }
  auto r = exec_queue_.RunInput("nft", {"-f", "-"}, script);
  if (r.ok()) return;
  log::Warn("firewall: grouped block failed, blocking one by one",
            {{"count", static_cast<int64_t>(group.size())}, {"error", r.status().message()}});
  // After a failed transaction, each member's answer comes from its own BlockAlone.
  for (ClientOp* op : group) op->out = BlockAlone(*op);
}

std::vector<Status> FirewallManager::BlockClients(const std::vector<ClientAddr>& clients) {
  // With the turn held, the BlockClient calls below see HeldHere and block alone instead of
  // submitting to the group.
  ExecQueue::Turn cut(exec_queue_, ExecQueue::Lane::kUrgent);
  std::vector<Status> out(clients.size());
  // With no client or one client, the per-client path is used directly.
  if (clients.size() < 2) {
    for (size_t i = 0; i < clients.size(); ++i) out[i] = BlockClient(clients[i].mac, clients[i].ip);
    return out;
  }
  std::vector<std::string> elements_macs, elements_pairs;
  std::set<std::string> whole_macs;  // MACs given without an address: all their pairs go
  for (size_t i = 0; i < clients.size(); ++i) {
    auto m = net::CanonicalMAC(clients[i].mac);
    std::optional<std::string> ip;
    if (!clients[i].ip.empty()) ip = net::CanonicalIPv4(clients[i].ip);
    // An invalid entry keeps its Invalid status and is left out of the script. The fallback loop
    // below skips it, because its status is not ok.
    if (!m || (!clients[i].ip.empty() && !ip)) {
      out[i] = Invalid("block client " + clients[i].mac, "MAC or IPv4 address");
      continue;
    }
    elements_macs.push_back(*m);
    if (ip) {
      elements_pairs.push_back(PairElement(*m, *ip));
    } else {
      whole_macs.insert(*m);
    }
  }
  // For MACs given without an address, their current pairs are found from a listing. When the
  // listing fails, only their MAC elements are deleted.
  if (!whole_macs.empty()) {
    auto listed = ListSet("allowed_clients", "list allowed clients");
    if (listed.ok()) {
      for (const auto& element : *listed) {
        auto pair = SplitPair(element);
        if (!pair || !whole_macs.count(pair->first)) continue;
        auto m = net::CanonicalMAC(pair->first);
        auto ip = net::CanonicalIPv4(pair->second);
        // Listed elements are canonicalized again so that they match the form the script writes.
        if (m && ip) elements_pairs.push_back(PairElement(*m, *ip));
      }
    }
  }
  log::Info("firewall: blocking clients", {{"count", static_cast<int64_t>(elements_macs.size())}});
  // Adding an element first makes its deletion succeed whether or not it
  // was there, so the transaction fails only for a real fault.
  std::string script;
  auto both = [&](const char* set, const std::vector<std::string>& values) {
    for (const auto& v : values) {
      script += std::string("add element inet quelvano ") + set + " { " + v + " }\n";
      script += std::string("delete element inet quelvano ") + set + " { " + v + " }\n";
    }
  };
  both("allowed_macs", elements_macs);
  both("allowed_clients", elements_pairs);
  // When every client was invalid, no nft runs.
  if (script.empty()) return out;
  auto r = exec_queue_.RunInput("nft", {"-f", "-"}, script);
  if (r.ok()) return out;
  log::Warn("firewall: batch block failed, blocking one by one", {{"error", r.status().message()}});
  for (size_t i = 0; i < clients.size(); ++i) {
    // Only clients whose entry was valid are retried one by one.
    if (out[i].ok()) out[i] = BlockClient(clients[i].mac, clients[i].ip);
  }
  return out;
}

// Lists the pairs once, then deletes each match with its own command. The first real error stops
// the loop, and later matches stay.
Status FirewallManager::DeletePairs(const std::function<bool(const std::string&, const std::string&)>& which) {
  auto listed = ListSet("allowed_clients", "list allowed clients");
  if (!listed.ok()) return listed.status();
  for (const auto& element : *listed) {
    auto pair = SplitPair(element);
    // which sees the listed text of each side, lower-cased by ParseSetElements.
    if (!pair || !which(pair->first, pair->second)) continue;
    auto m = net::CanonicalMAC(pair->first);
    auto ip = net::CanonicalIPv4(pair->second);
    if (!m || !ip) continue;
    auto r = Nft({"delete", "element", "inet", kTable, "allowed_clients", Brace(PairElement(*m, *ip))});
    if (!r.ok() && !NoSuchElement(r.status())) return r.status();
  }
  return Status();
}

Status FirewallManager::DisallowIP(const std::string& ip_in) {
  auto cip = net::CanonicalIPv4(ip_in);
  if (!cip) return Invalid("disallow ip " + ip_in, "IPv4 address");
  // The address is checked before the turn is taken, so an invalid one never waits for the queue.
  ExecQueue::Turn cut(exec_queue_, ExecQueue::Lane::kUrgent);
  log::Info("firewall: removing allowed address", {{"ip", *cip}});
  return DeletePairs([&](const std::string&, const std::string& ip) { return ip == *cip; })
      .Wrap("disallow ip " + ip_in);
}

Status FirewallManager::DisallowClient(const std::string& mac_in, const std::string& ip_in) {
  // An empty MAC takes the address out with whatever MAC it has.
  if (mac_in.empty()) return DisallowIP(ip_in);
  auto cmac = net::CanonicalMAC(ToLower(mac_in));
  auto cip = net::CanonicalIPv4(ip_in);
  if (!cmac || !cip) return Invalid("disallow client " + mac_in + " " + ip_in, "MAC or IPv4 address");
  ExecQueue::Turn cut(exec_queue_, ExecQueue::Lane::kUrgent);
  log::Info("firewall: removing allowed pair", {{"mac", *cmac}, {"ip", *cip}});
  auto r = Nft({"delete", "element", "inet", kTable, "allowed_clients", Brace(PairElement(*cmac, *cip))});
  if (!r.ok() && !NoSuchElement(r.status())) return r.status().Wrap("disallow client " + *cmac + " " + *cip);
  return Status();
}

Status FirewallManager::AllowClients(const std::vector<ClientAddr>& clients) {
  return AllowClientsWithCounters(clients, {});
}

Status FirewallManager::AllowClientsWithCounters(const std::vector<ClientAddr>& clients,
                                                 const std::vector<std::string>& counter_ips) {
  // Invalid entries are collected, but the valid ones are still applied. Their names are reported
  // only after the transaction succeeds.
  std::vector<std::string> macs, pairs, invalid, counters;
  std::set<std::string> seen_macs, seen_pairs;
  for (const auto& c : clients) {
    auto m = net::CanonicalMAC(c.mac);
    std::optional<std::string> ip;
    if (!c.ip.empty()) ip = net::CanonicalIPv4(c.ip);
    if (!m || (!c.ip.empty() && !ip)) {
      invalid.push_back(c.mac);
      continue;
    }
    if (seen_macs.insert(*m).second) macs.push_back(*m);
    if (ip && seen_pairs.insert(PairElement(*m, *ip)).second) pairs.push_back(PairElement(*m, *ip));
  }
  std::set<std::string> seen_counters;
  for (const auto& c : counter_ips) {
    auto ip = net::CanonicalIPv4(c);
    if (!ip) {
      invalid.push_back(c);
      continue;
    }
    if (seen_counters.insert(*ip).second) counters.push_back(*ip);
  }
  log::Info("firewall: allowing clients",
            {{"count", static_cast<int64_t>(macs.size())}, {"counters", static_cast<int64_t>(counters.size())}});
  // With no valid MAC and no valid counter address, nothing is sent to nft.
  if (!macs.empty() || !counters.empty()) {
    // One transaction: the kernel applies all of it or none of it.
    std::string script;
    AddElementLines(script, "allowed_macs", macs);
    AddElementLines(script, "allowed_clients", pairs);
    if (!counters.empty()) {
      // Never two counters for one address: its traffic would count twice.
      if (auto listing = ListChain("data_count"); listing.ok()) {
        for (const auto& line : Lines(*listing)) {
          // seen_counters holds canonical addresses, and CounterLineAddress gives the address word
          // of a listed rule, as it was matched for saddr or daddr.
          if (!seen_counters.count(CounterLineAddress(line))) continue;
          std::string h = HandleOf(line);
          if (!h.empty()) script += "delete rule inet quelvano data_count handle " + h + "\n";
        }
      }
      for (const auto& ip : counters) {
        script += "add rule inet quelvano data_count ip saddr " + ip + " counter\n";
        script += "add rule inet quelvano data_count ip daddr " + ip + " counter\n";
      }
    }
    auto r = exec_queue_.RunInput("nft", {"-f", "-"}, script);
    // A failed transaction returns here, before any report of invalid entries.
    if (!r.ok()) return r.status().Wrap("allow clients");
  }
  if (!invalid.empty()) {
    std::string names;
    for (const auto& m : invalid) names += (names.empty() ? "" : ", ") + m;
    return Status::Invalid("allow clients: invalid MAC or IPv4 address: " + names);
  }
  return Status();
}

std::set<std::string> FirewallManager::ParseSetElements(const std::string& listing) {
  std::set<std::string> out;
  // Only the text between "elements = {" and the next "}" is read. A listing without that text (an
  // empty set) gives an empty set.
  size_t p = listing.find("elements = {");
  if (p == std::string::npos) return out;
  p += 12;
  size_t e = listing.find('}', p);
  if (e == std::string::npos) e = listing.size();
  std::string_view body(listing.data() + p, e - p);
  size_t start = 0;
  while (start <= body.size()) {
    size_t comma = body.find(',', start);
    if (comma == std::string_view::npos) comma = body.size();
    std::string item = ToLower(Trim(body.substr(start, comma - start)));
    if (!item.empty()) out.insert(item);
    start = comma + 1;
  }
  return out;
}

Result<std::set<std::string>> FirewallManager::ListSet(const std::string& set, const char* context) {
  auto r = Nft({"list", "set", "inet", kTable, set});
  if (!r.ok()) return r.status().Wrap(context);
  return ParseSetElements(*r);
}

Result<std::set<std::string>> FirewallManager::ListAllowedMACs() {
  return ListSet("allowed_macs", "list allowed macs");
}

Result<std::set<std::string>> FirewallManager::ListAllowedIPs() {
  auto listed = ListSet("allowed_clients", "list allowed ips");
  if (!listed.ok()) return listed.status();
  std::set<std::string> out;
  for (const auto& element : *listed) {
    // Addresses come from the pairs, not from allowed_ips. An address allowed with two MACs
    // appears once.
    if (auto pair = SplitPair(element)) out.insert(pair->second);
  }
  return out;
}

Result<std::vector<ClientAddr>> FirewallManager::ListAllowedClients() {
  auto listed = ListSet("allowed_clients", "list allowed clients");
  if (!listed.ok()) return listed.status();
  std::vector<ClientAddr> out;
  for (const auto& element : *listed) {
    if (auto pair = SplitPair(element)) out.push_back({pair->first, pair->second});
  }
  return out;
}

// These are the addresses added by AllowPPPoEClient, read from allowed_ips.
Result<std::set<std::string>> FirewallManager::ListPPPoEIPs() { return ListSet("allowed_ips", "list pppoe ips"); }

// ---------------------------------------------------------------------------
// Walled garden, blocked sites, PPPoE

Status FirewallManager::ElementOp(const std::string& verb, const std::string& set, const std::string& ip) {
  auto cip = net::CanonicalIPv4(ip);
  if (!cip) return Status::Invalid("invalid IPv4 address \"" + ip + "\"");
  auto r = Nft({verb, "element", "inet", kTable, set, Brace(*cip)});
  // Unlike the client paths, an element that already exists or is missing is returned as an error
  // here.
  return r.ok() ? Status() : r.status();
}

Status FirewallManager::AddWalledGardenIP(const std::string& ip) {
  log::Info("firewall: adding walled garden IP", {{"ip", ip}});
  return ElementOp("add", "walled_garden", ip).Wrap("add walled garden ip " + ip);
}

Status FirewallManager::RemoveWalledGardenIP(const std::string& ip) {
  log::Info("firewall: removing walled garden IP", {{"ip", ip}});
  return ElementOp("delete", "walled_garden", ip).Wrap("remove walled garden ip " + ip);
}

Status FirewallManager::AddBlockedDomainIP(const std::string& ip) {
  log::Info("firewall: adding blocked site IP", {{"ip", ip}});
  return ElementOp("add", "blocked_sites", ip).Wrap("add blocked site ip " + ip);
}

Status FirewallManager::RemoveBlockedDomainIP(const std::string& ip) {
  log::Info("firewall: removing blocked site IP", {{"ip", ip}});
  return ElementOp("delete", "blocked_sites", ip).Wrap("remove blocked site ip " + ip);
}

Status FirewallManager::AllowPPPoEClient(const std::string& ip) {
  log::Info("firewall: allowing PPPoE client", {{"ip", ip}});
  auto cip = net::CanonicalIPv4(ip);
  if (!cip) return Invalid("allow pppoe client " + ip, "IPv4 address");
  // Errors of the add are dropped, so a valid address always gives ok.
  NftIgnore({"add", "element", "inet", kTable, "allowed_ips", Brace(*cip)});
  return Status();
}

Status FirewallManager::BlockPPPoEClient(const std::string& ip) {
  log::Info("firewall: blocking PPPoE client", {{"ip", ip}});
  auto cip = net::CanonicalIPv4(ip);
  if (!cip) return Invalid("block pppoe client " + ip, "IPv4 address");
  NftIgnore({"delete", "element", "inet", kTable, "allowed_ips", Brace(*cip)});
  return Status();
}

// ---------------------------------------------------------------------------
// Data counters

std::string FirewallManager::CounterLineAddress(const std::string& line) {
  std::string a = WordAfter(line, "saddr");
  if (a.empty()) a = WordAfter(line, "daddr");
  return a;
}

namespace {

// Bytes of one counter line: the digits right after the first "bytes ".
std::optional<int64_t> LineBytes(const std::string& line) {
  size_t p = line.find("bytes ");
  if (p == std::string::npos) return std::nullopt;
  p += 6;
  size_t e = p;
  while (e < line.size() && line[e] >= '0' && line[e] <= '9') ++e;
  // Up to 18 digits always fit in int64; longer runs are rejected before they are parsed.
  if (e - p > 18) return std::nullopt;
  return ParseInt64(std::string_view(line).substr(p, e - p));
}

// sum + bytes (both >= 0), held at the largest value instead of overflowing:
// a listing may hold any number of counters for one address.
int64_t AddBytes(int64_t sum, int64_t bytes) {
  // Example: with sum = max - 10 and bytes = 20, the result is max rather than a wrapped negative.
  return sum > std::numeric_limits<int64_t>::max() - bytes ? std::numeric_limits<int64_t>::max() : sum + bytes;
}

}  // namespace

int64_t FirewallManager::SumCounterBytes(const std::string& listing, const std::string& ip) {
  int64_t sum = 0;
  for (const auto& line : Lines(listing)) {
    // Both rules of an address (saddr and daddr) match, so the sum covers both directions.
    if (CounterLineAddress(line) != ip) continue;
    if (auto b = LineBytes(line)) sum = AddBytes(sum, *b);
  }
  return sum;
}

Status FirewallManager::AddDataCounter(const std::string& ip) {
  log::Info("firewall: adding data counter", {{"ip", ip}});
  auto cip = net::CanonicalIPv4(ip);
  if (!cip) return Invalid("add data counter " + ip, "IPv4 address");
  // A second counter for the same address (boot reload, an address handed
  // to a new client) would count its traffic twice: replace, never stack.
  if (auto listing = ListChain("data_count"); listing.ok()) {
    for (const auto& line : Lines(*listing)) {
      if (CounterLineAddress(line) != *cip) continue;
      std::string h = HandleOf(line);
      if (!h.empty()) NftIgnore({"delete", "rule", "inet", kTable, "data_count", "handle", h});
    }
  }
  // One rule counts each direction. Both adds ignore errors, so the result is ok for any valid
  // address.
  NftIgnore({"add", "rule", "inet", kTable, "data_count", "ip", "saddr", *cip, "counter"});
  NftIgnore({"add", "rule", "inet", kTable, "data_count", "ip", "daddr", *cip, "counter"});
  return Status();
}

Result<int64_t> FirewallManager::GetDataUsage(const std::string& ip) {
  auto cip = net::CanonicalIPv4(ip);
  if (!cip) return Invalid("get data usage " + ip, "IPv4 address");
  auto listing = ListChain("data_count");
  if (!listing.ok()) return listing.status();
  return SumCounterBytes(*listing, *cip);
}

// The result is keyed by the callers' spellings. Two spellings of one address both get its full
// sum, and an address without counters stays 0.
Result<std::map<std::string, int64_t>> FirewallManager::GetDataUsages(const std::vector<std::string>& ips) {
  // canonical form -> the callers' spellings of it
  std::map<std::string, std::vector<std::string>> wanted;
  std::map<std::string, int64_t> out;
  for (const auto& ip : ips) {
    auto cip = net::CanonicalIPv4(ip);
    if (!cip) return Invalid("get data usage " + ip, "IPv4 address");
    wanted[*cip].push_back(ip);
    out[ip] = 0;
  }
  // An empty request returns an empty map without listing the chain.
  if (ips.empty()) return out;
  auto listing = ListChain("data_count");
  if (!listing.ok()) return listing.status();
  for (const auto& line : Lines(*listing)) {
    auto it = wanted.find(CounterLineAddress(line));
    if (it == wanted.end()) continue;
    auto b = LineBytes(line);
    if (!b) continue;
    for (const auto& spelling : it->second) out[spelling] = AddBytes(out[spelling], *b);
  }
  return out;
}

Status FirewallManager::RemoveDataCounter(const std::string& ip) {
  log::Info("firewall: removing data counter", {{"ip", ip}});
  auto cip = net::CanonicalIPv4(ip);
  if (!cip) return Invalid("remove data counter " + ip, "IPv4 address");
  auto listing = ListChain("data_count");
  // If the chain cannot be listed, nothing is removed and the call still answers ok.
  if (!listing.ok()) return Status();
  for (const auto& line : Lines(*listing)) {
    if (CounterLineAddress(line) != *cip) continue;
    std::string h = HandleOf(line);
    if (!h.empty()) NftIgnore({"delete", "rule", "inet", kTable, "data_count", "handle", h});
  }
  return Status();
}

// ---------------------------------------------------------------------------
// Anti-hotspot and DMZ

Status FirewallManager::ApplyAntiHotspot(bool enabled) {
  // The flag is stored before any nft call, so the next Build follows it even if this call fails.
  anti_hotspot_.store(enabled);
  auto listing = ListChain("forward");
  if (!listing.ok()) return listing.status().Wrap("list forward chain");
  // Every anti-hotspot rule is deleted first, so enabling twice never leaves two of them.
  for (const auto& line : Lines(*listing)) {
    if (line.find("anti-hotspot") == std::string::npos) continue;
    std::string h = HandleOf(line);
    if (!h.empty()) NftIgnore({"delete", "rule", "inet", kTable, "forward", "handle", h});
  }
  if (!enabled) {
    log::Info("firewall: anti-hotspot disabled");
    return Status();
  }
  std::string handle;
  // The chain is listed again after the deletes. The first forward rule that names allowed_clients
  // and accepts gives the position handle, and the insert puts the drop just before it.
  if (auto again = ListChain("forward"); again.ok()) {
    for (const auto& line : Lines(*again)) {
      if (line.find("allowed_clients") == std::string::npos || line.find("accept") == std::string::npos) continue;
      if (line.find("anti-hotspot") != std::string::npos) continue;
      handle = HandleOf(line);
      if (!handle.empty()) break;
    }
  }
  // When no such rule is found, nothing is inserted and the call still logs "enabled" and returns
  // ok.
  if (!handle.empty()) {
    auto r = Nft({"insert",  "rule",          "inet",    kTable,
                  "forward", "position",      handle,    "ether",
                  "saddr",   "@allowed_macs", "oifname", "@wan_interfaces",
                  "ip",      "ttl",           "!=",      "{ 63, 127 }",
                  "counter", "drop",          "comment", kAntiHotspotComment});
    if (!r.ok()) return r.status().Wrap("insert anti-hotspot rule");
  }
  log::Info("firewall: anti-hotspot enabled");
  return Status();
}

Status FirewallManager::SetDMZ(const std::string& host_ip) {
  log::Info("firewall: setting DMZ host", {{"ip", host_ip}});
  auto host = net::CanonicalIPv4(host_ip);
  if (!host) return Invalid("set DMZ to " + host_ip, "IPv4 address");
  (void)ClearDMZ();
  // The DNAT in prerouting sends WAN-side traffic to the host. The forward accept lets it pass the
  // drop policy. Both rules carry kDMZComment so that ClearDMZ can find them.
  auto r = Nft({"add", "rule", "inet", kTable, "prerouting", "iifname", "@wan_interfaces", "dnat", "ip", "to", *host,
                "comment", kDMZComment});
  if (!r.ok()) return r.status().Wrap("set DMZ to " + host_ip);
  auto r2 = Nft({"add", "rule", "inet", kTable, "forward", "iifname", "@wan_interfaces", "ip", "daddr", *host, "accept",
                 "comment", kDMZComment});
  if (!r2.ok()) return r2.status().Wrap("set DMZ forward to " + host_ip);
  log::Info("firewall: DMZ set", {{"hostIP", host_ip}});
  return Status();
}

Status FirewallManager::ClearDMZ() {
  log::Info("firewall: clearing DMZ rules");
  // Chains that cannot be listed are skipped, and deletes ignore errors, so ClearDMZ always
  // returns ok.
  for (const char* chain : {"prerouting", "forward"}) {
    auto listing = ListChain(chain);
    if (!listing.ok()) continue;
    for (const auto& line : Lines(*listing)) {
      if (line.find(kDMZComment) == std::string::npos) continue;
      std::string h = HandleOf(line);
      if (!h.empty()) NftIgnore({"delete", "rule", "inet", kTable, chain, "handle", h});
    }
  }
  log::Info("firewall: DMZ cleared");
  return Status();
}

Status FirewallManager::FlushConntrack(const std::string& ip) {
  // The number of deleted flows is dropped; only the status is passed on.
  auto r = FlushConntrackFor(ip);
  return r.ok() ? Status() : r.status();
}

Status FirewallManager::FlushConntracks(const std::vector<std::string>& ips) {
  // An empty list answers ok without opening a netlink socket.
  if (ips.empty()) return Status();
  auto r = FlushConntrackFor(ips);
  return r.ok() ? Status() : r.status();
}

}  // namespace qv
