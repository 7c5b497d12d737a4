// Every fixed path of the deployment, and the environment variables that
// move some of them, in one place. The entry point reads them once at
// start-up (Paths::FromEnvironment) and hands each service the paths it
// needs as constructor values; no service looks at the environment. The
// option structs of the services repeat the fixed paths as their defaults,
// so that a service built on its own (a test, a benchmark) names a real
// place; the program never leaves a path to those defaults: every path a
// service uses comes from here.
//
// Moved by the environment (an empty variable counts as unset):
//   config      QUELVANO_CONFIG     "/opt/quelvano/config/quelvano.json"
//   data_dir    QUELVANO_DB_DIR     "/opt/quelvano/data" (the database "quelvano.db")
//   base_dir    QUELVANO_BASE_DIR   "/opt/quelvano" (the portal and setup templates)
//   theme_dir   QUELVANO_THEME_DIR  "/opt/quelvano/data/theme"
// Everything else is fixed: the shutdown file, the backups, the scripts and
// the update target stay under "/opt/quelvano" whatever the variables say;
// the web folders of the administration application and of the static
// files are relative to the working directory.
//
// The kernel's own files (/proc, /sys, DHCP leases, hostapd's file) are the
// platform's interface rather than the deployment's: their defaults stay
// with the code that parses them (HealthSources, BoardPaths, NetworkPaths).
#pragma once

#include <string>

namespace qv {

struct Paths {
  // ---- moved by the environment -------------------------------------------
  std::string config = "/opt/quelvano/config/quelvano.json";
  std::string data_dir = "/opt/quelvano/data";
  std::string base_dir = "/opt/quelvano";
  std::string theme_dir = "/opt/quelvano/data/theme";

  // ---- the installation (fixed) -------------------------------------------
  std::string install_dir = "/opt/quelvano";  // the update target; backed up and restored whole
  std::string shutdown_file = "/opt/quelvano/data/persisted_sessions.json";
  std::string backups_dir = "/opt/quelvano/backups";
  std::string scripts_dir = "/opt/quelvano/scripts";
  std::string network_setup_script = "/opt/quelvano/scripts/network-setup.sh";
  std::string pppoe_ip_up_script = "/opt/quelvano/scripts/pppoe-ip-up.sh";
  std::string pppoe_ip_down_script = "/opt/quelvano/scripts/pppoe-ip-down.sh";

  // ---- system files the program writes or reads (fixed) -------------------
  std::string ppp_dir = "/etc/ppp";
  std::string chap_secrets = "/etc/ppp/chap-secrets";
  std::string pppoe_server_options = "/etc/ppp/pppoe-server-options";
  std::string ppp_ip_up_link = "/etc/ppp/ip-up.d/quelvano";
  std::string ppp_ip_down_link = "/etc/ppp/ip-down.d/quelvano";
  std::string ppp_run_dir = "/var/run";  // pppd's "<interface>.pid" files
  std::string wireguard_dir = "/etc/wireguard";
  std::string machine_id = "/etc/quelvano/machine-id";
  std::string system_machine_id = "/etc/machine-id";
  std::string os_release = "/etc/openwrt_release";
  std::string dropbear_init = "/etc/init.d/dropbear";
  std::string service_init = "/etc/init.d/quelvano";

  // ---- web folders, relative to the working directory (fixed) -------------
  std::string admin_dist = "admin/dist";
  std::string static_dir = "web/static";

  // The database file in the data directory. (The portal and setup
  // templates are web/templates/portal and web/templates/setup under
  // base_dir; their handlers take base_dir.)
  std::string Database() const { return data_dir + "/quelvano.db"; }

  // The defaults above with the four variables applied.
  static Paths FromEnvironment();
};

}  // namespace qv
