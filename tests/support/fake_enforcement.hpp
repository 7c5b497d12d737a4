// Recording fakes of the firewall and the traffic shaping, for the services
// that keep them in step with their tables (sessions, billing, portal).
//
// Each keeps the state a real one would (allowed MACs and IPs, data
// counters, shaping classes), records every call as one readable line
// (unless told not to, as the benchmarks do), and can be told to fail chosen
// calls. Thread-safe. The batch calls behave like
// one transaction: when any client of the batch is set to fail, nothing of
// the batch is applied and the batch fails; "AddClientShapingsPartly" fails
// a shaping batch after its first half went in, as a real batch cut after
// some of its parts does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "network/enforcement.hpp"

namespace qv::test {

// Failure rules shared by both fakes: an operation name ("AllowClient",
// "BlockClient", "AllowClients", ...), an optional key (the MAC for client
// calls, the IP for counter and flush calls; "" = any) and a count
// (-1 = every call).
class FailureRules {
 public:
  void Fail(const std::string& op, int times = 1, const std::string& key = "");
  void Clear();
  // Consumes one failure when a rule matches.
  bool Take(const std::string& op, const std::string& key);
  // True when a rule matches, without consuming it.
  bool Matches(const std::string& op, const std::string& key) const;

 private:
  struct Rule {
    std::string op, key;
    int times;
  };
  std::vector<Rule> rules_;
};

class FakeFirewall final : public ClientFirewall {
 public:
  // Fails when "AllowClient" is failed, with nothing allowed; when
  // "AllowClientApplied" is, allows and fails all the same.
  Status AllowClient(const std::string& mac, const std::string& ip) override;
  // AllowClient, unless "AllowClientBy" is failed: then nothing is allowed,
  // "AllowClientBy <mac> <ip> busy" is recorded and the answer is
  // kFirewallBusy (a queue too busy for the deadline).
  Status AllowClientBy(const std::string& mac, const std::string& ip, Deadline deadline) override;
  Status BlockClient(const std::string& mac, const std::string& ip) override;
  Result<std::set<std::string>> ListAllowedMACs() override;
  Result<std::set<std::string>> ListAllowedIPs() override;
  Status AddDataCounter(const std::string& ip) override;
  Result<int64_t> GetDataUsage(const std::string& ip) override;
  // One recorded call "GetDataUsages <count>"; an address without a counter
  // reads 0, as on the real firewall.
  Result<std::map<std::string, int64_t>> GetDataUsages(const std::vector<std::string>& ips) override;
  Status RemoveDataCounter(const std::string& ip) override;
  Status FlushConntrack(const std::string& ip) override;
  // Recorded as "DisallowIP <ip>".
  Status DisallowIP(const std::string& ip) override;
  // Recorded as "DisallowClient <mac> <ip>"; takes the address out (this
  // fake keeps addresses without their MACs).
  Status DisallowClient(const std::string& mac, const std::string& ip) override;
  Status AllowClients(const std::vector<ClientAddr>& clients) override;
  // One recorded call "AllowClientsWithCounters <clients> <counters>"; fails
  // as a whole when "AllowClientsWithCounters" is failed, or an AllowClient
  // of one of its MACs or an AddDataCounter of one of its addresses would.
  Status AllowClientsWithCounters(const std::vector<ClientAddr>& clients,
                                  const std::vector<std::string>& counter_ips) override;

  // See FailureRules.
  void Fail(const std::string& op, int times = 1, const std::string& key = "");
  void ClearFailures();
  // The bytes a counter on ip reports (counters start at 0).
  void SetUsage(const std::string& ip, int64_t bytes);
  // Adds a MAC or IP to the allowed sets without recording a call (drift).
  void InjectAllowed(const std::string& mac, const std::string& ip = "");
  void RemoveAllowedMAC(const std::string& mac);  // drift the other way
  void RemoveAllowedIP(const std::string& ip);    // an address lost alone

  std::vector<std::string> Calls() const;  // "AllowClient aa:bb:cc:dd:ee:ff 10.0.0.2"
  std::vector<std::string> CallsOf(const std::string& op) const;
  void ClearCalls();
  void SetRecording(bool on);                     // on by default
  bool MACAllowed(const std::string& mac) const;  // any case
  bool IPAllowed(const std::string& ip) const;
  bool HasCounter(const std::string& ip) const;
  std::set<std::string> AllowedMACs() const;
  std::set<std::string> AllowedIPs() const;
  std::set<std::string> Counters() const;

  // Runs after each recorded call, outside the fake's lock.
  std::function<void(const std::string& line)> on_call;

 private:
  void Record(const std::string& line);
  mutable std::mutex mu_;
  FailureRules fail_;
  bool recording_ = true;
  std::vector<std::string> calls_;
  std::set<std::string> macs_, ips_;
  std::map<std::string, int64_t> counters_;  // ip -> bytes
};

class FakeShaper final : public ClientShaper {
 public:
  Status AddClientShaping(const std::string& mac, const std::string& ip, int32_t up_kbps, int32_t down_kbps) override;
  Status RemoveClientShaping(const std::string& mac) override;
  bool HasClient(const std::string& mac) override;
  Status AddClientShapings(const std::vector<ShapedClient>& clients) override;

  void Fail(const std::string& op, int times = 1, const std::string& key = "");
  std::vector<std::string> Calls() const;  // "AddClientShaping AA:.. 10.0.0.2 512 2048"
  std::vector<std::string> CallsOf(const std::string& op) const;
  void ClearCalls();
  void SetRecording(bool on);  // on by default
  // The shaped clients by lower-case MAC.
  std::map<std::string, ShapedClient> Shaped() const;

 private:
  void RecordLocked(std::string line);
  mutable std::mutex mu_;
  FailureRules fail_;
  bool recording_ = true;
  std::vector<std::string> calls_;
  std::map<std::string, ShapedClient> shaped_;
};

}  // namespace qv::test
