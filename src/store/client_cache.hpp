// The `clients` rows the captive pages read on every request, kept in
// memory by MAC (store/row_cache.hpp): the row of a MAC (the first by id,
// matched exactly as given), or that it has none, once read. Every writer of
// a clients row reaches it through the database's change reports: the
// portal's own fingerprint write, the session manager's address and totals,
// a sale's spend, the operator blocking or renaming a device.
#pragma once

#include "store/records.hpp"
#include "store/row_cache.hpp"

namespace qv {

class ClientCache : public RowCache<Client> {
 public:
  ClientCache(Database& db, const Clock& clock, Options options)
      : RowCache(db, clock, "mac = ? ORDER BY id ASC LIMIT 1", {}, options) {}
  ClientCache(Database& db, const Clock& clock) : ClientCache(db, clock, Options{}) {}
};

}  // namespace qv
