// Where live events go: the websocket hub implements this, services that emit
// events (billing, chat, rental) depend only on it, and tests record it.
//
// Every frame is the JSON text {"event": <event>, "data": <data>}. Broadcasts
// never block on a slow socket: each socket has its own outbound queue.
//
// A customer is its pair, MAC and IPv4 address, since any phone can copy a
// MAC: what concerns one customer (its session, its coins, its chat) goes to
// the portal sockets of that very pair, and a socket of the same MAC opened
// from another address gets nothing of it. A pair with no known address
// (ip empty) reaches no socket. Only what any device of the MAC may read
// anyway (the chat of a MAC that has no session) goes to the whole MAC.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv {

class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual void BroadcastToAdmin(std::string_view event, const nlohmann::json& data) = 0;
  // To the portal sockets of the pair: mac in the canonical upper-case colon
  // form, ip the address the socket's handshake came from (exact text, as
  // the portal routes see the client, GetClientIP). ip empty: nobody.
  virtual void BroadcastToPortal(std::string_view mac, std::string_view ip, std::string_view event,
                                 const nlohmann::json& data) = 0;
  // To every portal socket of the MAC, whatever its address.
  virtual void BroadcastToPortalMAC(std::string_view mac, std::string_view event, const nlohmann::json& data) = 0;
  virtual void BroadcastToTablet(std::string_view machine_uuid, std::string_view event, const nlohmann::json& data) = 0;
};

}  // namespace qv
