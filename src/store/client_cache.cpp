// ClientCache: see client_cache.hpp.
#include "store/client_cache.hpp"

#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv {

ClientCache::ClientCache(Database& db, const Clock& clock, Options options)
    : db_(db), clock_(clock), options_(options) {
  // The callback captures this; the destructor's Unwatch removes it, so no change reported after
  // destruction reaches a freed cache.
  watch_id_ = db_.Watch("clients", [this](const RowChange& c) { Changed(c.kind, c.rowid); });
}

ClientCache::~ClientCache() { db_.Unwatch(watch_id_); }

void ClientCache::Changed(int kind, int64_t rowid) {
  std::lock_guard l(mu_);
  // Bumped on every change, so a Get whose database read overlaps this write does not cache what
  // it read.
  ++generation_;
  if (kind == RowChange::kUpdate || kind == RowChange::kDelete) {
    for (auto it = by_mac_.begin(); it != by_mac_.end(); ++it) {
      if (it->second.row && it->second.row->ID == static_cast<uint64_t>(rowid)) {
        by_mac_.erase(it);
        ++stats_.dropped;
        return;
      }
    }
    return;
  }
  // An insert can give a row to a MAC cached as having none, and such entries carry no id to
  // match, so all are dropped.
  stats_.dropped += by_mac_.size();
  by_mac_.clear();
}

bool ClientCache::Peek(const std::string& mac, std::optional<Client>* out) {
  std::lock_guard l(mu_);
  auto it = by_mac_.find(mac);
  // Entries at or past max_age count as misses; a held empty optional means the MAC has no row.
  if (it == by_mac_.end() || clock_.SteadyNow() - it->second.read_at >= options_.max_age) return false;
  ++stats_.hits;
  *out = it->second.row;
  return true;
}

std::optional<Client> ClientCache::Get(const std::string& mac) {
  std::optional<Client> held;
  if (Peek(mac, &held)) return held;
  uint64_t asked_at;
  {
    std::lock_guard l(mu_);
    asked_at = generation_;
    ++stats_.reads;
  }
  auto rows = Find<Client>(db_, "mac = ? ORDER BY id ASC LIMIT 1", {mac});
  // A failed read returns no row and caches nothing.
  if (!rows.ok()) return std::nullopt;
  std::optional<Client> row;
  if (!rows->empty()) row = std::move(rows->front());
  std::lock_guard l(mu_);
  if (generation_ == asked_at) {  // no write of a clients row since the read began
    // When full, a new MAC empties the whole map rather than choosing one entry to drop.
    if (by_mac_.size() >= options_.capacity && !by_mac_.contains(mac)) by_mac_.clear();
    by_mac_[mac] = Entry{row, clock_.SteadyNow()};
  }
  return row;
}

ClientCache::Stats ClientCache::GetStats() const {
  std::lock_guard l(mu_);
  Stats s = stats_;
  s.entries = by_mac_.size();
  return s;
}

}  // namespace qv
