// The units the program counts in: the seconds of a day and the bytes of a
// MiB (what the data rates, the vouchers and the upload limits call a
// megabyte).
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int32_t kSecondsPerDay = 86400;
inline constexpr int64_t kBytesPerMiB = 1048576;

}  // namespace qv
