// The SSH switch of the maker's platform: two routes under "/api/platform"
// that need no admin token but the header "X-Platform-Key", and the
// start-up step that stops the SSH daemon when the configuration wants it
// off.
//
//   POST /api/platform/ssh {"enabled": bool}
//        200 {"success": true, "sshEnabled": <bool>, "message": "SSH enabled"|"SSH disabled"}
//   GET  /api/platform/ssh
//        200 {"sshEnabled": <bool>, "sshRunning": <bool>}
//
// The key is compared with cloud.licenseKey (read under the configuration's
// read lock) in constant time; an empty configured key never matches, nor
// does a missing or empty header. A refused request answers 401
// {"error": "unauthorized"} before its body is looked at; a toggle body over
// 4 KiB is not read at all. Other answers: 400 "invalid request body" (also
// for an over-limit body), 500 "failed to save config" (the switch is
// not applied), 500 "failed to apply SSH state" (the new setting stays
// saved).
//
// The daemon is switched with its init script through the runner (30 s
// limit per command): "<init> enable" then "<init> start" (or "disable",
// "stop"); only start and stop decide the outcome. Whether it runs is
// whether `pgrep dropbear` succeeds. Two toggles at once may interleave
// their commands; the configuration ends with the last saved value.
#pragma once

#include <string>

#include "core/exec.hpp"
#include "core/status.hpp"
#include "http/http.hpp"

namespace qv {

class Config;
class Router;

inline constexpr const char* kDropbearInit = "/etc/init.d/dropbear";

class PlatformHandler {
 public:
  explicit PlatformHandler(Config& config, std::string dropbear_init = kDropbearInit,
                           CommandRunner& runner = DefaultRunner())
      : config_(config), dropbear_init_(std::move(dropbear_init)), runner_(runner) {}

  // "/ssh" twice (POST, then GET) on the "/api/platform" group. The owner
  // keeps the handler alive as long as the router.
  void Register(Router& platform);

  Response SSHToggle(Request& req);
  Response SSHStatus(Request& req);

 private:
  bool Authenticate(const Request& req) const;

  Config& config_;
  const std::string dropbear_init_;
  CommandRunner& runner_;
};

// Switches the daemon as above; the error is that of start or stop. A
// failing enable or disable logs warn "platform: dropbear enable failed"
// ("... disable failed") {error}.
Status ApplySSHState(bool enabled, const std::string& dropbear_init = kDropbearInit,
                     CommandRunner& runner = DefaultRunner());

// Start-up: nothing when SSH is wanted (a stopped daemon stays stopped);
// otherwise info "platform: SSH disabled in config, stopping dropbear" and
// ApplySSHState(false), a failure warned as "platform: failed to stop
// dropbear at startup" {error}.
void ApplySSHStateFromConfig(Config& config, const std::string& dropbear_init = kDropbearInit,
                             CommandRunner& runner = DefaultRunner());

}  // namespace qv
