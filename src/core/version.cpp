// The version text, from CMake's project(VERSION) (QUELVANO_VERSION).
#include "core/version.hpp"

#ifndef QUELVANO_VERSION
#error "QUELVANO_VERSION is set by CMakeLists.txt"
#endif

namespace qv {

const char kVersion[] = QUELVANO_VERSION;

}  // namespace qv
