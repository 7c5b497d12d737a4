// The configuration file: decoding, defaults and the atomic rewrite.
// See config.hpp for the locking contract.
//
// One field list per section (the Fields() overloads below) drives both the
// decoder and the encoder, so the written key order is the declared order
// and a key can never be read under one name and written under another.
#include "store/config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace qv {
namespace {

using ojson = nlohmann::ordered_json;

// Names a value's JSON type for decode errors, with numbers also showing their text, e.g.
// 3000000000 given for an int32 field yields "json: cannot unmarshal number 3000000000 into field
// coinslot.gpioPin of type int32".
std::string Describe(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::string: return "string";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::array: return "array";
    case ojson::value_t::object: return "object";
    case ojson::value_t::number_float: return "number " + jsontext::Write(v, -1);
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned: return "number " + v.dump();
    default: return "value";
  }
}

// ---- decoding -------------------------------------------------------------

// Reads one object: each field takes every input key that equals its name
// without regard to letter case, in file order (the last one wins).
class Decoder {
 public:
  // err_ is shared with every nested decoder, so the first failure anywhere in the document is the
  // one reported.
  Decoder(const ojson& obj, std::string path, std::string* err) : obj_(obj), path_(std::move(path)), err_(err) {}

  template <class F>
  void ForKey(const char* name, F&& apply) {
    // Once an error is set, every later field is skipped and keeps the value it had.
    if (!err_->empty()) return;
    // Keys are visited in file order and matched ignoring case, so with "Name" then "name" both
    // applied the later value stays; a false return from apply stops the loop at once.
    for (const auto& [k, v] : obj_.items()) {
      if (!EqualFold(k, name)) continue;
      if (!apply(v)) return;
    }
  }

  void Fail(const ojson& v, const char* name, const char* type) {
    // Only the first failure is kept; later calls leave the message alone.
    if (err_->empty()) {
      *err_ = "json: cannot unmarshal " + Describe(v) + " into field " + Field(name) + " of type " + type;
    }
  }
  // Dotted path of the field, e.g. "network.wan" with "ip" gives "network.wan.ip".
  std::string Field(const char* name) const { return path_.empty() ? name : path_ + "." + name; }

  void operator()(const char* name, std::string& f) {
    ForKey(name, [&](const ojson& v) {
      // Null leaves the field unchanged, as it does for the other plain fields below.
      if (v.is_null()) return true;
      if (!v.is_string()) return Fail(v, name, "string"), false;
      f = v.get<std::string>();
      return true;
    });
  }
  void operator()(const char* name, int32_t& f) {
    ForKey(name, [&](const ojson& v) {
      if (v.is_null()) return true;
      // Non-negative integers parse as unsigned and take the second branch; only negatives reach
      // this one, e.g. -5 fits and is kept.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        int64_t n = v.get<int64_t>();
        if (n >= INT32_MIN && n <= INT32_MAX) {
          f = static_cast<int32_t>(n);
          return true;
        }
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= INT32_MAX) {
        f = static_cast<int32_t>(v.get<uint64_t>());
        return true;
      }
      // Floats such as 5.0, out-of-range integers and non-numbers all fail here.
      return Fail(v, name, "int32"), false;
    });
  }
  void operator()(const char* name, double& f) {
    ForKey(name, [&](const ojson& v) {
      if (v.is_null()) return true;
      // Integers are accepted too and converted to double.
      if (!v.is_number()) return Fail(v, name, "float64"), false;
      f = v.get<double>();
      return true;
    });
  }
  void operator()(const char* name, bool& f) {
    ForKey(name, [&](const ojson& v) {
      if (v.is_null()) return true;
      // Only true or false; 0 or 1 fails.
      if (!v.is_boolean()) return Fail(v, name, "bool"), false;
      f = v.get<bool>();
      return true;
    });
  }
  void operator()(const char* name, std::optional<bool>& f) {
    ForKey(name, [&](const ojson& v) {
      // Null unsets the option, so getters such as IsSSHEnabled fall back to their value_or
      // default.
      if (v.is_null()) {
        f.reset();
        return true;
      }
      if (!v.is_boolean()) return Fail(v, name, "bool"), false;
      f = v.get<bool>();
      return true;
    });
  }
  void operator()(const char* name, std::vector<std::string>& f) {
    ForKey(name, [&](const ojson& v) {
      if (v.is_null()) {
        f.clear();
        return true;
      }
      if (!v.is_array()) return Fail(v, name, "[]string"), false;
      // The list is built aside and assigned only when every element is a string, so a bad element
      // leaves the old list in place; the error then names the element's type, not the list's.
      std::vector<std::string> out;
      for (const auto& e : v) {
        if (!e.is_string()) return Fail(e, name, "string"), false;
        out.push_back(e.get<std::string>());
      }
      f = std::move(out);
      return true;
    });
  }
  // Nested section.
  template <class S>
  void Section(const char* name, S& s) {
    // A nested decoder writes into the same error and extends the path; returning whether the
    // error stayed empty ends this key loop on the first inner failure.
    ForKey(name, [&](const ojson& v) {
      if (v.is_null()) return true;
      if (!v.is_object()) return Fail(v, name, "object"), false;
      Decoder inner(v, Field(name), err_);
      Fields(s, inner);
      return err_->empty();
    });
  }
  // Optional texts of the cloud section are read like any text.
  void OmitEmpty(const char* name, std::string& f) { (*this)(name, f); }

 private:
  // Held by reference: the decoder must live no longer than the parsed document it reads.
  const ojson& obj_;
  std::string path_;
  std::string* err_;
};

// ---- encoding -------------------------------------------------------------

class Encoder {
 public:
  // ordered_json keeps insertion order, so the written keys follow the order in which the Fields
  // lists call them.
  explicit Encoder(ojson& out) : out_(out) {}
  void operator()(const char* name, const std::string& f) { out_[name] = f; }
  void operator()(const char* name, const int32_t& f) { out_[name] = f; }
  void operator()(const char* name, const double& f) { out_[name] = f; }
  void operator()(const char* name, const bool& f) { out_[name] = f; }
  void operator()(const char* name, const std::optional<bool>& f) {
    // An unset option is left out of the file, and reading the file back leaves it unset again.
    if (f) out_[name] = *f;
  }
  void operator()(const char* name, const std::vector<std::string>& f) {
    // An empty list is written as [].
    ojson a = ojson::array();
    for (const auto& s : f) a.push_back(s);
    out_[name] = std::move(a);
  }
  // A list written as null when empty.
  void NullWhenEmpty(const char* name, const std::vector<std::string>& f) {
    // An empty list is written as null; the decoder reads null back as an empty list, so the value
    // round-trips.
    if (f.empty()) {
      out_[name] = nullptr;
    } else {
      (*this)(name, f);
    }
  }
  template <class S>
  void Section(const char* name, const S& s) {
    ojson o = ojson::object();
    Encoder inner(o);
    // Fields takes a non-const reference; the encoder only reads through it.
    Fields(const_cast<S&>(s), inner);
    out_[name] = std::move(o);
  }
  void OmitEmpty(const char* name, const std::string& f) {
    // An empty text leaves the key out; the decoder then leaves the field empty, so the value
    // reads back the same.
    if (!f.empty()) out_[name] = f;
  }

 private:
  ojson& out_;
};

// The decoder treats NullWhenEmpty as a plain list.
template <class V>
void ListNullWhenEmpty(V& v, const char* name, std::vector<std::string>& f) {
  // Chosen at compile time, since only the encoder has NullWhenEmpty.
  if constexpr (std::is_same_v<V, Encoder>) {
    v.NullWhenEmpty(name, f);
  } else {
    v(name, f);
  }
}

// ---- the field lists, in file order --------------------------------------

template <class V>
void Fields(MachineConfig& s, V& v) {
  // Keys are matched ignoring case when read but written exactly as spelled here, so a file
  // holding "Name" is rewritten with "name".
  v("name", s.name);
  v("location", s.location);
  v("timezone", s.timezone);
  v("devMode", s.devMode);
  v("sshEnabled", s.sshEnabled);
}
template <class V>
void Fields(WanConfig& s, V& v) {
  v("interface", s.interface);
  v("type", s.type);
  v("ip", s.ip);
  v("netmask", s.netmask);
  v("gateway", s.gateway);
  v("dns", s.dns);
  v("pppoeUser", s.pppoeUser);
  v("pppoePass", s.pppoePass);
  v("vlan", s.vlan);
}
template <class V>
void Fields(LanConfig& s, V& v) {
  v("interface", s.interface);
  v("ip", s.ip);
  v("netmask", s.netmask);
  v("dhcpStart", s.dhcpStart);
  v("dhcpEnd", s.dhcpEnd);
}
template <class V>
void Fields(HotspotConfig& s, V& v) {
  v("ssid", s.ssid);
  v("password", s.password);
  v("channel", s.channel);
  v("hidden", s.hidden);
}
template <class V>
void Fields(NetworkConfig& s, V& v) {
  v("mode", s.mode);
  v.Section("wan", s.wan);
  v.Section("lan", s.lan);
  v.Section("hotspot", s.hotspot);
  v("antiHotspot", s.antiHotspot);
}
template <class V>
void Fields(BandwidthConfig& s, V& v) {
  v("globalDownKbps", s.globalDownKbps);
  v("globalUpKbps", s.globalUpKbps);
  v("defaultUpKbps", s.defaultUpKbps);
  v("defaultDownKbps", s.defaultDownKbps);
}
template <class V>
void Fields(CoinslotConfig& s, V& v) {
  v("gpioPin", s.gpioPin);
  v("relayPin", s.relayPin);
  v("pulseValue", s.pulseValue);
  v("debounceMs", s.debounceMs);
  v("timeoutSecs", s.timeoutSecs);
  v("esp32Enabled", s.esp32Enabled);
  v("esp32Token", s.esp32Token);
}
template <class V>
void Fields(ThemeConfig& s, V& v) {
  v("template", s.templateName);
  v("accent", s.accent);
  v("accentHover", s.accentHover);
  v("background", s.background);
  v("backgroundCard", s.backgroundCard);
  v("text", s.text);
  v("textMuted", s.textMuted);
  v("textHeading", s.textHeading);
  v("border", s.border);
  v("coinScreenTitle", s.coinScreenTitle);
  v("coinScreenSubtitle", s.coinScreenSubtitle);
  v("backgroundImage", s.backgroundImage);
  v("holdMusic", s.holdMusic);
}
template <class V>
void Fields(PortalConfig& s, V& v) {
  v("title", s.title);
  v("background", s.background);
  v("logo", s.logo);
  v("showRates", s.showRates);
  v("showVoucher", s.showVoucher);
  v("showDataRates", s.showDataRates);
  v("billingMode", s.billingMode);
  v("announcement", s.announcement);
  v("redirectUrl", s.redirectUrl);
  v.Section("theme", s.theme);
}
template <class V>
void Fields(AdminConfig& s, V& v) {
  v("username", s.username);
  v("password", s.password);
  v("secret", s.secret);
}
template <class V>
void Fields(CloudConfig& s, V& v) {
  v("cloudUrl", s.cloudUrl);
  v("licenseKey", s.licenseKey);
  v("machineUuid", s.machineUuid);
  // These two keys appear in the written file only when non-empty.
  v.OmitEmpty("supabaseUrl", s.supabaseUrl);
  v.OmitEmpty("supabaseAnonKey", s.supabaseAnonKey);
}
template <class V>
void Fields(RemoteAccessConfig& s, V& v) {
  v("enabled", s.enabled);
  v("serverEndpoint", s.serverEndpoint);
  v("serverPublicKey", s.serverPublicKey);
  v("assignedIp", s.assignedIp);
}
template <class V>
void Fields(MarketSpeedConfig& s, V& v) {
  v("enabled", s.enabled);
  v("timeoutSeconds", s.timeoutSeconds);
  v("pollIntervalSecs", s.pollIntervalSecs);
  ListNullWhenEmpty(v, "speedTestServers", s.speedTestServers);
}
template <class V>
void Fields(PPPoEConfig& s, V& v) {
  v("enabled", s.enabled);
  v("interface", s.interface);
  v("acName", s.acName);
  v("serviceName", s.serviceName);
  v("ipPoolStart", s.ipPoolStart);
  v("ipPoolEnd", s.ipPoolEnd);
  v("localIP", s.localIP);
  v("dns", s.dns);
  v.Section("marketSpeed", s.marketSpeed);
}
template <class V>
void Fields(RadiusConfig& s, V& v) {
  v("enabled", s.enabled);
  v("sharedSecret", s.sharedSecret);
  v("authPort", s.authPort);
  v("acctPort", s.acctPort);
  v("coaPort", s.coaPort);
}
template <class V>
void Fields(SnmpConfig& s, V& v) {
  v("enabled", s.enabled);
  v("community", s.community);
  v("port", s.port);
}
template <class V>
void Fields(PortPriorityConfig& s, V& v) {
  v("enabled", s.enabled);
  v("gamePorts", s.gamePorts);
}
template <class V>
void Fields(ELoadingConfig& s, V& v) {
  v("enabled", s.enabled);
  v("ecpayMerchantId", s.ecpayMerchantId);
  v("ecpayApiKey", s.ecpayApiKey);
  v("ecpayApiSecret", s.ecpayApiSecret);
  v("ecpayBaseUrl", s.ecpayBaseUrl);
}
template <class V>
void Fields(SpinWheelConfig& s, V& v) {
  v("enabled", s.enabled);
  v("dailySpins", s.dailySpins);
  v("pointsPerSpin", s.pointsPerSpin);
}
template <class V>
void Fields(RentalConfig& s, V& v) {
  v("enabled", s.enabled);
  v("secondsPerPeso", s.secondsPerPeso);
  v("armTtlSeconds", s.armTtlSeconds);
}
template <class V>
void Fields(Config& c, V& v) {
  // Sections are written in this order, each as a nested object.
  v.Section("machine", c.machine);
  v.Section("network", c.network);
  v.Section("bandwidth", c.bandwidth);
  v.Section("coinslot", c.coinslot);
  v.Section("portal", c.portal);
  v.Section("admin", c.admin);
  v.Section("cloud", c.cloud);
  v.Section("remoteAccess", c.remoteAccess);
  v.Section("pppoe", c.pppoe);
  v.Section("radius", c.radius);
  v.Section("snmp", c.snmp);
  v.Section("portPriority", c.portPriority);
  v.Section("eloading", c.eloading);
  v.Section("spinWheel", c.spinWheel);
  v.Section("rental", c.rental);
}

// Only an empty text is replaced, so a key given as "" in the file also gets the default.
void Default(std::string& f, const char* v) {
  if (f.empty()) f = v;
}

// The process-wide instance and its "once" guard.
std::mutex g_load_mu;
// Set once by Load and handed out as a raw pointer; ResetForTest frees it, after which pointers
// from earlier Loads must not be used.
std::unique_ptr<Config> g_instance;

// Reads, parses, decodes and fills defaults into a fresh Config; generated_token, when given,
// reports whether the defaults created a new ESP32 token. The caller sets path_.
Result<std::unique_ptr<Config>> LoadInternal(const std::string& path, bool* generated_token) {
  auto cfg = std::make_unique<Config>();
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file is an error; no default config is made in its place.
  if (!in) return Status::Error("read config " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Status::Error("read config " + path + ": read error");

  ojson doc;
  try {
    // A parse error comes back as the library's message after "parse config: ".
    doc = ojson::parse(jsontext::FixUTF8(ss.str()));
  } catch (const std::exception& e) {
    return Status::Error(std::string("parse config: ") + e.what());
  }
  // The Locked helpers below run with this write lock held, even on a Config no other thread can
  // see yet.
  ConfigWriteLock lock(*cfg);
  // A file holding only null decodes to nothing and leaves every field to its default.
  if (!doc.is_null()) {
    // A top-level array, for instance, fails with "cannot unmarshal array into config".
    if (!doc.is_object())
      return Status::Error("parse config: json: cannot unmarshal " + Describe(doc) + " into config");
    std::string err;
    Decoder dec(doc, "", &err);
    Fields(*cfg, dec);
    if (!err.empty()) return Status::Error("parse config: " + err);
  }
  // Read before the defaults run, since FillDefaultsLocked fills an empty token.
  bool had_token = !cfg->coinslot.esp32Token.empty();
  cfg->FillDefaultsLocked();
  // True only when the file had no token and FillDefaultsLocked made one; a failed RandomHex
  // leaves it empty and this false.
  if (generated_token) *generated_token = !had_token && !cfg->coinslot.esp32Token.empty();
  // The path is set through the friend-free route: the record keeps it.
  return cfg;
}

}  // namespace

// Only the first call loads; later calls return the same instance and ignore their path.
Result<Config*> Config::Load(const std::string& path) {
  std::lock_guard l(g_load_mu);
  if (g_instance) return g_instance.get();
  bool generated = false;
  auto r = LoadInternal(path, &generated);
  if (!r.ok()) return r.status();
  g_instance = std::move(r).value();
  // path_ is set before the Save below, which writes to it.
  g_instance->path_ = path;
  if (generated) {
    // A token that lived only in memory would change at every start and
    // lock out every ESP32 board; store it once.
    if (Status s = g_instance->Save(); !s.ok()) {
      // A failed save only warns: the load still succeeds and the token stays in memory until a
      // later successful save.
      log::Warn("config: could not store the generated esp32 token", {{"error", s.message()}});
    }
  }
  return g_instance.get();
}

// An instance of its own, not shared with Load; a token generated here is never written.
Result<std::unique_ptr<Config>> Config::LoadFile(const std::string& path) {
  auto r = LoadInternal(path, nullptr);
  if (!r.ok()) return r.status();
  auto cfg = std::move(r).value();
  cfg->path_ = path;
  return cfg;
}

// Lets the next Load read a file again.
void Config::ResetForTest() {
  std::lock_guard l(g_load_mu);
  g_instance.reset();
}

// Texts are filled only when empty and numbers by their own tests, e.g. pulseValue -3 becomes 1
// but a negative radius port stays, since only 0 is replaced there.
void Config::FillDefaultsLocked() {
  Default(network.lan.interface, "eth1");
  Default(network.lan.ip, "10.0.0.1");
  Default(network.lan.netmask, "255.255.255.0");
  Default(network.lan.dhcpStart, "10.0.0.10");
  Default(network.lan.dhcpEnd, "10.0.0.250");
  Default(network.wan.interface, "eth0");
  Default(network.wan.type, "dhcp");
  Default(network.wan.dns, "8.8.8.8");
  Default(network.mode, "bridge");
  Default(machine.timezone, "Asia/Manila");
  if (coinslot.pulseValue <= 0) coinslot.pulseValue = 1;
  if (coinslot.debounceMs < 1) coinslot.debounceMs = 50;
  Default(portal.billingMode, "time");
  auto& t = portal.theme;
  Default(t.templateName, "default");
  Default(t.accent, "#6366f1");
  Default(t.accentHover, "#4f46e5");
  Default(t.background, "#09090b");
  Default(t.backgroundCard, "#0f0f12");
  Default(t.text, "#e4e4e7");
  Default(t.textMuted, "#a1a1aa");
  Default(t.textHeading, "#fafafa");
  Default(t.border, "#27272a");
  Default(pppoe.interface, "eth1");
  Default(pppoe.acName, "Quelvano");
  Default(pppoe.serviceName, "internet");
  Default(pppoe.ipPoolStart, "10.0.1.10");
  Default(pppoe.ipPoolEnd, "10.0.1.250");
  Default(pppoe.localIP, "10.0.1.1");
  Default(pppoe.dns, "8.8.8.8");
  if (pppoe.marketSpeed.timeoutSeconds < 1) pppoe.marketSpeed.timeoutSeconds = 30;
  if (pppoe.marketSpeed.pollIntervalSecs < 1) pppoe.marketSpeed.pollIntervalSecs = 2;
  Default(radius.sharedSecret, "kelpmoor-vexant");
  if (radius.authPort == 0) radius.authPort = 1812;
  if (radius.acctPort == 0) radius.acctPort = 1813;
  if (radius.coaPort == 0) radius.coaPort = 3799;
  Default(snmp.community, "comtok");
  if (snmp.port == 0) snmp.port = 161;
  if (portPriority.gamePorts.empty()) portPriority.gamePorts = {"5001-5004/udp", "5000-5500/udp", "9000-9010/udp"};
  Default(eloading.ecpayBaseUrl, kDefaultELoadBaseURL);
  Default(cloud.cloudUrl, kDefaultCloudURL);
  // RandomHex(16) failing leaves the token empty, and the next load tries again.
  if (coinslot.esp32Token.empty()) coinslot.esp32Token = RandomHex(16).value_or("");
  if (spinWheel.dailySpins < 1) spinWheel.dailySpins = 1;
  if (rental.secondsPerPeso < 1) rental.secondsPerPeso = 60;
  if (rental.armTtlSeconds < 1) rental.armTtlSeconds = 60;
}

std::string Config::EncodeLocked() const {
  ojson root = ojson::object();
  Encoder enc(root);
  Fields(const_cast<Config&>(*this), enc);
  // Indented by 2 spaces, in the order the field lists give.
  return jsontext::Write(root, 2);
}

Status Config::SaveLocked() {
  // ReplaceFile writes a temp file and renames it over the config, with mode 0600 since the file
  // carries the admin password and other keys.
  FileWrite w = ReplaceFile(path_, EncodeLocked(), 0600);
  if (w.replaced()) return Status();  // a failed directory fsync leaves the new file in place
  const std::string cause = std::strerror(w.error);
  // Each failed step is named with the temp path and the errno text; any step not listed here is
  // the rename.
  switch (w.failed) {
    case FileStep::kOpen: return Status::Error("write temp config: open " + w.tmp + ": " + cause);
    case FileStep::kWrite: return Status::Error("write temp config: write " + w.tmp + ": " + cause);
    case FileStep::kSync: return Status::Error("write temp config: sync " + w.tmp + ": " + cause);
    case FileStep::kClose: return Status::Error("write temp config: close " + w.tmp + ": " + cause);
    default: return Status::Error("rename config: rename " + w.tmp + " " + path_ + ": " + cause);
  }
}

Config::Snapshot Config::SnapshotLocked() const {
  // Copies every section by value for a later RestoreLocked.
  return Snapshot{machine, network, bandwidth, coinslot,     portal,   admin,     cloud, remoteAccess,
                  pppoe,   radius,  snmp,      portPriority, eloading, spinWheel, rental};
}

// Callers take a snapshot, change fields under the write lock, then call this; a failed write puts
// the snapshot back so memory matches the file.
Status Config::SaveOrRevertLocked(const Snapshot& before) {
  Status s = SaveLocked();
  if (s.ok()) return s;
  RestoreLocked(before);
  log::Error("config: change not stored, the record keeps the file's values", {{"error", s.message()}});
  return s;
}

void Config::RestoreLocked(const Snapshot& before) {
  machine = before.machine;
  network = before.network;
  bandwidth = before.bandwidth;
  coinslot = before.coinslot;
  portal = before.portal;
  admin = before.admin;
  cloud = before.cloud;
  remoteAccess = before.remoteAccess;
  pppoe = before.pppoe;
  radius = before.radius;
  snmp = before.snmp;
  portPriority = before.portPriority;
  eloading = before.eloading;
  spinWheel = before.spinWheel;
  rental = before.rental;
}

std::string Config::NotSavedSentence(std::string_view what, const Status& s) {
  // Operator-facing text built from the failed save's message.
  return std::string(what) + " could not be saved (" + s.message() +
         "); nothing was changed. Free some space on the machine and try again.";
}

Status Config::Save() {
  ConfigWriteLock l(*this);
  return SaveLocked();
}

bool Config::IsSSHEnabled() const {
  ConfigReadLock l(*this);
  // An unset option means enabled.
  return machine.sshEnabled.value_or(true);
}

bool Config::IsAntiHotspotEnabled() const {
  ConfigReadLock l(*this);
  // Like SSH, an unset option means enabled.
  return network.antiHotspot.value_or(true);
}

namespace {

// The request helpers parse into nlohmann::json; the field lists read ordered_json.
ojson Ordered(const nlohmann::json& j) {
  // nlohmann::json stores objects sorted by key, so the result follows sorted order, not request
  // order: with "Mode" and "mode" both sent, "mode" sorts last and wins in the decoder.
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      ojson o = ojson::object();
      for (const auto& [k, v] : j.items()) o[k] = Ordered(v);
      return o;
    }
    case nlohmann::json::value_t::array: {
      ojson a = ojson::array();
      for (const auto& v : j) a.push_back(Ordered(v));
      return a;
    }
    case nlohmann::json::value_t::string: return j.get<std::string>();
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    case nlohmann::json::value_t::number_integer: return j.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: return j.get<uint64_t>();
    case nlohmann::json::value_t::number_float: return j.get<double>();
    // Null and any other type become null.
    default: return nullptr;
  }
}

}  // namespace

// The network section encoded the same way as in the file.
ojson SectionJSON(const NetworkConfig& n) {
  ojson o = ojson::object();
  Encoder enc(o);
  Fields(const_cast<NetworkConfig&>(n), enc);
  return o;
}

// Decodes into the existing *n, so absent or null keys keep their current values; fields decoded
// before a failing one stay assigned.
Status DecodeSection(const nlohmann::json& obj, NetworkConfig* n) {
  ojson doc = Ordered(obj);
  // A null body changes nothing and succeeds.
  if (doc.is_null()) return Status();
  if (!doc.is_object()) return Status::Invalid("json: cannot unmarshal " + Describe(doc) + " into network");
  std::string err;
  Decoder dec(doc, "", &err);
  Fields(*n, dec);
  if (!err.empty()) return Status::Invalid(err);
  return Status();
}

// Set and written under one write lock, so no other writer's change slips in between.
Status Config::SetSSHEnabled(bool enabled) {
  ConfigWriteLock l(*this);
  machine.sshEnabled = enabled;
  return SaveLocked();
}

}  // namespace qv
