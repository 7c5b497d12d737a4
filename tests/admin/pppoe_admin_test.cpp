// The PPPoE administration routes and the two hook routes, through the real
// server over loopback with the admin token middleware in front of the
// admin group, over the PPPoE test bed (the pppoe-server stand-in, recorded
// tc/ip/nft commands, a real database and configuration file).
#include <gtest/gtest.h>

#include <filesystem>

#include "admin/admin_base.hpp"
#include "admin/pppoe_admin_handler.hpp"
#include "admin/tables.hpp"
#include "core/exec.hpp"
#include "core/text.hpp"
#include "http/http_server.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "network/network_manager.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_client.hpp"
#include "support/pppoe_bed.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/wait.hpp"

namespace qv::test {
namespace {

using nlohmann::json;
using std::chrono::hours;

// Admin signing secret; the bearer tokens for admin routes are generated from it.
const std::string kSecret = "admin-secret-0123456789abcdef";
// Token the hook routes expect; PPPoEHookWithoutToken builds the fixture with an empty one
// instead.
const std::string kHookToken = "hook-token-0123456789abcdef0123";

class PPPoEAdminRoutes : public ::testing::Test {
 protected:
  // Members are built in declaration order, so bed_, stack_, net_ and base_ exist before handler_;
  // InitBase fills base_.PPPoE in time for the handler to receive it.
  explicit PPPoEAdminRoutes(std::string hook_token = kHookToken)
      : net_(*bed_.config),
        base_{*bed_.db, *stack_.sessions, net_, *bed_.firewall, nullptr, *bed_.config, nullptr, nullptr, nullptr, {}},
        handler_(InitBase(), std::move(hook_token)) {
    // Only the admin group carries the token middleware; the hook routes sit on the root group
    // with none, so they check their token themselves.
    handler_.RegisterAdminRoutes(root_.Group("/api/admin", {Auth(kSecret)}));
    handler_.RegisterInternalRoutes(root_.Group(""));
    HttpServerOptions o;
    o.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, read back through Port().
    o.port = 0;
    server_ = std::make_unique<HttpServer>(o, root_.AsHandler());
    auto token = GenerateToken("admin", kSecret);
    // If token generation fails, bearer_ stays empty and SetUp fails the test.
    if (token.ok()) bearer_ = "Bearer " + *token;
  }
  void SetUp() override {
    ASSERT_OK(server_->Start());
    ASSERT_FALSE(bearer_.empty());
  }
  // Shutdown after every test releases the loopback port before the next fixture starts.
  void TearDown() override { EXPECT_OK(server_->Shutdown()); }

  // Fills the service pointer left null in base_'s initializer and hands base_ to the handler's
  // constructor.
  AdminBase& InitBase() {
    base_.PPPoE = bed_.service.get();
    return base_;
  }

  HttpAnswer Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    Headers h = {{"Authorization", bearer_}};
    // The content type goes only with a body, so GET and DELETE carry just the bearer header.
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return HttpRequest(server_->Port(), method, "/api/admin" + path, h, body);
  }
  HttpAnswer Hook(const std::string& target, const Headers& h = {}) {
    return HttpRequest(server_->Port(), "GET", target, h);
  }
  // A body without an error field yields a text holding the body, so a mismatch shows what came
  // back.
  static std::string Error(const HttpAnswer& a) {
    auto j = json::parse(a.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "(no error: " + a.body + ")";
  }
  // Exceptions off: a non-JSON body becomes a discarded value instead of throwing.
  static json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }
  PPPoEService& svc() { return *bed_.service; }
  // The configuration as the file on disk holds it.
  json SavedPPPoE() {
    auto cfg = Config::LoadFile(bed_.config->path());
    EXPECT_TRUE(cfg.ok());
    if (!cfg.ok()) return {};
    ConfigReadLock l(**cfg);
    const auto& p = (*cfg)->pppoe;
    return {{"interface", p.interface},
            {"ipPoolStart", p.ipPoolStart},
            {"ipPoolEnd", p.ipPoolEnd},
            {"localIP", p.localIP},
            {"enabled", p.enabled}};
  }

  PPPoEBed bed_;
  ServiceStack stack_{WithTables({AddAdminTables})};
  NetworkManager net_;
  AdminBase base_;
  PPPoEAdminHandler handler_;
  Router root_;
  // Declared last, so the server is destroyed first, before the handler and bed it calls into.
  std::unique_ptr<HttpServer> server_;
  std::string bearer_;
};

// ---- the token walls ------------------------------------------------------------

TEST_F(PPPoEAdminRoutes, EveryAdminRouteIsBehindTheAdminToken) {
  // Nine admin routes, each tried with five refusals; the ids in the paths need not exist, since
  // the handler is never reached.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/subscribers"},
      {"POST", "/subscribers"},
      {"PUT", "/subscribers/1"},
      {"DELETE", "/subscribers/1"},
      {"POST", "/subscribers/1/disconnect"},
      {"GET", "/pppoe/status"},
      {"POST", "/pppoe/toggle"},
      {"GET", "/pppoe/interfaces"},
      {"PUT", "/pppoe/config"},
  };
  // Each header set maps to the exact middleware error; the hook token in its own header does not
  // open admin routes.
  const std::pair<Headers, const char*> refusals[] = {
      {{}, "missing authorization header"},
      {{{"Authorization", "Token abc"}}, "invalid authorization format"},
      {{{"Authorization", "Bearer not-a-token"}}, "invalid or expired token"},
      {{{"Authorization", "Bearer " + *GenerateToken("admin", "another-secret")}}, "invalid or expired token"},
      {{{"X-Internal-Token", kHookToken}}, "missing authorization header"},
  };
  for (const auto& [method, path] : routes) {
    for (const auto& [headers, error] : refusals) {
      // Every method carries the same JSON body, so a route that acted on it would show in the
      // checks after the loop.
      auto a = HttpRequest(server_->Port(), method, std::string("/api/admin") + path, headers, R"({"enabled":false})");
      EXPECT_EQ(a.status, 401) << method << " " << path << " " << error;
      // The admin refusal is compared byte for byte with no trailing newline, unlike the hook
      // refusal checked with "\n" below.
      EXPECT_EQ(a.body, std::string(R"({"error":")") + error + "\"}") << method << " " << path;
    }
  }
  // No toggle reached the service, and StandinCalls recorded no server start.
  EXPECT_TRUE(svc().IsRunning() == false) << "nothing was toggled";
  EXPECT_EQ(bed_.StandinCalls().size(), 0u);
}

TEST_F(PPPoEAdminRoutes, HookTokenFromTheHeaderOrElseTheQuery) {
  // alice is moved between connected and disconnected by the hook calls below.
  auto sub = bed_.Add("alice", "pw", hours(24), 1024, 256);
  // A non-empty header decides alone, whatever the query holds; only a missing or empty header
  // falls back to the token parameter. Matches are exact: a prefix, an extra character, the admin
  // bearer and a bare loopback peer all get 403.
  struct Case {
    const char* name;
    Headers headers;
    std::string query_token;  // appended as &token= when not empty
    int status;
  } cases[] = {
      {"header", {{"X-Internal-Token", kHookToken}}, "", 200},
      {"query with no header", {}, kHookToken, 200},
      {"query with an empty header", {{"X-Internal-Token", ""}}, kHookToken, 200},
      {"wrong header, right query", {{"X-Internal-Token", "wrong"}}, kHookToken, 403},
      {"right header, wrong query", {{"X-Internal-Token", kHookToken}}, "wrong", 200},
      {"wrong header", {{"X-Internal-Token", "hook-token-0123456789abcdef0124"}}, "", 403},
      {"a prefix of the token", {{"X-Internal-Token", kHookToken.substr(0, 10)}}, "", 403},
      {"the token and more", {}, kHookToken + "x", 403},
      {"the admin bearer", {{"Authorization", bearer_}}, "", 403},
      {"none, from loopback", {}, "", 403},
  };
  for (const auto& c : cases) {
    // Each case reports ip-up then ip-down, so the down report always finds the address the up
    // report just stored.
    for (const std::string hook : {"ip-up", "ip-down"}) {
      std::string target = "/api/internal/pppoe/" + hook + "?username=alice&interface=ppp3";
      if (hook == "ip-up") target += "&ip=10.0.1.10";
      if (!c.query_token.empty()) target += "&token=" + c.query_token;
      // Cleared before each request so the expected firewall lines belong to that request alone.
      bed_.firewall_runner.Clear();
      auto a = Hook(target, c.headers);
      EXPECT_EQ(a.status, c.status) << c.name << " " << hook;
      if (c.status == 403) {
        EXPECT_EQ(a.body, "{\"error\":\"unauthorized\"}\n") << c.name;
        EXPECT_TRUE(bed_.firewall_runner.Lines().empty()) << c.name << ": a refused report changes nothing";
        // The row check is skipped: a refused report leaves PPPInterface as the last accepted
        // ip-down left it.
        continue;
      }
      // success is the string "true", not a JSON boolean.
      EXPECT_EQ(Body(a), (json{{"success", "true"}})) << c.name;
      const std::string verb = hook == "ip-up" ? "add" : "delete";
      EXPECT_EQ(bed_.firewall_runner.Lines(),
                std::vector<std::string>{"nft " + verb + " element inet quelvano allowed_ips { 10.0.1.10 }"})
          << c.name << " " << hook;
      // ip-up stores the interface name and ip-down clears it.
      EXPECT_EQ(bed_.Row(sub.ID).PPPInterface, hook == "ip-up" ? "ppp3" : "") << c.name;
    }
  }
}

// Unknown users and reports with no parameters are answered with success and run no command.
TEST_F(PPPoEAdminRoutes, HookReportsAboutNobodyStillAnswer200) {
  const Headers h = {{"X-Internal-Token", kHookToken}};
  for (const char* target : {"/api/internal/pppoe/ip-up?username=ghost&ip=10.0.1.99&interface=ppp1",
                             "/api/internal/pppoe/ip-down?username=ghost&interface=ppp1", "/api/internal/pppoe/ip-up",
                             "/api/internal/pppoe/ip-down"}) {
    auto a = Hook(target, h);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(Body(a), (json{{"success", "true"}})) << target;
  }
  EXPECT_TRUE(bed_.firewall_runner.Lines().empty());
  // Neither runner recorded anything.
  EXPECT_TRUE(bed_.runner.Lines().empty());
}

class PPPoEHookWithoutToken : public PPPoEAdminRoutes {
 protected:
  // With an empty hook token, the internal check goes by the peer address.
  PPPoEHookWithoutToken() : PPPoEAdminRoutes("") {}
};

TEST_F(PPPoEHookWithoutToken, OnlyLoopbackPeersAndNoPresentedTokenMatches) {
  // Over the real server the peer is 127.0.0.1.
  EXPECT_EQ(Hook("/api/internal/pppoe/ip-down?username=x&interface=ppp0").status, 200);
  // An empty token parameter does not spoil the loopback pass.
  EXPECT_EQ(Hook("/api/internal/pppoe/ip-down?username=x&interface=ppp0&token=").status, 200);

  struct Case {
    const char* remote;
    std::string header;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:40000", "", true},   {"[::1]:40000", "", true},           {"::1", "", true},
      {"127.0.0.1", "", true},         {"127.0.0.2:40000", "", false},      {"10.0.0.23:40000", "", false},
      {"10.0.0.23:40000", " ", false}, {"[::ffff:10.0.0.23]:1", "", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.remote_addr = c.remote;
    // An empty header string sends no header, so the " " case is the only one that sends one.
    if (!c.header.empty()) r.headers.Add("X-Internal-Token", c.header);
    // Checked on a hand-built Request, since over the real server the peer is always loopback.
    EXPECT_EQ(CheckInternalAuth(r, ""), c.allowed) << c.remote;
  }
  // A configured token: the loopback peer is no pass and "" never matches.
  Request r;
  r.remote_addr = "127.0.0.1:40000";
  // With a token configured, the loopback peer alone no longer passes.
  EXPECT_FALSE(CheckInternalAuth(r, kHookToken));
  r.query = "token=";
  // An empty token parameter is refused as well.
  EXPECT_FALSE(CheckInternalAuth(r, kHookToken));
}

// The shipped hook scripts, linked by the service as it links them on the
// board and run the way pppd runs them (interface $1, peer address $5, the
// name in PEERNAME), report through the routes with the configuration's
// admin secret; with jq or sed to read it, with curl or wget to send.
// About 50 programs started (sh, jq, sed, curl, wget): 3.9 s alone on a busy
// 4-core machine, 18 to 35 s as one of 16 copies at once.
QV_TEST_TIME_LIMIT(PPPoEAdminRoutes, ShippedHookScriptsReportThroughTheRoutes, 60);

TEST_F(PPPoEAdminRoutes, ShippedHookScriptsReportThroughTheRoutes) {
  const auto& p = bed_.options.paths;
  // The scripts come from the source tree and are copied over the paths the service links from.
  const std::filesystem::path shipped = std::filesystem::path(QV_SOURCE_DIR) / "packaging/scripts";
  for (const auto& [from, to] : {std::pair{"pppoe-ip-up.sh", p.ip_up_script}, {"pppoe-ip-down.sh", p.ip_down_script}}) {
    std::filesystem::copy_file(shipped / from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
  }
  // Started before the secret is saved; the scripts read the secret from the file only when they
  // run.
  ASSERT_OK(svc().Start());
  {
    ConfigWriteLock l(*bed_.config);
    // The scripts present the configuration's admin secret, so setting it to the hook token lets
    // their reports through.
    bed_.config->admin.secret = kHookToken;
    // Written to disk, since the scripts read the file and not the in-memory record.
    ASSERT_OK(bed_.config->SaveLocked());
  }
  // The name holds a space, '&' and '=', which would split the query unless the scripts encode it.
  auto sub = bed_.Add("ana b&c=d", "pw", hours(24));

  // Folders of tools: the script sees only what its PATH holds.
  auto tools = [&](const std::string& name, std::vector<std::string> progs) {
    std::filesystem::path bin = bed_.dir / ("bin-" + name);
    std::filesystem::create_directories(bin);
    for (const auto& prog : progs) {
      auto where = RunCmd("sh", {"-c", "command -v " + prog});
      if (!where.ok()) return std::string();
      std::filesystem::create_symlink(std::string(Trim(*where)), bin / prog);
    }
    return bin.string();
  };
  const std::string port = std::to_string(server_->Port());
  // env -i empties the environment, so the script sees only PATH, the config path, the port and
  // the peer variables given here.
  auto run = [&](const std::string& link, const std::string& path, const std::string& config) {
    return RunCmd("env", {"-i", "PATH=" + path, "QUELVANO_CONFIG=" + config, "QUELVANO_PORT=" + port,
                          "PEERNAME=" + sub.Username, "IFNAME=ppp7", "IPREMOTE=10.0.1.10", "/bin/sh", link, "ppp7",
                          "/dev/pts/3", "0", "10.0.1.1", "10.0.1.10", ""});
  };
  struct Case {
    const char* name;
    std::vector<std::string> progs;
  } cases[] = {
      {"jq and curl", {"sh", "jq", "sed", "head", "curl"}},
      {"sed and curl", {"sh", "sed", "head", "curl"}},
      {"sed and wget", {"sh", "sed", "head", "wget"}},
  };
  // Each tool set must produce the same row and the same firewall line, whichever reader and
  // sender the script uses.
  for (const auto& c : cases) {
    const std::string path = tools(c.name, c.progs);
    if (path.empty()) {
      ADD_FAILURE() << c.name << ": a tool is missing on this machine";
      continue;
    }
    bed_.firewall_runner.Clear();
    auto up = run(p.ip_up_link, path, bed_.config->path());
    ASSERT_OK(up) << c.name;
    auto row = bed_.Row(sub.ID);
    EXPECT_EQ(row.PPPInterface, "ppp7") << c.name;
    EXPECT_EQ(row.AssignedIP, "10.0.1.10") << c.name;
    // The up report adds the peer address to the allowed set.
    EXPECT_EQ(bed_.firewall_runner.Lines(),
              std::vector<std::string>{"nft add element inet quelvano allowed_ips { 10.0.1.10 }"})
        << c.name;

    ASSERT_OK(run(p.ip_down_link, path, bed_.config->path())) << c.name;
    EXPECT_EQ(bed_.Row(sub.ID).PPPInterface, "") << c.name;
  }

  // A configuration without the secret, or with another one: refused.
  const std::string other = bed_.dir.Write("other.json", R"({"admin": {"secret": "not-the-token"}})");
  const std::string none = bed_.dir.Write("none.json", R"({"admin": {"secret": ""}})");
  for (const std::string& config : {other, none, (bed_.dir / "missing.json").string()}) {
    // These runs use the system PATH rather than a tool folder, so only the configuration differs
    // between them.
    auto up = run(p.ip_up_link, "/usr/bin:/bin", config);
    EXPECT_FALSE(up.ok()) << config;
    EXPECT_EQ(bed_.Row(sub.ID).PPPInterface, "") << config;
  }
}

// ---- subscribers -------------------------------------------------------------

TEST_F(PPPoEAdminRoutes, CreateChecksItsBodyInOrder) {
  // 64 bytes is the longest accepted name; one byte more is refused.
  const std::string name64(64, 'n');
  // Builds a valid body, then applies the overrides: a null removes the key, any other value
  // replaces it.
  auto body = [](json over) {
    json b = {{"username", "bob"},
              {"password", "secret"},
              {"planName", "Home 10M"},
              {"speedUpKbps", 2048},
              {"speedDownKbps", 10240},
              {"marketSpeedDownKbps", 10000},
              {"marketSpeedUpKbps", 2000},
              {"expiresAt", "2099-01-31T23:59:59+08:00"},
              {"vlanId", 20}};
    for (auto& [k, v] : over.items()) {
      if (v.is_null()) {
        b.erase(k);
      } else {
        b[k] = v;
      }
    }
    return b.dump();
  };
  // Each case breaks one rule in an otherwise valid body. Speeds refuse text, a fraction, and
  // 99999999999, which is past 4294967295. Characters refuse apostrophe, double quote, backslash,
  // NUL, tab, DEL, CR and LF, and the expiry needs a date, a time and a zone. The cases run in
  // sequence, so the accepted 64-byte name creates the only row before its repeat gets 409.
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"not JSON", "{", 400, "invalid request body"},
      {"a speed as text", body({{"speedUpKbps", "fast"}}), 400, "invalid request body"},
      {"a speed past 32 bits", body({{"speedDownKbps", 99999999999}}), 400, "invalid request body"},
      {"a fractional speed", body({{"speedDownKbps", 1.5}}), 400, "invalid request body"},
      {"no username", body({{"username", nullptr}}), 400, "username and password required"},
      {"empty password", body({{"password", ""}}), 400, "username and password required"},
      {"65-byte name", body({{"username", name64 + "n"}}), 400, "username/password too long (max 64)"},
      {"65-byte password", body({{"password", std::string(65, 'p')}}), 400, "username/password too long (max 64)"},
      {"apostrophe in the password", body({{"password", "it's"}}), 400,
       "username/password contains invalid characters"},
      {"line feed in the name", body({{"username", "bob\nplugin"}}), 400,
       "username/password contains invalid characters"},
      {"carriage return", body({{"password", "a\rb"}}), 400, "username/password contains invalid characters"},
      {"double quote", body({{"username", "b\"ob"}}), 400, "username/password contains invalid characters"},
      {"backslash", body({{"password", "a\\b"}}), 400, "username/password contains invalid characters"},
      {"NUL in the password", body({{"password", std::string("a\0b", 3)}}), 400,
       "username/password contains invalid characters"},
      {"tab in the name", body({{"username", "bob\tx"}}), 400, "username/password contains invalid characters"},
      {"DEL in the name", body({{"username", "bob\x7f"}}), 400, "username/password contains invalid characters"},
      {"no expiry", body({{"expiresAt", nullptr}}), 400, "invalid expiresAt (use RFC3339 format)"},
      {"expiry without zone", body({{"expiresAt", "2099-01-31T23:59:59"}}), 400,
       "invalid expiresAt (use RFC3339 format)"},
      {"a date only", body({{"expiresAt", "2099-01-31"}}), 400, "invalid expiresAt (use RFC3339 format)"},
      {"64-byte name", body({{"username", name64}}), 201, ""},
      {"the same name again", body({{"username", name64}}), 409, "username already exists"},
  };
  for (const auto& c : cases) {
    auto a = Admin("POST", "/subscribers", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // A 201 answer carries the record, not an error, so only refusals are compared.
    if (c.status != 201) {
      EXPECT_EQ(Error(a), c.error) << c.name;
    }
  }
  auto list = Body(Admin("GET", "/subscribers"));
  // None of the refusals stored anything.
  ASSERT_EQ(list.size(), 1u) << "only the 64-byte name was stored";
  EXPECT_EQ(list[0]["username"], name64);
}

TEST_F(PPPoEAdminRoutes, CreateStoresTheInstantAndAnswersTheRecord) {
  // Every field is set, and the answer must echo each one.
  auto a = Admin("POST", "/subscribers",
                 R"({"username":"carla","password":"pw-c","planName":"Fiber","speedUpKbps":512,
                     "speedDownKbps":4096,"marketSpeedDownKbps":5000,"marketSpeedUpKbps":1000,
                     "expiresAt":"2099-01-31T23:59:59+08:00","vlanId":7})");
  ASSERT_EQ(a.status, 201) << a.body;
  json rec = Body(a);
  ASSERT_TRUE(rec.is_object());
  EXPECT_GT(rec["id"].get<uint32_t>(), 0u);
  // The record includes the password in clear, starts with no address or interface, and has
  // isActive true.
  for (auto [key, value] : std::initializer_list<std::pair<const char*, json>>{{"username", "carla"},
                                                                               {"password", "pw-c"},
                                                                               {"planName", "Fiber"},
                                                                               {"speedUpKbps", 512},
                                                                               {"speedDownKbps", 4096},
                                                                               {"marketSpeedDownKbps", 5000},
                                                                               {"marketSpeedUpKbps", 1000},
                                                                               {"vlanId", 7},
                                                                               {"isActive", true},
                                                                               {"assignedIP", ""},
                                                                               {"pppInterface", ""}}) {
    EXPECT_EQ(rec[key], value) << key;
  }
  auto row = bed_.Row(rec["id"].get<uint32_t>());
  // 23:59:59 at +08:00 is 15:59:59 UTC, so the row holds the instant, not the written offset.
  EXPECT_EQ(row.ExpiresAt.Unix(), 4073558399) << "2099-01-31T15:59:59Z";
  EXPECT_TRUE(row.IsActive);
  // The account is written to the CHAP secrets with the name and password quoted and * in the
  // server column.
  EXPECT_NE(bed_.ChapSecrets().find("\"carla\" * \"pw-c\" "), std::string::npos);
}

TEST_F(PPPoEAdminRoutes, ACreatedPastExpiryNeverDialsInAndTheNextRoundSwitchesItOff) {
  // An expiry already in the past is still accepted with 201.
  auto a = Admin("POST", "/subscribers", R"({"username":"late","password":"pw","expiresAt":"2020-01-01T00:00:00Z"})");
  ASSERT_EQ(a.status, 201) << a.body;
  const uint32_t id = Body(a)["id"].get<uint32_t>();
  // The expired account is not written to the CHAP secrets.
  EXPECT_EQ(bed_.ChapSecrets().find("late"), std::string::npos);
  // Its row stays active until an expiry round runs.
  EXPECT_TRUE(bed_.Row(id).IsActive);
  svc().CheckExpired();
  EXPECT_FALSE(bed_.Row(id).IsActive);
}

TEST_F(PPPoEAdminRoutes, ListIsNewestFirstWithPasswords) {
  bed_.Add("first", "pw-1", hours(1));
  // Five seconds apart, so the creation times differ and decide the order.
  bed_.clock.Advance(std::chrono::seconds(5));
  bed_.Add("second", "pw-2", hours(1));
  auto a = Admin("GET", "/subscribers");
  ASSERT_EQ(a.status, 200);
  json list = Body(a);
  ASSERT_EQ(list.size(), 2u);
  // Newest first, and passwords are included.
  EXPECT_EQ(list[0]["username"], "second");
  EXPECT_EQ(list[0]["password"], "pw-2");
  EXPECT_EQ(list[1]["username"], "first");
}

TEST_F(PPPoEAdminRoutes, UpdateTakesOnlyTheTableKeysAndReshapesAConnectedSubscriber) {
  auto sub = bed_.Add("dora", "pw", hours(24), 1024, 256);
  // dora is connected on ppp0, so the update must reshape a live interface.
  svc().HandleIPUp("dora", "10.0.1.10", "ppp0");
  const auto before = bed_.Row(sub.ID);
  // These 30 s on the test clock show up as the UpdatedAt difference.
  bed_.clock.Advance(std::chrono::seconds(30));
  // Cleared so only the update's commands remain.
  bed_.runner.Clear();

  // Only speedDownKbps changes the row; assignedIp, id and createdAt are ignored rather than
  // refused, and the answer is still 200.
  auto a = Admin("PUT", "/subscribers/" + std::to_string(sub.ID),
                 R"({"speedDownKbps":2048,"assignedIp":"10.9.9.9","id":99,"createdAt":"2001-01-01T00:00:00Z"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a), (json{{"success", "true"}}));
  auto after = bed_.Row(sub.ID);
  EXPECT_EQ(after.SpeedDownKbps, 2048);
  // The upload speed, absent from the body, keeps its value.
  EXPECT_EQ(after.SpeedUpKbps, 256);
  EXPECT_EQ(after.AssignedIP, "10.0.1.10");
  EXPECT_EQ(after.CreatedAt.Unix(), before.CreatedAt.Unix());
  // UpdatedAt moves by exactly the 30 s advanced above, and CreatedAt stays.
  EXPECT_EQ(after.UpdatedAt.Unix(), before.UpdatedAt.Unix() + 30);
  auto tc = bed_.runner.Lines();
  // The new download speed reaches the connected interface: a cake qdisc of 2048 kbit on ppp0.
  EXPECT_NE(std::find(tc.begin(), tc.end(), "tc qdisc add dev ppp0 root cake bandwidth 2048kbit"), tc.end())
      << testing::PrintToString(tc);
}

TEST_F(PPPoEAdminRoutes, UpdateAnswers) {
  auto sub = bed_.Add("eve", "pw", hours(24));
  // Most cases target eve's row, whose state is checked after the loop.
  const std::string path = "/subscribers/" + std::to_string(sub.ID);
  // Refused: ids that are not a plain uint32 (4294967296 is 2^32), bodies that are not objects,
  // forbidden characters, and wrong JSON types, a null username among them. Accepted: the largest
  // uint32 id though no row has it, 2048.0 as a whole number, a negative market speed, and an
  // empty name.
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    const char* error;
  } cases[] = {
      {"id not a number", "/subscribers/abc", "{}", 400, "invalid id"},
      {"id negative", "/subscribers/-1", "{}", 400, "invalid id"},
      {"id over 32 bits", "/subscribers/4294967296", "{}", 400, "invalid id"},
      {"not JSON", path, "{", 400, "invalid request body"},
      {"not an object", path, "[1]", 400, "invalid request body"},
      {"apostrophe in the password", path, R"({"password":"it's"})", 400, "password contains invalid characters"},
      {"backslash in the name", path, R"({"username":"a\\b"})", 400, "username contains invalid characters"},
      {"NUL in the password", path, R"({"password":"a\u0000b"})", 400, "password contains invalid characters"},
      {"line feed in the name", path, R"({"username":"a\nplugin x"})", 400, "username contains invalid characters"},
      {"expiry not RFC 3339", path, R"({"expiresAt":"tomorrow"})", 400, "invalid expiresAt"},
      {"a text for a flag", path, R"({"isActive":"yes"})", 400, "invalid request body"},
      {"a text for a speed", path, R"({"speedDownKbps":"fast"})", 400, "invalid request body"},
      {"a fraction", path, R"({"speedDownKbps":1.5})", 400, "invalid request body"},
      {"a speed past 32 bits", path, R"({"speedDownKbps":99999999999})", 400, "invalid request body"},
      {"a number for the name", path, R"({"username":5})", 400, "invalid request body"},
      {"no name", path, R"({"username":null})", 400, "invalid request body"},
      {"an array", path, R"({"vlanId":[1]})", 400, "invalid request body"},
      {"an unknown id", "/subscribers/4294967295", R"({"planName":"x"})", 200, ""},
      {"a whole number written as a fraction", path, R"({"speedDownKbps":2048.0,"marketSpeedUpKbps":-1})", 200, ""},
      {"an empty name", path, R"({"username":""})", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = Admin("PUT", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(Error(a), c.error) << c.name;
    }
  }
  // Only the accepted cases changed the row: the empty name, 2048 and -1; the password and the
  // active flag never got a valid new value.
  EXPECT_EQ(bed_.Row(sub.ID).Username, "");
  EXPECT_EQ(bed_.Row(sub.ID).Password, "pw");
  EXPECT_EQ(bed_.Row(sub.ID).SpeedDownKbps, 2048);
  EXPECT_EQ(bed_.Row(sub.ID).MarketSpeedUpKbps, -1);
  EXPECT_TRUE(bed_.Row(sub.ID).IsActive) << "no refused value was stored";

  // 100 bytes, past the limit create enforces, yet the update stores it.
  const std::string long_name(100, 'x');
  ASSERT_EQ(
      Admin(
          "PUT", path,
          json{{"username", long_name}, {"isActive", false}, {"vlanId", 12}, {"expiresAt", "2099-06-30T08:00:00-03:00"}}
              .dump())
          .status,
      200);
  auto row = bed_.Row(sub.ID);
  EXPECT_EQ(row.Username, long_name);
  EXPECT_FALSE(row.IsActive);
  EXPECT_EQ(row.VlanID, 12);
  // 08:00 at -03:00 is 11:00 UTC on 2099-06-30. Counting from 2099-01-31T16:00:00Z, which is
  // 4073558400, that is 150 days (12960000 s) later less 5 h (18000 s): 4086500400.
  EXPECT_EQ(row.ExpiresAt.Unix(), 4086500400);

  bed_.Add("frank", "pw", hours(24));
  // A rename onto a taken name is not checked in advance; the database's unique constraint fails,
  // and its text comes back with 500.
  auto taken = Admin("PUT", path, R"({"username":"frank"})");
  EXPECT_EQ(taken.status, 500);
  EXPECT_NE(Error(taken).find("UNIQUE"), std::string::npos) << taken.body;
}

TEST_F(PPPoEAdminRoutes, DeleteAndDisconnect) {
  // Three rows: one to delete, one never connected, one connected on ppp4.
  auto gone = bed_.Add("gone", "pw", hours(24));
  auto idle = bed_.Add("idle", "pw", hours(24));
  auto live = bed_.Add("live", "pw", hours(24));
  svc().HandleIPUp("live", "10.0.1.12", "ppp4");
  // error holds a prefix, since the unknown-id failures add the lookup's own text after "find
  // subscriber: ", with 500 rather than 404.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    int status;
    std::string error;  // a prefix of the error text
  } cases[] = {
      {"delete a text id", "DELETE", "/subscribers/abc", 400, "invalid id"},
      {"disconnect a text id", "POST", "/subscribers/x1/disconnect", 400, "invalid id"},
      {"delete an unknown id", "DELETE", "/subscribers/9999", 500, "find subscriber: "},
      {"disconnect an unknown id", "POST", "/subscribers/9999/disconnect", 500, "find subscriber: "},
      {"disconnect one not connected", "POST", "/subscribers/" + std::to_string(idle.ID) + "/disconnect", 500,
       "subscriber not connected"},
      {"disconnect a connected one", "POST", "/subscribers/" + std::to_string(live.ID) + "/disconnect", 200, ""},
      {"delete", "DELETE", "/subscribers/" + std::to_string(gone.ID), 200, ""},
  };
  for (const auto& c : cases) {
    auto a = Admin(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(Body(a), (json{{"success", "true"}})) << c.name;
    } else {
      // rfind from position 0 succeeds only at the start, so this is a prefix test.
      EXPECT_EQ(Error(a).rfind(c.error, 0), 0u) << c.name << ": " << a.body;
    }
  }
  // A disconnect clears the interface but keeps the row and its active flag.
  EXPECT_EQ(bed_.Row(live.ID).PPPInterface, "");
  EXPECT_TRUE(bed_.Row(live.ID).IsActive) << "a disconnect keeps the account";
  // Row throws for a deleted id, and the name is gone from the CHAP secrets as well.
  EXPECT_THROW(bed_.Row(gone.ID), std::runtime_error);
  EXPECT_EQ(bed_.ChapSecrets().find("gone"), std::string::npos);
}

// ---- the server ------------------------------------------------------------------

TEST_F(PPPoEAdminRoutes, StatusToggleAndInterfaces) {
  {
    // With the LAN interface set to br-lan, the interface list answers exactly that one name.
    ConfigWriteLock l(*bed_.config);
    bed_.config->network.lan.interface = "br-lan";
  }
  bed_.Add("a", "pw", hours(1));
  // One account expired an hour ago: totalSubs counts both, activeSubs only one.
  bed_.Add("b", "pw", -hours(1));
  auto interfaces = Admin("GET", "/pppoe/interfaces");
  EXPECT_EQ(interfaces.status, 200);
  EXPECT_EQ(Body(interfaces), json::array({"br-lan"}));

  // A non-boolean enabled is refused before anything starts.
  EXPECT_EQ(Error(Admin("POST", "/pppoe/toggle", R"({"enabled":"yes"})")), "invalid request body");
  ASSERT_EQ(Admin("POST", "/pppoe/toggle", R"({"enabled":true})").status, 200);
  EXPECT_TRUE(svc().IsRunning());
  auto status = Admin("GET", "/pppoe/status");
  ASSERT_EQ(status.status, 200);
  // Nobody has dialed in, so connectedSubs is 0; interface is the bed's eth1.
  EXPECT_EQ(Body(status), (json{{"enabled", true},
                                {"running", true},
                                {"totalSubs", 2},
                                {"activeSubs", 1},
                                {"connectedSubs", 0},
                                {"interface", "eth1"}}));

  ASSERT_EQ(Admin("POST", "/pppoe/toggle", R"({"enabled":false})").status, 200);
  EXPECT_FALSE(svc().IsRunning());
  // Switching off also saves enabled false to the file.
  EXPECT_EQ(SavedPPPoE()["enabled"], false);
  EXPECT_EQ(Body(Admin("GET", "/pppoe/status"))["running"], false);
}

TEST_F(PPPoEAdminRoutes, ServerSettings) {
  LogCapture logs;
  // Stopped: a new interface is saved and nothing starts.
  auto a = Admin("PUT", "/pppoe/config", R"({"interface":"eth2.10"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(svc().IsRunning());
  EXPECT_EQ(SavedPPPoE()["interface"], "eth2.10");
  EXPECT_TRUE(logs.Has("admin: PPPoE config updated"));

  ASSERT_OK(svc().Start());
  auto first = svc().ServerProcess();
  // Waits for the first server to record its arguments, so a count of two later means exactly one
  // restart.
  ASSERT_TRUE(WaitUntil([&] { return bed_.StandinCalls().size() == 1; })) << "the first server has recorded itself";
  // The pool alone: saved, empty fields keep theirs, no restart.
  ASSERT_EQ(Admin("PUT", "/pppoe/config", R"({"ipPoolEnd":"10.0.1.100","interface":""})").status, 200);
  EXPECT_EQ(svc().ServerProcess(), first);
  EXPECT_EQ(SavedPPPoE(), (json{{"interface", "eth2.10"},
                                {"ipPoolStart", "10.0.1.10"},
                                {"ipPoolEnd", "10.0.1.100"},
                                {"localIP", "10.0.1.1"},
                                {"enabled", true}}));
  // Running: a new interface restarts the server on it.
  ASSERT_EQ(Admin("PUT", "/pppoe/config", R"({"interface":"eth3","localIP":"10.0.1.2"})").status, 200);
  auto second = svc().ServerProcess();
  ASSERT_NE(second, nullptr);
  // A new process object replaces the first, which must have exited.
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->Exited());
  ASSERT_TRUE(WaitUntil([&] { return bed_.StandinCalls().size() == 2; }));
  auto calls = bed_.StandinCalls();
  // The restarted server got the new interface and local address with the unchanged pool start;
  // compared as a prefix because more arguments follow.
  EXPECT_EQ(calls[1].rfind("pppoe-server -I eth3 -L 10.0.1.2 -R 10.0.1.10 -N 91 ", 0), 0u) << calls[1];

  // A semicolon, a space, 17 characters and a trailing newline each get the same short refusal.
  for (const char* bad : {"eth0;reboot", "eth 0", "a-very-long-name0", "eth0\n"}) {
    auto r = Admin("PUT", "/pppoe/config", json{{"interface", bad}}.dump());
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Error(r), "invalid interface name") << bad;
  }
  // A number where the name belongs is a body type error, not a name error.
  EXPECT_EQ(Error(Admin("PUT", "/pppoe/config", R"({"interface":3})")), "invalid request body");
  // A control character in an address would reach the server's options.
  const std::string saved = test::ReadFile(bed_.config->path());
  struct AddressCase {
    const char* body;
    const char* error;
  };
  // Even beside a valid interface, a bad localIP refuses the whole request, so eth3 stays saved
  // and in use.
  for (const AddressCase& c : {
           AddressCase{R"({"ipPoolStart":"10.0.1.10\n-k"})", "ipPoolStart contains invalid characters"},
           AddressCase{R"({"ipPoolEnd":"10.0.1.100\u0000"})", "ipPoolEnd contains invalid characters"},
           AddressCase{R"({"localIP":"10.0.1.1\r"})", "localIP contains invalid characters"},
           AddressCase{R"({"interface":"eth4","localIP":"10.0.1.1\t"})", "localIP contains invalid characters"},
       }) {
    auto r = Admin("PUT", "/pppoe/config", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Error(r), c.error) << c.body;
  }
  EXPECT_EQ(test::ReadFile(bed_.config->path()), saved) << "nothing written";
  EXPECT_EQ(SavedPPPoE()["interface"], "eth3");
  // The refused requests leave the running process in place too.
  EXPECT_EQ(svc().ServerProcess(), second);
}

// The configuration file cannot be written: 500 with a sentence, and the
// running program keeps what it had (record, file, server).
TEST_F(PPPoEAdminRoutes, ServerSettingsThatCannotBeSaved) {
  LogCapture logs;
  ASSERT_OK(svc().Start());
  const auto first = svc().ServerProcess();
  PPPoEConfig before;
  {
    ConfigReadLock l(*bed_.config);
    before = bed_.config->pppoe;
  }
  const std::string file = test::ReadFile(bed_.config->path());
  struct Case {
    const char *method, *path, *body, *what;
  };
  // The settings route and the toggle both save the file, and both must fail the same way.
  for (const Case& c : {
           Case{"PUT", "/pppoe/config", R"({"interface":"eth5","ipPoolEnd":"10.0.1.99"})", "The PPPoE settings"},
           Case{"POST", "/pppoe/toggle", R"({"enabled":false})", "The PPPoE server setting"},
       }) {
    // A directory with an entry in it at the temporary file's path makes opening that path for
    // writing fail, so the save fails.
    std::filesystem::create_directories(bed_.config->path() + ".tmp/x");
    auto a = Admin(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 500) << c.path;
    // The refusal names the setting, carries the open error, and says nothing was changed.
    EXPECT_EQ(Error(a).rfind(std::string(c.what) + " could not be saved (write temp config: open ", 0), 0u) << Error(a);
    EXPECT_NE(Error(a).find("nothing was changed"), std::string::npos) << Error(a);
    {
      ConfigReadLock l(*bed_.config);
      EXPECT_EQ(bed_.config->pppoe.interface, before.interface) << c.path;
      EXPECT_EQ(bed_.config->pppoe.ipPoolEnd, before.ipPoolEnd) << c.path;
      EXPECT_EQ(bed_.config->pppoe.enabled, before.enabled) << c.path;
    }
    EXPECT_EQ(test::ReadFile(bed_.config->path()), file) << c.path;
    EXPECT_TRUE(svc().IsRunning()) << c.path;
    EXPECT_EQ(svc().ServerProcess(), first) << c.path << ": no restart or stop after a failed save";
    // Removed after each case, so the file can be written again once the loop is done.
    std::filesystem::remove_all(bed_.config->path() + ".tmp");
  }
  EXPECT_TRUE(logs.Has("admin: failed to save PPPoE config"));
}

TEST_F(PPPoEAdminRoutes, ServerSettingsSavedButNotApplied) {
  LogCapture logs;
  // Running, so an interface change calls for a restart.
  ASSERT_OK(svc().Start());
  // Saved, but the restart fails: a DNS value the options file refuses.
  {
    ConfigWriteLock l(*bed_.config);
    // Set straight into the in-memory record, past the route's checks, so only the options-file
    // writer meets the bad value.
    bed_.config->pppoe.dns = "8.8.8.8\nplugin x.so";
  }
  // The save succeeds and the restart then fails on the DNS value: 500, while the new interface
  // stays in the file.
  auto a = Admin("PUT", "/pppoe/config", R"({"interface":"eth6"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(Error(a).rfind("config saved but PPPoE restart failed: write pppoe-server-options: ", 0), 0u) << a.body;
  EXPECT_TRUE(logs.Has("admin: PPPoE restart failed after interface change"));
  EXPECT_EQ(SavedPPPoE()["interface"], "eth6");
}

}  // namespace
}  // namespace qv::test
