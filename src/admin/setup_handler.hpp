// The first-boot setup wizard: until the machine is set up, GET "/setup"
// shows the wizard page and POST "/setup" takes one JSON submission that
// sets the operator password, the machine and network settings and the
// first timer rates, runs the network script, marks the setup done and
// starts the post-setup hook. Afterwards the page redirects to the admin
// login and the submission is refused. Both routes are open (no token):
// during the first boot anyone on the network may set the machine up.
//
//   GET  /setup   200 the page (text/html), or 302 to "/admin/login"
//   POST /setup   200 {"success": true, "redirect": "/admin"}
//
// The submission, in order (the first failure answers):
//   403 "setup already completed"       set up already (checked before and
//                                       after taking the setup lock)
//   500 "failed to read setup state"    the completion mark cannot be read:
//                                       never taken for a first boot here,
//                                       or anyone could replace the password
//   400 "invalid request body"
//   400 <validator text>                interface names, addresses, SSID
//                                       (admin/network_validators.hpp), then
//                                       "<label> must not contain control
//                                       characters" for every other text
//                                       (the network script writes them into
//                                       the system's files line by line)
//   400 "admin password is required"
//   400 "admin password must be at most 72 bytes"
//   500 "failed to hash password" / "failed to save password"
//   500 "failed to save config"         (the password stays stored; the
//                                       setup may be submitted again)
//   then the rates (a failed insert is logged and the next one tried), the
//   network script (a failure only warns), and
//   500 "failed to complete setup"      the completion mark not stored.
// One submission runs at a time (the setup lock, held until the answer is
// built): of two at once, the second finds the first's result.
//
// The wizard's rates (or 1/10, 5/60, 10/130, 20/300 when it sends none)
// become the active rates: they are stored in order with sort order 1, 2,
// 3 ..., and once at least one is stored every other active rate (the
// start-up seed's, or those of an earlier try) is switched off, so the
// portal shows exactly the operator's first rates; nothing is deleted.
//
// The page is "setup.html" of <base>/web/templates/setup rendered inside
// the portal's base.html with the keys "Config" (the machine, network and
// portal sections as the configuration file names them, without the WAN
// PPPoE password or the hotspot password: the page is open to the whole
// network), "PortalName" ("Quelvano Setup") and "Theme" (portal.theme).
// A page that cannot be rendered answers 500 "Internal server error".
//
// The post-setup hook (OnSetupComplete) runs on a thread of its own after a
// successful submission, without delaying the answer; the handler's
// destructor waits for it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/exec.hpp"
#include "core/status.hpp"
#include "http/http.hpp"
#include "http/template_set.hpp"

namespace qv {

class Config;
class Database;
class Router;

// The completion mark "first_boot_complete" read as a boolean: true for
// "1", "t", "T", "TRUE", "true", "True"; false for a missing row or any
// other text; an error when it cannot be read.
Result<bool> SetupCompleted(Database& db);
// True unless the setup is known to be complete (a read error gives true).
bool IsFirstBoot(Database& db);

struct SetupOptions {
  std::string network_script = "/opt/quelvano/scripts/network-setup.sh";
  CommandRunner* runner = nullptr;  // runs the script; null: the 30 s runner of RunCmd
};

class SetupHandler {
 public:
  // Loads the templates under base_dir (failures are logged; the page then
  // answers 500).
  SetupHandler(Database& db, Config& config, const std::filesystem::path& base_dir, SetupOptions options = {});
  ~SetupHandler();
  SetupHandler(const SetupHandler&) = delete;
  SetupHandler& operator=(const SetupHandler&) = delete;

  // Set by the route table before the server starts.
  std::function<void()> OnSetupComplete;

  // GET and POST "/setup" on the root's setup group.
  void Register(Router& root);

  Response SetupPage(Request& req);
  Response SaveSetup(Request& req);

  // The page's template data.
  nlohmann::json PageData() const;

 private:
  Response Save(Request& req);
  void StartHook();

  Database& db_;
  Config& config_;
  SetupOptions options_;
  TemplateSet pages_;
  std::mutex setup_mu_;  // one submission at a time
  std::mutex hook_mu_;
  std::thread hook_;
};

}  // namespace qv
