// Errors as values.
//
// A failed operation returns a Status (or a Result<T>) whose message reads
// "context: cause", built by wrapping the cause's status as it travels up,
// the same way the logs and the JSON error answers show it. A status also
// carries a coarse code so callers can map "record not found" to 404 or
// "already exists" to 409 without parsing text (HttpStatusOf in
// http/json_helpers.hpp is that one mapping); Wrap keeps the code.
//
// A failure a caller must tell apart from others of its code is a Reason:
// one constant per failure, and a status made from it (Status::Of) carries
// its code, its message and its identity, which Wrap keeps too. Callers test
// the identity (s.Is(kReason)), never the text.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv {

enum class Code {
  kOk = 0,
  kError,        // anything without a better name (storage, commands, ...)
  kNotFound,     // a record, file or element that does not exist
  kInvalid,      // the caller's input is not acceptable
  kConflict,     // exists already / busy
  kRefused,      // a well-formed request the service will not carry out
  kUnavailable,  // switched off or unreachable
};

struct Reason {
  Code code;
  const char* message;
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  static Status Error(std::string message, Code code = Code::kError) { return Status(code, std::move(message)); }
  static Status NotFound(std::string message) { return Error(std::move(message), Code::kNotFound); }
  static Status Invalid(std::string message) { return Error(std::move(message), Code::kInvalid); }
  static Status Conflict(std::string message) { return Error(std::move(message), Code::kConflict); }
  static Status Refused(std::string message) { return Error(std::move(message), Code::kRefused); }
  static Status Unavailable(std::string message) { return Error(std::move(message), Code::kUnavailable); }
  // The failure of a named reason (its code and message).
  static Status Of(const Reason& r) { return Status(r.code, r.message, &r); }
  // The same with a message of the failure's own (a database's words, say).
  static Status Of(const Reason& r, std::string message) { return Status(r.code, std::move(message), &r); }
  // The failure `cause`, its code and message kept, named as r: for a reason
  // that says where a failure happened (a step of an operation) whatever
  // kind of failure it was. Success stays success.
  static Status Of(const Reason& r, const Status& cause) {
    return cause.ok() ? cause : Status(cause.code(), cause.message(), &r);
  }

  bool ok() const { return rep_ == nullptr; }
  Code code() const { return rep_ ? rep_->code : Code::kOk; }
  bool Is(Code c) const { return code() == c; }
  // Made from r (Status::Of), wrapped or not.
  bool Is(const Reason& r) const { return rep_ != nullptr && rep_->reason == &r; }
  // The full message ("" for success).
  const std::string& message() const {
    static const std::string kEmpty;
    return rep_ ? rep_->message : kEmpty;
  }
  // "context: message"; success stays success.
  Status Wrap(std::string_view context) const {
    if (ok()) return *this;
    std::string m(context);
    m += ": ";
    m += rep_->message;
    return Status(rep_->code, std::move(m), rep_->reason);
  }

 private:
  struct Rep {
    Code code;
    std::string message;
    const Reason* reason;  // null unless made from a Reason
  };
  Status(Code code, std::string message, const Reason* reason = nullptr)
      : rep_(std::make_shared<const Rep>(Rep{code == Code::kOk ? Code::kError : code, std::move(message), reason})) {}
  std::shared_ptr<const Rep> rep_;  // null means success; shared so copies are cheap
};

// A value or the Status that explains why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status)) {  // NOLINT
    assert(!std::get<Status>(v_).ok() && "Result built from a success status");
  }

  bool ok() const { return v_.index() == 0; }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T value_or(T fallback) const { return ok() ? std::get<T>(v_) : std::move(fallback); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace qv
