// The operator's password: login (an admin token for 24 h), password
// recovery through the maker's cloud (which mails the reset link), the
// reset with the mailed token, and the change while logged in.
//
// Routes: POST "/api/admin/login", "/api/admin/forgot-password" and
// "/api/admin/reset-password" on the open sign-in group (RegisterLoginRoutes);
// POST "/settings/password" on the admin group behind the token
// (RegisterAdminRoutes).
//
// The password is a bcrypt hash in the settings row "admin_password_hash".
// Until that row exists the plain-text `admin.password` of the configuration
// is accepted (compared in constant time; an empty one never matches) and
// stored as a hash at the first login. Only bcrypt hashes ("$2a$", "$2b$",
// "$2y$") ever match, for the password and for the reset token's hash
// ("password_reset_token", with "password_reset_expires", both written as
// the cloud returns them).
//
// State beside AdminBase, lost at a restart: the login limiter (5 wrong
// passwords per client device in 5 min, the device being its ClientKey: its
// MAC, so all its addresses are one client, else its address, an IPv6 one
// by its /64; only a wrong password counts; and for all clients together 20
// in an hour: past them a client that failed within the hour waits after
// its own latest failure a delay doubling with its own failures from 1 s to
// 5 min, while a client with no failure in the hour, and the machine itself
// (loopback), try at once), the reset-request limiter (3 requests per
// device in 15 min; every request
// that passes it counts), and the count of wrong reset tokens across all
// clients (at 5 the token is deleted), each under its own lock. No lock is
// held across bcrypt, the database or the cloud call; configuration values
// are copied under the configuration's read lock.
//
// Admin tokens (AdminTokens) are signed with a key made of the token secret
// and the token generation, a counter stored beside the password hash
// ("admin_token_generation"). A password change or reset stores the hash and
// the next generation in one transaction, so every token minted before it no
// longer verifies, the one that made the change too; the application then
// signs in again. Generation 0 (no row yet) signs with the secret itself, as
// tokens minted before this counter existed were. The admin sockets opened
// with an earlier key are closed then too (OnNewKey).
//
// Answers (status, "error" text):
//   login   429 "too many login attempts, please try again later" (with
//               "retryAfterSecs" and Retry-After, in seconds)
//           400 "invalid request body"; 500 "internal error" (settings read)
//           401 "no password configured — please complete the setup wizard
//               first" with "redirect": "/setup"; 401 "invalid password"
//           500 "failed to generate token"; 200 {"token"}
//   forgot  429 "Too many reset requests. Please try again later."
//           400 kCloudNotLinked; 500 "internal error" (encode, store)
//           502 "Could not reach Quelvano Cloud. Check your internet
//               connection."; 502 "Invalid response from cloud"
//           400 the cloud's own "error"; 200 {"message", "email_hint"}
//   reset   400 "invalid request body", "token and new password are
//           required", kPasswordTooShort, "invalid
//           or expired reset token", "reset token has expired"; 500 "failed
//           to hash password", "failed to save password"; 200 success
//   change  400 "invalid request body", "new password is required",
//           kPasswordTooShort; 500
//           "internal error" (settings read); 401 "current password is
//           incorrect"; 500 "failed to hash password", "failed to save
//           password"; 200 success
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin_base.hpp"
#include "core/attempt_limiter.hpp"
#include "core/clock.hpp"
#include "core/status.hpp"
#include "http/http.hpp"

namespace qv {

class Database;
class Router;

// A new password (change, reset, setup wizard) has at least this many
// characters (UTF-8 code points); one stored before this rule still signs in.
inline constexpr size_t kMinPasswordChars = 8;
inline constexpr const char* kPasswordTooShort = "The new password must be at least 8 characters long.";
// True when `password` has fewer than kMinPasswordChars characters.
bool PasswordTooShort(std::string_view password);

// The forgot-password answer when the device is not linked to a cloud account.
inline constexpr const char* kCloudNotLinked =
    "password reset needs this machine to be linked to your Quelvano Cloud account (license key and cloud URL)";

// The admin token's signing key and its generation. Thread-safe.
class AdminTokens {
 public:
  explicit AdminTokens(std::string secret) : secret_(std::move(secret)) {}
  AdminTokens(const AdminTokens&) = delete;
  AdminTokens& operator=(const AdminTokens&) = delete;

  // Reads the stored generation (none: 0).
  Status Load(Database& db);
  // The key tokens of the current generation are signed with ("" when the
  // secret is empty: then nothing signs or verifies).
  std::string Key() const;
  uint64_t generation() const;
  // A generation other than the current one calls the new-key listener
  // with the new Key() (outside the lock).
  void SetGeneration(uint64_t g);
  // The one listener told of each new key: whatever holds connections
  // opened with an older token (the admin sockets) ends them.
  void OnNewKey(std::function<void(const std::string& key)> fn);

  Result<std::string> Mint(const Clock& clock = RealClock()) const;
  bool Valid(std::string_view token, const Clock& clock = RealClock()) const;

 private:
  const std::string secret_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;                                 // guarded by mu_
  std::function<void(const std::string& key)> on_new_key_;  // guarded by mu_
};

// A restore brings back the backup's token generation, under which tokens
// minted then would verify again. This stores in the restored database at
// `restored_path` (closed, as the restore stages it) the generation one past
// both its own and the live database's, so no token from before the restore
// verifies after the next start; the restored password hash is kept. A
// stored value that is not a number counts as 0.
Status EndTokensBeforeRestore(Database& live, const std::string& restored_path);

class AuthHandler {
 public:
  // clock: the limiters' windows and the reset token's expiry. tokens: the
  // ones the admin routes check (null: a set of its own on the configured
  // secret and the stored generation).
  explicit AuthHandler(AdminBase& base, const Clock& clock = RealClock(), AdminTokens* tokens = nullptr);
  AdminTokens& tokens() { return *tokens_; }

  void RegisterLoginRoutes(Router& admin_login);
  void RegisterAdminRoutes(Router& admin);

  Response Login(Request& req);
  Response ForgotPassword(Request& req);
  Response ResetPassword(Request& req);
  Response ChangePassword(Request& req);

  // The whole cloud exchange is bounded by this (15 s); tests shorten it.
  void SetCloudTimeout(std::chrono::milliseconds t) { cloud_timeout_ = t; }

 private:
  // Deletes the two reset rows (errors ignored).
  void ClearResetToken();
  // Hashes `password` and stores it as the operator's (category "auth");
  // the 500 answer when either step fails, logged with the route's text.
  struct StoreLogTexts {
    const char* hash_failed;
    const char* save_failed;
  };
  // The hash and the next token generation go in one transaction.
  std::optional<Response> StoreNewPassword(const std::string& password, StoreLogTexts texts);

  AdminBase& base_;
  const Clock& clock_;
  std::unique_ptr<AdminTokens> own_tokens_;
  AdminTokens* tokens_;
  std::chrono::milliseconds cloud_timeout_{15000};
  AttemptLimiter login_limiter_;
  AttemptLimiter reset_limiter_;
  std::mutex reset_failures_mu_;
  int reset_failures_ = 0;  // guarded by reset_failures_mu_
};

}  // namespace qv
