// The cloud heartbeat against a fake cloud on loopback (the project's own
// server): the request body byte for byte, the outcome of each kind of
// answer, the tunnel decision as a table, the loop and its cancellation at
// shutdown, and the machine identity.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <regex>
#include <thread>

#include "http/json_helpers.hpp"
#include "network/remote/cloud_heartbeat.hpp"
#include "store/config.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Two distinct well-formed keys. kServerKey plays the tunnel server's key and kOtherKey plays a
// changed server key.
const std::string kServerKey = "Dg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0=";
const std::string kOtherKey = "FRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ=";

// Each test gets a config loaded from "{}", identity files under a temporary folder, and a WAN
// interface that does not exist. It also gets a fake cloud on loopback that answers the heartbeat
// path with whatever status and body Answer set last.
class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() {
    // Loading "{}" gives the defaults; value() relies on the load succeeding.
    config_ = std::move(Config::LoadFile(dir_.Write("quelvano.json", "{}")).value());
    options_.identity.file = (dir_ / "etc-quelvano/machine-id").string();
    options_.identity.system_file = (dir_ / "etc-machine-id").string();
    // With no such interface, no ip_address key is sent unless a test switches to "lo".
    options_.wan_interface = "absent0";
    options_.timeout = 3s;
    // The handler runs on the server's thread, so it reads status_ and body_ under mu_, the same
    // lock Answer takes.
    cloud_.router().Post("/api/device/heartbeat", [this](Request&) {
      std::lock_guard l(mu_);
      Response r = Response::Text(status_, body_, "application/json");
      return r;
    });
  }
  void SetUp() override {
    ASSERT_OK(cloud_.Start());
    // The URL is set only after Start, once the server's address is known.
    SetCloudURL(cloud_.Url());
  }
  void SetCloudURL(const std::string& url) {
    // The heartbeat reads the cloud URL from the config at each send, so a change made here under
    // the write lock takes effect on the next SendOnce.
    ConfigWriteLock l(*config_);
    config_->cloud.cloudUrl = url;
  }
  void Answer(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  CloudHeartbeat& Hb() {
    // Built on first use, so a test can adjust options_ before the heartbeat is made.
    if (!hb_) hb_ = std::make_unique<CloudHeartbeat>(*config_, options_);
    return *hb_;
  }
  std::string LastBody() const {
    auto seen = cloud_.Requests();
    return seen.empty() ? "" : seen.back().body;
  }

  test::TempDir dir_;
  std::unique_ptr<Config> config_;
  HeartbeatOptions options_;
  test::LoopbackServer cloud_;
  std::unique_ptr<CloudHeartbeat> hb_;
  std::mutex mu_;
  int status_ = 200;
  // Until a test calls Answer, the cloud replies 200 with ok true.
  std::string body_ = R"({"ok":true})";
};

TEST_F(HeartbeatTest, BodyHasItsKeysInAlphabeticalOrderAndAlwaysTheLicenceKey) {
  // The spaces and newline around the identity are trimmed, as the expected machine_uuid shows.
  dir_.Write("etc-quelvano/machine-id", "  3f0c2a9e-0000-4000-8000-00000000abcd \n");
  options_.wan_interface = "lo";
  Hb().SetVersion("1.5.5");
  Hb().SetHardwareInfo("Xunlong Orange Pi One", "Quelvano OS 24.10");
  Hb().SetWireGuardPublicKey(kServerKey);
  Hb().SetHealthFn([] {
    HealthSnapshot h;
    h.CPUTemp = 48.5;
    h.MemUsedPercent = 75;
    h.DiskUsedPercent = 44;
    h.UptimeSecs = 12345.67;
    h.ConnectedClients = 3;
    h.SSHEnabled = true;
    return h;
  });
  Hb().SendOnce();
  ASSERT_TRUE(cloud_.WaitForRequests(1));
  const test::SeenRequest seen = cloud_.Requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/device/heartbeat");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  // Keys are sorted at every level, including inside health. license_key is present even though it
  // is empty.
  EXPECT_EQ(seen.body, R"({"app_version":"1.5.5","hardware":"Xunlong Orange Pi One","health":{"connected_clients":3,)"
                       R"("cpu_temp":48.5,"disk_used_percent":44,"mem_used_percent":75,"ssh_enabled":true,)"
                       R"("uptime_secs":12345.67},"ip_address":"127.0.0.1","license_key":"",)"
                       R"("machine_uuid":"3f0c2a9e-0000-4000-8000-00000000abcd","os_version":"Quelvano OS 24.10",)"
                       R"("wg_public_key":"Dg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0="})");

  // Nothing set, no health provider, no WAN address: the two keys that are
  // always there. A configured identity wins over the file.
  {
    ConfigWriteLock l(*config_);
    config_->cloud.licenseKey = "LIC-1";
    config_->cloud.machineUuid = "configured-id";
  }
  options_.wan_interface = "absent0";
  // A heartbeat with no setters called sends only the two keys. The configured uuid wins over the
  // identity file written above.
  CloudHeartbeat bare(*config_, options_);
  bare.SendOnce();
  ASSERT_TRUE(cloud_.WaitForRequests(2));
  EXPECT_EQ(LastBody(), R"({"license_key":"LIC-1","machine_uuid":"configured-id"})");
}

TEST_F(HeartbeatTest, EachKindOfAnswerIsRecorded) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::string message;  // exact, or a prefix when it ends in "*"
  };
  const std::string html = "<html><head><title>500 Internal Server Error</title></head><body>nginx</body></html>";
  const std::string long_text = std::string(150, 'x');
  const Case cases[] = {
      {"ok without address", 200, R"({"ok":true})", true, "ok, wg_ip="},
      {"ok with an error status", 503, R"({"ok":true,"extra":[1,2]})", true, "ok, wg_ip="},
      {"cloud refuses", 200, R"({"ok":false,"error":"unknown machine"})", false,
       "cloud error: unknown machine (status 200)"},
      {"refusal with status", 403, R"({"error":"licence expired"})", false,
       "cloud error: licence expired (status 403)"},
      {"null reply", 200, "null", false, "cloud error:  (status 200)"},
      {"html 500", 500, html, false, "json decode failed: *"},
      {"ok of the wrong type", 200, R"({"ok":"yes"})", false, "json decode failed: *"},
      {"array", 200, "[true]", false, "json decode failed: *"},
      {"empty", 200, "", false, "json decode failed: EOF (body: )"},
      {"long text", 200, long_text, false, "json decode failed: *"},
      {"reply over 64 KiB", 200, R"({"ok":true,"pad":")" + std::string(70000, 'x') + "\"}", false, "http failed: *"},
  };
  // The count grows with every send that produced a request, whatever came back.
  int64_t count = 0;
  for (const Case& c : cases) {
    Answer(c.status, c.body);
    Hb().SendOnce();
    ++count;
    const HeartbeatDiag d = Hb().HeartbeatDiag();
    EXPECT_EQ(d.count, count) << c.name;
    EXPECT_EQ(d.ok, c.ok) << c.name;
    // A trailing '*' marks a prefix. rfind with position 0 returns 0 only when the message starts
    // with that prefix.
    if (c.message.back() == '*') {
      EXPECT_EQ(d.message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << c.name << ": " << d.message;
    } else {
      EXPECT_EQ(d.message, c.message) << c.name;
    }
  }
  // The reply's first 100 characters close the decode message.
  Answer(500, html);
  Hb().SendOnce();
  EXPECT_NE(Hb().HeartbeatDiag().message.find("(body: " + html.substr(0, 100) + ")"), std::string::npos);
  Answer(200, long_text);
  Hb().SendOnce();
  const std::string m = Hb().HeartbeatDiag().message;
  // 108 characters are "(body: " (7) plus the first 100 x's plus ")" (1), so the message ends with
  // exactly the truncated body.
  EXPECT_EQ(m.substr(m.size() - 108), "(body: " + long_text.substr(0, 100) + ")");
  // The diagnostics as the system page shows them.
  EXPECT_EQ(jsontext::Write(nlohmann::json(HeartbeatDiag{3, true, "ok, wg_ip="})),
            R"({"count":3,"message":"ok, wg_ip=","ok":true})");
}

TEST_F(HeartbeatTest, LogsEachOutcome) {
  test::LogCapture logs;
  Answer(200, R"({"ok":true,"wg_ip":""})");
  Hb().SendOnce();
  // An empty wg_ip is still logged, quoted.
  EXPECT_TRUE(logs.Has("INFO heartbeat: sent status=200 wgIp=\"\" count=1"));
  Answer(500, "<html>");
  Hb().SendOnce();
  EXPECT_TRUE(logs.Has("WARN heartbeat: json decode failed: "));
  Answer(200, R"({"ok":false,"error":"no"})");
  Hb().SendOnce();
  EXPECT_TRUE(logs.Has("WARN heartbeat: cloud error: no (status 200)"));
}

TEST_F(HeartbeatTest, TransportFailuresAndUnbuildableURLs) {
  // Nothing listens on the port of a stopped server.
  uint16_t closed_port = 0;
  {
    // The server is started and then destroyed at the end of this block, so its port is free and
    // the connection is refused.
    test::LoopbackServer gone;
    ASSERT_OK(gone.Start());
    closed_port = gone.Port();
  }
  SetCloudURL("http://127.0.0.1:" + std::to_string(closed_port));
  Hb().SendOnce();
  HeartbeatDiag d = Hb().HeartbeatDiag();
  EXPECT_EQ(d.count, 1);
  EXPECT_FALSE(d.ok);
  // The failure message names the method and the full URL before the transport's own reason.
  EXPECT_EQ(d.message.rfind(
                "http failed: POST http://127.0.0.1:" + std::to_string(closed_port) + "/api/device/heartbeat: ", 0),
            0u)
      << d.message;
  // Only http and https are spoken: another scheme is a failed call.
  SetCloudURL("file:///etc");
  Hb().SendOnce();
  // A scheme other than http or https still counts as a send, unlike the texts below.
  EXPECT_EQ(Hb().HeartbeatDiag().count, 2);
  EXPECT_NE(Hb().HeartbeatDiag().message.find("unsupported protocol scheme"), std::string::npos);

  // A text that is no URL at all: no count, no diagnostics, no log.
  test::LogCapture logs;
  // Each of these fails before any request is built, so SendOnce returns without counting: the
  // count stays at the 2 reached above.
  for (const char* url : {"http://bad host", "://nowhere", "http://x/%zz", "", "http://a\tb"}) {
    SetCloudURL(url);
    Hb().SendOnce();
    EXPECT_EQ(Hb().HeartbeatDiag().count, 2) << url;
  }
  EXPECT_TRUE(logs.Lines().empty());
  // The fake cloud saw nothing, because every send in this test went to the closed port or was
  // never made.
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(HeartbeatTest, TunnelDecision) {
  struct Case {
    const char* name;
    RemoteAccessConfig stored;
    std::optional<bool> running;  // no running hook when absent
    std::string reply;
    bool called;
    std::vector<std::string> args;  // ip, endpoint, key as the hook got them
    std::string message;
    bool hook_fails = false;
  };
  // The stored tunnel the replies are compared with, given in the order enabled, endpoint, key,
  // address.
  const RemoteAccessConfig same{true, "vpn.example.net:51820", kServerKey, "10.8.0.5"};
  const std::string full =
      R"({"ok":true,"wg_ip":"10.8.0.5","server_endpoint":"vpn.example.net:51820","server_public_key":")" + kServerKey +
      "\"}";
  const Case cases[] = {
      {"same and running", same, true, full, false, {}, "ok, wg_ip=10.8.0.5"},
      {"same but down",
       same,
       false,
       full,
       true,
       {"10.8.0.5", "vpn.example.net:51820", kServerKey},
       "ok, tunnel up, ip=10.8.0.5"},
      {"same without a running hook", same, std::nullopt, full, false, {}, "ok, wg_ip=10.8.0.5"},
      {"same address, no endpoint or key sent",
       same,
       true,
       R"({"ok":true,"wg_ip":"10.8.0.5"})",
       false,
       {},
       "ok, wg_ip=10.8.0.5"},
      {"new address, sent as received",
       same,
       true,
       R"({"ok":true,"wg_ip":"10.8.0.9"})",
       true,
       {"10.8.0.9", "", ""},
       "ok, tunnel up, ip=10.8.0.9"},
      {"new endpoint",
       same,
       true,
       R"({"ok":true,"wg_ip":"10.8.0.5","server_endpoint":"203.0.113.7:51820"})",
       true,
       {"10.8.0.5", "203.0.113.7:51820", ""},
       "ok, tunnel up, ip=10.8.0.5"},
      {"new key",
       same,
       true,
       R"({"ok":true,"wg_ip":"10.8.0.5","server_public_key":")" + kOtherKey + "\"}",
       true,
       {"10.8.0.5", "", kOtherKey},
       "ok, tunnel up, ip=10.8.0.5"},
      {"first assignment",
       RemoteAccessConfig{},
       false,
       full,
       true,
       {"10.8.0.5", "vpn.example.net:51820", kServerKey},
       "ok, tunnel up, ip=10.8.0.5"},
      {"hook fails",
       RemoteAccessConfig{},
       false,
       full,
       true,
       {"10.8.0.5", "vpn.example.net:51820", kServerKey},
       "wg setup failed: invalid tunnel assignment: boom",
       true},
      {"no address", RemoteAccessConfig{}, false, R"({"ok":true,"server_endpoint":"x:1"})", false, {}, "ok, wg_ip="},
  };
  for (const Case& c : cases) {
    {
      ConfigWriteLock l(*config_);
      config_->remoteAccess = c.stored;
    }
    std::vector<std::string> got;
    int calls = 0;
    // A fresh heartbeat for each case, so the count and diagnostics start from zero and the config
    // stored just above is read anew.
    CloudHeartbeat hb(*config_, options_);
    const bool fails = c.hook_fails;
    CloudHeartbeat::RunningFn running;
    // Without a running value the hook stays empty. The "same without a running hook" case shows
    // that the tunnel is then not treated as down.
    if (c.running) running = [r = *c.running] { return r; };
    hb.SetWireGuardCallback(
        [&](const std::string& ip, const std::string& endpoint, const std::string& key) {
          ++calls;
          got = {ip, endpoint, key};
          return fails ? Status::Invalid("invalid tunnel assignment: boom") : Status();
        },
        running);
    Answer(200, c.reply);
    test::LogCapture logs;
    hb.SendOnce();
    EXPECT_EQ(calls, c.called ? 1 : 0) << c.name;
    if (c.called) {
      EXPECT_EQ(got, c.args) << c.name;
    }
    const HeartbeatDiag d = hb.HeartbeatDiag();
    EXPECT_TRUE(d.ok) << c.name;  // an OK reply counts as OK, also when the tunnel failed
    EXPECT_EQ(d.message, c.message) << c.name;
    // The apply line is logged exactly when the hook is called, so a case without a call must log
    // nothing of it.
    EXPECT_EQ(logs.Has("heartbeat: applying WireGuard config"), c.called) << c.name;
    if (c.hook_fails) {
      EXPECT_TRUE(logs.Has("WARN heartbeat: WireGuard setup failed error=")) << c.name;
    }
  }
}

TEST_F(HeartbeatTest, TheApplyRecordSaysWhy) {
  {
    ConfigWriteLock l(*config_);
    config_->remoteAccess = {true, "vpn.example.net:51820", kServerKey, "10.8.0.5"};
  }
  // The running hook reports the tunnel down while the reply repeats the stored address. The log
  // then gives configChanged=false and tunnelDown=true, with an empty endpoint because the reply
  // sent none.
  Hb().SetWireGuardCallback([](const std::string&, const std::string&, const std::string&) { return Status(); },
                            [] { return false; });
  Answer(200, R"({"ok":true,"wg_ip":"10.8.0.5"})");
  test::LogCapture logs;
  Hb().SendOnce();
  EXPECT_TRUE(logs.Has(
      "INFO heartbeat: applying WireGuard config ip=10.8.0.5 endpoint=\"\" configChanged=false tunnelDown=true"))
      << (logs.Lines().empty() ? "" : logs.Lines()[0]);
}

TEST_F(HeartbeatTest, WithoutACloudURLNothingIsEverSent) {
  SetCloudURL("");
  StopToken stop;
  Hb().StartHeartbeat(stop);  // returns at once
  EXPECT_EQ(Hb().HeartbeatDiag().count, 0);
  // Before any send the diagnostics report not ok with an empty message.
  EXPECT_FALSE(Hb().HeartbeatDiag().ok);
  EXPECT_EQ(Hb().HeartbeatDiag().message, "");
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(HeartbeatTest, SendsAtOnceThenEveryPeriod) {
  ManualClock clock;
  std::vector<std::chrono::nanoseconds> waits;
  options_.loop.clock = &clock;
  // Returning true ends the loop. Otherwise the manual clock is advanced by the full wait, so no
  // real time passes.
  options_.loop.wait = [&](const StopToken&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    if (waits.size() == 4) return true;  // shutdown during the third wait
    clock.Advance(d);
    return false;
  };
  StopToken stop;
  Hb().StartHeartbeat(stop);
  // Tracing the loop: wait 0 then send 1, wait 180s then send 2, wait 180s then send 3; the fourth
  // wait returns true, which stops it with three requests sent.
  EXPECT_EQ(cloud_.Requests().size(), 3u);
  EXPECT_EQ(Hb().HeartbeatDiag().count, 3);
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[0], 0ns);
  EXPECT_EQ(waits[1], 180s);
  EXPECT_EQ(waits[2], 180s);
}

TEST_F(HeartbeatTest, ShutdownCancelsACallInFlight) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> arrived{false};
  test::LoopbackServer slow;
  // The handler holds the request for up to 5s until release is set. arrived tells the test that
  // the call is in flight.
  slow.router().Post("/api/device/heartbeat", [&](Request&) {
    arrived = true;
    std::unique_lock l(m);
    cv.wait_for(l, 5s, [&] { return release; });
    return WriteJSON(200, {{"ok", true}});
  });
  ASSERT_OK(slow.Start());
  SetCloudURL(slow.Url());
  // The 10s timeout is far longer than the 3s allowed below, so only cancellation can end the call
  // in time.
  options_.timeout = 10s;
  StopToken stop;
  std::atomic<bool> ended{false};
  std::thread task([&] {
    Hb().StartHeartbeat(stop);
    ended = true;
  });
  ASSERT_TRUE(test::WaitUntil([&] { return arrived.load(); }));
  // The stop comes while the request is held, and the loop must return within 3s.
  stop.RequestStop();
  EXPECT_TRUE(test::WaitUntil([&] { return ended.load(); }, 3s));
  {
    // The handler is released only after the loop has ended, so the server thread can finish
    // before the server is torn down.
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  task.join();
  // The cancelled call is recorded in the diagnostics with "cancelled" in its message.
  EXPECT_NE(Hb().HeartbeatDiag().message.find("cancelled"), std::string::npos) << Hb().HeartbeatDiag().message;
}

// Sources are tried in order: a configured value, then the project's own file, then the system
// file.
TEST(MachineIdentityTest, FirstUsableSourceWins) {
  test::TempDir dir;
  MachineIdentityPaths paths{(dir / "etc-quelvano/machine-id").string(), (dir / "machine-id").string()};
  MachineIdentity id(paths);
  // A systemd identity (32 hex digits, no hyphens) is sent as it is.
  dir.Write("machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(id.Get(""), "0123456789abcdef0123456789abcdef");
  // A non-empty configured value wins over any file.
  EXPECT_EQ(id.Get("from-config"), "from-config");
  dir.Write("etc-quelvano/machine-id", "\t our-own-id \n\n");
  // The own file, once it holds a usable value, wins over the system file, trimmed of tabs, spaces
  // and newlines.
  EXPECT_EQ(id.Get(""), "our-own-id");
  dir.Write("etc-quelvano/machine-id", " \n");  // blank counts as missing
  EXPECT_EQ(id.Get(""), "0123456789abcdef0123456789abcdef");
}

// With neither file usable, a new UUID is made, written with a trailing newline into a freshly
// made folder, and logged.
TEST(MachineIdentityTest, ANewIdentityIsWrittenAndKept) {
  test::TempDir dir;
  MachineIdentityPaths paths{(dir / "etc-quelvano/machine-id").string(), (dir / "no-machine-id").string()};
  test::LogCapture logs;
  MachineIdentity id(paths);
  const std::string made = id.Get("");
  EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << made;
  EXPECT_EQ(test::ReadFile(paths.file), made + "\n");
  EXPECT_EQ(test::FileMode(paths.file), 0644u);
  EXPECT_EQ(test::FileMode(dir / "etc-quelvano"), 0755u);
  EXPECT_TRUE(logs.Has("heartbeat: generated new machine UUID uuid=" + made));
  // The next process reads it back.
  EXPECT_EQ(MachineIdentity(paths).Get(""), made);
  // Two calls give different UUIDs.
  EXPECT_NE(MachineIdentity::NewUUID(), MachineIdentity::NewUUID());
}

// The folder cannot be made because its parent is a file. Nothing is written, yet the same
// instance keeps returning the value it first made.
TEST(MachineIdentityTest, AnUnwritableFolderKeepsOneIdentityForTheProcess) {
  test::TempDir dir;
  dir.Write("not-a-dir", "x");  // the identity folder cannot be made below a file
  MachineIdentityPaths paths{(dir / "not-a-dir/quelvano/machine-id").string(), (dir / "none").string()};
  MachineIdentity id(paths);
  const std::string first = id.Get("");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(id.Get(""), first);
  EXPECT_FALSE(std::filesystem::exists(paths.file));
}

}  // namespace
}  // namespace qv
