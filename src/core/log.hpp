// The two loggers of the process.
//
//  * qv::log  — the process-wide logger every component writes through:
//    plain text lines on standard error,
//      2026/06/08 14:03:12 INFO firewall: allowing client mac=AA:BB:CC:DD:EE:FF
//    at info and above (component debug records are never written).
//  * qv::startlog — the entry point's own logger: one JSON object per line on
//    standard output {"time","level","msg",attrs...}, info by default, debug
//    in dev mode. Only the entry point, its callbacks and its GPIO monitor use it.
//
// Both are safe to call from any thread; a line is written with one write().
// Tests may capture either stream with SetSink.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace qv {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// One attribute value: text, whole number, floating point or boolean.
class LogValue {
 public:
  using Rep = std::variant<std::string, int64_t, uint64_t, double, bool>;
  LogValue(std::string_view s) : v_(std::string(s)) {}              // NOLINT
  LogValue(const char* s) : v_(std::string(s ? s : "")) {}          // NOLINT
  LogValue(const std::string& s) : v_(s) {}                         // NOLINT
  LogValue(bool b) : v_(b) {}                                       // NOLINT
  LogValue(double d) : v_(d) {}                                     // NOLINT
  LogValue(float d) : v_(static_cast<double>(d)) {}                 // NOLINT
  LogValue(int i) : v_(static_cast<int64_t>(i)) {}                  // NOLINT
  LogValue(long i) : v_(static_cast<int64_t>(i)) {}                 // NOLINT
  LogValue(long long i) : v_(static_cast<int64_t>(i)) {}            // NOLINT
  LogValue(unsigned i) : v_(static_cast<uint64_t>(i)) {}            // NOLINT
  LogValue(unsigned long i) : v_(static_cast<uint64_t>(i)) {}       // NOLINT
  LogValue(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}  // NOLINT
  const Rep& rep() const { return v_; }

 private:
  Rep v_;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};
using LogAttrs = std::initializer_list<LogAttr>;

// Receives each finished line (without the trailing newline).
using LogSink = std::function<void(std::string_view line)>;

namespace log {
void Debug(std::string_view msg, LogAttrs attrs = {});
void Info(std::string_view msg, LogAttrs attrs = {});
void Warn(std::string_view msg, LogAttrs attrs = {});
void Error(std::string_view msg, LogAttrs attrs = {});
void Write(LogLevel level, std::string_view msg, LogAttrs attrs);
// Replaces the standard-error writer (nullptr restores it). For tests.
void SetSink(LogSink sink);
}  // namespace log

namespace startlog {
void Debug(std::string_view msg, LogAttrs attrs = {});
void Info(std::string_view msg, LogAttrs attrs = {});
void Warn(std::string_view msg, LogAttrs attrs = {});
void Error(std::string_view msg, LogAttrs attrs = {});
void Write(LogLevel level, std::string_view msg, LogAttrs attrs);
void SetLevel(LogLevel level);
void SetSink(LogSink sink);  // replaces the standard-output writer; nullptr restores
}  // namespace startlog

}  // namespace qv
