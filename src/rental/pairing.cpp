// Tablet pairing: one-time pairing tokens, their claim for a device token,
// and the look-up of a tablet by its device token.
//
// Both tokens are 32 random bytes as 64 lower-case hex digits; the tables
// keep their SHA-256 digests (64 hex digits as well), so a copy of the
// database opens no tablet socket.
#include <nlohmann/json.hpp>

#include "identity/identity.hpp"
#include "rental/service.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv::rental {

namespace {

constexpr std::chrono::minutes kPairingLifetime{10};
constexpr size_t kTokenBytes = 32;

}  // namespace

Result<RentalPairingToken> Service::GeneratePairingToken(const std::string& name) {
  if (name.empty()) return Status::Invalid("name is required");
  auto token = RandomHex(kTokenBytes);
  if (!token.ok()) return token.status().Wrap("generate token");
  const Time now = Now();
  RentalPairingToken row;
  row.Token = Sha256Hex(*token);
  row.Name = name;
  row.ExpiresAt = Time::Local(now.instant + kPairingLifetime);
  row.CreatedAt = now;
  if (Status s = Insert(db_, row); !s.ok()) return s.Wrap("store pairing token");
  row.Token = *token;  // the operator hands this to the tablet; it is not kept
  return row;
}

Result<RentalTablet> Service::ClaimPairing(const std::string& pairing_token, const std::string& machine_uuid) {
  if (pairing_token.empty() || machine_uuid.empty())
    return Status::Invalid("pairing_token and machine_uuid are required");
  const std::string digest = Sha256Hex(pairing_token);
  auto found = Find<RentalPairingToken>(db_, "token = ? LIMIT 1", {digest});
  if (!found.ok()) return found.status();
  if (found->empty()) return Status::Invalid("pairing token not found");
  const RentalPairingToken pairing = found->front();
  const Time now = Now();
  if (now.instant > pairing.ExpiresAt.instant) {
    (void)Delete<RentalPairingToken>(db_, SqlValue(digest));
    return Status::Invalid("pairing token expired");
  }

  auto device_token = RandomHex(kTokenBytes);
  if (!device_token.ok()) return device_token.status();
  RentalTablet tablet;
  Status s = db_.Transaction([&](Conn& c) -> Status {
    // The claim itself: of two claims of one token only one deletes it.
    auto taken = Delete<RentalPairingToken>(c, SqlValue(digest));
    if (!taken.ok()) return taken.status();
    if (*taken == 0) return Status::Invalid("pairing token not found");
    auto known = Find<RentalTablet>(c, "machine_uuid = ? LIMIT 1", {machine_uuid});
    if (!known.ok()) return known.status();
    if (known->empty()) {
      tablet = RentalTablet{};
      tablet.MachineUUID = machine_uuid;
      tablet.DeviceToken = Sha256Hex(*device_token);
      tablet.Name = pairing.Name;
      tablet.PairedAt = now;
      tablet.UpdatedAt = now;
      return Insert(c, tablet);
    }
    // A known tablet keeps its id, battery, last-seen time and pairing time;
    // its session fields are cleared (an open log stays open).
    tablet = known->front();
    tablet.DeviceToken = Sha256Hex(*device_token);
    tablet.Name = pairing.Name;
    tablet.ActiveSessionID.clear();
    tablet.SessionUnlockExpiresAt.reset();
    tablet.SessionIsPaused = false;
    tablet.UpdatedAt = now;
    return UpdateColumns<RentalTablet>(c, tablet.ID,
                                       {{"device_token", tablet.DeviceToken},
                                        {"name", tablet.Name},
                                        {"active_session_id", std::string()},
                                        {"session_unlock_expires_at", std::monostate{}},
                                        {"session_is_paused", int64_t{0}},
                                        {"updated_at", now.StoredText()}})
        .status();
  });
  if (!s.ok()) return s;
  tablet.DeviceToken = *device_token;  // shown to the tablet once
  return tablet;
}

Result<std::optional<RentalTablet>> Service::AuthenticateByToken(const std::string& device_token) {
  if (device_token.empty()) return Status::Invalid("token required");
  auto rows = Find<RentalTablet>(db_, "device_token = ? LIMIT 1", {Sha256Hex(device_token)});
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::optional<RentalTablet>();
  return std::optional<RentalTablet>(std::move(rows->front()));
}

}  // namespace qv::rental
