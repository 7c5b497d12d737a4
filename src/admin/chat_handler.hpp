// HTTP routes of the operator chat, on the shared AdminBase (its Chat
// service; every route answers 503 "chat service not available" without it).
//
// Administration routes (the "/api/admin" group, behind the token; "unread"
// is registered before "{mac}"):
//   GET  /chat/unread        200 {"unreadCount": n}; 500 "failed to get unread count"
//   GET  /chat/{mac}?limit=  200 the conversation, newest first; 500 "failed
//                            to get messages"
//   POST /chat/{mac}         {"message"}; 201 the stored message (sender
//                            "operator"); 400 "invalid request body", the
//                            service's refusal or "save chat message: <cause>"
//   POST /chat/{mac}/read    200 {"success":"true"}; 500 "failed to mark read"
//   A {mac} that fails IsValidMAC answers 400 "invalid MAC address"; a valid
//   one is used in canonical form (NormalizeMAC), the form the customer's
//   own conversation and portal sockets have, so an answer typed to
//   aa-bb-cc-dd-ee-ff reaches AA:BB:CC:DD:EE:FF.
// Portal routes (the client-identified group; the conversation is the
// caller's own MAC):
//   GET  /api/portal/chat?limit=  200 newest first; 400 "could not identify client"
//   POST /api/portal/chat         {"message"}; 201 the stored message (sender
//                                 "client"); 400 as the admin send; 429
//                                 kChatTooFast past 5 stored messages of
//                                 the MAC in the last minute
// The list routes' limit: absent, not a whole number or below 1 gives 50,
// above 200 gives 50.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/attempt_limiter.hpp"
#include "core/clock.hpp"
#include "http/http.hpp"

namespace qv {

struct AdminBase;
class Router;

inline constexpr const char* kChatTooFast = "You are sending messages too fast. Please wait a minute and try again.";

class ChatHandler {
 public:
  // A customer's MAC may send this many messages a minute.
  static constexpr size_t kClientMessagesPerMinute = 5;

  explicit ChatHandler(AdminBase& base, const Clock& clock = RealClock())
      : base_(base), client_rate_(std::chrono::minutes(1), kClientMessagesPerMinute, clock) {}

  void RegisterAdminRoutes(Router& admin);
  void RegisterPortalRoutes(Router& portal);

  Response ChatUnreadCount(Request& req);
  Response GetChatMessages(Request& req);
  Response SendChatMessage(Request& req);
  Response MarkChatRead(Request& req);
  Response PortalGetChatMessages(Request& req);
  Response PortalSendChatMessage(Request& req);

 private:
  AdminBase& base_;
  AttemptLimiter client_rate_;  // per MAC; only a stored message keeps its place
};

}  // namespace qv
