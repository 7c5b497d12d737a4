// Named points of the money paths where a power cut is rehearsed.
//
// When the environment variable QUELVANO_CUT_POINT names a point, the
// process kills itself with SIGKILL on reaching it: nothing is flushed,
// nothing is rolled back by the program, exactly as when the power goes.
// Unset (always, in production) a point costs one comparison.
#pragma once

#include <string_view>

namespace qv {

void CutPoint(std::string_view name);

}  // namespace qv
