// Log capture (log_capture.hpp).
#include "support/log_capture.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "store/database.hpp"
#include "support/wait.hpp"

namespace qv::test {

namespace {

// Each stream has its own sink setter, and only the chosen stream's sink changes.
void SetStreamSink(LogStream stream, LogSink sink) {
  switch (stream) {
    case LogStream::kComponent: log::SetSink(std::move(sink)); break;
    case LogStream::kStartup: startlog::SetSink(std::move(sink)); break;
    case LogStream::kDatabase: dblog::SetSink(std::move(sink)); break;
  }
}

}  // namespace

LogCapture::LogCapture(LogStream stream) : stream_(stream) {
  // The sink captures this, so the destructor must reset the stream's sink before lines_ is
  // destroyed.
  SetStreamSink(stream_, [this](std::string_view line) { Add(line); });
}

LogCapture::~LogCapture() { SetStreamSink(stream_, nullptr); }

void LogCapture::Add(std::string_view line) {
  std::lock_guard l(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

size_t LogCapture::Count(std::string_view text) const {
  std::lock_guard l(mu_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                           [&](const std::string& s) { return s.find(text) != std::string::npos; }));
}

// Polls Has, which takes the lock on each check, so lines that other threads add are seen while
// waiting.
bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Has(text); }, limit);
}

void LogCapture::Clear() {
  std::lock_guard l(mu_);
  lines_.clear();
}

}  // namespace qv::test
