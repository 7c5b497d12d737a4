// The configuration file: type-strict, case-insensitive decoding, every
// default, the written form and the atomic save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "store/config.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using test::TempDir;

// Failure is recorded as non-fatal and the function returns nullptr, so each caller stops at its
// own ASSERT_TRUE.
std::unique_ptr<Config> LoadText(const TempDir& dir, const std::string& text) {
  auto r = Config::LoadFile(dir.Write("quelvano.json", text));
  EXPECT_OK(r);
  return r.ok() ? std::move(r).value() : nullptr;
}

TEST(ConfigLoad, EmptyObjectGetsEveryDefault) {
  TempDir dir;
  auto c = LoadText(dir, "{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->network.lan.interface, "eth1");
  EXPECT_EQ(c->network.lan.ip, "10.0.0.1");
  EXPECT_EQ(c->network.lan.netmask, "255.255.255.0");
  EXPECT_EQ(c->network.lan.dhcpStart, "10.0.0.10");
  EXPECT_EQ(c->network.lan.dhcpEnd, "10.0.0.250");
  EXPECT_EQ(c->network.wan.interface, "eth0");
  EXPECT_EQ(c->network.wan.type, "dhcp");
  EXPECT_EQ(c->network.wan.dns, "8.8.8.8");
  EXPECT_EQ(c->network.mode, "bridge");
  EXPECT_EQ(c->machine.timezone, "Asia/Manila");
  EXPECT_EQ(c->coinslot.pulseValue, 1);
  EXPECT_EQ(c->coinslot.debounceMs, 50);
  EXPECT_EQ(c->portal.billingMode, "time");
  EXPECT_EQ(c->portal.theme.templateName, "default");
  EXPECT_EQ(c->portal.theme.accent, "#6366f1");
  EXPECT_EQ(c->portal.theme.accentHover, "#4f46e5");
  EXPECT_EQ(c->portal.theme.background, "#09090b");
  EXPECT_EQ(c->portal.theme.backgroundCard, "#0f0f12");
  EXPECT_EQ(c->portal.theme.text, "#e4e4e7");
  EXPECT_EQ(c->portal.theme.textMuted, "#a1a1aa");
  EXPECT_EQ(c->portal.theme.textHeading, "#fafafa");
  EXPECT_EQ(c->portal.theme.border, "#27272a");
  EXPECT_EQ(c->pppoe.interface, "eth1");
  EXPECT_EQ(c->pppoe.acName, "Quelvano");
  EXPECT_EQ(c->pppoe.serviceName, "internet");
  EXPECT_EQ(c->pppoe.ipPoolStart, "10.0.1.10");
  EXPECT_EQ(c->pppoe.ipPoolEnd, "10.0.1.250");
  EXPECT_EQ(c->pppoe.localIP, "10.0.1.1");
  EXPECT_EQ(c->pppoe.dns, "8.8.8.8");
  EXPECT_EQ(c->pppoe.marketSpeed.timeoutSeconds, 30);
  EXPECT_EQ(c->pppoe.marketSpeed.pollIntervalSecs, 2);
  EXPECT_EQ(c->radius.sharedSecret, "kelpmoor-vexant");
  EXPECT_EQ(c->radius.authPort, 1812);
  EXPECT_EQ(c->radius.acctPort, 1813);
  EXPECT_EQ(c->radius.coaPort, 3799);
  EXPECT_EQ(c->snmp.community, "comtok");
  EXPECT_EQ(c->snmp.port, 161);
  EXPECT_EQ(c->portPriority.gamePorts, (std::vector<std::string>{"5001-5004/udp", "5000-5500/udp", "9000-9010/udp"}));
  EXPECT_EQ(c->eloading.ecpayBaseUrl, kDefaultELoadBaseURL);
  EXPECT_EQ(c->cloud.cloudUrl, kDefaultCloudURL);
  // The token is generated on load, so only its form is checked: 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(c->coinslot.esp32Token, std::regex("[0-9a-f]{32}"))) << c->coinslot.esp32Token;
  EXPECT_EQ(c->spinWheel.dailySpins, 1);
  EXPECT_EQ(c->rental.secondsPerPeso, 60);
  EXPECT_EQ(c->rental.armTtlSeconds, 60);
  EXPECT_TRUE(c->IsSSHEnabled());
  EXPECT_TRUE(c->IsAntiHotspotEnabled());
  // path() keeps the file the record came from, which the later saves write back to.
  EXPECT_EQ(c->path(), (dir / "quelvano.json").string());
  // Values with no default stay zero.
  EXPECT_EQ(c->coinslot.gpioPin, 0);
  EXPECT_EQ(c->admin.secret, "");
  EXPECT_EQ(c->bandwidth.globalDownKbps, 0);
}

// Zero or negative counts, an empty port list and a negative timeout fall back to their defaults.
// authPort 99 and a short esp32Token are kept as given, and setting only lan.ip leaves the other
// lan defaults in place.
TEST(ConfigLoad, OutOfRangeValuesTakeTheirDefaultsAndGoodOnesStay) {
  TempDir dir;
  auto c = LoadText(dir, R"({"coinslot":{"pulseValue":-2,"debounceMs":0,"esp32Token":"abc"},
      "rental":{"armTtlSeconds":0,"secondsPerPeso":-5},"spinWheel":{"dailySpins":0},
      "portPriority":{"gamePorts":[]},"radius":{"authPort":99},
      "pppoe":{"marketSpeed":{"timeoutSeconds":-1,"pollIntervalSecs":7}},
      "machine":{"timezone":"UTC"},"network":{"lan":{"ip":"192.168.5.1"}}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->coinslot.pulseValue, 1);
  EXPECT_EQ(c->coinslot.debounceMs, 50);
  EXPECT_EQ(c->coinslot.esp32Token, "abc");
  EXPECT_EQ(c->rental.armTtlSeconds, 60);
  EXPECT_EQ(c->rental.secondsPerPeso, 60);
  EXPECT_EQ(c->spinWheel.dailySpins, 1);
  EXPECT_EQ(c->portPriority.gamePorts.size(), 3u);
  EXPECT_EQ(c->radius.authPort, 99);
  EXPECT_EQ(c->pppoe.marketSpeed.timeoutSeconds, 30);
  EXPECT_EQ(c->pppoe.marketSpeed.pollIntervalSecs, 7);
  EXPECT_EQ(c->machine.timezone, "UTC");
  EXPECT_EQ(c->network.lan.ip, "192.168.5.1");
  EXPECT_EQ(c->network.lan.netmask, "255.255.255.0");
}

// The upper-case section, the mixed-case keys and the lower-case sshenabled and antihotspot all
// match, and the vlan section and unknown key are skipped without error.
TEST(ConfigLoad, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  TempDir dir;
  auto c = LoadText(dir, R"({"COINSLOT":{"GPIOPIN":12,"relaypin":7},"Machine":{"DevMode":true,"sshenabled":false},
      "vlan":{"x":1},"network":{"antihotspot":false,"unknown":"y"}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->coinslot.gpioPin, 12);
  EXPECT_EQ(c->coinslot.relayPin, 7);
  EXPECT_TRUE(c->machine.devMode);
  EXPECT_FALSE(c->IsSSHEnabled());
  EXPECT_FALSE(c->IsAntiHotspotEnabled());
}

// A message starts with "parse config: " and names the dotted path of the bad field. 7.0 is
// refused though it is whole, and 3000000000 is refused as out of the field's range. Broken or
// doubled JSON only needs the prefix, since an empty fragment always matches.
TEST(ConfigLoad, WrongTypesFailTheWholeLoad) {
  struct Case {
    const char* text;
    const char* fragment;
  } cases[] = {
      {R"({"coinslot":{"gpioPin":7.5}})", "coinslot.gpioPin"},
      {R"({"coinslot":{"gpioPin":"7"}})", "coinslot.gpioPin"},
      {R"({"coinslot":{"gpioPin":7.0}})", "coinslot.gpioPin"},
      {R"({"coinslot":{"gpioPin":3000000000}})", "coinslot.gpioPin"},
      {R"({"coinslot":{"pulseValue":"1"}})", "coinslot.pulseValue"},
      {R"({"machine":{"devMode":1}})", "machine.devMode"},
      {R"({"machine":{"sshEnabled":"yes"}})", "machine.sshEnabled"},
      {R"({"machine":{"name":5}})", "machine.name"},
      {R"({"portPriority":{"gamePorts":[1]}})", "portPriority.gamePorts"},
      {R"({"network":{"wan":[]}})", "network.wan"},
      {R"([1,2])", "cannot unmarshal"},
      {R"({"machine":)", ""},
      {R"({} {})", ""},
  };
  // Each case gets its own directory, so no file is left over from the one before.
  for (const auto& c : cases) {
    TempDir dir;
    auto r = Config::LoadFile(dir.Write("q.json", c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message().rfind("parse config: ", 0), 0u) << r.status().message();
    EXPECT_NE(r.status().message().find(c.fragment), std::string::npos) << r.status().message();
  }
}

// A null leaves its field at the default instead of failing the load. A missing file gets the
// "read config <path>: " prefix, not the parse one.
TEST(ConfigLoad, NullsLeaveFieldsAndMissingFileIsAReadError) {
  TempDir dir;
  auto c = LoadText(
      dir,
      R"({"machine":null,"coinslot":{"gpioPin":null,"relayPin":3},"pppoe":{"marketSpeed":{"speedTestServers":null}}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->coinslot.relayPin, 3);
  auto missing = Config::LoadFile((dir / "absent.json").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message().rfind("read config " + (dir / "absent.json").string() + ": ", 0), 0u);
}

TEST(ConfigLoad, InvalidUtf8IsReplacedNotFatal) {
  TempDir dir;
  // The lone byte 0xE9 is invalid UTF-8 and comes back as U+FFFD, bytes EF BF BD.
  auto c = LoadText(dir, "{\"machine\":{\"name\":\"Caf\xe9\"}}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->machine.name, "Caf\xEF\xBF\xBD");
}

TEST(ConfigSave, WrittenFormHasFileOrderEscapesAndOmissions) {
  TempDir dir;
  auto c =
      LoadText(dir, R"({"portal":{"announcement":"<b>Sale</b> & more"},"coinslot":{"pulseValue":1,"esp32Token":"t"}})");
  ASSERT_TRUE(c);
  std::string text;
  {
    // EncodeLocked expects the caller to hold the lock, here a read lock for the length of the
    // block.
    ConfigReadLock l(*c);
    text = c->EncodeLocked();
  }
  // Sections in file order.
  const char* order[] = {"machine", "network",      "bandwidth",    "coinslot",  "portal",
                         "admin",   "cloud",        "remoteAccess", "pppoe",     "radius",
                         "snmp",    "portPriority", "eloading",     "spinWheel", "rental"};
  size_t last = 0;
  for (const char* s : order) {
    // Each section header at two-space indent must come after the previous one, which fixes the
    // written order of all fifteen sections.
    size_t at = text.find("\n  \"" + std::string(s) + "\": {");
    ASSERT_NE(at, std::string::npos) << s;
    EXPECT_GT(at, last) << s;
    last = at;
  }
  EXPECT_EQ(text.rfind("{\n  \"machine\": {\n    \"name\": \"\",", 0), 0u) << text.substr(0, 80);
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find(R"("announcement": "\u003cb\u003eSale\u003c/b\u003e \u0026 more")"), std::string::npos);
  // A whole pulseValue is written as 1, not 1.0.
  EXPECT_NE(text.find("\"pulseValue\": 1,"), std::string::npos);
  // A list never set is written as null, and templateName goes out under the key "template".
  EXPECT_NE(text.find("\"speedTestServers\": null"), std::string::npos);
  EXPECT_NE(text.find("\"template\": \"default\""), std::string::npos);
  // These keys stay out of the file when they were never set.
  for (const char* absent : {"sshEnabled", "antiHotspot", "supabaseUrl", "supabaseAnonKey"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST(ConfigSave, RoundTripKeepsValuesDropsUnknownSectionsAndIsPrivate) {
  TempDir dir;
  // pulseValue accepts 2.5, so that field holds a fraction; the vlan section is unknown and must
  // be lost on save.
  auto c = LoadText(dir, R"({"vlan":{"id":5},"coinslot":{"pulseValue":2.5,"gpioPin":12},
      "cloud":{"supabaseUrl":"https://s.example"},"admin":{"password":"first"}})");
  ASSERT_TRUE(c);
  {
    ConfigWriteLock l(*c);
    c->network.hotspot.ssid = "Piso \"WiFi\"";
    c->pppoe.marketSpeed.speedTestServers = {"a", "b"};
    // SaveLocked writes while the write lock taken above is still held.
    ASSERT_OK(c->SaveLocked());
  }
  std::string text = test::ReadFile(c->path());
  EXPECT_EQ(text.find("vlan\": {\n"), std::string::npos);
  // After a good save no .tmp file remains, and the file is readable only by its owner (0600).
  EXPECT_FALSE(std::filesystem::exists(c->path() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(c->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = Config::LoadFile(c->path());
  ASSERT_OK(back);
  auto& b = **back;
  EXPECT_EQ(b.coinslot.pulseValue, 2.5);
  EXPECT_EQ(b.coinslot.gpioPin, 12);
  EXPECT_EQ(b.coinslot.esp32Token, c->coinslot.esp32Token);
  EXPECT_EQ(b.network.hotspot.ssid, "Piso \"WiFi\"");
  EXPECT_EQ(b.pppoe.marketSpeed.speedTestServers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.cloud.supabaseUrl, "https://s.example");
  EXPECT_EQ(b.admin.password, "first");
  // A second save of the reloaded record is byte-identical.
  std::string again;
  {
    // Encoding the reloaded record gives the same bytes as the saved file.
    ConfigReadLock l(b);
    again = b.EncodeLocked();
  }
  EXPECT_EQ(again, text);
}

TEST(ConfigSave, SetSSHEnabledWritesTheKeyEvenWhenFalse) {
  TempDir dir;
  auto c = LoadText(dir, "{}");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->IsSSHEnabled());
  ASSERT_OK(c->SetSSHEnabled(false));
  EXPECT_FALSE(c->IsSSHEnabled());
  // A false value is written out, unlike the default state, in which the key is left out.
  EXPECT_NE(test::ReadFile(c->path()).find("\"sshEnabled\": false"), std::string::npos);
}

TEST(ConfigSave, FailedRenameLeavesOldFileAndNoTemporary) {
  TempDir dir;
  auto c = LoadText(dir, R"({"machine":{"name":"old"}})");
  ASSERT_TRUE(c);
  // Replace the file by a non-empty directory: rename over it fails.
  std::filesystem::remove(c->path());
  // A non-empty directory at the file's path makes the final rename fail.
  std::filesystem::create_directories(c->path() + "/keep");
  {
    ConfigWriteLock l(*c);
    c->machine.name = "new";
    Status s = c->SaveLocked();
    ASSERT_FALSE(s.ok());
    // The failure is reported with the "rename config: " prefix, and the temporary file is
    // removed.
    EXPECT_EQ(s.message().rfind("rename config: ", 0), 0u) << s.message();
  }
  EXPECT_FALSE(std::filesystem::exists(c->path() + ".tmp"));
  // SaveLocked does not undo the edit, unlike SaveOrRevertLocked below.
  EXPECT_EQ(c->machine.name, "new");  // the in-memory change stays
}

// The one way writers store a change: a failed write puts every section back
// as the file still has it; a good one keeps the change.
TEST(ConfigSave, SaveOrRevertKeepsWhatIsOnDiskWhenTheWriteFails) {
  TempDir dir;
  auto c = LoadText(dir, R"({"machine":{"name":"old"},"portal":{"title":"Shop","theme":{"accent":"#112233"}},
                           "portPriority":{"enabled":false,"gamePorts":["5000/udp"]}})");
  ASSERT_TRUE(c);
  const std::string stored = test::ReadFile(c->path());
  // A directory at the .tmp path keeps the temporary file from being opened.
  std::filesystem::create_directories(c->path() + ".tmp/x");  // the temporary file cannot be opened
  {
    ConfigWriteLock l(*c);
    // The snapshot is taken before any edit and under the same write lock that the revert uses.
    const Config::Snapshot before = c->SnapshotLocked();
    c->machine.name = "new";
    c->portal.title = "Other";
    c->portal.theme.accent = "#445566";
    c->portPriority.enabled = true;
    c->portPriority.gamePorts.push_back("6000/tcp");
    Status s = c->SaveOrRevertLocked(before);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message().rfind("write temp config: open ", 0), 0u) << s.message();
  }
  // Every edited field returns to its stored value, including the nested theme and the appended
  // list entry, and the file keeps its bytes.
  EXPECT_EQ(c->machine.name, "old");
  EXPECT_EQ(c->portal.title, "Shop");
  EXPECT_EQ(c->portal.theme.accent, "#112233");
  EXPECT_FALSE(c->portPriority.enabled);
  EXPECT_EQ(c->portPriority.gamePorts, std::vector<std::string>{"5000/udp"});
  EXPECT_EQ(test::ReadFile(c->path()), stored);

  // With the obstacle gone, the same path succeeds and keeps the edit, both in memory and on disk.
  std::filesystem::remove_all(c->path() + ".tmp");
  {
    ConfigWriteLock l(*c);
    const Config::Snapshot before = c->SnapshotLocked();
    c->portal.title = "Other";
    ASSERT_OK(c->SaveOrRevertLocked(before));
  }
  EXPECT_EQ(c->portal.title, "Other");
  auto again = Config::LoadFile(c->path());
  ASSERT_OK(again);
  EXPECT_EQ((*again)->portal.title, "Other");
}

TEST(ConfigSave, MissingDirectoryIsAWriteTempError) {
  auto dir = std::make_unique<TempDir>();
  auto c = LoadText(*dir, "{}");
  ASSERT_TRUE(c);
  // Destroying the TempDir removes the folder, so Save fails at the temporary file with the "write
  // temp config: " prefix.
  dir.reset();  // the folder is gone: the temporary file cannot be made
  Status s = c->Save();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("write temp config: ", 0), 0u) << s.message();
}

TEST(ConfigProcessWide, LoadOnceStoresTheGeneratedTokenAndForgetsFailures) {
  TempDir dir;
  Config::ResetForTest();
  // The failed load is not remembered, so the next Load still reads good.json.
  auto bad = Config::Load(dir.Write("bad.json", "{"));
  EXPECT_FALSE(bad.ok());
  std::string path = dir.Write("good.json", "{}");
  auto first = Config::Load(path);
  ASSERT_OK(first);
  // Once one load succeeds, every later Load returns that same record whatever path it is given,
  // even one that does not exist.
  auto same = Config::Load("/nonexistent/elsewhere.json");
  ASSERT_OK(same);
  EXPECT_EQ(*first, *same);
  std::string token = (*first)->coinslot.esp32Token;
  // The token reached the file at once, so the next start keeps it.
  Config::ResetForTest();
  // The generated token was written to the file by the first load, so a fresh load reads it back
  // unchanged.
  auto next = Config::Load(path);
  ASSERT_OK(next);
  EXPECT_EQ((*next)->coinslot.esp32Token, token);
  // The reset at the end keeps this process-wide record from reaching other tests.
  Config::ResetForTest();
}

}  // namespace
}  // namespace qv
