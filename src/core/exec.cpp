// Starting external programs; see exec.hpp.
//
// The child is started with posix_spawnp in a process group of its own, with
// the default signal dispositions and an empty signal mask (the parent blocks
// SIGINT/SIGTERM for its signal thread and ignores SIGPIPE; children must not
// inherit either), and with every descriptor above 2 closed. One poll loop
// feeds standard input and drains standard output and standard error until
// both reach end-of-file, so neither pipe can fill up and stall the child.
//
// A daemon that the child leaves behind may keep the pipes open after the
// child itself has ended; reading then stops a short grace period after the
// child's exit instead of waiting for the daemon.
//
// A ChildProcess is spawned the same way, without pipes, and watched through
// a pidfd (poll reports its end) while it is left unreaped.
#include "core/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/log.hpp"

// Handed to posix_spawnp so every child gets the parent's environment as it stands.
extern char** environ;

namespace qv {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// After the child is reaped, reading goes on at most this long, for descendants that still hold
// the pipes.
constexpr milliseconds kAfterExitGrace{500};
// Upper bound of each poll wait, so the deadline and the child's exit are checked at least this
// often even while the pipes are silent.
constexpr milliseconds kPollSlice{50};

// For example {"-a", "b"} gives "[-a b]", and no arguments give "[]".
std::string JoinArgs(const Args& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    s += args[i];
  }
  s += ']';
  return s;
}

Status CmdError(const std::string& name, const Args& args, const std::string& cause, const std::string& err) {
  return Status::Error(name + " " + JoinArgs(args) + ": " + cause + " (stderr: " + err + ")");
}

// Lowercases the first letter of the system's text, so SIGKILL reads "killed" and the cause
// becomes "signal: killed".
std::string SignalName(int sig) {
  const char* s = strsignal(sig);
  std::string n = s ? s : ("signal " + std::to_string(sig));
  if (!n.empty() && n[0] >= 'A' && n[0] <= 'Z') n[0] = static_cast<char>(n[0] - 'A' + 'a');
  return n;
}

// A status that shows neither an exit nor a signal, such as a stop, gives "exit status unknown".
std::string StatusCause(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return "signal: " + SignalName(WTERMSIG(wstatus));
  return "exit status unknown";
}

// Writing to a child that closed its input would otherwise end this process; ignored, the write
// fails with EPIPE and only the input side is closed. A handler or ignore already in place is left
// as it is.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// Both ends are close-on-exec so other children never inherit them; the child gets its ends only
// through dup2 onto 0 to 2. The destructor closes whatever is still open, so every early return
// frees the pipes.
struct Pipe {
  int fd[2] = {-1, -1};
  bool Open() { return pipe2(fd, O_CLOEXEC) == 0; }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Closing twice is harmless; -1 marks a closed end, which the read loop tests.
  void Close(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Spawn attributes every child gets: its own process group, the default
// signal dispositions and an empty signal mask.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Resets every signal to its default in the child, including ones this process ignores, which
    // would otherwise stay ignored across exec.
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 makes the child leader of a new group whose id is its pid, which SignalGroupOrChild
    // relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_USEVFORK);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  // Not copyable: a copy would destroy the same attribute object twice.
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// argv[0] is the name. The pointers borrow the strings of name and args, which must outlive the
// spawn; the trailing null ends the list.
std::vector<char*> Argv(const std::string& name, const Args& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string SpawnError(const std::string& name, int rc) {
  return rc == ENOENT ? "exec: \"" + name + "\": executable file not found in $PATH"
                      : "exec: \"" + name + "\": " + std::strerror(rc);
}

}  // namespace

// The group first; a child without a group of its own yet (under
// qemu-user, which runs the spawn as a plain fork, the parent can go on
// before the child has made it) has not run its program and so has started
// nothing: it alone gets the signal.
int SignalGroupOrChild(pid_t pid, int sig) {
  if (kill(-pid, sig) == 0) return 0;
  // Any failure but a missing group is returned as is; only ESRCH falls through to the child
  // alone.
  if (errno != ESRCH) return -1;
  return kill(pid, sig);
}

Result<std::string> ProcessRunner::Run(const std::string& name, const Args& args, const std::string& input) {
  IgnoreSigpipeOnce();
  Pipe in, out, err;
  // If a later pipe fails, the ones already opened are closed by their destructors.
  if (!in.Open() || !out.Open() || !err.Open()) {
    return CmdError(name, args, std::string("pipe: ") + std::strerror(errno), "");
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  // Runs after the dup2 steps, so the child keeps only descriptors 0 to 2 and loses the original
  // pipe ends too.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  SpawnAttr attr;
  std::vector<char*> argv = Argv(name, args);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, name.c_str(), &fa, &attr.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // rc is the error number itself; errno is not set by posix_spawnp.
  if (rc != 0) return CmdError(name, args, SpawnError(name, rc), "");
  in.Close(0);
  // The parent must drop its copy of the write end, or reading would never see end-of-file.
  out.Close(1);
  err.Close(1);
  if (input.empty()) in.Close(1);
  // Nonblocking, so a large input is written in pieces between reads instead of blocking while the
  // child waits for its output to be read.
  if (in.fd[1] >= 0) fcntl(in.fd[1], F_SETFL, fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);

  std::string stdout_text, stderr_text;
  size_t written = 0;
  const auto start = SteadyClock::now();
  // With a zero limit deadline equals start and is never consulted.
  const bool limited = timeout_.count() > 0;
  const auto deadline = start + timeout_;
  bool killed = false;
  std::optional<int> wstatus;
  std::optional<SteadyClock::time_point> exited_at;

  // Records the status and exit time once; after a successful waitpid the pid may be reused, so
  // the guard keeps it from being waited for again.
  auto reap = [&](bool block) {
    if (wstatus) return;
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      wstatus = st;
      exited_at = SteadyClock::now();
    }
  };

  char buf[8192];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    auto now = SteadyClock::now();
    // The kill happens once; the loop then keeps draining until end-of-file or the grace period.
    if (limited && !killed && now >= deadline) {
      SignalGroupOrChild(pid, SIGKILL);
      killed = true;
    }
    reap(false);
    // For example, a child reaped at t=0 whose daemon holds standard output ends the loop at the
    // first pass 500 ms or more later.
    if (exited_at && now - *exited_at >= kAfterExitGrace) break;

    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fd[0] >= 0) {
      idx_out = n;
      fds[n++] = {out.fd[0], POLLIN, 0};
    }
    if (err.fd[0] >= 0) {
      idx_err = n;
      fds[n++] = {err.fd[0], POLLIN, 0};
    }
    if (in.fd[1] >= 0) {
      idx_in = n;
      fds[n++] = {in.fd[1], POLLOUT, 0};
    }
    auto wait = kPollSlice;
    if (limited && !killed) {
      // The extra millisecond covers the truncation: 12.7 ms left becomes 13, so poll does not
      // wake just short of the deadline.
      auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
      if (left < wait) wait = left;
    }
    int pr = poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count()));
    if (pr < 0) {
      // Any other poll error leaves the loop; the child is still waited for below.
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) {
      reap(false);
      continue;
    }
    auto drain = [&](int idx, Pipe& p, std::string& into) {
      // POLLHUP and POLLERR count as readable so the final read sees end-of-file and closes the
      // pipe.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(p.fd[0], buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.Close(0);
      }
    };
    drain(idx_out, out, stdout_text);
    drain(idx_err, err, stderr_text);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A partial write moves written forward; EPIPE from a child that closed its input closes
      // only that side, output is still drained.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) in.Close(1);
    }
  }
  // The loop may end early (grace period, poll error); closing the input here lets the child see
  // end-of-file.
  in.Close(1);
  if (limited && !killed && !wstatus) {
    // Pipes closed but the child lives on: wait for it within the limit.
    while (!wstatus) {
      reap(false);
      if (wstatus) break;
      if (SteadyClock::now() >= deadline) {
        SignalGroupOrChild(pid, SIGKILL);
        killed = true;
        break;
      }
      // A 10 ms sleep: poll with no descriptors only waits.
      poll(nullptr, 0, 10);
    }
  }
  // Blocks until the child is reaped; without a limit this waits as long as the child runs.
  reap(true);
  int st = wstatus.value_or(0);
  // A child killed at the deadline fails even if its status reads exit 0.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0 && !killed) return stdout_text;
  return CmdError(name, args, StatusCause(st), stderr_text);
}

// Each runner is a separate object; DefaultRunner and QueueRunner only share the same limit.
CommandRunner& DefaultRunner() {
  static ProcessRunner runner(std::chrono::seconds(30));
  return runner;
}

CommandRunner& QueueRunner() {
  static ProcessRunner runner(std::chrono::seconds(30));
  return runner;
}

CommandRunner& UnlimitedRunner() {
  static ProcessRunner runner;
  return runner;
}

Result<std::string> RunCmd(const std::string& name, const Args& args) { return DefaultRunner().Run(name, args); }

namespace {
// Normal tickets live in waiting_[0], urgent ones in waiting_[1].
size_t LaneIndex(ExecQueue::Lane lane) { return lane == ExecQueue::Lane::kUrgent ? 1 : 0; }
}  // namespace

// time_point::max stands for no deadline, tested below to choose the unbounded wait.
ExecQueue::Turn::Turn(ExecQueue& q, Lane lane) : Turn(q, lane, std::chrono::steady_clock::time_point::max()) {}

ExecQueue::Turn::Turn(ExecQueue& q, Lane lane, std::chrono::steady_clock::time_point deadline) : q_(q) {
  std::unique_lock l(q_.mu_);
  const auto self = std::this_thread::get_id();
  // The holding thread does not queue: waiting would block on itself. The nested turn releases
  // nothing when destroyed.
  if (q_.busy_ && q_.holder_ == self) {
    nested_ = true;
    return;
  }
  auto& mine = q_.waiting_[LaneIndex(lane)];
  // Tickets only grow, so each lane's deque stays oldest first.
  const uint64_t ticket = q_.next_ticket_++;
  mine.push_back(ticket);
  // True when no turn is held and this ticket heads the urgent lane, or the normal lane while
  // urgent is empty; with normal [3, 5] and urgent [4], ticket 4 goes first. next is never empty,
  // since this ticket sits in one lane.
  auto mine_next = [&] {
    if (q_.busy_) return false;
    const auto& urgent = q_.waiting_[LaneIndex(Lane::kUrgent)];
    const auto& next = urgent.empty() ? q_.waiting_[LaneIndex(Lane::kNormal)] : urgent;
    return next.front() == ticket;
  };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    // notify_all wakes every waiter; the predicate lets only the front ticket through.
    q_.cv_.wait(l, mine_next);
  } else if (!q_.cv_.wait_until(l, deadline, mine_next)) {
    // Out of the lane: whoever was behind this ticket may be next now.
    std::erase(mine, ticket);
    held_ = false;
    l.unlock();
    q_.cv_.notify_all();
    return;
  }
  // The predicate guaranteed this ticket is at the front of its lane.
  mine.pop_front();
  q_.busy_ = true;
  q_.holder_ = self;
}

ExecQueue::Turn::~Turn() {
  // A nested or timed-out turn holds nothing to release.
  if (nested_ || !held_) return;
  {
    std::lock_guard l(q_.mu_);
    q_.busy_ = false;
    q_.holder_ = std::thread::id();
  }
  q_.cv_.notify_all();
}

Result<std::string> ExecQueue::Run(const std::string& name, const Args& args, Lane lane) {
  return RunInput(name, args, {}, lane);
}

Result<std::string> ExecQueue::RunInput(const std::string& name, const Args& args, const std::string& input,
                                        Lane lane) {
  // The turn is held for the whole command, timeout included, and released by its destructor on
  // return.
  Turn turn(*this, lane);
  log::Debug("exec", {{"cmd", name}, {"args", JoinArgs(args)}});
  return runner_->Run(name, args, input);
}

size_t ExecQueue::Waiting() {
  std::lock_guard l(mu_);
  return waiting_[0].size() + waiting_[1].size();
}

bool ExecQueue::HeldHere() {
  std::lock_guard l(mu_);
  return busy_ && holder_ == std::this_thread::get_id();
}

std::string ExecQueue::RunIgnoreError(const std::string& name, const Args& args, Lane lane) {
  auto r = Run(name, args, lane);
  if (!r.ok()) {
    log::Warn("exec failed (ignored)", {{"cmd", name}, {"args", JoinArgs(args)}, {"error", r.status().message()}});
    return "";
  }
  return std::move(r).value();
}

// ---- long-lived children ----------------------------------------------------

int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int SignalPidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

// Standard input and output open /dev/null and standard error duplicates output.
Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(const std::string& name, const Args& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  SpawnAttr attr;
  std::vector<char*> argv = Argv(name, args);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, name.c_str(), &fa, &attr.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Status::Error("start " + name + ": " + SpawnError(name, rc));
  // The child is not reaped before the handle is made, so its pid is ours.
  int fd = OpenPidfd(pid);
  // The child is killed and reaped so nothing is left running or as a zombie; errno is saved first
  // because kill and waitpid may change it.
  if (fd < 0) {
    int e = errno;
    SignalGroupOrChild(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Status::Error("start " + name + ": pidfd_open: " + std::strerror(e));
  }
  // Built with new because the constructor is private.
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, fd));
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    SignalGroupOrChild(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pidfd_);
}

// The pidfd becomes readable when the process ends. Nothing is reaped, so several threads can wait
// at once. A limit of 0 is a single check, which Exited uses.
bool ChildProcess::WaitExit(std::chrono::milliseconds limit) const {
  {
    std::lock_guard l(mu_);
    if (reaped_) return true;
  }
  const bool bounded = limit.count() >= 0;
  const auto until = SteadyClock::now() + (bounded ? limit : milliseconds(0));
  for (;;) {
    int wait = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
      // Recomputed on each pass so an EINTR restart does not extend the limit; a passed deadline
      // polls once without waiting.
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd p{pidfd_, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r > 0) return true;
    if (r == 0) return false;
    // Any other poll error answers as if the child were still running.
    if (errno != EINTR) return false;
  }
}

std::string ChildProcess::ExitText() const {
  std::lock_guard l(mu_);
  if (reaped_) return StatusCause(wstatus_);
  siginfo_t info{};
  // WNOWAIT reads the status without reaping, so the zombie keeps its pid; si_pid stays 0 while
  // the child runs.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return "";
  }
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  return "signal: " + SignalName(info.si_status);
}

Status ChildProcess::Signal(int sig) const {
  std::lock_guard l(mu_);
  if (reaped_) return Status();
  // The pidfd reaches exactly this process; ESRCH, a process already gone, counts as success. The
  // lock keeps Reap from reaping in between.
  if (SignalPidfd(pidfd_, sig) != 0 && errno != ESRCH) {
    return Status::Error("signal " + std::to_string(pid_) + ": " + std::strerror(errno));
  }
  return Status();
}

Status ChildProcess::SignalGroup(int sig) const {
  std::lock_guard l(mu_);
  if (reaped_) return Status();
  if (SignalGroupOrChild(pid_, sig) != 0 && errno != ESRCH) {
    return Status::Error("signal group " + std::to_string(pid_) + ": " + std::strerror(errno));
  }
  return Status();
}

// The wait runs outside the lock so other methods are not blocked meanwhile; the waitpid happens
// under it, and later calls return the stored status.
int ChildProcess::Reap() {
  WaitExit();
  std::lock_guard l(mu_);
  if (!reaped_) {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    wstatus_ = st;
    reaped_ = true;
  }
  return wstatus_;
}

}  // namespace qv
