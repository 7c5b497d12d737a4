// The cloud heartbeat; see cloud_heartbeat.hpp.
#include "network/remote/cloud_heartbeat.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "http/http_client.hpp"
#include "http/json_helpers.hpp"
#include "network/network_manager.hpp"
#include "store/config.hpp"

namespace qv {
namespace {

// The first n characters (UTF-8 code points) of s.
std::string FirstChars(const std::string& s, size_t n) {
  // Walks by lead byte only: ASCII takes 1 byte, 110xxxxx takes 2, 1110xxxx takes 3 and 11110xxx
  // takes 4. Any other byte, such as a stray continuation byte, counts as a one-byte character.
  // For "héllo" with n 2, i ends at 3 and the result is "hé".
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    ++chars;
  }
  // A lead byte near the end can push i past the size, so the cut is clamped: a text ending in a
  // truncated multi-byte sequence is returned whole instead of being read past its end.
  return s.substr(0, std::min(i, s.size()));
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The reply's fields; a missing one reads as false or empty, a field of
// another type fails the decode.
struct HeartbeatReply {
  bool ok = false;
  std::string wg_ip, server_endpoint, server_public_key, error;
};

Status DecodeReply(const std::string& body, HeartbeatReply* out) {
  // Text that is not JSON fails here, before any field is looked at.
  auto parsed = ParseJSONText(body);
  if (!parsed.ok()) return parsed.status();
  return DecodeJSONObject(
      *parsed, {JField("ok", &out->ok), JField("wg_ip", &out->wg_ip), JField("server_endpoint", &out->server_endpoint),
                JField("server_public_key", &out->server_public_key), JField("error", &out->error)});
}

}  // namespace

bool IsBuildableURL(std::string_view url) {
  // scheme ":" ... with the scheme a letter, then letters, digits, "+-."
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= ' ' || c == 0x7F) return false;
    // A % needs two hex digits after it: "a:x%2" fails because i+2 reaches the size, while
    // "a:x%2f" passes.
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) return false;
  }
  return true;
}

void to_json(nlohmann::json& j, const HeartbeatDiag& d) {
  j = nlohmann::json{{"count", d.count}, {"ok", d.ok}, {"message", d.message}};
}

// identity_ is built from options_.identity, which works only because options_ is declared before
// identity_ in the class; reordering those fields would read options_ before it is set.
CloudHeartbeat::CloudHeartbeat(Config& config, HeartbeatOptions options)
    : config_(config), options_(std::move(options)), identity_(options_.identity) {}

void CloudHeartbeat::SetVersion(std::string version) {
  std::unique_lock l(mu_);
  version_ = std::move(version);
}

void CloudHeartbeat::SetHardwareInfo(std::string hardware, std::string os_version) {
  std::unique_lock l(mu_);
  hardware_ = std::move(hardware);
  os_version_ = std::move(os_version);
}

void CloudHeartbeat::SetWireGuardPublicKey(std::string key) {
  std::unique_lock l(mu_);
  wg_public_key_ = std::move(key);
}

void CloudHeartbeat::SetWireGuardCallback(AssignFn assign, RunningFn running) {
  std::unique_lock l(mu_);
  on_wg_assigned_ = std::move(assign);
  wg_running_ = std::move(running);
}

void CloudHeartbeat::SetHealthFn(HealthFn fn) {
  std::unique_lock l(mu_);
  health_fn_ = std::move(fn);
}

struct HeartbeatDiag CloudHeartbeat::HeartbeatDiag() const {
  // The count goes up when an attempt starts, but ok and message change only when it ends, so a
  // reader between the two sees the new count with the previous outcome.
  std::shared_lock l(mu_);
  return qv::HeartbeatDiag{heartbeat_count_, last_ok_, last_msg_};
}

std::string CloudHeartbeat::MachineUUID() {
  std::string configured;
  {
    // The configured value is copied out and the lock dropped before Get, which may read and write
    // files.
    ConfigReadLock l(config_);
    configured = config_.cloud.machineUuid;
  }
  return identity_.Get(configured);
}

std::string CloudHeartbeat::WANIP() const { return ReadInterface(options_.wan_interface).ipv4; }

nlohmann::json CloudHeartbeat::BuildBody() {
  std::string license;
  {
    ConfigReadLock l(config_);
    license = config_.cloud.licenseKey;
  }
  // nlohmann::json objects keep their keys in a sorted map, so the written body lists them
  // alphabetically whatever order they are set in.
  nlohmann::json body = nlohmann::json::object();  // keys sorted: the alphabetical order of the wire
  body["machine_uuid"] = MachineUUID();
  body["license_key"] = license;
  HealthFn health;
  {
    std::shared_lock l(mu_);
    if (!version_.empty()) body["app_version"] = version_;
    if (!hardware_.empty()) body["hardware"] = hardware_;
    if (!os_version_.empty()) body["os_version"] = os_version_;
    if (!wg_public_key_.empty()) body["wg_public_key"] = wg_public_key_;
    // The health hook is copied under the lock and called after it is released, so a slow provider
    // never blocks the setters or HeartbeatDiag.
    health = health_fn_;
  }
  // Read after the lock is released; an interface with no IPv4 address leaves the key out.
  if (std::string wan = WANIP(); !wan.empty()) body["ip_address"] = wan;
  if (health) {
    const HealthSnapshot h = health();
    body["health"] = {{"connected_clients", h.ConnectedClients},
                      {"cpu_temp", h.CPUTemp},
                      {"disk_used_percent", h.DiskUsedPercent},
                      {"mem_used_percent", h.MemUsedPercent},
                      {"ssh_enabled", h.SSHEnabled},
                      {"uptime_secs", h.UptimeSecs}};
  }
  return body;
}

void CloudHeartbeat::Record(bool ok, std::string message) {
  std::unique_lock l(mu_);
  last_ok_ = ok;
  last_msg_ = std::move(message);
}

void CloudHeartbeat::StartHeartbeat(const StopToken& stop) {
  {
    ConfigReadLock l(config_);
    if (config_.cloud.cloudUrl.empty()) return;
  }
  RunEveryOptions loop = options_.loop;
  // Forced on whatever the caller's loop options say, so the first attempt goes out at start
  // instead of one period later.
  loop.at_once = true;
  RunEvery(
      stop, options_.period, [this, &stop] { SendOnce(&stop); }, loop);
}

void CloudHeartbeat::SendOnce(const StopToken* stop) {
  std::string base;
  {
    ConfigReadLock l(config_);
    base = config_.cloud.cloudUrl;
  }
  const std::string url = base + "/api/device/heartbeat";
  // The body, and with it the machine identity lookup, is built before the URL check, so an
  // unbuildable URL still reaches MachineUUID.
  const std::string body = jsontext::Write(BuildBody());
  if (!IsBuildableURL(url)) return;

  int64_t count;
  {
    std::unique_lock l(mu_);
    // Counted before the network call; since attempts never overlap, count is this attempt's
    // number for the final log record.
    count = ++heartbeat_count_;
  }

  HttpCall call;
  call.method = "POST";
  call.url = url;
  call.headers = {{"Content-Type", "application/json"}};
  call.body = body;
  call.timeout = options_.timeout;
  call.connect_timeout = options_.timeout;
  call.max_reply = options_.max_reply;
  // With no stop token, as in direct calls from tests, the call ends only by a reply, a failure or
  // the timeout.
  if (stop != nullptr) call.cancelled = [stop] { return stop->StopRequested(); };
  auto reply = HttpDo(call);
  if (!reply.ok()) {
    std::string msg = "http failed: " + reply.status().message();
    log::Warn("heartbeat: " + msg);
    Record(false, std::move(msg));
    return;
  }

  HeartbeatReply r;
  // A reply of any HTTP status is decoded; the status itself only appears in messages and the log.
  if (Status s = DecodeReply(reply->body, &r); !s.ok()) {
    std::string msg = "json decode failed: " + s.message() + " (body: " + FirstChars(reply->body, 100) + ")";
    log::Warn("heartbeat: " + msg);
    Record(false, std::move(msg));
    return;
  }
  if (!r.ok) {
    // Example: body {"ok":false,"error":"bad license"} with status 403 records "cloud error: bad
    // license (status 403)".
    std::string msg = "cloud error: " + r.error + " (status " + std::to_string(reply->status) + ")";
    log::Warn("heartbeat: " + msg);
    Record(false, std::move(msg));
    return;
  }

  std::string msg = "ok, wg_ip=" + r.wg_ip;
  // Only an OK reply carrying a tunnel address can reach the assign hook; a decision that did
  // nothing keeps the "ok, wg_ip=..." message.
  if (!r.wg_ip.empty()) {
    std::string decided = TunnelDecision(r.wg_ip, r.server_endpoint, r.server_public_key);
    if (!decided.empty()) msg = std::move(decided);
  }
  // Recorded as OK even when the tunnel setup failed, because the cloud itself answered.
  Record(true, std::move(msg));
  log::Info("heartbeat: sent", {{"status", reply->status}, {"wgIp", r.wg_ip}, {"count", count}});
}

// "" when nothing was done; otherwise the attempt's new message.
std::string CloudHeartbeat::TunnelDecision(const std::string& ip, const std::string& endpoint, const std::string& key) {
  // Configuration and hooks are copied under their locks, and both locks are released before
  // assign runs, because assign takes the configuration write lock itself.
  RemoteAccessConfig ra;
  {
    ConfigReadLock l(config_);
    ra = config_.remoteAccess;
  }
  AssignFn assign;
  RunningFn running;
  {
    std::shared_lock l(mu_);
    assign = on_wg_assigned_;
    running = wg_running_;
  }
  const bool config_changed = ip != ra.assignedIp || (!endpoint.empty() && endpoint != ra.serverEndpoint) ||
                              (!key.empty() && key != ra.serverPublicKey);
  // Without a running hook the tunnel is taken as up, so only a configuration change can trigger
  // assign.
  const bool tunnel_down = running && !running();
  // Example: an unchanged configuration with running() true returns "". A missing assign hook also
  // returns "", even on a change.
  if (!(config_changed || tunnel_down) || !assign) return "";
  log::Info("heartbeat: applying WireGuard config",
            {{"ip", ip}, {"endpoint", endpoint}, {"configChanged", config_changed}, {"tunnelDown", tunnel_down}});
  if (Status s = assign(ip, endpoint, key); !s.ok()) {
    log::Warn("heartbeat: WireGuard setup failed", {{"error", s.message()}});
    return "wg setup failed: " + s.message();
  }
  return "ok, tunnel up, ip=" + ip;
}

}  // namespace qv
