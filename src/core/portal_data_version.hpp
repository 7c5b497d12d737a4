// The version of what the captive portal shows from the configuration file:
// its portal section (theme, texts, billing mode) and the LAN address. The
// portal keeps its page data in memory and reads it again when this
// version moved since it last read it. (Its database rows, the rates,
// settings and promotions, it watches itself through Database::Watch.)
//
// Every code path that changes the configuration's portal values calls
// Bump() after the file is stored:
//
//   #include "core/portal_data_version.hpp"
//   ...
//   if (Status s = cfg.SaveOrRevertLocked(before); !s.ok()) return ...;
//   PortalDataVersion::Process().Bump();
//
// The theme routes, the settings update and the first-boot wizard do so. A
// change made elsewhere without a bump (a restored file, another process)
// still shows within the portal's maximum data age (one second).
//
// Thread-safe and lock-free; Bump and Current may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

class PortalDataVersion {
 public:
  uint64_t Current() const { return version_.load(std::memory_order_acquire); }
  void Bump() { version_.fetch_add(1, std::memory_order_acq_rel); }

  // The process's one version, the one every changer bumps.
  static PortalDataVersion& Process() {
    static PortalDataVersion v;
    return v;
  }

 private:
  std::atomic<uint64_t> version_{1};
};

}  // namespace qv
