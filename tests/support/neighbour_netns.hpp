// The fixture of the tests that need a neighbour table of their own: a
// network namespace with a veth pair ("qv0", 10.77.0.1/24) and static
// entries 10.77.0.23 -> aa:bb:cc:dd:ee:23, 10.77.0.230 -> aa:bb:cc:dd:ee:30,
// fd00::23 -> aa:bb:cc:dd:ee:66 and a failed 10.77.0.99. Skipped without
// root. A header of GoogleTest code: for test programs only, not for the
// benchmarks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/netns.hpp"
#include "support/status_matchers.hpp"

namespace qv::test {

// "ip" with the arguments given; the neighbour table is shared by every
// namespace on the machine and can be full (ENOBUFS) while other test beds
// run, so that case is retried for a while and then reported as a skip.
enum class IpResult { kOk, kTableFull, kFailed };
inline IpResult RunIp(const Argv& args, std::string* err) {
  Argv cmd{"ip"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  for (int attempt = 0;; ++attempt) {
    Captured c = CaptureHere(cmd);
    if (c.code == 0) return IpResult::kOk;
    *err = c.err;
    if (c.err.find("No buffer space") == std::string::npos) return IpResult::kFailed;
    if (attempt == 40) return IpResult::kTableFull;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

#define QV_IP(...)                                                                                 \
  do {                                                                                             \
    std::string ip_err;                                                                            \
    ::qv::test::IpResult ip_r = ::qv::test::RunIp(::qv::test::Argv{__VA_ARGS__}, &ip_err);         \
    if (ip_r == ::qv::test::IpResult::kTableFull)                                                  \
      GTEST_SKIP() << "the machine's neighbour table is full (ENOBUFS from ip neigh): " << ip_err; \
    ASSERT_EQ(ip_r, ::qv::test::IpResult::kOk) << ip_err;                                          \
  } while (0)

class NeighbourNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<Netns>("qvneigh");
    ASSERT_TRUE(ns_->ok()) << ns_->name();
    const std::string& n = ns_->name();
    QV_IP("-n", n, "link", "add", "qv0", "type", "veth", "peer", "name", "qv1");
    QV_IP("-n", n, "link", "set", "qv0", "up");
    QV_IP("-n", n, "link", "set", "qv1", "up");
    QV_IP("-n", n, "addr", "add", "10.77.0.1/24", "dev", "qv0");
    QV_IP("-n", n, "neigh", "add", "10.77.0.23", "lladdr", "aa:bb:cc:dd:ee:23", "dev", "qv0", "nud", "permanent");
    QV_IP("-n", n, "neigh", "add", "10.77.0.230", "lladdr", "aa:bb:cc:dd:ee:30", "dev", "qv0", "nud", "permanent");
    QV_IP("-n", n, "neigh", "add", "fd00::23", "lladdr", "aa:bb:cc:dd:ee:66", "dev", "qv0", "nud", "permanent");
    QV_IP("-n", n, "neigh", "add", "10.77.0.99", "dev", "qv0", "nud", "failed");
  }
  // Runs fn on a thread that has entered the namespace.
  void InNamespace(const std::function<void()>& fn) { ASSERT_OK(RunInNetns(ns_->name(), fn)); }

  std::unique_ptr<Netns> ns_;
};

}  // namespace qv::test
