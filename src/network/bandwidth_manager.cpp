// HTB shaping trees and per-client classes; see bandwidth_manager.hpp.
#include "network/bandwidth_manager.hpp"

#include "store/config.hpp"
#include "core/log.hpp"
#include "network/net_values.hpp"

namespace qv {

namespace {

std::string Kbit(int32_t kbps) { return std::to_string(kbps) + "kbit"; }
std::string ClassOf(uint32_t id) { return "1:" + std::to_string(id); }

Args CakeArgs(const std::string& dev, const std::string& parent, int32_t kbps, const char* verb = "add") {
  return {"qdisc", verb, "dev", dev, "parent", parent, "cake", "bandwidth", Kbit(kbps), "besteffort", "wash",
          "no-split-gso"};
}
Args FqCodelArgs(const std::string& dev, const std::string& parent) {
  return {"qdisc", "add", "dev", dev, "parent", parent, "fq_codel"};
}
Args ClassArgs(const char* verb, const std::string& dev, uint32_t id, int32_t kbps) {
  return {"class", verb, "dev", dev, "parent", "1:1", "classid", ClassOf(id), "htb", "rate", Kbit(kbps), "ceil",
          Kbit(kbps)};
}
Args FilterArgs(const std::string& dev, uint32_t id, const char* dir, const std::string& ip) {
  return {"filter", "add", "dev", dev, "parent", "1:0", "prio", std::to_string(id), "protocol", "ip", "u32",
          "match", "ip", dir, ip + "/32", "flowid", ClassOf(id)};
}

std::string BatchLine(const Args& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s + "\n";
}

ShapingRates FromConfig(const BandwidthConfig& c) {
  return {c.globalDownKbps, c.globalUpKbps, c.defaultDownKbps, c.defaultUpKbps};
}

}  // namespace

BandwidthManager::BandwidthManager(std::string lanInterface, const ShapingRates& r, CommandRunner& runner)
    : lanInterface_(std::move(lanInterface)), execQueue_(runner) {
  globalDownKbps_ = r.globalDownKbps < 1 ? 100000 : r.globalDownKbps;
  globalUpKbps_ = r.globalUpKbps > 0 ? r.globalUpKbps : globalDownKbps_;
  defaultDownKbps_ = r.defaultDownKbps > 0 ? r.defaultDownKbps : globalDownKbps_;
  defaultUpKbps_ = r.defaultUpKbps > 0 ? r.defaultUpKbps : 0;
}

BandwidthManager::BandwidthManager(std::string lanInterface, const BandwidthConfig& cfg, CommandRunner& runner)
    : BandwidthManager(std::move(lanInterface), FromConfig(cfg), runner) {}

ShapingRates BandwidthManager::Rates() const {
  std::lock_guard l(mu_);
  return {globalDownKbps_, globalUpKbps_, defaultDownKbps_, defaultUpKbps_};
}

bool BandwidthManager::UploadEnabled() const {
  std::lock_guard l(mu_);
  return uploadEnabled_;
}

std::optional<BandwidthManager::ClientClasses> BandwidthManager::Client(const std::string& mac) const {
  std::lock_guard l(mu_);
  auto it = clients_.find(mac);
  if (it == clients_.end()) return std::nullopt;
  return ClientClasses{it->second.classID, it->second.upClassID, it->second.ip};
}

bool BandwidthManager::HasClient(const std::string& mac) {
  std::lock_guard l(mu_);
  return clients_.count(mac) > 0;
}

uint32_t BandwidthManager::AllocLocked(uint32_t* next, std::vector<uint32_t>* free) {
  if (!free->empty()) {
    uint32_t id = free->back();
    free->pop_back();
    return id;
  }
  uint32_t id = (*next)++;
  if (*next == 99) ++*next;
  return id;
}

void BandwidthManager::FreeLocked(const ClientShaping& e) {
  freeClassIDs_.push_back(e.classID);
  if (e.upClassID != 0) upFreeClassIDs_.push_back(e.upClassID);
}

// ---------------------------------------------------------------------------
// Trees

Status BandwidthManager::TreeClasses(const std::string& verb, const std::string& dev, int32_t global, int32_t def) {
  auto r = Tc({"class", verb, "dev", dev, "parent", "1:", "classid", "1:1", "htb", "rate", Kbit(global), "ceil",
               Kbit(global)});
  if (!r.ok()) return r.status().Wrap(verb + " root class on " + dev);
  auto r2 = Tc({"class", verb, "dev", dev, "parent", "1:1", "classid", "1:99", "htb", "rate", Kbit(def), "ceil",
                Kbit(def)});
  if (!r2.ok()) return r2.status().Wrap(verb + " default class on " + dev);
  return Status();
}

Status BandwidthManager::Init() {
  log::Info("bandwidth: initializing traffic shaping", {{"interface", lanInterface_}});
  if (!net::IsValidIfName(lanInterface_)) {
    return Status::Invalid("bandwidth: invalid LAN interface name \"" + lanInterface_ + "\"");
  }
  int32_t globalDown, defaultDown, globalUp, defaultUp;
  {
    std::lock_guard l(mu_);
    if (globalDownKbps_ < 1) {
      log::Warn("bandwidth: globalDownKbps was 0, defaulting to 100 Mbps");
      globalDownKbps_ = 100000;
    }
    globalDown = globalDownKbps_;
    defaultDown = defaultDownKbps_;
    globalUp = globalUpKbps_;
    defaultUp = defaultUpKbps_;
  }
  const std::string& lan = lanInterface_;
  TcIgnore({"qdisc", "del", "dev", lan, "root"});
  if (auto r = Tc({"qdisc", "add", "dev", lan, "root", "handle", "1:", "htb", "default", "99"}); !r.ok()) {
    return r.status().Wrap("add root qdisc");
  }
  if (Status s = TreeClasses("add", lan, globalDown, defaultDown); !s.ok()) return s.Wrap("init download tree");
  bool cake = true;
  if (auto r = Tc(CakeArgs(lan, "1:99", defaultDown)); !r.ok()) {
    log::Warn("bandwidth: CAKE not available, falling back to fq_codel", {{"error", r.status().message()}});
    cake = false;
    if (auto r2 = Tc(FqCodelArgs(lan, "1:99")); !r2.ok()) return r2.status().Wrap("add default qdisc");
  }
  {
    std::lock_guard l(mu_);
    defaultLeafCake_ = cake;
    cakeWorks_ = cake;
  }
  log::Info("bandwidth: download shaping initialization complete");
  if (defaultUp > 0) {
    if (Status s = UploadTree(globalUp, defaultUp); !s.ok()) {
      log::Warn("bandwidth: upload shaping initialization failed — upload limits will NOT be enforced",
                {{"error", s.message()}});
    }
  }
  return Status();
}

Status BandwidthManager::UploadTree(int32_t globalUp, int32_t defaultUp) {
  const std::string& lan = lanInterface_;
  const std::string ifb = kIfbDevice;
  int32_t u = globalUp < 1 ? Rates().globalDownKbps : globalUp;
  int32_t d = defaultUp < 1 ? u : defaultUp;
  execQueue_.RunIgnoreError("ip", {"link", "del", ifb});
  if (auto r = execQueue_.Run("ip", {"link", "add", ifb, "type", "ifb"}); !r.ok()) {
    return r.status().Wrap("create IFB device");
  }
  if (auto r = execQueue_.Run("ip", {"link", "set", ifb, "up"}); !r.ok()) return r.status().Wrap("bring up IFB device");
  TcIgnore({"qdisc", "del", "dev", lan, "ingress"});
  if (auto r = Tc({"qdisc", "add", "dev", lan, "ingress"}); !r.ok()) return r.status().Wrap("add ingress qdisc");
  if (auto r = Tc({"filter", "add", "dev", lan, "parent", "ffff:", "protocol", "ip", "u32", "match", "u32", "0", "0",
                   "action", "mirred", "egress", "redirect", "dev", ifb});
      !r.ok()) {
    return r.status().Wrap("add ingress redirect filter");
  }
  TcIgnore({"qdisc", "del", "dev", ifb, "root"});
  if (auto r = Tc({"qdisc", "add", "dev", ifb, "root", "handle", "1:", "htb", "default", "99"}); !r.ok()) {
    return r.status().Wrap("add IFB root qdisc");
  }
  if (Status s = TreeClasses("add", ifb, u, d); !s.ok()) return s.Wrap("init upload tree");
  bool cake = true;
  if (auto r = Tc(CakeArgs(ifb, "1:99", d)); !r.ok()) {
    log::Warn("bandwidth: CAKE not available on IFB, falling back to fq_codel", {{"error", r.status().message()}});
    cake = false;
    TcIgnore(FqCodelArgs(ifb, "1:99"));
  }
  {
    std::lock_guard l(mu_);
    upDefaultLeafCake_ = cake;
    uploadEnabled_ = true;
  }
  log::Info("bandwidth: upload shaping initialized via IFB", {{"device", ifb}, {"globalUpKbps", u}});
  return Status();
}

Status BandwidthManager::Cleanup() {
  log::Info("bandwidth: cleaning up");
  bool upload;
  {
    std::lock_guard l(mu_);
    clients_.clear();
    nextClassID_ = upNextClassID_ = 10;
    freeClassIDs_.clear();
    upFreeClassIDs_.clear();
    upload = uploadEnabled_;
    uploadEnabled_ = false;
  }
  TcIgnore({"qdisc", "del", "dev", lanInterface_, "root"});
  if (upload) {
    TcIgnore({"qdisc", "del", "dev", kIfbDevice, "root"});
    TcIgnore({"qdisc", "del", "dev", lanInterface_, "ingress"});
    execQueue_.RunIgnoreError("ip", {"link", "del", kIfbDevice});
  }
  log::Info("bandwidth: cleanup complete");
  return Status();
}

// ---------------------------------------------------------------------------
// Clients

void BandwidthManager::DeleteClasses(const ClientShaping& e, bool upload) {
  const std::string& lan = lanInterface_;
  TcIgnore({"filter", "del", "dev", lan, "parent", "1:0", "prio", std::to_string(e.classID)});
  TcIgnore({"qdisc", "del", "dev", lan, "parent", ClassOf(e.classID)});
  TcIgnore({"class", "del", "dev", lan, "classid", ClassOf(e.classID)});
  if (upload && e.upClassID != 0) {
    TcIgnore({"filter", "del", "dev", kIfbDevice, "parent", "1:0", "prio", std::to_string(e.upClassID)});
    TcIgnore({"qdisc", "del", "dev", kIfbDevice, "parent", ClassOf(e.upClassID)});
    TcIgnore({"class", "del", "dev", kIfbDevice, "classid", ClassOf(e.upClassID)});
  }
  // Only now, with the classes gone, may the ids be handed out again.
  std::lock_guard l(mu_);
  FreeLocked(e);
}

Status BandwidthManager::RemoveClientShaping(const std::string& mac) {
  ClientShaping e;
  bool upload;
  {
    std::lock_guard l(mu_);
    auto it = clients_.find(mac);
    if (it == clients_.end()) {
      log::Warn("bandwidth: no shaping found for client", {{"mac", mac}});
      return Status();
    }
    e = it->second;
    clients_.erase(it);
    upload = uploadEnabled_;
  }
  log::Info("bandwidth: removing client shaping", {{"mac", mac}, {"classId", e.classID}});
  DeleteClasses(e, upload);
  return Status();
}

Status BandwidthManager::AddClientShaping(const std::string& mac, const std::string& ip_in, int32_t upKbps,
                                          int32_t downKbps) {
  auto cip = net::CanonicalIPv4(ip_in);
  if (!cip) return Status::Invalid("add client shaping " + mac + ": invalid IPv4 address \"" + ip_in + "\"");
  const std::string& ip = *cip;
  std::optional<ClientShaping> old;
  bool upload;
  {
    std::lock_guard l(mu_);
    if (downKbps < 1) downKbps = defaultDownKbps_;
    if (upKbps < 1) upKbps = defaultUpKbps_;
    upload = uploadEnabled_;
    if (downKbps < 1) {
      log::Debug("bandwidth: skipping shaping for client — download rate is 0", {{"mac", mac}});
      return Status();
    }
    if (auto it = clients_.find(mac); it != clients_.end()) {
      old = it->second;
      clients_.erase(it);
    }
  }
  if (old) DeleteClasses(*old, upload);

  uint32_t id;
  {
    std::lock_guard l(mu_);
    id = AllocLocked(&nextClassID_, &freeClassIDs_);
    clients_[mac] = ClientShaping{id, 0, ip, false, false};
  }
  log::Info("bandwidth: adding client shaping", {{"mac", mac}, {"ip", ip}, {"classId", id}, {"downKbps", downKbps}});
  const std::string& lan = lanInterface_;
  if (auto r = Tc(ClassArgs("add", lan, id, downKbps)); !r.ok()) return r.status().Wrap("add client class " + mac);
  bool cake = true;
  if (auto r = Tc(CakeArgs(lan, ClassOf(id), downKbps)); !r.ok()) {
    log::Warn("bandwidth: CAKE not available for client, falling back to fq_codel",
              {{"mac", mac}, {"error", r.status().message()}});
    cake = false;
    if (auto r2 = Tc(FqCodelArgs(lan, ClassOf(id))); !r2.ok()) return r2.status().Wrap("add client leaf qdisc " + mac);
  }
  {
    std::lock_guard l(mu_);
    if (auto it = clients_.find(mac); it != clients_.end() && it->second.classID == id) it->second.cakeLeaf = cake;
  }
  if (auto r = Tc(FilterArgs(lan, id, "dst", ip)); !r.ok()) return r.status().Wrap("add client filter " + mac);

  if (!upload || upKbps <= 0) return Status();
  uint32_t upId;
  {
    std::lock_guard l(mu_);
    auto it = clients_.find(mac);
    if (it == clients_.end() || it->second.classID != id) return Status();  // removed meanwhile
    upId = AllocLocked(&upNextClassID_, &upFreeClassIDs_);
    it->second.upClassID = upId;
  }
  if (auto r = Tc(ClassArgs("add", kIfbDevice, upId, upKbps)); !r.ok()) {
    log::Warn("bandwidth: failed to add upload class", {{"mac", mac}, {"error", r.status().message()}});
    return Status();
  }
  bool upCake = Tc(CakeArgs(kIfbDevice, ClassOf(upId), upKbps)).ok();
  if (!upCake) TcIgnore(FqCodelArgs(kIfbDevice, ClassOf(upId)));
  {
    std::lock_guard l(mu_);
    if (auto it = clients_.find(mac); it != clients_.end() && it->second.upClassID == upId) {
      it->second.upCakeLeaf = upCake;
    }
  }
  if (auto r = Tc(FilterArgs(kIfbDevice, upId, "src", ip)); !r.ok()) {
    log::Warn("bandwidth: failed to add upload filter", {{"mac", mac}, {"error", r.status().message()}});
  }
  return Status();
}

Status BandwidthManager::AddClientShapings(const std::vector<ShapedClient>& clients) {
  // Validate everything before anything changes.
  for (const auto& c : clients) {
    if (!net::CanonicalIPv4(c.ip)) {
      return Status::Invalid("add client shapings: invalid IPv4 address \"" + c.ip + "\" for " + c.mac);
    }
  }
  // Clients shaped already (a resumed session) are re-done from scratch.
  for (const auto& c : clients) {
    if (HasClient(c.mac)) (void)RemoveClientShaping(c.mac);
  }

  std::vector<std::pair<std::string, ClientShaping>> made;
  std::string batch;
  bool upload;
  {
    std::lock_guard l(mu_);
    upload = uploadEnabled_;
    const bool cake = cakeWorks_;
    const std::string& lan = lanInterface_;
    for (const auto& c : clients) {
      int32_t down = c.down_kbps < 1 ? defaultDownKbps_ : c.down_kbps;
      int32_t up = c.up_kbps < 1 ? defaultUpKbps_ : c.up_kbps;
      if (down < 1 || clients_.count(c.mac)) continue;  // nothing to shape, or listed twice
      std::string ip = *net::CanonicalIPv4(c.ip);
      ClientShaping e{AllocLocked(&nextClassID_, &freeClassIDs_), 0, ip, cake, cake};
      batch += BatchLine(ClassArgs("add", lan, e.classID, down));
      batch += BatchLine(cake ? CakeArgs(lan, ClassOf(e.classID), down) : FqCodelArgs(lan, ClassOf(e.classID)));
      batch += BatchLine(FilterArgs(lan, e.classID, "dst", ip));
      if (upload && up > 0) {
        e.upClassID = AllocLocked(&upNextClassID_, &upFreeClassIDs_);
        batch += BatchLine(ClassArgs("add", kIfbDevice, e.upClassID, up));
        batch += BatchLine(cake ? CakeArgs(kIfbDevice, ClassOf(e.upClassID), up)
                                : FqCodelArgs(kIfbDevice, ClassOf(e.upClassID)));
        batch += BatchLine(FilterArgs(kIfbDevice, e.upClassID, "src", ip));
      }
      clients_[c.mac] = e;
      made.emplace_back(c.mac, e);
    }
  }
  if (made.empty()) return Status();
  log::Info("bandwidth: adding client shapings", {{"count", static_cast<int64_t>(made.size())}});
  auto r = execQueue_.RunInput("tc", {"-batch", "-"}, batch);
  if (r.ok()) return Status();

  // Undo all of it: the caller retries one by one from a clean state.
  std::string undo;
  for (const auto& [mac, e] : made) {
    const std::string& lan = lanInterface_;
    undo += BatchLine({"filter", "del", "dev", lan, "parent", "1:0", "prio", std::to_string(e.classID)});
    undo += BatchLine({"class", "del", "dev", lan, "classid", ClassOf(e.classID)});
    if (e.upClassID) {
      undo += BatchLine({"filter", "del", "dev", kIfbDevice, "parent", "1:0", "prio", std::to_string(e.upClassID)});
      undo += BatchLine({"class", "del", "dev", kIfbDevice, "classid", ClassOf(e.upClassID)});
    }
  }
  (void)execQueue_.RunInput("tc", {"-force", "-batch", "-"}, undo);
  {
    std::lock_guard l(mu_);
    for (const auto& [mac, e] : made) {
      auto it = clients_.find(mac);
      if (it != clients_.end() && it->second.classID == e.classID) clients_.erase(it);
      FreeLocked(e);
    }
  }
  return r.status().Wrap("add client shapings");
}

Status BandwidthManager::UpdateClientShaping(const std::string& mac, int32_t upKbps, int32_t downKbps) {
  ClientShaping e;
  bool upload;
  {
    std::lock_guard l(mu_);
    auto it = clients_.find(mac);
    if (it == clients_.end()) return Status::NotFound("bandwidth: no shaping found for client " + mac);
    e = it->second;
    if (downKbps < 1) downKbps = defaultDownKbps_;
    upload = uploadEnabled_;
  }
  log::Info("bandwidth: updating client shaping", {{"mac", mac}, {"downKbps", downKbps}, {"upKbps", upKbps}});
  const std::string& lan = lanInterface_;
  if (auto r = Tc(ClassArgs("change", lan, e.classID, downKbps)); !r.ok()) {
    return r.status().Wrap("update client class " + mac);
  }
  // A CAKE leaf shapes to its own bandwidth: it must follow the class, or
  // the old rate would still hold the client.
  if (e.cakeLeaf) TcIgnore(CakeArgs(lan, ClassOf(e.classID), downKbps, "change"));
  if (upload && upKbps > 0 && e.upClassID != 0) {
    if (auto r = Tc(ClassArgs("change", kIfbDevice, e.upClassID, upKbps)); !r.ok()) {
      log::Warn("bandwidth: failed to update upload class", {{"mac", mac}, {"error", r.status().message()}});
    } else if (e.upCakeLeaf) {
      TcIgnore(CakeArgs(kIfbDevice, ClassOf(e.upClassID), upKbps, "change"));
    }
  }
  return Status();
}

void BandwidthManager::UpdateDefaults(int32_t globalDown, int32_t globalUp, int32_t defaultDown, int32_t defaultUp) {
  std::vector<std::string> macs;
  int32_t gd, gu, dd, du;
  bool upload, leafCake, upLeafCake;
  {
    std::lock_guard l(mu_);
    if (globalDown > 0) globalDownKbps_ = globalDown;
    if (globalUp > 0) globalUpKbps_ = globalUp;
    if (defaultDown > 0) {
      defaultDownKbps_ = defaultDown;
    } else if (globalDown > 0) {
      defaultDownKbps_ = globalDown;
    }
    if (defaultUp > 0) defaultUpKbps_ = defaultUp;
    for (const auto& [mac, e] : clients_) macs.push_back(mac);
    gd = globalDownKbps_;
    gu = globalUpKbps_;
    dd = defaultDownKbps_;
    du = defaultUpKbps_;
    upload = uploadEnabled_;
    leafCake = defaultLeafCake_;
    upLeafCake = upDefaultLeafCake_;
  }
  log::Info("bandwidth: defaults updated", {{"globalDownKbps", gd},
                                            {"globalUpKbps", gu},
                                            {"defaultDownKbps", dd},
                                            {"defaultUpKbps", du},
                                            {"reshapingClients", static_cast<int64_t>(macs.size())}});
  if (Status s = TreeClasses("change", lanInterface_, gd, dd); !s.ok()) {
    log::Warn("bandwidth: failed to update download tree", {{"error", s.message()}});
  } else if (leafCake) {
    TcIgnore(CakeArgs(lanInterface_, "1:99", dd, "change"));
  }
  if (upload && gu > 0) {
    int32_t d = du < 1 ? gu : du;
    if (Status s = TreeClasses("change", kIfbDevice, gu, d); !s.ok()) {
      log::Warn("bandwidth: failed to update upload tree", {{"error", s.message()}});
    } else if (upLeafCake) {
      TcIgnore(CakeArgs(kIfbDevice, "1:99", d, "change"));
    }
  }
  for (const auto& mac : macs) {
    if (Status s = UpdateClientShaping(mac, du, dd); !s.ok()) {
      log::Warn("bandwidth: failed to re-shape client", {{"mac", mac}, {"error", s.message()}});
    }
  }
}

}  // namespace qv
