// Sign-in over the real server: the login limiter per client address, the
// first login with the configured password and the stored hash after it,
// the password change (which ends earlier tokens and their admin sockets),
// and recovery through a fake cloud on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "admin/auth_handler.hpp"
#include "http/hub.hpp"
#include "http/json_helpers.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "support/admin_stack.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_server.hpp"
#include "support/status_matchers.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json Body(const test::HttpAnswer& a) { return json::parse(a.body, nullptr, false); }
std::string ErrorOf(const test::HttpAnswer& a) {
  json j = Body(a);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>()
                                                                        : "<" + a.body + ">";
}

// bcrypt at its production cost runs several times per test: slow on a busy machine.
QV_SUITE_TIME_LIMIT(AuthTest, 30);
QV_SUITE_TIME_LIMIT(RecoveryTest, 30);

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_ = std::make_unique<AuthHandler>(stack_.base, stack_.svc.clock);
    auth_->SetCloudTimeout(2s);
    auth_->RegisterLoginRoutes(stack_.admin_login);
    auth_->RegisterAdminRoutes(stack_.admin);
    // A route behind the tokens the handler mints and ends.
    stack_.server.router()
        .Group("/api/checked", {Auth(TokenCheck([this](std::string_view t) { return auth_->tokens().Valid(t); }))})
        .Get("/ping", [](Request&) {
          return WriteJSON(200, json{{"ok", true}});
        });
    // The admin sockets, wired to the tokens as the program wires them; and
    // one whose handshake was checked with the key of the start (as one
    // checked just before a change and upgraded just after it is).
    auth_->tokens().OnNewKey([this](const std::string& key) { hub_.EndAdminSockets(key); });
    stack_.server.router().Get("/ws/admin",
                               [this](Request& r) { return hub_.HandleAdminWS(r, auth_->tokens().Key()); });
    stack_.server.router().Get("/ws/admin-checked-at-start",
                               [this, key = auth_->tokens().Key()](Request& r) { return hub_.HandleAdminWS(r, key); });
    stack_.Start();
  }
  int Checked(const std::string& token) {
    return test::HttpRequest(stack_.server.Port(), "GET", "/api/checked/ping", {{"Authorization", "Bearer " + token}})
        .status;
  }
  std::string TokenOf(const test::HttpAnswer& login) {
    json j = Body(login);
    return j.is_object() && j.contains("token") ? j["token"].get<std::string>() : "";
  }
  void SetConfigPassword(const std::string& pw) {
    ConfigWriteLock l(stack_.svc.config);
    stack_.svc.config.admin.password = pw;
  }
  test::HttpAnswer Login(const std::string& pw, const std::string& from = "") {
    return stack_.Open("POST", "/api/admin/login", json{{"password", pw}}.dump(), from);
  }
  std::string Setting(const std::string& key) {
    return stack_.svc.Scalar("SELECT value FROM settings WHERE key = ?", {key});
  }

  Hub hub_;  // outlives the server's sockets
  test::AdminStack stack_;
  std::unique_ptr<AuthHandler> auth_;
};

// Five wrong passwords from one address lock that address out, even for the
// right password; another address is judged on its own; the window slides;
// a success clears the address's failures.
TEST_F(AuthTest, LoginLimiterPerClientAddress) {
  SetConfigPassword("first-pass");
  for (int i = 0; i < 5; ++i) {
    auto a = Login("wrong", "127.0.0.2");
    ASSERT_EQ(a.status, 401) << i;
    EXPECT_EQ(ErrorOf(a), "invalid password");
  }
  auto limited = Login("first-pass", "127.0.0.2");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(ErrorOf(limited), "too many login attempts, please try again later");
  EXPECT_EQ(Setting("admin_password_hash"), "") << "a limited attempt never reaches the password";

  EXPECT_EQ(Login("wrong", "127.0.0.3").status, 401);
  EXPECT_EQ(Login("first-pass", "127.0.0.3").status, 200) << "another address is not limited";

  stack_.svc.clock.Advance(5min);
  EXPECT_EQ(Login("first-pass", "127.0.0.2").status, 200) << "5 min after the failures";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Login("wrong", "127.0.0.2").status, 401) << i;
  EXPECT_EQ(Login("first-pass", "127.0.0.2").status, 200) << "the success cleared the earlier failures";
}

// Past 20 wrong passwords of all clients, a client that failed waits after
// its own failure (429 with the wait), 1 s doubling with each of its own
// failures; a client with no failure, and the machine itself, sign in at
// once whatever the guessers send.
TEST_F(AuthTest, MachineWideBudgetHoldsOnlyTheClientsThatFailed) {
  SetConfigPassword("first-pass");
  auto via = [&](const std::string& pw, int lan_host) {
    return stack_.Open("POST", "/api/admin/login", json{{"password", pw}}.dump(), "",
                       {{"X-Forwarded-For", "10.0.4." + std::to_string(lan_host)}});
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(via("wrong", 1 + i / 4).status, 401) << i;  // below 5 per address
  auto waits = via("first-pass", 1);
  EXPECT_EQ(waits.status, 429);
  EXPECT_EQ(ErrorOf(waits), "too many login attempts, please try again later");
  EXPECT_EQ(waits.Header("Retry-After"), "8") << "its own four failures: 1 s doubled three times";
  EXPECT_EQ(Body(waits)["retryAfterSecs"], 8);
  EXPECT_EQ(Setting("admin_password_hash"), "") << "a held attempt never reaches the password";

  EXPECT_EQ(via("first-pass", 200).status, 200) << "a client with no failure";
  EXPECT_EQ(via("wrong", 201).status, 401) << "a new client's one attempt";
  auto longer = via("first-pass", 201);
  EXPECT_EQ(longer.status, 429);
  EXPECT_EQ(longer.Header("Retry-After"), "1") << "its one failure: the first delay, whatever the others sent";
  EXPECT_EQ(Login("first-pass").status, 200) << "the machine itself is outside the budget";
  stack_.svc.clock.Advance(1s);
  EXPECT_EQ(via("first-pass", 201).status, 200);
}

// Answers that are not a wrong password do not count as failures.
TEST_F(AuthTest, OnlyWrongPasswordsCount) {
  for (int i = 0; i < 6; ++i) {
    auto none = Login("anything");
    ASSERT_EQ(none.status, 401);
    EXPECT_EQ(ErrorOf(none), "no password configured — please complete the setup wizard first");
    EXPECT_EQ(Body(none)["redirect"], "/setup");
    auto bad = stack_.Open("POST", "/api/admin/login", "{not json");
    ASSERT_EQ(bad.status, 400);
    EXPECT_EQ(ErrorOf(bad), "invalid request body");
  }
  SetConfigPassword("first-pass");
  EXPECT_EQ(Login("first-pass").status, 200);
}

TEST_F(AuthTest, FirstLoginStoresTheHashThenOnlyTheHashCounts) {
  SetConfigPassword("first-pass");
  auto first = Login("first-pass");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string token = Body(first)["token"];
  EXPECT_TRUE(VerifyToken(token, stack_.secret).ok());
  const std::string hash = Setting("admin_password_hash");
  EXPECT_EQ(hash.substr(0, 4), "$2b$");
  EXPECT_EQ(stack_.svc.Scalar("SELECT category FROM settings WHERE key = 'admin_password_hash'"), "system");

  // The configuration is no longer consulted: its password may change.
  SetConfigPassword("other-pass");
  EXPECT_EQ(Login("first-pass").status, 200);
  EXPECT_EQ(Login("other-pass").status, 401);
  EXPECT_EQ(Setting("admin_password_hash"), hash) << "a login with the stored hash writes nothing";
}

// Only bcrypt hashes ever match: a value of another form in the hash row
// (plain text, an old crypt scheme) refuses every password.
TEST_F(AuthTest, StoredValuesThatAreNotBcryptNeverMatch) {
  SetConfigPassword("first-pass");
  struct Case {
    const char* stored;
    const char* password;
  };
  int n = 0;
  // Plain text, and real MD5-crypt and DES-crypt hashes of the passwords beside them.
  for (const Case& c :
       {Case{"hunter22", "hunter22"}, Case{"$1$salt$BSpYmSAZQYBttsZ28Ph1f/", "hello"}, Case{"abgOeLfPimXQo", "test"}}) {
    ASSERT_OK(SetSetting(stack_.svc.db(), "admin_password_hash", c.stored, "auth"));
    const std::string from = "127.0.2." + std::to_string(++n);  // clear of the limiter
    EXPECT_EQ(Login(c.password, from).status, 401) << c.stored;
    EXPECT_EQ(Login("first-pass", from).status, 401) << c.stored << ": the configuration password is not a fallback";
  }
}

TEST_F(AuthTest, ChangePassword) {
  SetConfigPassword("first-pass");
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {json{{"current", "first-pass"}, {"new", ""}}, 400, "new password is required"},
      {json{{"current", "first-pass"}, {"new", "x"}}, 400, "The new password must be at least 8 characters long."},
      {json{{"current", "first-pass"}, {"new", "seven77"}}, 400,
       "The new password must be at least 8 characters long."},
      // Eight characters, of them two of two bytes each: 10 bytes, 7 code points.
      {json{{"current", "first-pass"}, {"new", "caf\u00e9-\u00f1o"}}, 400,
       "The new password must be at least 8 characters long."},
      {json{{"current", "nope"}, {"new", "long enough"}}, 401, "current password is incorrect"},
      {json{{"current", "first-pass"}, {"new", "eight888"}}, 200, ""},
      {json{{"current", "first-pass"}, {"new", "y-long-enough"}}, 401, "current password is incorrect"},
      {json{{"current", "eight888"}, {"new", "caf\u00e9-ma\u00f1ana"}}, 200, ""},
      {json{{"current", "caf\u00e9-ma\u00f1ana"}, {"new", "second-pass"}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto a = stack_.Admin("POST", "/api/admin/settings/password", c.body.dump());
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status == 200)
      EXPECT_EQ(a.body, "{\"success\":\"true\"}\n");
    else
      EXPECT_EQ(ErrorOf(a), c.error) << c.body;
  }
  EXPECT_EQ(stack_.svc.Scalar("SELECT category FROM settings WHERE key = 'admin_password_hash'"), "auth");
  EXPECT_EQ(Login("second-pass").status, 200);
  EXPECT_EQ(stack_.Admin("POST", "/api/admin/settings/password", "[1,").status, 400);
}

// The length rule is for new passwords: one stored before it still signs
// in, and is still accepted as the current one for a change.
TEST_F(AuthTest, AShorterStoredPasswordStillSignsIn) {
  auto h = HashPassword("abc");
  ASSERT_OK(h.status());
  ASSERT_OK(SetSetting(stack_.svc.db(), "admin_password_hash", *h, "auth"));
  EXPECT_EQ(Login("abc").status, 200);
  EXPECT_EQ(
      stack_.Admin("POST", "/api/admin/settings/password", json{{"current", "abc"}, {"new", "abcdefgh"}}.dump()).status,
      200);
  EXPECT_EQ(Login("abcdefgh").status, 200);
}

// A password change ends every token minted before it, the one that made
// the change too, also across a restart; tokens minted after it work.
TEST_F(AuthTest, APasswordChangeEndsEarlierTokens) {
  SetConfigPassword("first-pass");
  const std::string first = TokenOf(Login("first-pass"));
  const std::string second = TokenOf(Login("first-pass"));
  ASSERT_EQ(Checked(first), 200);
  ASSERT_EQ(Checked(second), 200);
  ASSERT_EQ(
      stack_
          .Admin("POST", "/api/admin/settings/password", json{{"current", "first-pass"}, {"new", "second-pass"}}.dump())
          .status,
      200);
  EXPECT_EQ(Checked(first), 401);
  EXPECT_EQ(Checked(second), 401);
  EXPECT_EQ(Setting("admin_token_generation"), "1");
  const std::string after = TokenOf(Login("second-pass"));
  EXPECT_EQ(Checked(after), 200);

  // A restart reads the generation back.
  AdminTokens restarted(stack_.secret);
  ASSERT_OK(restarted.Load(stack_.svc.db()));
  EXPECT_TRUE(restarted.Valid(after));
  EXPECT_FALSE(restarted.Valid(first));
  // Generation 0 signs with the secret itself: tokens minted before the
  // counter existed keep working until the first change.
  AdminTokens fresh(stack_.secret);
  EXPECT_TRUE(fresh.Valid(stack_.Token()));
  EXPECT_FALSE(restarted.Valid(stack_.Token()));
  EXPECT_FALSE(AdminTokens("").Valid(first)) << "an empty secret verifies nothing";
}

// A password change closes the admin sockets opened with tokens of the old
// password, the one of the admin who changed it too; a socket of the new
// password stays and gets the broadcasts.
TEST_F(AuthTest, APasswordChangeClosesTheOldPasswordsSockets) {
  SetConfigPassword("first-pass");
  const std::string old_token = TokenOf(Login("first-pass"));
  test::WsClient by_query, by_protocol;
  ASSERT_TRUE(by_query.Connect(stack_.server.Port(), "/ws/admin?token=" + old_token)) << by_query.handshake().body;
  ASSERT_TRUE(by_protocol.Connect(stack_.server.Port(), "/ws/admin", {}, "access_token, " + old_token))
      << by_protocol.handshake().body;
  ASSERT_TRUE(test::WaitUntil([&] { return hub_.AdminCount() == 2; }));

  ASSERT_EQ(
      stack_
          .Admin("POST", "/api/admin/settings/password", json{{"current", "first-pass"}, {"new", "second-pass"}}.dump())
          .status,
      200);
  for (test::WsClient* ws : {&by_query, &by_protocol}) {
    EXPECT_EQ(ws->Read(5s), "");
    EXPECT_TRUE(ws->ended());
  }
  EXPECT_TRUE(test::WaitUntil([&] { return hub_.AdminCount() == 0; }));

  // A socket whose token was checked with the old key before the change
  // and upgraded after it is closed at once.
  test::WsClient late;
  ASSERT_TRUE(late.Connect(stack_.server.Port(), "/ws/admin-checked-at-start?token=" + old_token))
      << late.handshake().body;
  EXPECT_EQ(late.Read(5s), "");
  EXPECT_TRUE(late.ended());

  test::WsClient refused;
  EXPECT_FALSE(refused.Connect(stack_.server.Port(), "/ws/admin?token=" + old_token));
  EXPECT_EQ(refused.handshake().status, 401);

  test::WsClient fresh;
  ASSERT_TRUE(fresh.Connect(stack_.server.Port(), "/ws/admin?token=" + TokenOf(Login("second-pass"))))
      << fresh.handshake().body;
  ASSERT_TRUE(test::WaitUntil([&] { return hub_.AdminCount() == 1; }));
  hub_.BroadcastToAdmin("ping", json{{"n", 1}});
  EXPECT_EQ(json::parse(fresh.Read(5s), nullptr, false).value("event", ""), "ping");
}

// A failed read of the stored hash answers 500: falling back to the
// configuration password would accept an old first-login password.
TEST_F(AuthTest, ChangePasswordReadErrorIsNotAFallback) {
  SetConfigPassword("first-pass");
  stack_.svc.Exec("DROP TABLE settings");
  auto a = stack_.Admin("POST", "/api/admin/settings/password",
                        json{{"current", "first-pass"}, {"new", "z-long-enough"}}.dump());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(ErrorOf(a), "internal error");
  auto login = Login("first-pass");
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(ErrorOf(login), "internal error");
}

// ---- recovery through the cloud -----------------------------------------------

// The maker's cloud as the device sees it: one route that records what it
// got and answers what the test set.
class FakeCloud {
 public:
  FakeCloud() {
    server_.router().Post("/api/device/forgot-password", [this](Request& req) {
      std::lock_guard l(mu_);
      requests_.push_back(json::parse(req.body, nullptr, false));
      requests_.back()["_contentType"] = req.Header("Content-Type");
      Response r;
      r.status = status_;
      r.body = body_;
      r.headers.Set("Content-Type", "application/json");
      return r;
    });
    if (Status s = server_.Start(); !s.ok()) throw std::runtime_error(s.message());
  }
  void Answer(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<json> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::string Url() const { return server_.Url(); }

 private:
  test::LoopbackServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<json> requests_;
};

// A local port where nothing answers: bound, and listening only when
// `listen_only` (connections then wait in the backlog, never accepted).
class DeadPort {
 public:
  explicit DeadPort(bool listen_only) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (listen_only && listen(fd_, 8) != 0))
      throw std::runtime_error("dead port");
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class RecoveryTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    SetConfigPassword("first-pass");
    Link(cloud_.Url());
    auto h = HashPassword("mailed-token");
    ASSERT_OK(h.status());
    token_hash_ = *h;
  }
  void Link(const std::string& url, const std::string& license = "LIC-123") {
    ConfigWriteLock l(stack_.svc.config);
    stack_.svc.config.cloud.cloudUrl = url;
    stack_.svc.config.cloud.licenseKey = license;
    stack_.svc.config.cloud.machineUuid = "uuid-1";
    stack_.svc.config.machine.name = "Shop 1";
    stack_.svc.config.network.lan.ip = "10.0.0.1";
  }
  // The cloud accepts and mails a token valid for `valid` from now.
  void CloudMails(std::chrono::seconds valid, int http_status = 200) {
    cloud_.Answer(http_status, json{{"ok", true},
                                    {"email_hint", "o***@mail.test"},
                                    {"token_hash", token_hash_},
                                    {"expires_at", Time::Local(stack_.svc.clock.Now() + valid).Rfc3339()}}
                                   .dump());
  }
  test::HttpAnswer Forgot(const std::string& from = "") {
    return stack_.Open("POST", "/api/admin/forgot-password", "", from);
  }
  test::HttpAnswer Reset(const std::string& token, const std::string& pw) {
    return stack_.Open("POST", "/api/admin/reset-password", json{{"token", token}, {"newPassword", pw}}.dump());
  }
  bool ResetRowsGone() { return Setting("password_reset_token").empty() && Setting("password_reset_expires").empty(); }

  FakeCloud cloud_;
  std::string token_hash_;
};

TEST_F(RecoveryTest, MailedTokenResetsThePassword) {
  CloudMails(1h, 500);  // the HTTP status is not looked at
  auto a = Forgot();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a), (json{{"message", "A password reset link has been sent to your email."},
                           {"email_hint", "o***@mail.test"}}));
  auto sent = cloud_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"machine_uuid", "uuid-1"},
                           {"license_key", "LIC-123"},
                           {"reset_base_url", "http://10.0.0.1/admin/reset-password"},
                           {"machine_name", "Shop 1"},
                           {"_contentType", "application/json"}}));
  EXPECT_EQ(Setting("password_reset_token"), token_hash_) << "stored exactly as the cloud sent it";

  auto shorter = Reset("mailed-token", "1234567");
  EXPECT_EQ(shorter.status, 400);
  EXPECT_EQ(ErrorOf(shorter), "The new password must be at least 8 characters long.");
  EXPECT_EQ(ErrorOf(Reset("", "12345678")), "token and new password are required");

  const std::string before = TokenOf(Login("first-pass"));
  ASSERT_EQ(Checked(before), 200);
  auto ok = Reset("mailed-token", "new-secret");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Checked(before), 401) << "the reset ended the earlier token";
  EXPECT_EQ(ok.body, "{\"success\":\"true\"}\n");
  EXPECT_TRUE(ResetRowsGone());
  EXPECT_EQ(Login("new-secret").status, 200);
  EXPECT_EQ(Login("first-pass").status, 401);
  EXPECT_EQ(ErrorOf(Reset("mailed-token", "again-123")), "invalid or expired reset token") << "consumed";
}

// A reset-token hash that is not bcrypt is stored as sent but never matches.
TEST_F(RecoveryTest, TokenHashThatIsNotBcryptNeverMatches) {
  const std::string expires = Time::Local(stack_.svc.clock.Now() + std::chrono::hours(1)).Rfc3339();
  for (const std::string& stored : {std::string("mailed-token"), std::string("$1$salt$BSpYmSAZQYBttsZ28Ph1f/")}) {
    cloud_.Answer(200, json{{"ok", true}, {"token_hash", stored}, {"expires_at", expires}}.dump());
    ASSERT_EQ(Forgot("127.0.3.1").status, 200);
    EXPECT_EQ(Setting("password_reset_token"), stored);
    const std::string token = stored == "mailed-token" ? "mailed-token" : "hello";
    EXPECT_EQ(ErrorOf(Reset(token, "new-secret")), "invalid or expired reset token") << stored;
  }
  EXPECT_EQ(Login("first-pass").status, 200);
}

// Five wrong tokens, counted across clients and requests, delete the token.
TEST_F(RecoveryTest, FiveWrongTokensInvalidateIt) {
  CloudMails(1h);
  ASSERT_EQ(Forgot().status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ErrorOf(Reset("guess", "new-secret")), "invalid or expired reset token");
  ASSERT_EQ(Forgot("127.0.0.4").status, 200) << "a new request keeps the count";
  EXPECT_FALSE(ResetRowsGone());
  EXPECT_EQ(ErrorOf(Reset("guess", "new-secret")), "invalid or expired reset token");
  EXPECT_TRUE(ResetRowsGone());
  EXPECT_EQ(ErrorOf(Reset("mailed-token", "new-secret")), "invalid or expired reset token");
  EXPECT_EQ(Login("first-pass").status, 200);
}

// A token is good up to its expiry; after it (or with an expiry that does
// not parse) the first try deletes it.
TEST_F(RecoveryTest, ExpiredOrUnreadableExpiry) {
  CloudMails(60s);
  ASSERT_EQ(Forgot().status, 200);
  stack_.svc.clock.Advance(60s);
  EXPECT_EQ(Reset("mailed-token", "new-secret").status, 200) << "valid up to its last second";

  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"passed", [&] { CloudMails(60s); }},
      {"not RFC 3339",
       [&] {
         cloud_.Answer(200, json{{"ok", true}, {"token_hash", token_hash_}, {"expires_at", "2099-01-01 00:00"}}.dump());
       }},
  };
  for (const auto& c : cases) {
    c.arrange();
    ASSERT_EQ(Forgot().status, 200) << c.name;
    EXPECT_FALSE(ResetRowsGone());
    stack_.svc.clock.Advance(61s);
    auto a = Reset("mailed-token", "other-secret");
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(ErrorOf(a), "reset token has expired") << c.name;
    EXPECT_TRUE(ResetRowsGone()) << c.name;
    EXPECT_EQ(ErrorOf(Reset("mailed-token", "other-secret")), "invalid or expired reset token") << c.name;
  }
  EXPECT_EQ(Login("new-secret").status, 200);
}

TEST_F(RecoveryTest, CloudAnswers) {
  DeadPort refused(false), silent(true);
  auth_->SetCloudTimeout(1500ms);  // the loopback answers must fit inside it on a busy machine
  struct Case {
    const char* name;
    std::string url;
    std::string license;
    std::string reply;  // what the fake cloud answers
    int status;
    std::string error;
  } cases[] = {
      {"refused", refused.Url(), "LIC-123", "", 502, "Could not reach Quelvano Cloud. Check your internet connection."},
      {"silent", silent.Url(), "LIC-123", "", 502, "Could not reach Quelvano Cloud. Check your internet connection."},
      {"not json", cloud_.Url(), "LIC-123", "<html>oops", 502, "Invalid response from cloud"},
      {"refusal", cloud_.Url(), "LIC-123", R"({"ok":false,"error":"unknown machine"})", 400, "unknown machine"},
      {"no key", cloud_.Url(), "", "", 400, kCloudNotLinked},
      {"no url", "", "LIC-123", "", 400, kCloudNotLinked},
  };
  int n = 0;
  for (const auto& c : cases) {
    Link(c.url, c.license);
    cloud_.Answer(200, c.reply);
    // Each case from its own address: three requests per address in 15 min.
    auto a = Forgot("127.0.1." + std::to_string(++n));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(ErrorOf(a), c.error) << c.name;
    EXPECT_TRUE(ResetRowsGone()) << c.name;
  }
}

// Every request past the limiter counts, whatever its answer.
TEST_F(RecoveryTest, ResetRequestLimiter) {
  Link(cloud_.Url(), "");  // 400: not linked
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Forgot("127.0.0.7").status, 400) << i;
  auto limited = Forgot("127.0.0.7");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(ErrorOf(limited), "Too many reset requests. Please try again later.");
  EXPECT_EQ(Forgot("127.0.0.8").status, 400);
  stack_.svc.clock.Advance(15min);
  EXPECT_EQ(Forgot("127.0.0.7").status, 400);
  EXPECT_TRUE(cloud_.Requests().empty());
}

}  // namespace
}  // namespace qv
