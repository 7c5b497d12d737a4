// The portal through the router: the client-identification group of the
// route table, a real SQLite file, the real session manager, billing engine
// and voucher service, and recording fakes only for the firewall and the
// traffic shaping. Requests carry a peer address that a small neighbour
// table maps to a MAC, as the kernel's would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/tables.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/portal_data_version.hpp"
#include "core/time.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "network/enforcement.hpp"
#include "portal/portal_handler.hpp"
#include "portal/promotion_handler.hpp"
#include "portal/tables.hpp"
#include "portal/theme_colors.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_server.hpp"
#include "support/refused_write.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "vending/billing_engine.hpp"
#include "vending/session/session_manager.hpp"
#include "vending/voucher_service.hpp"

namespace qv {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kMacA = "AA:BB:CC:DD:EE:01";
constexpr const char* kMacB = "AA:BB:CC:DD:EE:02";
constexpr const char* kIpA = "10.0.0.23";
constexpr const char* kIpB = "10.0.0.24";
constexpr const char* kIpUnknown = "10.0.0.99";

// The process's zone for every test here: +08:00 without daylight saving,
// so local and UTC days differ between 00:00 and 08:00 local time.
struct ManilaZone {
  ManilaZone() {
    setenv("TZ", "<+08>-8", 1);
    tzset();
  }
};

SysTime LocalInstant(const char* stored) { return Time::Parse(stored)->instant; }

class PortalTest : public ::testing::Test {
 protected:
  PortalTest() : s_(StackAt("2026-06-08 15:00:00+08:00")) {}

  static test::StackOptions StackAt(const char* local) {
    test::StackOptions o;
    o.seed_defaults = false;  // the tests add their own rates
    o.start = LocalInstant(local);
    o.more_tables = {AddAdminTables, AddPortalTables};
    return o;
  }

  void SetUp() override {
    static ManilaZone zone;
    ASSERT_OK(SetSetting(s_.db(), "first_boot_complete", "true", "system"));
    {
      ConfigWriteLock l(s_.config);
      s_.config.portal.title = "Piso WiFi";
      s_.config.portal.billingMode = "time";
      s_.config.network.lan.ip = "10.0.0.1";
    }
    Build(TemplatesBase());
    AddRate(5, 30, "time", 1);
    AddRate(10, 0, "data", 2, 100);
    AddRate(20, 120, "Data", 3);
  }

  void TearDown() override {
    portal_.reset();
    s_.sessions->Stop();
  }

  // The project's own portal templates, in a base directory of their own.
  // Until the layout (base.html) exists in the tree a bare one stands in.
  std::filesystem::path TemplatesBase() {
    namespace fs = std::filesystem;
    const fs::path src = fs::path(QV_SOURCE_DIR) / "web/templates/portal";
    const fs::path dst = s_.dir / "base/web/templates/portal";
    fs::create_directories(dst);
    for (const auto& e : fs::directory_iterator(src)) fs::copy_file(e.path(), dst / e.path().filename());
    if (!fs::exists(dst / "base.html"))
      s_.dir.Write("base/web/templates/portal/base.html",
                   "<!doctype html><html><head><title>{{PortalName}}</title></head><body>{{> content}}</body></html>");
    return s_.dir / "base";
  }

  // (Re)builds the handler and the identified group with templates from base.
  void Build(const std::filesystem::path& base) {
    router_ = std::make_unique<Router>();
    portal_ =
        std::make_unique<PortalHandler>(s_.db(), *s_.sessions, *s_.billing, *s_.vouchers, s_.config, base, s_.clock);
    auto lookup = [this](std::string_view ip) -> std::string {
      std::lock_guard l(neigh_mu_);
      auto it = neighbours_.find(std::string(ip));
      return it == neighbours_.end() ? "" : it->second;
    };
    Router& client = router_->Group("/", {ClientIdentify(false, lookup)});
    portal_->RegisterPortalRoutes(client);
    portal_->RegisterCapturedRoutes(*router_);
  }

  Response Call(const std::string& method, const std::string& target, const std::string& ip = kIpA,
                const std::string& body = "", const std::string& content_type = "application/json",
                const std::string& user_agent = "") {
    Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.remote_addr = ip + ":40000";
    r.body = body;
    if (!body.empty()) r.headers.Set("Content-Type", content_type);
    // Each test device has a user agent of its own unless told otherwise.
    r.headers.Set("User-Agent", user_agent.empty() ? "TestPhone/1.0 (" + ip + ")" : user_agent);
    r.headers.Set("Accept-Language", "en-PH");
    return router_->Serve(r);
  }
  static json Body(const Response& r) { return json::parse(r.body); }

  void AddRate(double pesos, int mins, const std::string& type, int order, std::optional<int32_t> mb = {}) {
    TimerRate r;
    r.AmountPesos = pesos;
    r.DurationMins = mins;
    r.RateType = type;
    r.SortOrder = order;
    r.DataLimitMB = mb;
    ASSERT_OK(Insert(s_.db(), r));
    Changed();
  }
  // What an administration route does after changing what the portal shows.
  static void Changed() { PortalDataVersion::Process().Bump(); }
  uint64_t AddClient(const std::string& mac, const std::string& fingerprint = "", const std::string& host = "") {
    Client c;
    c.MAC = mac;
    c.DeviceFingerprint = fingerprint;
    c.Hostname = host;
    EXPECT_OK(Insert(s_.db(), c));
    return c.ID;
  }
  // A sessions row written directly (a row the session manager does not hold).
  uint64_t AddSessionRow(const std::string& mac, const std::string& type, const char* started, int secs,
                         bool active = true, bool paused = false, int remaining = 0) {
    Session s;
    auto client = First<Client>(s_.db(), "mac = ?", {mac});
    s.ClientID = client.ok() ? client->ID : AddClient(mac);
    s.MAC = mac;
    // The pair the client asks from (a row is the session of its own pair).
    s.IPAddress = mac == kMacA ? kIpA : mac == kMacB ? kIpB : "";
    s.Type = type;
    s.StartedAt = *Time::Parse(started);
    s.ExpiresAt = Time{s.StartedAt.instant + seconds(secs), s.StartedAt.offset_secs};
    s.RemainingSecs = remaining ? remaining : secs;
    s.IsActive = active;
    s.IsPaused = paused;
    if (paused) s.PausedAt = s.StartedAt;
    EXPECT_OK(Insert(s_.db(), s));
    if (!active) {
      EXPECT_OK(UpdateColumns<Session>(s_.db(), s.ID, {{"is_active", int64_t{0}}}));
    }
    return s.ID;
  }
  Client ClientOf(const std::string& mac) { return First<Client>(s_.db(), "mac = ?", {mac}).value(); }
  void Neighbour(const std::string& ip, const std::string& mac) {
    std::lock_guard l(neigh_mu_);
    neighbours_[ip] = mac;
  }

  test::ServiceStack s_;
  std::unique_ptr<PortalHandler> portal_;
  std::unique_ptr<Router> router_;
  std::mutex neigh_mu_;
  std::map<std::string, std::string> neighbours_{{kIpA, kMacA}, {kIpB, kMacB}};
};

// ---- connectivity probes ------------------------------------------------------

const char* kProbePaths[] = {"/hotspot-detect.html", "/library/test/success.html",
                             "/generate_204",        "/gen_204",
                             "/connecttest.txt",     "/ncsi.txt",
                             "/canonical.html",      "/success.txt"};

TEST_F(PortalTest, ProbesRedirectUnpaidAndUnknownClients) {
  for (const char* ip : {kIpA, kIpUnknown}) {
    for (const char* p : kProbePaths) {
      Response r = Call("GET", p, ip);
      EXPECT_EQ(r.status, 302) << p << " from " << ip;
      EXPECT_EQ(r.headers.Get("Location"), "http://10.0.0.1/") << p;
    }
  }
  // An expired (inactive) row is not online either.
  AddSessionRow(kMacA, "coin", "2026-06-08 10:00:00+08:00", 600, /*active=*/false);
  EXPECT_EQ(Call("GET", "/generate_204").status, 302);

  {
    ConfigWriteLock l(s_.config);
    s_.config.network.lan.ip.clear();
  }
  EXPECT_EQ(Call("GET", "/ncsi.txt").headers.Get("Location"), "http://10.0.0.1/");
  {
    ConfigWriteLock l(s_.config);
    s_.config.network.lan.ip = "192.168.50.1";
  }
  EXPECT_EQ(Call("GET", "/ncsi.txt").headers.Get("Location"), "http://192.168.50.1/");
}

TEST_F(PortalTest, ProbesAnswerSuccessForPaidAndPausedClients) {
  struct Want {
    const char* path;
    int status;
    const char* type;  // "" = not set by the handler's choice
    const char* body;
  };
  const Want wants[] = {
      {"/hotspot-detect.html", 200, "text/html",
       "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"},
      {"/library/test/success.html", 200, "text/html",
       "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"},
      {"/generate_204", 204, nullptr, ""},
      {"/gen_204", 204, nullptr, ""},
      {"/connecttest.txt", 200, "text/plain", "Microsoft Connect Test"},
      {"/ncsi.txt", 200, "text/plain", "Microsoft NCSI"},
      {"/canonical.html", 200, "text/plain", "success\n"},
      {"/success.txt", 200, "text/plain", "success\n"},
  };
  AddSessionRow(kMacA, "coin", "2026-06-08 14:00:00+08:00", 7200);
  AddSessionRow(kMacB, "coin", "2026-06-08 14:00:00+08:00", 7200, true, /*paused=*/true);
  for (const char* ip : {kIpA, kIpB}) {
    for (const Want& w : wants) {
      Response r = Call("GET", w.path, ip);
      EXPECT_EQ(r.status, w.status) << w.path << " from " << ip;
      EXPECT_EQ(r.body, w.body) << w.path;
      if (w.type) {
        EXPECT_TRUE(r.headers.Get("Content-Type").starts_with(w.type)) << w.path;
      }
    }
  }
  EXPECT_EQ(Call("GET", "/hotspot-detect.html").body.size(), 68u);
  // Only GET is routed.
  EXPECT_EQ(Call("POST", "/generate_204").status, 405);
}

TEST_F(PortalTest, RequestMacIsNormalisedBeforeLookUp) {
  // A neighbour entry in another spelling still finds the upper-case row.
  Neighbour(kIpA, "aa-bb-cc-dd-ee-01");
  AddSessionRow(kMacA, "coin", "2026-06-08 14:00:00+08:00", 7200);
  EXPECT_EQ(Call("GET", "/generate_204").status, 204);
  Response s = Call("GET", "/api/portal/session");
  EXPECT_EQ(Body(s)["active"], true);
}

// ---- pages ------------------------------------------------------------------------

TEST_F(PortalTest, FirstBootRedirectsToSetupEvenWithASession) {
  AddSessionRow(kMacA, "coin", "2026-06-08 14:00:00+08:00", 7200);
  for (const char* v : {"", "false", "0", "yes"}) {
    ASSERT_OK(SetSetting(s_.db(), "first_boot_complete", v, "system"));
    Changed();
    Response r = Call("GET", "/");
    EXPECT_EQ(r.status, 302) << "first_boot_complete=" << v;
    EXPECT_EQ(r.headers.Get("Location"), "/setup");
  }
  for (const char* v : {"true", "1", "T", "TRUE", "True", "t"}) {
    ASSERT_OK(SetSetting(s_.db(), "first_boot_complete", v, "system"));
    Changed();
    EXPECT_EQ(Call("GET", "/").status, 200) << "first_boot_complete=" << v;
  }
}

// Over the real server the landing and status pages go gzip-compressed to
// a phone that takes gzip, and decompress to the page the others get. Two
// python3 starts (the decoder) on a loaded machine take seconds.
QV_TEST_TIME_LIMIT(PortalTest, PagesOverLoopbackAreCompressedForClientsThatTakeGzip, 30);
TEST_F(PortalTest, PagesOverLoopbackAreCompressedForClientsThatTakeGzip) {
  test::LoopbackServer server;
  Router& client = server.router().Group("/", {ClientIdentify(false, [](std::string_view) { return kMacA; })});
  portal_->RegisterPortalRoutes(client);
  ASSERT_OK(server.Start());
  for (const char* page : {"landing", "status"}) {
    SCOPED_TRACE(page);
    if (std::string(page) == "status") {
      ASSERT_OK(s_.sessions->StartSession(kMacA, "127.0.0.1", 30, "coin"));
    }
    auto plain = test::HttpRequest(server.Port(), "GET", "/");
    auto packed = test::HttpRequest(server.Port(), "GET", "/", {{"Accept-Encoding", "gzip, deflate, br"}});
    auto refused = test::HttpRequest(server.Port(), "GET", "/", {{"Accept-Encoding", "gzip;q=0, br"}});
    ASSERT_EQ(plain.status, 200);
    ASSERT_EQ(packed.status, 200);
    EXPECT_NE(plain.body.find(std::string("data-page=\"") + page + "\""), std::string::npos);
    EXPECT_EQ(plain.Header("Content-Encoding"), "");
    EXPECT_EQ(refused.Header("Content-Encoding"), "");
    EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
    for (const auto* a : {&plain, &packed, &refused}) EXPECT_EQ(a->Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(packed.Header("Cache-Control"), "no-store");
    auto unpacked = test::Gunzip(packed.body);
    ASSERT_TRUE(unpacked) << "not valid gzip";
    if (std::string(page) == "landing") {
      EXPECT_EQ(*unpacked, plain.body);
    } else {  // the clock may have moved a second between the two
      EXPECT_NE(unpacked->find("data-page=\"status\""), std::string::npos);
    }
    std::printf("    %s page: %zu bytes, %zu gzip-compressed\n", page, plain.body.size(), packed.body.size());
  }
}

TEST_F(PortalTest, LandingPageForUnknownClientRendersEscapedAndUncached) {
  {
    ConfigWriteLock l(s_.config);
    s_.config.portal.title = "Juan's <Wi-Fi> & \"more\"";
    s_.config.portal.announcement = "<script>alert(1)</script>";
  }
  Response r = Call("GET", "/", kIpUnknown);
  ASSERT_EQ(r.status, 200) << r.BodyText();
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_NE(r.BodyText().find("data-page=\"landing\""), std::string::npos);
  // An icon of its own: the browser asks the gateway for no /favicon.ico.
  EXPECT_NE(r.BodyText().find("<link rel=\"icon\" href=\"data:,\">"), std::string::npos);
  EXPECT_EQ(r.BodyText().find("<script>alert(1)</script>"), std::string::npos);
  EXPECT_NE(r.BodyText().find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(r.BodyText().find("<Wi-Fi>"), std::string::npos);
  EXPECT_NE(r.BodyText().find("&lt;Wi-Fi&gt; &amp;"), std::string::npos);
  // No coin slot without a MAC; the rates are still shown.
  EXPECT_EQ(r.BodyText().find("id=\"qv-claim\""), std::string::npos);
  EXPECT_NE(r.BodyText().find("We could not identify your device"), std::string::npos);
  EXPECT_NE(r.BodyText().find("data-peso=\"5\""), std::string::npos);
  // No template value inside a script or style element.
  for (const char* open : {"<script", "<style"}) {
    for (size_t at = r.BodyText().find(open); at != std::string::npos; at = r.BodyText().find(open, at + 1)) {
      size_t end = r.BodyText().find('>', at);
      size_t close = r.BodyText().find("</", end);
      std::string inner = r.BodyText().substr(end + 1, close - end - 1);
      EXPECT_EQ(inner.find("Wi-Fi"), std::string::npos) << open << inner;
    }
  }

  bool has = true;
  Request req;
  json d = portal_->PageData(req, "", &has);
  EXPECT_FALSE(has);
  EXPECT_EQ(d.size(), 30u);
  EXPECT_EQ(d["MAC"], "");
  EXPECT_EQ(d["MACMissing"], true);
  EXPECT_EQ(d["HasSession"], false);
  EXPECT_EQ(d["FreeTimeAvailable"], false);
}

// What no route takes: a request captured from an unpaid client (any
// outside Host) goes to the portal; one addressed to the gateway keeps 404.
TEST_F(PortalTest, CapturedRequestsGoToThePortal) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  struct Case {
    std::string method, target, host;
    int status;
  } cases[] = {
      {"GET", "/favicon.ico", "example.com", 302},
      {"GET", "/news/today?x=1", "news.example.org:80", 302},
      {"HEAD", "/", "203.0.113.9", 405},  // a path a route knows keeps the router's 405
      {"HEAD", "/nothing", "203.0.113.9", 302},
      {"GET", "/favicon.ico", "10.0.0.1", 404},
      {"GET", "/favicon.ico", "10.0.0.1:3000", 404},
      {"GET", "/nothing", "LOCALHOST", 404},
      {"GET", "/nothing", "[::1]:3000", 404},
      {"GET", "/nothing", name, 404},
      {"GET", "/nothing", "", 404},
      {"POST", "/form", "example.com", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.host);
    Request r;
    r.method = c.method;
    r.target = c.target;
    r.path = c.target.substr(0, c.target.find('?'));
    r.remote_addr = std::string(kIpA) + ":40000";
    if (!c.host.empty()) r.headers.Set("Host", c.host);
    Response a = router_->Serve(r);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 302) {
      EXPECT_EQ(a.headers.Get("Location"), "http://10.0.0.1/");
    } else if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found\n");
    }
  }
}

TEST_F(PortalTest, PagesShowReadableThemeColoursPromotionsAndStampedFiles) {
  {
    ConfigWriteLock l(s_.config);
    s_.config.portal.theme = ThemeConfig{};
    s_.config.portal.theme.accent = "#6366f1";  // white on it is 4.47:1
    s_.config.portal.theme.border = "#27272a";  // 1.28:1 on the card
    s_.config.portal.theme.backgroundCard = "#0f0f12";
    s_.config.portal.theme.background = "not-a-colour";  // falls back to the default's
    s_.config.portal.theme.backgroundImage = "x\");color:red;(\"";
    s_.config.spinWheel.enabled = true;  // the page then names the wheel's script too
  }
  PromoRate p;
  p.Name = "Rainy day";
  p.Pesos = 3;
  p.Minutes = 45;
  p.StartDate = *ParsePromoDate("2026-06-08");
  p.EndDate = *ParsePromoDate("2026-06-09");
  ASSERT_OK(Insert(s_.db(), p));
  PromoRate later = p;
  later.ID = 0;
  later.Name = "Next week";
  later.StartDate = *ParsePromoDate("2026-06-15");
  later.EndDate = *ParsePromoDate("2026-06-20");
  ASSERT_OK(Insert(s_.db(), later));
  Changed();

  portal_->StampStaticFiles(std::filesystem::path(QV_SOURCE_DIR) / "web/static");
  bool has = false;
  Request req;
  json d = portal_->PageData(req, kMacA, &has);
  const json& c = d["Colors"];
  EXPECT_GE(ContrastRatio(c["OnAccent"].get<std::string>(), c["Accent"].get<std::string>()), 4.5) << c;
  EXPECT_GE(ContrastRatio(c["OnAccent"].get<std::string>(), c["AccentHover"].get<std::string>()), 4.5) << c;
  EXPECT_GE(ContrastRatio(c["ControlBorder"].get<std::string>(), c["Card"].get<std::string>()), 3.0) << c;
  for (const char* k : {"Text", "Muted", "Heading"}) {
    EXPECT_GE(ContrastRatio(c[k].get<std::string>(), c["Card"].get<std::string>()), 4.5) << k;
    EXPECT_GE(ContrastRatio(c[k].get<std::string>(), c["Background"].get<std::string>()), 4.5) << k;
  }
  EXPECT_EQ(c["Background"], "#09090b");
  EXPECT_TRUE(c["BackgroundImage"].is_null()) << "a name that is not a plain file name reached the style";

  Response r = Call("GET", "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.BodyText().find("--qv-accent:" + c["Accent"].get<std::string>()), std::string::npos);
  EXPECT_EQ(r.BodyText().find("color:red"), std::string::npos);
  EXPECT_NE(r.BodyText().find("Rainy day"), std::string::npos);
  EXPECT_EQ(r.BodyText().find("Next week"), std::string::npos);
  const std::string stamp = d["Build"];
  EXPECT_NE(stamp.find('-'), std::string::npos) << "no content hash in " << stamp;
  for (const char* file :
       {"/static/portal.js?v=", "/static/portal.css?v=", "/static/wheel.js?v=", "/static/chat.js?v="})
    EXPECT_NE(r.BodyText().find(file + stamp), std::string::npos) << file;
}

TEST(FormatRemaining, HoursAndMinutes) {
  struct Case {
    int64_t secs;
    const char* want;
  } cases[] = {{5268, "1 h 27 min"}, {3600, "1 h 0 min"}, {59 * 60 + 59, "59 min"}, {61, "1 min"}, {45, "45 s"},
               {0, "0 s"},           {-5, "0 s"},         {90061, "25 h 1 min"}};
  for (const auto& c : cases) EXPECT_EQ(FormatRemaining(c.secs), c.want) << c.secs;
}

TEST_F(PortalTest, PageDataSplitsRatesAndReadsSlotAndTheme) {
  {
    ConfigWriteLock l(s_.config);
    s_.config.portal.theme.accent = "#112233";
    s_.config.portal.theme.coinScreenSubtitle = "Drop coins";
    s_.config.portal.theme.backgroundImage = "background.jpg";
  }
  bool has = false;
  struct SlotCase {
    const char* query;
    int slot;
  };
  for (SlotCase c : {SlotCase{"", 0}, {"slot=-3", 0}, {"slot=abc", 0}, {"slot=2", 2}, {"slot=2x", 0}}) {
    Request req;
    req.query = c.query;
    EXPECT_EQ(portal_->PageData(req, kMacA, &has)["Slot"], c.slot) << c.query;
  }
  Request req;
  json d = portal_->PageData(req, kMacA, &has);
  ASSERT_EQ(d["Rates"].size(), 3u);
  ASSERT_EQ(d["TimeRates"].size(), 2u);  // "time" and "Data" (capital D is not "data")
  EXPECT_EQ(d["TimeRates"][0]["DurationMins"], 30);
  EXPECT_EQ(d["TimeRates"][1]["RateType"], "Data");
  ASSERT_EQ(d["DataRates"].size(), 1u);
  EXPECT_EQ(d["DataRates"][0]["DataLimitMB"], 100);
  EXPECT_EQ(d["Theme"]["Accent"], "#112233");
  EXPECT_EQ(d["Theme"]["CoinScreenSub"], "Drop coins");
  EXPECT_EQ(d["Config"]["Theme"]["Accent"], "#112233");
  EXPECT_EQ(d["BackgroundURL"], "/theme/background.jpg");
  EXPECT_EQ(d["HoldMusicURL"], "");
  EXPECT_EQ(d["PortalName"], "Piso WiFi");
}

// The least a hold must reach in the billing mode, by the rates the
// conversion uses ("Data" is neither a time nor a data rate there); 0 when
// the mode has none. The page carries it as data-min.
TEST_F(PortalTest, PageCarriesTheMinimumOfTheBillingMode) {
  struct Case {
    const char* mode;
    bool add_cheap_odd_rate;
    double minimum;
  };
  for (const Case& c : {Case{"time", false, 5}, Case{"data", false, 10}, Case{"time", true, 5}}) {
    SCOPED_TRACE(c.mode);
    if (c.add_cheap_odd_rate) AddRate(1, 10, "Data", 9);
    {
      ConfigWriteLock l(s_.config);
      s_.config.portal.billingMode = c.mode;
    }
    Changed();
    bool has = false;
    Request req;
    EXPECT_EQ(portal_->PageData(req, kMacA, &has)["MinimumPesos"], c.minimum);
  }
  s_.Exec("UPDATE timer_rates SET is_active = 0 WHERE rate_type = 'data'");
  {
    ConfigWriteLock l(s_.config);
    s_.config.portal.billingMode = "data";
  }
  Changed();
  bool has = false;
  Request req;
  EXPECT_EQ(portal_->PageData(req, kMacA, &has)["MinimumPesos"], 0);
  {
    ConfigWriteLock l(s_.config);
    s_.config.portal.billingMode = "time";
  }
  Changed();
  Response page = Call("GET", "/", kIpUnknown);
  EXPECT_NE(page.BodyText().find("data-min=\"5\""), std::string::npos) << "time mode again: 5 pesos";
}

TEST_F(PortalTest, FreeTimeKeysOfThePage) {
  bool has = false;
  Request req;
  struct Case {
    const char* enabled;
    const char* minutes;
    int want_minutes;
  };
  for (Case c : {Case{nullptr, "15", 0},
                 {"True", "15", 0},
                 {"true", "15", 15},
                 {"true", "0", 10},
                 {"true", "many", 10},
                 {"true", nullptr, 10}}) {
    if (c.enabled) {
      ASSERT_OK(SetSetting(s_.db(), "free_time_enabled", c.enabled, "portal"));
    }
    if (c.minutes) {
      ASSERT_OK(SetSetting(s_.db(), "free_time_minutes", c.minutes, "portal"));
    } else {
      ASSERT_OK(s_.db().Exec("DELETE FROM settings WHERE key = 'free_time_minutes'"));
    }
    Changed();
    json d = portal_->PageData(req, kMacA, &has);
    EXPECT_EQ(d["FreeTimeMinutes"], c.want_minutes)
        << (c.enabled ? c.enabled : "(none)") << "/" << (c.minutes ? c.minutes : "(none)");
    EXPECT_EQ(d["FreeTimeAvailable"], c.want_minutes > 0);
  }
  // Taken at 07:30 local time today (23:30 UTC yesterday): today is used up.
  AddSessionRow(kMacA, "free", "2026-06-08 07:30:00+08:00", 600, false);
  EXPECT_EQ(portal_->PageData(req, kMacA, &has)["FreeTimeAvailable"], false);
  // Yesterday evening does not count for today.
  AddSessionRow(kMacB, "free", "2026-06-07 23:30:00+08:00", 600, false);
  EXPECT_EQ(portal_->PageData(req, kMacB, &has)["FreeTimeAvailable"], true);
}

// The page data every client shares is kept in memory: each change the
// operator makes shows on the very next page once it is announced, a change
// nobody announced shows once the kept copy is older than its maximum age,
// and the client's own rows are never kept.
TEST_F(PortalTest, KeptPageDataFollowsEveryChange) {
  Neighbour(kIpA, kMacA);
  auto page = [&] { return Call("GET", "/"); };
  auto shows = [&](const char* text) { return page().BodyText().find(text) != std::string::npos; };
  ASSERT_TRUE(shows("data-peso=\"5\""));
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<bool()> seen;
  };
  const Case cases[] = {
      {"rate added", [&] { AddRate(50, 600, "time", 9); }, [&] { return shows("data-peso=\"50\""); }},
      {"rate switched off",
       [&] {
         auto r = First<TimerRate>(s_.db(), "amount_pesos = ?", {50.0});
         ASSERT_OK(r);
         ASSERT_OK(UpdateColumns<TimerRate>(s_.db(), r->ID, {{"is_active", int64_t{0}}}));
       },
       [&] { return !shows("data-peso=\"50\""); }},
      {"portal title changed",
       [&] {
         ConfigWriteLock l(s_.config);
         s_.config.portal.title = "Bagong Pangalan";
       },
       [&] { return shows("Bagong Pangalan"); }},
      {"free time switched on", [&] { ASSERT_OK(SetSetting(s_.db(), "free_time_enabled", "true", "portal")); },
       [&] { return shows("qv-free-h"); }},
      {"setting changed", [&] { ASSERT_OK(SetSetting(s_.db(), "first_boot_complete", "false", "system")); },
       [&] { return page().status == 302; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    Changed();
    EXPECT_TRUE(c.seen());
  }
  ASSERT_OK(SetSetting(s_.db(), "first_boot_complete", "true", "system"));
  Changed();
  ASSERT_EQ(page().status, 200);

  // Written where this handle does not see it (another process): the kept
  // copy is used until it reaches its maximum age.
  auto elsewhere = Database::Open(s_.DatabasePath(), 1);
  ASSERT_OK(elsewhere);
  TimerRate quiet;
  quiet.AmountPesos = 77;
  quiet.DurationMins = 700;
  quiet.SortOrder = 10;
  ASSERT_OK(Insert(**elsewhere, quiet));
  EXPECT_FALSE(shows("data-peso=\"77\""));
  s_.clock.Advance(PortalHandler::kMaxDataAge);
  EXPECT_TRUE(shows("data-peso=\"77\""));

  // A kept page is the client's own: its MAC and slot, its free-time answer.
  EXPECT_NE(page().BodyText().find("data-mac=\"AA:BB:CC:DD:EE:01\""), std::string::npos);
  EXPECT_NE(Call("GET", "/", kIpB).BodyText().find("data-mac=\"AA:BB:CC:DD:EE:02\""), std::string::npos);
  EXPECT_NE(Call("GET", "/?slot=2").BodyText().find("data-slot=\"2\""), std::string::npos);
  ASSERT_TRUE(shows("qv-free-h"));
  AddSessionRow(kMacA, "free", "2026-06-08 09:00:00+08:00", 600, false);
  EXPECT_FALSE(shows("qv-free-h"));
  EXPECT_TRUE(Call("GET", "/", kIpB).BodyText().find("qv-free-h") != std::string::npos);

  // The client's own session row is read on every page.
  EXPECT_NE(page().BodyText().find("data-page=\"landing\""), std::string::npos);
  AddSessionRow(kMacA, "coin", "2026-06-08 14:00:00+08:00", 7200);
  EXPECT_NE(page().BodyText().find("data-page=\"status\""), std::string::npos);
}

TEST_F(PortalTest, StatusPageShowsLiveOrStoredSession) {
  // A row the session manager does not hold: its stored clock is shown.
  AddSessionRow(kMacB, "coin", "2026-06-08 14:00:00+08:00", 7200, true, false, 4321);
  Response r = Call("GET", "/", kIpB);
  ASSERT_EQ(r.status, 200) << r.BodyText();
  EXPECT_NE(r.BodyText().find("data-page=\"status\""), std::string::npos);
  EXPECT_NE(r.BodyText().find("data-remaining=\"4321\""), std::string::npos);
  // The clock reads without scripts: hours and minutes, never "4321 s".
  EXPECT_NE(r.BodyText().find(">1 h 12 min</p>"), std::string::npos) << r.BodyText();
  EXPECT_EQ(r.BodyText().find("4321 s"), std::string::npos);

  // A live session: the manager's clock replaces the row's.
  ASSERT_OK(s_.sessions->StartSession(kMacA, kIpA, 30, "coin"));
  ASSERT_OK(s_.sessions->PauseSession(kMacA));
  r = Call("GET", "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.BodyText().find("data-page=\"status\""), std::string::npos);
  EXPECT_NE(r.BodyText().find("data-remaining=\"1800\""), std::string::npos);
  EXPECT_NE(r.BodyText().find("data-paused=\"1\""), std::string::npos);
  EXPECT_NE(r.BodyText().find("Tap Resume to go back online."), std::string::npos);
}

// A paused phone counts as online and opens no portal by itself: the paused
// page names the gateway's address from the configuration, shown without
// scripts; a running session's page carries the sentence hidden.
TEST_F(PortalTest, ThePausedPageSaysWhereToComeBack) {
  {
    ConfigWriteLock l(s_.config);
    s_.config.network.lan.ip = "192.168.88.1";
  }
  Changed();
  ASSERT_OK(s_.sessions->StartSession(kMacA, kIpA, 600, "coin"));
  const std::string sentence =
      "Closed this page? Open <a href=\"http://192.168.88.1/\">http://192.168.88.1/</a> in your browser";
  std::string page = Call("GET", "/").BodyText();
  ASSERT_NE(page.find("data-page=\"status\""), std::string::npos) << page;
  EXPECT_NE(page.find("id=\"qv-comeback\" hidden>" + sentence), std::string::npos) << page;
  ASSERT_OK(s_.sessions->PauseSession(kMacA));
  page = Call("GET", "/").BodyText();
  EXPECT_NE(page.find("id=\"qv-comeback\">" + sentence), std::string::npos) << page;
}

// The rates as a customer compares them: cheapest first whatever order the
// operator added them in, each time written as the script writes it, so a
// phone without scripts reads "3 h 20 min" too.
TEST_F(PortalTest, RatesAreListedByPriceInTheScriptsWords) {
  AddRate(2, 200, "time", 9);
  AddRate(50, 1440, "time", 4);
  AddRate(30, 0, "data", 5, 2048);
  bool has = false;
  Request req;
  json d = portal_->PageData(req, kMacA, &has);
  std::vector<std::pair<double, std::string>> time;
  for (const json& r : d["TimeRates"]) time.emplace_back(r["AmountPesos"], r["DurationText"]);
  EXPECT_EQ(time, (std::vector<std::pair<double, std::string>>{
                      {2, "3 h 20 min"}, {5, "30 min"}, {20, "2 h"}, {50, "1 day"}}));
  ASSERT_EQ(d["DataRates"].size(), 2u);
  EXPECT_EQ(d["DataRates"][0]["DataLimitText"], "100 MB");
  EXPECT_EQ(d["DataRates"][1]["DataLimitText"], "2 GB");
  const std::string page = Call("GET", "/").BodyText();
  const size_t cheap = page.find("data-mins=\"200\">3 h 20 min</span>");
  const size_t dear = page.find("data-mins=\"30\">30 min</span>");
  ASSERT_NE(cheap, std::string::npos) << page;
  EXPECT_LT(cheap, dear);
  EXPECT_EQ(page.find("200 min"), std::string::npos);
}

TEST(MinutesText, AsTheScriptWritesThem) {
  struct Case {
    int64_t mins;
    const char* want;
  } cases[] = {{0, "0 min"},        {-3, "0 min"},   {45, "45 min"},   {59, "59 min"}, {60, "1 h"},
               {200, "3 h 20 min"}, {1440, "1 day"}, {2880, "2 days"}, {1500, "25 h"}, {1441, "24 h 1 min"}};
  for (const auto& c : cases) EXPECT_EQ(MinutesText(c.mins), c.want) << c.mins;
  struct Data {
    int64_t mb;
    const char* want;
  } data[] = {{100, "100 MB"}, {1024, "1 GB"}, {1536, "1536 MB"}, {3072, "3 GB"}, {0, "0 MB"}};
  for (const auto& c : data) EXPECT_EQ(MegabytesText(c.mb), c.want) << c.mb;
}

// The prize wheel is offered only while it is switched on: off (a new
// machine), neither page carries it nor its script, whatever prizes exist.
TEST_F(PortalTest, PagesOfferTheWheelOnlyWhileItIsOn) {
  AddSessionRow(kMacB, "coin", "2026-06-08 14:00:00+08:00", 7200);
  struct Case {
    const char* page;
    std::string ip;
  } pages[] = {{"landing", kIpA}, {"status", kIpB}};
  for (bool on : {false, true, false}) {
    {
      ConfigWriteLock l(s_.config);
      s_.config.spinWheel.enabled = on;
    }
    Changed();
    for (const Case& c : pages) {
      SCOPED_TRACE(std::string(c.page) + (on ? " with the wheel on" : " with the wheel off"));
      Response r = Call("GET", "/", c.ip);
      ASSERT_EQ(r.status, 200) << r.BodyText();
      ASSERT_NE(r.BodyText().find(std::string("data-page=\"") + c.page + "\""), std::string::npos);
      EXPECT_EQ(r.BodyText().find("id=\"qv-wheel\"") != std::string::npos, on);
      EXPECT_EQ(r.BodyText().find("/static/wheel.js") != std::string::npos, on);
      EXPECT_EQ(r.BodyText().find("id=\"qv-spin\"") != std::string::npos, on);
    }
  }
}

TEST_F(PortalTest, BrokenOrMissingTemplateAnswersPlain500) {
  test::TempDir base;
  const std::string portal = "web/templates/portal/";
  base.Write(portal + "base.html", "<html><body>{{> content}}</body></html>");
  base.Write(portal + "landing.html", "<main>{{#Rates}}unclosed</main>");
  // status.html is missing altogether.
  test::LogCapture log;
  Build(base.path());
  Response landing = Call("GET", "/");
  AddSessionRow(kMacB, "coin", "2026-06-08 14:00:00+08:00", 7200);
  Response status = Call("GET", "/", kIpB);
  for (const Response& r : {landing, status}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal server error");
    EXPECT_TRUE(r.headers.Get("Content-Type").starts_with("text/plain"));
  }
  EXPECT_TRUE(log.Has("portal: failed to load template"));
  EXPECT_TRUE(log.Has("portal: template not found"));
  // The probes do not need templates.
  EXPECT_EQ(Call("GET", "/generate_204", kIpUnknown).status, 302);
}

// ---- fingerprint and spoofing ------------------------------------------------------

TEST_F(PortalTest, FingerprintStoredWithUserAgentCutAtCharacterBoundary) {
  // Unknown device: no clients row is created by looking at the page.
  ASSERT_EQ(Call("GET", "/", kIpA).status, 200);
  EXPECT_FALSE(First<Client>(s_.db(), "mac = ?", {std::string(kMacA)}).ok());

  AddClient(kMacA, "", "juans-phone");
  // 510 ASCII bytes and a 4-byte character across the 512-byte mark.
  std::string ua = std::string(510, 'a') + "\xF0\x9F\x93\xB1" + std::string(80, 'b');
  ASSERT_EQ(Call("GET", "/", kIpA, "", "", ua).status, 200);
  Client c = ClientOf(kMacA);
  EXPECT_FALSE(c.DeviceFingerprint.empty());
  EXPECT_EQ(c.UserAgent, std::string(510, 'a'));

  std::string ascii(600, 'x');
  Call("GET", "/", kIpA, "", "", ascii);
  EXPECT_EQ(ClientOf(kMacA).UserAgent, std::string(512, 'x'));
  std::string fp_ascii = ClientOf(kMacA).DeviceFingerprint;
  EXPECT_NE(fp_ascii, c.DeviceFingerprint);  // the user agent is part of it

  EXPECT_EQ(CutUserAgent("short"), "short");
  EXPECT_EQ(CutUserAgent(std::string(511, 'a') + "\xC3\xA9"), std::string(511, 'a'));
  EXPECT_EQ(CutUserAgent(std::string(510, 'a') + "\xC3\xA9"), std::string(510, 'a') + "\xC3\xA9");
}

TEST_F(PortalTest, PaidSessionSpoofingIsFlaggedAndTheClaimGoesOn) {
  // Device X paid on MAC B; the same device (fingerprint) now asks as MAC A.
  AddClient(kMacB, "fp-device-x");
  AddSessionRow(kMacB, "coin", "2026-06-08 14:00:00+08:00", 7200);
  AddClient(kMacA, "");
  // A's fingerprint comes from its own request; make it equal to X's.
  ASSERT_OK(UpdateColumns<Client>(s_.db(), ClientOf(kMacA).ID, {{"device_fingerprint", std::string("fp-device-x")}}));
  EXPECT_TRUE(portal_->CheckPaidSessionSpoofing(kMacA));
  EXPECT_TRUE(ClientOf(kMacA).IsSpoofed);
  EXPECT_FALSE(portal_->CheckPaidSessionSpoofing(kMacB));                // its own session does not count
  EXPECT_FALSE(portal_->CheckPaidSessionSpoofing("AA:BB:CC:DD:EE:77"));  // no clients row

  // Through the claim: B's fingerprint now matches what A's request yields.
  ASSERT_OK(UpdateColumns<Client>(s_.db(), ClientOf(kMacA).ID, {{"is_spoofed", int64_t{0}}}));
  Call("GET", "/", kIpA);  // records A's real fingerprint
  ASSERT_TRUE(
      UpdateColumns<Client>(s_.db(), ClientOf(kMacB).ID, {{"device_fingerprint", ClientOf(kMacA).DeviceFingerprint}})
          .ok());
  Response r = Call("POST", "/api/portal/claim-coinslot", kIpA);
  EXPECT_EQ(r.status, 200) << r.BodyText();
  EXPECT_TRUE(ClientOf(kMacA).IsSpoofed);
}

// ---- session and rates ------------------------------------------------------------

TEST_F(PortalTest, GetSessionFromLiveStoredOrPausedRow) {
  EXPECT_EQ(Call("GET", "/api/portal/session", kIpUnknown).status, 400);
  EXPECT_EQ(Body(Call("GET", "/api/portal/session", kIpUnknown))["error"], "unable to identify client");
  json none = Body(Call("GET", "/api/portal/session"));
  EXPECT_EQ(none, json({{"session", nullptr}, {"active", false}}));

  // Running row without a live session: expiry minus elapsed, whole seconds.
  AddSessionRow(kMacB, "coin", "2026-06-08 14:59:00.600+08:00", 600, true, false, 999);
  json b = Body(Call("GET", "/api/portal/session", kIpB));
  EXPECT_EQ(b["active"], true);
  EXPECT_EQ(b["remainingSecs"], 600 - 59);  // 59.4 s elapsed counts as 59
  EXPECT_EQ(b["session"]["mac"], kMacB);
  s_.clock.Advance(hours(1));
  EXPECT_EQ(Body(Call("GET", "/api/portal/session", kIpB))["remainingSecs"], 0);

  // Paused row: its stored clock.
  ASSERT_OK(
      s_.db().Exec("UPDATE sessions SET is_paused = 1, paused_at = started_at WHERE mac = ?", {std::string(kMacB)}));
  EXPECT_EQ(Body(Call("GET", "/api/portal/session", kIpB))["remainingSecs"], 999);

  // Live session.
  ASSERT_OK(s_.sessions->StartSession(kMacA, kIpA, 5, "coin", {0, 0, 50 * 1048576LL}));
  json a = Body(Call("GET", "/api/portal/session"));
  EXPECT_EQ(a["remainingSecs"], 300);
  EXPECT_EQ(a["dataLimit"], 50 * 1048576LL);
  EXPECT_EQ(a["dataUsed"], 0);
}

TEST_F(PortalTest, RatesListActiveRatesInSortOrder) {
  TimerRate off;
  off.AmountPesos = 1;
  off.DurationMins = 1;
  off.SortOrder = 0;
  ASSERT_OK(Insert(s_.db(), off));
  ASSERT_OK(UpdateColumns<TimerRate>(s_.db(), off.ID, {{"is_active", int64_t{0}}}));
  Response r = Call("GET", "/api/portal/rates", kIpUnknown);  // works without a MAC
  ASSERT_EQ(r.status, 200);
  json list = Body(r);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["amountPesos"], 5);
  EXPECT_EQ(list[1]["amountPesos"], 10);
  EXPECT_EQ(list[2]["amountPesos"], 20);
}

// ---- vouchers ------------------------------------------------------------------------

class PortalVoucherTest : public PortalTest {
 protected:
  Voucher AddVoucher(const std::string& code, int mins, std::optional<int32_t> mb = {},
                     std::optional<int32_t> kbps = {}, double price = 20) {
    Voucher v;
    v.Code = code;
    v.DurationMins = mins;
    v.DataLimitMB = mb;
    v.SpeedLimitKbps = kbps;
    v.PricePesos = price;
    EXPECT_OK(Insert(s_.db(), v));
    return v;
  }
  Voucher VoucherOf(const std::string& code) { return First<Voucher>(s_.db(), "code = ?", {code}).value(); }
  int64_t VoucherTransactions(const std::string& code) {
    return Count<Transaction>(s_.db(), "type = 'voucher' AND reference_id = ?", {code}).value_or(-1);
  }
};

// A device that copied a paying MAC asks from an address of its own (no
// lease moves the session there): each purchase is refused with 409 and
// does nothing, since it would go to the payer's session. The voucher stays
// unspent (the payer then redeems it), no free time is recorded, the coin
// slot stays free (the payer then claims it), and the payer's session is as
// it was.
TEST_F(PortalVoucherTest, ACopiedMACBuysNothingForThePayersSession) {
  ASSERT_OK(SetSetting(s_.db(), "free_time_enabled", "true", "portal"));
  ASSERT_OK(SetSetting(s_.db(), "free_time_minutes", "15", "portal"));
  AddVoucher("COPY2345", 60);
  ASSERT_OK(s_.sessions->StartSession(kMacA, kIpA, 10, "coin"));
  const char* copier = "10.0.0.77";
  Neighbour(copier, kMacA);
  struct Case {
    const char* path;
    const char* body;
    const char* tail;
  };
  const Case cases[] = {
      {"/api/portal/voucher", R"({"code":"COPY2345"})", "your voucher has not been used"},
      {"/api/portal/voucher", R"({"code":"WRONG999"})", "your voucher has not been used"},  // no code is judged
      {"/api/portal/free-time", "", "no free time was given"},
      {"/api/portal/claim-coinslot", "", "the coin slot was not reserved"},
  };
  for (const auto& c : cases) {
    Response r = Call("POST", c.path, copier, c.body);
    EXPECT_EQ(r.status, 409) << c.path << " " << r.BodyText();
    EXPECT_EQ(Body(r)["error"], std::string(kSessionOnAnotherDevice) + " \u2014 " + c.tail) << c.path;
    EXPECT_EQ(CustomerText(Body(r)["error"].get<std::string>()).rfind("Another device is using", 0), 0u);
  }
  EXPECT_FALSE(VoucherOf("COPY2345").IsUsed);
  EXPECT_EQ(VoucherTransactions("COPY2345"), 0);
  EXPECT_EQ(Count<Session>(s_.db(), "type = 'free'").value_or(-1), 0);
  EXPECT_TRUE(s_.billing->CoinslotStatusAll().empty());
  auto live = s_.sessions->GetActiveByMAC(kMacA);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->RemainingSecs, 600);
  EXPECT_EQ(live->IP, kIpA);

  // The payer itself: the voucher is still good, and the slot is free.
  EXPECT_EQ(Call("POST", "/api/portal/voucher", kIpA, R"({"code":"COPY2345"})").status, 200);
  EXPECT_EQ(s_.sessions->GetActiveByMAC(kMacA)->RemainingSecs, 600 + 3600);
  EXPECT_EQ(Call("POST", "/api/portal/claim-coinslot", kIpA).status, 200);
  // The copier cannot end the payer's hold either.
  EXPECT_EQ(Call("POST", "/api/portal/release-coinslot", copier).status, 409);
  EXPECT_EQ(s_.billing->CoinslotStatusAll().size(), 1u);
}

TEST_F(PortalVoucherTest, JsonRedemptionStartsSessionAndRecordsSale) {
  AddVoucher("ABCD2345", 60, 100, 2048, 25);
  Response r = Call("POST", "/api/portal/voucher", kIpA, R"({"code":"  abcd2345 "})");
  ASSERT_EQ(r.status, 200) << r.BodyText();
  EXPECT_EQ(Body(r), json({{"success", true}, {"durationMins", 60}}));
  auto live = s_.sessions->GetActiveByMAC(kMacA);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->RemainingSecs, 3600);
  EXPECT_EQ(live->DataLimit, 100 * 1048576LL);
  EXPECT_EQ(live->SpeedUp, 2048);
  EXPECT_EQ(live->SpeedDown, 2048);
  EXPECT_TRUE(VoucherOf("ABCD2345").IsUsed);
  auto tx = First<Transaction>(s_.db(), "type = 'voucher'", {});
  ASSERT_OK(tx);
  EXPECT_EQ(tx->ReferenceID, "ABCD2345");
  EXPECT_EQ(tx->AmountPesos, 25);
  EXPECT_EQ(tx->DurationMins, 60);
  EXPECT_EQ(tx->MAC, kMacA);
  EXPECT_EQ(tx->Status, "completed");
  EXPECT_FALSE(tx->SessionID.has_value());

  // Used again: the service's text with 422.
  Response again = Call("POST", "/api/portal/voucher", kIpB, R"({"code":"ABCD2345"})");
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(Body(again)["error"], "voucher already used");
}

TEST_F(PortalVoucherTest, VoucherOnRunningSessionAddsOnlyItsMinutes) {
  ASSERT_OK(s_.sessions->StartSession(kMacA, kIpA, 10, "coin"));
  AddVoucher("WXYZ6789", 30, 100, 512, 15);
  ASSERT_EQ(Call("POST", "/api/portal/voucher", kIpA, R"({"code":"WXYZ6789"})").status, 200);
  auto live = s_.sessions->GetActiveByMAC(kMacA);
  EXPECT_EQ(live->RemainingSecs, 40 * 60);
  EXPECT_EQ(live->DataLimit, 0);
  EXPECT_EQ(VoucherTransactions("WXYZ6789"), 1);
}

// Without scripts the pages post plain forms: success goes back to "/", a
// refusal is a page in the customer's words with the answer's status, and
// the machine's own text never reaches the page.
TEST_F(PortalVoucherTest, PlainFormPostsAnswerWithPages) {
  AddVoucher("FORM2345", 15);
  ASSERT_OK(SetSetting(s_.db(), "free_time_enabled", "true", "portal"));
  const char* kForm = "application/x-www-form-urlencoded";
  struct Case {
    const char* path;
    const char* ip;
    const char* body;
    int status;
    const char* location;  // for redirects
    const char* shown;     // text the page must show
    const char* hidden;    // raw text that must not be in the page
  } cases[] = {
      {"/api/portal/voucher", kIpB, "code=NOPE", 422, "", "That voucher code was not found.", "voucher not found"},
      {"/api/portal/voucher", kIpB, "code=%zz", 400, "", "Something went wrong. Please try again.",
       "invalid form data"},
      {"/api/portal/voucher", kIpUnknown, "code=X", 400, "", "We could not identify your device.",
       "unable to identify"},
      {"/api/portal/pause", kIpB, "", 422, "", "You have no time running.", "no active session for MAC"},
      {"/api/portal/release-coinslot", kIpB, "", 409, "", "The coin slot is no longer reserved for you.",
       "not held by you"},
      {"/api/portal/voucher", kIpA, "code=form2345", 302, "/", "", ""},
      {"/api/portal/pause", kIpA, "", 303, "/", "", ""},
      {"/api/portal/resume", kIpA, "", 303, "/", "", ""},
      {"/api/portal/insert-money?slot=0", kIpA, "", 200, "", "The coin slot is yours.", "lockDuration"},
      {"/api/portal/release-coinslot?slot=0", kIpA, "", 303, "/", "", ""},
      {"/api/portal/free-time", kIpA, "", 409, "", "You already have time running.", "active session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Response r;
    if (*c.body) {
      r = Call("POST", c.path, c.ip, c.body, kForm);
    } else {  // an empty form still carries its type, as browsers send it
      Request req;
      req.method = "POST";
      req.target = c.path;
      req.path = std::string(c.path).substr(0, std::string(c.path).find('?'));
      req.query = std::string(c.path).find('?') == std::string::npos
                      ? ""
                      : std::string(c.path).substr(std::string(c.path).find('?') + 1);
      req.remote_addr = std::string(c.ip) + ":40000";
      req.headers.Set("Content-Type", kForm);
      r = router_->Serve(req);
    }
    ASSERT_EQ(r.status, c.status) << r.BodyText().substr(r.BodyText().find("<main"));
    if (*c.location) {
      EXPECT_EQ(r.headers.Get("Location"), c.location);
      continue;
    }
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.BodyText().find(c.shown), std::string::npos) << r.BodyText();
    EXPECT_EQ(r.BodyText().find(c.hidden), std::string::npos) << r.BodyText();
  }
  // The claim page offers the Done button as a form of its own.
  Response held = Call("POST", "/api/portal/claim-coinslot?slot=0", kIpB, "x=1", kForm);
  EXPECT_NE(held.BodyText().find("action=\"/api/portal/release-coinslot?slot=0\""), std::string::npos) << held.body;
  // Scripted calls keep their JSON.
  Response json_call = Call("POST", "/api/portal/voucher", kIpB, R"({"code":"NOPE"})");
  EXPECT_EQ(Body(json_call)["error"], "voucher not found");
}

TEST(CustomerText, KnownAnswersInPlainWordsAndNothingRaw) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"voucher already used", "That voucher has already been used."},
      {"free time already claimed from this device today",
       "You have already used today's free time. Come back tomorrow."},
      {"failed to start session: firewall allow: nft: exit 1",
       "We could not connect you just now. Please try again; if it keeps failing, ask the attendant."},
      {"failed to start session \u2014 your voucher has not been consumed, please try again",
       "We could not start your time. Your voucher was not used; please try again."},
      {"session_manager: disk I/O error", "Something went wrong. Please try again, or ask the attendant."},
      {"", "Something went wrong. Please try again, or ask the attendant."},
  };
  for (const auto& c : cases) EXPECT_EQ(CustomerText(c.raw), c.want) << c.raw;
}

TEST_F(PortalVoucherTest, RequestErrors) {
  struct Case {
    const char* ip;
    const char* body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {kIpUnknown, R"({"code":"X"})", 400, "unable to identify client"},
      {kIpA, "{not json", 400, "invalid request body"},
      {kIpA, "", 400, "invalid request body"},
      {kIpA, R"({"code":5})", 400, "invalid request body"},
      {kIpA, R"({"code":""})", 400, "voucher code is required"},
      {kIpA, R"({"other":"x"})", 400, "voucher code is required"},
      {kIpA, R"({"code":"   "})", 422, "voucher not found"},
  };
  for (const Case& c : cases) {
    Response r = Call("POST", "/api/portal/voucher", c.ip, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.body;
  }
}

TEST_F(PortalVoucherTest, FailedStartGivesTheVoucherBackAndRecordsNoSale) {
  AddVoucher("FAIL2345", 60, {}, {}, 30);
  s_.firewall.Fail("AllowClient", -1);
  Response r = Call("POST", "/api/portal/voucher", kIpA, R"({"code":" fail2345"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "failed to start session — your voucher has not been consumed, please try again");
  EXPECT_FALSE(VoucherOf("FAIL2345").IsUsed);
  EXPECT_EQ(VoucherTransactions("FAIL2345"), 0);
  EXPECT_FALSE(s_.sessions->GetActiveByMAC(kMacA));
  // The customer can retry with the same code.
  s_.firewall.ClearFailures();
  EXPECT_EQ(Call("POST", "/api/portal/voucher", kIpA, R"({"code":"FAIL2345"})").status, 200);
}

// The database cannot store the redemption (a full disk): 503 "please try
// again", and the voucher stays good; nothing half stored.
TEST_F(PortalVoucherTest, AStorageFailureIsTryAgainAndSpendsNothing) {
  AddVoucher("DISK2345", 30, {}, {}, 20);
  ASSERT_OK(s_.db()
                .Exec("CREATE TRIGGER full BEFORE INSERT ON transactions BEGIN "
                      "SELECT RAISE(FAIL, 'database or disk is full'); END")
                .status());
  Response r = Call("POST", "/api/portal/voucher", kIpA, R"({"code":"DISK2345"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Body(r)["error"], "failed to start session — your voucher has not been consumed, please try again");
  EXPECT_FALSE(VoucherOf("DISK2345").IsUsed);
  EXPECT_EQ(VoucherTransactions("DISK2345"), 0);
  EXPECT_FALSE(s_.sessions->GetActiveByMAC(kMacA));
  EXPECT_EQ(Count<Session>(s_.db(), "mac = ?", {kMacA}).value_or(-1), 0);
  ASSERT_OK(s_.db().Exec("DROP TRIGGER full").status());
  EXPECT_EQ(Call("POST", "/api/portal/voucher", kIpA, R"({"code":"DISK2345"})").status, 200);
  EXPECT_TRUE(VoucherOf("DISK2345").IsUsed);
  EXPECT_EQ(VoucherTransactions("DISK2345"), 1);
}

// Wrong codes from one phone: a burst of 10, then one a minute. A held phone
// still has one code judged (the grace): a right one is redeemed at once, a
// wrong one is answered as held and spends it, and then the phone is told
// how long to wait, even with a right code, which it redeems a minute
// later; its own repeats of a code it redeemed are not guesses; the 10th
// try with a good code is taken; another phone is not held.
TEST_F(PortalVoucherTest, WrongCodesPastTheLimitWaitAMinuteAndSaySo) {
  for (const char* code : {"MINE2345", "RIGHT234", "OTHER234", "LATER234", "HELD2345"}) AddVoucher(code, 30);
  ASSERT_EQ(Call("POST", "/api/portal/voucher", kIpA, R"({"code":"MINE2345"})").status, 200);
  for (int i = 0; i < 12; ++i) {
    Response again = Call("POST", "/api/portal/voucher", kIpA, R"({"code":"mine2345"})");
    ASSERT_EQ(again.status, 422) << i;
    EXPECT_EQ(Body(again)["error"], "voucher already used");
  }
  for (size_t i = 0; i + 1 < PortalHandler::kVoucherFailures; ++i)
    ASSERT_EQ(Call("POST", "/api/portal/voucher", kIpA, R"({"code":"WRONG"})").status, 422) << i;
  EXPECT_EQ(Call("POST", "/api/portal/voucher", kIpA, R"({"code":"RIGHT234"})").status, 200)
      << "the 10th try, a good code";
  ASSERT_EQ(Call("POST", "/api/portal/voucher", kIpA, R"({"code":"WRONG"})").status, 422);

  EXPECT_EQ(Call("POST", "/api/portal/voucher", kIpA, R"({"code":"HELD2345"})").status, 200)
      << "a right code after the typing errors";
  Response graced = Call("POST", "/api/portal/voucher", kIpA, R"({"code":"WRONG2"})");
  EXPECT_EQ(graced.status, 429) << "a wrong code while held is answered as held";
  EXPECT_EQ(Body(graced),
            json({{"error", "too many wrong voucher codes, please try again in 1 min"}, {"retryAfterSecs", 60}}));
  Response held = Call("POST", "/api/portal/voucher", kIpA, R"({"code":"LATER234"})");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(Body(held),
            json({{"error", "too many wrong voucher codes, please try again in 1 min"}, {"retryAfterSecs", 60}}));
  EXPECT_EQ(held.headers.Get("Retry-After"), "60");
  EXPECT_EQ(CustomerText(Body(held)["error"].get<std::string>(), 60),
            "Too many wrong voucher codes. Please try again in 1 min.");
  EXPECT_FALSE(VoucherOf("LATER234").IsUsed);
  Response page = Call("POST", "/api/portal/voucher", kIpA, "code=LATER234", "application/x-www-form-urlencoded");
  EXPECT_EQ(page.status, 429);
  EXPECT_NE(page.BodyText().find("Too many wrong voucher codes. Please try again in 1 min."), std::string::npos)
      << page.body;
  EXPECT_EQ(Call("POST", "/api/portal/voucher", kIpB, R"({"code":"OTHER234"})").status, 200);

  s_.clock.Advance(std::chrono::seconds(59));
  Response still = Call("POST", "/api/portal/voucher", kIpA, R"({"code":"LATER234"})");
  EXPECT_EQ(still.status, 429);
  EXPECT_EQ(Body(still)["retryAfterSecs"], 1);
  EXPECT_EQ(Body(still)["error"], "too many wrong voucher codes, please try again in 1 s");
  s_.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Call("POST", "/api/portal/voucher", kIpA, R"({"code":"LATER234"})").status, 200);
}

// One device's IPv6 addresses of one /64 are one client for the wrong-code
// limit, whatever MAC each shows: past it a wrong code is answered as held
// (it spends the prefix's grace) and a right one then waits too.
TEST_F(PortalVoucherTest, WrongCodesFromOnePrefixShareTheLimit) {
  AddVoucher("GOOD2345", 30);
  for (size_t i = 0; i <= PortalHandler::kVoucherFailures + 1; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "AA:BB:CC:00:01:%02zX", i);
    const std::string ip = "fe80::51:" + std::to_string(i + 1);
    Neighbour(ip, mac);
    Response r = Call("POST", "/api/portal/voucher", "[" + ip + "]",
                      i <= PortalHandler::kVoucherFailures ? R"({"code":"WRONG"})" : R"({"code":"GOOD2345"})");
    EXPECT_EQ(r.status, i < PortalHandler::kVoucherFailures ? 422 : 429) << ip;
  }
  EXPECT_FALSE(VoucherOf("GOOD2345").IsUsed);
}

TEST(CustomerText, AWaitIsSaidInSecondsOrWholeMinutesRoundedUp) {
  struct Case {
    int64_t secs;
    const char* want;
  } cases[] = {{0, "1 s"}, {1, "1 s"}, {59, "59 s"}, {60, "1 min"}, {61, "2 min"}, {600, "10 min"}};
  for (const Case& c : cases) EXPECT_EQ(WaitText(c.secs), c.want) << c.secs;
  EXPECT_EQ(CustomerText("too many wrong voucher codes", 0),
            "Too many wrong voucher codes. Please try again in a few minutes.");
  EXPECT_EQ(CustomerText("too many coin slot claims without a coin", 60),
            "You reserved the coin slot several times without inserting a coin. Please wait a minute, then try "
            "again.");
}

// ---- pause, resume ---------------------------------------------------------------------

TEST_F(PortalTest, PauseAndResume) {
  Response none = Call("POST", "/api/portal/pause");
  EXPECT_EQ(none.status, 422);
  EXPECT_NE(Body(none)["error"].get<std::string>().find(kMacA), std::string::npos);
  EXPECT_EQ(Call("POST", "/api/portal/resume").status, 422);
  EXPECT_EQ(Call("POST", "/api/portal/pause", kIpUnknown).status, 400);

  ASSERT_OK(s_.sessions->StartSession(kMacA, kIpA, 10, "coin"));
  // The session's MAC on another address (a copied MAC, no lease of it) is
  // a device without a session: it sees none and pauses nothing.
  const char* copier = "10.0.0.77";
  Neighbour(copier, kMacA);
  EXPECT_EQ(Body(Call("GET", "/api/portal/session", copier)), json({{"session", nullptr}, {"active", false}}));
  EXPECT_NE(Call("GET", "/", copier).BodyText().find("data-page=\"landing\""), std::string::npos);
  EXPECT_NE(Call("GET", "/").BodyText().find("data-page=\"status\""), std::string::npos);
  EXPECT_EQ(Call("GET", "/generate_204", copier).status, 302);
  EXPECT_EQ(Call("POST", "/api/portal/insert-money", copier).status, 400);
  Response stolen = Call("POST", "/api/portal/pause", copier);
  EXPECT_EQ(stolen.status, 422);
  EXPECT_EQ(Body(stolen)["error"], std::string("no active session for MAC ") + kMacA);
  EXPECT_FALSE(s_.sessions->GetActiveByMAC(kMacA)->PausedAt.has_value());

  Response p = Call("POST", "/api/portal/pause");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(Body(p), json({{"success", true}}));
  EXPECT_TRUE(s_.sessions->GetActiveByMAC(kMacA)->PausedAt.has_value());
  // A resume from another address is refused; the pair's own resumes it on
  // its own address.
  EXPECT_EQ(Call("POST", "/api/portal/resume", copier).status, 422);
  EXPECT_TRUE(s_.sessions->GetActiveByMAC(kMacA)->PausedAt.has_value());
  EXPECT_EQ(Call("POST", "/api/portal/resume").status, 200);
  auto live = s_.sessions->GetActiveByMAC(kMacA);
  EXPECT_FALSE(live->PausedAt.has_value());
  EXPECT_EQ(live->IP, kIpA);
  EXPECT_EQ(Body(Call("GET", "/api/portal/session", copier))["active"], false);
  EXPECT_EQ(Body(Call("GET", "/api/portal/session"))["active"], true);
}

// Pause and resume whose row cannot be written (a full disk): 500 with the
// cause, and the session keeps its state.
TEST_F(PortalTest, PauseAndResumeNotStoredAre500) {
  ASSERT_OK(s_.sessions->StartSession(kMacA, kIpA, 10, "coin"));
  ASSERT_OK(s_.db().Exec(test::RefuseWrites("refuse_update", "UPDATE ON sessions")).status());
  Response p = Call("POST", "/api/portal/pause");
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(Body(p)["error"], "pause session: integer overflow");
  EXPECT_FALSE(s_.sessions->GetActiveByMAC(kMacA)->PausedAt.has_value());

  ASSERT_OK(s_.db().Exec("DROP TRIGGER refuse_update").status());
  ASSERT_EQ(Call("POST", "/api/portal/pause").status, 200);
  ASSERT_OK(s_.db().Exec(test::RefuseWrites("refuse_update", "UPDATE ON sessions")).status());
  Response r = Call("POST", "/api/portal/resume");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "resume session: integer overflow");
  EXPECT_TRUE(s_.sessions->GetActiveByMAC(kMacA)->PausedAt.has_value());
  EXPECT_FALSE(s_.firewall.MACAllowed(kMacA));
}

// ---- coin slot ----------------------------------------------------------------------------

TEST_F(PortalTest, ClaimInsertAndRelease) {
  EXPECT_EQ(Body(Call("POST", "/api/portal/insert-money")), json({{"error", "no active session"}}));
  Response c = Call("POST", "/api/portal/claim-coinslot");
  ASSERT_EQ(c.status, 200);
  EXPECT_EQ(Body(c), json({{"success", true}, {"lockDuration", 60}}));

  Response busy = Call("POST", "/api/portal/claim-coinslot", kIpB);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Body(busy)["error"], "Coinslot in use");
  EXPECT_EQ(Body(busy)["remainingSecs"], 60);
  EXPECT_EQ(Body(busy)["reserved"], false);  // held by another, not kept for a waiter
  // Another slot number is another slot.
  EXPECT_EQ(Call("POST", "/api/portal/claim-coinslot?slot=1", kIpB).status, 200);
  EXPECT_EQ(Body(Call("POST", "/api/portal/release-coinslot?slot=0", kIpB))["error"], "coinslot not held by you");

  s_.billing->HandleCoinInsertAnonymous(5, 0);
  Response rel = Call("POST", "/api/portal/release-coinslot");
  EXPECT_EQ(rel.status, 200);
  EXPECT_EQ(Body(rel), json({{"success", true}}));
  auto live = s_.sessions->GetActiveByMAC(kMacA);
  ASSERT_TRUE(live) << "5 pesos bought the 30-minute rate";
  EXPECT_EQ(live->RemainingSecs, 30 * 60);
  EXPECT_EQ(Call("POST", "/api/portal/release-coinslot").status, 409);  // not held any more

  // Adding money to the running session.
  Response more = Call("POST", "/api/portal/insert-money");
  EXPECT_EQ(Body(more), json({{"success", true}, {"lockDuration", 60}}));
  s_.billing->HandleCoinInsertAnonymous(5, 0);
  EXPECT_EQ(Call("POST", "/api/portal/release-coinslot").status, 200);
  EXPECT_EQ(s_.sessions->GetActiveByMAC(kMacA)->RemainingSecs, 60 * 60);
}

// Without scripts the page hears no coin events: a claim made with a plain
// form answers the held page, whose "Update the total" asks for "/"; while
// that client holds the slot "/" is the held page again with the pesos
// counted so far, and once the hold ended (Done, the operator) the usual
// page. A scripted claim leaves "/" as it is.
TEST_F(PortalTest, HeldCoinPageWithoutScriptsShowsTheRunningTotal) {
  const char* kForm = "application/x-www-form-urlencoded";
  const std::string kUpdate = "href=\"/?slot=0\">Update the total</a>";
  auto total = [](const Response& r) {
    const std::string open = "<span id=\"qv-total\">";
    size_t at = r.BodyText().find(open);
    if (at == std::string::npos) return std::string("(none)");
    at += open.size();
    return r.BodyText().substr(at, r.BodyText().find('<', at) - at);
  };
  struct Ending {
    const char* what;
    std::function<void()> end;
    const char* page_after;  // data-page of "/" once the hold ended
  } endings[] = {
      {"Done",
       [&] {
         Response done = Call("POST", "/api/portal/release-coinslot?slot=0", kIpB, "x=1", kForm);
         EXPECT_EQ(done.status, 303);
       },
       "data-page=\"status\""},
      {"operator", [&] { EXPECT_TRUE(s_.billing->ForceReleaseCoinslot()); }, "data-page=\"status\""},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.what);
    Response held = Call("POST", "/api/portal/claim-coinslot?slot=0", kIpB, "x=1", kForm);
    ASSERT_EQ(held.status, 200);
    EXPECT_NE(held.BodyText().find(kUpdate), std::string::npos) << held.body;
    const std::string before = total(held);

    s_.billing->HandleCoinInsertAnonymous(5, 0);
    Response page = Call("GET", "/?slot=0", kIpB);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
    EXPECT_NE(page.BodyText().find(kUpdate), std::string::npos) << page.body;
    EXPECT_NE(page.BodyText().find("action=\"/api/portal/release-coinslot?slot=0\""), std::string::npos);
    const double first = std::stod(before);
    EXPECT_EQ(std::stod(total(page)), first + 5);
    s_.billing->HandleCoinInsertAnonymous(2.5, 0);
    EXPECT_EQ(std::stod(total(Call("GET", "/", kIpB))), first + 7.5);

    // Another phone's scripted claim of another slot: its "/" is the usual page.
    ASSERT_EQ(Call("POST", "/api/portal/claim-coinslot?slot=1").status, 200);
    Response scripted = Call("GET", "/?slot=1");
    EXPECT_NE(scripted.BodyText().find("data-page=\"landing\""), std::string::npos);
    EXPECT_EQ(scripted.BodyText().find("Update the total"), std::string::npos);
    EXPECT_TRUE(s_.billing->ReleaseCoinslotEarlyForSlot(kMacA, 1));

    e.end();
    Response after = Call("GET", "/?slot=0", kIpB);
    EXPECT_NE(after.BodyText().find(e.page_after), std::string::npos) << after.BodyText().substr(0, 400);
    EXPECT_EQ(after.BodyText().find("Update the total"), std::string::npos);
  }
  EXPECT_EQ(s_.sessions->GetActiveByMAC(kMacB)->RemainingSecs, 2 * 30 * 60) << "each hold's 7.50 bought 30 min";
}

// Claims again and again with no coin: a 429 the page words for the customer,
// and the next customer gets the slot at once.
TEST_F(PortalTest, ReClaimsWithoutACoinAreRefusedAndFreeTheSlot) {
  for (int i = 0; i <= BillingEngine::kMaxBareReclaims; ++i)
    ASSERT_EQ(Call("POST", "/api/portal/claim-coinslot").status, 200) << i;
  Response barred = Call("POST", "/api/portal/claim-coinslot");
  EXPECT_EQ(barred.status, 429);
  EXPECT_EQ(Body(barred), json({{"error", "too many coin slot claims without a coin"}, {"retryAfterSecs", 60}}));
  EXPECT_EQ(CustomerText(Body(barred)["error"].get<std::string>()),
            "You reserved the coin slot several times without inserting a coin. Please wait a minute, then try again.");
  EXPECT_EQ(Call("POST", "/api/portal/claim-coinslot", kIpB).status, 200);
  EXPECT_EQ(Call("POST", "/api/portal/claim-coinslot?slot=1").status, 429);
}

// ---- free time ------------------------------------------------------------------------------

class PortalFreeTimeTest : public PortalTest {
 protected:
  void Enable(const char* mins = "15") {
    ASSERT_OK(SetSetting(s_.db(), "free_time_enabled", "true", "portal"));
    ASSERT_OK(SetSetting(s_.db(), "free_time_minutes", mins, "portal"));
  }
  Response Claim(const char* ip = kIpA) { return Call("POST", "/api/portal/free-time", ip); }
};

TEST_F(PortalFreeTimeTest, DisabledUnlessExactlyTrue) {
  EXPECT_EQ(Body(Claim(kIpUnknown))["error"], "unable to identify client");
  for (const char* v : {"", "True", "1", "yes"}) {
    ASSERT_OK(SetSetting(s_.db(), "free_time_enabled", v, "portal"));
    Response r = Claim();
    EXPECT_EQ(r.status, 403) << v;
    EXPECT_EQ(Body(r)["error"], "free time is not enabled");
  }
}

TEST_F(PortalFreeTimeTest, OncePerLocalDay) {
  Enable("0");
  Response r = Claim();
  ASSERT_EQ(r.status, 200) << r.BodyText();
  EXPECT_EQ(Body(r), json({{"success", true}, {"durationMins", 10}}));
  auto live = s_.sessions->GetActiveByMAC(kMacA);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->RemainingSecs, 600);
  EXPECT_EQ(Count<Transaction>(s_.db(), "1 = 1", {}).value_or(-1), 0);  // free time is no sale

  Response again = Claim();
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Body(again)["error"], "free time already claimed today");
}

TEST_F(PortalFreeTimeTest, EarlyMorningClaimCountsForTheLocalDay) {
  Enable();
  // 07:30 at +08:00 is 23:30 UTC of the day before: still today here.
  AddSessionRow(kMacA, "free", "2026-06-08 07:30:00+08:00", 600, /*active=*/false);
  EXPECT_EQ(Body(Claim())["error"], "free time already claimed today");
  // A claim late yesterday (local) does not block today.
  AddSessionRow(kMacB, "free", "2026-06-07 23:59:00+08:00", 600, false);
  EXPECT_EQ(Claim(kIpB).status, 200);
  // Just after local midnight a new day begins.
  s_.clock.Set(LocalInstant("2026-06-09 00:00:05+08:00"));
  ASSERT_OK(s_.sessions->KickSession(kMacB));
  EXPECT_EQ(Claim(kIpA).status, 200);
}

TEST_F(PortalFreeTimeTest, SameDeviceOnAnotherMacIsRefusedAndFlagged) {
  Enable();
  AddClient(kMacB, "fp-device-y");
  AddSessionRow(kMacB, "free", "2026-06-08 09:00:00+08:00", 600, false);
  AddClient(kMacA, "");
  Call("GET", "/", kIpA);  // A's fingerprint from its request
  ASSERT_TRUE(
      UpdateColumns<Client>(s_.db(), ClientOf(kMacB).ID, {{"device_fingerprint", ClientOf(kMacA).DeviceFingerprint}})
          .ok());
  Response r = Claim();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Body(r)["error"], "free time already claimed from this device today");
  EXPECT_TRUE(ClientOf(kMacA).IsSpoofed);
  EXPECT_FALSE(s_.sessions->GetActiveByMAC(kMacA));
}

TEST_F(PortalFreeTimeTest, RefusedWithARunningOrPausedSession) {
  Enable();
  ASSERT_OK(s_.sessions->StartSession(kMacA, kIpA, 30, "coin"));
  ASSERT_OK(s_.sessions->PauseSession(kMacA));
  Response r = Claim();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Body(r)["error"], "you already have an active session");
  EXPECT_EQ(s_.sessions->GetActiveByMAC(kMacA)->RemainingSecs, 1800);
}

// Many devices, each sending a burst of simultaneous claims: each device
// gets its free time once, never once per request (without one lock around
// the checks and the start, a second claim that passed the checks merely
// extends the first session).
// 288 claims from 12 threads at a time: 1.1 s alone on a busy 4-core
// machine, up to 5.6 s as one of 16 copies at once.
QV_TEST_TIME_LIMIT(PortalFreeTimeTest, ParallelClaimsOfOneMacGrantOnce, 15);

TEST_F(PortalFreeTimeTest, ParallelClaimsOfOneMacGrantOnce) {
  Enable("20");
  constexpr int kDevices = 24;
  constexpr int kThreads = 12;
  for (int d = 0; d < kDevices; ++d) {
    char mac[18], ip[16];
    std::snprintf(mac, sizeof mac, "AA:BB:CC:DD:%02X:%02X", 0x10, d);
    std::snprintf(ip, sizeof ip, "10.0.1.%d", d + 1);
    Neighbour(ip, mac);
    std::atomic<int> ok{0}, refused{0}, ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, ip = std::string(ip)] {
        ready++;
        while (!go.load()) std::this_thread::yield();
        Response r = Claim(ip.c_str());
        (r.status == 200 ? ok : refused)++;
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1) << mac;
    EXPECT_EQ(refused.load(), kThreads - 1) << mac;
    auto live = s_.sessions->GetActiveByMAC(mac);
    ASSERT_TRUE(live) << mac;
    EXPECT_EQ(live->RemainingSecs, 20 * 60) << mac;
  }
}

TEST_F(PortalFreeTimeTest, StartFailureAnswers500WithTheCause) {
  Enable();
  s_.firewall.Fail("AllowClient", -1);
  Response r = Claim();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(Body(r)["error"].get<std::string>().starts_with("failed to start session: ")) << r.BodyText();
}

}  // namespace
}  // namespace qv
