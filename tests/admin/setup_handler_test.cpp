// The first-boot wizard over loopback: a real server in front of the setup
// routes, a migrated SQLite file with the start-up seed, a configuration
// file in a temporary folder, the real templates of the source tree and a
// recording runner for the network script.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin/setup_handler.hpp"
#include "identity/identity.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_server.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using nlohmann::json;

const test::Headers kJSON = {{"Content-Type", "application/json"}};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file starts as "{}", so whatever the saved file later holds was put there by the
    // loader's defaults or by the wizard, never by the test.
    config_ = std::move(Config::LoadFile(dir_.Write("quelvano.json", "{}")).value());
    auto db = Database::Open((dir_ / "quelvano.db").string());
    ASSERT_OK(db.status());
    db_ = std::move(db).value();
    // Migration must come before the seed, because SeedDefaults writes settings rows and timer
    // rates into the tables that AddStoreTables creates.
    ASSERT_OK(Migrate(*db_, {AddStoreTables}));
    // Runs the start-up seed, so the handler meets the same settings rows and rates a freshly
    // started machine has. The tests then check which of these the wizard overwrites, switches off
    // or leaves alone.
    SeedDefaults(*db_, *config_);
    // The source tree's real templates; APageThatCannotBeRenderedAnswersPlainText calls Serve
    // again with an empty folder instead.
    Serve(QV_SOURCE_DIR);
  }
  // The handler over the templates of base_dir, behind a server of its own.
  void Serve(const std::filesystem::path& base_dir) {
    // The running server is dropped before handler_ is replaced. Its routes call into the handler,
    // so they must stop before the old handler is destroyed.
    server_.reset();
    SetupOptions o;
    // The fake runner only records this path and never runs it; tests compare runner_.Lines()
    // against it.
    o.network_script = "/opt/quelvano/scripts/network-setup.sh";
    o.runner = &runner_;
    handler_ = std::make_unique<SetupHandler>(*db_, *config_, base_dir, o);
    // Counts completion hooks. A failed or refused submission must leave the count at 0, and a
    // successful one must bring it to exactly 1.
    handler_->OnSetupComplete = [this] { ++hook_runs_; };
    server_ = std::make_unique<test::LoopbackServer>();
    handler_->Register(server_->router());
    ASSERT_OK(server_->Start());
  }
  test::HttpAnswer Post(const json& body) { return Post(body.dump()); }
  test::HttpAnswer Post(const std::string& body) {
    // Every submission goes to POST /setup with the JSON content type, whether or not the body
    // parses.
    return test::HttpRequest(server_->Port(), "POST", "/setup", kJSON, body);
  }
  test::HttpAnswer Page() { return test::HttpRequest(server_->Port(), "GET", "/setup"); }
  // Reads straight from the database the handler writes to. The read is taken with value(), so a
  // failing read is not turned into "".
  std::string Setting(const std::string& key) { return GetSetting(*db_, key).value(); }
  // Returns only the active rates, in display order, so index 0 must carry SortOrder 1, index 1
  // SortOrder 2, and so on.
  std::vector<TimerRate> ActiveRates() {
    auto c = db_->Acquire();
    return Find<TimerRate>(c, "is_active = 1 ORDER BY sort_order").value();
  }
  // Parses the file on disk rather than the in-memory Config, so a test sees exactly what the
  // handler persisted.
  json SavedFile() const { return json::parse(test::ReadFile(config_->path())); }

  test::TempDir dir_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<Database> db_;
  test::FakeRunner runner_;
  // Atomic because the hook may run on another thread; the success test polls it with WaitUntil
  // rather than reading it once.
  std::atomic<int> hook_runs_{0};
  std::unique_ptr<SetupHandler> handler_;  // outlives the server in front of it
  // Declared last, so it is destroyed first: requests stop before the handler, runner, database
  // and config they use go away.
  std::unique_ptr<test::LoopbackServer> server_;
};

std::string Error(const test::HttpAnswer& a) {
  // The third argument false turns parse errors into a discarded value instead of an exception. A
  // plain-text or garbled body therefore yields "" and fails the comparison cleanly.
  auto j = json::parse(a.body, nullptr, false);
  return j.is_object() ? j.value("error", "") : "";
}

// Each refused body must answer 400 with its exact sentence. After all of them, the password hash,
// the completion mark, the config file bytes, the runner and the hook must all be untouched.
TEST_F(SetupTest, RefusedSubmissionsNameTheFaultAndStoreNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The expected sentences also pin the order of the checks. Body types come first, then
  // interfaces (LAN before WAN), addresses, SSID and control characters, and the password last.
  // For example, {"lanIp":"x"} with no password gets the IP error, not the password error.
  const Case cases[] = {
      {"not json", "{\"adminPassword\":", "invalid request body"},
      {"wrong type", R"({"adminPassword":"pw","channel":"six"})", "invalid request body"},
      {"rates not a list", R"({"adminPassword":"pw","defaultRates":{"amountPesos":1}})", "invalid request body"},
      {"vlan interface", R"({"adminPassword":"pw","lanInterface":"eth0.10"})",
       "LAN interface: invalid interface name \"eth0.10\" (must be alphanumeric/dash/underscore, max 15 chars)"},
      {"long interface", R"({"adminPassword":"pw","wanInterface":"abcdefghijklmnop"})",
       "WAN interface: invalid interface name \"abcdefghijklmnop\" (must be alphanumeric/dash/underscore, max 15 "
       "chars)"},
      {"quoted value", R"({"adminPassword":"pw","lanInterface":"a\"b\n"})",
       "LAN interface: invalid interface name \"a\\\"b\\n\" (must be alphanumeric/dash/underscore, max 15 chars)"},
      {"LAN checked before WAN", R"({"adminPassword":"pw","wanInterface":"x y","lanInterface":"a;b"})",
       "LAN interface: invalid interface name \"a;b\" (must be alphanumeric/dash/underscore, max 15 chars)"},
      {"lan ip", R"({"adminPassword":"pw","lanIp":"10.0.0.256"})", "LAN IP: invalid IP address \"10.0.0.256\""},
      {"wan ip with prefix", R"({"adminPassword":"pw","wanIp":"10.1.1.2/24"})",
       "WAN IP: invalid IP address \"10.1.1.2/24\""},
      {"gateway", R"({"adminPassword":"pw","wanGateway":"gw.local"})", "WAN gateway: invalid IP address \"gw.local\""},
      {"ssid too long", R"({"adminPassword":"pw","ssid":")" + std::string(33, 'a') + "\"}",
       "SSID must be at most 32 characters"},
      {"ssid accented", R"({"adminPassword":"pw","ssid":"Café"})",
       "SSID contains non-printable or non-ASCII character"},
      {"ssid control", R"({"adminPassword":"pw","ssid":"a\tb"})", "SSID contains non-printable or non-ASCII character"},
      {"line break for the network script", R"({"adminPassword":"pw","wanDns":"8.8.8.8\nup rm -rf /"})",
       "WAN DNS must not contain control characters"},
      {"control character in the hotspot password", R"({"adminPassword":"pw","hotspotPassword":"a\u0000b"})",
       "hotspot password must not contain control characters"},
      {"control character in the machine name", R"({"adminPassword":"pw","machineName":"Shop\r1"})",
       "machine name must not contain control characters"},
      {"validators before the password", R"({"lanIp":"x"})", "LAN IP: invalid IP address \"x\""},
      {"no password", R"({"machineName":"Shop 1"})", "admin password is required"},
      {"empty password", R"({"adminPassword":""})", "admin password is required"},
      {"short password", R"({"adminPassword":"seven77"})", "The new password must be at least 8 characters long."},
      {"password bcrypt would cut", R"({"adminPassword":")" + std::string(73, 'p') + "\"}",
       "admin password must be at most 72 bytes"},
  };
  // Snapshot of the file's bytes, compared after the loop so that no refused submission rewrote
  // it, even with identical content.
  const std::string file_before = test::ReadFile(config_->path());
  for (const Case& c : cases) {
    const test::HttpAnswer a = Post(c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(Error(a), c.error) << c.name;
  }
  EXPECT_EQ(Setting("admin_password_hash"), "");
  // Checked as not "true" rather than as a fixed value, so the test holds whatever value the seed
  // left in the mark.
  EXPECT_NE(Setting("first_boot_complete"), "true");
  EXPECT_EQ(test::ReadFile(config_->path()), file_before);
  EXPECT_TRUE(runner_.Lines().empty());
  EXPECT_EQ(hook_runs_.load(), 0);
}

TEST_F(SetupTest, ASubmissionSetsTheMachineUpOnce) {
  // The rows seeded at the first start hold the name the machine had then.
  const std::string seeded_name = Setting("machineName");
  // Guard: if the seed already used "Shop 1", the later machineName check would pass without the
  // wizard doing anything.
  ASSERT_NE(seeded_name, "Shop 1");
  // Covers every wizard field. The channel is sent as a number, and the second rate is fractional
  // (5.5) so stored amounts must keep their decimals.
  const json body = {
      {"adminPassword", "s3cret pass"},
      {"machineName", "Shop 1"},
      {"location", "Cebu"},
      {"timezone", "Asia/Manila"},
      {"networkMode", "router"},
      {"wanInterface", "eth0"},
      {"wanType", "static"},
      {"wanIp", "192.0.2.10"},
      {"wanGateway", "192.0.2.1"},
      {"wanDns", "1.1.1.1"},
      {"lanInterface", "br-lan"},
      {"lanIp", "10.0.0.1"},
      {"lanNetmask", "255.255.255.0"},
      {"ssid", "Piso WiFi Shop 1"},  // spaces are allowed
      {"hotspotPassword", "wifi-pass"},
      {"channel", 6},
      {"defaultRates", {{{"amountPesos", 1}, {"durationMins", 12}}, {{"amountPesos", 5.5}, {"durationMins", 70}}}}};
  // Capture starts before the request so the completion log line written while it is handled is
  // recorded.
  test::LogCapture logs;
  const test::HttpAnswer a = Post(body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body), (json{{"success", true}, {"redirect", "/admin"}}));

  EXPECT_TRUE(ComparePassword(Setting("admin_password_hash"), "s3cret pass"));
  // A near miss must fail, showing the stored value is a real hash check and not a prefix match.
  EXPECT_FALSE(ComparePassword(Setting("admin_password_hash"), "s3cret pas"));
  EXPECT_EQ(Setting("first_boot_complete"), "true");
  {
    auto c = db_->Acquire();
    std::string category;
    // Read with raw SQL because GetSetting returns only the value, and the row must also be filed
    // under the "auth" category.
    ASSERT_OK(c.Query("SELECT category FROM settings WHERE key = 'admin_password_hash'", {},
                      [&](const Row& r) { category = r.Text(0); }));
    EXPECT_EQ(category, "auth");
  }
  const json saved = SavedFile();
  EXPECT_EQ(saved["machine"]["name"], "Shop 1");
  EXPECT_EQ(saved["machine"]["timezone"], "Asia/Manila");
  EXPECT_EQ(saved["network"]["mode"], "router");
  EXPECT_EQ(saved["network"]["wan"]["type"], "static");
  EXPECT_EQ(saved["network"]["wan"]["gateway"], "192.0.2.1");
  EXPECT_EQ(saved["network"]["lan"]["interface"], "br-lan");
  EXPECT_EQ(saved["network"]["hotspot"]["ssid"], "Piso WiFi Shop 1");
  EXPECT_EQ(saved["network"]["hotspot"]["channel"], 6);
  // The settings rows name the machine as the wizard left it (the printed
  // voucher cards read the name there).
  EXPECT_EQ(Setting("machineName"), "Shop 1");
  EXPECT_EQ(Setting("timezone"), "Asia/Manila");

  // Exactly the operator's two rates are active, in their order; the seed's
  // rates stay in the table, switched off.
  const auto rates = ActiveRates();
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[0].AmountPesos, 1);
  EXPECT_EQ(rates[0].DurationMins, 12);
  EXPECT_EQ(rates[0].SortOrder, 1);
  EXPECT_EQ(rates[1].AmountPesos, 5.5);
  EXPECT_EQ(rates[1].DurationMins, 70);
  EXPECT_EQ(rates[1].SortOrder, 2);
  // The body gave no rate type, so "time" is what the handler stores when none is given.
  EXPECT_EQ(rates[1].RateType, "time");
  {
    auto c = db_->Acquire();
    // Any inactive row shows the seed's rates were switched off rather than deleted.
    EXPECT_GT(Count<TimerRate>(c, "is_active = 0").value(), 0);
  }
  // The script ran exactly once, as the bare path with no arguments.
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"/opt/quelvano/scripts/network-setup.sh"});
  // The hook may fire after the reply is sent, so this polls instead of reading the counter once.
  EXPECT_TRUE(test::WaitUntil([&] { return hook_runs_.load() == 1; }));
  // rates=2 counts the operator's rates, not the seeded ones still in the table.
  EXPECT_TRUE(logs.Has("setup: initial configuration complete machine=\"Shop 1\" mode=router rates=2"));

  // Set up: the page sends to the login, a second submission is refused.
  const test::HttpAnswer page = Page();
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.Header("Location"), "/admin/login");
  // A takeover attempt: the 403 must come with the first password still stored, checked below.
  const test::HttpAnswer again = Post(json{{"adminPassword", "taken over"}});
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(Error(again), "setup already completed");
  EXPECT_TRUE(ComparePassword(Setting("admin_password_hash"), "s3cret pass"));
}

// The configuration file cannot be written: 500 with a sentence, nothing
// stored (record, file, password, rates, the completion mark), nothing run,
// and the wizard can be sent again once the file can be written.
TEST_F(SetupTest, ASubmissionThatCannotBeSavedChangesNothing) {
  const json body = {{"adminPassword", "s3cret pass"},
                     {"machineName", "Shop 1"},
                     {"networkMode", "router"},
                     {"defaultRates", {{{"amountPesos", 1}, {"durationMins", 12}}}}};
  const std::string file_before = test::ReadFile(config_->path());
  const size_t rates_before = ActiveRates().size();
  // A non-empty directory at "<config>.tmp" makes opening the temporary file fail. The expected
  // error names "write temp config: open" as the point of failure.
  std::filesystem::create_directories(config_->path() + ".tmp/x");
  const test::HttpAnswer a = Post(body);
  EXPECT_EQ(a.status, 500);
  // rfind(prefix, 0) == 0 is a starts-with test; the rest of the message carries the system's own
  // error text.
  EXPECT_EQ(Error(a).rfind("The setup could not be saved (write temp config: open ", 0), 0u) << Error(a);
  EXPECT_NE(Error(a).find("nothing was changed"), std::string::npos) << Error(a);
  {
    // The in-memory Config is checked under the read lock: a failed save must not leave memory
    // changed either.
    ConfigReadLock l(*config_);
    EXPECT_NE(config_->machine.name, "Shop 1");
    EXPECT_NE(config_->network.mode, "router");
  }
  EXPECT_EQ(test::ReadFile(config_->path()), file_before);
  EXPECT_EQ(Setting("admin_password_hash"), "");
  EXPECT_NE(Setting("first_boot_complete"), "true");
  EXPECT_EQ(ActiveRates().size(), rates_before);
  EXPECT_TRUE(runner_.Lines().empty());
  EXPECT_EQ(hook_runs_.load(), 0);

  // With the blocker removed, the identical body succeeds, proving the failure left the wizard
  // open.
  std::filesystem::remove_all(config_->path() + ".tmp");
  ASSERT_EQ(Post(body).status, 200);
  EXPECT_EQ(SavedFile()["machine"]["name"], "Shop 1");
  EXPECT_TRUE(ComparePassword(Setting("admin_password_hash"), "s3cret pass"));
}

TEST_F(SetupTest, WithoutRatesTheDefaultFourAreStoredAndAFailingScriptOnlyWarns) {
  // Every command containing "network-setup.sh" fails with that text, as if the script were
  // absent.
  runner_.FailWhenContains("network-setup.sh", "No such file or directory");
  test::LogCapture logs;
  // An empty rates list counts as none given, so the four default rates are stored.
  const test::HttpAnswer a = Post(json{{"adminPassword", "pw-long-enough"}, {"defaultRates", json::array()}});
  ASSERT_EQ(a.status, 200) << a.body;
  const auto rates = ActiveRates();
  ASSERT_EQ(rates.size(), 4u);
  // The defaults as (pesos, minutes) pairs, expected in this order with SortOrder 1 to 4.
  const std::pair<double, int32_t> want[] = {{1, 10}, {5, 60}, {10, 130}, {20, 300}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rates[i].AmountPesos, want[i].first) << i;
    EXPECT_EQ(rates[i].DurationMins, want[i].second) << i;
    EXPECT_EQ(rates[i].SortOrder, static_cast<int32_t>(i + 1)) << i;
  }
  // The script failure is only logged as a warning; the reply stays 200 and setup still completes.
  EXPECT_TRUE(logs.Has("WARN setup: network-setup.sh failed (may not exist yet)"));
  EXPECT_EQ(Setting("first_boot_complete"), "true");
}

TEST_F(SetupTest, TwoSubmissionsAtOnceOneWins) {
  constexpr int kClients = 4;
  std::vector<test::HttpAnswer> answers(kClients);
  std::vector<std::thread> clients;
  std::atomic<int> ready{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // A start barrier: each thread counts itself, then spins until all four are ready, so the
      // POSTs go out as close together as the scheduler allows.
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      // Each client sends its own password so the stored hash identifies the winner.
      answers[static_cast<size_t>(i)] = Post(json{{"adminPassword", "password-" + std::to_string(i)}});
    });
  }
  for (auto& t : clients) t.join();
  int won = -1, refused = 0;
  for (int i = 0; i < kClients; ++i) {
    const auto& a = answers[static_cast<size_t>(i)];
    if (a.status == 200) {
      EXPECT_EQ(won, -1) << "two submissions succeeded";
      won = i;
    } else {
      EXPECT_EQ(a.status, 403) << a.body;
      EXPECT_EQ(Error(a), "setup already completed");
      ++refused;
    }
  }
  ASSERT_NE(won, -1);
  // With four clients, exactly three must be refused with 403; a 200 seen twice fails at the check
  // above.
  EXPECT_EQ(refused, kClients - 1);
  // The password is the winner's, and only one set of rates was stored.
  EXPECT_TRUE(ComparePassword(Setting("admin_password_hash"), "password-" + std::to_string(won)));
  // Four is the default set stored once by the winner.
  EXPECT_EQ(ActiveRates().size(), 4u);
  // The network script ran for the winner alone.
  EXPECT_EQ(runner_.Lines().size(), 1u);
}

// The wizard's machine name becomes the portal's heading where the portal
// still has the shipped title or none; a name the operator gave it stays.
TEST_F(SetupTest, TheMachineNameNamesThePortalUnlessItHasANameOfItsOwn) {
  struct Case {
    const char* title;  // the portal's title before the wizard
    const char* machine;
    const char* want;
  } cases[] = {{"", "Aling Nena Store", "Aling Nena Store"},
               {"Piso WiFi", "Aling Nena Store", "Aling Nena Store"},
               {"Nena's Net", "Aling Nena Store", "Nena's Net"},
               {"Piso WiFi", "", "Piso WiFi"}};
  for (const Case& c : cases) {
    // Labels each failure with the title and name of the case.
    SCOPED_TRACE(std::string(c.title) + " / " + c.machine);
    {
      // The title is changed under the write lock, as the handler reads the shared Config while
      // answering.
      ConfigWriteLock l(*config_);
      config_->portal.title = c.title;
    }
    // Resetting the mark reopens the wizard, so all four cases run against one fixture in turn.
    ASSERT_OK(SetSetting(*db_, "first_boot_complete", "false", "system"));
    json body = {{"adminPassword", "pw-long-enough"}};
    // An empty machine name is left out of the body entirely; the last case then expects "Piso
    // WiFi" to stay as the title.
    if (*c.machine) body["machineName"] = c.machine;
    const test::HttpAnswer a = Post(body);
    ASSERT_EQ(a.status, 200) << a.body;
    // value("title", "") reads a missing title as "", matching the empty-title case.
    EXPECT_EQ(SavedFile()["portal"].value("title", ""), c.want);
  }
}

TEST_F(SetupTest, TheCompletionMarkReadsAsABoolean) {
  struct Case {
    const char* value;
    bool set_up;
  };
  // "1", "TRUE", "t" and "True" must count as set up; "yes", "", "false" and "0" must not.
  for (const Case& c : {Case{"yes", false}, Case{"", false}, Case{"false", false}, Case{"0", false}, Case{"1", true},
                        Case{"TRUE", true}, Case{"t", true}, Case{"True", true}}) {
    ASSERT_OK(SetSetting(*db_, "first_boot_complete", c.value, "system"));
    EXPECT_EQ(IsFirstBoot(*db_), !c.set_up) << c.value;
    // A finished setup sends the page away with 302; still at first boot, the page is served with
    // 200.
    EXPECT_EQ(Page().status, c.set_up ? 302 : 200) << c.value;
  }
}

TEST_F(SetupTest, AnUnreadableMarkNeverOpensTheSubmission) {
  // The settings table out of reach: the read fails.
  ASSERT_OK(db_->Exec("ALTER TABLE settings RENAME TO settings_away").status());
  test::LogCapture logs;
  // A failed read must refuse with 500 rather than be taken as first boot and accept a password.
  const test::HttpAnswer a = Post(json{{"adminPassword", "intruder"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(Error(a), "failed to read setup state");
  EXPECT_TRUE(logs.Has("ERROR setup: failed to read first_boot_complete"));
  EXPECT_TRUE(runner_.Lines().empty());
  // The page itself still shows: it changes nothing.
  EXPECT_EQ(Page().status, 200);
  // The table is restored first, so the Setting read below can reach the row.
  ASSERT_OK(db_->Exec("ALTER TABLE settings_away RENAME TO settings").status());
  EXPECT_EQ(Setting("admin_password_hash"), "");
}

TEST_F(SetupTest, ThePageShowsTheSettingsButNoSecret) {
  {
    ConfigWriteLock l(*config_);
    // Angle brackets check that the page escapes the machine name as HTML.
    config_->machine.name = "Shop <1>";
    config_->network.wan.pppoePass = "isp-password-123";
    config_->network.hotspot.password = "hotspot-password-456";
    config_->network.hotspot.ssid = "Piso WiFi";
    config_->cloud.licenseKey = "LICENSE-789";
  }
  const test::HttpAnswer a = Page();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(a.body.find("Piso WiFi"), std::string::npos);
  EXPECT_NE(a.body.find("Shop &lt;1&gt;"), std::string::npos);  // escaped
  EXPECT_EQ(a.body.find("Shop <1>"), std::string::npos);
  for (const char* secret : {"isp-password-123", "hotspot-password-456", "LICENSE-789"})
    EXPECT_EQ(a.body.find(secret), std::string::npos) << secret;
  // PageData is the template's input. The secret fields are absent from it altogether, not merely
  // left out of the HTML.
  const json data = handler_->PageData();
  EXPECT_EQ(data["PortalName"], "Quelvano Setup");
  EXPECT_FALSE(data["Config"].contains("cloud"));
  EXPECT_FALSE(data["Config"]["network"]["wan"].contains("pppoePass"));
  EXPECT_FALSE(data["Config"]["network"]["hotspot"].contains("password"));
}

TEST_F(SetupTest, APageThatCannotBeRenderedAnswersPlainText) {
  test::TempDir empty;
  test::LogCapture logs;
  // Serve replaces the handler, which logs the template warning when it is built over a folder
  // with no templates.
  Serve(empty.path());
  EXPECT_TRUE(logs.Has("WARN setup: failed to load base template"));
  const test::HttpAnswer a = Page();
  EXPECT_EQ(a.status, 500);
  // A prefix test: the failed page answers in plain text, starting with "Internal server error".
  EXPECT_EQ(a.body.rfind("Internal server error", 0), 0u) << a.body;
  // The submission does not need the page.
  EXPECT_EQ(Post(json{{"adminPassword", "pw-long-enough"}}).status, 200);
}

}  // namespace
}  // namespace qv
