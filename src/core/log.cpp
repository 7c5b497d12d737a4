// The two loggers: text lines on standard error for every component, JSON
// lines on standard output for the entry point. See log.hpp.
//
// Each line is built whole and handed to its sink in one call; the default
// sinks write it with a single write() so lines of different threads never
// interleave.
#include "core/log.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/files.hpp"
#include "core/json_text.hpp"
#include "core/time.hpp"

namespace qv {
namespace {

const char* LevelWord(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

void WriteLine(int fd, std::string_view line) {
  std::string buf(line);
  buf += '\n';
  (void)WriteAll(fd, buf);  // a log line that cannot be written is dropped
}

// A replaceable destination; the default writes to fd.
class SinkSlot {
 public:
  explicit SinkSlot(int fd) : fd_(fd) {}
  void Set(LogSink s) {
    std::lock_guard l(mu_);
    sink_ = s ? std::make_shared<LogSink>(std::move(s)) : nullptr;
  }
  void Emit(std::string_view line) {
    std::shared_ptr<LogSink> s;
    {
      std::lock_guard l(mu_);
      s = sink_;
    }
    if (s) {
      (*s)(line);
    } else {
      WriteLine(fd_, line);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  std::shared_ptr<LogSink> sink_;
};

SinkSlot& TextSink() {
  static SinkSlot s(STDERR_FILENO);
  return s;
}
SinkSlot& JsonSink() {
  static SinkSlot s(STDOUT_FILENO);
  return s;
}
std::atomic<int> g_start_level{static_cast<int>(LogLevel::kInfo)};

void AppendNumber(std::string& out, double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
    out += std::to_string(static_cast<int64_t>(d));
    return;
  }
  jsontext::AppendDouble(out, d);
}

// Text values are quoted (Go-style) when they would not read back as one
// key=value token: empty, spaces, quotes, '=', or control characters.
bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  std::string fixed = jsontext::FixUTF8(s);
  if (!NeedsQuote(fixed)) {
    out += fixed;
    return;
  }
  out += '"';
  for (unsigned char c : fixed) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string TextLine(LogLevel level, std::string_view msg, LogAttrs attrs) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = ts;
  line += ' ';
  line += LevelWord(level);
  line += ' ';
  // The message itself is free text; only line breaks are neutralised so a
  // record stays one line.
  for (char c : jsontext::FixUTF8(msg)) line += (c == '\n' || c == '\r') ? ' ' : c;
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            AppendTextValue(line, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            line += v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, double>) {
            AppendNumber(line, v);
          } else {
            line += std::to_string(v);
          }
        },
        a.value.rep());
  }
  return line;
}

std::string JsonLine(LogLevel level, std::string_view msg, LogAttrs attrs) {
  std::string line = "{\"time\":";
  jsontext::AppendQuoted(line, Time::Now().Rfc3339());
  line += ",\"level\":";
  jsontext::AppendQuoted(line, LevelWord(level));
  line += ",\"msg\":";
  jsontext::AppendQuoted(line, msg);
  for (const auto& a : attrs) {
    line += ',';
    jsontext::AppendQuoted(line, a.key);
    line += ':';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            jsontext::AppendQuoted(line, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            line += v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, double>) {
            AppendNumber(line, v);
          } else {
            line += std::to_string(v);
          }
        },
        a.value.rep());
  }
  line += '}';
  return line;
}

}  // namespace

namespace log {
void Write(LogLevel level, std::string_view msg, LogAttrs attrs) {
  if (level < LogLevel::kInfo) return;  // component debug records are never written
  TextSink().Emit(TextLine(level, msg, attrs));
}
void Debug(std::string_view msg, LogAttrs attrs) { Write(LogLevel::kDebug, msg, attrs); }
void Info(std::string_view msg, LogAttrs attrs) { Write(LogLevel::kInfo, msg, attrs); }
void Warn(std::string_view msg, LogAttrs attrs) { Write(LogLevel::kWarn, msg, attrs); }
void Error(std::string_view msg, LogAttrs attrs) { Write(LogLevel::kError, msg, attrs); }
void SetSink(LogSink sink) { TextSink().Set(std::move(sink)); }
}  // namespace log

namespace startlog {
void Write(LogLevel level, std::string_view msg, LogAttrs attrs) {
  if (static_cast<int>(level) < g_start_level.load(std::memory_order_relaxed)) return;
  JsonSink().Emit(JsonLine(level, msg, attrs));
}
void Debug(std::string_view msg, LogAttrs attrs) { Write(LogLevel::kDebug, msg, attrs); }
void Info(std::string_view msg, LogAttrs attrs) { Write(LogLevel::kInfo, msg, attrs); }
void Warn(std::string_view msg, LogAttrs attrs) { Write(LogLevel::kWarn, msg, attrs); }
void Error(std::string_view msg, LogAttrs attrs) { Write(LogLevel::kError, msg, attrs); }
void SetLevel(LogLevel level) { g_start_level.store(static_cast<int>(level)); }
void SetSink(LogSink sink) { JsonSink().Set(std::move(sink)); }
}  // namespace startlog

}  // namespace qv
