// Long-lived children: started in their own process group and watched
// through a pidfd; the end is seen without reaping, a group signal reaches
// what the child started, and a missing program is a start error.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/exec.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using std::chrono::milliseconds;

// True once the file exists and holds something.
bool Written(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

// True once the process has ended: gone, or a zombie waiting for whoever
// reaps orphans here (that may take a while in a container).
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TEST(ChildProcess, EndIsSeenAndTextedBeforeTheReap) {
  auto c = ChildProcess::Start("sh", {"-c", "exit 4"});
  ASSERT_OK(c);
  auto& child = **c;
  EXPECT_TRUE(child.WaitExit(milliseconds(5000)));
  EXPECT_EQ(child.ExitText(), "exit status 4");
  EXPECT_EQ(::getpgid(child.pid()), child.pid()) << "a zombie keeps its pid and group";
  EXPECT_OK(child.Signal(SIGTERM));  // no effect on an ended child
  int st = child.Reap();
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 4);
  EXPECT_EQ(child.Reap(), st);
  EXPECT_EQ(child.ExitText(), "exit status 4");
}

TEST(ChildProcess, GroupSignalReachesWhatTheChildStarted) {
  test::TempDir dir;
  const std::string pidfile = (dir / "grandchild").string();
  auto c = ChildProcess::Start("sh", {"-c", "sleep 30 & echo $! > " + pidfile + "; wait"});
  ASSERT_OK(c);
  auto& child = **c;
  EXPECT_EQ(::getpgid(child.pid()), child.pid()) << "its own process group";
  ASSERT_TRUE(test::WaitUntil([&] { return Written(pidfile); }));
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), child.pid());
  EXPECT_FALSE(child.WaitExit(milliseconds(20)));
  EXPECT_EQ(child.ExitText(), "");

  ASSERT_OK(child.SignalGroup(SIGKILL));
  EXPECT_TRUE(child.WaitExit(milliseconds(5000)));
  EXPECT_EQ(child.ExitText(), "signal: killed");
  // The grandchild is not ours to reap.
  EXPECT_TRUE(test::WaitUntil([&] { return Ended(grandchild); }));
}

TEST(ChildProcess, SignalReachesOnlyTheChildAndTheDestructorEndsTheGroup) {
  test::TempDir dir;
  const std::string pidfile = (dir / "grandchild").string();
  pid_t grandchild = 0;
  {
    auto c = ChildProcess::Start(
        "sh", {"-c", "trap 'exit 9' TERM; sleep 30 & echo $! > " + pidfile + "; while :; do wait; done"});
    ASSERT_OK(c);
    ASSERT_TRUE(test::WaitUntil([&] { return Written(pidfile); }));
    std::ifstream(pidfile) >> grandchild;
    ASSERT_OK((*c)->Signal(SIGTERM));
    EXPECT_TRUE((*c)->WaitExit(milliseconds(5000)));
    EXPECT_EQ((*c)->ExitText(), "exit status 9");
    EXPECT_FALSE(Ended(grandchild)) << "the rest of the group lives on";
  }
  EXPECT_TRUE(test::WaitUntil([&] { return Ended(grandchild); }));
}

// A child that has no process group of its own (as a spawned child is for a
// moment under qemu-user, whose spawn is a plain fork) still gets the
// signal, and it alone: the test's own group is left untouched.
TEST(ChildProcess, ASignalReachesAChildWithoutAGroupOfItsOwn) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_NE(::getpgid(pid), pid) << "the forked child is in the test's group";
  ASSERT_EQ(SignalGroupOrChild(pid, SIGKILL), 0) << std::strerror(errno);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

TEST(ChildProcess, MissingProgram) {
  auto c = ChildProcess::Start("qv-no-such-program", {"x"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(),
            "start qv-no-such-program: exec: \"qv-no-such-program\": executable file not found in $PATH");
}

TEST(ChildProcess, StandardStreamsAreNotInherited) {
  auto c = ChildProcess::Start("sh", {"-c", "echo out; echo err >&2; if read x; then exit 0; fi; exit 1"});
  ASSERT_OK(c);
  EXPECT_TRUE((*c)->WaitExit(milliseconds(5000)));
  EXPECT_EQ((*c)->ExitText(), "exit status 1") << "standard input is /dev/null: read finds end of file";
}

}  // namespace
}  // namespace qv
