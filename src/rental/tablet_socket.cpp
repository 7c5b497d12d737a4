// The tablet websocket "/ws/phone": the device token check, the socket's
// registration in the hub, its keep-alive and the frames a tablet reports
// (heartbeat and reconcile), with the two updates of its row they cause.
//
// The socket layer (http/websocket_session) owns the keep-alive: a ping
// every ping_interval, and the read deadline moved on by each pong only, so
// a tablet that keeps sending frames but never answers pings is dropped.
// Frames are handled one at a time on the server's handler pool; a bad frame
// is logged and skipped, never closing the socket.
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/hub.hpp"
#include "http/json_helpers.hpp"
#include "rental/service.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv::rental {

namespace {

struct PhoneToken {
  std::string token;
  std::string subprotocol;  // "rental_token" when the token came from the header
};

// "Sec-WebSocket-Protocol: rental_token, <token>" (only the first comma
// splits; both parts trimmed of blanks), else the query parameter "token".
PhoneToken ExtractToken(const Request& req) {
  std::string proto = req.Header("Sec-WebSocket-Protocol");
  size_t comma = proto.find(',');
  if (comma != std::string::npos) {
    std::string_view name = Trim(std::string_view(proto).substr(0, comma), kBlanks);
    std::string_view token = Trim(std::string_view(proto).substr(comma + 1), kBlanks);
    if (name == "rental_token" && !token.empty()) return {std::string(token), "rental_token"};
  }
  return {req.Query("token"), ""};
}

bool UnexpectedPhoneClose(const WsCloseInfo& info) {
  return info.by_peer && info.close_code != 1000 && info.close_code != 1001;
}

// The "data" of a frame decoded into fields. An absent "data" cannot be
// decoded (as an empty text cannot); null leaves every field as it is.
Status DecodeFrameData(const json* data, const std::vector<JsonField>& fields) {
  if (data == nullptr) return Status::Invalid("unexpected end of JSON input");
  return DecodeJSONObject(*data, fields);
}

}  // namespace

Response Service::HandlePhoneWS(Request& req) {
  PhoneToken t = ExtractToken(req);
  if (t.token.empty()) return Response::PlainError(401, "missing token");
  auto tablet = AuthenticateByToken(t.token);
  if (!tablet.ok()) {
    log::Error("ws phone: auth error", {{"error", tablet.status().message()}});
    return Response::PlainError(500, "auth error");
  }
  if (!*tablet) return Response::PlainError(401, "invalid token");
  const std::string machine_uuid = (*tablet)->MachineUUID;

  // Seen now: written here, on the handler thread, since the upgrade
  // callback runs on an I/O thread that must not wait for the database.
  (void)db_.Exec("UPDATE rental_tablets SET last_seen_at = ?, updated_at = ? WHERE id = ?",
                 {Now().StoredText(), Now().StoredText(), static_cast<int64_t>((*tablet)->ID)});

  Response r = Response::Empty(101);
  r.subprotocol = t.subprotocol;
  r.on_upgrade = [this, machine_uuid](std::shared_ptr<WebSocketSession> s) {
    // The registration is kept here, not in the socket's own callbacks: a
    // socket holding the handle that holds the socket would never be freed
    // when its close callback does not run (a server stopped mid-write).
    const WebSocketSession* key = s.get();
    {
      std::lock_guard l(sockets_mu_);
      sockets_[key] = std::make_shared<TabletClient>(hub_.RegisterTablet(machine_uuid, s));
    }
    s->Start(
        opts_.tablet_socket, [this, machine_uuid](const std::string& frame) { HandleInbound(machine_uuid, frame); },
        [this, machine_uuid, key](const WsCloseInfo& info) {
          std::shared_ptr<TabletClient> client;
          {
            std::lock_guard l(sockets_mu_);
            auto it = sockets_.find(key);
            if (it == sockets_.end()) return;
            client = std::move(it->second);
            sockets_.erase(it);
          }
          if (UnexpectedPhoneClose(info)) {
            log::Warn("ws phone: read error", {{"machine_uuid", machine_uuid},
                                               {"error", "websocket: close " + std::to_string(info.close_code)}});
          }
          client->Close();
        });
  };
  return r;
}

void Service::HandleInbound(const std::string& machine_uuid, const std::string& frame) {
  auto warn = [&](const char* what, const Status& s) {
    log::Warn(what, {{"machine_uuid", machine_uuid}, {"error", s.message()}});
  };
  auto envelope = ParseJSONText(frame);
  std::string event;
  Status decoded = envelope.ok() ? DecodeJSONObject(*envelope, {JField("event", &event)}) : envelope.status();
  if (!decoded.ok()) {
    warn("ws phone: malformed message", decoded);
    return;
  }
  const json* data = FindKeyFold(*envelope, "data");
  if (event == "heartbeat") {
    int32_t battery = 0;
    bool charging = false, screen = false;
    Status s = DecodeFrameData(
        data, {JField("battery_percent", &battery), JField("is_charging", &charging), JField("screen_on", &screen)});
    if (!s.ok()) return warn("ws phone: bad heartbeat", s);
    if (Status a = ApplyHeartbeat(machine_uuid, battery, charging, screen); !a.ok())
      warn("ws phone: apply heartbeat", a);
  } else if (event == "reconcile") {
    std::string session_id;
    int64_t remaining = 0;
    bool paused = false;
    Status s = DecodeFrameData(data, {JField("session_id", &session_id), JField("remaining_seconds", &remaining),
                                      JField("is_paused", &paused)});
    if (s.ok() && remaining > kMaxSeconds) s = Status::Invalid("remaining_seconds out of range");
    if (!s.ok()) return warn("ws phone: bad reconcile", s);
    if (Status a = ApplyReconcile(machine_uuid, session_id, remaining, paused); !a.ok())
      warn("ws phone: apply reconcile", a);
  } else if (event == "ack:unlock" || event == "ack:lock") {
    // Nothing to do: the machine does not wait for acknowledgements.
  } else {
    log::Debug("ws phone: unknown event", {{"machine_uuid", machine_uuid}, {"event", event}});
  }
}

Status Service::ApplyHeartbeat(const std::string& machine_uuid, int32_t battery_percent, bool charging,
                               bool /*screen_on: reported, not stored*/) {
  const std::string now = Now().StoredText();
  return db_
      .Exec(
          "UPDATE rental_tablets SET battery_pct = ?, is_charging = ?, last_seen_at = ?, updated_at = ? "
          "WHERE machine_uuid = ?",
          {int64_t{battery_percent}, int64_t{charging ? 1 : 0}, now, now, machine_uuid})
      .status();
}

Status Service::ApplyReconcile(const std::string& machine_uuid, const std::string& session_id,
                               int64_t remaining_seconds, bool paused) {
  if (remaining_seconds > kMaxSeconds) return Status::Invalid("remaining_seconds out of range");
  const Time now = Now();
  SqlValue expiry = std::monostate{};
  if (!session_id.empty() && remaining_seconds > 0)
    expiry = Time::Local(now.instant + std::chrono::seconds(remaining_seconds)).StoredText();
  return db_
      .Exec(
          "UPDATE rental_tablets SET last_seen_at = ?, active_session_id = ?, session_is_paused = ?, "
          "session_unlock_expires_at = ?, updated_at = ? WHERE machine_uuid = ?",
          {now.StoredText(), session_id, int64_t{paused ? 1 : 0}, expiry, now.StoredText(), machine_uuid})
      .status();
}

}  // namespace qv::rental
