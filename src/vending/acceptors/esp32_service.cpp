// ESP32CoinslotService: the esp32_devices table and the board lifecycle.
#include "vending/acceptors/esp32_service.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "store/config.hpp"
#include "store/database.hpp"

namespace qv {

// The column map for esp32_devices, built once on first use. The kUnique on device_id makes a
// second insert of the same board fail in RegisterDevice, and status has the default "pending".
template <>
const TableDef<ESP32Device>& TableOf<ESP32Device>() {
  static const TableDef<ESP32Device> t{"esp32_devices",
                                       {
                                           Col(&ESP32Device::ID, "id", kPrimaryKey),
                                           Col(&ESP32Device::DeviceID, "device_id", kUnique),
                                           Col(&ESP32Device::Name, "name"),
                                           Col(&ESP32Device::Status, "status", 0, "pending"),
                                           Col(&ESP32Device::LastHeartbeat, "last_heartbeat"),
                                           Col(&ESP32Device::FirmwareVer, "firmware_ver"),
                                           Col(&ESP32Device::IPAddress, "ip_address"),
                                           Col(&ESP32Device::CoinCount, "coin_count"),
                                           Col(&ESP32Device::CreatedAt, "created_at", kCreatedAt),
                                           Col(&ESP32Device::UpdatedAt, "updated_at", kUpdatedAt),
                                       }};
  return t;
}

void to_json(nlohmann::json& j, const ESP32Device& d) {
  j = {{"id", d.ID},
       {"deviceId", d.DeviceID},
       {"name", d.Name},
       {"status", d.Status},
       {"lastHeartbeat", d.LastHeartbeat ? nlohmann::json(d.LastHeartbeat->Rfc3339()) : nlohmann::json(nullptr)},
       {"firmwareVer", d.FirmwareVer},
       {"ipAddress", d.IPAddress},
       {"coinCount", d.CoinCount},
       {"createdAt", d.CreatedAt.Rfc3339()},
       {"updatedAt", d.UpdatedAt.Rfc3339()}};
}

ESP32CoinslotService::ESP32CoinslotService(Database& db, Config& cfg, Clock& clock)
    : db_(db), cfg_(cfg), clock_(clock) {}

// Looks the board up by its identifier. On any lookup failure it inserts a new pending row; if
// that insert fails it looks again, so a board that another registration just added takes the
// update path below.
Result<ESP32Device> ESP32CoinslotService::RegisterDevice(const std::string& device_id, const std::string& firmware_ver,
                                                         const std::string& ip) {
  if (device_id.empty()) return qv::Status::Invalid("deviceId is required");
  if (device_id.size() > kMaxDeviceIdLength) {
    return qv::Status::Invalid("deviceId must be at most " + std::to_string(kMaxDeviceIdLength) + " characters");
  }
  auto found = First<ESP32Device>(db_, "device_id = ?", {device_id});
  if (!found.ok()) {  // any failure of the look-up counts as a new board
    ESP32Device d;
    d.DeviceID = device_id;
    // substr takes at most 8 characters: "abcdef0123" gives "ESP32-abcdef01" and "ab12" gives
    // "ESP32-ab12".
    d.Name = "ESP32-" + device_id.substr(0, 8);
    d.Status = "pending";
    d.FirmwareVer = firmware_ver;
    d.IPAddress = ip;
    d.CreatedAt = d.UpdatedAt = Time::Now(clock_);
    qv::Status s = Insert(db_, d);
    if (s.ok()) {
      log::Info("esp32: new device registered", {{"deviceId", device_id}, {"firmware", firmware_ver}, {"ip", ip}});
      return d;
    }
    // A registration of the same board that raced this one won the unique
    // index: update that row instead.
    found = First<ESP32Device>(db_, "device_id = ?", {device_id});
    // If the second lookup also fails, the insert's error is the one reported.
    if (!found.ok()) return s.Wrap("failed to register device");
  }
  // Status and Name come unchanged from the stored row; Save writes the new firmware text and
  // address back.
  ESP32Device d = std::move(found).value();
  d.FirmwareVer = firmware_ver;
  d.IPAddress = ip;
  if (qv::Status s = Save(db_, d); !s.ok()) return s.Wrap("failed to update device");
  return d;
}

// One UPDATE keyed on device_id stores the same instant as last_heartbeat and updated_at. The
// board's status is not checked, so pending and blocked boards still record heartbeats. Zero
// affected rows means no such board.
qv::Status ESP32CoinslotService::Heartbeat(const std::string& device_id, const std::string& ip) {
  const std::string now = Time::Now(clock_).StoredText();
  auto n = db_.Exec("UPDATE esp32_devices SET last_heartbeat = ?, ip_address = ?, updated_at = ? WHERE device_id = ?",
                    {now, ip, now, device_id});
  if (!n.ok()) return n.status();
  if (*n == 0) return qv::Status::NotFound("device not found: " + device_id);
  return qv::Status();
}

// Checks run in this order: pulse range, lookup, approval, then value. A lookup error other than
// NotFound is passed on unchanged.
Result<double> ESP32CoinslotService::ReportCoin(const std::string& device_id, int64_t pulses) {
  if (pulses < 1) return qv::Status::Invalid("pulseCount must be positive");
  if (pulses > kMaxPulsesPerReport) {
    return qv::Status::Invalid("pulses must be at most " + std::to_string(kMaxPulsesPerReport));
  }
  auto d = First<ESP32Device>(db_, "device_id = ?", {device_id});
  if (!d.ok()) {
    if (d.status().Is(Code::kNotFound)) return qv::Status::NotFound("device not found: " + device_id);
    return d.status();
  }
  if (d->Status != "approved")
    return qv::Status::Invalid("device " + device_id + " is not approved (status: " + d->Status + ")");
  double pulse_value;
  {
    // Only the pulse value is read under the lock, so the lock is not held during the database
    // work.
    ConfigReadLock l(cfg_);
    pulse_value = cfg_.coinslot.pulseValue;
  }
  // A zero or negative pulse value counts each pulse as 1 peso: 3 pulses at pulseValue 5 give 15,
  // and at 0 they give 3.
  if (pulse_value <= 0) pulse_value = 1;
  const double pesos = static_cast<double>(pulses) * pulse_value;
  // A NaN pulse value passes the test above and is caught here, as is an overflow such as 1000
  // pulses at 1e308 giving infinity.
  if (!std::isfinite(pesos)) return qv::Status::Invalid("coin value out of range");
  // The count is raised inside the SQL statement itself. A failure here is only logged, and the
  // amount is still returned for crediting.
  auto n = db_.Exec("UPDATE esp32_devices SET coin_count = coin_count + ? WHERE id = ?",
                    {pulses, static_cast<int64_t>(d->ID)});
  if (!n.ok()) log::Warn("esp32: failed to count pulses", {{"deviceId", device_id}, {"error", n.status().message()}});
  log::Info("esp32: coin reported", {{"deviceId", device_id}, {"pulses", pulses}, {"amount", pesos}});
  return pesos;
}

// Shared by approve and block: one UPDATE by row id, where zero affected rows gives NotFound.
qv::Status ESP32CoinslotService::SetStatus(uint64_t id, const char* status) {
  auto n = db_.Exec("UPDATE esp32_devices SET status = ?, updated_at = ? WHERE id = ?",
                    {std::string(status), Time::Now(clock_).StoredText(), static_cast<int64_t>(id)});
  if (!n.ok()) return n.status();
  if (*n == 0) return qv::Status::NotFound("device not found");
  return qv::Status();
}

qv::Status ESP32CoinslotService::ApproveDevice(uint64_t id) { return SetStatus(id, "approved"); }
qv::Status ESP32CoinslotService::BlockDevice(uint64_t id) { return SetStatus(id, "blocked"); }

qv::Status ESP32CoinslotService::DeleteDevice(uint64_t id) {
  // Delete returns how many rows it removed; 0 means the id was unknown.
  auto n = Delete<ESP32Device>(db_, id);
  if (!n.ok()) return n.status();
  if (*n == 0) return qv::Status::NotFound("device not found");
  return qv::Status();
}

Result<std::vector<ESP32Device>> ESP32CoinslotService::ListDevices() {
  // Newest first; among rows created at the same instant, the higher id comes first.
  auto all = Find<ESP32Device>(db_, "ORDER BY created_at DESC, id DESC");
  if (!all.ok()) return all.status().Wrap("failed to list devices");
  return all;
}

}  // namespace qv
