// A recording Broadcaster (fake_broadcaster.hpp).
#include "support/fake_broadcaster.hpp"

namespace qv::test {

// Each call appends one record under mu_, so server threads and the test can call at once. Admin
// records have an empty target and ip.
void FakeBroadcaster::BroadcastToAdmin(std::string_view event, const nlohmann::json& data) {
  std::lock_guard l(mu_);
  sent_.push_back({"admin", "", std::string(event), data, "", false});
}
void FakeBroadcaster::BroadcastToPortal(std::string_view mac, std::string_view ip, std::string_view event,
                                        const nlohmann::json& data) {
  std::lock_guard l(mu_);
  sent_.push_back({"portal", std::string(mac), std::string(event), data, std::string(ip), false});
}
// This record has every_address set and no ip, which marks a send to all of the MAC's sockets.
void FakeBroadcaster::BroadcastToPortalMAC(std::string_view mac, std::string_view event, const nlohmann::json& data) {
  std::lock_guard l(mu_);
  sent_.push_back({"portal", std::string(mac), std::string(event), data, "", true});
}
void FakeBroadcaster::BroadcastToTablet(std::string_view machine_uuid, std::string_view event,
                                        const nlohmann::json& data) {
  std::lock_guard l(mu_);
  sent_.push_back({"tablet", std::string(machine_uuid), std::string(event), data, "", false});
}
// Returns a copy, so the test can read it while handler threads keep recording.
std::vector<Broadcast> FakeBroadcaster::All() const {
  std::lock_guard l(mu_);
  return sent_;
}
std::vector<Broadcast> FakeBroadcaster::Feed(const std::string& feed) const {
  std::lock_guard l(mu_);
  std::vector<Broadcast> out;
  for (const auto& b : sent_)
    if (b.feed == feed) out.push_back(b);
  return out;
}
std::vector<std::string> FakeBroadcaster::Events(const std::string& feed) const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& b : sent_)
    if (b.feed == feed) out.push_back(b.event);
  return out;
}
// The MAC is compared as exact text with no case folding, so "AA:..." does not match "aa:...".
std::vector<Broadcast> FakeBroadcaster::ToPortal(const std::string& mac, const std::string& event) const {
  std::lock_guard l(mu_);
  std::vector<Broadcast> out;
  for (const auto& b : sent_)
    if (b.feed == "portal" && b.target == mac && (event.empty() || b.event == event)) out.push_back(b);
  return out;
}
// Keeps portal records for mac, filtered by event when one is given. A record qualifies if it was
// MAC-wide or named this ip. A BroadcastToPortal with an empty ip matches no pair, even a pair
// whose ip is also empty.
std::vector<Broadcast> FakeBroadcaster::ToPair(const std::string& mac, const std::string& ip,
                                               const std::string& event) const {
  std::lock_guard l(mu_);
  std::vector<Broadcast> out;
  for (const auto& b : sent_) {
    if (b.feed != "portal" || b.target != mac || (!event.empty() && b.event != event)) continue;
    if (b.every_address || (!b.ip.empty() && b.ip == ip)) out.push_back(b);
  }
  return out;
}
void FakeBroadcaster::Clear() {
  std::lock_guard l(mu_);
  sent_.clear();
}

}  // namespace qv::test
