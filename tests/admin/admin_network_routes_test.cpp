// The network, settings, walled-garden, site-block, port-priority and DMZ
// routes through the real server on loopback, behind the real admin token
// check, over a real configuration file and SQLite database; the firewall,
// shaping, network script and game-priority chain run their real code over
// recording command runners, and the resolver is a table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin/admin_routes_server.hpp"
#include "admin/tables.hpp"
#include "network/bandwidth_manager.hpp"
#include "network/firewall_manager.hpp"
#include "network/network_manager.hpp"
#include "network/port_priority.hpp"
#include "store/config.hpp"
#include "store/records.hpp"
#include "support/fake_runner.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_client.hpp"
#include "support/refused_write.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"

namespace qv {
namespace {

using nlohmann::json;
using test::FakeRunner;

// Never run: the network tests only compare it with what net_run_ records.
constexpr const char* kScript = "/opt/quelvano/scripts/network-setup.sh";

// Matches a fragment anywhere in any recorded line, so a needle may be part of a longer command.
bool HasLine(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// The configuration is saved to disk with anti-hotspot on, "Old SSID" and set rates, and each
// manager gets its own recording runner, so a test checks the commands of one subsystem at a time.
// The resolver reads dns_, counts its calls and can be held at lookup_gate_; the second callback
// records each address whose connections are to end.
class AdminNetworkRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = test::ConfigInFile(w_.dir);
    ASSERT_NE(config_, nullptr);
    {
      ConfigWriteLock l(*config_);
      config_->network.antiHotspot = true;
      config_->network.hotspot.ssid = "Old SSID";
      config_->bandwidth.globalDownKbps = 50000;
      config_->bandwidth.defaultDownKbps = 5000;
      config_->bandwidth.defaultUpKbps = 1000;
      // Saved so that ConfigOnDisk has a baseline: tests compare the file's text before and after
      // a request.
      ASSERT_OK(config_->SaveLocked());
    }
    NetworkPaths np;
    np.lease_files = {w_.dir.str() + "/leases"};
    np.hostapd_conf = w_.dir.str() + "/hostapd.conf";
    np.setup_script = kScript;
    network_ = std::make_unique<NetworkManager>(*config_, np, net_run_);
    firewall_ = std::make_unique<FirewallManager>("br-lan", "wan0", "10.0.0.1", fw_run_);
    bandwidth_ = std::make_unique<BandwidthManager>("br-lan", ShapingRates{50000, 0, 5000, 1000}, bw_run_);
    chain_ = std::make_unique<PortPriorityChain>(pp_run_);
    base_ = std::make_unique<AdminBase>(AdminBase{
        w_.db(), *w_.sessions, *network_, *firewall_, bandwidth_.get(), *config_, nullptr, nullptr, nullptr, {}});
    server_ = std::make_unique<test::AdminRoutesServer>(
        *base_, *chain_,
        [this](const std::string& host) -> Result<std::vector<std::string>> {
          // Counted before any wait, so the refusal test can prove no look-up was ever started.
          ++lookups_;
          // While hold_lookups_ is set, each look-up blocks until the gate is opened.
          if (hold_lookups_) lookup_gate_.Wait();
          auto it = dns_.find(host);
          if (it == dns_.end()) return Status::Error("resolve " + host + ": Name or service not known");
          return it->second;
        },
        [this](const std::string& ip) {
          // The domain-list test expects only site-block additions with an IPv4 address here.
          ended_.push_back(ip);
          return Status();
        });
    // Started last, once everything its callbacks read exists.
    ASSERT_OK(server_->Start());
  }
  void TearDown() override {
    if (server_) {
      EXPECT_OK(server_->Shutdown());
    }
  }

  using Answer = test::AdminRoutesServer::Answer;
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return server_->Call(method, path, body);
  }
  // "" for a success, which the case tables use as the expected error.
  static std::string Err(const Answer& a) { return a.Error(); }
  // The whole file as text, so a refused change can be checked byte for byte.
  std::string ConfigOnDisk() {
    std::ifstream in(w_.dir.str() + "/config.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::ServiceStack w_{test::WithTables({AddAdminTables})};
  std::unique_ptr<Config> config_;
  FakeRunner net_run_, fw_run_, bw_run_, pp_run_;
  std::unique_ptr<NetworkManager> network_;
  std::unique_ptr<FirewallManager> firewall_;
  std::unique_ptr<BandwidthManager> bandwidth_;
  std::unique_ptr<PortPriorityChain> chain_;
  std::unique_ptr<AdminBase> base_;
  std::map<std::string, std::vector<std::string>> dns_;
  // Atomic because server threads add to it while the test thread reads it.
  std::atomic<int> lookups_{0};
  std::vector<std::string> ended_;
  std::atomic<bool> hold_lookups_{false};
  test::Gate lookup_gate_;  // outlives the server's threads
  std::unique_ptr<test::AdminRoutesServer> server_;
};

// ---- network ----------------------------------------------------------------

TEST_F(AdminNetworkRoutes, NetworkReadShowsTheSectionAndStatus) {
  auto a = Call("GET", "/api/admin/network");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["config"]["hotspot"]["ssid"], "Old SSID");
  EXPECT_EQ(a.body["config"]["antiHotspot"], true);
  EXPECT_TRUE(a.body["status"].is_object());

  // No lease file: the count stays 0 for those who read it and says it failed.
  EXPECT_EQ(a.body["status"]["clientCount"], 0);
  // value() with "" as default, so a missing key fails the prefix check below and prints "";
  // rfind(..., 0) == 0 is a prefix test.
  const std::string why = a.body["status"].value("clientCountError", "");
  EXPECT_EQ(why.rfind("The connected clients could not be counted (read dhcp leases: ", 0), 0u) << why;
  // Two lease lines; the count of 2 follows them.
  std::ofstream(w_.dir.str() + "/leases") << "1 aa 10.0.0.5 a *\n2 bb 10.0.0.6 b *\n";
  auto b = Call("GET", "/api/admin/network");
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(b.body["status"]["clientCount"], 2);
  EXPECT_FALSE(b.body["status"].contains("clientCountError"));
}

TEST_F(AdminNetworkRoutes, NetworkApplySavesRunsTheScriptAndKeepsAntiHotspot) {
  const json body = {{"mode", "router"},
                     {"wan",
                      {{"interface", "eth0"},
                       {"type", "static"},
                       {"ip", "192.0.2.10"},
                       {"netmask", "255.255.255.0"},
                       {"gateway", "192.0.2.1"},
                       {"dns", "1.1.1.1, 8.8.8.8"},
                       {"vlan", 0}}},
                     {"lan",
                      {{"interface", "br-lan"},
                       {"ip", "10.0.0.1"},
                       {"netmask", "255.255.255.0"},
                       {"dhcpStart", "10.0.0.10"},
                       {"dhcpEnd", "10.0.0.250"}}}};
  auto a = Call("POST", "/api/admin/network/apply", body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  // success is the string "true", not a JSON boolean.
  EXPECT_EQ(a.body, (json{{"success", "true"}}));
  // Exactly one command: the script, with no arguments.
  EXPECT_EQ(net_run_.Lines(), std::vector<std::string>{kScript});
  auto saved = Config::LoadFile(w_.dir.str() + "/config.json");
  ASSERT_OK(saved.status());
  EXPECT_EQ((*saved)->network.wan.gateway, "192.0.2.1");
  EXPECT_EQ((*saved)->network.mode, "router");
  // The body has no antiHotspot, yet the stored value stays true.
  EXPECT_EQ((*saved)->network.antiHotspot, std::optional<bool>(true));
  // "hotspot" left out: an empty section.
  EXPECT_EQ((*saved)->network.hotspot.ssid, "");
}

TEST_F(AdminNetworkRoutes, NetworkApplyRefusalsChangeAndRunNothing) {
  const std::string before = ConfigOnDisk();
  struct Case {
    std::string body, error;
  };
  // A wrong JSON type fails the whole body; type is matched case by case ("PPPOE" is refused);
  // interface names allow no dot and at most 15 characters (16 letters fail); the VLAN stops at
  // 4094; the SSID at 32 characters; a newline ends neither the DNS list nor the PPPoE password.
  const Case cases[] = {
      {"{", "invalid request body"},
      {R"({"wan":{"vlan":"7"}})", "invalid request body"},
      {R"({"wan":{"type":"PPPOE"}})", "invalid WAN type: must be dhcp, static, or pppoe"},
      {R"({"wan":{"interface":"eth0.100"}})",
       "WAN interface: invalid interface name \"eth0.100\" (must be alphanumeric/dash/underscore, max 15 chars)"},
      {R"({"lan":{"interface":"abcdefghijklmnop"}})",
       "LAN interface: invalid interface name \"abcdefghijklmnop\" (must be alphanumeric/dash/underscore, max 15 "
       "chars)"},
      {R"({"wan":{"vlan":4095}})", "VLAN must be 0-4094"},
      {R"({"hotspot":{"ssid":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})", "SSID must be at most 32 characters"},
      {R"({"wan":{"dns":"1.1.1.1\nnameserver 6.6.6.6"}})",
       "WAN DNS: invalid IP address \"1.1.1.1\\nnameserver 6.6.6.6\""},
      {R"({"wan":{"type":"pppoe","pppoeUser":"u","pppoePass":"p\nx"}})",
       "PPPoE password must not contain control characters"},
  };
  for (const Case& c : cases) {
    auto a = Call("POST", "/api/admin/network/apply", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(Err(a), c.error) << c.body;
  }
  // Refused before anything: the script never ran and the file is unchanged.
  EXPECT_TRUE(net_run_.Lines().empty());
  EXPECT_EQ(ConfigOnDisk(), before);
}

TEST_F(AdminNetworkRoutes, NetworkApplyScriptFailureKeepsTheSavedConfig) {
  // Every command containing the script path now fails with that text.
  net_run_.FailWhenContains(kScript, "hostapd: unknown channel");
  auto a = Call("POST", "/api/admin/network/apply", R"({"mode":"bridge","hotspot":{"ssid":"New"}})");
  EXPECT_EQ(a.status, 500);
  // The answer keeps the script's own text out of the sentence.
  EXPECT_EQ(Err(a), "failed to apply network config");
  // The configuration was saved before the script ran, so the failed apply still left "New" on
  // disk.
  EXPECT_NE(ConfigOnDisk().find("\"New\""), std::string::npos);
}

// ---- settings ---------------------------------------------------------------

TEST_F(AdminNetworkRoutes, SettingsReadTypesOverlayAndHiddenSecrets) {
  // Two auth rows must stay hidden from the read and one need not; free_time_minutes shows how a
  // plain row comes back.
  ASSERT_OK(SetSetting(w_.db(), "admin_password_hash", "$2b$10$abc", "auth"));
  ASSERT_OK(SetSetting(w_.db(), "password_reset_token", "tok", "auth"));
  ASSERT_OK(SetSetting(w_.db(), "password_reset_expires", "2026-01-01", "auth"));
  ASSERT_OK(SetSetting(w_.db(), "free_time_minutes", "5", "general"));
  auto a = Call("GET", "/api/admin/settings");
  ASSERT_EQ(a.status, 200);
  // Config-backed keys come as the record's typed values (a number here); stored rows as their
  // text.
  EXPECT_EQ(a.body["global_down_kbps"], 50000);
  EXPECT_EQ(a.body["ssid"], "Old SSID");
  EXPECT_EQ(a.body["anti_hotspot"], true);
  EXPECT_EQ(a.body["free_time_minutes"], "5");
  for (const char* hidden : {"admin_password_hash", "password_reset_token"}) {
    EXPECT_FALSE(a.body.contains(hidden)) << hidden;
  }
  EXPECT_EQ(a.body["password_reset_expires"], "2026-01-01");  // not a secret
}

TEST_F(AdminNetworkRoutes, SettingsUpdateEffects) {
  // A shaped client gives the change a running class to reshape; the Clear leaves only the PUT's
  // commands.
  ASSERT_OK(bandwidth_->AddClientShaping("AA:BB:CC:DD:EE:01", "10.0.0.5", 0, 0));
  bw_run_.Clear();
  // Mapped keys change the record, the anti-hotspot rule and the shaping; admin_password_hash and
  // first_boot_complete are taken without error but, as the last check shows, never stored.
  const json body = {{"portal_name", "Juan's WiFi"},     {"billing_mode", "data"},   {"wifi_channel", "11"},
                     {"default_user_down_kbps", "8000"}, {"anti_hotspot", "0"},      {"admin_password_hash", "x"},
                     {"first_boot_complete", "false"},   {"free_time_minutes", "15"}};
  auto a = Call("PUT", "/api/admin/settings", body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  {
    ConfigReadLock l(*config_);
    EXPECT_EQ(config_->portal.title, "Juan's WiFi");
    EXPECT_EQ(config_->portal.billingMode, "data");
    EXPECT_EQ(config_->network.hotspot.channel, 11);
    EXPECT_EQ(config_->bandwidth.defaultDownKbps, 8000);
    EXPECT_EQ(config_->network.antiHotspot, std::optional<bool>(false));  // "0" as "false"
  }
  EXPECT_NE(ConfigOnDisk().find("Juan's WiFi"), std::string::npos);
  // The anti-hotspot rule was switched off at once.
  EXPECT_FALSE(firewall_->AntiHotspot());
  // Listing the forward chain is among the firewall commands the switch ran.
  EXPECT_TRUE(HasLine(fw_run_.Lines(), "list chain inet quelvano forward"));
  // The running client follows the new default rate.
  EXPECT_TRUE(HasLine(bw_run_.Lines(), "tc class change dev br-lan parent 1:1 classid 1:10 htb rate 8000kbit"));
  // Rows for every key but the protected ones; the stored text reads back.
  auto g = Call("GET", "/api/admin/settings");
  // Once stored, a key reads back as its row's text: "8000" here, a string.
  EXPECT_EQ(g.body["billing_mode"], "data");
  EXPECT_EQ(g.body["free_time_minutes"], "15");
  EXPECT_EQ(g.body["default_user_down_kbps"], "8000");
  EXPECT_EQ(w_.Scalar("SELECT COUNT(*) FROM settings WHERE key IN ('admin_password_hash','first_boot_complete')"), "0");
}

// The configuration file cannot be written: 500 with a sentence, and the
// running program keeps what is on disk (record, rows, anti-hotspot rule).
TEST_F(AdminNetworkRoutes, SettingsUpdateThatCannotBeSavedChangesNothing) {
  const std::string stored = ConfigOnDisk();
  // A non-empty directory where the temporary file goes makes its open fail, the "write temp
  // config: open" of the sentence.
  std::filesystem::create_directories(config_->path() + ".tmp/x");
  auto a = Call("PUT", "/api/admin/settings", R"({"portal_name":"Never","anti_hotspot":"false"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(Err(a).rfind("The settings could not be saved (write temp config: open ", 0), 0u) << Err(a);
  EXPECT_NE(Err(a).find("nothing was changed"), std::string::npos) << Err(a);
  {
    ConfigReadLock l(*config_);
    EXPECT_NE(config_->portal.title, "Never");
    EXPECT_EQ(config_->network.antiHotspot, std::optional<bool>(true));
  }
  EXPECT_TRUE(firewall_->AntiHotspot()) << "the rule follows the stored value";
  EXPECT_EQ(ConfigOnDisk(), stored);
  // No row was stored either: the database write did not go ahead of the file.
  EXPECT_EQ(w_.Scalar("SELECT COUNT(*) FROM settings WHERE key = 'portal_name'"), "0");
  // With the path free again the next save must succeed, showing the failure came from the blocked
  // path only.
  std::filesystem::remove_all(config_->path() + ".tmp");
  EXPECT_EQ(Call("PUT", "/api/admin/settings", R"({"portal_name":"Now"})").status, 200);
  EXPECT_NE(ConfigOnDisk().find("Now"), std::string::npos);
}

// The settings rows cannot be stored (a full data disk): 500 with a
// sentence, and neither the file the portal reads nor the record nor any row
// changed; with room again the same save goes through, file and rows alike.
TEST_F(AdminNetworkRoutes, SettingsUpdateWhoseRowsCannotBeStoredChangesNothing) {
  const std::string stored = ConfigOnDisk();
  // The trigger refuses only the free_time_minutes row; its error is the text in parentheses
  // below.
  w_.Exec(test::RefuseWrites("full_disk", "INSERT ON settings", "NEW.key = 'free_time_minutes'"));
  const std::string body = R"({"portal_name":"Never","anti_hotspot":"false","free_time_minutes":"15"})";
  auto a = Call("PUT", "/api/admin/settings", body);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(Err(a),
            "The settings could not be saved (store setting free_time_minutes: integer overflow); nothing was "
            "changed. Free some space on the machine and try again.");
  EXPECT_EQ(ConfigOnDisk(), stored) << "the file changed for a save that failed";
  {
    ConfigReadLock l(*config_);
    EXPECT_NE(config_->portal.title, "Never");
    EXPECT_EQ(config_->network.antiHotspot, std::optional<bool>(true));
  }
  EXPECT_TRUE(firewall_->AntiHotspot());
  // The other two keys' rows are missing too: the rows of one save are stored together or not at
  // all.
  EXPECT_EQ(w_.Scalar("SELECT COUNT(*) FROM settings WHERE key IN ('portal_name', 'anti_hotspot')"), "0");

  // The same body succeeds once the trigger is gone, file and rows alike.
  w_.Exec("DROP TRIGGER full_disk");
  ASSERT_EQ(Call("PUT", "/api/admin/settings", body).status, 200);
  EXPECT_NE(ConfigOnDisk().find("Never"), std::string::npos);
  EXPECT_EQ(w_.Scalar("SELECT value FROM settings WHERE key = 'free_time_minutes'"), "15");
}

TEST_F(AdminNetworkRoutes, SettingsUpdateRefusalsAndNoOps) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A number where a string is expected, or an array body, refuses the whole body; {} and a hidden
  // key succeed and change nothing; a name alone changes no rate.
  const Case cases[] = {
      {R"({"global_down_kbps":9000})", 400, "invalid request body"},
      {R"(["ssid"])", 400, "invalid request body"},
      {R"({"ssid":"line\nwpa=0"})", 400, "SSID contains non-printable or non-ASCII character"},
      {R"({})", 200, ""},
      {R"({"password_reset_token":"t"})", 200, ""},
      {R"({"portal_name":"Only a name"})", 200, ""},
  };
  for (const Case& c : cases) {
    auto a = Call("PUT", "/api/admin/settings", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(Err(a), c.error) << c.body;
  }
  // No rate changed: the shaping was left alone.
  EXPECT_TRUE(bw_run_.Lines().empty());
  // A hidden key is accepted and dropped.
  EXPECT_EQ(w_.Scalar("SELECT COUNT(*) FROM settings WHERE key = 'password_reset_token'"), "0");
}

// A value no setting can hold refuses the whole body with its sentence:
// the good keys beside it are not applied, stored or shaped either.
TEST_F(AdminNetworkRoutes, ARefusedSettingChangesNothing) {
  const std::string disk = ConfigOnDisk();
  const std::string rows = w_.Scalar("SELECT COUNT(*) FROM settings");
  std::string title;
  {
    ConfigReadLock l(*config_);
    title = config_->portal.title;
  }
  struct Case {
    std::string body, error;
  };
  // Each case pairs a bad value with a good key, so the good key must be left untouched too: a
  // negative number, an address with no scheme, an unknown billing mode, a channel in words, a
  // name with a space.
  const Case cases[] = {
      {R"({"portal_name":"New name","free_time_minutes":"-10"})",
       "Free minutes must be a whole number from 0 (the default, 10 minutes) to 1440 (one day)."},
      {R"({"default_user_down_kbps":"8000","portal_redirect_url":"www.google.com"})",
       "Page after login must be empty or a full address beginning with http:// or https:// "
       "(for example https://www.google.com)."},
      {R"({"global_down_kbps":"-1","ssid":"New SSID"})",
       "Total download must be a whole number of kbit/s from 0 (the default, 100 Mbit/s) to 10000000."},
      {R"({"anti_hotspot":"false","billing_mode":"prepaid"})", "Billing must be \"time\" or \"data\"."},
      {R"({"wifi_channel":"eleven"})", "Channel must be a whole number from 0 (automatic) to 196."},
      {R"({"bad key":"x"})",
       "Setting names are 1 to 64 letters, digits, \"_\", \"-\" or \".\": \"bad key\" is not one."},
  };
  for (const Case& c : cases) {
    auto a = Call("PUT", "/api/admin/settings", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(Err(a), c.error) << c.body;
  }
  {
    ConfigReadLock l(*config_);
    EXPECT_EQ(config_->portal.title, title);
    EXPECT_EQ(config_->network.hotspot.ssid, "Old SSID");
    EXPECT_EQ(config_->bandwidth.globalDownKbps, 50000);
    EXPECT_EQ(config_->bandwidth.defaultDownKbps, 5000);
    EXPECT_EQ(config_->network.antiHotspot, std::optional<bool>(true));
  }
  EXPECT_EQ(ConfigOnDisk(), disk);
  EXPECT_EQ(w_.Scalar("SELECT COUNT(*) FROM settings"), rows);
  // Neither shaping nor the firewall ran a command.
  EXPECT_TRUE(bw_run_.Lines().empty());
  EXPECT_TRUE(fw_run_.Lines().empty());
  // The address the portal can send a browser to is taken as it is.
  ASSERT_EQ(Call("PUT", "/api/admin/settings", R"({"portal_redirect_url":"https://www.google.com/"})").status, 200);
  // The lock is held to the end of the test.
  ConfigReadLock l(*config_);
  EXPECT_EQ(config_->portal.redirectUrl, "https://www.google.com/");
}

// ---- walled garden and site blocks -----------------------------------------

TEST_F(AdminNetworkRoutes, DomainListsAddListAndDelete) {
  // pay.example answers IPv6 first, help.example shares its IPv4, v6only.example has no IPv4.
  dns_["pay.example"] = {"2001:db8::5", "198.18.0.2"};
  dns_["help.example"] = {"198.18.0.2"};
  dns_["v6only.example"] = {"2001:db8::6"};
  struct List {
    std::string path, set;
  };
  // Both lists run the same steps, each against its own nftables set.
  for (const List& l :
       {List{"/api/admin/walled-garden", "walled_garden"}, List{"/api/admin/site-blocks", "blocked_sites"}}) {
    // Cleared each round, so the checks see only this list's commands.
    fw_run_.Clear();
    auto a = Call("POST", l.path, R"({"domain":"pay.example"})");
    ASSERT_EQ(a.status, 201) << l.path;
    EXPECT_EQ(a.body["domain"], "pay.example");
    EXPECT_EQ(a.body["ip"], "198.18.0.2");  // the sets hold IPv4: the first IPv4 answer
    EXPECT_EQ(a.body["isActive"], true);
    EXPECT_EQ(a.body["resolved"], true);
    const uint64_t pay = a.body["id"];
    auto help = Call("POST", l.path, R"({"domain":"help.example"})");
    ASSERT_EQ(help.status, 201);
    // The same domain again is a conflict told as such, and changes nothing.
    const size_t commands = fw_run_.Lines().size();
    auto again = Call("POST", l.path, R"({"domain":"pay.example"})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(Err(again), "pay.example is already on the list");
    EXPECT_EQ(fw_run_.Lines().size(), commands);
    // The table is case-sensitive, so this row resolves to nothing, which the listing below
    // checks.
    EXPECT_EQ(Call("POST", l.path, R"({"domain":"PAY.example"})").status, 201);  // another text
    auto none = Call("POST", l.path, R"({"domain":"nowhere.example"})");
    // An unresolved name is still stored, with an empty address.
    EXPECT_EQ(none.status, 201);
    EXPECT_EQ(none.body["ip"], "");
    EXPECT_EQ(none.body["resolved"], false);  // in no set: the screen can say nothing is blocked yet
    auto v6 = Call("POST", l.path, R"({"domain":"v6only.example"})");
    EXPECT_EQ(v6.status, 201);  // the firewall's refusal is only warned
    // The IPv6 address is stored although no set receives it.
    EXPECT_EQ(v6.body["ip"], "2001:db8::6");
    auto literal = Call("POST", l.path, R"({"domain":"203.0.113.9"})");
    EXPECT_EQ(literal.body["ip"], "203.0.113.9");

    const auto adds = fw_run_.Lines();
    EXPECT_TRUE(HasLine(adds, "nft add element inet quelvano " + l.set + " { 198.18.0.2 }"));
    EXPECT_FALSE(HasLine(adds, "2001:db8"));

    auto list = Call("GET", l.path);
    ASSERT_EQ(list.status, 200);
    // Six rows: pay, help, PAY, nowhere, v6only and the literal.
    EXPECT_EQ(list.body.size(), 6u);
    for (const json& row : list.body) {  // the table knows neither of these names
      const bool unknown = row["domain"] == "nowhere.example" || row["domain"] == "PAY.example";
      // Rows with any address count as resolved, v6only and the literal included.
      EXPECT_EQ(row["resolved"], !unknown) << row;
    }

    // Two rows share 198.18.0.2: the element stays until the last goes.
    fw_run_.Clear();
    EXPECT_EQ(Call("DELETE", l.path + "/" + std::to_string(pay)).body, (json{{"success", "true"}}));
    EXPECT_FALSE(HasLine(fw_run_.Lines(), "delete element"));
    EXPECT_EQ(Call("DELETE", l.path + "/" + std::to_string(help.body["id"].get<uint64_t>())).status, 200);
    // The last row holding the address takes its element with it.
    EXPECT_TRUE(HasLine(fw_run_.Lines(), "nft delete element inet quelvano " + l.set + " { 198.18.0.2 }"));
    fw_run_.Clear();
    EXPECT_EQ(Call("DELETE", l.path + "/" + std::to_string(none.body["id"].get<uint64_t>())).status, 200);
    // The unresolved row never had an element, so nothing runs.
    EXPECT_TRUE(fw_run_.Lines().empty());

    EXPECT_EQ(Err(Call("DELETE", l.path + "/abc")), "invalid ID");
    auto missing = Call("DELETE", l.path + "/9999");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(Err(missing), "entry not found");
  }
  // Only a block ends the open connections of its address.
  EXPECT_EQ(ended_, (std::vector<std::string>{"198.18.0.2", "198.18.0.2", "203.0.113.9"}));
}

TEST_F(AdminNetworkRoutes, DomainListRefusalsLookUpAndRunNothing) {
  struct Case {
    std::string body, error;
  };
  // Past the shape checks, names carrying nftables syntax, a newline, a set reference or a leading
  // dash are refused.
  const Case cases[] = {
      {"{", "invalid request body"},
      {R"({"domain":7})", "invalid request body"},
      {R"({})", "domain is required"},
      {R"({"domain":""})", "domain is required"},
      {R"({"domain":"a.example } ; flush ruleset"})", "invalid domain name"},
      {R"({"domain":"a.example\n"})", "invalid domain name"},
      {R"({"domain":"@walled_garden"})", "invalid domain name"},
      {R"({"domain":"-x.example"})", "invalid domain name"},
  };
  for (const char* path : {"/api/admin/walled-garden", "/api/admin/site-blocks"}) {
    for (const Case& c : cases) {
      auto a = Call("POST", path, c.body);
      EXPECT_EQ(a.status, 400) << path << " " << c.body;
      EXPECT_EQ(Err(a), c.error) << path << " " << c.body;
    }
  }
  // No look-up happened: names are checked before they are resolved.
  EXPECT_EQ(lookups_.load(), 0);
  EXPECT_TRUE(fw_run_.Lines().empty());
}

// A look-up that hangs holds only its own request: routes that take the
// configuration's lock or the firewall's queue answer meanwhile.
TEST_F(AdminNetworkRoutes, AHangingLookUpHoldsOnlyItsOwnRequest) {
  dns_["slow.example"] = {"198.18.0.7"};
  hold_lookups_ = true;
  std::thread adder([this] {
    auto a = Call("POST", "/api/admin/walled-garden", R"({"domain":"slow.example"})");
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body["ip"], "198.18.0.7");
  });
  // True once the adder's look-up is blocked at the gate; if it never gets there the checks below
  // prove nothing.
  const bool held = lookup_gate_.WaitForWaiters(1);
  EXPECT_TRUE(held);
  EXPECT_EQ(Call("PUT", "/api/admin/settings", R"({"anti_hotspot":"true","portal_name":"x"})").status, 200);
  EXPECT_EQ(Call("POST", "/api/admin/firewall/dmz", R"({"enabled":true,"hostIP":"10.0.0.50"})").status, 200);
  EXPECT_EQ(Call("POST", "/api/admin/site-blocks", R"({"domain":"10.0.0.9"})").status, 201);
  EXPECT_EQ(Call("GET", "/api/admin/walled-garden").body.size(), 0u);  // not stored before its look-up ends
  // Releases the look-up; the join waits for the adder's own checks.
  lookup_gate_.Open();
  adder.join();
  EXPECT_EQ(Call("GET", "/api/admin/walled-garden").body.size(), 1u);
}

TEST_F(AdminNetworkRoutes, RestoreDomainListsPutsActiveAddressesBack) {
  dns_["pay.example"] = {"198.18.0.2"};
  dns_["bad.example"] = {"198.18.0.3"};
  ASSERT_EQ(Call("POST", "/api/admin/walled-garden", R"({"domain":"pay.example"})").status, 201);
  ASSERT_EQ(Call("POST", "/api/admin/walled-garden", R"({"domain":"unresolved.example"})").status, 201);
  ASSERT_EQ(Call("POST", "/api/admin/site-blocks", R"({"domain":"bad.example"})").status, 201);
  // Inserted straight into the table as inactive, so restoring must skip it.
  w_.Exec("INSERT INTO site_blocks (domain, ip, is_active) VALUES ('off.example', '198.18.0.4', 0)");
  fw_run_.Clear();
  test::LogCapture start(test::LogStream::kStartup);
  RestoreDomainLists(w_.db(), *firewall_);
  // Only the two active resolved rows come back; the unresolved and inactive ones add nothing.
  EXPECT_EQ(fw_run_.Lines(), (std::vector<std::string>{
                                 "nft add element inet quelvano walled_garden { 198.18.0.2 }",
                                 "nft add element inet quelvano blocked_sites { 198.18.0.3 }",
                             }));
  EXPECT_TRUE(start.Has("walled garden loaded"));
  EXPECT_TRUE(start.Has("site blocks loaded"));
}

// ---- port priority ------------------------------------------------------------

TEST_F(AdminNetworkRoutes, PortPriorityUpdatesStoreAndRebuildTheChain) {
  auto g = Call("GET", "/api/admin/port-priority");
  ASSERT_EQ(g.status, 200);
  const json defaults = g.body["gamePorts"];
  // The stored defaults are three specs.
  EXPECT_EQ(defaults.size(), 3u);

  // Only the flag: the stored list, one rule each.
  auto a = Call("POST", "/api/admin/port-priority", R"({"enabled":true})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (json{{"enabled", true}, {"gamePorts", defaults}}));
  auto lines = pp_run_.Lines();
  // Delete the chain, add it, then one rule per default spec: 2 + 3 = 5.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "nft delete chain inet quelvano game_priority");
  EXPECT_EQ(lines[1],
            "nft add chain inet quelvano game_priority { type filter hook forward priority -10; policy accept; }");
  // The first rule is checked as arguments, the comment carrying its quotes.
  EXPECT_EQ(pp_run_.Commands()[2].args,
            (Args{"add", "rule", "inet", "quelvano", "game_priority", "udp", "dport", "5001-5004", "ip", "dscp", "set",
                  "0x2e", "counter", "comment", "\"quelvano: game priority 5001-5004/udp\""}));

  // Only the list: the flag stays on, one rule.
  pp_run_.Clear();
  a = Call("POST", "/api/admin/port-priority", R"({"gamePorts":["27015/tcp"]})");
  EXPECT_EQ(a.body, (json{{"enabled", true}, {"gamePorts", {"27015/tcp"}}}));
  lines = pp_run_.Lines();
  // Delete, add, one rule for the single spec.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("tcp dport 27015 ip dscp set 0x2e counter comment \"quelvano: game priority 27015/tcp\""),
            std::string::npos);
  EXPECT_NE(ConfigOnDisk().find("27015/tcp"), std::string::npos);

  // Off: the chain goes, the list stays.
  pp_run_.Clear();
  a = Call("POST", "/api/admin/port-priority", R"({"enabled":false})");
  EXPECT_EQ(a.body, (json{{"enabled", false}, {"gamePorts", {"27015/tcp"}}}));
  // Off runs only the delete; the stored list is kept and answered.
  EXPECT_EQ(pp_run_.Lines(), std::vector<std::string>{"nft delete chain inet quelvano game_priority"});

  // A chain that cannot be made: no rules, still 200 with what is stored.
  pp_run_.Clear();
  pp_run_.FailWhenContains("add chain", "Error: No such file or directory");
  a = Call("POST", "/api/admin/port-priority", R"({"enabled":true})");
  EXPECT_EQ(a.status, 200);
  // The delete and the failed add; no rule follows a chain that could not be made.
  EXPECT_EQ(pp_run_.Lines().size(), 2u);
}

TEST_F(AdminNetworkRoutes, PortPriorityRefusesBadSpecsAndStoresNothing) {
  const std::string before = ConfigOnDisk();
  struct Case {
    std::string body, error;
  };
  // The common ending of every spec refusal, starting with an em dash.
  const std::string tail = " \u2014 use format like 5001-5004/udp";
  // Two bodies fail as JSON (bad syntax, a string flag); the specs lack a protocol, use upper
  // case, carry syntax or a newline, or go past 1-65535 or run backwards; one bad spec refuses a
  // list whose other spec is good.
  const Case cases[] = {
      {"{", "invalid JSON"},
      {R"({"enabled":"yes"})", "invalid JSON"},
      {R"({"gamePorts":["5000-5100"]})", "invalid port spec \"5000-5100\"" + tail},
      {R"({"gamePorts":["27015/udp","27015/TCP"]})", "invalid port spec \"27015/TCP\"" + tail},
      {R"({"gamePorts":["1-2/udp; flush ruleset"]})", "invalid port spec \"1-2/udp; flush ruleset\"" + tail},
      {R"({"gamePorts":["80/tcp\n"]})", "invalid port spec \"80/tcp\\n\"" + tail},
      {R"({"gamePorts":["0/udp"]})", "invalid port spec \"0/udp\"" + tail},
      {R"({"gamePorts":["65536/udp"]})", "invalid port spec \"65536/udp\"" + tail},
      {R"({"gamePorts":["9010-9000/udp"]})", "invalid port spec \"9010-9000/udp\"" + tail},
  };
  for (const Case& c : cases) {
    auto a = Call("POST", "/api/admin/port-priority", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(Err(a), c.error) << c.body;
  }
  EXPECT_TRUE(pp_run_.Lines().empty());
  EXPECT_EQ(ConfigOnDisk(), before);
}

// Overlapping updates: the chain always ends as the last stored setting says
// (one rebuild at a time, in the order of the stored changes), never with a
// mix of two lists.
TEST_F(AdminNetworkRoutes, OverlappingPortPriorityUpdatesEndAsTheLastStored) {
  // Enabled first, so each list change below rebuilds the chain.
  ASSERT_EQ(Call("POST", "/api/admin/port-priority", R"({"enabled":true})").status, 200);
  // Commands that take a moment, as nft does, so that rebuilds would overlap.
  pp_run_.AddRule([](const test::RecordedCmd&, Result<std::string>*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
  });
  std::vector<std::thread> threads;
  // Thread i sends {1000+i/udp, 2000+i/tcp}: thread 3 sends 1003/udp and 2003/tcp.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      const std::string body =
          json{{"gamePorts", {std::to_string(1000 + i) + "/udp", std::to_string(2000 + i) + "/tcp"}}}.dump();
      EXPECT_EQ(Call("POST", "/api/admin/port-priority", body).status, 200);
    });
  }
  for (auto& t : threads) t.join();
  // Whichever save was stored last.
  const json stored = Call("GET", "/api/admin/port-priority").body["gamePorts"];
  ASSERT_EQ(stored.size(), 2u);
  const auto lines = pp_run_.Lines();
  size_t last = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("add chain") != std::string::npos) last = i;
  // After the last "add chain" come exactly two rules: with 40 lines, the chain was added at index
  // 37.
  ASSERT_EQ(lines.size(), last + 3) << "exactly the two rules of one list after the last rebuild began";
  EXPECT_NE(lines[last + 1].find("game priority " + stored[0].get<std::string>()), std::string::npos)
      << lines[last + 1];
  EXPECT_NE(lines[last + 2].find("game priority " + stored[1].get<std::string>()), std::string::npos)
      << lines[last + 2];
}

// Start-up: the stored setting is applied again after the firewall's Init
// (the chain went with the old table); nothing is run when it is off.
TEST_F(AdminNetworkRoutes, RestorePortPriorityAppliesTheStoredSetting) {
  // The default setting is off, so nothing runs.
  RestorePortPriority(*config_, *chain_);
  EXPECT_TRUE(pp_run_.Lines().empty());
  {
    ConfigWriteLock l(*config_);
    // Changed in memory only; restore reads the record, not the file.
    config_->portPriority.enabled = true;
    config_->portPriority.gamePorts = {"27015/udp", "bad spec"};
  }
  test::LogCapture logs;
  RestorePortPriority(*config_, *chain_);
  const auto lines = pp_run_.Lines();
  // Delete, add and one rule: the bad spec is skipped with a warning, and the good one still
  // applies.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("udp dport 27015 ip dscp set 0x2e"), std::string::npos) << lines[2];
  EXPECT_TRUE(logs.Has("admin: invalid game priority spec skipped"));  // a hand-edited file
}

// ---- DMZ ------------------------------------------------------------------------

// The DMZ rows cannot be stored (a full data disk): the change is refused
// with 500 and a sentence, and the firewall keeps what the rows say, so the
// next start agrees with what the operator was told.
TEST_F(AdminNetworkRoutes, DMZChangesThatCannotBeStoredAreRefused) {
  // A stored host first, so the refused changes below have something to keep.
  ASSERT_EQ(Call("POST", "/api/admin/firewall/dmz", R"({"enabled":true,"hostIP":"10.0.0.50"})").status, 200);
  w_.Exec(test::RefuseWrites("full_disk", "INSERT ON settings"));
  fw_run_.Clear();
  auto off = Call("POST", "/api/admin/firewall/dmz", R"({"enabled":false})");
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(Err(off),
            "The DMZ could not be saved (integer overflow); nothing was changed. Free some space on the machine and "
            "try again.");
  EXPECT_TRUE(fw_run_.Lines().empty()) << "the firewall changed for a refused switch-off";

  // Moving the host is refused too; the last dnat command must again name the stored host.
  auto other = Call("POST", "/api/admin/firewall/dmz", R"({"enabled":true,"hostIP":"10.0.0.60"})");
  EXPECT_EQ(other.status, 500);
  std::string last_dnat;
  for (const auto& l : fw_run_.Lines())
    if (l.find("dnat ip to") != std::string::npos) last_dnat = l;
  EXPECT_NE(last_dnat.find("dnat ip to 10.0.0.50"), std::string::npos) << "the firewall went back: " << last_dnat;

  w_.Exec("DROP TRIGGER full_disk");
  // The stored rows never changed.
  EXPECT_EQ(Call("GET", "/api/admin/firewall/dmz").body, (json{{"enabled", true}, {"hostIP", "10.0.0.50"}}));
  ASSERT_EQ(Call("POST", "/api/admin/firewall/dmz", R"({"enabled":false})").status, 200);
  // Disabling clears the stored host.
  EXPECT_EQ(Call("GET", "/api/admin/firewall/dmz").body, (json{{"enabled", false}, {"hostIP", ""}}));
}

TEST_F(AdminNetworkRoutes, DMZReadSetReplaceAndClear) {
  EXPECT_EQ(Call("GET", "/api/admin/firewall/dmz").body, (json{{"enabled", false}, {"hostIP", ""}}));

  auto a = Call("POST", "/api/admin/firewall/dmz", R"({"enabled":true,"hostIP":"10.0.0.50"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (json{{"enabled", true}, {"hostIP", "10.0.0.50"}}));
  EXPECT_TRUE(
      HasLine(fw_run_.Lines(), "nft add rule inet quelvano prerouting iifname @wan_interfaces dnat ip to 10.0.0.50"));
  EXPECT_EQ(Call("GET", "/api/admin/firewall/dmz").body, (json{{"enabled", true}, {"hostIP", "10.0.0.50"}}));

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The host must be present and a plain address; an IPv6 one passes the check, but the firewall
  // refuses it, hence 500.
  const Case refusals[] = {
      {"{", 400, "invalid request body"},
      {R"({"enabled":true})", 400, "hostIP is required when enabling DMZ"},
      {R"({"enabled":true,"hostIP":"10.0.0.50; flush ruleset"})", 400, "invalid hostIP"},
      {R"({"enabled":true,"hostIP":"host.lan"})", 400, "invalid hostIP"},
      {R"({"enabled":true,"hostIP":"fe80::1"})", 500, "failed to set DMZ"},  // the rules are IPv4
  };
  for (const Case& c : refusals) {
    auto r = Call("POST", "/api/admin/firewall/dmz", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Err(r), c.error) << c.body;
  }
  // A refusal leaves the stored host.
  EXPECT_EQ(Call("GET", "/api/admin/firewall/dmz").body["hostIP"], "10.0.0.50");

  // The answer echoes the body's host, yet the stored state has none.
  a = Call("POST", "/api/admin/firewall/dmz", R"({"enabled":false,"hostIP":"10.0.0.5"})");
  EXPECT_EQ(a.body, (json{{"enabled", false}, {"hostIP", "10.0.0.5"}}));
  EXPECT_EQ(Call("GET", "/api/admin/firewall/dmz").body, (json{{"enabled", false}, {"hostIP", ""}}));

  // Start-up restores only an enabled host.
  fw_run_.Clear();
  RestoreDMZ(w_.db(), *firewall_);
  // A disabled DMZ restores nothing.
  EXPECT_FALSE(HasLine(fw_run_.Lines(), "dnat"));
  ASSERT_EQ(Call("POST", "/api/admin/firewall/dmz", R"({"enabled":true,"hostIP":"10.0.0.51"})").status, 200);
  fw_run_.Clear();
  test::LogCapture start(test::LogStream::kStartup);
  RestoreDMZ(w_.db(), *firewall_);
  EXPECT_TRUE(HasLine(fw_run_.Lines(), "dnat ip to 10.0.0.51"));
  EXPECT_TRUE(start.Has("DMZ restored"));
}

// The network script itself (a stand-in that copies the configuration file
// it would read): it runs after the save, so it reads the new values, and the
// request waits for it and reports its failure.
TEST(AdminNetworkScript, RunsAfterTheSaveAndItsFailureIsAnswered) {
  // No fixture and no command runner for the network manager, so the script really runs.
  test::ServiceStack w{test::WithTables({AddAdminTables})};
  auto config = test::ConfigInFile(w.dir);
  ASSERT_NE(config, nullptr);
  const std::string seen = w.dir.str() + "/seen.json", fail = w.dir.str() + "/fail";
  // The script waits 0.2 s, copies the configuration it would read, and exits 3 with a message
  // when the fail file exists.
  const std::string script = w.dir.Write(
      "network-setup.sh", "#!/bin/sh\nsleep 0.2\ncp '" + config->path() + "' '" + seen + "'\n" + "if [ -e '" + fail +
                              "' ]; then echo 'hostapd: bad channel' >&2; exit 3; fi\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  NetworkPaths np;
  np.lease_files = {w.dir.str() + "/leases"};
  np.setup_script = script;
  FakeRunner fw_run, pp_run;
  NetworkManager network(*config, np);
  FirewallManager firewall("br-lan", "wan0", "10.0.0.1", fw_run);
  PortPriorityChain chain(pp_run);
  AdminBase base{w.db(), *w.sessions, network, firewall, nullptr, *config, nullptr, nullptr, nullptr, {}};
  // No resolver: these requests never look a name up.
  test::AdminRoutesServer server(base, chain, nullptr);
  ASSERT_OK(server.Start());

  auto a = server.Call("POST", "/api/admin/network/apply",
                       R"({"wan":{"type":"static","ip":"192.0.2.10","gateway":"192.0.2.1"}})");
  EXPECT_EQ(a.status, 200);
  std::ifstream in(seen);
  std::stringstream text;
  text << in.rdbuf();
  // The copy holds the new gateway, so the script ran after the save and the request waited for
  // it.
  EXPECT_NE(text.str().find("192.0.2.1\""), std::string::npos) << text.str();

  // Now the script fails, and the apply must answer 500.
  w.dir.Write("fail", "");
  a = server.Call("POST", "/api/admin/network/apply", R"({"mode":"router"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Error(), "failed to apply network config");
  EXPECT_OK(server.Shutdown());
}

}  // namespace
}  // namespace qv
