// The operator chat over the real server and real websockets: a customer's
// message from the portal reaches the admin sockets, the operator's answer
// reaches that customer's portal sockets only; the routes' checks, limits,
// read marks and the unread count.
#include <gtest/gtest.h>

#include "admin/chat_handler.hpp"
#include "admin/chat_service.hpp"
#include "http/hub.hpp"
#include "http/middleware.hpp"
#include "support/admin_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kCustomer = "AA:BB:CC:00:00:81";
constexpr const char* kNeighbour = "AA:BB:CC:00:00:82";

// Each test gets a fresh Hub, AdminStack and ChatService over the stack's database. It mounts the
// portal and admin chat routes and both websocket endpoints on the stack's server, then starts the
// server.
class ChatTest : public ::testing::Test {
 protected:
  // with_service_ is read here, so a subclass must set it in its constructor, which runs before
  // SetUp. stack_.base.Chat is set before ChatHandler is constructed from stack_.base, and every
  // route is registered before stack_.Start().
  void SetUp() override {
    chat_.SetHub(&hub_);
    stack_.base.Chat = with_service_ ? &chat_ : nullptr;
    handler_ = std::make_unique<ChatHandler>(stack_.base, stack_.svc.clock);
    Router& root = stack_.server.router();
    // The portal routes and the portal socket share this middleware. Its resolver lambda always
    // returns an empty string, so the tests name the device through the X-Test-MAC header; a
    // request without the header gets "could not identify client".
    Middleware identify = ClientIdentify(true, [](std::string_view) { return ""; });
    handler_->RegisterPortalRoutes(root.Group("/", {identify}));
    // The portal socket sits behind the identify middleware, so each socket is tied to the MAC
    // from its X-Test-MAC header; PortalCount(kCustomer) counts sockets per MAC this way.
    root.Group("/ws/portal", {identify}).Get("", [this](Request& r) { return hub_.HandlePortalWS(r); });
    const std::string secret = stack_.secret;
    // The admin socket sits outside the admin group and is checked against the stack's secret;
    // clients pass ?token= with stack_.Token().
    root.Get("/ws/admin", [this, secret](Request& r) { return hub_.HandleAdminWS(r, secret); });
    handler_->RegisterAdminRoutes(stack_.admin);
    stack_.Start();
  }
  // Holds the status and the parsed body. Parsing runs with exceptions off, so a reply that is not
  // JSON gives a discarded value instead of throwing. Error() returns "" for any non-object body,
  // such as the arrays the list routes return.
  struct Answer {
    int status;
    json body;
    std::string Error() const { return body.is_object() ? body.value("error", "") : ""; }
  };
  Answer Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    auto a = stack_.Admin(method, path, body);
    return {a.status, json::parse(a.body, nullptr, false)};
  }
  // Sends the request as the device named by mac. An empty mac sends no X-Test-MAC header at all,
  // which is how the refusal tables test an unidentified client.
  Answer Portal(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& mac = kCustomer) {
    test::Headers h;
    if (!mac.empty()) h.push_back({"X-Test-MAC", mac});
    auto a = stack_.Open(method, path, body, "", h);
    return {a.status, json::parse(a.body, nullptr, false)};
  }
  // Builds {"message": text} through nlohmann, so empty, oversized and multibyte texts all arrive
  // as well-formed JSON strings.
  static std::string Say(const std::string& text) { return json({{"message", text}}).dump(); }

  // The server stops before the handler and the hub it calls go.
  void TearDown() override { (void)stack_.server.Shutdown(); }

  bool with_service_ = true;
  Hub hub_;
  test::AdminStack stack_;
  // Members are initialised in declaration order, so chat_ must come after stack_, whose database
  // it takes. They are destroyed in reverse: handler_, chat_ and stack_ go before hub_.
  ChatService chat_{stack_.svc.db()};
  std::unique_ptr<ChatHandler> handler_;
};

TEST_F(ChatTest, MessagesTravelFromThePortalSocketToTheAdminSocketAndBack) {
  test::WsClient admin, customer, customer_tab, neighbour;
  ASSERT_TRUE(admin.Connect(stack_.Port(), "/ws/admin?token=" + stack_.Token())) << admin.handshake().body;
  ASSERT_TRUE(customer.Connect(stack_.Port(), "/ws/portal", {{"X-Test-MAC", kCustomer}}));
  ASSERT_TRUE(customer_tab.Connect(stack_.Port(), "/ws/portal", {{"X-Test-MAC", kCustomer}}));
  ASSERT_TRUE(neighbour.Connect(stack_.Port(), "/ws/portal", {{"X-Test-MAC", kNeighbour}}));
  // Every socket must be registered with the hub before a message is sent. Otherwise a broadcast
  // could reach the hub before a tab is counted, and that tab's Read would time out.
  ASSERT_TRUE(test::WaitUntil([&] { return hub_.AdminCount() == 1 && hub_.PortalCount(kCustomer) == 2; }));

  Answer sent = Portal("POST", "/api/portal/chat", Say("Hello, the coin slot ate my 5 pesos"));
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_EQ(sent.body["sender"], "client");
  EXPECT_EQ(sent.body["clientMac"], kCustomer);
  EXPECT_EQ(sent.body["read"], false);

  json frame = json::parse(admin.Read(5s), nullptr, false);
  ASSERT_TRUE(frame.is_object()) << "the admin socket got the customer's message";
  EXPECT_EQ(frame["event"], "chat:message");
  // The pushed event carries the stored message exactly as the POST returned it, except for the
  // read flag.
  json want = sent.body;
  want.erase("read");  // not part of the event
  EXPECT_EQ(frame["data"], want);
  // Negative checks use a short 300ms read; an empty string means nothing arrived in that time.
  EXPECT_EQ(customer.Read(300ms), "") << "a customer's message is not echoed to the portal";

  // The operator answers with the MAC as typed; it is the customer's conversation.
  Answer answer = Admin("POST", "/api/admin/chat/aa-bb-cc-00-00-81", Say("Sorry! Added 10 minutes."));
  // The lowercase, hyphenated MAC in the path comes back as kCustomer's uppercase colon form, so
  // both spellings name one conversation.
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(answer.body["clientMac"], kCustomer);
  EXPECT_EQ(answer.body["sender"], "operator");
  for (test::WsClient* tab : {&customer, &customer_tab}) {
    json got = json::parse(tab->Read(5s), nullptr, false);
    ASSERT_TRUE(got.is_object()) << "every portal socket of the customer gets the answer";
    EXPECT_EQ(got["event"], "chat:message");
    EXPECT_EQ(got["data"]["message"], "Sorry! Added 10 minutes.");
    EXPECT_EQ(got["data"]["sender"], "operator");
  }
  EXPECT_EQ(neighbour.Read(300ms), "") << "another device hears nothing";
  EXPECT_EQ(admin.Read(300ms), "") << "the operator's own answer is not pushed to the admin feed";

  // Both sides list the same conversation, newest first.
  Answer mine = Portal("GET", "/api/portal/chat");
  ASSERT_EQ(mine.status, 200);
  // The operator's answer is newer than the customer's message, so it comes first. The admin
  // listing must equal the portal one exactly, and the neighbour's conversation is empty.
  ASSERT_EQ(mine.body.size(), 2u);
  EXPECT_EQ(mine.body[0]["sender"], "operator");
  EXPECT_EQ(mine.body[1]["sender"], "client");
  EXPECT_EQ(Admin("GET", std::string("/api/admin/chat/") + kCustomer).body, mine.body);
  EXPECT_EQ(Portal("GET", "/api/portal/chat", "", kNeighbour).body, json::array());
}

TEST_F(ChatTest, RefusalsOfTheRoutes) {
  // max is exactly 500 bytes and is accepted; max + "x" is refused. wide is only 200 characters
  // but 600 bytes and is also refused, so the limit counts bytes.
  const std::string max(500, 'x');
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xE2\x82\xB1";  // 200 peso signs, 600 bytes
  struct Case {
    const char* who;  // "admin" or "portal"
    const char* method;
    std::string path;
    std::string body;
    std::string mac;  // the portal client's MAC
    int status;
    const char* error;  // "" for success
  } cases[] = {
      {"portal", "POST", "/api/portal/chat", Say(max), kCustomer, 201, ""},
      {"portal", "POST", "/api/portal/chat", Say(max + "x"), kCustomer, 400, "message exceeds 500 character limit"},
      {"portal", "POST", "/api/portal/chat", Say(wide), kCustomer, 400, "message exceeds 500 character limit"},
      {"portal", "POST", "/api/portal/chat", Say(""), kCustomer, 400, "message cannot be empty"},
      {"portal", "POST", "/api/portal/chat", "{\"message\":5}", kCustomer, 400, "invalid request body"},
      {"portal", "POST", "/api/portal/chat", Say("hi"), "", 400, "could not identify client"},
      {"portal", "GET", "/api/portal/chat", "", "", 400, "could not identify client"},
      {"admin", "POST", "/api/admin/chat/not-a-mac", Say("hi"), "", 400, "invalid MAC address"},
      {"admin", "GET", "/api/admin/chat/AA:BB:CC:00:00", "", "", 400, "invalid MAC address"},
      {"admin", "POST", "/api/admin/chat/zz:bb:cc:00:00:81/read", "", "", 400, "invalid MAC address"},
      {"admin", "POST", std::string("/api/admin/chat/") + kCustomer, "[", "", 400, "invalid request body"},
      {"admin", "POST", std::string("/api/admin/chat/") + kCustomer, Say(""), "", 400, "message cannot be empty"},
  };
  for (const Case& c : cases) {
    Answer a =
        std::string(c.who) == "admin" ? Admin(c.method, c.path, c.body) : Portal(c.method, c.path, c.body, c.mac);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 40);
    // Cases whose error is "" are checked on status alone.
    if (*c.error) {
      EXPECT_EQ(a.Error(), c.error) << c.method << " " << c.path << " " << c.body.substr(0, 40);
    }
  }
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM chat_messages"), "1") << "only the 500-byte message is stored";
}

// A customer's MAC sends at most 5 messages a minute (refusals do not
// count); other customers and the operator are not held back by it.
TEST_F(ChatTest, ACustomerCannotFloodTheChat) {
  // Before each accepted send, an empty message is refused. Five refusals and five sends leave the
  // sixth real send refused, which shows that refusals do not use up the five-a-minute allowance.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Portal("POST", "/api/portal/chat", Say("")).status, 400) << "a refusal takes no place";
    ASSERT_EQ(Portal("POST", "/api/portal/chat", Say("msg " + std::to_string(i))).status, 201) << i;
  }
  test::Headers h = {{"X-Test-MAC", kCustomer}};
  // This call uses stack_.Open directly instead of Portal, because Answer drops the response
  // headers and Retry-After must be read.
  auto flood = stack_.Open("POST", "/api/portal/chat", Say("one more"), "", h);
  EXPECT_EQ(flood.status, 429);
  EXPECT_EQ(json::parse(flood.body, nullptr, false).value("error", ""),
            "You are sending messages too fast. Please wait a minute and try again.");
  EXPECT_EQ(flood.Header("Retry-After"), "60");
  EXPECT_EQ(Portal("POST", "/api/portal/chat", Say("hello"), "aa-bb-cc-00-00-81").status, 429)
      << "the same MAC written otherwise";
  EXPECT_EQ(Portal("POST", "/api/portal/chat", Say("hello"), kNeighbour).status, 201);
  // Six operator answers to the throttled customer all pass, so the limit counts only the
  // customer's own sends.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Admin("POST", std::string("/api/admin/chat/") + kCustomer, Say("answer")).status, 201) << i;
  // The clock is advanced by hand. At 30s the five sends made at 0s still fill the window, giving
  // 429. At 60s they no longer count, giving 201.
  stack_.svc.clock.Advance(30s);
  EXPECT_EQ(Portal("POST", "/api/portal/chat", Say("later")).status, 429);
  stack_.svc.clock.Advance(30s);
  EXPECT_EQ(Portal("POST", "/api/portal/chat", Say("a minute later")).status, 201);
  // Five first sends plus "a minute later" make 6; none of the 429s stored a row.
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM chat_messages WHERE client_mac = ? AND sender = 'client'",
                              {std::string(kCustomer)}),
            "6");
}

// A conversation keeps its newest 200 messages: each new one drops the
// oldest; other conversations keep theirs.
TEST_F(ChatTest, StoredMessagesOfOneMACAreBounded) {
  // Direct inserts put 199 old rows on kCustomer, all with one shared timestamp, and 1 row on
  // kNeighbour. The first POST brings the total to exactly 200. The operator answer then drops
  // "old 0", and "newest" drops "old 1".
  for (int i = 0; i < 199; ++i)
    stack_.svc.Exec(
        "INSERT INTO chat_messages (client_mac, sender, message, read, created_at) VALUES (?, 'client', ?, 0, "
        "'2026-06-01 10:00:00+00:00')",
        {std::string(kCustomer), "old " + std::to_string(i)});
  stack_.svc.Exec(
      "INSERT INTO chat_messages (client_mac, sender, message, read, created_at) VALUES (?, 'client', 'other', "
      "0, '2026-06-01 10:00:00+00:00')",
      {std::string(kNeighbour)});
  auto count = [&](const char* mac) {
    return stack_.svc.Scalar("SELECT COUNT(*) FROM chat_messages WHERE client_mac = ?", {std::string(mac)});
  };
  ASSERT_EQ(Portal("POST", "/api/portal/chat", Say("two hundredth")).status, 201);
  EXPECT_EQ(count(kCustomer), "200");
  ASSERT_EQ(Admin("POST", std::string("/api/admin/chat/") + kCustomer, Say("answer")).status, 201);
  ASSERT_EQ(Portal("POST", "/api/portal/chat", Say("newest")).status, 201);
  EXPECT_EQ(count(kCustomer), "200");
  // MIN compares text, so among "old 2" to "old 198" the smallest is "old 10", not "old 2". The IN
  // check that follows confirms the two oldest are gone.
  EXPECT_EQ(stack_.svc.Scalar("SELECT MIN(message) FROM chat_messages WHERE client_mac = ? AND message LIKE 'old %'",
                              {std::string(kCustomer)}),
            "old 10")
      << "the two oldest went";
  EXPECT_EQ(
      stack_.svc.Scalar("SELECT COUNT(*) FROM chat_messages WHERE client_mac = ? AND message IN ('old 0', 'old 1')",
                        {std::string(kCustomer)}),
      "0");
  // Trimming kCustomer's conversation left the neighbour's single row alone.
  EXPECT_EQ(count(kNeighbour), "1");
}

// Made-up MACs each get their own rate and conversation: all conversations
// together still keep only the newest max_stored messages.
TEST_F(ChatTest, AllConversationsTogetherAreBounded) {
  // This second service runs over the same database with a limit of 10 and is called directly, not
  // through the routes. Each of the 25 sends uses its own MAC, so only the overall cap can trim.
  // The newest 10 are "spam 15" to "spam 24", and as text "spam 15" is their minimum.
  ChatService small(stack_.svc.db(), 10);
  for (int i = 0; i < 25; ++i) {
    char mac[18];
    // %02X puts i in hex in the last octet (0 gives 00, 24 gives 18). That makes 17 characters
    // plus the terminator, which fills mac[18].
    std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02X", i);
    ASSERT_OK(small.SendMessage(mac, "client", "spam " + std::to_string(i), std::nullopt).status()) << i;
  }
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM chat_messages"), "10");
  EXPECT_EQ(stack_.svc.Scalar("SELECT MIN(message) FROM chat_messages"), "spam 15") << "the oldest went";
}

// "2026-06-01 10:MM:SS+00:00", i seconds after 10:00.
std::string At(int i) {
  // Minutes are i / 60 and seconds i % 60; i = 125 gives 10:02:05. The results stay distinct and
  // ascending while i is below 3600.
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-06-01 10:%02d:%02d+00:00", i / 60, i % 60);
  return buf;
}

TEST_F(ChatTest, ListLimits) {
  // All 250 rows get distinct, rising timestamps, so the newest-first order is fully set.
  for (int i = 0; i < 250; ++i) {
    stack_.svc.Exec(
        "INSERT INTO chat_messages (client_mac, sender, message, read, created_at) VALUES (?, 'client', ?, 0, ?)",
        {std::string(kCustomer), "m" + std::to_string(i), At(i)});
  }
  struct Case {
    const char* query;
    size_t rows;
  } cases[] = {{"", 50},           {"?limit=0", 50},    {"?limit=abc", 50},
               {"?limit=500", 50}, {"?limit=200", 200}, {"?limit=7", 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(Portal("GET", std::string("/api/portal/chat") + c.query).body.size(), c.rows) << c.query;
    std::string admin_path = "/api/admin/chat/";   // appended, not chained: gcc's array-bounds check on 32-bit
    admin_path.append(kCustomer).append(c.query);  // boards misreads a chain of temporaries
    EXPECT_EQ(Admin("GET", admin_path).body.size(), c.rows) << c.query;
  }
  // m249 has the latest timestamp, so a limit of 1 returns it alone.
  EXPECT_EQ(Portal("GET", "/api/portal/chat?limit=1").body[0]["message"], "m249") << "newest first";
}

TEST_F(ChatTest, MarkReadAndTheUnreadCount) {
  // This sets up two customer messages, one neighbour message and one operator answer. The unread
  // count of 3 leaves out the operator's answer.
  for (const char* text : {"one", "two"}) ASSERT_EQ(Portal("POST", "/api/portal/chat", Say(text)).status, 201);
  ASSERT_EQ(Portal("POST", "/api/portal/chat", Say("other"), kNeighbour).status, 201);
  ASSERT_EQ(Admin("POST", std::string("/api/admin/chat/") + kCustomer, Say("answer")).status, 201);
  // "unread" is its own route, not a conversation.
  EXPECT_EQ(Admin("GET", "/api/admin/chat/unread").body, json({{"unreadCount", 3}})) << "customer messages only";

  Answer marked = Admin("POST", std::string("/api/admin/chat/") + kCustomer + "/read");
  EXPECT_EQ(marked.status, 200);
  // The success field is the string "true", not a boolean.
  EXPECT_EQ(marked.body, json({{"success", "true"}}));
  // Marking clears only kCustomer's conversation, so the neighbour's one message stays unread.
  EXPECT_EQ(Admin("GET", "/api/admin/chat/unread").body, json({{"unreadCount", 1}}));
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM chat_messages WHERE client_mac = ? AND read = 0",
                              {std::string(kCustomer)}),
            "0")
      << "the operator's own messages are marked too";
}

// This is the same fixture with no ChatService attached. with_service_ is cleared in the
// constructor so SetUp sets stack_.base.Chat to null.
class ChatWithoutServiceTest : public ChatTest {
 protected:
  ChatWithoutServiceTest() { with_service_ = false; }
};

// Input checks run before the service check: a malformed body or MAC still gets 400, and every
// other request gets 503. The portal cases send kCustomer through Portal's default MAC.
TEST_F(ChatWithoutServiceTest, EveryRouteAnswersUnavailableAfterItsChecks) {
  struct Case {
    bool admin;
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {true, "GET", "/api/admin/chat/unread", "", 503, "chat service not available"},
      {true, "GET", std::string("/api/admin/chat/") + kCustomer, "", 503, "chat service not available"},
      {true, "POST", std::string("/api/admin/chat/") + kCustomer, Say("x"), 503, "chat service not available"},
      {true, "POST", std::string("/api/admin/chat/") + kCustomer, "[", 400, "invalid request body"},
      {true, "POST", std::string("/api/admin/chat/") + kCustomer + "/read", "", 503, "chat service not available"},
      {true, "POST", "/api/admin/chat/bad/read", "", 400, "invalid MAC address"},
      {false, "GET", "/api/portal/chat", "", 503, "chat service not available"},
      {false, "POST", "/api/portal/chat", Say("x"), 503, "chat service not available"},
  };
  for (const Case& c : cases) {
    Answer a = c.admin ? Admin(c.method, c.path, c.body) : Portal(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.Error(), c.error) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace qv
