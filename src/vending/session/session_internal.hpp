// Helpers shared by the session manager's .cpp files (not part of its API).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "core/text.hpp"
#include "core/time.hpp"
#include "store/database.hpp"

namespace qv::session_detail {

inline SqlValue TimeValue(SysTime t) { return Time::Local(t).StoredText(); }
inline SqlValue IntValue(int64_t v) { return v; }
inline SqlValue BoolValue(bool b) { return int64_t{b ? 1 : 0}; }

// Sums two clock values without overflowing the 32-bit session clock.
inline int32_t AddSecs(int32_t a, int64_t b) {
  int64_t v = static_cast<int64_t>(a) + b;
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace qv::session_detail
