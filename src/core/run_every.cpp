// The periodic loop; see run_every.hpp.
#include "core/run_every.hpp"

namespace qv {

// Period 10 s from t=0: the first call comes at 10. If it ends at 13, the next is at 20; if it
// ends at 35, next (20) has passed, so it moves to 45.
void RunEvery(const StopToken& stop, std::chrono::nanoseconds period, const std::function<void()>& fn,
              const RunEveryOptions& options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
  auto wait = [&](std::chrono::nanoseconds d) {
    // A slot already past gives a zero wait, so fn runs again at once.
    if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
    return options.wait ? options.wait(stop, d) : stop.WaitFor(d);
  };
  Steady next = clock.SteadyNow() + (options.at_once ? std::chrono::nanoseconds::zero() : period);
  for (;;) {
    if (wait(next - clock.SteadyNow())) return;
    fn();
    next += period;
    const Steady now = clock.SteadyNow();
    if (next < now) next = now + period;
  }
}

}  // namespace qv
