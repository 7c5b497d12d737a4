// The process's real clock; see clock.hpp.
#include "core/clock.hpp"

namespace qv {

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace qv
