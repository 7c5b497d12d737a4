// The captive answers from memory: once the session manager holds every
// active row, the probes and the landing page read the session table, the
// clients cache and the kept free-time answers, and a warm hot path runs no
// database statement at all. Each change that matters (a session starting,
// pausing, ending; a device renamed or blocked; a free-time claim) shows on
// the very next answer, and the never-blocking landing path answers the
// same page as the ordinary one or gives up.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "admin/tables.hpp"
#include "core/json_text.hpp"
#include "core/portal_data_version.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "portal/portal_handler.hpp"
#include "portal/tables.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {
namespace {

constexpr const char* kMemMacA = "AA:BB:CC:00:00:01";
constexpr const char* kMemMacB = "AA:BB:CC:00:00:02";
constexpr const char* kMemIpA = "10.0.0.31";
constexpr const char* kMemIpB = "10.0.0.32";
constexpr const char* kMemIpUnknown = "10.0.0.99";
constexpr const char* kNoSession = "{\"active\":false,\"session\":null}\n";

class PortalMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(SetSetting(s_.db(), "first_boot_complete", "true", "system"));
    {
      ConfigWriteLock l(s_.config);
      s_.config.portal.title = "Piso WiFi";
      s_.config.network.lan.ip = "10.0.0.1";
    }
    PortalDataVersion::Process().Bump();
    portal_ = std::make_unique<PortalHandler>(s_.db(), *s_.sessions, *s_.billing, *s_.vouchers, s_.config,
                                              QV_SOURCE_DIR, s_.clock);
    auto lookup = [](std::string_view ip) -> std::string {
      if (ip == kMemIpA) return kMemMacA;
      if (ip == kMemIpB) return kMemMacB;
      return "";
    };
    Router& client = router_.Group("/", {ClientIdentify(false, lookup)});
    portal_->RegisterPortalRoutes(client);
    // The never-blocking path alone, 299 when it gives up.
    client.Get("/from-memory", [this](Request& r) {
      auto a = portal_->LandingFromMemory(r);
      return a ? *a : Response::Text(299, "gave up");
    });
    ASSERT_OK(s_.sessions->Start());  // the boot reload: the table holds every active row
  }
  void TearDown() override {
    portal_.reset();
    s_.sessions->Stop();
  }

  Response Call(const std::string& path, const std::string& ip = kMemIpA, bool io_thread = false) {
    Request r;
    r.io_thread = io_thread;
    r.method = "GET";
    r.target = path;
    auto q = path.find('?');
    r.path = path.substr(0, q);
    r.query = q == std::string::npos ? "" : path.substr(q + 1);
    r.remote_addr = ip + ":40000";
    r.headers.Set("User-Agent", "TestPhone/2.0 (" + ip + ")");
    r.headers.Set("Accept-Language", "en-PH");
    return router_.Serve(r);
  }
  bool Shows(const Response& r, const std::string& text) { return r.BodyText().find(text) != std::string::npos; }
  // The session answer as it is made from the row read now and the table.
  std::string SessionAnswerFromTheRow(const std::string& mac) {
    auto rows = Find<Session>(s_.db(), "mac = ? AND is_active = 1 ORDER BY id ASC LIMIT 1", {mac});
    EXPECT_OK(rows);
    auto live = s_.sessions->GetActiveByMAC(mac);
    if (!rows.ok() || rows->empty() || !live) return kNoSession;
    return jsontext::Write(nlohmann::json{{"active", true},
                                          {"session", rows->front()},
                                          {"remainingSecs", int64_t{live->RemainingSecs}},
                                          {"dataUsed", live->DataUsed},
                                          {"dataLimit", live->DataLimit}}) +
           "\n";
  }
  // The ordinary page, then the never-blocking one: the same answer.
  Response SamePageBothWays(const std::string& ip = kMemIpA) {
    Response full = Call("/", ip);
    Response fast = Call("/from-memory", ip);
    EXPECT_EQ(fast.status, full.status);
    EXPECT_EQ(fast.body, full.body);
    return full;
  }

  test::ServiceStack s_{test::WithTables({AddAdminTables, AddPortalTables})};
  Router router_;
  std::unique_ptr<PortalHandler> portal_;
};

TEST_F(PortalMemoryTest, AWarmHotPathRunsNoStatement) {
  ASSERT_OK(s_.sessions->StartSession(kMemMacA, kMemIpA, 30, "coin"));
  for (bool free_time : {false, true}) {
    SCOPED_TRACE(free_time ? "free time on" : "free time off");
    ASSERT_OK(SetSetting(s_.db(), "free_time_enabled", free_time ? "true" : "false", "portal"));
    PortalDataVersion::Process().Bump();
    // One round reads what is not held yet (and writes A's fingerprint).
    for (int round = 0; round < 2; ++round)
      for (const char* ip : {kMemIpA, kMemIpB, kMemIpUnknown}) {
        (void)Call("/", ip);
        (void)Call("/api/portal/session", ip);
      }
    const uint64_t before = s_.db().Statements();
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(Call("/generate_204", kMemIpA).status, 204);
      EXPECT_EQ(Call("/generate_204", kMemIpB).status, 302);
      EXPECT_EQ(Call("/hotspot-detect.html", kMemIpUnknown).status, 302);
      EXPECT_TRUE(Shows(Call("/", kMemIpA), "data-page=\"status\""));
      EXPECT_TRUE(Shows(Call("/", kMemIpB), "data-page=\"landing\""));
      EXPECT_EQ(Call("/from-memory", kMemIpB).status, 200);
      EXPECT_EQ(Call("/", kMemIpUnknown).status, 200);
      EXPECT_EQ(Call("/api/portal/session", kMemIpA).status, 200);
      EXPECT_EQ(Call("/api/portal/session", kMemIpB).body, kNoSession);
    }
    EXPECT_EQ(s_.db().Statements(), before);
  }
}

// A kept landing page goes out as the one shared copy, never copied per
// answer; another client's page is a text of its own.
TEST_F(PortalMemoryTest, AKeptLandingPageIsSentWithoutACopy) {
  const Response first = Call("/", kMemIpB);
  const Response again = Call("/", kMemIpB);
  const Response other = Call("/", kMemIpUnknown);
  for (const Response* r : {&first, &again, &other}) {
    ASSERT_EQ(r->slices.size(), 1u);
    EXPECT_TRUE(r->built_page);
    EXPECT_TRUE(r->body.empty());
    EXPECT_TRUE(Shows(*r, "data-page=\"landing\""));
  }
  EXPECT_EQ(first.slices[0].data.get(), again.slices[0].data.get());
  EXPECT_NE(other.slices[0].data.get(), first.slices[0].data.get());
  EXPECT_EQ(first.BodySize(), first.slices[0].data->size());
}

TEST_F(PortalMemoryTest, AnswersFollowTheSessionTable) {
  struct Step {
    const char* name;
    std::function<void()> change;
    int probe;
    const char* page_shows;
  };
  const Step steps[] = {
      {"no session", [] {}, 302, "data-page=\"landing\""},
      {"session started", [&] { ASSERT_OK(s_.sessions->StartSession(kMemMacA, kMemIpA, 30, "coin")); }, 204,
       "data-remaining=\"1800\""},
      {"paused", [&] { ASSERT_OK(s_.sessions->PauseSession(kMemMacA)); }, 204, "data-paused=\"1\""},
      {"resumed", [&] { ASSERT_OK(s_.sessions->ResumeSession(kMemMacA)); }, 204, "data-page=\"status\""},
      {"extended", [&] { ASSERT_OK(s_.sessions->ExtendSession(kMemMacA, 10)); }, 204, "data-remaining=\"2400\""},
      {"ended", [&] { ASSERT_OK(s_.sessions->KickSession(kMemMacA)); }, 302, "data-page=\"landing\""},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    EXPECT_EQ(Call("/generate_204").status, st.probe);
    Response page = SamePageBothWays();
    EXPECT_TRUE(Shows(page, st.page_shows)) << page.BodyText().substr(0, 300);
    // Once everything is held, the never-blocking path answers by itself.
    EXPECT_EQ(Call("/from-memory").status, 200);
    // The session answer carries the row as last written, twice in a row
    // (the second from memory).
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Call("/api/portal/session").body, SessionAnswerFromTheRow(kMemMacA));
  }
  // A row the table does not hold (written behind the manager's back) is
  // not a session: the table is the truth once loaded.
  ASSERT_OK(s_.sessions->StartSession(kMemMacB, kMemIpB, 5, "coin"));
  EXPECT_EQ(Call("/api/portal/session", kMemIpB).body, SessionAnswerFromTheRow(kMemMacB));
  s_.Exec("UPDATE sessions SET is_active = 0 WHERE mac = ?", {std::string(kMemMacB)});
  EXPECT_EQ(Call("/generate_204", kMemIpB).status, 204);
  // The session answer shows the row, which is gone.
  EXPECT_EQ(Call("/api/portal/session", kMemIpB).body, kNoSession);
}

// The page data follows its tables: a rate stored through the database
// (by whichever code) shows on the next page, with no bump and long before
// the page data would grow old (the clock stands still).
TEST_F(PortalMemoryTest, AStoredRateShowsOnTheNextPageWithoutABump) {
  (void)Call("/", kMemIpB);
  EXPECT_EQ(Call("/", kMemIpB).BodyText().find("7.25"), std::string::npos);
  TimerRate r;
  r.AmountPesos = 7.25;
  r.DurationMins = 77;
  r.RateType = "time";
  r.IsActive = true;
  ASSERT_OK(Insert(s_.db(), r));
  EXPECT_NE(Call("/", kMemIpB).BodyText().find("7.25"), std::string::npos);
  s_.Exec("UPDATE timer_rates SET is_active = 0 WHERE id = ?", {static_cast<int64_t>(r.ID)});
  EXPECT_EQ(Call("/", kMemIpB).BodyText().find("7.25"), std::string::npos);
}

// As the server tries them on its I/O thread: warm, the probes and the page
// are the pool's answers; with the shared data to read again they defer.
TEST_F(PortalMemoryTest, OnTheIoThreadWarmAnswersAreThePoolsAndColdOnesDefer) {
  ASSERT_OK(s_.sessions->StartSession(kMemMacA, kMemIpA, 30, "coin"));
  PortalDataVersion::Process().Bump();
  for (const char* path : {"/generate_204", "/hotspot-detect.html", "/"}) {
    Response cold = Call(path, kMemIpA, true);
    EXPECT_TRUE(cold.deferred) << path;
  }
  for (int round = 0; round < 2; ++round)
    for (const char* ip : {kMemIpA, kMemIpB, kMemIpUnknown}) (void)Call("/", ip);
  for (const char* path : {"/generate_204", "/hotspot-detect.html", "/success.txt", "/"}) {
    for (const char* ip : {kMemIpA, kMemIpB, kMemIpUnknown}) {
      SCOPED_TRACE(std::string(path) + " from " + ip);
      Response pool = Call(path, ip);
      Response io = Call(path, ip, true);
      EXPECT_FALSE(io.deferred);
      EXPECT_EQ(io.status, pool.status);
      EXPECT_EQ(io.body, pool.body);
      EXPECT_EQ(io.headers.Get("Location"), pool.headers.Get("Location"));
    }
  }
}

// The page data grows old every kMaxDataAge. A probe that finds it so is
// answered on the pool, which reads it again: probes alone, with no landing
// page asked for, go back to being answered on the I/O thread.
TEST_F(PortalMemoryTest, ProbesAloneReadOldPageDataAgain) {
  for (const char* ip : {kMemIpA, kMemIpB}) (void)Call("/", ip);
  EXPECT_FALSE(Call("/generate_204", kMemIpB, true).deferred);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    s_.clock.Advance(PortalHandler::kMaxDataAge + std::chrono::milliseconds(1));
    EXPECT_TRUE(Call("/generate_204", kMemIpB, true).deferred);
    EXPECT_EQ(Call("/generate_204", kMemIpB).status, 302);
    Response io = Call("/generate_204", kMemIpB, true);
    EXPECT_FALSE(io.deferred);
    EXPECT_EQ(io.status, 302);
    EXPECT_EQ(io.headers.Get("Location"), "http://10.0.0.1/");
  }
}

TEST_F(PortalMemoryTest, ClientAndFreeTimeChangesShowOnTheNextPage) {
  ASSERT_OK(SetSetting(s_.db(), "free_time_enabled", "true", "portal"));
  PortalDataVersion::Process().Bump();
  Client c;
  c.MAC = kMemMacB;
  c.Hostname = "old-name";
  ASSERT_OK(Insert(s_.db(), c));
  SamePageBothWays(kMemIpB);  // writes B's fingerprint
  const std::string first = s_.ClientRow(kMemMacB).DeviceFingerprint;
  ASSERT_FALSE(first.empty());

  // Renamed: the fingerprint (which includes the host name) is written
  // again on the next page, from the new name.
  s_.Exec("UPDATE clients SET hostname = 'new-name' WHERE mac = ?", {std::string(kMemMacB)});
  EXPECT_EQ(Call("/from-memory", kMemIpB).status, 299);  // the row is read again first
  SamePageBothWays(kMemIpB);
  EXPECT_NE(s_.ClientRow(kMemMacB).DeviceFingerprint, first);
  EXPECT_EQ(Call("/from-memory", kMemIpB).status, 200);

  // Blocked by the operator (the dashboard's statement): the page is the same
  // page, and the cache holds the blocked row.
  s_.Exec("UPDATE clients SET is_blocked = 1 WHERE mac = ?", {std::string(kMemMacB)});
  SamePageBothWays(kMemIpB);
  EXPECT_EQ(Call("/from-memory", kMemIpB).status, 200);

  // Free time: offered, then claimed, then no longer offered on either path.
  EXPECT_TRUE(Shows(SamePageBothWays(kMemIpB), "qv-free-h"));
  Request claim;
  claim.method = "POST";
  claim.target = claim.path = "/api/portal/free-time";
  claim.remote_addr = std::string(kMemIpB) + ":40000";
  claim.headers.Set("User-Agent", "TestPhone/2.0 (" + std::string(kMemIpB) + ")");
  ASSERT_EQ(router_.Serve(claim).status, 200);
  ASSERT_OK(s_.sessions->KickSession(kMemMacB));
  EXPECT_FALSE(Shows(SamePageBothWays(kMemIpB), "qv-free-h"));
  EXPECT_TRUE(Shows(SamePageBothWays(kMemIpA), "qv-free-h"));
}

}  // namespace
}  // namespace qv
