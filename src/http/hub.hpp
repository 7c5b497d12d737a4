// The websocket hub: who is listening for live events.
//
// Three registries under one reader/writer lock: portal sockets by MAC text
// (exact match, several per MAC), each with the address its handshake came
// from (GetClientIP: the same text the portal routes and the sessions name a
// client by), admin sockets, tablet sockets by machine UUID. A portal
// broadcast to a pair reaches only the sockets of that MAC opened from that
// address: a device that copied a payer's MAC and talks from an address of
// its own sees none of the payer's events. A broadcast encodes {"event","data"} once, copies the target set
// under the read lock, releases it, and queues the same frame on each
// socket (WebSocketSession::Send never blocks), so a slow or dead socket
// never holds up the caller, the other sockets or registration. A socket
// whose queue overflows or whose write fails is dropped from its registry
// and closed; its handler's way out then finds it gone (harmless twice).
//
// Handshakes (answered as plain text, before any upgrade):
//   /ws/portal  400 "unable to identify client" when no client MAC
//   /ws/admin   401 "missing token" / 401 "invalid token"; the token comes
//               from "Sec-WebSocket-Protocol: access_token, <token>" (the
//               answer then names the subprotocol "access_token") or else
//               from the query parameter "token". Each admin socket keeps
//               the key its token was checked with: EndAdminSockets closes
//               those of an earlier key (the password changed), and one
//               upgraded after that call with such a key is closed at once.
// A handshake that passed these checks and then failed (Beast answered the
// client) is logged as error "ws: portal upgrade failed" {mac, error} or
// "ws: admin upgrade failed" {error}.
// Tablets (/ws/phone) are upgraded by their own handler, which registers
// the socket with RegisterTablet and unregisters it with TabletClient::Close.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "http/broadcaster.hpp"
#include "http/http.hpp"
#include "http/websocket_session.hpp"

namespace qv {

class Hub;

// The /ws/phone handler's handle on a registered tablet socket.
class TabletClient {
 public:
  TabletClient() = default;
  // Unregisters the socket (does not close it). Safe to call twice.
  void Close();
  const std::string& machine_uuid() const { return machine_uuid_; }
  const std::shared_ptr<WebSocketSession>& session() const { return session_; }

 private:
  friend class Hub;
  Hub* hub_ = nullptr;
  std::string machine_uuid_;
  std::shared_ptr<WebSocketSession> session_;
};

struct HubOptions {
  WsOptions portal;  // keep-alive of portal sockets
  WsOptions admin;   // keep-alive of admin sockets
};

class Hub final : public Broadcaster {
 public:
  // Checks an admin token for /ws/admin; by default VerifyToken with the
  // secret passed to HandleAdminWS.
  using TokenCheck = std::function<bool(std::string_view token, std::string_view secret)>;

  explicit Hub(HubOptions opts = {}, TokenCheck check = nullptr);

  // The "/ws/portal" handler (behind ClientIdentify).
  Response HandlePortalWS(Request& req);
  // The "/ws/admin" handler with the admin token secret.
  Response HandleAdminWS(Request& req, const std::string& secret);
  // Tokens are now signed with `current_key`: every admin socket opened
  // with another key is closed (1008), and so is one upgraded later with
  // another key.
  void EndAdminSockets(const std::string& current_key);

  void BroadcastToAdmin(std::string_view event, const nlohmann::json& data) override;
  void BroadcastToPortal(std::string_view mac, std::string_view ip, std::string_view event,
                         const nlohmann::json& data) override;
  void BroadcastToPortalMAC(std::string_view mac, std::string_view event, const nlohmann::json& data) override;
  void BroadcastToTablet(std::string_view machine_uuid, std::string_view event, const nlohmann::json& data) override;
  // The same as BroadcastToTablet, answering how many sockets took the frame
  // (0 when none is registered).
  int SendToTablet(std::string_view machine_uuid, std::string_view event, const nlohmann::json& data);

  TabletClient RegisterTablet(std::string machine_uuid, std::shared_ptr<WebSocketSession> session);
  bool IsTabletOnline(std::string_view machine_uuid) const;

  // Registry sizes (for tests and the dashboard).
  size_t PortalCount(std::string_view mac) const;  // every address of the MAC
  size_t PortalCount(std::string_view mac, std::string_view ip) const;
  size_t AdminCount() const;

  // The frame text of one message: {"event":...,"data":...}.
  static std::string Encode(std::string_view event, const nlohmann::json& data);

 private:
  friend class TabletClient;
  using Set = std::set<std::shared_ptr<WebSocketSession>>;
  enum class Kind { kPortal, kAdmin, kTablet };
  void Remove(Kind kind, const std::string& key, const std::shared_ptr<WebSocketSession>& s, bool log);
  // The portal sockets of mac, of address ip only unless every_address.
  void SendPortal(std::string_view mac, std::string_view ip, bool every_address, std::string_view event,
                  const nlohmann::json& data);
  int SendAll(Kind kind, const std::string& key, std::vector<std::shared_ptr<WebSocketSession>> targets,
              std::shared_ptr<const std::string> frame);

  HubOptions opts_;
  TokenCheck check_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::map<std::shared_ptr<WebSocketSession>, std::string>>
      portal_;                                                      // MAC -> socket -> ip
  std::map<std::shared_ptr<WebSocketSession>, std::string> admin_;  // socket -> key its token was checked with
  std::string admin_key_;  // the last key EndAdminSockets named ("" before that)
  std::unordered_map<std::string, Set> tablet_;
};

}  // namespace qv
