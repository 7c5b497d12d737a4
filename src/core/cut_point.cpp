// See cut_point.hpp.
#include "core/cut_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv {

void CutPoint(std::string_view name) {
  // The variable is read once, on the first call, and kept; setting it later in the process arms
  // nothing.
  static const std::string armed = [] {
    const char* v = std::getenv("QUELVANO_CUT_POINT");
    return std::string(v != nullptr ? v : "");
  }();
  if (armed.empty() || armed != name) return;
  ::kill(::getpid(), SIGKILL);
  // pause never returns here; the loop keeps the function from returning while SIGKILL takes
  // effect.
  for (;;) ::pause();
}

}  // namespace qv
