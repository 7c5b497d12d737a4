// HTB shaping trees and per-client classes; see bandwidth_manager.hpp.
#include "network/bandwidth_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "network/net_values.hpp"
#include "store/config.hpp"

namespace qv {

namespace {

// Formats a rate in tc's unit, for example 5000 becomes "5000kbit".
std::string Kbit(int32_t kbps) { return std::to_string(kbps) + "kbit"; }
// Handle of an HTB class under qdisc 1:, with the id written in decimal: 42 gives "1:42", which tc
// reads as minor 0x42.
std::string ClassOf(uint32_t id) { return "1:" + std::to_string(id); }

// A CAKE leaf shaping to kbps itself; the same arguments with verb "change" retune a leaf that is
// already there, which UpdateClientShaping and UpdateDefaults use.
Args CakeArgs(const std::string& dev, const std::string& parent, int32_t kbps, const char* verb = "add") {
  return {"qdisc", verb,        "dev",      dev,          "parent", parent,
          "cake",  "bandwidth", Kbit(kbps), "besteffort", "wash",   "no-split-gso"};
}
Args FqCodelArgs(const std::string& dev, const std::string& parent) {
  return {"qdisc", "add", "dev", dev, "parent", parent, "fq_codel"};
}
Args PfifoArgs(const std::string& dev, const std::string& parent) {
  return {"qdisc", "add", "dev", dev, "parent", parent, "pfifo"};
}
// Arguments that put the chosen leaf under parent; kbps matters only for CAKE, and kPfifo or any
// other value gives the pfifo line.
Args LeafArgs(BandwidthManager::Leaf leaf, const std::string& dev, const std::string& parent, int32_t kbps) {
  switch (leaf) {
    case BandwidthManager::Leaf::kCake: return CakeArgs(dev, parent, kbps);
    case BandwidthManager::Leaf::kFqCodel: return FqCodelArgs(dev, parent);
    case BandwidthManager::Leaf::kPfifo: break;
  }
  return PfifoArgs(dev, parent);
}

// True only when the file opens and its first whitespace-separated word is exactly "1"; a missing
// or empty file gives false.
bool ReadsOne(const std::string& path) {
  std::ifstream in(path);
  std::string v;
  return in && (in >> v) && v == "1";
}
// A client's HTB class under the root class 1:1 with rate equal to ceil, so the class does not
// borrow above its own rate; verb is "add" for a new class or "change" for a new rate.
Args ClassArgs(const char* verb, const std::string& dev, uint32_t id, int32_t kbps) {
  return {"class",     verb,  "dev",  dev,        "parent", "1:1",     "classid",
          ClassOf(id), "htb", "rate", Kbit(kbps), "ceil",   Kbit(kbps)};
}

// The classifier: every filter lives at one priority, in a hash tree of u32
// tables keyed on the client's address, so a packet costs three table
// look-ups however many clients are shaped. The root table (800:) sends
// every IP packet to table 100:, hashed on the address's third byte; each
// of its buckets links to the table of that third byte (200: + the byte),
// hashed on the fourth; there each client has its own node, matching the
// whole address.
constexpr const char* kPrio = "1";
constexpr uint32_t kThirdByteTables = 0x200;
// Highest node number NodeLocked hands out inside one bucket, so one bucket holds at most 0xfff
// client filters.
constexpr uint32_t kMaxNode = 0xfff;
// AllocLocked returns 0 once the counter passes this, so ids run from the starting counter up to
// 9999.
constexpr uint32_t kMaxClassId = 9999;  // written in decimal, read as hex: at most 0x9999

// Lower-case hex with no prefix, the form tc handles take: 0x205 gives "205", 20 gives "14".
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}
// The address's offset in the IP header: destination (download) or source.
const char* AddressAt(const char* dir) { return std::string_view(dir) == "dst" ? "16" : "12"; }

Args FilterArgs(const std::string& dev, uint32_t third, uint32_t fourth, uint32_t node, const char* dir, uint32_t id,
                const std::string& ip) {
  const std::string table = Hex(kThirdByteTables + third) + ":" + Hex(fourth) + ":";
  return {"filter", "add", "dev", dev,   "parent", "1:", "prio", kPrio,      "handle", table + Hex(node), "protocol",
          "ip",     "u32", "ht",  table, "match",  "ip", dir,    ip + "/32", "flowid", ClassOf(id)};
}
// Deletes the node by the same handle FilterArgs built, so third, fourth and node must be those
// the filter was added with.
Args FilterDelArgs(const std::string& dev, uint32_t third, uint32_t fourth, uint32_t node) {
  return {"filter", "del",  "dev", dev,      "parent",
          "1:",     "prio", kPrio, "handle", Hex(kThirdByteTables + third) + ":" + Hex(fourth) + ":" + Hex(node),
          "u32"};
}
// The table of one third byte, and its link from bucket `third` of 100:.
std::vector<Args> TableArgs(const std::string& dev, uint32_t third, const char* dir) {
  // Element 0 makes the table with 256 buckets; element 1 puts in bucket `third` of 100: a node
  // that hashes on the address's last byte (mask 0xff) and links to it. For third 5 the link is
  // handle 100:5:1 in ht 100:5:, linking to 205:.
  const std::string t = Hex(kThirdByteTables + third) + ":";
  return {{"filter", "add", "dev", dev, "parent", "1:", "prio", kPrio, "handle", t, "protocol", "ip", "u32", "divisor",
           "256"},
          {"filter",
           "add",
           "dev",
           dev,
           "parent",
           "1:",
           "prio",
           kPrio,
           "handle",
           "100:" + Hex(third) + ":1",
           "protocol",
           "ip",
           "u32",
           "ht",
           "100:" + Hex(third) + ":",
           "match",
           "u32",
           "0",
           "0",
           "hashkey",
           "mask",
           "0x000000ff",
           "at",
           AddressAt(dir),
           "link",
           t}};
}
// The third-byte tables in a `tc filter show` listing ("fh 2xx: ht divisor
// 256"), and the ones linked from table 100: ("fh 100:<b>:1 ... link 2xx:").
struct KernelTables {
  // tables holds the third bytes whose table the listing shows; linked holds those that a node of
  // 100: links to.
  std::set<uint32_t> tables, linked;
};
// Reads a bare table handle "<hex>:" back to its third byte, e.g. "2c0:" gives 0xc0. A handle with
// a second colon ("205:14:1"), non-hex digits, or a table outside 200:..2ff: (such as "100:" or
// "800:") gives nullopt.
std::optional<uint32_t> ThirdOfTable(std::string_view handle) {
  if (handle.size() < 2 || handle.back() != ':' || handle.find(':') != handle.size() - 1) return std::nullopt;
  uint32_t v = 0;
  for (char c : handle.substr(0, handle.size() - 1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    // Values above 0xfff cannot be a table handle, and stopping here also keeps a long digit
    // string from overflowing v.
    if (v > 0xfff) return std::nullopt;
  }
  if (v < kThirdByteTables || v > kThirdByteTables + 0xff) return std::nullopt;
  return v - kThirdByteTables;
}
// word_after returns the text after key up to the next space, or empty when key is absent; lines
// with no " fh " word are skipped.
KernelTables ParseTables(const std::string& listing) {
  KernelTables out;
  auto word_after = [](std::string_view line, std::string_view key) -> std::string_view {
    size_t p = line.find(key);
    if (p == std::string_view::npos) return {};
    line.remove_prefix(p + key.size());
    return line.substr(0, line.find(' '));
  };
  for (const auto& line : Lines(listing)) {
    const std::string_view fh = word_after(line, " fh ");
    if (fh.empty()) continue;
    // A "ht divisor" line is a table's own header; any other line whose handle lies in 100: is a
    // bucket node, and its "link" word names the table it leads to.
    if (line.find(" ht divisor ") != std::string::npos) {
      if (auto t = ThirdOfTable(fh)) out.tables.insert(*t);
    } else if (fh.rfind("100:", 0) == 0) {
      if (auto t = ThirdOfTable(word_after(line, " link "))) out.linked.insert(*t);
    }
  }
  return out;
}

// The root of the tree: table 100: and the link to it from 800:.
std::vector<Args> RootTableArgs(const std::string& dev, const char* dir) {
  // Table 100: with 256 buckets, and a node in the root table 800:: that matches every IP packet
  // (match u32 0 0), hashes on mask 0x0000ff00 of the address word (its third byte) and links to
  // 100:; offset 16 reads the destination, 12 the source.
  return {{"filter", "add", "dev", dev, "parent", "1:", "prio", kPrio, "handle", "100:", "protocol", "ip", "u32",
           "divisor", "256"},
          {"filter",   "add",     "dev",  dev,          "parent", "1:",           "prio", kPrio,
           "protocol", "ip",      "u32",  "ht",         "800::",  "match",        "u32",  "0",
           "0",        "hashkey", "mask", "0x0000ff00", "at",     AddressAt(dir), "link", "100:"}};
}

// The third and fourth bytes of a canonical IPv4 address.
std::pair<uint32_t, uint32_t> LowBytes(const std::string& ip) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return {c & 0xff, d & 0xff};
}

// Joins the arguments with single spaces and ends the line, one command of a -batch script;
// nothing is quoted, so no argument may hold a space.
std::string BatchLine(const Args& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s + "\n";
}

// The script lines that `tc -batch` / `ip -batch` reports as failed
// ("Command failed -:<line>"), 1-based.
std::set<size_t> FailedLines(const std::string& message) {
  // Every "Command failed -:<n>" gives n, e.g. a message naming -:3 and -:7 gives {3, 7}; a key
  // not followed by digits, or followed by 0, adds nothing.
  std::set<size_t> out;
  const std::string key = "Command failed -:";
  for (size_t p = message.find(key); p != std::string::npos; p = message.find(key, p + 1)) {
    size_t start = p + key.size(), end = start;
    while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
    if (auto n = ParseInt64(std::string_view(message).substr(start, end - start)); n && *n > 0) {
      out.insert(static_cast<size_t>(*n));
    }
  }
  return out;
}

// After a batch that set up the tables `planned`: the ones whose lines
// were not refused are made; a refused or cut one may be in the kernel all
// the same, so the classifier reads the kernel before it makes the next.
template <class Classifier, class Thirds>
void MarkTables(Classifier& cls, const Thirds& planned, const std::set<uint32_t>& bad) {
  // A planned table named in bad leaves the classifier unsure, so the next ReadTablesIfUnsure
  // reads the kernel before trusting it; any other moves from unlinked to tables.
  for (uint32_t third : planned) {
    if (bad.count(third)) {
      cls.unsure = true;
    } else {
      cls.unlinked.erase(third);
      cls.tables.insert(third);
    }
  }
}

// ShapingRates takes its fields in this order: global down, global up, default down, default up.
ShapingRates FromConfig(const BandwidthConfig& c) {
  return {c.globalDownKbps, c.globalUpKbps, c.defaultDownKbps, c.defaultUpKbps};
}

}  // namespace

// Fills gaps in the rates: global down below 1 becomes 100000 kbit, global up and default down
// fall back to global down, and default up stays 0 when not positive, which makes Init skip the
// upload tree. All zeros give 100000, 100000, 100000, 0.
BandwidthManager::BandwidthManager(std::string lan_interface, const ShapingRates& r, CommandRunner& runner,
                                   ShapingPaths paths)
    : lan_interface_(std::move(lan_interface)), paths_(std::move(paths)), exec_queue_(runner) {
  global_down_kbps_ = r.global_down_kbps < 1 ? 100000 : r.global_down_kbps;
  global_up_kbps_ = r.global_up_kbps > 0 ? r.global_up_kbps : global_down_kbps_;
  default_down_kbps_ = r.default_down_kbps > 0 ? r.default_down_kbps : global_down_kbps_;
  default_up_kbps_ = r.default_up_kbps > 0 ? r.default_up_kbps : 0;
}

// Delegates with the config's four rates and the default ShapingPaths.
BandwidthManager::BandwidthManager(std::string lan_interface, const BandwidthConfig& cfg, CommandRunner& runner)
    : BandwidthManager(std::move(lan_interface), FromConfig(cfg), runner) {}

// Taken under mu_, so the four rates come from one state and not half of an UpdateDefaults.
ShapingRates BandwidthManager::Rates() const {
  std::lock_guard l(mu_);
  return {global_down_kbps_, global_up_kbps_, default_down_kbps_, default_up_kbps_};
}

bool BandwidthManager::UploadEnabled() const {
  std::lock_guard l(mu_);
  return upload_enabled_;
}

BandwidthManager::Leaf BandwidthManager::LeafInUse() const {
  std::lock_guard l(mu_);
  return leaf_;
}

// The name logged for a leaf; a value outside the enum logs as pfifo.
const char* BandwidthManager::LeafName(Leaf leaf) {
  switch (leaf) {
    case Leaf::kCake: return "cake";
    case Leaf::kFqCodel: return "fq_codel";
    case Leaf::kPfifo: break;
  }
  return "pfifo";
}

// Returns the first leaf the kernel takes, trying from `first` on in enum order (CAKE, fq_codel,
// pfifo), and fails only when pfifo is refused too. From kCake with CAKE refused and fq_codel
// taken, the result is kFqCodel and one warning is logged.
Result<BandwidthManager::Leaf> BandwidthManager::AddLeaf(const std::string& dev, const std::string& parent,
                                                         int32_t kbps, Leaf first, bool warn,
                                                         const std::string& warn_mac) {
  // The kernel's leaf is pfifo: the class has it already (see the header).
  if (first == Leaf::kPfifo) return Leaf::kPfifo;
  Status last;
  // Stepping by adding 1 to the enum relies on its order being kCake, kFqCodel, kPfifo; the loop
  // ends at kPfifo either way.
  for (Leaf leaf = first;; leaf = static_cast<Leaf>(static_cast<int>(leaf) + 1)) {
    auto r = Tc(LeafArgs(leaf, dev, parent, kbps));
    if (r.ok()) return leaf;
    last = r.status();
    if (leaf == Leaf::kPfifo) return last;
    // With warn off the fallbacks are silent; AddAlone's upload leaf passes false.
    if (!warn) continue;
    // The trees' warnings name the device; a client's names the client.
    const bool cake = leaf == Leaf::kCake;
    if (!warn_mac.empty()) {
      log::Warn(cake ? "bandwidth: CAKE not available for client, falling back to fq_codel"
                     : "bandwidth: fq_codel not available for client, falling back to pfifo",
                {{"mac", warn_mac}, {"error", last.message()}});
    } else if (dev == kIfbDevice) {
      log::Warn(cake ? "bandwidth: CAKE not available on IFB, falling back to fq_codel"
                     : "bandwidth: fq_codel not available on IFB, falling back to pfifo",
                {{"error", last.message()}});
    } else {
      log::Warn(cake ? "bandwidth: CAKE not available, falling back to fq_codel"
                     : "bandwidth: fq_codel not available, falling back to pfifo",
                {{"error", last.message()}});
    }
  }
}

// True only when the LAN interface is a bridge (its sysfs entry has a bridge directory) and
// bridge-nf-call-iptables reads 1; for a device that is not a bridge the sysctl is never read.
bool BandwidthManager::BridgeNetfilterOn() const {
  struct stat st {};
  const std::string bridge = paths_.sys_class_net + "/" + lan_interface_ + "/bridge";
  if (stat(bridge.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ReadsOne(paths_.bridge_nf_call_iptables);
}

// A copy of the client's ids and address, or nullopt when the MAC is not shaped.
std::optional<BandwidthManager::ClientClasses> BandwidthManager::Client(const std::string& mac) const {
  std::lock_guard l(mu_);
  auto it = clients_.find(mac);
  if (it == clients_.end()) return std::nullopt;
  return ClientClasses{it->second.class_id, it->second.up_class_id, it->second.ip};
}

bool BandwidthManager::HasClient(const std::string& mac) {
  std::lock_guard l(mu_);
  return clients_.count(mac) > 0;
}

// Freed ids are reused first, the most recently freed first; otherwise the counter counts up.
// Returns 0 once the counter passes kMaxClassId. Caller holds mu_.
uint32_t BandwidthManager::AllocLocked(uint32_t* next, std::vector<uint32_t>* free) {
  if (!free->empty()) {
    uint32_t id = free->back();
    free->pop_back();
    return id;
  }
  if (*next > kMaxClassId) return 0;
  uint32_t id = (*next)++;
  // 99 is the default class 1:99 of both trees, so the counter steps over it: from 98 it returns
  // 98 and moves on to 100.
  if (*next == 99) ++*next;
  return id;
}

uint32_t BandwidthManager::NodeLocked(Classifier& cls, const std::string& ip) {
  auto [third, fourth] = LowBytes(ip);
  auto& used = cls.nodes[(third << 8) | fourth];
  for (uint32_t n = 1; n <= kMaxNode; ++n) {
    if (used.insert(n).second) return n;
  }
  return 0;
}

// Node 0 means none was taken; a bucket left empty is removed from the map.
void BandwidthManager::FreeNodeLocked(Classifier& cls, const std::string& ip, uint32_t node) {
  if (node == 0) return;
  auto [third, fourth] = LowBytes(ip);
  auto it = cls.nodes.find((third << 8) | fourth);
  if (it == cls.nodes.end()) return;
  it->second.erase(node);
  if (it->second.empty()) cls.nodes.erase(it);
}

// Gives back the download id without checking it, the upload id when one was taken, and both
// nodes; callers do this only after the classes' deletions have run.
void BandwidthManager::FreeLocked(const ClientShaping& e) {
  free_class_ids_.push_back(e.class_id);
  if (e.up_class_id != 0) up_free_class_ids_.push_back(e.up_class_id);
  FreeNodeLocked(down_cls_, e.ip, e.node);
  FreeNodeLocked(up_cls_, e.ip, e.up_node);
}

// Lists the device's filters and rebuilds the classifier from the kernel: a table that is linked
// goes to tables, one that is not linked to unlinked, and a link to an absent table is not
// recorded. On a failed listing nothing changes and false is returned.
bool BandwidthManager::ReadTables(bool upload) {
  const std::string dev = upload ? kIfbDevice : lan_interface_;
  auto r = Tc({"filter", "show", "dev", dev, "parent", "1:"});
  if (!r.ok()) {
    log::Warn("bandwidth: could not read the classifier's tables", {{"device", dev}, {"error", r.status().message()}});
    return false;
  }
  const KernelTables k = ParseTables(*r);
  // The lock is taken only after tc has run, so mu_ is never held across the command.
  std::lock_guard l(mu_);
  Classifier& cls = upload ? up_cls_ : down_cls_;
  cls.tables.clear();
  cls.unlinked.clear();
  for (uint32_t third : k.tables) (k.linked.count(third) ? cls.tables : cls.unlinked).insert(third);
  cls.unsure = false;
  return true;
}

// The flags are copied under mu_ and the kernel read outside it, since ReadTables takes mu_
// itself.
void BandwidthManager::ReadTablesIfUnsure() {
  bool down, up;
  {
    std::lock_guard l(mu_);
    down = down_cls_.unsure;
    up = up_cls_.unsure;
  }
  if (down) ReadTables(false);
  if (up) ReadTables(true);
}

// A table known to be there unlinked needs only its link line; otherwise both lines. The result
// has one or two lines, which callers count to number the script. Caller holds mu_.
std::string BandwidthManager::TableLinesLocked(bool upload, uint32_t third) const {
  const Classifier& cls = upload ? up_cls_ : down_cls_;
  const auto args = TableArgs(upload ? kIfbDevice : lan_interface_, third, upload ? "src" : "dst");
  return (cls.unlinked.count(third) ? "" : BatchLine(args[0])) + BatchLine(args[1]);
}

// Makes sure the table for ip's third byte exists and is linked from 100:, holding a turn of
// exec_queue_ throughout. Round 0 goes by the recorded state; round 1 reads the kernel first. If
// table creation was refused because an earlier cut batch made it, round 1 finds it in unlinked
// and sends only the link. After two failed rounds the classifier is marked unsure and the last
// error returned.
Status BandwidthManager::EnsureTable(bool upload, const std::string& ip) {
  const std::string dev = upload ? kIfbDevice : lan_interface_;
  const uint32_t third = LowBytes(ip).first;
  ExecQueue::Turn turn(exec_queue_, ExecQueue::Lane::kNormal);
  Status last;
  // A refused set-up may only mean that the kernel has the table already
  // (an earlier batch made it, then was refused or cut): the second round
  // reads the kernel and goes on from what it has.
  for (int round = 0; round < 2; ++round) {
    bool read = round > 0;
    {
      std::lock_guard l(mu_);
      const Classifier& cls = upload ? up_cls_ : down_cls_;
      if (cls.tables.count(third)) return Status();
      // An unsure classifier is read from the kernel already in round 0.
      read = read || cls.unsure;
    }
    // A failed read falls through to the recorded state, so the set-up is still tried.
    if (read && ReadTables(upload)) {
      std::lock_guard l(mu_);
      if ((upload ? up_cls_ : down_cls_).tables.count(third)) return Status();
    }
    bool has_table;
    {
      std::lock_guard l(mu_);
      has_table = (upload ? up_cls_ : down_cls_).unlinked.count(third) > 0;
    }
    const auto args = TableArgs(dev, third, upload ? "src" : "dst");
    // The table line is sent only when the table is not known to exist unlinked; a refusal goes
    // straight to the next round.
    if (!has_table) {
      if (auto r = Tc(args[0]); !r.ok()) {
        last = r.status();
        continue;
      }
    }
    auto r = Tc(args[1]);
    std::lock_guard l(mu_);
    Classifier& cls = upload ? up_cls_ : down_cls_;
    if (!r.ok()) {
      cls.unlinked.insert(third);  // made, or there already: kept for the next attempt
      last = r.status();
      continue;
    }
    cls.unlinked.erase(third);
    cls.tables.insert(third);
    return Status();
  }
  std::lock_guard l(mu_);
  (upload ? up_cls_ : down_cls_).unsure = true;
  return last;
}

// Undoes one AddAlone attempt, found by mac and the class id it took; an entry that is gone or has
// another id belongs to a later call and is left alone. upload_only clears the entry's upload
// fields and deletes only the IFB filter, leaf and class; otherwise the entry is erased and
// everything is deleted. Ids are freed only after tc has run.
void BandwidthManager::TakeBackAlone(const std::string& mac, uint32_t class_id, bool upload_only) {
  ClientShaping e;
  {
    std::lock_guard l(mu_);
    auto it = clients_.find(mac);
    if (it == clients_.end() || it->second.class_id != class_id) return;  // removed or replaced meanwhile
    e = it->second;
    if (upload_only) {
      it->second.up_class_id = 0;
      it->second.up_node = 0;
      it->second.up_cake_leaf = false;
    } else {
      clients_.erase(it);
    }
  }
  if (upload_only) {
    // No upload class was taken, so there is nothing on the IFB to delete.
    if (e.up_class_id == 0) return;
    const auto [third, fourth] = LowBytes(e.ip);
    std::string lines;
    // The same order as DeleteLines: filter, leaf qdisc, then class; node 0 means no filter was
    // recorded.
    if (e.up_node != 0) lines += BatchLine(FilterDelArgs(kIfbDevice, third, fourth, e.up_node));
    lines += BatchLine({"qdisc", "del", "dev", kIfbDevice, "parent", ClassOf(e.up_class_id)});
    lines += BatchLine({"class", "del", "dev", kIfbDevice, "classid", ClassOf(e.up_class_id)});
    (void)exec_queue_.RunInput("tc", {"-force", "-batch", "-"}, lines);
    std::lock_guard l(mu_);
    up_free_class_ids_.push_back(e.up_class_id);
    FreeNodeLocked(up_cls_, e.ip, e.up_node);
    return;
  }
  bool upload;
  {
    std::lock_guard l(mu_);
    upload = upload_enabled_;
  }
  // One batch: the deletions of what was not made are refused, harmlessly.
  (void)exec_queue_.RunInput("tc", {"-force", "-batch", "-"}, DeleteLines(e, upload));
  std::lock_guard l(mu_);
  FreeLocked(e);
}

// ---------------------------------------------------------------------------
// Trees

Status BandwidthManager::TreeClasses(const std::string& verb, const std::string& dev, int32_t global, int32_t def) {
  // Root class 1:1 at the global rate and default class 1:99 at def under it; verb is "add" or
  // "change". Stops at the first failure, naming the class and device.
  auto r = Tc(
      {"class", verb, "dev", dev, "parent", "1:", "classid", "1:1", "htb", "rate", Kbit(global), "ceil", Kbit(global)});
  if (!r.ok()) return r.status().Wrap(verb + " root class on " + dev);
  auto r2 =
      Tc({"class", verb, "dev", dev, "parent", "1:1", "classid", "1:99", "htb", "rate", Kbit(def), "ceil", Kbit(def)});
  if (!r2.ok()) return r2.status().Wrap(verb + " default class on " + dev);
  return Status();
}

// Rebuilds both trees from scratch and resets the classifiers to empty, since deleting the root
// qdisc takes its classes and filters with it. Fails only when the interface name is invalid, the
// tc batch fails unnamed, or a download line is refused; upload problems are logged and leave
// upload shaping off.
Status BandwidthManager::Init() {
  log::Info("bandwidth: initializing traffic shaping", {{"interface", lan_interface_}});
  if (!net::IsValidIfName(lan_interface_)) {
    return Status::Invalid("bandwidth: invalid LAN interface name \"" + lan_interface_ + "\"");
  }
  int32_t global_down, default_down, global_up, default_up;
  {
    std::lock_guard l(mu_);
    // The constructor's fallback for a global down rate below 1, repeated here with a warning.
    if (global_down_kbps_ < 1) {
      log::Warn("bandwidth: globalDownKbps was 0, defaulting to 100 Mbps");
      global_down_kbps_ = 100000;
    }
    global_down = global_down_kbps_;
    default_down = default_down_kbps_;
    global_up = global_up_kbps_;
    default_up = default_up_kbps_;
    down_cls_ = Classifier{};
    up_cls_ = Classifier{};
  }
  const std::string& lan = lan_interface_;
  const std::string ifb = kIfbDevice;

  // The upload device first (one `ip -batch`), since the tc batch shapes it.
  bool upload = false;
  Status upload_failed;
  // Upload shaping is attempted only when there is a default upload rate and bridge netfilter is
  // not on for a bridged LAN.
  if (default_up > 0 && BridgeNetfilterOn()) {
    log::Error(
        "bandwidth: bridge netfilter is on for the bridged LAN, so the upload redirect to ifb0 would strip "
        "connection tracking and no client would be masqueraded: upload shaping is off until "
        "net.bridge.bridge-nf-call-iptables is set to 0",
        {{"interface", lan}});
  } else if (default_up > 0) {
    auto r = exec_queue_.RunInput("ip", {"-force", "-batch", "-"},
                                  "link del " + ifb + "\nlink add " + ifb + " type ifb\nlink set " + ifb + " up\n");
    const std::set<size_t> failed = r.ok() ? std::set<size_t>{} : FailedLines(r.status().message());
    if (!r.ok() && (failed.empty() || failed.count(2))) {
      upload_failed = r.status().Wrap("create IFB device");
    } else if (failed.count(3)) {
      upload_failed = r.status().Wrap("bring up IFB device");
    } else {
      upload = true;
    }
  }
  // Upload tree rates: u is the global up rate or else the global down rate, d the default up rate
  // or else u. Global up 0, global down 50000 and default up 2000 give u 50000 and d 2000.
  const int32_t u = global_up < 1 ? global_down : global_up;
  const int32_t d = default_up < 1 ? u : default_up;

  // Both trees and their classifiers in one `tc -batch`; -force goes on past
  // a refused line, and the refused lines decide what Init reports.
  // The leaves are tried in the one batch too, CAKE first: the first line
  // the kernel takes is the leaf, the ones after it are refused.
  enum Role { kIgnore, kDown, kDownLeaf, kUp, kUpLeaf };
  struct Line {
    Args args;
    Role role;
    std::string context;
  };
  std::vector<Line> lines = {
      {{"qdisc", "del", "dev", lan, "root"}, kIgnore, ""},
      {{"qdisc", "add", "dev", lan, "root", "handle", "1:", "htb", "default", "99"}, kDown, "add root qdisc"},
      {{"class", "add", "dev", lan, "parent", "1:", "classid", "1:1", "htb", "rate", Kbit(global_down), "ceil",
        Kbit(global_down)},
       kDown,
       "init download tree: add root class on " + lan},
      {{"class", "add", "dev", lan, "parent", "1:1", "classid", "1:99", "htb", "rate", Kbit(default_down), "ceil",
        Kbit(default_down)},
       kDown,
       "init download tree: add default class on " + lan},
      {CakeArgs(lan, "1:99", default_down), kDownLeaf, ""},
      {FqCodelArgs(lan, "1:99"), kDownLeaf, ""},
      {PfifoArgs(lan, "1:99"), kDownLeaf, ""},
  };
  // The download classifier hashes on the destination address.
  for (auto& a : RootTableArgs(lan, "dst")) lines.push_back({std::move(a), kDown, "add classifier on " + lan});
  if (upload) {
    // An ingress qdisc on the LAN whose filter redirects every IP packet to the IFB, where the
    // upload tree classifies it by source address.
    const std::vector<Line> up = {
        {{"qdisc", "del", "dev", lan, "ingress"}, kIgnore, ""},
        {{"qdisc", "add", "dev", lan, "ingress"}, kUp, "add ingress qdisc"},
        {{"filter", "add", "dev", lan, "parent", "ffff:", "protocol", "ip", "u32", "match", "u32", "0", "0", "action",
          "mirred", "egress", "redirect", "dev", ifb},
         kUp,
         "add ingress redirect filter"},
        {{"qdisc", "del", "dev", ifb, "root"}, kIgnore, ""},
        {{"qdisc", "add", "dev", ifb, "root", "handle", "1:", "htb", "default", "99"}, kUp, "add IFB root qdisc"},
        {{"class", "add", "dev", ifb, "parent", "1:", "classid", "1:1", "htb", "rate", Kbit(u), "ceil", Kbit(u)},
         kUp,
         "init upload tree: add root class on " + ifb},
        {{"class", "add", "dev", ifb, "parent", "1:1", "classid", "1:99", "htb", "rate", Kbit(d), "ceil", Kbit(d)},
         kUp,
         "init upload tree: add default class on " + ifb},
        {CakeArgs(ifb, "1:99", d), kUpLeaf, ""},
        {FqCodelArgs(ifb, "1:99"), kUpLeaf, ""},
        {PfifoArgs(ifb, "1:99"), kUpLeaf, ""},
    };
    lines.insert(lines.end(), up.begin(), up.end());
    for (auto& a : RootTableArgs(ifb, "src")) lines.push_back({std::move(a), kUp, "add classifier on " + ifb});
  }
  std::string script;
  for (const auto& l : lines) script += BatchLine(l.args);
  // The whole script goes to one tc run.
  auto r = exec_queue_.RunInput("tc", {"-force", "-batch", "-"}, script);
  const std::set<size_t> failed = r.ok() ? std::set<size_t>{} : FailedLines(r.status().message());
  // A failure that names no line leaves nothing known about what was done, so Init fails as a
  // whole.
  if (!r.ok() && failed.empty()) return r.status().Wrap("init shaping");
  // The first line of the given role that tc reported as refused, or null when all were taken.
  auto refused = [&](Role role) -> const Line* {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].role == role && failed.count(i + 1)) return &lines[i];
    }
    return nullptr;
  };
  if (const Line* l = refused(kDown)) return r.status().Wrap(l->context);

  // The leaf taken: the first of CAKE, fq_codel, pfifo whose line was not refused.
  auto taken = [&](Role role) -> std::optional<Leaf> {
    int k = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].role != role) continue;
      if (!failed.count(i + 1)) return static_cast<Leaf>(k);
      ++k;
    }
    return std::nullopt;
  };
  auto leaf_or = taken(kDownLeaf);
  // All three leaf lines were refused: the default class has no leaf of these, and Init fails.
  if (!leaf_or) return r.status().Wrap("add default qdisc");
  const Leaf leaf = *leaf_or;
  // A pfifo leaf logs both warnings, since CAKE and fq_codel were both refused.
  if (leaf != Leaf::kCake) {
    log::Warn("bandwidth: CAKE not available, falling back to fq_codel", {{"error", r.status().message()}});
  }
  if (leaf == Leaf::kPfifo) {
    log::Warn("bandwidth: fq_codel not available, falling back to pfifo", {{"error", r.status().message()}});
  }
  {
    std::lock_guard l(mu_);
    // default_leaf_cake_ tells UpdateDefaults whether the default class's leaf must be retuned
    // with it; leaf_ is the kind later clients start from.
    default_leaf_cake_ = leaf == Leaf::kCake;
    leaf_ = leaf;
  }
  log::Info("bandwidth: leaf qdisc in use", {{"leaf", LeafName(leaf)}});
  log::Info("bandwidth: download shaping initialization complete");

  if (upload) {
    if (const Line* l = refused(kUp)) upload_failed = r.status().Wrap(l->context);
  }
  // A failed upload set-up is only logged: download shaping stands, Init returns OK, and
  // upload_enabled_ stays false.
  if (!upload_failed.ok()) {
    log::Warn("bandwidth: upload shaping initialization failed — upload limits will NOT be enforced",
              {{"error", upload_failed.message()}});
    return Status();
  }
  if (!upload) return Status();
  const auto up_leaf = taken(kUpLeaf);
  // A missing IFB leaf is only warned about; upload shaping is still enabled.
  if (!up_leaf) {
    log::Warn("bandwidth: no leaf qdisc on IFB", {{"error", r.status().message()}});
  } else if (*up_leaf != Leaf::kCake && leaf == Leaf::kCake) {
    log::Warn("bandwidth: CAKE not available on IFB, falling back to fq_codel", {{"error", r.status().message()}});
  }
  const bool up_cake = up_leaf && *up_leaf == Leaf::kCake;
  {
    std::lock_guard l(mu_);
    up_default_leaf_cake_ = up_cake;
    upload_enabled_ = true;
  }
  log::Info("bandwidth: upload shaping initialized via IFB", {{"device", ifb}, {"globalUpKbps", u}});
  return Status();
}

// Forgets every client and resets both id counters to 10 and both classifiers first, then deletes
// the root qdiscs (with their classes and filters), the ingress qdisc and the IFB device, ignoring
// errors. Always returns OK.
Status BandwidthManager::Cleanup() {
  log::Info("bandwidth: cleaning up");
  bool upload;
  {
    std::lock_guard l(mu_);
    clients_.clear();
    next_class_id_ = up_next_class_id_ = 10;
    free_class_ids_.clear();
    up_free_class_ids_.clear();
    down_cls_ = Classifier{};
    up_cls_ = Classifier{};
    upload = upload_enabled_;
    upload_enabled_ = false;
  }
  TcIgnore({"qdisc", "del", "dev", lan_interface_, "root"});
  if (upload) {
    TcIgnore({"qdisc", "del", "dev", kIfbDevice, "root"});
    TcIgnore({"qdisc", "del", "dev", lan_interface_, "ingress"});
    exec_queue_.RunIgnoreError("ip", {"link", "del", kIfbDevice});
  }
  log::Info("bandwidth: cleanup complete");
  return Status();
}

// ---------------------------------------------------------------------------
// Clients

std::string BandwidthManager::DeleteLines(const ClientShaping& e, bool upload) const {
  const std::string& lan = lan_interface_;
  const auto [third, fourth] = LowBytes(e.ip);
  std::string out;
  if (e.node != 0) out += BatchLine(FilterDelArgs(lan, third, fourth, e.node));
  out += BatchLine({"qdisc", "del", "dev", lan, "parent", ClassOf(e.class_id)});
  out += BatchLine({"class", "del", "dev", lan, "classid", ClassOf(e.class_id)});
  if (upload && e.up_class_id != 0) {
    if (e.up_node != 0) out += BatchLine(FilterDelArgs(kIfbDevice, third, fourth, e.up_node));
    out += BatchLine({"qdisc", "del", "dev", kIfbDevice, "parent", ClassOf(e.up_class_id)});
    out += BatchLine({"class", "del", "dev", kIfbDevice, "classid", ClassOf(e.up_class_id)});
  }
  return out;
}

// The same deletions as DeleteLines, sent one command at a time with errors ignored.
void BandwidthManager::DeleteClasses(const ClientShaping& e, bool upload) {
  const std::string& lan = lan_interface_;
  const auto [third, fourth] = LowBytes(e.ip);
  if (e.node != 0) TcIgnore(FilterDelArgs(lan, third, fourth, e.node));
  TcIgnore({"qdisc", "del", "dev", lan, "parent", ClassOf(e.class_id)});
  TcIgnore({"class", "del", "dev", lan, "classid", ClassOf(e.class_id)});
  if (upload && e.up_class_id != 0) {
    if (e.up_node != 0) TcIgnore(FilterDelArgs(kIfbDevice, third, fourth, e.up_node));
    TcIgnore({"qdisc", "del", "dev", kIfbDevice, "parent", ClassOf(e.up_class_id)});
    TcIgnore({"class", "del", "dev", kIfbDevice, "classid", ClassOf(e.up_class_id)});
  }
  // Only now, with the classes gone, may the ids be handed out again.
  std::lock_guard l(mu_);
  FreeLocked(e);
}

// A caller that already holds exec_queue_ on this thread runs the removal itself; any other hands
// it to removes_. Always returns OK: an unknown MAC is only logged.
Status BandwidthManager::RemoveClientShaping(const std::string& mac) {
  RemoveOp op{mac};
  if (exec_queue_.HeldHere()) {
    RunRemoves({&op});
  } else {
    removes_.Submit(op);
  }
  return Status();
}

// The address is made canonical before anything else, so later steps can parse it as a plain
// dotted quad. A caller holding exec_queue_ on this thread adds alone; otherwise op.out is read
// after Submit returns, so the result is what the group's run wrote there.
Status BandwidthManager::AddClientShaping(const std::string& mac, const std::string& ip_in, int32_t up_kbps,
                                          int32_t down_kbps) {
  auto cip = net::CanonicalIPv4(ip_in);
  if (!cip) return Status::Invalid("add client shaping " + mac + ": invalid IPv4 address \"" + ip_in + "\"");
  if (exec_queue_.HeldHere()) return AddAlone(mac, *cip, up_kbps, down_kbps);
  AddOp op{mac, *cip, up_kbps, down_kbps, Status()};
  adds_.Submit(op);
  return op.out;
}

// Adds one client with single commands in order: class, leaf, table, filter, then the same on the
// IFB. A failed download step takes back the whole attempt; a failed upload step takes back only
// the upload part and still returns OK.
Status BandwidthManager::AddAlone(const std::string& mac, const std::string& ip, int32_t up_kbps, int32_t down_kbps) {
  std::optional<ClientShaping> old;
  bool upload;
  Leaf first_leaf;
  {
    std::lock_guard l(mu_);
    // Rates below 1 take the defaults; a download rate still below 1 means the client is not
    // shaped, and the return comes before any existing entry is touched.
    if (down_kbps < 1) down_kbps = default_down_kbps_;
    if (up_kbps < 1) up_kbps = default_up_kbps_;
    upload = upload_enabled_;
    first_leaf = leaf_;
    if (down_kbps < 1) {
      log::Debug("bandwidth: skipping shaping for client — download rate is 0", {{"mac", mac}});
      return Status();
    }
    if (auto it = clients_.find(mac); it != clients_.end()) {
      old = it->second;
      clients_.erase(it);
    }
  }
  // The replaced entry's classes are deleted before new ids are taken, and DeleteClasses frees its
  // ids only afterwards.
  if (old) DeleteClasses(*old, upload);

  const auto [third, fourth] = LowBytes(ip);
  uint32_t id, node;
  {
    std::lock_guard l(mu_);
    // The download id and node are taken together; if either is missing the id goes back and the
    // call fails without sending any command.
    id = AllocLocked(&next_class_id_, &free_class_ids_);
    node = id == 0 ? 0 : NodeLocked(down_cls_, ip);
    if (id == 0 || node == 0) {
      if (id != 0) free_class_ids_.push_back(id);
      return Status::Unavailable("add client class " + mac + ": no class left");
    }
    // The entry is recorded before any command runs, with no upload class yet, so TakeBackAlone
    // can find it by this class id.
    clients_[mac] = ClientShaping{id, 0, ip, false, false, node, 0};
  }
  log::Info("bandwidth: adding client shaping", {{"mac", mac}, {"ip", ip}, {"classId", id}, {"downKbps", down_kbps}});
  const std::string& lan = lan_interface_;
  // A failed step takes back what the attempt made: no class is left
  // behind without its filter, and the client stays in the default class.
  auto fail = [&](Status s) {
    TakeBackAlone(mac, id, false);
    return s;
  };
  if (auto r = Tc(ClassArgs("add", lan, id, down_kbps)); !r.ok()) {
    return fail(r.status().Wrap("add client class " + mac));
  }
  // Leaves are tried from the one Init settled on, so a client never tries CAKE when the default
  // class fell back.
  auto leaf = AddLeaf(lan, ClassOf(id), down_kbps, first_leaf, true, mac);
  if (!leaf.ok()) return fail(leaf.status().Wrap("add client leaf qdisc " + mac));
  const bool cake = *leaf == Leaf::kCake;
  {
    std::lock_guard l(mu_);
    // The cake flag is set only when the entry is still this attempt's, not one replaced or
    // removed meanwhile.
    if (auto it = clients_.find(mac); it != clients_.end() && it->second.class_id == id) it->second.cake_leaf = cake;
  }
  if (Status t = EnsureTable(false, ip); !t.ok()) return fail(t.Wrap("add client filter " + mac));
  if (auto r = Tc(FilterArgs(lan, third, fourth, node, "dst", id, ip)); !r.ok()) {
    return fail(r.status().Wrap("add client filter " + mac));
  }

  // up_kbps is already defaulted here; 0 or upload off leaves the client shaped for download only.
  if (!upload || up_kbps <= 0) return Status();
  uint32_t up_id, up_node;
  {
    std::lock_guard l(mu_);
    auto it = clients_.find(mac);
    // Upload ids are taken only while the entry is still this attempt's.
    if (it == clients_.end() || it->second.class_id != id) return Status();  // removed meanwhile
    up_id = AllocLocked(&up_next_class_id_, &up_free_class_ids_);
    up_node = up_id == 0 ? 0 : NodeLocked(up_cls_, ip);
    if (up_id == 0 || up_node == 0) {
      if (up_id != 0) up_free_class_ids_.push_back(up_id);
      log::Warn("bandwidth: failed to add upload class", {{"mac", mac}, {"error", "no class left"}});
      return Status();
    }
    it->second.up_class_id = up_id;
    it->second.up_node = up_node;
  }
  // Upload's failures leave the download shaped; what upload's attempt
  // made is taken back the same way.
  if (auto r = Tc(ClassArgs("add", kIfbDevice, up_id, up_kbps)); !r.ok()) {
    log::Warn("bandwidth: failed to add upload class", {{"mac", mac}, {"error", r.status().message()}});
    TakeBackAlone(mac, id, true);
    return Status();
  }
  // An upload leaf that could not be added is not taken back; only its cake flag records what was
  // added.
  auto up_leaf = AddLeaf(kIfbDevice, ClassOf(up_id), up_kbps, first_leaf, false);
  const bool up_cake = up_leaf.ok() && *up_leaf == Leaf::kCake;
  {
    std::lock_guard l(mu_);
    if (auto it = clients_.find(mac); it != clients_.end() && it->second.up_class_id == up_id) {
      it->second.up_cake_leaf = up_cake;
    }
  }
  Status filter = EnsureTable(true, ip);
  if (filter.ok()) {
    if (auto r = Tc(FilterArgs(kIfbDevice, third, fourth, up_node, "src", up_id, ip)); !r.ok()) filter = r.status();
  }
  // A failed table or filter on the IFB takes back only the upload class and leaf.
  if (!filter.ok()) {
    log::Warn("bandwidth: failed to add upload filter", {{"mac", mac}, {"error", filter.message()}});
    TakeBackAlone(mac, id, true);
  }
  return Status();
}

// Entries leave clients_ under mu_ before any deletion runs, so lookups stop seeing them at once;
// an unknown MAC is logged and skipped.
void BandwidthManager::RunRemoves(const std::vector<RemoveOp*>& group) {
  // One batch whether one client goes or many: its deletions are all
  // best-effort, so nothing needs the single commands.
  std::vector<ClientShaping> gone;
  bool upload;
  {
    std::lock_guard l(mu_);
    upload = upload_enabled_;
    for (const RemoveOp* op : group) {
      auto it = clients_.find(op->mac);
      if (it == clients_.end()) {
        log::Warn("bandwidth: no shaping found for client", {{"mac", op->mac}});
        continue;
      }
      log::Info("bandwidth: removing client shaping", {{"mac", op->mac}, {"classId", it->second.class_id}});
      gone.push_back(it->second);
      clients_.erase(it);
    }
  }
  if (gone.empty()) return;
  std::string batch;
  // The deletions of all removed clients go into one script, each client's lines in DeleteLines
  // order.
  for (const auto& e : gone) batch += DeleteLines(e, upload);
  // Deletions never fail the operation: whatever is refused was not there.
  (void)exec_queue_.RunInput("tc", {"-force", "-batch", "-"}, batch);
  // Ids are freed only after the deletions have run, so no later add reuses a class that may still
  // exist.
  std::lock_guard l(mu_);
  for (const auto& e : gone) FreeLocked(e);
}

// Plans every member under mu_, sends the tables they need and then their lines in one tc batch,
// and judges each member by whether any of its lines or its tables were refused. Refused members
// are deleted again and retried alone with AddAlone; after a hang they fail with the batch's error
// instead.
void BandwidthManager::RunAdds(const std::vector<AddOp*>& group) {
  // One batch, also for a caller alone (one tc instead of three to ten).
  // What the batch does for one member: its script lines (1-based, after
  // the tables' lines), the tables it needs, and what it replaces.
  struct Planned {
    AddOp* op;
    ClientShaping e;
    std::optional<ClientShaping> old;
    size_t first = 0, end = 0;  // lines [first, end) that must not be refused
    uint32_t third = 0;
    bool up_table = false;
  };
  std::vector<Planned> plan;
  std::vector<AddOp*> alone;  // a MAC named twice: the later ones after the batch
  std::vector<std::string> new_tables_lines;
  std::vector<uint32_t> new_tables, new_up_tables;
  std::string batch;
  size_t line_count = 0;
  bool upload;
  Leaf leaf;
  // Reading the kernel first keeps a table that exists unlinked from being planned as new.
  ReadTablesIfUnsure();
  {
    std::lock_guard l(mu_);
    upload = upload_enabled_;
    leaf = leaf_;
    const bool cake = leaf == Leaf::kCake;
    const std::string& lan = lan_interface_;
    std::set<std::string> seen;
    auto add_line = [&](const Args& a) {
      batch += BatchLine(a);
      ++line_count;
    };
    for (AddOp* op : group) {
      // A MAC named again in the group is kept for after the batch, so its later add replaces the
      // first one.
      if (!seen.insert(op->mac).second) {
        alone.push_back(op);
        continue;
      }
      const int32_t down = op->down_kbps < 1 ? default_down_kbps_ : op->down_kbps;
      const int32_t up = op->up_kbps < 1 ? default_up_kbps_ : op->up_kbps;
      if (down < 1) {
        log::Debug("bandwidth: skipping shaping for client — download rate is 0", {{"mac", op->mac}});
        // A member skipped for a zero rate keeps its out as it was.
        continue;
      }
      Planned p{op, {}, std::nullopt};
      if (auto it = clients_.find(op->mac); it != clients_.end()) {
        p.old = it->second;
        // The replaced entry leaves clients_ now; its ids are freed only after the batch (or at
        // once when this member gets no class).
        clients_.erase(it);
      }
      // The replaced entry's deletions, whose refusals mean nothing.
      if (p.old) {
        // The replaced entry's deletions come before the member's own lines; their lines are
        // counted so the later ranges stay right, but are kept out of the member's range.
        const std::string del = DeleteLines(*p.old, upload);
        batch += del;
        line_count += static_cast<size_t>(std::count(del.begin(), del.end(), '\n'));
      }
      const auto [third, fourth] = LowBytes(op->ip);
      p.third = third;
      // The leaf flags follow leaf_, the kind of leaf the batch adds; if that leaf line is
      // refused, the member's range is refused and it is redone.
      p.e = ClientShaping{AllocLocked(&next_class_id_, &free_class_ids_), 0, op->ip, cake, cake, 0, 0};
      if (p.e.class_id != 0) p.e.node = NodeLocked(down_cls_, op->ip);
      // No id or no node: the id goes back and the member fails with Unavailable, but its replaced
      // entry's deletions are still in the batch.
      if (p.e.node == 0) {
        if (p.e.class_id != 0) free_class_ids_.push_back(p.e.class_id);
        if (p.old) FreeLocked(*p.old);
        op->out = Status::Unavailable("add client class " + op->mac + ": no class left");
        continue;
      }
      log::Info("bandwidth: adding client shaping",
                {{"mac", op->mac}, {"ip", op->ip}, {"classId", p.e.class_id}, {"downKbps", down}});
      if (!down_cls_.tables.count(third) &&
          std::find(new_tables.begin(), new_tables.end(), third) == new_tables.end()) {
        new_tables.push_back(third);
      }
      // first is the 1-based number, within batch, of the member's first line; the table lines are
      // prepended later and added at the check.
      p.first = line_count + 1;
      add_line(ClassArgs("add", lan, p.e.class_id, down));
      // No line for pfifo: the class keeps the kernel's own pfifo leaf.
      if (leaf != Leaf::kPfifo) add_line(LeafArgs(leaf, lan, ClassOf(p.e.class_id), down));
      add_line(FilterArgs(lan, third, fourth, p.e.node, "dst", p.e.class_id, op->ip));
      if (upload && up > 0) {
        p.e.up_class_id = AllocLocked(&up_next_class_id_, &up_free_class_ids_);
        if (p.e.up_class_id != 0) p.e.up_node = NodeLocked(up_cls_, op->ip);
        // Without an upload id or node the member is shaped for download only.
        if (p.e.up_node == 0) {
          if (p.e.up_class_id != 0) up_free_class_ids_.push_back(p.e.up_class_id);
          p.e.up_class_id = 0;
          log::Warn("bandwidth: failed to add upload class", {{"mac", op->mac}, {"error", "no class left"}});
        } else {
          p.up_table = true;
          if (!up_cls_.tables.count(third) &&
              std::find(new_up_tables.begin(), new_up_tables.end(), third) == new_up_tables.end()) {
            new_up_tables.push_back(third);
          }
          add_line(ClassArgs("add", kIfbDevice, p.e.up_class_id, up));
          if (leaf != Leaf::kPfifo) add_line(LeafArgs(leaf, kIfbDevice, ClassOf(p.e.up_class_id), up));
          add_line(FilterArgs(kIfbDevice, third, fourth, p.e.up_node, "src", p.e.up_class_id, op->ip));
        }
      }
      // end is one past the member's last line, so its range is [first, end).
      p.end = line_count + 1;
      // The entry is registered before the batch runs and taken out again if it fails.
      clients_[op->mac] = p.e;
      plan.push_back(std::move(p));
    }
  }

  if (!plan.empty()) {
    // The tables come first; the members' lines are numbered after them.
    std::string tables;
    size_t table_lines = 0;
    std::map<uint32_t, std::pair<size_t, size_t>> table_at, up_table_at;  // third byte -> its lines [first, end)
    {
      std::lock_guard l(mu_);
      for (bool up : {false, true}) {
        for (uint32_t third : up ? new_up_tables : new_tables) {
          // One or two lines per table (see TableLinesLocked); counting the newlines gives each
          // table's range.
          const std::string t = TableLinesLocked(up, third);
          const size_t n = static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
          (up ? up_table_at : table_at)[third] = {table_lines + 1, table_lines + 1 + n};
          tables += t;
          table_lines += n;
        }
      }
    }
    auto r = exec_queue_.RunInput("tc", {"-force", "-batch", "-"}, tables + batch);
    const std::set<size_t> failed = r.ok() ? std::set<size_t>{} : FailedLines(r.status().message());
    // A batch that failed without naming a line (tc missing, killed) did nothing known.
    const bool all_failed = !r.ok() && failed.empty();
    const bool hung = !r.ok() && KilledAtLimit(r.status());
    // Half-open range [from, to) of script lines; when the batch failed unnamed every range counts
    // as refused. With two table lines, a member whose lines are 1..3 in batch is checked at 3, 4
    // and 5.
    auto refused = [&](size_t from, size_t to) {
      if (all_failed) return true;
      for (size_t n = from; n < to; ++n) {
        if (failed.count(n)) return true;
      }
      return false;
    };
    std::set<uint32_t> bad_tables, bad_up_tables;
    for (const auto& [third, at] : table_at) {
      if (refused(at.first, at.second)) bad_tables.insert(third);
    }
    for (const auto& [third, at] : up_table_at) {
      if (refused(at.first, at.second)) bad_up_tables.insert(third);
    }
    std::string undo;
    std::vector<Planned*> redo;
    {
      std::lock_guard l(mu_);
      // A refused or cut set-up may have made its table all the same: the
      // next one reads the kernel first.
      MarkTables(down_cls_, new_tables, bad_tables);
      MarkTables(up_cls_, new_up_tables, bad_up_tables);
      // A member is good only when none of its own lines was refused and neither table it needed
      // was; a failed one's entry is erased only if it is still the one planned.
      for (auto& p : plan) {
        const bool ok = !refused(p.first + table_lines, p.end + table_lines) && !bad_tables.count(p.third) &&
                        !(p.up_table && bad_up_tables.count(p.third));
        // The replaced entry's classes are gone either way: its ids may go.
        if (p.old) FreeLocked(*p.old);
        if (ok) continue;
        redo.push_back(&p);
        auto it = clients_.find(p.op->mac);
        if (it != clients_.end() && it->second.class_id == p.e.class_id) clients_.erase(it);
      }
    }
    if (!redo.empty()) {
      log::Warn(hung ? "bandwidth: grouped shaping hung and was ended, taking back what it may have added"
                     : "bandwidth: grouped shaping refused for some clients, adding them one by one",
                {{"count", static_cast<int64_t>(redo.size())}, {"error", r.status().message()}});
      // Deletions of everything the failed members' lines may have made, in one batch.
      for (const Planned* p : redo) undo += DeleteLines(p->e, upload);
      auto undone = exec_queue_.RunInput("tc", {"-force", "-batch", "-"}, undo);
      // Only when the undo was also ended at its limit do the ids stay taken; otherwise they are
      // freed.
      if (hung && KilledAtLimit(undone.status())) {
        // The take-back hung too: what the batch added may still be in the
        // kernel, so its ids stay taken (never handed out again) and each
        // member fails with the hang.
        log::Error("bandwidth: taking back a hung shaping hung too, its class ids stay taken",
                   {{"count", static_cast<int64_t>(redo.size())}, {"error", undone.status().message()}});
      } else {
        std::lock_guard l(mu_);
        for (const Planned* p : redo) FreeLocked(p->e);
      }
      for (Planned* p : redo) {
        // After a hang members fail with the batch's error and are not retried; otherwise each is
        // added alone.
        p->op->out = hung ? r.status().Wrap("add client shaping " + p->op->mac)
                          : AddAlone(p->op->mac, p->op->ip, p->op->up_kbps, p->op->down_kbps);
      }
    }
  }
  // The repeated MACs run last, each replacing the entry of the same MAC before it.
  for (AddOp* op : alone) op->out = AddAlone(op->mac, op->ip, op->up_kbps, op->down_kbps);
}

// Shapes a whole list in runs of kBootPart clients, each run one tc batch with the tables it is
// first to need. An invalid address fails the call before anything changes. Clients with no id or
// node are logged, not counted as failures. Once a run is ended at its time limit, no later run is
// started and all their members fail.
Status BandwidthManager::AddClientShapings(const std::vector<ShapedClient>& clients) {
  // Validate everything before anything changes.
  for (const auto& c : clients) {
    if (!net::CanonicalIPv4(c.ip)) {
      return Status::Invalid("add client shapings: invalid IPv4 address \"" + c.ip + "\" for " + c.mac);
    }
  }
  // Clients shaped already (a resumed session) are re-done from scratch.
  for (const auto& c : clients) {
    // These removals run before the turn below is taken, so one handed to removes_ is not left
    // waiting on this call.
    if (HasClient(c.mac)) (void)RemoveClientShaping(c.mac);
  }

  // No other client makes a table while a run may be making it.
  ExecQueue::Turn turn(exec_queue_, ExecQueue::Lane::kNormal);
  // Before the turn, another client may have left a table unsure; it is read under the turn here.
  ReadTablesIfUnsure();
  struct Planned {
    std::string mac;
    ClientShaping e;
    int32_t down = 0, up = 0;
  };
  std::vector<Planned> plan;
  bool upload;
  Leaf leaf;
  size_t unshaped = 0;
  {
    std::lock_guard l(mu_);
    upload = upload_enabled_;
    leaf = leaf_;
    const bool cake = leaf == Leaf::kCake;
    for (const auto& c : clients) {
      const int32_t down = c.down_kbps < 1 ? default_down_kbps_ : c.down_kbps;
      const int32_t up = c.up_kbps < 1 ? default_up_kbps_ : c.up_kbps;
      // clients_ already holds every client planned earlier in this loop, so a MAC listed again is
      // skipped.
      if (down < 1 || clients_.count(c.mac)) continue;  // nothing to shape, or listed twice
      const std::string ip = *net::CanonicalIPv4(c.ip);
      ClientShaping e{AllocLocked(&next_class_id_, &free_class_ids_), 0, ip, cake, cake, 0, 0};
      if (e.class_id != 0) e.node = NodeLocked(down_cls_, ip);
      if (e.node == 0) {
        if (e.class_id != 0) free_class_ids_.push_back(e.class_id);
        // A client with no class left is counted for one error log; it is not part of plan and
        // adds nothing to failed_count.
        ++unshaped;
        continue;
      }
      if (upload && up > 0) {
        e.up_class_id = AllocLocked(&up_next_class_id_, &up_free_class_ids_);
        if (e.up_class_id != 0) e.up_node = NodeLocked(up_cls_, ip);
        if (e.up_node == 0) {
          if (e.up_class_id != 0) up_free_class_ids_.push_back(e.up_class_id);
          // No upload id or node: the client is shaped for download only.
          e.up_class_id = 0;
        }
      }
      // The entry is registered before its run, and taken out again if the run fails for it.
      clients_[c.mac] = e;
      plan.push_back({c.mac, e, down, up});
    }
  }
  if (unshaped > 0) {
    log::Error("bandwidth: no class left for clients", {{"count", static_cast<int64_t>(unshaped)}});
  }
  if (plan.empty()) return Status();
  log::Info("bandwidth: adding client shapings", {{"count", static_cast<int64_t>(plan.size())}});

  // Run after run; each run's lines: the tables its clients are the first
  // to need, then per client its lines [first, end).
  const std::string& lan = lan_interface_;
  size_t failed_count = 0;
  Status first_error;
  bool cut = false;
  // Runs of kBootPart members each; the last run takes whatever is left.
  for (size_t from = 0; from < plan.size(); from += kBootPart) {
    const size_t to = std::min(plan.size(), from + kBootPart);
    // After a cut nothing more runs, so the kernel is not read again.
    if (!cut) ReadTablesIfUnsure();  // an earlier run's refused tables
    std::vector<size_t> first(to - from), end(to - from);
    // table_at[0] holds download tables and table_at[1] upload ones, each third byte mapped to its
    // script lines [first, end).
    std::map<uint32_t, std::pair<size_t, size_t>> table_at[2];  // per direction: third byte -> its lines
    std::string tables, batch;
    size_t table_lines = 0, line_count = 0;
    if (!cut) {
      std::lock_guard l(mu_);
      for (size_t i = from; i < to; ++i) {
        const ClientShaping& e = plan[i].e;
        const uint32_t third = LowBytes(e.ip).first;
        for (bool up : {false, true}) {
          if (up && e.up_class_id == 0) continue;
          // Tables already known, or already planned in this run, are not set up again.
          if ((up ? up_cls_ : down_cls_).tables.count(third) || table_at[up].count(third)) continue;
          const std::string t = TableLinesLocked(up, third);
          const size_t n = static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
          table_at[up][third] = {table_lines + 1, table_lines + 1 + n};
          tables += t;
          table_lines += n;
        }
      }
      for (size_t i = from; i < to; ++i) {
        const Planned& p = plan[i];
        const auto [third, fourth] = LowBytes(p.e.ip);
        auto add_line = [&](const Args& a) {
          batch += BatchLine(a);
          ++line_count;
        };
        // Unlike RunAdds, these numbers already include the table lines, so first and end are
        // script line numbers.
        first[i - from] = table_lines + line_count + 1;
        add_line(ClassArgs("add", lan, p.e.class_id, p.down));
        if (leaf != Leaf::kPfifo) add_line(LeafArgs(leaf, lan, ClassOf(p.e.class_id), p.down));
        add_line(FilterArgs(lan, third, fourth, p.e.node, "dst", p.e.class_id, p.e.ip));
        if (p.e.up_class_id != 0) {
          add_line(ClassArgs("add", kIfbDevice, p.e.up_class_id, p.up));
          if (leaf != Leaf::kPfifo) add_line(LeafArgs(leaf, kIfbDevice, ClassOf(p.e.up_class_id), p.up));
          add_line(FilterArgs(kIfbDevice, third, fourth, p.e.up_node, "src", p.e.up_class_id, p.e.ip));
        }
        end[i - from] = table_lines + line_count + 1;
      }
    }
    const bool ran = !cut;
    // A run not started keeps this status: it names no line, so every member of the run counts as
    // refused.
    Result<std::string> r = Status::Unavailable("not run: an earlier run was ended at the time limit");
    if (ran) r = exec_queue_.RunInput("tc", {"-force", "-batch", "-"}, tables + batch);
    const std::set<size_t> failed = r.ok() ? std::set<size_t>{} : FailedLines(r.status().message());
    // A run that failed without naming a line (cut, tc missing) did nothing known.
    const bool all_failed = !r.ok() && failed.empty();
    // Once set, cut stays set for every later run.
    cut = cut || (!r.ok() && KilledAtLimit(r.status()));
    auto refused = [&](size_t a, size_t b) {
      if (all_failed) return true;
      for (size_t n = a; n < b; ++n) {
        if (failed.count(n)) return true;
      }
      return false;
    };
    // planned holds every table the run set up, bad the refused ones, per direction.
    std::set<uint32_t> bad[2], planned[2];
    for (int up = 0; up < 2; ++up) {
      for (const auto& [third, at] : table_at[up]) {
        planned[up].insert(third);
        if (refused(at.first, at.second)) bad[up].insert(third);
      }
    }
    std::vector<const Planned*> back;
    {
      std::lock_guard l(mu_);
      MarkTables(down_cls_, planned[0], bad[0]);
      MarkTables(up_cls_, planned[1], bad[1]);
      for (size_t i = from; i < to; ++i) {
        const Planned& p = plan[i];
        const uint32_t third = LowBytes(p.e.ip).first;
        // Good only when none of the member's lines and none of the tables it needed were refused;
        // the upload table counts only if it had an upload class.
        const bool ok = !refused(first[i - from], end[i - from]) && !bad[0].count(third) &&
                        !(p.e.up_class_id != 0 && bad[1].count(third));
        if (ok) continue;
        back.push_back(&p);
        auto it = clients_.find(p.mac);
        if (it != clients_.end() && it->second.class_id == p.e.class_id) clients_.erase(it);
      }
    }
    if (back.empty()) continue;
    failed_count += back.size();
    // The error reported is the status of the first run that failed for any member.
    if (first_error.ok()) first_error = r.status();
    // Take back what the run may have made for them; nothing to take back
    // from a run never started.
    Status undone;
    // A run never started made nothing, so no undo runs and undone stays OK.
    if (ran) {
      std::string undo;
      for (const Planned* p : back) undo += DeleteLines(p->e, upload);
      undone = exec_queue_.RunInput("tc", {"-force", "-batch", "-"}, undo).status();
    }
    // An undo ended at its limit may have left the run's classes in the kernel, so those ids are
    // never freed.
    if (KilledAtLimit(undone)) {
      // What the run added may still be in the kernel: its ids stay taken.
      log::Error("bandwidth: taking back a shaping run ended at its limit hung too, its class ids stay taken",
                 {{"count", static_cast<int64_t>(back.size())}, {"error", undone.message()}});
    } else {
      std::lock_guard l(mu_);
      for (const Planned* p : back) FreeLocked(p->e);
    }
  }
  if (failed_count == 0) return Status();
  log::Warn("bandwidth: clients not shaped by the boot's runs",
            {{"count", static_cast<int64_t>(failed_count)}, {"error", first_error.message()}});
  // The count is of planned clients, so clients with no class left are not in either number.
  return first_error.Wrap("add client shapings: " + std::to_string(failed_count) + " of " +
                          std::to_string(plan.size()) + " clients not shaped");
}

// Changes a shaped client's rates in place, keeping its ids, nodes and filters. A download rate
// below 1 takes the default; an upload rate of 0 or less leaves the upload class unchanged. Only a
// refused download change fails; an upload failure is logged.
Status BandwidthManager::UpdateClientShaping(const std::string& mac, int32_t up_kbps, int32_t down_kbps) {
  ClientShaping e;
  bool upload;
  {
    std::lock_guard l(mu_);
    auto it = clients_.find(mac);
    if (it == clients_.end()) return Status::NotFound("bandwidth: no shaping found for client " + mac);
    e = it->second;
    if (down_kbps < 1) down_kbps = default_down_kbps_;
    upload = upload_enabled_;
  }
  log::Info("bandwidth: updating client shaping", {{"mac", mac}, {"downKbps", down_kbps}, {"upKbps", up_kbps}});
  const std::string& lan = lan_interface_;
  // The change is sent before anything else; if it is refused the CAKE leaf is left at its old
  // rate too.
  if (auto r = Tc(ClassArgs("change", lan, e.class_id, down_kbps)); !r.ok()) {
    return r.status().Wrap("update client class " + mac);
  }
  // A CAKE leaf shapes to its own bandwidth: it must follow the class, or
  // the old rate would still hold the client.
  if (e.cake_leaf) TcIgnore(CakeArgs(lan, ClassOf(e.class_id), down_kbps, "change"));
  if (upload && up_kbps > 0 && e.up_class_id != 0) {
    if (auto r = Tc(ClassArgs("change", kIfbDevice, e.up_class_id, up_kbps)); !r.ok()) {
      log::Warn("bandwidth: failed to update upload class", {{"mac", mac}, {"error", r.status().message()}});
    } else if (e.up_cake_leaf) {
      TcIgnore(CakeArgs(kIfbDevice, ClassOf(e.up_class_id), up_kbps, "change"));
    }
  }
  return Status();
}

// Only positive values replace the stored rates; a new global down rate also becomes the default
// down rate when no default is given. (80000, 0, 0, 0) sets global down and default down to 80000
// and keeps the rest. Then both trees are changed and every shaped client is set to the default
// rates, whatever rate it had.
void BandwidthManager::UpdateDefaults(int32_t global_down, int32_t global_up, int32_t default_down,
                                      int32_t default_up) {
  std::vector<std::string> macs;
  int32_t gd, gu, dd, du;
  bool upload, leaf_cake, up_leaf_cake;
  {
    std::lock_guard l(mu_);
    if (global_down > 0) global_down_kbps_ = global_down;
    if (global_up > 0) global_up_kbps_ = global_up;
    if (default_down > 0) {
      default_down_kbps_ = default_down;
    } else if (global_down > 0) {
      default_down_kbps_ = global_down;
    }
    if (default_up > 0) default_up_kbps_ = default_up;
    // MACs are copied under mu_; a client removed before its update gives NotFound, which is only
    // logged.
    for (const auto& [mac, e] : clients_) macs.push_back(mac);
    gd = global_down_kbps_;
    gu = global_up_kbps_;
    dd = default_down_kbps_;
    du = default_up_kbps_;
    upload = upload_enabled_;
    leaf_cake = default_leaf_cake_;
    up_leaf_cake = up_default_leaf_cake_;
  }
  log::Info("bandwidth: defaults updated", {{"globalDownKbps", gd},
                                            {"globalUpKbps", gu},
                                            {"defaultDownKbps", dd},
                                            {"defaultUpKbps", du},
                                            {"reshapingClients", static_cast<int64_t>(macs.size())}});
  // The default class's CAKE leaf is retuned only when the tree classes were changed.
  if (Status s = TreeClasses("change", lan_interface_, gd, dd); !s.ok()) {
    log::Warn("bandwidth: failed to update download tree", {{"error", s.message()}});
  } else if (leaf_cake) {
    TcIgnore(CakeArgs(lan_interface_, "1:99", dd, "change"));
  }
  // The upload tree is changed only when upload is on and the global up rate is positive; its
  // default class takes the default up rate, or the global up rate when that is below 1.
  if (upload && gu > 0) {
    int32_t d = du < 1 ? gu : du;
    if (Status s = TreeClasses("change", kIfbDevice, gu, d); !s.ok()) {
      log::Warn("bandwidth: failed to update upload tree", {{"error", s.message()}});
    } else if (up_leaf_cake) {
      TcIgnore(CakeArgs(kIfbDevice, "1:99", d, "change"));
    }
  }
  for (const auto& mac : macs) {
    // Every client gets the stored default rates; each failure is logged and the loop goes on.
    if (Status s = UpdateClientShaping(mac, du, dd); !s.ok()) {
      log::Warn("bandwidth: failed to re-shape client", {{"mac", mac}, {"error", s.message()}});
    }
  }
}

}  // namespace qv
