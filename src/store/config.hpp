// The machine's configuration file and its one in-memory record.
//
// Loaded once at start-up; every reader copies the fields it needs under the
// read lock (RLock) and acts on the copy; every writer holds the write lock
// across its change and SaveLocked(), so the file always matches a state the
// record had. Lock order: the PPPoE service's lock before this one; the
// session table's lock is never taken while this one is held.
//
// The file is rewritten whole (sections and keys in the order below, 2-space
// indent, "<", ">" and "&" escaped as \u003c \u003e \u0026) to a ".tmp"
// sibling that is fsynced, renamed over the file, and the directory fsynced;
// mode 0600 since it holds the admin password, token secret and device keys.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/status.hpp"

namespace qv {

struct MachineConfig {
  std::string name;
  std::string location;
  std::string timezone;  // default "Asia/Manila"
  bool devMode = false;
  std::optional<bool> sshEnabled;  // absent = true
};

struct WanConfig {
  std::string interface;  // "eth0"
  std::string type;       // "dhcp"
  std::string ip, netmask, gateway;
  std::string dns;  // "8.8.8.8"
  std::string pppoeUser, pppoePass;
  int32_t vlan = 0;
};

struct LanConfig {
  std::string interface;  // "eth1"
  std::string ip;         // "10.0.0.1"
  std::string netmask;    // "255.255.255.0"
  std::string dhcpStart;  // "10.0.0.10"
  std::string dhcpEnd;    // "10.0.0.250"
};

struct HotspotConfig {
  std::string ssid, password;
  int32_t channel = 0;
  bool hidden = false;
};

struct NetworkConfig {
  std::string mode;  // "bridge"
  WanConfig wan;
  LanConfig lan;
  HotspotConfig hotspot;
  std::optional<bool> antiHotspot;  // absent = true
};

struct BandwidthConfig {
  int32_t globalDownKbps = 0, globalUpKbps = 0, defaultUpKbps = 0, defaultDownKbps = 0;
};

struct CoinslotConfig {
  int32_t gpioPin = 0;
  int32_t relayPin = 0;
  double pulseValue = 0;   // 1 when <= 0
  int32_t debounceMs = 0;  // 50 when < 1
  int32_t timeoutSecs = 0;
  bool esp32Enabled = false;
  std::string esp32Token;  // 32 random hex digits when empty
};

struct ThemeConfig {
  std::string templateName;  // JSON key "template"; default "default"
  std::string accent, accentHover, background, backgroundCard, text, textMuted, textHeading, border;
  std::string coinScreenTitle, coinScreenSubtitle, backgroundImage, holdMusic;
};

struct PortalConfig {
  std::string title, background, logo;
  bool showRates = false, showVoucher = false, showDataRates = false;
  std::string billingMode;  // "time" | "data"; default "time"
  std::string announcement, redirectUrl;
  ThemeConfig theme;
};

struct AdminConfig {
  std::string username, password, secret;
};

struct CloudConfig {
  std::string cloudUrl, licenseKey, machineUuid;
  std::string supabaseUrl, supabaseAnonKey;  // written only when not empty
};

struct RemoteAccessConfig {
  bool enabled = false;
  std::string serverEndpoint, serverPublicKey, assignedIp;
};

struct MarketSpeedConfig {
  bool enabled = false;
  int32_t timeoutSeconds = 0;                 // 30 when < 1
  int32_t pollIntervalSecs = 0;               // 2 when < 1
  std::vector<std::string> speedTestServers;  // empty written as null
};

struct PPPoEConfig {
  bool enabled = false;
  std::string interface, acName, serviceName, ipPoolStart, ipPoolEnd, localIP, dns;
  MarketSpeedConfig marketSpeed;
};

struct RadiusConfig {
  bool enabled = false;
  std::string sharedSecret;
  int32_t authPort = 0, acctPort = 0, coaPort = 0;
};

struct SnmpConfig {
  bool enabled = false;
  std::string community;
  int32_t port = 0;
};

struct PortPriorityConfig {
  bool enabled = false;
  std::vector<std::string> gamePorts;
};

struct ELoadingConfig {
  bool enabled = false;
  std::string ecpayMerchantId, ecpayApiKey, ecpayApiSecret, ecpayBaseUrl;
};

struct SpinWheelConfig {
  bool enabled = false;
  int32_t dailySpins = 0;  // 1 when < 1
  int32_t pointsPerSpin = 0;
};

struct RentalConfig {
  bool enabled = false;
  int32_t secondsPerPeso = 0;  // 60 when < 1
  int32_t armTtlSeconds = 0;   // 60 when < 1
};

class Config {
 public:
  // Sections, in file order. Guarded by the lock below.
  MachineConfig machine;
  NetworkConfig network;
  BandwidthConfig bandwidth;
  CoinslotConfig coinslot;
  PortalConfig portal;
  AdminConfig admin;
  CloudConfig cloud;
  RemoteAccessConfig remoteAccess;
  PPPoEConfig pppoe;
  RadiusConfig radius;
  SnmpConfig snmp;
  PortPriorityConfig portPriority;
  ELoadingConfig eloading;
  SpinWheelConfig spinWheel;
  RentalConfig rental;

  // The process-wide instance: the first successful call reads the file and
  // keeps the record; later calls return it whatever path they are given. A
  // failed call forgets everything so the next call tries again.
  // Errors: "read config <path>: <cause>", "parse config: <cause>".
  static Result<Config*> Load(const std::string& path);
  // A fresh record read from path, not the process-wide one (tests, tools).
  static Result<std::unique_ptr<Config>> LoadFile(const std::string& path);
  // Forgets the process-wide instance (tests only).
  static void ResetForTest();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  std::shared_mutex& mutex() const { return mu_; }

  // Writes the file; the caller holds the write lock.
  // Errors: "marshal config: ...", "write temp config: ...", "rename config: ...".
  Status SaveLocked();
  Status Save();

  // Every section as it is (caller holds a lock), to put back.
  struct Snapshot;
  Snapshot SnapshotLocked() const;
  // The one way a writer stores a change: writes the file, and when the
  // write fails puts the record back to `before` (what the file still
  // holds) and answers SaveLocked's error, so the running program never
  // shows values that a restart would lose. Caller holds the write lock
  // from the snapshot on.
  Status SaveOrRevertLocked(const Snapshot& before);
  // Puts every section back to `before`, in memory only (caller holds the
  // write lock): for a change whose other half, stored elsewhere, failed.
  void RestoreLocked(const Snapshot& before);
  // The operator's sentence for a change SaveOrRevertLocked did not store:
  // "<what> could not be saved (<cause>); nothing was changed. ..."
  static std::string NotSavedSentence(std::string_view what, const Status& s);

  bool IsSSHEnabled() const;
  bool IsAntiHotspotEnabled() const;
  Status SetSSHEnabled(bool enabled);

  const std::string& path() const { return path_; }
  // The JSON text SaveLocked would write (caller holds a lock).
  std::string EncodeLocked() const;

  // Fills every default of an empty, zero or out-of-range value (caller
  // holds the write lock). Generates coinslot.esp32Token when empty.
  void FillDefaultsLocked();

 private:
  std::string path_;
  mutable std::shared_mutex mu_;
};

struct Config::Snapshot {
  MachineConfig machine;
  NetworkConfig network;
  BandwidthConfig bandwidth;
  CoinslotConfig coinslot;
  PortalConfig portal;
  AdminConfig admin;
  CloudConfig cloud;
  RemoteAccessConfig remoteAccess;
  PPPoEConfig pppoe;
  RadiusConfig radius;
  SnmpConfig snmp;
  PortPriorityConfig portPriority;
  ELoadingConfig eloading;
  SpinWheelConfig spinWheel;
  RentalConfig rental;
};

// Read-lock guard: { ConfigReadLock l(cfg); copy fields; }
class ConfigReadLock {
 public:
  explicit ConfigReadLock(const Config& c) : c_(c) { c_.RLock(); }
  ~ConfigReadLock() { c_.RUnlock(); }
  ConfigReadLock(const ConfigReadLock&) = delete;
  ConfigReadLock& operator=(const ConfigReadLock&) = delete;

 private:
  const Config& c_;
};

class ConfigWriteLock {
 public:
  explicit ConfigWriteLock(Config& c) : c_(c) { c_.Lock(); }
  ~ConfigWriteLock() { c_.Unlock(); }
  ConfigWriteLock(const ConfigWriteLock&) = delete;
  ConfigWriteLock& operator=(const ConfigWriteLock&) = delete;

 private:
  Config& c_;
};

// The network section as the file writes it (keys in file order), for the
// answers that show it; and the network section read from a JSON object by
// the file's rules: key names without regard to letter case, an absent or
// null key leaves its field, a value of the wrong type fails with
// "json: cannot unmarshal <what> into field <key> of type <type>". The
// caller holds the lock that guards `n` when it is the live record's.
nlohmann::ordered_json SectionJSON(const NetworkConfig& n);
Status DecodeSection(const nlohmann::json& obj, NetworkConfig* n);

// Built-in deployment addresses (the maker's services).
inline constexpr const char* kDefaultCloudURL = "https://cloud.quelvano.example";
inline constexpr const char* kDefaultELoadBaseURL = "https://eload.quelvano.example/v1";
inline constexpr const char* kUpdateBaseURL = "https://updates.quelvano.example/updates";

}  // namespace qv
