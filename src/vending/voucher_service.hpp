// One-time redemption of Wi-Fi vouchers and its undo.
//
// A voucher is marked used by exactly one client even when several requests
// race for the same code: the mark is one conditional UPDATE ... WHERE
// is_used = 0, and the database lets only one of the racing statements change
// the row. No lock of the process is involved.
#pragma once

#include <string>

#include "core/clock.hpp"
#include "core/status.hpp"
#include "store/records.hpp"

namespace qv {

class Conn;
class Database;

// "voucher already used" when the client asking is the one that used it (a
// repeat of its own code, a double tap): told apart from a code spent by
// another client by this reason, not by the text, which is the same.
inline constexpr Reason kVoucherUsedByAsker{Code::kRefused, "voucher already used"};

class VoucherService {
 public:
  explicit VoucherService(Database& db, Clock& clock = RealClock());

  // The voucher of code (upper-cased and trimmed) when it can be redeemed
  // now by mac. Errors: "voucher already used" (kVoucherUsedByAsker when mac
  // used it), "voucher has expired" and "voucher not found" (kRefused: a
  // code the portal will not take, a wrong one included, is refused alike),
  // and "look up voucher: <cause>" (kError) when the database could not be
  // read.
  Result<Voucher> Find(const std::string& code, const std::string& mac = "");
  // Marks the stored code used by mac inside the caller's transaction (the
  // session and sale it pays for are stored in the same one). Errors as
  // Find's when another request spent it first or it expired meanwhile,
  // "mark voucher used: <cause>" when the write failed.
  Status MarkUsed(Conn& c, const std::string& code, const std::string& mac);

  // Marks the voucher used by mac and answers the stored row. The code is
  // upper-cased and trimmed first. Errors (the row is left unchanged):
  //   "voucher already used", "voucher has expired", "voucher not found",
  //   "mark voucher used: <cause>", "fetch redeemed voucher: <cause>".
  Result<Voucher> Redeem(const std::string& code, const std::string& mac);

  // Makes a used voucher unused again (the session it was meant to start
  // could not be started). `code` is the stored code as Redeem answered it.
  // A voucher that is not used is left alone. Error "un-redeem voucher: <cause>".
  Status UnRedeem(const std::string& code);

 private:
  Database& db_;
  Clock& clock_;
};

}  // namespace qv
