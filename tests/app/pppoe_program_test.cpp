// The PPPoE server in the built program, black-box in the sandbox: started
// at start-up in the foreground with its files and hook links in place, the
// hook routes answering with the admin secret only, and ended at shutdown
// (it runs in a process group of its own, so nothing but the program's own
// stop ends it). Needs root; skipped without.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using test::Program;
using test::ProgramOptions;
using test::TempDir;

QV_SUITE_TIME_LIMIT(PPPoEProgramNetns, 30);

// Alive and not a zombie.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

class PPPoEProgramNetns : public test::ProgramTest {
 protected:
  void TearDown() override {
    // A server the program failed to end would outlive the test.
    if (server_pid_ > 0 && Alive(server_pid_)) ::kill(-server_pid_, SIGKILL);
  }
  pid_t server_pid_ = -1;
};

TEST_F(PPPoEProgramNetns, StartedAtStartUpAnsweringHooksAndEndedAtShutdown) {
  const std::string config =
      dir_.Write("quelvano.json", R"({"pppoe": {"enabled": true, "interface": "lan0", "dns": "9.9.9.9"}})");
  const std::string pidfile = (dir_ / "pppoe-server.pid").string();
  ProgramOptions o;
  o.env = test::ProgramFiles(dir_, config);
  o.env.emplace_back("QV_PPPOE_PIDFILE", pidfile);
  o.files = {{"/opt/quelvano/scripts/pppoe-ip-up.sh", "#!/bin/sh\n"},
             {"/opt/quelvano/scripts/pppoe-ip-down.sh", "#!/bin/sh\n"}};
  Program run(dir_, o);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();
  ASSERT_TRUE(test::WaitUntil([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(in >> server_pid_);
  })) << run.Logs();
  EXPECT_TRUE(Alive(server_pid_));
  EXPECT_EQ(::getpgid(server_pid_), server_pid_) << "a process group of its own";

  auto calls = run.StandinCalls();
  ASSERT_EQ(
      std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("pppoe-server ", 0) == 0; }),
      1)
      << testing::PrintToString(calls);
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "pppoe-server -I lan0 -L 10.0.1.1 -R 10.0.1.10 -N 241 -S internet -C Quelvano -O "
                      "/etc/ppp/pppoe-server-options -F"),
            calls.end())
      << testing::PrintToString(calls);

  auto inside = [&](const test::Argv& argv) { return run.RunInside(argv).out; };
  EXPECT_EQ(inside({"stat", "-c", "%a", "/etc/ppp/chap-secrets"}), "600\n");
  EXPECT_NE(inside({"cat", "/etc/ppp/pppoe-server-options"}).find("ms-dns 9.9.9.9\n"), std::string::npos);
  EXPECT_EQ(inside({"readlink", "/etc/ppp/ip-up.d/quelvano"}), "/opt/quelvano/scripts/pppoe-ip-up.sh\n");
  EXPECT_EQ(inside({"readlink", "/etc/ppp/ip-down.d/quelvano"}), "/opt/quelvano/scripts/pppoe-ip-down.sh\n");

  // The hooks take the admin secret the program stored; the admin routes a
  // token of their own.
  const std::string secret = nlohmann::json::parse(test::ReadFile(config))["admin"]["secret"];
  ASSERT_FALSE(secret.empty());
  const std::string hook = "/api/internal/pppoe/ip-down?username=nobody&interface=ppp0";
  EXPECT_EQ(run.Http("GET", hook).status, 403);
  EXPECT_EQ(run.Http("GET", hook, {{"X-Internal-Token", "x" + secret}}).status, 403);
  EXPECT_EQ(run.Http("GET", hook, {{"X-Internal-Token", secret}}).status, 200);
  EXPECT_EQ(run.Http("GET", hook + "&token=" + secret).status, 200);
  EXPECT_EQ(run.Http("GET", "/api/admin/pppoe/status").status, 401);

  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Logs();
  EXPECT_TRUE(test::WaitUntil([&] { return !Alive(server_pid_); })) << "the server ended with the program";
}

}  // namespace
}  // namespace qv
