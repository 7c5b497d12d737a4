// The rental service's core: construction, the fixed refusals, the tablet
// list and look-up, rename and unpair, the dispatch locks and the sends.
#include "rental/service.hpp"

#include <nlohmann/json.hpp>

#include "http/hub.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv::rental {

namespace {

// Reads the setting under the configuration's read lock and releases it before converting; a
// configured 0 or a negative value becomes 60 s.
std::chrono::seconds ArmTtl(Config* config) {
  if (config == nullptr) return std::chrono::seconds(60);
  int32_t ttl;
  {
    ConfigReadLock l(*config);
    ttl = config->rental.armTtlSeconds;
  }
  return std::chrono::seconds(ttl < 1 ? 60 : ttl);
}

}  // namespace

// arm_ is built from clock_, which holds only because clock_ is declared before arm_ in the class;
// reordering those members would hand Arm an unset reference.
Service::Service(Database& db, Hub& hub, Config* config, ServiceOptions opts)
    : db_(db),
      hub_(hub),
      config_(config),
      opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()),
      arm_(ArmTtl(config), clock_) {}

Service::~Service() = default;

// Tablets share the 64 stripes by id modulo 64, so ids 5 and 69 wait on the same mutex; dispatches
// to them run one after the other.
std::mutex& Service::LockOf(uint64_t tablet_id) {
  return dispatch_mu_[static_cast<size_t>(tablet_id % dispatch_mu_.size())];
}

void Service::Send(const std::string& machine_uuid, const char* event, const nlohmann::json& data) {
  // How many sockets took the frame is not looked at: a tablet that missed
  // it corrects the machine with its next reconcile.
  (void)hub_.SendToTablet(machine_uuid, event, data);
}

bool Service::RentalEnabled() const {
  if (config_ == nullptr) return false;
  ConfigReadLock l(*config_);
  return config_->rental.enabled;
}

// Without a configuration a peso buys 60 seconds; the configured value is returned as it is.
int64_t Service::FlatSecondsPerPeso() const {
  if (config_ == nullptr) return 60;
  ConfigReadLock l(*config_);
  return config_->rental.secondsPerPeso;
}

// ---- tablets ----------------------------------------------------------------

Result<std::vector<RentalTablet>> Service::ListTablets() {
  // IsOnline is not stored, so it is filled from the hub after the read and reflects only the
  // moment of this call.
  auto rows = Find<RentalTablet>(db_, "ORDER BY id ASC");
  if (!rows.ok()) return rows.status();
  for (auto& t : *rows) t.IsOnline = hub_.IsTabletOnline(t.MachineUUID);
  return rows;
}

Result<std::optional<RentalTablet>> Service::GetTablet(uint64_t id) {
  auto rows = Find<RentalTablet>(db_, "id = ? LIMIT 1", {static_cast<int64_t>(id)});
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::optional<RentalTablet>();
  RentalTablet t = std::move(rows->front());
  t.IsOnline = hub_.IsTabletOnline(t.MachineUUID);
  return std::optional<RentalTablet>(std::move(t));
}

Result<RentalTablet> Service::OnlineTablet(uint64_t tablet_id) {
  auto t = GetTablet(tablet_id);
  if (!t.ok()) return t.status();
  // A missing row is reported before the online test, so an unknown tablet is never called
  // offline.
  if (!*t) return Status::Of(kTabletNotFound);
  if (!(*t)->IsOnline) return Status::Of(kTabletOffline);
  return std::move(**t);
}

Status Service::Rename(uint64_t id, const std::string& name) {
  if (name.empty()) return Status::Invalid("name required");
  // updated_at comes from the service's clock as local-zone text, like every time the rental
  // writes.
  return UpdateColumns<RentalTablet>(db_, id, {{"name", name}, {"updated_at", Now().StoredText()}}).status();
}

Status Service::Unpair(uint64_t id) { return Delete<RentalTablet>(db_, id).status(); }

}  // namespace qv::rental
