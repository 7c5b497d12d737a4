// Slow readers against one script of the administration application: many
// connections from the customers' LAN ask for the same file and then read
// it as slowly as TCP lets them. The program's peak resident memory must
// not grow with the number of such connections (each may cost its socket
// buffer, not a copy of the file). Needs root; skipped without.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

QV_SUITE_TIME_LIMIT(SlowReaderNetns, 60);

// Peak resident memory of a process in KiB (VmHWM), or -1.
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A connection to the gateway with a receive buffer as small as the kernel
// allows, so the answer waits on the program's side.
int SlowConnect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3000);
  ::inet_pton(AF_INET, test::Testbed::kGatewayIP, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the request and waits (bounded) for the first bytes of the answer:
// the program has then built it and is writing it.
bool AskAndTaste(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  char head[12];
  ssize_t n = ::recv(fd, head, sizeof head, MSG_WAITALL);
  return n == static_cast<ssize_t>(sizeof head) && std::string(head, 12) == "HTTP/1.1 200";
}

class SlowReaderNetns : public test::ProgramTest {};

TEST_F(SlowReaderNetns, ManyConnectionsShareOneCopyOfTheScript) {
  constexpr int kClients = 4, kPerClient = 12;
  constexpr size_t kScript = 1 << 20;  // 1 MiB: 48 private copies would be 48 MiB
  test::Testbed bed("qvsr", kClients);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  test::TempDir dir;
  std::string script(kScript, 'x');
  for (size_t i = 0; i < script.size(); i += 64) script[i] = '\n';
  dir.Write("app/admin/dist/index.html", "<!doctype html><title>admin</title>");
  dir.Write("app/admin/dist/assets/app.js", script);
  const std::string config = dir.Write("quelvano.json", R"({"admin":{"password":"first-pass"}})");
  test::ProgramOptions o;
  o.netns = bed.gw();
  o.cwd = (dir / "app").string();
  o.env = test::ProgramFiles(dir, config);
  test::Program run(dir, o);
  ASSERT_TRUE(run.started());
  // A test bed's program starts slowly on a loaded machine.
  ASSERT_TRUE(run.WaitHealthy(std::chrono::seconds(30))) << run.Logs();

  // One whole read first: the copy the program needs anyway is in the baseline.
  test::HttpAnswer first = run.Http("GET", "/admin/assets/app.js");
  ASSERT_EQ(first.status, 200) << run.Logs();
  ASSERT_EQ(first.body.size(), kScript);
  const long before = PeakKiB(run.pid());
  ASSERT_GT(before, 0);

  const std::string request = "GET /admin/assets/app.js HTTP/1.1\r\nHost: 10.0.0.1:3000\r\n\r\n";
  std::vector<int> fds;
  for (int c = 1; c <= kClients; ++c) {
    ASSERT_OK(test::RunInNetns(bed.client(c), [&] {
      for (int i = 0; i < kPerClient; ++i) {
        int fd = SlowConnect();
        if (fd < 0) return;
        fds.push_back(fd);
        if (!AskAndTaste(fd, request)) return;
      }
    }));
  }
  ASSERT_EQ(fds.size(), static_cast<size_t>(kClients * kPerClient));
  // Every connection is being answered; none has read more than a few bytes.
  const long during = PeakKiB(run.pid());
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(run.WaitHealthy()) << run.Logs();

  const long grown = during - before;
  RecordProperty("peak_before_kib", std::to_string(before));
  RecordProperty("peak_during_kib", std::to_string(during));
  std::cout << "peak resident: " << before << " KiB before, " << during << " KiB with " << kClients * kPerClient
            << " slow readers\n";
  // One copy of the file and the connections' own state: far below one
  // copy per connection.
  EXPECT_LT(grown, static_cast<long>(8 * kScript / 1024)) << "grew by " << grown << " KiB";
}

}  // namespace
}  // namespace qv
