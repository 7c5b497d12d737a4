// The remote-access tunnel over a recording runner and real key files in a
// temporary folder: the key pair and its modes, the bring-up's exact
// commands and errors, the assignment's checks and its save, and what Stop
// runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "network/remote/wireguard_service.hpp"
#include "store/config.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

// Real 32-byte keys in base64.
const std::string kPrivate = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// kPublic is what the fake runner prints for wg pubkey. kServer and kServer2 serve as two
// different server keys.
const std::string kPublic = "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSY=";
const std::string kServer = "Dg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0=";
const std::string kServer2 = "FRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ=";

// Each test gets a config loaded from "{}", a key folder under a temporary directory, and a
// FakeRunner that answers wg genkey and wg pubkey with fixed keys.
class WireGuardTest : public ::testing::Test {
 protected:
  WireGuardTest() {
    config_ = std::move(Config::LoadFile(dir_.Write("quelvano.json", "{}")).value());
    // Replies are matched by a substring of the command line.
    runner_.ReplyWhenContains("wg genkey", kPrivate + "\n");
    runner_.ReplyWhenContains("wg pubkey", kPublic + "\n");
  }
  std::string KeyDir() const { return (dir_ / "wireguard").string(); }
  WireGuardService& Wg() {
    // Built on first use over runner_. Tests that need a failing runner build their own service
    // instead.
    if (!wg_) wg_ = std::make_unique<WireGuardService>(*config_, KeyDir(), runner_);
    return *wg_;
  }
  void StoreAssignment(const std::string& ip, const std::string& endpoint, const std::string& key, bool enabled) {
    ConfigWriteLock l(*config_);
    // Stored in the order enabled, endpoint, key, address.
    config_->remoteAccess = {enabled, endpoint, key, ip};
  }
  // A null pub leaves public.key absent.
  void PutKeys(const std::string& priv, const std::string* pub) {
    dir_.Write("wireguard/private.key", priv);
    if (pub) dir_.Write("wireguard/public.key", *pub);
  }
  std::vector<std::string> BringUpLines(const std::string& ip, const std::string& endpoint, const std::string& key) {
    return {"ip link delete wg0", "ip link add wg0 type wireguard", "ip addr add " + ip + "/24 dev wg0",
            "wg set wg0 private-key " + KeyDir() + "/private.key peer " + key + " endpoint " + endpoint +
                " allowed-ips 10.8.0.0/24 persistent-keepalive 25",
            "ip link set wg0 up"};
  }
  // Reads the file on disk, so tests can check what was saved apart from what is held in memory.
  std::string SavedFile() const { return test::ReadFile(config_->path()); }

  test::TempDir dir_;
  std::unique_ptr<Config> config_;
  test::FakeRunner runner_;
  std::unique_ptr<WireGuardService> wg_;
};

TEST_F(WireGuardTest, FirstStartMakesTheKeyPairAndWaitsForAnAssignment) {
  test::LogCapture logs;
  ASSERT_OK(Wg().Start());
  const auto cmds = runner_.Commands();
  // genkey runs before pubkey, which derives the public key from the fresh private key.
  ASSERT_EQ(runner_.Lines(), (std::vector<std::string>{"wg genkey", "wg pubkey"}));
  // The private key reaches wg on its standard input only.
  EXPECT_EQ(cmds[1].input, kPrivate + "\n");
  EXPECT_EQ(test::ReadFile(dir_ / "wireguard/private.key"), kPrivate + "\n");
  EXPECT_EQ(test::ReadFile(dir_ / "wireguard/public.key"), kPublic + "\n");
  // The folder and the private key are private to their owner, while the public key is readable by
  // all. No temporary file is left behind.
  EXPECT_EQ(test::FileMode(dir_ / "wireguard"), 0700u);
  EXPECT_EQ(test::FileMode(dir_ / "wireguard/private.key"), 0600u);
  EXPECT_EQ(test::FileMode(dir_ / "wireguard/public.key"), 0644u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wireguard/private.key.tmp"));
  // PublicKey is returned without the trailing newline stored in the file.
  EXPECT_EQ(Wg().PublicKey(), kPublic);
  // No assignment is stored, so nothing is brought up.
  EXPECT_FALSE(Wg().IsRunning());
  EXPECT_TRUE(logs.Has("wireguard: generated new keypair"));
  EXPECT_TRUE(logs.Has("wireguard: public key loaded key=\"" + kPublic + "\""));
  EXPECT_TRUE(logs.Has("wireguard: waiting for cloud IP assignment (key ready for heartbeat)"));

  // A second start (a new process) reuses both files and runs nothing.
  runner_.Clear();
  // A new instance over the same folder finds a valid pair and runs no command.
  WireGuardService again(*config_, KeyDir(), runner_);
  ASSERT_OK(again.Start());
  EXPECT_TRUE(runner_.Lines().empty());
  EXPECT_EQ(again.PublicKey(), kPublic);
}

// Case table: a missing, empty or invalid public key only reruns wg pubkey on the existing private
// key. An empty or invalid private key regenerates both. A valid private key file is kept byte for
// byte, even without its newline.
TEST_F(WireGuardTest, ADamagedPairIsRepairedKeepingAUsablePrivateKey) {
  struct Case {
    const char* name;
    std::string priv;
    std::optional<std::string> pub;
    std::vector<std::string> lines;
    std::string private_after;
  };
  const Case cases[] = {
      {"public file missing", kPrivate + "\n", std::nullopt, {"wg pubkey"}, kPrivate + "\n"},
      {"public file empty", kPrivate + "\n", "", {"wg pubkey"}, kPrivate + "\n"},
      {"public file not a key", kPrivate, "garbage\n", {"wg pubkey"}, kPrivate},
      {"private file empty", "", kPublic + "\n", {"wg genkey", "wg pubkey"}, kPrivate + "\n"},
      {"private file not a key", "half a key", kPublic + "\n", {"wg genkey", "wg pubkey"}, kPrivate + "\n"},
  };
  for (const Case& c : cases) {
    // Removing the folder makes each case start from only the files PutKeys writes.
    std::filesystem::remove_all(dir_ / "wireguard");
    PutKeys(c.priv, c.pub ? &*c.pub : nullptr);
    runner_.Clear();
    WireGuardService wg(*config_, KeyDir(), runner_);
    ASSERT_OK(wg.Start()) << c.name;
    EXPECT_EQ(runner_.Lines(), c.lines) << c.name;
    EXPECT_EQ(test::ReadFile(dir_ / "wireguard/private.key"), c.private_after) << c.name;
    EXPECT_EQ(test::ReadFile(dir_ / "wireguard/public.key"), kPublic + "\n") << c.name;
    EXPECT_EQ(test::FileMode(dir_ / "wireguard/public.key"), 0644u) << c.name;
    EXPECT_EQ(wg.PublicKey(), kPublic) << c.name;
  }
}

// A failing key command ends Start with a message that names the command and its arguments, and no
// public key is held.
TEST_F(WireGuardTest, KeyCommandFailuresEndTheStart) {
  struct Case {
    const char* fail;
    const char* error_prefix;
  };
  for (const Case& c : {Case{"wg genkey", "wireguard: keygen failed: wg genkey: wg [genkey]"},
                        Case{"wg pubkey", "wireguard: keygen failed: wg pubkey: wg [pubkey]"}}) {
    std::filesystem::remove_all(dir_ / "wireguard");
    test::FakeRunner runner;
    runner.ReplyWhenContains("wg genkey", kPrivate + "\n");
    runner.ReplyWhenContains("wg pubkey", kPublic + "\n");
    // Only the named command fails; the other still answers with its key.
    runner.FailWhenContains(c.fail, "no wg here");
    WireGuardService wg(*config_, KeyDir(), runner);
    Status s = wg.Start();
    ASSERT_FALSE(s.ok()) << c.fail;
    EXPECT_EQ(s.message().rfind(c.error_prefix, 0), 0u) << s.message();
    EXPECT_TRUE(wg.PublicKey().empty());
  }
  // Output that is no key is refused rather than stored.
  std::filesystem::remove_all(dir_ / "wireguard");
  test::FakeRunner odd;
  // Usage text in place of a key is refused, and no private.key is written.
  odd.ReplyWhenContains("wg genkey", "Usage: wg <cmd>\n");
  WireGuardService wg(*config_, KeyDir(), odd);
  Status s = wg.Start();
  EXPECT_EQ(s.message().rfind("wireguard: keygen failed: wg genkey: key ", 0), 0u) << s.message();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wireguard/private.key"));
}

TEST_F(WireGuardTest, AStoredAssignmentBringsTheTunnelUpAtStartWhateverEnabledSays) {
  const std::string pub = kPublic + "\n";
  PutKeys(kPrivate + "\n", &pub);
  // enabled is false, yet the stored assignment alone brings the tunnel up at Start.
  StoreAssignment("10.8.0.23", "vpn.example.net:51820", kServer, /*enabled=*/false);
  test::LogCapture logs;
  ASSERT_OK(Wg().Start());
  EXPECT_EQ(runner_.Lines(), BringUpLines("10.8.0.23", "vpn.example.net:51820", kServer));
  EXPECT_TRUE(Wg().IsRunning());
  EXPECT_TRUE(logs.Has("wireguard: tunnel active ip=10.8.0.23 endpoint=vpn.example.net:51820"));

  runner_.Clear();
  Wg().Stop();
  // Stop sets the link down, then deletes it. A second Stop finds nothing running and runs
  // nothing.
  EXPECT_EQ(runner_.Lines(), (std::vector<std::string>{"ip link set wg0 down", "ip link delete wg0"}));
  EXPECT_FALSE(Wg().IsRunning());
  runner_.Clear();
  Wg().Stop();  // a second stop has nothing to do
  EXPECT_TRUE(runner_.Lines().empty());
}

TEST_F(WireGuardTest, StopOfATunnelThatNeverCameUpRunsNothing) {
  ASSERT_OK(Wg().Start());
  runner_.Clear();
  Wg().Stop();
  EXPECT_TRUE(runner_.Lines().empty());
}

// The counted commands include the leading ip link delete: a failed link add stops after 2
// commands. Once wg0 exists, Stop must still remove it with down and delete.
TEST_F(WireGuardTest, EachFailedBringUpStepNamesItselfAndLeavesTheTunnelDown) {
  struct Case {
    const char* fail;
    const char* error_prefix;
    size_t commands;  // run until the failure
    bool link_left;   // Stop must remove a half-made interface
  };
  const Case cases[] = {
      {"ip link add", "wireguard: bring up failed: create interface: ip [link add wg0 type wireguard]: ", 2, false},
      {"ip addr add", "wireguard: bring up failed: assign ip: ip [addr add 10.8.0.23/24 dev wg0]: ", 3, true},
      {"wg set", "wireguard: bring up failed: wg set: wg [set wg0 ", 4, true},
      {"ip link set wg0 up", "wireguard: bring up failed: link up: ip [link set wg0 up]: ", 5, true},
  };
  const std::string pub = kPublic + "\n";
  for (const Case& c : cases) {
    PutKeys(kPrivate + "\n", &pub);
    StoreAssignment("10.8.0.23", "vpn.example.net:51820", kServer, true);
    test::FakeRunner runner;
    runner.FailWhenContains(c.fail, "RTNETLINK answers: Operation not supported");
    // The leading delete fails because no wg0 exists, and the bring-up goes on regardless.
    runner.FailWhenContains("ip link delete", "Cannot find device \"wg0\"");  // ignored
    WireGuardService wg(*config_, KeyDir(), runner);
    Status s = wg.Start();
    ASSERT_FALSE(s.ok()) << c.fail;
    EXPECT_EQ(s.message().rfind(c.error_prefix, 0), 0u) << s.message();
    EXPECT_EQ(runner.Lines().size(), c.commands) << c.fail;
    EXPECT_FALSE(wg.IsRunning()) << c.fail;
    // The key pair is loaded before the bring-up, so it survives the failure.
    EXPECT_EQ(wg.PublicKey(), kPublic) << c.fail;  // the key is held all the same
    runner.Clear();
    wg.Stop();
    EXPECT_EQ(runner.Lines().size(), c.link_left ? 2u : 0u) << c.fail;
  }
}

TEST_F(WireGuardTest, AssignmentIsSavedThenBroughtUpWithPrefix24AndTheFixedNetwork) {
  ASSERT_OK(Wg().Start());
  runner_.Clear();
  test::LogCapture logs;
  // Whatever the cloud assigns, the interface gets /24 and the peer 10.8.0.0/24.
  ASSERT_OK(Wg().AssignIP("172.16.9.9", "203.0.113.5:51820", kServer));
  EXPECT_EQ(runner_.Lines(), BringUpLines("172.16.9.9", "203.0.113.5:51820", kServer));
  EXPECT_TRUE(Wg().IsRunning());
  {
    ConfigReadLock l(*config_);
    EXPECT_TRUE(config_->remoteAccess.enabled);
    EXPECT_EQ(config_->remoteAccess.assignedIp, "172.16.9.9");
  }
  // The saved record holds exactly these four keys.
  const auto saved = nlohmann::json::parse(SavedFile())["remoteAccess"];
  EXPECT_EQ(saved, (nlohmann::json{{"enabled", true},
                                   {"serverEndpoint", "203.0.113.5:51820"},
                                   {"serverPublicKey", kServer},
                                   {"assignedIp", "172.16.9.9"}}));
  EXPECT_TRUE(logs.Has("wireguard: IP assigned by cloud ip=172.16.9.9 endpoint=203.0.113.5:51820"));
  EXPECT_TRUE(logs.Has("wireguard: tunnel active after cloud assignment ip=172.16.9.9"));

  // Empty endpoint and key keep the stored ones.
  runner_.Clear();
  ASSERT_OK(Wg().AssignIP("10.8.0.40", "", ""));
  EXPECT_EQ(runner_.Lines(), BringUpLines("10.8.0.40", "203.0.113.5:51820", kServer));
  // A bracketed IPv6 endpoint and a new key replace the stored ones in the saved file.
  ASSERT_OK(Wg().AssignIP("10.8.0.40", "[2001:db8::1]:51820", kServer2));
  const auto again = nlohmann::json::parse(SavedFile())["remoteAccess"];
  EXPECT_EQ(again["serverEndpoint"], "[2001:db8::1]:51820");
  EXPECT_EQ(again["serverPublicKey"], kServer2);
}

// Each bad assignment fails with kInvalid before anything is run or saved, and the tunnel stays
// down.
TEST_F(WireGuardTest, AnAssignmentThatCannotWorkIsNeitherSavedNorUsed) {
  ASSERT_OK(Wg().Start());
  const std::string before = SavedFile();  // "{}": nothing saved yet
  struct Case {
    std::string ip, endpoint, key, why;
  };
  // Rejected because: the address carries a prefix, is empty, or is IPv6; the endpoint has no
  // port, a leading '-', port 0 or 65536, a space, or an unclosed bracket; the key is one
  // character short, one too long, has a character altered, or contains a space.
  const Case cases[] = {
      {"10.8.0.5/24", "vpn.example.net:51820", kServer, "address \"10.8.0.5/24\" is not an IPv4 address"},
      {"", "vpn.example.net:51820", kServer, "address \"\" is not an IPv4 address"},
      {"fd00::5", "vpn.example.net:51820", kServer, "is not an IPv4 address"},
      {"10.8.0.5", "", kServer, "no server endpoint"},
      {"10.8.0.5", "vpn.example.net:51820", "", "no server public key"},
      {"10.8.0.5", "vpn.example.net", kServer, "endpoint \"vpn.example.net\" is not host:port"},
      {"10.8.0.5", "-o:1", kServer, "is not host:port"},
      {"10.8.0.5", "vpn.example.net:0", kServer, "is not host:port"},
      {"10.8.0.5", "vpn.example.net:65536", kServer, "is not host:port"},
      {"10.8.0.5", "vpn example:51820", kServer, "is not host:port"},
      {"10.8.0.5", "[2001:db8::1:51820", kServer, "is not host:port"},
      {"10.8.0.5", "vpn.example.net:51820", kServer.substr(0, 43), "is not a WireGuard key"},
      {"10.8.0.5", "vpn.example.net:51820", kServer + "A", "is not a WireGuard key"},
      {"10.8.0.5", "vpn.example.net:51820", "Dg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC1=", "is not a WireGuard key"},
      {"10.8.0.5", "vpn.example.net:51820", "Dg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSor LC0=", "is not a WireGuard key"},
  };
  for (const Case& c : cases) {
    runner_.Clear();
    Status s = Wg().AssignIP(c.ip, c.endpoint, c.key);
    ASSERT_FALSE(s.ok()) << c.ip << " " << c.endpoint << " " << c.key;
    EXPECT_TRUE(s.Is(Code::kInvalid));
    EXPECT_EQ(s.message().rfind("invalid tunnel assignment: ", 0), 0u) << s.message();
    EXPECT_NE(s.message().find(c.why), std::string::npos) << s.message();
    EXPECT_TRUE(runner_.Lines().empty()) << s.message();
    EXPECT_EQ(SavedFile(), before);
    EXPECT_FALSE(Wg().IsRunning());
  }
  // Ports 1 and 65535 are the accepted bounds.
  for (const char* ok : {"vpn.example.net:51820", "203.0.113.5:1", "[2001:db8::1]:65535", "a-b.c:51820"})
    EXPECT_OK(CheckTunnelEndpoint(ok)) << ok;
}

TEST_F(WireGuardTest, AFailedReassignmentOfARunningTunnelReportsItDown) {
  ASSERT_OK(Wg().Start());
  ASSERT_OK(Wg().AssignIP("10.8.0.5", "vpn.example.net:51820", kServer));
  ASSERT_TRUE(Wg().IsRunning());
  runner_.FailWhenContains("wg set", "Unable to modify interface");
  // Empty endpoint and key reuse the stored ones, and only wg set fails.
  Status s = Wg().AssignIP("10.8.0.6", "", "");
  // This message has no "wireguard: bring up failed" prefix: it starts at the failed step's name.
  EXPECT_EQ(s.message().rfind("wg set: ", 0), 0u) << s.message();
  // The old interface was deleted on the way: the tunnel is down, so the
  // heartbeat asks again.
  EXPECT_FALSE(Wg().IsRunning());
  // The assignment stays saved for the next start.
  EXPECT_EQ(nlohmann::json::parse(SavedFile())["remoteAccess"]["assignedIp"], "10.8.0.6");
}

// The configuration file cannot be written: the assignment is refused with
// the write's cause, the record keeps the running tunnel's values and the
// tunnel is left as it was.
TEST_F(WireGuardTest, AnAssignmentThatCannotBeStoredKeepsTheRunningTunnel) {
  ASSERT_OK(Wg().Start());
  ASSERT_OK(Wg().AssignIP("10.8.0.5", "vpn.example.net:51820", kServer));
  const std::string stored = SavedFile();
  // A directory in place of the temporary file makes opening the temp file fail, so the save is
  // refused.
  std::filesystem::create_directories(config_->path() + ".tmp/x");
  runner_.Clear();
  Status s = Wg().AssignIP("10.8.0.6", "vpn2.example.net:51820", kServer2);
  EXPECT_EQ(s.message().rfind("save config: write temp config: open ", 0), 0u) << s.message();
  // No command runs at all, because the save comes before any bring-up step.
  EXPECT_TRUE(runner_.Lines().empty()) << "nothing brought up";
  EXPECT_TRUE(Wg().IsRunning());
  {
    ConfigReadLock l(*config_);
    EXPECT_EQ(config_->remoteAccess.assignedIp, "10.8.0.5");
    EXPECT_EQ(config_->remoteAccess.serverEndpoint, "vpn.example.net:51820");
    EXPECT_EQ(config_->remoteAccess.serverPublicKey, kServer);
  }
  EXPECT_EQ(SavedFile(), stored);
  // Once the blocker is removed, the same assignment is saved and succeeds.
  std::filesystem::remove_all(config_->path() + ".tmp");
  ASSERT_OK(Wg().AssignIP("10.8.0.6", "vpn2.example.net:51820", kServer2));
  EXPECT_EQ(nlohmann::json::parse(SavedFile())["remoteAccess"]["assignedIp"], "10.8.0.6");
}

TEST_F(WireGuardTest, AnAssignmentMakesTheKeysWhenStartCouldNot) {
  test::FakeRunner broken;
  // The broken runner makes Start fail before any key file is written.
  broken.FailWhenContains("wg genkey", "wg: not found");
  {
    WireGuardService wg(*config_, KeyDir(), broken);
    EXPECT_FALSE(wg.Start().ok());
  }
  // Wg() uses the working runner_, and AssignIP makes the missing key pair itself.
  ASSERT_OK(Wg().AssignIP("10.8.0.5", "vpn.example.net:51820", kServer));
  EXPECT_EQ(Wg().PublicKey(), kPublic);
  auto lines = runner_.Lines();
  // Key generation runs first, ahead of the bring-up commands.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "wg genkey");
  EXPECT_EQ(lines[1], "wg pubkey");
}

}  // namespace
}  // namespace qv
