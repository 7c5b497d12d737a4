// Sets the process's local time zone (the TZ variable) for the lifetime of
// the object and restores the previous one after. Not thread-safe: for a
// test whose threads read local times only while it is alive.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qv::test {

class ZoneGuard {
 public:
  // tz: a POSIX TZ text ("UTC0", "<+08>-8") or a zone name.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace qv::test
