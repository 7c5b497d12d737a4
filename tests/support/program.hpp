// The built program, run black-box in the sandbox of scripts/testbed: its
// own network namespace (a fresh one with only "lo", or a test bed's
// gateway) and its own mount namespace with empty tmpfs over its fixed paths
// (/opt/quelvano, /etc/ppp, /etc/wireguard, /etc/quelvano, /sys/class/gpio)
// and the stand-ins of tests/support/standins first on PATH. Nothing it does
// reaches this machine's firewall, routes, services or files.
//
// The process started is the program itself (every step of the sandbox
// execs), in a process group of its own: the destructor, the test's time
// limit and the death of the thread that started it all end it and whatever
// its prelude started. Start a Program from the test's own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv::test {

// The program of this build tree.
std::string ProgramPath();

struct ProgramOptions {
  std::vector<std::string> args;                           // after the program's name
  std::vector<std::pair<std::string, std::string>> env;    // added; the test's own QUELVANO_* are dropped
  std::vector<std::pair<std::string, std::string>> binds;  // host folder -> path inside
  std::vector<std::pair<std::string, std::string>> files;  // path inside -> text, written before the start
  std::string netns;    // "" a namespace of its own; else a test bed's gateway (Testbed::gw())
  std::string prelude;  // shell commands run inside just before the program
  std::string cwd;      // working folder ("" = the test's)
  std::string binary = ProgramPath();
};

// The environment that points the program at files of `dir`: the
// configuration `config`, the database folder dir/data, the theme folder
// dir/theme and the base folder dir.
std::vector<std::pair<std::string, std::string>> ProgramFiles(const TempDir& dir, const std::string& config);
// The configuration of a gateway in router mode on a test bed (br-lan
// 10.0.0.1/24, wan0 198.18.0.1), with `extra` merged in.
nlohmann::json RouterConfig(const nlohmann::json& extra = {});
// The program on `bed`'s gateway with `config` written to dir/quelvano.json
// and its files in `dir`.
ProgramOptions GatewayOptions(const Testbed& bed, const TempDir& dir, const nlohmann::json& config);

class Program {
 public:
  // Starts the program; `dir` keeps its output, the stand-ins' record and
  // the sandbox's scratch in a folder of this run ("run-<n>").
  Program(const TempDir& dir, ProgramOptions options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // ---- its life ------------------------------------------------------------
  // True once the program has ended (never blocks).
  bool Ended();
  // The exit status (128 + N when killed by signal N), or -1 when it has not
  // ended within Scaled(limit).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Signal(int sig);
  // Signal, then Wait.
  int Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // ---- what it wrote -----------------------------------------------------------
  std::string Out() const;  // standard output: the start-up log, one JSON object a line
  std::string Err() const;  // standard error: the component log
  std::string Logs() const { return Out() + Err(); }
  std::vector<nlohmann::json> Records() const;  // the start-up log's records
  // The first start-up record whose "msg" is msg.
  std::optional<nlohmann::json> Record(const std::string& msg) const;
  // Waits until the start-up log holds msg; false when the program ended
  // first or Scaled(limit) passed.
  bool WaitForRecord(const std::string& msg, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The stand-ins' calls, one "name args..." a line, in order.
  std::vector<std::string> StandinCalls() const;

  // ---- talking to it -------------------------------------------------------------
  // The program's network namespace, for RunInNetns.
  std::string NetnsPath() const;
  // One HTTP request to its port over loopback inside its namespace.
  HttpAnswer Http(const std::string& method, const std::string& target, const Headers& headers = {},
                  const std::string& body = "", uint16_t port = 3000);
  // Waits until GET /api/health answers 200; false when the program ended
  // first or Scaled(limit) passed.
  bool WaitHealthy(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // A command inside its network and mount namespaces (nft, sqlite3, ls ...).
  Captured RunInside(const Argv& argv) const;

 private:
  std::string run_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<CleanupOnAbort> cleanup_;
};

}  // namespace qv::test
