// The version of what the captive portal shows: rates, settings, theme,
// portal texts, promotions and prizes. The portal keeps its page data in
// memory and reads it again from the database and the configuration when
// this version moved since it last read them.
//
// Every code path that changes something the portal shows calls Bump()
// after the change is stored (after the commit, not inside the
// transaction):
//
//   #include "core/portal_data_version.hpp"
//   ...
//   if (Status s = Insert(db, rate); !s.ok()) return ...;
//   PortalDataVersion::Process().Bump();
//
// The administration routes for rates, settings (including the first-boot
// wizard's completion), theme, promotions and prizes do so. A change made
// elsewhere without a bump (a restored database, another process) still
// shows within the portal's maximum data age (one second).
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
