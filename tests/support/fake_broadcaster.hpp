// A Broadcaster that records every frame it is asked to send. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/broadcaster.hpp"

namespace qv::test {

struct Broadcast {
  std::string feed;    // "admin", "portal" or "tablet"
  std::string target;  // the MAC or machine UUID ("" for admin)
  std::string event;
  nlohmann::json data;
  // Portal: the pair's address ("" when the caller knew none); every_address
  // for BroadcastToPortalMAC.
  std::string ip;
  bool every_address = false;
};

class FakeBroadcaster final : public Broadcaster {
 public:
  void BroadcastToAdmin(std::string_view event, const nlohmann::json& data) override;
  void BroadcastToPortal(std::string_view mac, std::string_view ip, std::string_view event,
                         const nlohmann::json& data) override;
  void BroadcastToPortalMAC(std::string_view mac, std::string_view event, const nlohmann::json& data) override;
  void BroadcastToTablet(std::string_view machine_uuid, std::string_view event, const nlohmann::json& data) override;

  std::vector<Broadcast> All() const;
  std::vector<Broadcast> Feed(const std::string& feed) const;
  std::vector<std::string> Events(const std::string& feed) const;  // event names in order
  // What the portal sockets of `mac` were sent (exact MAC text), of one
  // event only unless `event` is empty.
  std::vector<Broadcast> ToPortal(const std::string& mac, const std::string& event = "") const;
  // What a portal socket of the pair would have been sent: broadcasts to
  // the pair and to the whole MAC.
  std::vector<Broadcast> ToPair(const std::string& mac, const std::string& ip, const std::string& event = "") const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Broadcast> sent_;
};

}  // namespace qv::test
