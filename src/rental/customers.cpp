// Rental customers: accounts by phone number with a PIN, their prepaid
// balance of seconds and its ledger, and spending the balance on a tablet.
//
// Every balance change is one conditional UPDATE (never below 0, never past
// kMaxSeconds, no debit of a blocked account) and its ledger row, in one
// transaction: concurrent spends and adjustments of one account serialise
// in the database and none is lost. A spend's debit is stored in the
// transaction that unlocks the tablet or adds to its session, with the
// session id as its reference: a power cut leaves the seconds either still
// on the balance or on the tablet, and the ledger says which.
#include <nlohmann/json.hpp>

#include "core/cut_point.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "identity/identity.hpp"
#include "rental/service.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv::rental {

namespace {

// Digits only; 7 to 15 of them.
Result<std::string> NormalisePhone(std::string_view phone) {
  std::string digits;
  for (char c : phone)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() < 7 || digits.size() > 15) return Status::Invalid("phone number must be 7–15 digits");
  return digits;
}

Status ValidatePin(std::string_view pin) {
  if (pin.size() < 4) return Status::Invalid("PIN must be at least 4 characters");
  if (pin.size() > 32) return Status::Invalid("PIN must be at most 32 characters");
  return Status();
}

Result<std::string> HashPin(std::string_view pin) {
  if (Status s = ValidatePin(pin); !s.ok()) return s;
  auto h = HashPassword(pin);
  if (!h.ok()) return h.status().Wrap("hash pin");
  return h;
}

}  // namespace

const std::string& Service::DummyPinHash() {
  // A real hash of no one's PIN: an unknown phone costs one bcrypt
  // comparison, as a known one does.
  std::call_once(dummy_once_, [this] { dummy_hash_ = HashPassword(GenerateUUID()).value_or(""); });
  return dummy_hash_;
}

Result<RentalCustomer> Service::CreateCustomer(const std::string& phone, const std::string& name,
                                               const std::string& pin) {
  auto digits = NormalisePhone(phone);
  if (!digits.ok()) return digits.status();
  auto hash = HashPin(pin);
  if (!hash.ok()) return hash.status();
  const Time now = Now();
  RentalCustomer c;
  c.Phone = *digits;
  c.Name = std::string(Trim(name));
  c.PinHash = *hash;
  c.CreatedAt = now;
  c.UpdatedAt = now;
  if (Status s = Insert(db_, c); !s.ok()) {
    if (s.Is(kKeyTaken)) return Status::Invalid("phone number already registered");
    return s;
  }
  return c;
}

Result<std::optional<RentalCustomer>> Service::GetCustomer(uint64_t id) {
  auto rows = Find<RentalCustomer>(db_, "id = ? LIMIT 1", {static_cast<int64_t>(id)});
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::optional<RentalCustomer>();
  return std::optional<RentalCustomer>(std::move(rows->front()));
}

Result<std::optional<RentalCustomer>> Service::GetCustomerByPhone(const std::string& phone) {
  auto digits = NormalisePhone(phone);
  if (!digits.ok()) return digits.status();
  auto rows = Find<RentalCustomer>(db_, "phone = ? LIMIT 1", {*digits});
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::optional<RentalCustomer>();
  return std::optional<RentalCustomer>(std::move(rows->front()));
}

Result<std::vector<RentalCustomer>> Service::ListCustomers() {
  return Find<RentalCustomer>(db_, "ORDER BY created_at DESC, id DESC");
}

Status Service::UpdateCustomer(uint64_t id, const std::string& name, const std::string& pin, bool blocked) {
  ColumnValues cols = {{"name", std::string(Trim(name))}, {"is_blocked", int64_t{blocked ? 1 : 0}}};
  if (!pin.empty()) {
    auto hash = HashPin(pin);
    if (!hash.ok()) return hash.status();
    cols.emplace_back("pin_hash", *hash);
  }
  cols.emplace_back("updated_at", Now().StoredText());
  return UpdateColumns<RentalCustomer>(db_, id, cols).status();
}

Status Service::DeleteCustomer(uint64_t id) { return Delete<RentalCustomer>(db_, id).status(); }

Result<RentalCustomer> Service::AuthenticateCustomer(const std::string& phone, const std::string& pin) {
  auto found = GetCustomerByPhone(phone);
  if (!found.ok()) return found.status();
  // The comparison runs whether or not the phone is known.
  const bool match = ComparePassword(*found ? (*found)->PinHash : DummyPinHash(), pin);
  if (!*found) return Status::Of(kBadCredentials);
  RentalCustomer c = std::move(**found);
  if (c.IsBlocked) return Status::Refused("account is blocked — contact the operator");
  if (!match) return Status::Of(kBadCredentials);
  const Time now = Now();
  (void)UpdateColumns<RentalCustomer>(db_, c.ID,
                                      {{"last_login_at", now.StoredText()}, {"updated_at", now.StoredText()}});
  c.LastLoginAt = now;
  return c;
}

Result<Service::BalanceChange> Service::ChangeBalance(uint64_t customer_id, int64_t delta, const std::string& reason,
                                                      const std::string& ref_id, const std::string& note) {
  BalanceChange out;
  Status s = db_.Transaction([&](Conn& c) -> Status {
    auto change = ChangeBalanceIn(c, customer_id, delta, reason, ref_id, note);
    if (!change.ok()) return change.status();
    out = *change;
    return Status();
  });
  if (!s.ok()) return s;
  return out;
}

Result<Service::BalanceChange> Service::ChangeBalanceIn(Conn& c, uint64_t customer_id, int64_t delta,
                                                        const std::string& reason, const std::string& ref_id,
                                                        const std::string& note) {
  if (delta == 0) return Status::Invalid("delta must be non-zero");
  if (reason.empty()) return Status::Invalid("reason is required");
  if (delta > kMaxSeconds || delta < -kMaxSeconds) return Status::Invalid("delta out of range");
  const Time now = Now();
  const int64_t id = static_cast<int64_t>(customer_id);
  // The whole test and the write in one statement.
  std::optional<int64_t> after;
  Status u = c.Query(
      "UPDATE rental_customers SET balance_seconds = balance_seconds + ?, updated_at = ? "
      "WHERE id = ? AND balance_seconds + ? >= 0 AND balance_seconds + ? <= ? AND (? > 0 OR is_blocked = 0) "
      "RETURNING balance_seconds",
      {delta, now.StoredText(), id, delta, delta, kMaxSeconds, delta}, [&](const Row& r) { after = r.Int(0); });
  if (!u.ok()) return u;
  if (!after) {
    // Nothing changed: say why.
    std::optional<std::pair<int64_t, bool>> row;
    Status q = c.Query("SELECT balance_seconds, is_blocked FROM rental_customers WHERE id = ?", {id},
                       [&](const Row& r) { row = std::make_pair(r.Int(0), r.Int(1) != 0); });
    if (!q.ok()) return q;
    if (!row) return Status::Invalid("record not found");
    if (row->second && delta < 0) return Status::Invalid("account is blocked");
    if (row->first + delta < 0) return Status::Of(kInsufficientBalance);
    return Status::Invalid("balance out of range");
  }
  RentalCustomerLedger entry;
  entry.CustomerID = customer_id;
  entry.DeltaSeconds = delta;
  entry.Reason = reason;
  entry.RefID = ref_id;
  entry.BalanceAfter = *after;
  entry.Note = note;
  entry.CreatedAt = now;
  if (Status i = Insert(c, entry); !i.ok()) return i;
  return BalanceChange{*after, entry.ID};
}

Result<int64_t> Service::AdjustBalance(uint64_t customer_id, int64_t delta, const std::string& reason,
                                       const std::string& ref_id, const std::string& note) {
  auto change = ChangeBalance(customer_id, delta, reason, ref_id, note);
  if (!change.ok()) return change.status();
  return change->balance_after;
}

Result<std::vector<RentalCustomerLedger>> Service::ListLedger(uint64_t customer_id, int64_t limit) {
  if (limit <= 0) limit = 50;
  return Find<RentalCustomerLedger>(db_, "customer_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
                                    {static_cast<int64_t>(customer_id), limit});
}

Result<std::pair<std::string, int64_t>> Service::UseTime(uint64_t customer_id, uint64_t tablet_id, int64_t seconds) {
  if (seconds < 1) return Status::Invalid("seconds must be positive");
  if (seconds > kMaxSeconds) return Status::Invalid("seconds out of range");
  auto customer = GetCustomer(customer_id);
  if (!customer.ok()) return customer.status();
  if (!*customer) return Status::Invalid("customer not found");
  if ((*customer)->IsBlocked) return Status::Invalid("account is blocked");
  // Spares the work only; the decisive test is the debit's own.
  if ((*customer)->BalanceSeconds < seconds) return Status::Of(kInsufficientBalance);
  auto tablet = OnlineTablet(tablet_id);
  if (!tablet.ok()) return tablet.status();

  int64_t balance_after = 0;
  auto session = Dispatch(tablet_id, seconds, 0, 0, [&](Conn& c, const std::string& session_id) -> Status {
    auto debit = ChangeBalanceIn(c, customer_id, -seconds, "use_time", session_id, "");
    if (!debit.ok()) return debit.status();
    balance_after = debit->balance_after;
    CutPoint("rental-use-time:stored");
    return Status();
  });
  if (!session.ok()) return session.status();
  CutPoint("rental-use-time:committed");
  return std::make_pair(*session, balance_after);
}

}  // namespace qv::rental
