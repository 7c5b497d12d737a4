// The operator chat's administration and portal routes; see chat_handler.hpp.
#include "admin/chat_handler.hpp"

#include "admin/admin_base.hpp"
#include "admin/chat_service.hpp"
#include "core/log.hpp"
#include "http/json_helpers.hpp"
#include "http/middleware.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "vending/session/session_manager.hpp"

namespace qv {

namespace {

// Shared 503 text for every route that finds no chat service on AdminBase.
constexpr const char* kNoChat = "chat service not available";

// Resolves ?limit= for both list routes: absent, not a whole number (QueryInt gives nullopt) or
// below 1 gives 50, e.g. limit=0 or limit=-3 gives 50, while limit=120 passes through unchanged.
int64_t ChatLimit(const Request& req) {
  const std::optional<int64_t> v = QueryInt(req, "limit");
  if (!v || *v < 1) return 50;
  return *v;  // above 200 the service gives 50
}

// Each row goes through the ChatMessage to_json in chat_service.cpp; no rows give an empty JSON
// array, not null.
json ChatList(const std::vector<ChatMessage>& rows) {
  json arr = json::array();
  for (const auto& m : rows) arr.push_back(m);
  return arr;
}

// Decodes {"message"} and sends it; `who` is the log prefix. `stored` is
// set when the message was stored. session_ip: where an operator's message
// is pushed (ChatService::SendMessage).
Response ChatSend(ChatService* chat, Request& req, const std::string& mac, const char* sender, const char* who,
                  const std::optional<std::string>& session_ip, bool* stored = nullptr) {
  std::string message;
  // The body is decoded before the service is checked, so a malformed body gets 400 even when chat
  // is unavailable.
  if (!DecodeJSON(req, {JField("message", &message)}).ok()) return WriteError(400, "invalid request body");
  if (chat == nullptr) return WriteError(503, kNoChat);
  // A refusal from SendMessage (empty, too long, bad sender) or a save failure is logged under
  // `who` and answered from its Status.
  auto m = chat->SendMessage(mac, sender, message, session_ip);
  if (!m.ok()) {
    log::Warn(std::string(who) + ": failed to send chat message", {{"mac", mac}, {"error", m.status().message()}});
    return WriteError(m.status());
  }
  // Set only on this success path, so PortalSendChatMessage commits its rate slot only for a
  // message that was stored.
  if (stored != nullptr) *stored = true;
  return WriteJSON(201, json(*m));
}

// Callers must have checked `chat` for null; both list routes do so before calling.
Response ChatListOf(ChatService* chat, const std::string& mac, int64_t limit, const char* who) {
  auto rows = chat->GetMessages(mac, limit);
  if (!rows.ok()) {
    log::Error(std::string(who) + ": failed to get chat messages", {{"mac", mac}, {"error", rows.status().message()}});
    return WriteError(500, "failed to get messages");
  }
  return WriteJSON(200, ChatList(*rows));
}

}  // namespace

// Counts customer messages still unread across all conversations, not one MAC's.
Response ChatHandler::ChatUnreadCount(Request&) {
  if (base_.Chat == nullptr) return WriteError(503, kNoChat);
  auto n = base_.Chat->GetUnreadCount();
  if (!n.ok()) {
    log::Error("admin: failed to get unread count", {{"error", n.status().message()}});
    return WriteError(500, "failed to get unread count");
  }
  return WriteJSON(200, {{"unreadCount", *n}});
}

Response ChatHandler::GetChatMessages(Request& req) {
  auto mac = MacParam(req);
  // A bad {mac} is rejected before the service check, so it gets 400 even when chat is
  // unavailable.
  if (!mac) return WriteError(400, "invalid MAC address");
  const int64_t limit = ChatLimit(req);
  if (base_.Chat == nullptr) return WriteError(503, kNoChat);
  return ChatListOf(base_.Chat, *mac, limit, "admin");
}

Response ChatHandler::SendChatMessage(Request& req) {
  auto mac = MacParam(req);
  if (!mac) return WriteError(400, "invalid MAC address");
  // Pushed to the session's own pair only (a copier of the MAC on another
  // address reads none of it), or to the MAC when it has no session.
  std::optional<std::string> session_ip;
  if (auto live = base_.SessionMgr.GetActiveByMAC(*mac)) session_ip = live->IP;
  return ChatSend(base_.Chat, req, *mac, "operator", "admin", session_ip);
}

Response ChatHandler::MarkChatRead(Request& req) {
  auto mac = MacParam(req);
  if (!mac) return WriteError(400, "invalid MAC address");
  if (base_.Chat == nullptr) return WriteError(503, kNoChat);
  // Marks both the customer's and the operator's unread messages of this conversation.
  if (Status s = base_.Chat->MarkRead(*mac); !s.ok()) {
    log::Error("admin: failed to mark chat read", {{"mac", *mac}, {"error", s.message()}});
    return WriteError(500, "failed to mark read");
  }
  return WriteSuccess();
}

namespace {
constexpr const char* kNotTheSessionsDevice = "this conversation belongs to the device whose session this MAC holds";

// A MAC's conversation is its session's: while the MAC has a live session
// on another address (a copied MAC, unless the session's lease moved here),
// the client neither reads nor writes it.
bool ForeignToSession(SessionManager& sessions, const Request& req, const std::string& mac) {
  auto live = sessions.GetActiveByMAC(mac);
  if (!live || live->IP == GetClientIP(req)) return false;
  return !sessions.FollowClient(mac, GetClientIP(req));
}
}  // namespace

Response ChatHandler::PortalGetChatMessages(Request& req) {
  // The caller's conversation is the MAC the request arrives from, in canonical form; an
  // unidentifiable client gets 400.
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (mac.empty()) return WriteError(400, "could not identify client");
  if (base_.Chat == nullptr) return WriteError(503, kNoChat);
  if (ForeignToSession(base_.SessionMgr, req, mac)) return WriteError(403, kNotTheSessionsDevice);
  return ChatListOf(base_.Chat, mac, ChatLimit(req), "portal");
}

Response ChatHandler::PortalSendChatMessage(Request& req) {
  const std::string mac = NormalizeMAC(GetClientMAC(req));
  if (mac.empty()) return WriteError(400, "could not identify client");
  // The session check runs before client_rate_.Begin, so a refused device never reaches the
  // limiter.
  if (ForeignToSession(base_.SessionMgr, req, mac)) return WriteError(403, kNotTheSessionsDevice);
  std::chrono::seconds wait{0};
  // On refusal Begin fills `wait`, which WriteTooMany passes on to the client.
  std::optional<AttemptLimiter::Attempt> slot = client_rate_.Begin(mac, &wait);
  if (!slot) return WriteTooMany(kChatTooFast, wait);
  bool stored = false;
  Response r = ChatSend(base_.Chat, req, mac, "client", "portal", std::nullopt, &stored);
  // An empty or oversized message, a bad body or a missing service leaves the slot uncommitted, so
  // only stored messages count: a sixth stored message within a minute gets 429.
  if (stored) slot->Commit();
  return r;
}

namespace {

// "/chat/unread" also fits the "/chat/{mac}" pattern; it is kept ahead of it in this table.
constexpr RouteEntry<ChatHandler> kChatAdminRoutes[] = {
    {"GET", "/chat/unread", &ChatHandler::ChatUnreadCount},
    {"GET", "/chat/{mac}", &ChatHandler::GetChatMessages},
    {"POST", "/chat/{mac}", &ChatHandler::SendChatMessage},
    {"POST", "/chat/{mac}/read", &ChatHandler::MarkChatRead},
};

constexpr RouteEntry<ChatHandler> kChatPortalRoutes[] = {
    {"GET", "/api/portal/chat", &ChatHandler::PortalGetChatMessages},
    {"POST", "/api/portal/chat", &ChatHandler::PortalSendChatMessage},
};

}  // namespace

// Both tables bind to this instance, so the handler must outlive the routers.
void ChatHandler::RegisterAdminRoutes(Router& admin) { AddRoutes(admin, *this, kChatAdminRoutes); }
void ChatHandler::RegisterPortalRoutes(Router& portal) { AddRoutes(portal, *this, kChatPortalRoutes); }

}  // namespace qv
