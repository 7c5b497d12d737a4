// Captures one of the process's log streams while alive: the component log
// (qv::log), the start-up log (qv::startlog, JSON lines) or the database
// log (qv::dblog). Thread-safe. At most one capture per stream at a time:
// the destructor gives the stream back to its own writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

enum class LogStream { kComponent, kStartup, kDatabase };

class LogCapture {
 public:
  explicit LogCapture(LogStream stream = LogStream::kComponent);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Lines that hold `text`.
  bool Has(std::string_view text) const { return Count(text) > 0; }
  size_t Count(std::string_view text) const;
  // Waits until a line holds `text`, at most Scaled(limit).
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  void Clear();

 private:
  void Add(std::string_view line);
  LogStream stream_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qv::test
