// The machine's persistent identity towards the maker's cloud.
//
// Asked at every heartbeat, the first that gives a non-empty text wins:
//   1. the configured cloud.machineUuid (passed in by the caller);
//   2. the identity file "/etc/quelvano/machine-id", white space trimmed;
//   3. the system's "/etc/machine-id", likewise (a systemd id of 32 hex
//      digits is sent as it is);
//   4. a new value: 16 random bytes as lower-case hex in groups of 8-4-4-4-12
//      (no version bits), logged as "heartbeat: generated new machine UUID"
//      {uuid} and written to the identity file (its folder 0755, the file
//      0644, one line). A machine that cannot write the file keeps the value
//      it made for the life of the process instead of presenting itself as
//      a new machine at every heartbeat.
// Thread-safe.
#pragma once

#include <mutex>
#include <string>

namespace qv {

struct MachineIdentityPaths {
  std::string file = "/etc/quelvano/machine-id";
  std::string system_file = "/etc/machine-id";
};

class MachineIdentity {
 public:
  explicit MachineIdentity(MachineIdentityPaths paths = {}) : paths_(std::move(paths)) {}

  // The identity as above; `configured` is cloud.machineUuid.
  std::string Get(const std::string& configured);

  // A fresh random identifier: a version-4 UUID of the one random source
  // (core/random.hpp), which ends the process rather than be predictable.
  static std::string NewUUID();

 private:
  MachineIdentityPaths paths_;
  std::mutex mu_;
  std::string made_;  // the value made by this process when the file could not keep it
};

}  // namespace qv
