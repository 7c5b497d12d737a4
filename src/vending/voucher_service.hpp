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

class Database;

class VoucherService {
 public:
  explicit VoucherService(Database& db, Clock& clock = RealClock());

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
