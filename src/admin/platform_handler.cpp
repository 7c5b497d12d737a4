// The platform's SSH switch; see platform_handler.hpp.
#include "admin/platform_handler.hpp"

#include "core/log.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "store/config.hpp"

namespace qv {
namespace {

// The toggle's body is a few bytes: a larger one is never read.
constexpr uint64_t kToggleBodyLimit = 4096;

// Only the POST route carries kToggleBodyLimit; the GET has no body to read.
constexpr RouteEntry<PlatformHandler> kPlatformRoutes[] = {
    {"POST", "/ssh", &PlatformHandler::SSHToggle, kToggleBodyLimit},
    {"GET", "/ssh", &PlatformHandler::SSHStatus},
};

const char* OnOff(bool enabled) { return enabled ? "enabled" : "disabled"; }

}  // namespace

void PlatformHandler::Register(Router& platform) { AddRoutes(platform, *this, kPlatformRoutes); }

// The key is copied under the read lock, and the comparison runs after the lock is released.
bool PlatformHandler::Authenticate(const Request& req) const {
  std::string key;
  {
    ConfigReadLock l(config_);
    key = config_.cloud.licenseKey;
  }
  return TokenMatches(req.Header("X-Platform-Key"), key);
}

// Steps run in a fixed order: authentication, decoding, saving the setting, then switching the
// daemon. Because saving comes first, a failing switch still leaves the new value stored.
Response PlatformHandler::SSHToggle(Request& req) {
  if (!Authenticate(req)) return WriteError(401, "unauthorized");
  bool enabled = false;
  if (!DecodeJSON(req, {JField("enabled", &enabled)}).ok()) return WriteError(400, "invalid request body");
  if (Status s = config_.SetSSHEnabled(enabled); !s.ok()) {
    log::Error("platform: failed to save SSH config", {{"error", s.message()}});
    return WriteError(500, "failed to save config");
  }
  if (Status s = ApplySSHState(enabled, dropbear_init_, runner_); !s.ok()) {
    log::Error("platform: failed to apply SSH state", {{"enabled", enabled}, {"error", s.message()}});
    return WriteError(500, "failed to apply SSH state");
  }
  log::Warn(std::string("platform: SSH ") + OnOff(enabled) + " by platform owner");
  return WriteJSON(200,
                   {{"success", true}, {"sshEnabled", enabled}, {"message", std::string("SSH ") + OnOff(enabled)}});
}

Response PlatformHandler::SSHStatus(Request& req) {
  if (!Authenticate(req)) return WriteError(401, "unauthorized");
  // Whether SSH is wanted comes from the configuration. Whether it is running comes from the exit
  // status of pgrep, so the two can disagree.
  const bool enabled = config_.IsSSHEnabled();
  const bool running = runner_.Run("pgrep", {"dropbear"}).ok();
  return WriteJSON(200, {{"sshEnabled", enabled}, {"sshRunning", running}});
}

// A failing "enable" or "disable" is only logged. The returned status is that of the second
// command, "start" or "stop".
Status ApplySSHState(bool enabled, const std::string& dropbear_init, CommandRunner& runner) {
  const char* boot = enabled ? "enable" : "disable";
  if (auto r = runner.Run(dropbear_init, {boot}); !r.ok()) {
    log::Warn(std::string("platform: dropbear ") + boot + " failed", {{"error", r.status().message()}});
  }
  auto r = runner.Run(dropbear_init, {enabled ? "start" : "stop"});
  return r.ok() ? Status() : r.status();
}

void ApplySSHStateFromConfig(Config& config, const std::string& dropbear_init, CommandRunner& runner) {
  // When SSH is wanted, nothing is run at all, so a stopped daemon is never started here.
  if (config.IsSSHEnabled()) return;
  log::Info("platform: SSH disabled in config, stopping dropbear");
  if (Status s = ApplySSHState(false, dropbear_init, runner); !s.ok()) {
    log::Warn("platform: failed to stop dropbear at startup", {{"error", s.message()}});
  }
}

}  // namespace qv
