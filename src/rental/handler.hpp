// The rental's HTTP routes, listed as data in handler.cpp:
//   * the tablet socket GET "/ws/phone" (device token; root of the table);
//   * five open routes on the root: POST "/api/rental/pair" (pairing
//     token), "/api/rental/customer/login", ".../balance", ".../use-time"
//     (phone and PIN) and "/api/rental/voucher/redeem";
//   * 31 administration routes "/rental/..." on the admin group, behind the
//     admin token.
// Every JSON answer is written by the shared helpers (http/json_helpers.hpp):
// a failure with its own text, under the status of its code (WriteError(s),
// HttpStatusOf: the service's refusals are mostly kInvalid, 400; a missing
// record 404, a used or revoked voucher 409, a storage failure 500); the
// answers of their own (401 for a login, 402 for a short balance, 410 for an
// expired voucher) are told apart by their reasons (service.hpp).
// The rental's own request helpers are in requests.hpp; the socket's
// refusals are plain text.
//
// The three routes that check a PIN are limited per phone number and per
// client device (ClientKey: its MAC, else its address, an IPv6 one by its
// /64), each a burst of `phone_failures` (or `address_failures`) failed PIN
// checks and then one more each window / failures: past it a key is
// answered 429 "too many attempts, please try again later" with
// "retryAfterSecs" and Retry-After, before any check. A wrong PIN and an
// unknown phone count as failures; a success clears the phone's count. The
// place of an attempt is taken when it is let through, so a burst of
// parallel guesses gets no more than the limit; a request refused only for
// the places of checks still running waits for them (AttemptLimiter's
// Wait::kSettle), so parallel requests with the right PIN are all judged.
//
// Voucher redemption is limited per client device the same way, a burst of
// `voucher_failures` unknown codes and then one each window / failures (90 s
// by default: the tablet is a shared device, and a customer after someone
// else's typing errors waits that long, not the whole window). A used,
// revoked or expired code names a real one and does not count. A held
// device still has one code judged from a grace of `voucher_grace` per
// window for all devices together (AttemptLimiter::Grace): a right code is
// redeemed at once; any other is answered as held (429, nothing more said)
// and an unknown one spends the grace.
//
// The handler keeps a reference to the service; its owner (the route table)
// keeps both alive as long as the router.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/attempt_limiter.hpp"
#include "core/status.hpp"
#include "http/http.hpp"
#include "rental/records.hpp"

namespace qv {
class Router;
}

namespace qv::rental {

class Service;

struct HandlerOptions {
  size_t phone_failures = 5;
  size_t address_failures = 20;
  size_t voucher_failures = 10;
  size_t voucher_grace = 10;  // held devices' codes judged per window, all together
  std::chrono::seconds window{15 * 60};
};

class Handler {
 public:
  explicit Handler(Service& svc, HandlerOptions opts = {});

  void RegisterPhoneRoute(Router& root);
  void RegisterPublicRoutes(Router& root);
  void RegisterAdminRoutes(Router& admin);

  Response PhoneSocket(Request& req);

  // Tablets and pairing.
  Response ListTablets(Request& req);
  Response GetTablet(Request& req);
  Response RenameTablet(Request& req);
  Response Unpair(Request& req);
  Response CreatePairing(Request& req);
  Response ClaimPairing(Request& req);
  // Sessions and commands.
  Response Unlock(Request& req);
  Response AddTime(Request& req);
  Response Pause(Request& req);
  Response Resume(Request& req);
  Response ForceLock(Request& req);
  // Arming and rates.
  Response GetArm(Request& req);
  Response Disarm(Request& req);
  Response Arm(Request& req);
  Response ListRates(Request& req);
  Response CreateRate(Request& req);
  Response UpdateRate(Request& req);
  Response DeleteRate(Request& req);
  // Revenue.
  Response ListSessions(Request& req);
  Response DailyRevenue(Request& req);
  Response TodayRevenue(Request& req);
  // Customers.
  Response ListCustomers(Request& req);
  Response CreateCustomer(Request& req);
  Response GetCustomer(Request& req);
  Response UpdateCustomer(Request& req);
  Response DeleteCustomer(Request& req);
  Response AdjustCustomerBalance(Request& req);
  Response ListCustomerLedger(Request& req);
  Response CustomerLogin(Request& req);
  Response CustomerBalance(Request& req);
  Response CustomerUseTime(Request& req);
  // Vouchers.
  Response ListVouchers(Request& req);
  Response GenerateVouchers(Request& req);
  Response VoucherStats(Request& req);
  Response RevokeVoucher(Request& req);
  Response RedeemVoucher(Request& req);

 private:
  Response SimpleCommand(Request& req, Status (Service::*command)(uint64_t));
  // The account of phone and PIN through both limiters; the refusal to
  // answer (429, 401 or a failure to check) when there is none.
  std::optional<Response> Authenticate(const Request& req, const std::string& phone, const std::string& pin,
                                       RentalCustomer* out);
  Service& svc_;
  AttemptLimiter phones_;
  AttemptLimiter addresses_;
  AttemptLimiter voucher_guesses_;
};

}  // namespace qv::rental
