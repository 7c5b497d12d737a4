// Remote access through the built program: on the test bed's gateway, with a
// fake cloud of the test's own on the gateway's loopback, the first heartbeat
// carries the key pair the program made and the identity it wrote; the
// cloud's tunnel assignment is saved and brought up (stand-ins for wg and the
// wg0 commands of ip: this kernel has no WireGuard), taken down at shutdown;
// SSH switched off in the configuration stops dropbear at start-up (its init
// script a stand-in) and the platform switch turns it on again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "http/json_helpers.hpp"
#include "support/loopback_server.hpp"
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

// What the wg stand-in prints for genkey and pubkey.
const std::string kStandinPublicKey = "cFN0YW5kaW5QdWJsaWNLZXlRdWVsdmFub1Rlc3RzMDA=";
const std::string kServerKey = "Dg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0=";

QV_SUITE_TIME_LIMIT(RemoteAccessNetns, 60);

class RemoteAccessNetns : public test::ProgramTest {};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(RemoteAccessNetns, HeartbeatTunnelAndSSHThroughTheProgram) {
  test::Testbed bed("qvra", 1, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  test::LoopbackServer cloud;
  cloud.router().Post("/api/device/heartbeat", [](Request&) {
    return WriteJSON(200, {{"ok", true},
                           {"wg_ip", "10.8.0.7"},
                           {"server_endpoint", "198.18.0.2:51820"},
                           {"server_public_key", kServerKey}});
  });
  ASSERT_OK(cloud.Start({}, bed.gw()));

  test::TempDir dir;
  const json config = test::RouterConfig({
      {"machine", {{"name", "remote"}, {"sshEnabled", false}}},
      {"cloud", {{"cloudUrl", cloud.Url()}, {"licenseKey", "LIC-REMOTE-1"}}},
  });
  test::Program run(dir, test::GatewayOptions(bed, dir, config));
  const std::string config_path = (dir / "quelvano.json").string();
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();

  // The first heartbeat, at once after the start.
  ASSERT_TRUE(cloud.WaitForRequests(1)) << run.Logs();
  const json body = json::parse(cloud.Requests()[0].body);
  EXPECT_EQ(body["license_key"], "LIC-REMOTE-1");
  EXPECT_EQ(body["wg_public_key"], kStandinPublicKey);
  EXPECT_EQ(body["app_version"], kVersion);
  EXPECT_EQ(body["health"]["ssh_enabled"], false);
  EXPECT_EQ(body["health"]["connected_clients"], 0);
  // The sandbox shares this machine's /etc/machine-id: when there is one it
  // is the identity, else the program makes one and writes it down.
  const std::string uuid = body.value("machine_uuid", "");
  std::string system_id;
  if (std::filesystem::exists("/etc/machine-id")) system_id = test::ReadFile("/etc/machine-id");
  system_id.erase(std::remove_if(system_id.begin(), system_id.end(), ::isspace), system_id.end());
  if (!system_id.empty()) {
    EXPECT_EQ(uuid, system_id);
  } else {
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << uuid;
  }

  // The assignment brings the tunnel up.
  const std::vector<std::string> bring_up = {
      "ip link add wg0 type wireguard", "ip addr add 10.8.0.7/24 dev wg0",
      "wg set wg0 private-key /etc/wireguard/private.key peer " + kServerKey +
          " endpoint 198.18.0.2:51820 allowed-ips 10.8.0.0/24 persistent-keepalive 25",
      "ip link set wg0 up"};
  ASSERT_TRUE(test::WaitUntil([&] { return Contains(run.StandinCalls(), "ip link set wg0 up"); })) << run.Logs();
  auto calls = run.StandinCalls();
  auto at = std::search(calls.begin(), calls.end(), bring_up.begin(), bring_up.end());
  EXPECT_NE(at, calls.end()) << testing::PrintToString(calls);
  for (const char* line : {"wg genkey", "wg pubkey", "/etc/init.d/dropbear disable", "/etc/init.d/dropbear stop"})
    EXPECT_TRUE(Contains(calls, line)) << line << " in " << testing::PrintToString(calls);
  ASSERT_TRUE(test::WaitUntil([&] {
    return json::parse(test::ReadFile(config_path), nullptr, false).value("remoteAccess", json::object()) ==
           json{{"enabled", true},
                {"serverEndpoint", "198.18.0.2:51820"},
                {"serverPublicKey", kServerKey},
                {"assignedIp", "10.8.0.7"}};
  })) << test::ReadFile(config_path);

  // The key files inside the program's own /etc/wireguard (the sandbox made
  // the folder, so its mode is the sandbox's).
  const auto modes = run.RunInside({"stat", "-c", "%n %a", "/etc/wireguard/private.key", "/etc/wireguard/public.key"});
  EXPECT_EQ(modes.out, "/etc/wireguard/private.key 600\n/etc/wireguard/public.key 644\n") << modes.err;
  EXPECT_EQ(run.RunInside({"cat", "/etc/wireguard/public.key"}).out, kStandinPublicKey + "\n");
  if (system_id.empty()) {
    EXPECT_EQ(run.RunInside({"cat", "/etc/quelvano/machine-id"}).out, uuid + "\n");
  }

  // The platform's switch: the key guards it; switching on starts dropbear.
  const test::Headers key = {{"X-Platform-Key", "LIC-REMOTE-1"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(run.Http("GET", "/api/platform/ssh").status, 401);
  EXPECT_EQ(json::parse(run.Http("GET", "/api/platform/ssh", key).body),
            (json{{"sshEnabled", false}, {"sshRunning", false}}));
  const test::HttpAnswer on = run.Http("POST", "/api/platform/ssh", key, R"({"enabled":true})");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(json::parse(run.Http("GET", "/api/platform/ssh", key).body),
            (json{{"sshEnabled", true}, {"sshRunning", true}}));

  // Shutdown takes the tunnel down.
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Logs();
  calls = run.StandinCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"ip link set wg0 down", "ip link delete wg0"}));
}

}  // namespace
}  // namespace qv
