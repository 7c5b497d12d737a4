// The build's version text ("major.minor.patch"): the project version of
// the root CMakeLists.txt, its one place, passed to version.cpp alone at
// build time.
#pragma once

namespace qv {

extern const char kVersion[];

}  // namespace qv
