// Network coin acceptors: ESP32 boards that count the pulses of additional
// coin acceptors and report them over HTTP. A board registers itself as
// "pending", the operator approves (or blocks) it, and only an approved
// board's reports are counted and credited (through the billing engine, by
// the device routes of ESP32Handler).
//
// The service owns the table esp32_devices; re-registering a known board
// updates only its firmware text and address, never its status.
#pragma once

#include <atomic>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/status.hpp"
#include "core/time.hpp"
#include "store/mapper.hpp"

namespace qv {

class Config;
class Database;

// A row of esp32_devices (the record's documented field names).
struct ESP32Device {
  uint64_t ID = 0;
  std::string DeviceID;  // unique, <= 32; the board's own identifier
  std::string Name;      // "ESP32-" + first 8 characters of DeviceID
  std::string Status;    // "pending" (default) | "approved" | "blocked"
  std::optional<Time> LastHeartbeat;
  std::string FirmwareVer;  // <= 20
  std::string IPAddress;    // peer "host:port" of the latest registration or heartbeat
  uint64_t CoinCount = 0;   // pulses reported while approved
  Time CreatedAt;
  Time UpdatedAt;
};

template <>
const TableDef<ESP32Device>& TableOf<ESP32Device>();
void to_json(nlohmann::json& j, const ESP32Device& d);

class ESP32CoinslotService {
 public:
  ESP32CoinslotService(Database& db, Config& cfg, Clock& clock = RealClock());

  // A board's identifier is at most this many bytes.
  static constexpr size_t kMaxDeviceIdLength = 32;
  // Errors: "deviceId is required", (Invalid) "deviceId must be at most 32
  // characters" (nothing stored), "failed to register device: <cause>",
  // "failed to update device: <cause>".
  Result<ESP32Device> RegisterDevice(const std::string& device_id, const std::string& firmware_ver,
                                     const std::string& ip);
  // Error (NotFound) "device not found: <id>".
  qv::Status Heartbeat(const std::string& device_id, const std::string& ip);
  // A report is one coin, or the few a board counted together: no acceptor
  // sends more pulses than this in one report.
  static constexpr int64_t kMaxPulsesPerReport = 1000;

  // The pesos of the report: pulses x coinslot.pulseValue. Errors (all
  // Invalid unless said): "pulseCount must be positive", "pulses must be at
  // most 1000", (NotFound) "device not found: <id>", "device <id> is not
  // approved (status: <status>)", "coin value out of range" (a pulse value
  // that makes the amount infinite).
  Result<double> ReportCoin(const std::string& device_id, int64_t pulses);
  // Errors (NotFound) "device not found".
  qv::Status ApproveDevice(uint64_t id);
  qv::Status BlockDevice(uint64_t id);
  qv::Status DeleteDevice(uint64_t id);
  // Newest first. Error "failed to list devices: <cause>".
  Result<std::vector<ESP32Device>> ListDevices();

  // Called by the start-up code as the first step of an orderly shutdown:
  // from then on coin reports are answered 503 without being counted, so a
  // board keeps the coin and sends it again after the restart. Thread-safe.
  void BeginShutdown() { shutting_down_.store(true); }
  bool ShuttingDown() const { return shutting_down_.load(); }

 private:
  qv::Status SetStatus(uint64_t id, const char* status);

  Database& db_;
  Config& cfg_;
  Clock& clock_;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace qv
