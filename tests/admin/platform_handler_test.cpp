// The platform's SSH switch over loopback: the key check, the saved setting,
// the init-script commands through a recording runner, and the start-up step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/platform_handler.hpp"
#include "http/router.hpp"
#include "store/config.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_server.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using nlohmann::json;

// The license key the fixture's file starts with; the exact-key test swaps the in-memory key case
// by case.
constexpr const char* kKey = "LIC-7f3a-91bc";
// Script path handed to the handler; every expected runner line begins with it.
constexpr const char* kInit = "/etc/init.d/dropbear";

// Members are destroyed in reverse order, so server_ stops before handler_, runner_ and config_
// go, and dir_ outlives them all.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ =
        std::move(Config::LoadFile(dir_.Write("quelvano.json", R"({"cloud":{"licenseKey":"LIC-7f3a-91bc"}})")).value());
    // The recording runner takes the init-script commands, so nothing real is started or stopped.
    handler_ = std::make_unique<PlatformHandler>(*config_, kInit, runner_);
    handler_->Register(server_.router().Group("/api/platform"));
    ASSERT_OK(server_.Start());
  }
  // An absent key sends no X-Platform-Key header; an empty string sends the header with an empty
  // value, a separate case.
  test::HttpAnswer Call(const std::string& method, const std::optional<std::string>& key,
                        const std::string& body = "") {
    test::Headers h = {{"Content-Type", "application/json"}};
    if (key) h.emplace_back("X-Platform-Key", *key);
    return test::HttpRequest(server_.Port(), method, "/api/platform/ssh", h, body);
  }
  // Reads the file on disk, not the in-memory record, so it shows what was saved; a missing
  // machine object reads as {}.
  json SavedMachine() const { return json::parse(test::ReadFile(config_->path())).value("machine", json::object()); }

  test::TempDir dir_;
  std::unique_ptr<Config> config_;
  test::FakeRunner runner_;
  std::unique_ptr<PlatformHandler> handler_;
  test::LoopbackServer server_;
};

TEST_F(PlatformTest, OnlyTheExactKeyPasses) {
  struct Case {
    const char* name;
    std::string configured;
    std::optional<std::string> header;
  };
  // A prefix, an extra character and a change of case all fail to match; with no key configured,
  // even an empty header is refused.
  const Case cases[] = {
      {"no header", kKey, std::nullopt},
      {"empty header", kKey, ""},
      {"prefix", kKey, std::string(kKey).substr(0, 12)},
      {"one more character", kKey, std::string(kKey) + "0"},
      {"other case", kKey, "lic-7f3a-91bc"},
      {"no key configured, empty header", "", ""},
      {"no key configured, no header", "", std::nullopt},
  };
  // The key is swapped under the write lock, then GET and POST are both tried against it.
  for (const Case& c : cases) {
    {
      ConfigWriteLock l(*config_);
      config_->cloud.licenseKey = c.configured;
    }
    for (const char* method : {"GET", "POST"}) {
      const test::HttpAnswer a = Call(method, c.header, R"({"enabled":false})");
      EXPECT_EQ(a.status, 401) << c.name << " " << method;
      // Parsing with exceptions off turns a non-JSON body into a discarded value, so a bad body
      // fails the comparison instead of throwing.
      EXPECT_EQ(json::parse(a.body, nullptr, false), (json{{"error", "unauthorized"}})) << c.name;
    }
  }
  // Nothing ran and nothing was saved.
  EXPECT_TRUE(runner_.Lines().empty());
  EXPECT_FALSE(SavedMachine().contains("sshEnabled"));
  // A refused caller learns nothing about the body it sent.
  {
    ConfigWriteLock l(*config_);
    config_->cloud.licenseKey = kKey;
  }
  // A wrong key with a malformed body gets 401, not 400: the key is checked before the body is
  // read.
  EXPECT_EQ(Call("POST", "wrong", "{not json").status, 401);
}

TEST_F(PlatformTest, ToggleSavesThenSwitchesTheDaemon) {
  struct Case {
    bool enabled;
    std::vector<std::string> lines;
    const char* message;
  };
  const Case cases[] = {
      {false, {"/etc/init.d/dropbear disable", "/etc/init.d/dropbear stop"}, "SSH disabled"},
      {true, {"/etc/init.d/dropbear enable", "/etc/init.d/dropbear start"}, "SSH enabled"},
  };
  for (const Case& c : cases) {
    runner_.Clear();
    test::LogCapture logs;
    // Each toggle is checked in the answer, the runner's commands, the saved file, the in-memory
    // setting and a WARN log line.
    const test::HttpAnswer a = Call("POST", kKey, json{{"enabled", c.enabled}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::parse(a.body), (json{{"success", true}, {"sshEnabled", c.enabled}, {"message", c.message}}));
    // Disabling runs disable then stop; enabling runs enable then start.
    EXPECT_EQ(runner_.Lines(), c.lines);
    EXPECT_EQ(SavedMachine()["sshEnabled"], c.enabled);
    EXPECT_EQ(config_->IsSSHEnabled(), c.enabled);
    EXPECT_TRUE(logs.Has(std::string("WARN platform: ") + c.message + " by platform owner"));
  }
}

TEST_F(PlatformTest, ToggleFailures) {
  struct Case {
    const char* name;
    std::string body;
    const char* fail;  // command that fails, or nullptr
    int status;
    const char* error;
    std::optional<bool> saved;  // machine.sshEnabled in the file afterwards
  };
  // The three malformed bodies, one padded with 5000 bytes past the 4 KiB limit, are refused
  // before anything is saved. Both runner failures leave false in the file, so the save comes
  // before the daemon is switched; a failed stop answers 500, and a failed disable only logs a
  // warning and answers 200.
  const Case cases[] = {
      {"not json", "{", nullptr, 400, "invalid request body", std::nullopt},
      {"wrong type", R"({"enabled":"no"})", nullptr, 400, "invalid request body", std::nullopt},
      {"body over 4 KiB", R"({"enabled":false,"pad":")" + std::string(5000, 'x') + "\"}", nullptr, 400,
       "invalid request body", std::nullopt},
      {"stop fails", R"({"enabled":false})", "dropbear stop", 500, "failed to apply SSH state", false},
      {"only disable fails", R"({"enabled":false})", "dropbear disable", 200, nullptr, false},
  };
  for (const Case& c : cases) {
    test::FakeRunner runner;
    // Only the command containing c.fail fails; the others are recorded as usual.
    if (c.fail) runner.FailWhenContains(c.fail, "init script failed");
    // A fresh configuration file for each case.
    auto config = std::move(Config::LoadFile(dir_.Write("case.json", R"({"cloud":{"licenseKey":"k"}})")).value());
    // Each case gets its own handler and server over a freshly written file, so no case sees
    // another's saved setting.
    PlatformHandler h(*config, kInit, runner);
    test::LoopbackServer server;
    h.Register(server.router().Group("/api/platform"));
    ASSERT_OK(server.Start());
    test::LogCapture logs;
    const test::HttpAnswer a =
        test::HttpRequest(server.Port(), "POST", "/api/platform/ssh", {{"X-Platform-Key", "k"}}, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.error) {
      EXPECT_EQ(json::parse(a.body, nullptr, false), (json{{"error", c.error}})) << c.name;
    }
    const json machine = json::parse(test::ReadFile(config->path())).value("machine", json::object());
    EXPECT_EQ(machine.contains("sshEnabled"), c.saved.has_value()) << c.name;
    if (c.saved) {
      EXPECT_EQ(machine["sshEnabled"], *c.saved) << c.name;
    }
    if (c.fail && c.status == 200) {
      EXPECT_TRUE(logs.Has("WARN platform: dropbear disable failed")) << c.name;
    }
  }
}

TEST_F(PlatformTest, StatusReportsSettingAndProcessApart) {
  struct Case {
    std::optional<bool> setting;  // absent: not in the file
    bool daemon_found;
  };
  // The two cases with no setting come first: the fixture's config is shared, and a setting saved
  // by SetSSHEnabled is never removed.
  for (const Case& c : {Case{std::nullopt, true}, Case{std::nullopt, false}, Case{false, true}, Case{true, false}}) {
    if (c.setting) {
      ASSERT_OK(config_->SetSSHEnabled(*c.setting));
    }
    runner_.Clear();
    test::FakeRunner& r = runner_;
    if (!c.daemon_found) r.FailWhenContains("pgrep dropbear", "");
    const test::HttpAnswer a = Call("GET", kKey);
    ASSERT_EQ(a.status, 200);
    // An absent setting reports sshEnabled true, and sshRunning follows only whether pgrep
    // succeeded, whatever the setting.
    EXPECT_EQ(json::parse(a.body), (json{{"sshEnabled", c.setting.value_or(true)}, {"sshRunning", c.daemon_found}}));
    // A status request runs pgrep and never the init script.
    EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"pgrep dropbear"});
    // Later rules win: make pgrep succeed again for the next case.
    r.AddRule([](const test::RecordedCmd& cmd, Result<std::string>* reply) {
      if (cmd.name != "pgrep") return false;
      *reply = std::string("1234\n");
      return true;
    });
  }
}

TEST_F(PlatformTest, StartUpStopsTheDaemonOnlyWhenSwitchedOff) {
  struct Case {
    const char* file;
    bool stop_fails;
    std::vector<std::string> lines;
    const char* log;
  };
  const Case cases[] = {
      {"{}", false, {}, nullptr},
      {R"({"machine":{"sshEnabled":true}})", false, {}, nullptr},
      {R"({"machine":{"sshEnabled":false}})",
       false,
       {"/etc/init.d/dropbear disable", "/etc/init.d/dropbear stop"},
       "INFO platform: SSH disabled in config, stopping dropbear"},
      {R"({"machine":{"sshEnabled":false}})",
       true,
       {"/etc/init.d/dropbear disable", "/etc/init.d/dropbear stop"},
       "WARN platform: failed to stop dropbear at startup"},
  };
  for (const Case& c : cases) {
    // start.json is rewritten for each case, so each load sees only that case's content.
    auto config = std::move(Config::LoadFile(dir_.Write("start.json", c.file)).value());
    test::FakeRunner runner;
    if (c.stop_fails) runner.FailWhenContains("dropbear stop", "no such process");
    test::LogCapture logs;
    // "{}" and sshEnabled true leave the runner unused; only an explicit false runs disable then
    // stop, and a failing stop is logged as a warning.
    ApplySSHStateFromConfig(*config, kInit, runner);
    EXPECT_EQ(runner.Lines(), c.lines) << c.file;
    if (c.log) {
      EXPECT_TRUE(logs.Has(c.log)) << c.file;
    }
  }
}

}  // namespace
}  // namespace qv
