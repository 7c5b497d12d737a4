// Where live events go: the websocket hub implements this, services that emit
// events (billing, chat, rental) depend only on it, and tests record it.
//
// Every frame is the JSON text {"event": <event>, "data": <data>}. Broadcasts
// never block on a slow socket: each socket has its own outbound queue.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv {

class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual void BroadcastToAdmin(std::string_view event, const nlohmann::json& data) = 0;
  // mac in the canonical upper-case colon form.
  virtual void BroadcastToPortal(std::string_view mac, std::string_view event, const nlohmann::json& data) = 0;
  virtual void BroadcastToTablet(std::string_view machine_uuid, std::string_view event, const nlohmann::json& data) = 0;
};

}  // namespace qv
