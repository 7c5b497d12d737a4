// Rows the hot paths read on every request, kept in memory: the row of a
// key (the first the query finds), or that it has none, once read.
//
// The cache is kept right by the database itself: every statement of the
// process that writes a row of the table, whoever makes it, is reported by
// Database::Watch once it has been committed, and the cache drops what it
// holds for that row (an update or delete: the entry holding the row; an
// insert or an unnamed change: every entry, since a key remembered as having
// no row may have one now). A read that raced such a write is not kept. An
// entry older than max_age is read again, which bounds the life of a write
// made by another process. At most `capacity` keys are held; a full cache is
// emptied. The query must find its rows by what an update of a held row
// reports (its own id), never by another row's content.
//
// T is a mapped record (store/mapper.hpp) with a uint64_t ID. Safe from any
// thread; one mutex, never held while the database is used.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/clock.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv {

struct RowCacheOptions {
  size_t capacity = 1024;
  std::chrono::seconds max_age{60};
};

struct RowCacheStats {
  uint64_t hits = 0, reads = 0, dropped = 0;  // dropped: entries dropped by writes
  size_t entries = 0;
};

template <class T, class Key = std::string>
class RowCache {
 public:
  using Options = RowCacheOptions;
  using Stats = RowCacheStats;

  // where: the clause of Find<T> for one key, its first parameter the key,
  // then `more`.
  RowCache(Database& db, const Clock& clock, std::string where, SqlParams more, Options options)
      : db_(db), clock_(clock), options_(options), where_(std::move(where)), more_(std::move(more)) {
    watch_id_ = db_.Watch(TableOf<T>().name, [this](const RowChange& c) { Changed(c.kind, c.rowid); });
  }
  ~RowCache() { db_.Unwatch(watch_id_); }
  RowCache(const RowCache&) = delete;
  RowCache& operator=(const RowCache&) = delete;

  // The row of key, or nullopt when it has none; from memory when held,
  // else read and kept. A failed read answers nullopt and keeps nothing.
  std::optional<T> Get(const Key& key) {
    std::optional<T> held;
    if (Peek(key, &held)) return held;
    uint64_t asked_at;
    {
      std::lock_guard l(mu_);
      asked_at = generation_;
      ++stats_.reads;
    }
    SqlParams params;
    params.reserve(1 + more_.size());
    params.emplace_back(key);
    params.insert(params.end(), more_.begin(), more_.end());
    auto rows = Find<T>(db_, where_, params);
    if (!rows.ok()) return std::nullopt;
    std::optional<T> row;
    if (!rows->empty()) row = std::move(rows->front());
    std::lock_guard l(mu_);
    if (generation_ == asked_at) {  // no write of the table's rows since the read began
      if (by_key_.size() >= options_.capacity && !by_key_.contains(key)) by_key_.clear();
      by_key_[key] = Entry{row, clock_.SteadyNow()};
    }
    return row;
  }

  // From memory only: true with *out set when the cache holds a current
  // answer for key; false when Get would have to read.
  bool Peek(const Key& key, std::optional<T>* out) {
    std::lock_guard l(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end() || clock_.SteadyNow() - it->second.read_at >= options_.max_age) return false;
    ++stats_.hits;
    *out = it->second.row;
    return true;
  }

  Stats GetStats() const {
    std::lock_guard l(mu_);
    Stats s = stats_;
    s.entries = by_key_.size();
    return s;
  }

 private:
  struct Entry {
    std::optional<T> row;
    Steady read_at;
  };

  void Changed(int kind, int64_t rowid) {
    std::lock_guard l(mu_);
    ++generation_;
    if (kind == RowChange::kUpdate || kind == RowChange::kDelete) {
      for (auto it = by_key_.begin(); it != by_key_.end(); ++it) {
        if (it->second.row && it->second.row->ID == static_cast<uint64_t>(rowid)) {
          by_key_.erase(it);
          ++stats_.dropped;
          return;
        }
      }
      return;
    }
    stats_.dropped += by_key_.size();
    by_key_.clear();
  }

  Database& db_;
  const Clock& clock_;
  const Options options_;
  const std::string where_;
  const SqlParams more_;
  uint64_t watch_id_ = 0;
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry> by_key_;  // mu_
  uint64_t generation_ = 0;                // writes reported so far; mu_
  Stats stats_;                            // mu_
};

}  // namespace qv
