// Namespace helpers for root-only tests; see netns.hpp.
#include "support/netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace qv::test {

namespace {

// Single spaces and no quoting; used only in error messages.
std::string Joined(const Argv& argv) {
  std::string s;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) s += ' ';
    s += argv[i];
  }
  return s;
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

std::string UniqueName(std::string_view tag) {
  // A static atomic counter keeps names unique across threads of one process; the pid keeps them
  // apart between processes.
  static std::atomic<int> counter{0};
  return std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

Captured CaptureHere(const Argv& argv, const std::string& input) {
  Captured c;
  // An empty argv returns code -1 with no output; a pipe or fork failure also returns -1, with the
  // reason in err.
  if (argv.empty()) return c;
  int out[2], err[2], in[2];
  // O_CLOEXEC on every end, so the child keeps only the copies dup2 puts on 0-2 (those copies lose
  // close-on-exec), and other children started meanwhile inherit none.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) {
    c.err = std::string("pipe: ") + strerror(errno);
    return c;
  }
  std::vector<char*> cargv;
  // The argument array is built before fork, so the child only redirects and execs.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    c.err = std::string("fork: ") + strerror(errno);
    return c;
  }
  if (pid == 0) {
    setpgid(0, 0);  // the time limit ends whatever the program started
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvp(cargv[0], cargv.data());
    // Reached only when exec failed, for example when the program is not found.
    _exit(127);
  }
  // The parent sets the group too, so it exists whichever side runs first, before kill(-pid) might
  // need it.
  setpgid(pid, pid);
  const auto deadline = std::chrono::steady_clock::now() + Scaled(kCommandLimit);
  bool overran = false;
  // The parent's copies of the child's ends must close, or the reads would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed input and drain both pipes together, so no side blocks the other.
  std::string sout, serr;
  size_t written = 0;
  int infd = in[1];
  // With no input the child's stdin closes at once and it reads end of file.
  if (input.empty()) {
    close(infd);
    infd = -1;
  }
  bool out_open = true, err_open = true;
  // Loops until both outputs reached end of file and the input is written or abandoned.
  while (out_open || err_open || infd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (infd >= 0) fds[n++] = {infd, POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overran = true;
      // The negative pid signals the whole process group, including programs the child started.
      kill(-pid, SIGKILL);
      break;
    }
    // Each wait is capped at 1 s and at the time left, so the deadline check is reached again.
    int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == infd) {
        ssize_t w = write(infd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write, for example when the child closed its stdin, stops feeding input without
        // failing the run.
        if (w < 0 || written == input.size()) {
          close(infd);
          infd = -1;
        }
        continue;
      }
      char buf[8192];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == out[0] ? sout : serr;
      // A read of 0 or an error marks that stream finished.
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      }
    }
  }
  if (infd >= 0) close(infd);
  close(out[0]);
  close(err[0]);
  int st = 0;
  // Retried on EINTR so the child is always reaped.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Example: a program killed by signal 9 before the limit gives 137; past the limit the code is
  // 124 whatever the status.
  c.code = overran ? 124 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  c.out = std::move(sout);
  c.err = std::move(serr);
  if (overran) c.err += "\n(killed: still running after " + std::to_string(Scaled(kCommandLimit).count()) + " ms)";
  return c;
}

Result<std::string> RunHere(const Argv& argv, const std::string& input) {
  Captured c = CaptureHere(argv, input);
  if (c.code == 0) return c.out;
  return Status::Error(Joined(argv) + ": exit status " + std::to_string(c.code) + " (stderr: " + c.err + ")");
}

// The code and output are those of `ip netns exec`, which runs argv inside `ns`.
Captured CaptureInNs(const std::string& ns, const Argv& argv) {
  Argv full{"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return CaptureHere(full);
}

Result<std::string> RunInNs(const std::string& ns, const Argv& argv) {
  Argv full{"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunHere(full);
}

Status RunInNetns(const std::string& ns, const std::function<void()>& fn) {
  // A name without '/' is looked up under /var/run/netns; anything with '/' is opened as given.
  std::string path = ns.find('/') == std::string::npos ? "/var/run/netns/" + ns : ns;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + strerror(errno));
  Status result;
  // setns moves only this new thread; result is written before join and read after it, so no lock
  // is needed.
  std::thread t([&] {
    if (setns(fd, CLONE_NEWNET) != 0) {
      result = Status::Error("setns " + ns + ": " + strerror(errno));
      return;
    }
    fn();
  });
  t.join();
  close(fd);
  return result;
}

namespace {

// Ends every process inside the namespace (they would keep it alive), then
// deletes it.
void RemoveNetns(const std::string& name) {
  // Output is one pid per line; a line atoi reads as 0 or less is skipped.
  auto pids = RunHere({"ip", "netns", "pids", name});
  if (pids.ok()) {
    size_t pos = 0;
    const std::string& s = *pids;
    while (pos < s.size()) {
      size_t end = s.find('\n', pos);
      if (end == std::string::npos) end = s.size();
      int pid = atoi(s.substr(pos, end - pos).c_str());
      if (pid > 0) kill(pid, SIGKILL);
      pos = end + 1;
    }
  }
  (void)RunHere({"ip", "netns", "del", name});
}

}  // namespace

// name_ is declared before cleanup_, so the lambda's copy of it is already set. ok_ is true only
// when the add and bringing "lo" up both succeed.
Netns::Netns(std::string_view tag) : name_(UniqueName(tag)), cleanup_([n = name_] { RemoveNetns(n); }) {
  ok_ = RunHere({"ip", "netns", "add", name_}).ok() && RunHere({"ip", "-n", name_, "link", "set", "lo", "up"}).ok();
}

Netns::~Netns() { RemoveNetns(name_); }

std::string Testbed::Script() { return std::string(QV_SOURCE_DIR) + "/scripts/testbed"; }

std::string Testbed::ClientMAC(int i) {
  char b[32];
  // %02x gives two lower-case hex digits: i = 3 gives "02:51:00:00:00:03", i = 26 gives
  // "02:51:00:00:00:1a".
  snprintf(b, sizeof b, "02:51:00:00:00:%02x", i);
  return b;
}

std::string Testbed::ClientIP(int i) { return "10.0.0." + std::to_string(100 + i); }

namespace {

std::string BedPrefix(std::string_view tag) {
  // Short: the prefix names namespaces and a state folder only.
  static std::atomic<int> beds{0};
  // Example: tag "bed", pid 4242, first bed of the process gives "bed4242n0".
  return std::string(tag) + std::to_string(getpid()) + "n" + std::to_string(beds++);
}

}  // namespace

Testbed::Testbed(std::string_view tag, int clients, bool standins)
    : Testbed(tag, clients, standins ? Port80::kStandIn : Port80::kNothing) {}

Testbed::Testbed(std::string_view tag, int clients, Port80 port80)
    : prefix_(BedPrefix(tag)), cleanup_([p = prefix_] {
        (void)RunHere({Script(), "-p", p, "down"});
      }) {
  // The setting reaches the script as an environment variable through the `env` program.
  const char* env = port80 == Port80::kStandIn ? "QV_TESTBED_STANDINS=1"
                    : port80 == Port80::kFront ? "QV_TESTBED_STANDINS=proxy"
                                               : "QV_TESTBED_STANDINS=0";
  auto r = RunHere({"env", env, Script(), "-p", prefix_, "up", std::to_string(clients)});
  // A failed "up" still yields an object: status_ keeps why and ok() is false.
  if (!r.ok()) status_ = r.status();
}

// "down" runs even when "up" failed, to clear whatever part it had set up.
Testbed::~Testbed() { (void)RunHere({Script(), "-p", prefix_, "down"}); }

}  // namespace qv::test
