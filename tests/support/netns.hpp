// Network namespaces for tests that drive the real kernel (nft, tc, ip,
// netlink): make them, run code or commands inside them, remove them.
//
// Everything a test makes carries a unique name (a tag, the process id and a
// counter), so test programs can run side by side, and is removed by the
// owning object's destructor, also when an assertion failed or the test's
// time limit aborted the program. Only addresses inside these namespaces
// are ever used.
//
// Entering a namespace is per thread: RunInNetns starts a thread, moves it
// into the namespace with setns(), runs the function and joins. Sockets the
// function opens and programs it starts (through ProcessRunner or RunHere)
// live in that namespace; the rest of the test process does not move.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"
#include "support/time_limit.hpp"

namespace qv::test {

using Argv = std::vector<std::string>;

bool IsRoot();

// "<tag>-<pid>-<n>", n counting up within the process.
std::string UniqueName(std::string_view tag);

// A program that has not ended after Scaled(this) is killed (with its
// process group) and reported as exit status 124.
inline constexpr std::chrono::seconds kCommandLimit{60};

// Runs a program (argument vector, no shell) in the calling thread's
// namespace and waits, at most Scaled(kCommandLimit). Returns standard
// output; an error carries the exit status and standard error. `input` goes
// to standard input.
Result<std::string> RunHere(const Argv& argv, const std::string& input = {});

// `ip netns exec <ns> argv...`.
Result<std::string> RunInNs(const std::string& ns, const Argv& argv);

// Like RunHere / RunInNs, for programs whose failure is an answer too.
struct Captured {
  int code = -1;  // exit status; 128+N when killed by signal N; 124 when past its limit
  std::string out, err;
};
Captured CaptureHere(const Argv& argv, const std::string& input = {});
Captured CaptureInNs(const std::string& ns, const Argv& argv);

// Calls fn on a thread inside namespace `ns` (a name under /var/run/netns,
// or a path such as "/proc/<pid>/ns/net"); returns after fn returned.
// Returns an error (and does not call fn) when the namespace cannot be entered.
Status RunInNetns(const std::string& ns, const std::function<void()>& fn);

// One empty namespace (only "lo", up), deleted with everything in it.
class Netns {
 public:
  explicit Netns(std::string_view tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  Result<std::string> Run(const Argv& argv) const { return RunInNs(name_, argv); }

 private:
  std::string name_;
  bool ok_ = false;
  CleanupOnAbort cleanup_;
};

// The hotspot test bed of scripts/testbed: a gateway namespace with "br-lan"
// (10.0.0.1/24) and "wan0" (198.18.0.1/24), a WAN host 198.18.0.2 with an
// HTTP server on port 80, and clients 1..n (MAC 02:51:00:00:00:0i, address
// 10.0.0.(100+i)). See the script's header for the servers it runs.
class Testbed {
 public:
  // standins: run the gateway's stand-in portal (port 80) and DNS (port 53).
  Testbed(std::string_view tag, int clients, bool standins = true);
  // What answers on the gateway's port 80: the stand-in portal (with the
  // stand-in DNS), nothing, or the machine's port-80 front to the program's
  // port 3000 (with the stand-in DNS), which names each client in
  // X-Forwarded-For.
  enum class Port80 { kStandIn, kNothing, kFront };
  Testbed(std::string_view tag, int clients, Port80 port80);
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  const Status& status() const { return status_; }  // why "up" failed
  bool ok() const { return status_.ok(); }
  const std::string& prefix() const { return prefix_; }
  std::string gw() const { return prefix_ + "-gw"; }
  std::string wan() const { return prefix_ + "-wan"; }
  std::string client(int i) const { return prefix_ + "-c" + std::to_string(i); }
  static std::string ClientMAC(int i);  // lower case
  static std::string ClientIP(int i);
  static constexpr const char* kLanIf = "br-lan";
  static constexpr const char* kWanIf = "wan0";
  static constexpr const char* kGatewayIP = "10.0.0.1";
  static constexpr const char* kWanHost = "198.18.0.2";

  // Path of scripts/testbed.
  static std::string Script();

 private:
  std::string prefix_;
  Status status_;
  CleanupOnAbort cleanup_;
};

}  // namespace qv::test
