// One device on the customers' LAN, with many addresses of its own, against
// the built program on the test bed's gateway: it announces bodies of 1 MiB
// on every route anyone may reach without a token (sign-in, recovery, the
// setup wizard, the rental's open routes, the portal, a path no route
// takes), from all its addresses at once, directly and through the
// machine's port-80 front. The program's peak resident memory stays where
// it was, the operator still signs in, and another phone's 40 parallel
// connections are served while the device holds every connection it can.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "attack/hostile_lan.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

QV_SUITE_TIME_LIMIT(OneDeviceMemoryNetns, 150);

// What the attack may still add to the peak: buffers and the connections'
// own state. The bodies sent below, were each taken, would be 328 MiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kAllowedGrowth = uint64_t{64} << 20;
#else
constexpr uint64_t kAllowedGrowth = uint64_t{24} << 20;
#endif

// The open routes and one path no route takes, each announced a 1 MiB JSON
// body.
const char* const kTargets[] = {
    "/api/admin/login",           "/api/admin/forgot-password", "/api/admin/reset-password", "/setup",
    "/api/rental/customer/login", "/api/rental/voucher/redeem", "/api/portal/chat",          "/no/route/here",
};

class OneDeviceMemoryNetns : public test::HostileLanTest {
 protected:
  void SetUp() override {
    HostileLanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 8192) GTEST_SKIP() << "needs 8192 descriptors";
  }

  // From `sources` (in the client's namespace), `per_source` connections
  // each to host:port, every one announcing a 1 MiB body to one of the
  // targets and sending all of it but its last byte, 16 senders at once;
  // the connections stay open.
  std::vector<std::unique_ptr<test::RawConn>> Announce(const std::vector<std::string>& sources, int per_source,
                                                       const std::string& host, uint16_t port) {
    std::vector<std::unique_ptr<test::RawConn>> conns;
    EXPECT_OK(test::RunInNetns(bed_->client(1), [&] {
      for (const auto& src : sources)
        for (int i = 0; i < per_source; ++i) conns.push_back(std::make_unique<test::RawConn>(src, host, port, 200ms));
    }));
    const std::string body = "{" + std::string(1048574, ' ');
    std::vector<std::thread> senders;
    constexpr size_t kSenders = 16;
    for (size_t t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (size_t n = t; n < conns.size(); n += kSenders) {
          if (!conns[n]->ok()) continue;
          conns[n]->Send(std::string("POST ") + kTargets[n % std::size(kTargets)] +
                         " HTTP/1.1\r\nHost: 10.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
                         "1048576\r\n\r\n" +
                         body);
        }
      });
    }
    for (auto& t : senders) t.join();
    return conns;
  }

  // Of a phone (client `i`) opening 40 connections at once, each a captive
  // probe: how many were answered.
  int PhoneServed(int i) {
    std::vector<std::unique_ptr<test::RawConn>> phone;
    EXPECT_OK(test::RunInNetns(bed_->client(i), [&] {
      for (int n = 0; n < 40; ++n)
        phone.push_back(std::make_unique<test::RawConn>(test::Testbed::kGatewayIP, 3000, 5s));
    }));
    std::atomic<int> served{0};
    std::vector<std::thread> readers;
    for (auto& c : phone) {
      readers.emplace_back([&served, &c] {
        c->Send("GET /generate_204 HTTP/1.1\r\nHost: connectivitycheck.gstatic.com\r\nConnection: close\r\n\r\n");
        if (test::ParseAnswer(c->ReadAll()).status != 0) ++served;
      });
    }
    for (auto& t : readers) t.join();
    return served.load();
  }
};

// How many of conns the program still holds open, looked at once for all
// of them (a closed one reads its end or a reset at once).
int StillOpen(const std::vector<std::unique_ptr<test::RawConn>>& conns) {
  std::vector<pollfd> fds;
  for (const auto& c : conns)
    if (c->ok()) fds.push_back({c->fd(), POLLIN | POLLRDHUP, 0});
  ::poll(fds.data(), fds.size(), 300);
  int open = 0;
  for (const auto& p : fds) {
    if (p.revents == 0) {
      ++open;
      continue;
    }
    char b;
    if (::recv(p.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++open;
  }
  return open;
}

TEST_F(OneDeviceMemoryNetns, ManyAddressesAndTheFrontHoldNoBodies) {
  ASSERT_TRUE(StartOnBed("qvom", 2, {}, test::Testbed::Port80::kFront));
  std::vector<std::string> sources = {test::Testbed::ClientIP(1)};
  for (auto& ip : test::AddAliases(*bed_, 1, 150, 7)) sources.push_back(ip);
  ASSERT_EQ(sources.size(), 8u);
  ASSERT_TRUE(test::PinClients(*bed_, 2));
  const uint64_t before = test::PeakResident(run_->pid());
  ASSERT_GT(before, 0u);

  // 8 addresses x 16 connections to port 3000, then 200 connections of
  // one address through the port-80 front.
  auto direct = Announce(sources, 16, test::Testbed::kGatewayIP, 3000);
  auto fronted = Announce({test::Testbed::ClientIP(1)}, 200, test::Testbed::kGatewayIP, 80);
  EXPECT_EQ(direct.size() + fronted.size(), 328u);
  const uint64_t after = test::PeakResident(run_->pid());
  RecordProperty("peak_kib_before", static_cast<int>(before / 1024));
  RecordProperty("peak_kib_after", static_cast<int>(after / 1024));
  EXPECT_LT(test::Growth(before, after), kAllowedGrowth)
      << "peak resident memory " << before / 1024 << " KiB -> " << after / 1024 << " KiB";

  // While the device holds what it got: the operator signs in, and another
  // phone's 40 parallel connections are served (as many as one device may
  // hold).
  EXPECT_FALSE(AdminHeaders(*run_, "first-pass").empty()) << run_->Logs();
  EXPECT_GE(PhoneServed(2), 32);
  direct.clear();
  fronted.clear();
  EXPECT_TRUE(run_->WaitHealthy()) << run_->Logs();
}

// 40 devices, 8 connections each, announce 1 MiB bodies to routes that take
// none (the health check, files, the administration's page, the tablet
// socket's path, a captive probe, the landing page) and send as much of
// them as the network takes at once: each request is answered from its head
// (the body is not read; the connection closes after the answer), the
// program's peak resident memory stays where it was, and a phone's 40
// connections are served. Before, each connection held up to 1 MiB and the
// answers waited for the rest of a body that never came.
TEST_F(OneDeviceMemoryNetns, ManyDevicesHoldNoBodiesOnRoutesWithoutOne) {
  constexpr int kDevices = 40;
  constexpr int kPerDevice = 8;
  const char* const kNoBody[] = {"/api/health", "/static/portal.js", "/admin/", "/ws/phone", "/generate_204", "/"};
  ASSERT_TRUE(StartOnBed("qvog", kDevices + 1));
  const uint64_t before = test::PeakResident(run_->pid());
  ASSERT_GT(before, 0u);

  std::vector<std::unique_ptr<test::RawConn>> conns;
  for (int d = 1; d <= kDevices; ++d) {
    ASSERT_OK(test::RunInNetns(bed_->client(d), [&] {
      for (int i = 0; i < kPerDevice; ++i)
        conns.push_back(std::make_unique<test::RawConn>(test::Testbed::kGatewayIP, 3000, 5s));
    }));
  }
  // The head and what the sockets take of the body without waiting.
  const std::string body(1u << 20, 'x');
  size_t sent_bytes = 0;
  for (size_t n = 0; n < conns.size(); ++n) {
    ASSERT_TRUE(conns[n]->ok()) << n;
    ASSERT_TRUE(conns[n]->Send(std::string("GET ") + kNoBody[n % std::size(kNoBody)] +
                               " HTTP/1.1\r\nHost: 10.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size() + 1) + "\r\n\r\n"));
    for (size_t at = 0; at < body.size();) {
      const ssize_t k = ::send(conns[n]->fd(), body.data() + at, body.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k <= 0) break;
      at += static_cast<size_t>(k);
      sent_bytes += static_cast<size_t>(k);
    }
  }
  // Every request answered, each read waiting at most 5 s.
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  constexpr size_t kReaders = 16;
  for (size_t t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      for (size_t n = t; n < conns.size(); n += kReaders)
        if (test::ParseAnswer(conns[n]->ReadUntil("\r\n\r\n")).status != 0) answered.fetch_add(1);
    });
  }
  for (auto& t : readers) t.join();
  const uint64_t after = test::PeakResident(run_->pid());
  EXPECT_EQ(answered.load(), kDevices * kPerDevice) << "requests left waiting for their bodies";
  EXPECT_LT(test::Growth(before, after), kAllowedGrowth)
      << "peak resident memory " << before / 1024 << " KiB -> " << after / 1024 << " KiB";
  std::printf("[ measured ] %d connections sent %zu KiB of bodies; peak resident %llu -> %llu KiB\n",
              kDevices * kPerDevice, sent_bytes / 1024, static_cast<unsigned long long>(before / 1024),
              static_cast<unsigned long long>(after / 1024));
  conns.clear();

  EXPECT_GE(PhoneServed(kDevices + 1), 32);
  EXPECT_TRUE(run_->WaitHealthy()) << run_->Logs();
}

// One device takes 100 addresses and opens 40 connections that send nothing
// from each: they share the one device's places, so another phone opening
// 40 connections at once is served as with no attack.
TEST_F(OneDeviceMemoryNetns, AliasesOfOneDeviceShareItsConnections) {
  ASSERT_TRUE(StartOnBed("qvoa", 2));
  std::vector<std::string> sources = {test::Testbed::ClientIP(1)};
  for (auto& ip : test::AddAliases(*bed_, 1, 130, 99)) sources.push_back(ip);
  ASSERT_EQ(sources.size(), 100u);
  // Each sends the start of a head and no more (a slow reader of its own
  // requests), so only the read time-out would end it.
  std::vector<std::unique_ptr<test::RawConn>> idle;
  ASSERT_OK(test::RunInNetns(bed_->client(1), [&] {
    for (const auto& src : sources)
      for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<test::RawConn>(src, test::Testbed::kGatewayIP, 3000, 100ms));
        idle.back()->Send("GET /api/health HTTP/1.1\r\nHost: 10.0.0.1\r\nX-Partial: ");
      }
  }));
  // (Connections still in the listen queue look open until the program
  // has taken and closed them.)
  int held = 0;
  EXPECT_TRUE(test::WaitUntil([&] { return (held = StillOpen(idle)) <= 32; }, 10s))
      << held << " connections the device kept";

  EXPECT_GE(PhoneServed(2), 32);
  idle.clear();
  EXPECT_TRUE(run_->WaitHealthy()) << run_->Logs();
}

}  // namespace
}  // namespace qv
