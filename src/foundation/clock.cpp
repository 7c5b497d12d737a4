// The process's real clock; see clock.hpp.
#include "foundation/clock.hpp"

namespace qv {

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace qv
