// Recording fakes of the firewall and the traffic shaping.
#include "support/fake_enforcement.hpp"

#include <cctype>

namespace qv::test {

namespace {
// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Every injected error reads "<op>: injected failure", so tests can tell it from other errors.
Status Injected(const std::string& op) { return Status::Error(op + ": injected failure"); }
bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
}  // namespace

// ---- rules ----------------------------------------------------------------

void FailureRules::Fail(const std::string& op, int times, const std::string& key) {
  // Keys are stored lower-cased, and lookups lower-case theirs, so MAC rules match in any case.
  // Rules keep the order they were added in.
  rules_.push_back({op, Lower(key), times});
}
void FailureRules::Clear() { rules_.clear(); }

// A count of 0 means the rule is used up. A negative count never reaches 0, so -1 matches forever.
bool FailureRules::Matches(const std::string& op, const std::string& key) const {
  for (const auto& r : rules_) {
    if (r.op == op && r.times != 0 && (r.key.empty() || r.key == Lower(key))) return true;
  }
  return false;
}

// Only the first matching rule is consumed. After Fail("AllowClient",1,"aa:..") and
// Fail("AllowClient",-1), the first call for aa:.. uses up the keyed rule, and later calls fall
// through to the catch-all.
bool FailureRules::Take(const std::string& op, const std::string& key) {
  for (auto& r : rules_) {
    if (r.op == op && r.times != 0 && (r.key.empty() || r.key == Lower(key))) {
      if (r.times > 0) --r.times;
      return true;
    }
  }
  return false;
}

// ---- firewall ---------------------------------------------------------------

void FakeFirewall::Record(const std::string& line) {
  {
    // Recording can be turned off, but on_call still runs.
    std::lock_guard l(mu_);
    if (recording_) calls_.push_back(line);
  }
  // The hook runs after the lock is released, so it may call back into the fake, for example
  // Calls(), without deadlocking on mu_.
  if (on_call) on_call(line);
}

void FakeFirewall::SetRecording(bool on) {
  std::lock_guard l(mu_);
  recording_ = on;
}

Status FakeFirewall::AllowClient(const std::string& mac, const std::string& ip) {
  Status s;
  {
    std::lock_guard l(mu_);
    // An injected failure leaves both sets untouched. "AllowClientApplied" is checked only after
    // the insert, so the client stays allowed.
    if (fail_.Take("AllowClient", mac)) {
      s = Injected("AllowClient");
    } else {
      macs_.insert(Lower(mac));
      if (!ip.empty()) ips_.insert(ip);
      // A transaction that took effect and still failed (ended at the
      // time limit after the kernel applied it).
      if (fail_.Take("AllowClientApplied", mac)) s = Injected("AllowClient");
    }
  }
  // The call is recorded whether it failed or not.
  Record("AllowClient " + mac + " " + ip);
  return s;
}

Status FakeFirewall::AllowClientBy(const std::string& mac, const std::string& ip, Deadline) {
  bool busy;
  {
    std::lock_guard l(mu_);
    // The lock is dropped before AllowClient, which takes mu_ again and would block on a
    // non-recursive mutex. The deadline is ignored.
    busy = fail_.Take("AllowClientBy", mac);
  }
  // When not busy, the call is recorded as "AllowClient ...", not "AllowClientBy".
  if (!busy) return AllowClient(mac, ip);
  Record("AllowClientBy " + mac + " " + ip + " busy");
  return Status::Of(kFirewallBusy, "allow client " + mac + ": the firewall's queue is busy");
}

Status FakeFirewall::BlockClient(const std::string& mac, const std::string& ip) {
  Status s;
  {
    std::lock_guard l(mu_);
    if (fail_.Take("BlockClient", mac)) {
      s = Injected("BlockClient");
    } else {
      macs_.erase(Lower(mac));
      if (!ip.empty()) ips_.erase(ip);
    }
  }
  Record("BlockClient " + mac + " " + ip);
  return s;
}

Status FakeFirewall::DisallowIP(const std::string& ip) {
  Status s;
  {
    std::lock_guard l(mu_);
    if (fail_.Take("DisallowIP", ip)) {
      s = Injected("DisallowIP");
    } else {
      ips_.erase(ip);
    }
  }
  Record("DisallowIP " + ip);
  return s;
}

Status FakeFirewall::DisallowClient(const std::string& mac, const std::string& ip) {
  // An empty MAC is handed to DisallowIP, so it is recorded and failed under that name.
  if (mac.empty()) return DisallowIP(ip);
  Status s;
  {
    std::lock_guard l(mu_);
    if (fail_.Take("DisallowClient", mac)) {
      s = Injected("DisallowClient");
    } else {
      ips_.erase(ip);  // addresses are kept without their MACs here
    }
  }
  Record("DisallowClient " + mac + " " + ip);
  return s;
}

Result<std::set<std::string>> FakeFirewall::ListAllowedMACs() {
  Result<std::set<std::string>> r = std::set<std::string>{};
  {
    std::lock_guard l(mu_);
    // The key is "", so only rules made without a key can fail this call.
    if (fail_.Take("ListAllowedMACs", "")) {
      r = Injected("ListAllowedMACs");
    } else {
      r = macs_;
    }
  }
  Record("ListAllowedMACs");
  return r;
}

Result<std::set<std::string>> FakeFirewall::ListAllowedIPs() {
  // Unlike the other firewall calls, this one records nothing.
  std::lock_guard l(mu_);
  if (fail_.Take("ListAllowedIPs", "")) return Injected("ListAllowedIPs");
  return ips_;
}

Status FakeFirewall::AddDataCounter(const std::string& ip) {
  Status s;
  {
    std::lock_guard l(mu_);
    if (fail_.Take("AddDataCounter", ip)) {
      s = Injected("AddDataCounter");
    } else {
      // Adding a counter again resets it to 0.
      counters_[ip] = 0;
    }
  }
  Record("AddDataCounter " + ip);
  return s;
}

Result<int64_t> FakeFirewall::GetDataUsage(const std::string& ip) {
  Result<int64_t> r = int64_t{0};
  {
    std::lock_guard l(mu_);
    auto it = counters_.find(ip);
    // An injected failure wins over a missing counter. NotFound is returned only when no rule
    // fires.
    if (fail_.Take("GetDataUsage", ip)) {
      r = Injected("GetDataUsage");
    } else if (it == counters_.end()) {
      r = Status::NotFound("no counter for " + ip);
    } else {
      r = it->second;
    }
  }
  Record("GetDataUsage " + ip);
  return r;
}

Result<std::map<std::string, int64_t>> FakeFirewall::GetDataUsages(const std::vector<std::string>& ips) {
  Result<std::map<std::string, int64_t>> r = std::map<std::string, int64_t>{};
  {
    std::lock_guard l(mu_);
    // Only an unkeyed batch rule fails this call; per-address GetDataUsage rules are not
    // consulted.
    if (fail_.Take("GetDataUsages", "")) {
      r = Injected("GetDataUsages");
    } else {
      std::map<std::string, int64_t> out;
      for (const auto& ip : ips) {
        auto it = counters_.find(ip);
        out[ip] = it == counters_.end() ? 0 : it->second;
      }
      r = std::move(out);
    }
  }
  Record("GetDataUsages " + std::to_string(ips.size()));
  return r;
}

Status FakeFirewall::RemoveDataCounter(const std::string& ip) {
  Status s;
  {
    std::lock_guard l(mu_);
    if (fail_.Take("RemoveDataCounter", ip)) {
      s = Injected("RemoveDataCounter");
    } else {
      counters_.erase(ip);
    }
  }
  Record("RemoveDataCounter " + ip);
  return s;
}

Status FakeFirewall::FlushConntrack(const std::string& ip) {
  Status s;
  {
    std::lock_guard l(mu_);
    if (fail_.Take("FlushConntrack", ip)) s = Injected("FlushConntrack");
  }
  Record("FlushConntrack " + ip);
  return s;
}

Status FakeFirewall::AllowClients(const std::vector<ClientAddr>& clients) {
  Status s;
  {
    std::lock_guard l(mu_);
    // The batch rule is consumed, but per-MAC AllowClient rules are only checked. A keyed rule
    // with count 1 therefore fails every batch holding that MAC until a single AllowClient takes
    // it.
    bool fails = fail_.Take("AllowClients", "");
    for (const auto& c : clients) fails = fails || fail_.Matches("AllowClient", c.mac);
    if (fails) {
      s = Injected("AllowClients");
    } else {
      for (const auto& c : clients) {
        macs_.insert(Lower(c.mac));
        if (!c.ip.empty()) ips_.insert(c.ip);
      }
    }
  }
  Record("AllowClients " + std::to_string(clients.size()));
  return s;
}

Status FakeFirewall::AllowClientsWithCounters(const std::vector<ClientAddr>& clients,
                                              const std::vector<std::string>& counter_ips) {
  Status s;
  {
    std::lock_guard l(mu_);
    bool fails = fail_.Take("AllowClientsWithCounters", "");
    for (const auto& c : clients) fails = fails || fail_.Matches("AllowClient", c.mac);
    // A keyed AddDataCounter rule on any counter address also fails the whole batch, and nothing
    // is applied.
    for (const auto& ip : counter_ips) fails = fails || fail_.Matches("AddDataCounter", ip);
    if (fails) {
      s = Injected("AllowClientsWithCounters");
    } else {
      for (const auto& c : clients) {
        macs_.insert(Lower(c.mac));
        if (!c.ip.empty()) ips_.insert(c.ip);
      }
      // Every counter in the batch starts at, or is reset to, 0.
      for (const auto& ip : counter_ips) counters_[ip] = 0;
    }
  }
  Record("AllowClientsWithCounters " + std::to_string(clients.size()) + " " + std::to_string(counter_ips.size()));
  return s;
}

void FakeFirewall::Fail(const std::string& op, int times, const std::string& key) {
  std::lock_guard l(mu_);
  fail_.Fail(op, times, key);
}
void FakeFirewall::ClearFailures() {
  std::lock_guard l(mu_);
  fail_.Clear();
}
void FakeFirewall::SetUsage(const std::string& ip, int64_t bytes) {
  std::lock_guard l(mu_);
  // Only existing counters change. SetUsage before AddDataCounter is lost, and a later
  // AddDataCounter resets the value to 0.
  if (counters_.count(ip)) counters_[ip] = bytes;
}
// Changes the sets without failure rules or a recorded call, so tests can make the fake differ
// from what the services believe.
void FakeFirewall::InjectAllowed(const std::string& mac, const std::string& ip) {
  std::lock_guard l(mu_);
  if (!mac.empty()) macs_.insert(Lower(mac));
  if (!ip.empty()) ips_.insert(ip);
}
void FakeFirewall::RemoveAllowedMAC(const std::string& mac) {
  std::lock_guard l(mu_);
  macs_.erase(Lower(mac));
}
void FakeFirewall::RemoveAllowedIP(const std::string& ip) {
  std::lock_guard l(mu_);
  ips_.erase(ip);
}
std::vector<std::string> FakeFirewall::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}
std::vector<std::string> FakeFirewall::CallsOf(const std::string& op) const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (StartsWith(c, op + " ") || c == op) out.push_back(c);
  return out;
}
void FakeFirewall::ClearCalls() {
  std::lock_guard l(mu_);
  calls_.clear();
}
bool FakeFirewall::MACAllowed(const std::string& mac) const {
  std::lock_guard l(mu_);
  return macs_.count(Lower(mac)) > 0;
}
bool FakeFirewall::IPAllowed(const std::string& ip) const {
  std::lock_guard l(mu_);
  return ips_.count(ip) > 0;
}
bool FakeFirewall::HasCounter(const std::string& ip) const {
  std::lock_guard l(mu_);
  return counters_.count(ip) > 0;
}
std::set<std::string> FakeFirewall::AllowedMACs() const {
  std::lock_guard l(mu_);
  return macs_;
}
std::set<std::string> FakeFirewall::AllowedIPs() const {
  std::lock_guard l(mu_);
  return ips_;
}
std::set<std::string> FakeFirewall::Counters() const {
  std::lock_guard l(mu_);
  std::set<std::string> out;
  // Only the addresses are returned, not their byte counts.
  for (const auto& [ip, b] : counters_) out.insert(ip);
  return out;
}

// ---- shaper -------------------------------------------------------------------

Status FakeShaper::AddClientShaping(const std::string& mac, const std::string& ip, int32_t up_kbps, int32_t down_kbps) {
  std::lock_guard l(mu_);
  // The shaper records inside its lock, before the failure check, so failed calls are recorded
  // too. It has no on_call hook.
  RecordLocked("AddClientShaping " + mac + " " + ip + " " + std::to_string(up_kbps) + " " + std::to_string(down_kbps));
  if (fail_.Take("AddClientShaping", mac)) return Injected("AddClientShaping");
  // Keyed by the lower-case MAC and storing the MAC as given; a later call replaces the entry.
  shaped_[Lower(mac)] = ShapedClient{mac, ip, up_kbps, down_kbps};
  return Status();
}

Status FakeShaper::RemoveClientShaping(const std::string& mac) {
  std::lock_guard l(mu_);
  RecordLocked("RemoveClientShaping " + mac);
  if (fail_.Take("RemoveClientShaping", mac)) return Injected("RemoveClientShaping");
  shaped_.erase(Lower(mac));
  return Status();
}

bool FakeShaper::HasClient(const std::string& mac) {
  std::lock_guard l(mu_);
  return shaped_.count(Lower(mac)) > 0;
}

Status FakeShaper::AddClientShapings(const std::vector<ShapedClient>& clients) {
  std::lock_guard l(mu_);
  RecordLocked("AddClientShapings " + std::to_string(clients.size()));
  // Same rule handling as the firewall batches: the batch rule is consumed and per-MAC
  // AddClientShaping rules are only matched.
  bool fails = fail_.Take("AddClientShapings", "");
  for (const auto& c : clients) fails = fails || fail_.Matches("AddClientShaping", c.mac);
  if (fails) return Injected("AddClientShapings");
  // Reached only when no other rule fails the batch. With 5 clients, 5/2 = 2 are stored before the
  // failure; with 1 client, none are.
  if (fail_.Take("AddClientShapingsPartly", "")) {
    // The real batch goes in parts: the first ones taken, then one cut.
    for (size_t i = 0; i < clients.size() / 2; ++i) shaped_[Lower(clients[i].mac)] = clients[i];
    return Injected("AddClientShapings");
  }
  for (const auto& c : clients) shaped_[Lower(c.mac)] = c;
  return Status();
}

// The caller must already hold mu_.
void FakeShaper::RecordLocked(std::string line) {
  if (recording_) calls_.push_back(std::move(line));
}

void FakeShaper::SetRecording(bool on) {
  std::lock_guard l(mu_);
  recording_ = on;
}

void FakeShaper::Fail(const std::string& op, int times, const std::string& key) {
  std::lock_guard l(mu_);
  fail_.Fail(op, times, key);
}
std::vector<std::string> FakeShaper::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}
std::vector<std::string> FakeShaper::CallsOf(const std::string& op) const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (StartsWith(c, op + " ") || c == op) out.push_back(c);
  return out;
}
void FakeShaper::ClearCalls() {
  std::lock_guard l(mu_);
  calls_.clear();
}
std::map<std::string, ShapedClient> FakeShaper::Shaped() const {
  std::lock_guard l(mu_);
  return shaped_;
}

}  // namespace qv::test
