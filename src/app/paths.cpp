// The deployment's paths; see paths.hpp.
#include "app/paths.hpp"

#include <cstdlib>

namespace qv {
namespace {

void Override(std::string& path, const char* variable) {
  const char* v = std::getenv(variable);
  // A missing or empty variable leaves the default in place: QUELVANO_DB_DIR="" keeps
  // "/opt/quelvano/data".
  if (v != nullptr && *v != '\0') path = v;
}

}  // namespace

Paths Paths::FromEnvironment() {
  // Starts from the member defaults, so every fixed path stays unchanged; Database() follows the
  // new data_dir because it is built on each call.
  Paths p;
  Override(p.config, "QUELVANO_CONFIG");
  Override(p.data_dir, "QUELVANO_DB_DIR");
  Override(p.base_dir, "QUELVANO_BASE_DIR");
  Override(p.theme_dir, "QUELVANO_THEME_DIR");
  return p;
}

}  // namespace qv
