// The sandboxed program (program.hpp).
#include "support/program.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace qv::test {

namespace {

// readlink does not NUL-terminate, so the length it returns builds the string. Errors give "", and
// a target longer than 255 bytes is cut.
std::string ReadLink(const std::string& path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Trailing newlines and spaces are removed, so file contents compare equal to a readlink result.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Ends every process left in the sandbox's mount namespace (children the
// program put in groups or sessions of their own too), then the process
// group. The sandbox's holder keeps that namespace alive meanwhile and is
// ended last: a namespace number is only compared while the namespace
// exists, so it never matches a newer namespace that got the number again.
void KillSandbox(pid_t group, const std::string& run_dir) {
  const std::string mntns = Trimmed(ReadFile(run_dir + "/mntns"));
  const pid_t holder = static_cast<pid_t>(atoi(Trimmed(ReadFile(run_dir + "/holder")).c_str()));
  // Namespace-based killing is used only while the recorded holder still sits in the recorded
  // namespace. Otherwise only the process group is killed.
  const bool pinned = !mntns.empty() && holder > 1 && ReadLink("/proc/" + std::to_string(holder) + "/ns/mnt") == mntns;
  // The loop runs up to 50 rounds, 20 ms apart, because processes may fork while they are being
  // killed. It stops after a round that found nothing.
  for (int round = 0; pinned && round < 50; ++round) {
    int found = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) break;
    while (dirent* e = readdir(proc)) {
      char* end = nullptr;
      long pid = strtol(e->d_name, &end, 10);
      // Non-numeric names, init, the test process and the holder are skipped. The holder must stay
      // alive until the end.
      if (end == e->d_name || *end != '\0' || pid <= 1 || pid == getpid() || pid == holder) continue;
      if (ReadLink("/proc/" + std::string(e->d_name) + "/ns/mnt") != mntns) continue;
      kill(static_cast<pid_t>(pid), SIGKILL);
      ++found;
    }
    closedir(proc);
    if (found == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (group > 0) kill(-group, SIGKILL);
  if (pinned) kill(holder, SIGKILL);
}

// A normal exit gives its code. A signal gives 128 plus its number, so SIGKILL (9) gives 137.
int StatusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// A final newline produces no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

std::string ProgramPath() { return std::string(QV_BINARY_DIR) + "/quelvano"; }

std::vector<std::pair<std::string, std::string>> ProgramFiles(const TempDir& dir, const std::string& config) {
  return {{"QUELVANO_CONFIG", config},
          {"QUELVANO_DB_DIR", (dir / "data").string()},
          {"QUELVANO_THEME_DIR", (dir / "theme").string()},
          {"QUELVANO_BASE_DIR", dir.str()}};
}

nlohmann::json RouterConfig(const nlohmann::json& extra) {
  nlohmann::json config = {
      {"network",
       {{"mode", "router"},
        {"wan", {{"interface", "wan0"}, {"type", "static"}, {"ip", "198.18.0.1"}}},
        {"lan", {{"interface", "br-lan"}, {"ip", "10.0.0.1"}, {"netmask", "255.255.255.0"}}}}},
  };
  if (extra.is_object()) config.merge_patch(extra);
  return config;
}

ProgramOptions GatewayOptions(const Testbed& bed, const TempDir& dir, const nlohmann::json& config) {
  ProgramOptions o;
  o.netns = bed.gw();
  o.env = ProgramFiles(dir, dir.Write("quelvano.json", config.dump()));
  return o;
}

Program::Program(const TempDir& dir, ProgramOptions options) {
  static std::atomic<int> runs{0};
  // The process-wide counter gives every Program its own run folder, even when several share one
  // `dir`.
  run_dir_ = (dir / ("run-" + std::to_string(++runs))).string();
  std::filesystem::create_directories(run_dir_);

  std::vector<std::string> argv = {Testbed::Script()};
  if (!options.netns.empty()) {
    std::string prefix = options.netns;
    // The gateway's namespace name minus its "-gw" suffix is passed as the bed prefix: "bed1-gw"
    // gives "-p bed1".
    if (prefix.size() > 3 && prefix.compare(prefix.size() - 3, 3, "-gw") == 0) prefix.resize(prefix.size() - 3);
    argv.insert(argv.end(), {"-p", prefix, "sandbox"});
  } else {
    argv.insert(argv.end(), {"sandbox", "--private-net"});
  }
  argv.insert(argv.end(), {"--state", run_dir_, "--stdout", run_dir_ + "/stdout", "--stderr", run_dir_ + "/stderr"});
  for (const auto& [host, inside] : options.binds) argv.insert(argv.end(), {"--bind", host + ":" + inside});
  int n = 0;
  for (const auto& [inside, text] : options.files) {
    std::string host = dir.Write("run-files/" + std::to_string(runs.load()) + "-" + std::to_string(n++), text);
    argv.insert(argv.end(), {"--file", inside + "=" + host});
  }
  if (!options.cwd.empty()) argv.insert(argv.end(), {"--cwd", options.cwd});
  if (!options.prelude.empty()) argv.insert(argv.end(), {"--prelude", options.prelude});
  argv.push_back("--");
  argv.push_back(options.binary);
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // Inherited QUELVANO_* variables are dropped, so only those in options.env reach the program.
    if (kv.rfind("QUELVANO_", 0) == 0) continue;
    envs.emplace_back(kv);
  }
  for (const auto& [k, v] : options.env) envs.push_back(k + "=" + v);

  // The pointer arrays are built before fork, so the child only calls execve on memory that is
  // already prepared.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    // The child is killed when the thread that forked it dies. The signal mask and the
    // dispositions of the listed signals are reset, so Signal and the sandbox's own signals act
    // normally after exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    execve(a[0], a.data(), e.data());
    // Exit code 127 marks a failed exec. Wait then reports 127.
    _exit(127);
  }
  // A failed fork leaves pid_ at -1: started() is false, and every other call returns without
  // acting.
  if (pid < 0) return;
  // The parent also sets the group, so it exists before any kill(-pid), whichever process runs
  // first.
  setpgid(pid, pid);
  pid_ = pid;
  cleanup_.emplace([pid, dir = run_dir_] { KillSandbox(pid, dir); });
}

Program::~Program() {
  if (pid_ <= 0) return;
  KillSandbox(pid_, run_dir_);
  if (!status_) {
    // Ended may already have reaped the process. Otherwise the wait blocks, retrying on EINTR,
    // until the program killed above is gone.
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

bool Program::Ended() {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int st = 0;
  // waitpid reports an ended child only once, so the status is cached and later calls answer from
  // status_.
  if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = StatusOf(st);
  return status_.has_value();
}

int Program::Wait(std::chrono::milliseconds limit) {
  // The loop polls every 5 ms until Ended or the deadline. Only then is -1 returned.
  const auto until = std::chrono::steady_clock::now() + Scaled(limit);
  while (!Ended()) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return *status_;
}

void Program::Signal(int sig) {
  // Once the program has been reaped, no signal is sent, because its pid may belong to another
  // process by then.
  if (pid_ > 0 && !Ended()) kill(pid_, sig);
}

int Program::Stop(int sig, std::chrono::milliseconds limit) {
  Signal(sig);
  return Wait(limit);
}

std::string Program::Out() const { return ReadFile(run_dir_ + "/stdout"); }
std::string Program::Err() const { return ReadFile(run_dir_ + "/stderr"); }

std::vector<nlohmann::json> Program::Records() const {
  std::vector<nlohmann::json> out;
  for (const auto& line : Lines(Out())) {
    // Parsing is done without exceptions. Lines that are not JSON objects, such as plain text or
    // arrays, are skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<nlohmann::json> Program::Record(const std::string& msg) const {
  for (auto& r : Records())
    if (r.value("msg", "") == msg) return r;
  return std::nullopt;
}

bool Program::WaitForRecord(const std::string& msg, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + Scaled(limit);
  for (;;) {
    const bool ended = Ended();  // before the look: a record written just before the end counts
    if (Record(msg)) return true;
    if (ended || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> Program::StandinCalls() const { return Lines(ReadFile(run_dir_ + "/standins.log")); }

// The path is only valid while the process lives.
std::string Program::NetnsPath() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

HttpAnswer Program::Http(const std::string& method, const std::string& target, const Headers& headers,
                         const std::string& body, uint16_t port) {
  // If RunInNetns fails, its result is discarded and the answer stays default-constructed.
  HttpAnswer answer;
  // Until the sandbox has written its mark the process may still be in this
  // machine's namespaces.
  if (pid_ <= 0 || Ended() || !std::filesystem::exists(run_dir_ + "/mntns")) return answer;
  (void)RunInNetns(NetnsPath(), [&] { answer = HttpRequest(port, method, target, headers, body); });
  return answer;
}

bool Program::WaitHealthy(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + Scaled(limit);
  for (;;) {
    if (Ended()) return false;
    // Each try is a fresh request, so a refused connection before the server listens just leads to
    // another try 10 ms later.
    if (Http("GET", "/api/health").status == 200) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Captured Program::RunInside(const Argv& argv) const {
  // nsenter -t <pid> -n -m enters the program's network and mount namespaces, so the command sees
  // its firewall and its tmpfs paths.
  Argv full{"nsenter", "-t", std::to_string(pid_), "-n", "-m", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return CaptureHere(full);
}

}  // namespace qv::test
