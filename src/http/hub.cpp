// The websocket hub: registries of live sockets and the three broadcasts.
//
// Lock discipline: mu_ is held only to change a registry or copy one set;
// sockets are written (queued) after it is released. Each socket's own
// queue and strand serialise its frames and pings (websocket_session.cpp).
#include "http/hub.hpp"

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/json_helpers.hpp"
#include "http/middleware.hpp"

#include "identity/identity.hpp"

namespace qv {

namespace {

// A close frame with a code other than normal closure or going away.
bool UnexpectedClose(const WsCloseInfo& info) {
  // Only a close the peer started counts: a peer close with 1000 or 1001 is expected, any other
  // code (say 4000) is logged as a read error, and a close from this side is never reported here.
  return info.by_peer && info.close_code != 1000 && info.close_code != 1001;
}

// Code 1006 gives "websocket: close 1006", the error text of the read-error warnings.
std::string CloseText(const WsCloseInfo& info) { return "websocket: close " + std::to_string(info.close_code); }

}  // namespace

void TabletClient::Close() {
  // A default-constructed client has no hub and no session, so it does nothing; on a second call
  // Remove finds the socket already gone, so removed stays false and nothing is logged again.
  if (hub_ == nullptr || !session_) return;
  hub_->Remove(Hub::Kind::kTablet, machine_uuid_, session_, true);
}

Hub::Hub(HubOptions opts, TokenCheck check) : opts_(std::move(opts)), check_(std::move(check)) {
  if (!check_) {
    check_ = [](std::string_view token, std::string_view secret) { return VerifyToken(token, secret).ok(); };
  }
}

std::string Hub::Encode(std::string_view event, const nlohmann::json& data) {
  // The event is quoted by AppendQuoted and the data written by jsontext::Write, so event "x"
  // gives {"event":"x","data":<data as written>}.
  std::string out = "{\"event\":";
  jsontext::AppendQuoted(out, event);
  out += ",\"data\":";
  out += jsontext::Write(data);
  out += "}";
  return out;
}

Response Hub::HandlePortalWS(Request& req) {
  std::string mac = GetClientMAC(req);
  // The MAC is the registry key; without one the socket could not be filed, so the request is
  // refused before any upgrade.
  if (mac.empty()) return Response::PlainError(400, "unable to identify client");
  std::string ip = GetClientIP(req);
  Response r = Response::Empty(101);
  r.on_upgrade_failed = [mac](const std::string& error) {
    log::Error("ws: portal upgrade failed", {{"mac", mac}, {"error", error}});
  };
  r.on_upgrade = [this, mac, ip](std::shared_ptr<WebSocketSession> s) {
    {
      // Registered before Start, so a broadcast sent right after the upgrade already reaches it;
      // ip is the address SendPortal and PortalCount match against.
      std::unique_lock l(mu_);
      portal_[mac].emplace(s, ip);
    }
    log::Info("ws: portal client connected", {{"mac", mac}, {"ip", ip}});
    // The close handler holds only a weak pointer, so it does not own the session it is attached
    // to; once the session is gone there is nothing left to remove.
    std::weak_ptr<WebSocketSession> weak = s;
    s->Start(opts_.portal, nullptr, [this, mac, weak](const WsCloseInfo& info) {
      if (UnexpectedClose(info)) log::Warn("ws: portal client read error", {{"mac", mac}, {"error", CloseText(info)}});
      if (info.write_failed) log::Warn("ws: failed to write to portal client", {{"mac", mac}, {"error", info.error}});
      // If SendAll already removed this socket, Remove finds nothing, so the disconnect is logged
      // only once.
      if (auto s2 = weak.lock()) Remove(Kind::kPortal, mac, s2, true);
    });
  };
  return r;
}

Response Hub::HandleAdminWS(Request& req, const std::string& secret) {
  std::string token;
  std::string subprotocol;
  std::string proto = req.Header("Sec-WebSocket-Protocol");
  // Only the first comma splits: "access_token, abc" gives token "abc". No comma, or a first item
  // other than access_token, leaves the token empty, and the query parameter is tried instead.
  if (!proto.empty()) {
    size_t comma = proto.find(',');
    if (comma != std::string::npos && Trim(std::string_view(proto).substr(0, comma), kBlanks) == "access_token") {
      token = Trim(std::string_view(proto).substr(comma + 1), kBlanks);
      // Set only when the token came from the header, so the 101 answer names access_token exactly
      // in that case.
      subprotocol = "access_token";
    }
  }
  if (token.empty()) token = req.Query("token");
  if (token.empty()) return Response::PlainError(401, "missing token");
  if (!check_(token, secret)) return Response::PlainError(401, "invalid token");
  Response r = Response::Empty(101);
  r.subprotocol = subprotocol;
  r.on_upgrade_failed = [](const std::string& error) { log::Error("ws: admin upgrade failed", {{"error", error}}); };
  r.on_upgrade = [this, secret](std::shared_ptr<WebSocketSession> s) {
    bool ended = false;
    {
      std::unique_lock l(mu_);
      // The check and the insert share mu_ with EndAdminSockets. A socket is therefore either
      // already in admin_ when the key changes, and is closed there, or it sees the new key here.
      ended = !admin_key_.empty() && admin_key_ != secret;
      if (!ended) admin_.emplace(s, secret);
    }
    if (ended) {
      // Its token was checked before the key changed.
      log::Info("ws: admin client refused: the password changed");
      // It never joined admin_, so it is started with no close handler and closed with 1008
      // (policy violation).
      s->Start(opts_.admin, nullptr, nullptr);
      s->Close(1008);
      return;
    }
    log::Info("ws: admin client connected");
    std::weak_ptr<WebSocketSession> weak = s;
    s->Start(opts_.admin, nullptr, [this, weak](const WsCloseInfo& info) {
      if (UnexpectedClose(info)) log::Warn("ws: admin client read error", {{"error", CloseText(info)}});
      if (info.write_failed) log::Warn("ws: failed to write to admin client", {{"error", info.error}});
      if (auto s2 = weak.lock()) Remove(Kind::kAdmin, "", s2, true);
    });
  };
  return r;
}

void Hub::EndAdminSockets(const std::string& current_key) {
  std::vector<std::shared_ptr<WebSocketSession>> ended;
  {
    std::unique_lock l(mu_);
    // Stored under the same lock as the sweep below, so any admin upgrade that takes mu_ after
    // this point compares against the new key.
    admin_key_ = current_key;
    for (auto it = admin_.begin(); it != admin_.end();) {
      if (it->second == current_key) {
        ++it;
        continue;
      }
      // Erased under the lock but closed after it is released. Their close handlers' Remove then
      // finds them gone and logs nothing.
      ended.push_back(it->first);
      it = admin_.erase(it);
    }
  }
  if (!ended.empty()) log::Info("ws: admin clients of an earlier password closed", {{"count", ended.size()}});
  for (auto& s : ended) s->Close(1008);
}

void Hub::Remove(Kind kind, const std::string& key, const std::shared_ptr<WebSocketSession>& s, bool log) {
  bool removed = false;
  {
    std::unique_lock l(mu_);
    // Erases the socket from its key's set, and erases the key too once its set is empty, so the
    // registries keep no empty entries.
    auto remove_from = [&](auto& reg) {
      auto it = reg.find(key);
      if (it == reg.end()) return;
      removed = it->second.erase(s) > 0;
      if (it->second.empty()) reg.erase(it);
    };
    if (kind == Kind::kAdmin) {
      // Admin sockets are keyed by the socket itself, so key plays no part here.
      removed = admin_.erase(s) > 0;
    } else if (kind == Kind::kPortal) {
      remove_from(portal_);
    } else {
      remove_from(tablet_);
    }
  }
  // Logs outside the lock, and only for the call that actually erased the socket.
  if (!removed || !log) return;
  switch (kind) {
    case Kind::kPortal: log::Info("ws: portal client disconnected", {{"mac", key}}); break;
    case Kind::kAdmin: log::Info("ws: admin client disconnected"); break;
    case Kind::kTablet: log::Info("ws: rental tablet disconnected", {{"machine_uuid", key}}); break;
  }
}

// targets was copied under the lock and this runs unlocked, so the Remove calls below can take mu_
// themselves. The return value counts the sockets whose Send accepted the frame.
int Hub::SendAll(Kind kind, const std::string& key, std::vector<std::shared_ptr<WebSocketSession>> targets,
                 std::shared_ptr<const std::string> frame) {
  int sent = 0;
  for (auto& s : targets) {
    if (s->Send(frame)) {
      ++sent;
      continue;
    }
    // Queue full or socket gone: drop it; the others still get the frame.
    std::string err = s->IsOpen() ? "send queue full" : "connection closed";
    switch (kind) {
      case Kind::kPortal: log::Warn("ws: failed to write to portal client", {{"mac", key}, {"error", err}}); break;
      case Kind::kAdmin: log::Warn("ws: failed to write to admin client", {{"error", err}}); break;
      case Kind::kTablet:
        log::Warn("ws: failed to write to tablet client", {{"machine_uuid", key}, {"error", err}});
        break;
    }
    // Tablets are unregistered by their own handler (TabletClient::Close).
    if (kind != Kind::kTablet) Remove(kind, key, s, true);
    // Closed with 1011 (internal error) after removal, so its close handler later finds it already
    // gone.
    s->Close(1011);
  }
  return sent;
}

void Hub::BroadcastToAdmin(std::string_view event, const nlohmann::json& data) {
  // Encoded once and shared, so every admin socket queues the same string.
  auto frame = std::make_shared<const std::string>(Encode(event, data));
  std::vector<std::shared_ptr<WebSocketSession>> targets;
  {
    std::shared_lock l(mu_);
    for (const auto& [s, key] : admin_) targets.push_back(s);
  }
  SendAll(Kind::kAdmin, "", std::move(targets), std::move(frame));
}

void Hub::BroadcastToPortal(std::string_view mac, std::string_view ip, std::string_view event,
                            const nlohmann::json& data) {
  if (ip.empty()) return;  // no known address: no socket is that pair's
  SendPortal(mac, ip, false, event, data);
}

void Hub::BroadcastToPortalMAC(std::string_view mac, std::string_view event, const nlohmann::json& data) {
  // With every_address set, the empty ip is never compared, so all sockets of the MAC are reached
  // whatever address opened them.
  SendPortal(mac, "", true, event, data);
}

void Hub::SendPortal(std::string_view mac, std::string_view ip, bool every_address, std::string_view event,
                     const nlohmann::json& data) {
  std::string key(mac);
  std::vector<std::shared_ptr<WebSocketSession>> targets;
  {
    std::shared_lock l(mu_);
    auto it = portal_.find(key);
    if (it != portal_.end()) {
      for (const auto& [s, addr] : it->second)
        if (every_address || addr == ip) targets.push_back(s);
    }
  }
  // Nothing is encoded when no socket matches.
  if (targets.empty()) return;
  SendAll(Kind::kPortal, key, std::move(targets), std::make_shared<const std::string>(Encode(event, data)));
}

void Hub::BroadcastToTablet(std::string_view machine_uuid, std::string_view event, const nlohmann::json& data) {
  (void)SendToTablet(machine_uuid, event, data);
}

int Hub::SendToTablet(std::string_view machine_uuid, std::string_view event, const nlohmann::json& data) {
  std::string key(machine_uuid);
  std::vector<std::shared_ptr<WebSocketSession>> targets;
  {
    std::shared_lock l(mu_);
    auto it = tablet_.find(key);
    // Copied under the shared lock so that Send runs without it.
    if (it != tablet_.end()) targets.assign(it->second.begin(), it->second.end());
  }
  // Returns 0 without encoding when the UUID has no registered socket.
  if (targets.empty()) return 0;
  return SendAll(Kind::kTablet, key, std::move(targets), std::make_shared<const std::string>(Encode(event, data)));
}

TabletClient Hub::RegisterTablet(std::string machine_uuid, std::shared_ptr<WebSocketSession> session) {
  {
    std::unique_lock l(mu_);
    // A UUID may hold several sockets; each one leaves only through its own TabletClient::Close.
    tablet_[machine_uuid].insert(session);
  }
  log::Info("ws: rental tablet connected", {{"machine_uuid", machine_uuid}});
  TabletClient c;
  // The client keeps a raw pointer to this hub, which Close dereferences, so the hub must outlive
  // any TabletClient that may still call Close.
  c.hub_ = this;
  c.machine_uuid_ = std::move(machine_uuid);
  c.session_ = std::move(session);
  return c;
}

bool Hub::IsTabletOnline(std::string_view machine_uuid) const {
  std::shared_lock l(mu_);
  auto it = tablet_.find(std::string(machine_uuid));
  return it != tablet_.end() && !it->second.empty();
}

size_t Hub::PortalCount(std::string_view mac) const {
  std::shared_lock l(mu_);
  auto it = portal_.find(std::string(mac));
  return it == portal_.end() ? 0 : it->second.size();
}

size_t Hub::PortalCount(std::string_view mac, std::string_view ip) const {
  std::shared_lock l(mu_);
  auto it = portal_.find(std::string(mac));
  if (it == portal_.end()) return 0;
  size_t n = 0;
  // Counts the sockets of this MAC whose handshake address equals ip. Sockets opened from
  // addresses A, A and B give 2 for A and 1 for B.
  for (const auto& [s, addr] : it->second) n += addr == ip ? 1 : 0;
  return n;
}

size_t Hub::AdminCount() const {
  std::shared_lock l(mu_);
  return admin_.size();
}

}  // namespace qv
