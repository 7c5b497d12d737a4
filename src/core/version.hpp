// The build's version text ("1.5.5"): the project version of the root
// CMakeLists.txt, its one place, passed to version.cpp alone at build time.
#pragma once

namespace qv {

extern const char kVersion[];

}  // namespace qv
