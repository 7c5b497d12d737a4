// The `clients` rows the captive pages read on every request, kept in
// memory: the row of a MAC, or that it has none, once read.
//
// The cache is kept right by the database itself: every statement of the
// process that writes a clients row, whoever makes it (the portal's own
// fingerprint write, the session manager's address and totals, a sale's
// spend, the operator blocking or renaming a device), is reported by
// Database::Watch once it has been committed, and the cache drops what it
// holds for that row (an update or delete: the row's entry; an insert: every
// entry, since a MAC remembered as having no row may have one now). A read
// that raced such a write is not kept. An entry older than max_age is read
// again, which bounds the life of a write made by another process. At most
// `capacity` MACs are held; a full cache is emptied.
//
// Safe from any thread; one mutex, never held while the database is used.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"
#include "store/records.hpp"

namespace qv {

class Database;

class ClientCache {
 public:
  struct Options {
    size_t capacity = 1024;
    std::chrono::seconds max_age{60};
  };
  struct Stats {
    uint64_t hits = 0, reads = 0, dropped = 0;  // dropped: entries dropped by writes
    size_t entries = 0;
  };

  ClientCache(Database& db, const Clock& clock, Options options);
  ClientCache(Database& db, const Clock& clock) : ClientCache(db, clock, Options{}) {}
  ~ClientCache();
  ClientCache(const ClientCache&) = delete;
  ClientCache& operator=(const ClientCache&) = delete;

  // The row of mac (the first by id, matched exactly as given), or nullopt
  // when it has none; from memory when held, else read and kept. A failed
  // read answers nullopt and keeps nothing.
  std::optional<Client> Get(const std::string& mac);
  // From memory only: true with *out set when the cache holds a current
  // answer for mac; false when Get would have to read.
  bool Peek(const std::string& mac, std::optional<Client>* out);
  Stats GetStats() const;

 private:
  struct Entry {
    std::optional<Client> row;
    Steady read_at;
  };
  void Changed(int kind, int64_t rowid);

  Database& db_;
  const Clock& clock_;
  const Options options_;
  uint64_t watch_id_ = 0;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> by_mac_;  // mu_
  uint64_t generation_ = 0;                        // writes reported so far; mu_
  Stats stats_;                                    // mu_
};

}  // namespace qv
