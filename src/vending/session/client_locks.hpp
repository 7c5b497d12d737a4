// Locks by name (a client's MAC, an address), for the firewall and shaping
// commands the session manager runs after letting its table lock go.
//
// Each command about a client runs while its names are held, and decides
// what to do from the table as it stands after they were taken: the last
// command for a client always acts on the table's latest state, whichever
// thread issued it, and a slow command holds up only the clients it names
// (never the tick, the readers or another customer). A holder takes all the
// names it needs at once (sorted, so two holders never wait for each other)
// and takes the table lock only inside, briefly, never the other way round.
// Work for many clients (the clean-up of a tick's endings) takes each
// client's names only when they are free, and hands a busy client's work to
// a thread that may wait for it, so one client's slow command never holds
// up the others'. Thread-safe.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace qv {

class ClientLocks {
 public:
  // Holds the given names (empty ones are skipped) until destroyed.
  class Hold {
   public:
    Hold(ClientLocks& locks, std::vector<std::string> names) : locks_(locks), names_(Sorted(std::move(names))) {
      std::unique_lock l(locks_.mu_);
      for (const auto& n : names_) {
        locks_.cv_.wait(l, [&] { return locks_.held_.count(n) == 0; });
        locks_.held_.insert(n);
      }
    }
    // Takes the names only when none is held at this moment; owns() tells.
    Hold(ClientLocks& locks, std::vector<std::string> names, std::try_to_lock_t)
        : locks_(locks), names_(Sorted(std::move(names))) {
      std::lock_guard l(locks_.mu_);
      for (const auto& n : names_) {
        if (locks_.held_.count(n)) {
          names_.clear();
          owns_ = false;
          return;
        }
      }
      for (const auto& n : names_) locks_.held_.insert(n);
    }
    ~Hold() {
      if (names_.empty()) return;
      {
        std::lock_guard l(locks_.mu_);
        for (const auto& n : names_) locks_.held_.erase(n);
      }
      locks_.cv_.notify_all();
    }
    bool owns() const { return owns_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    static std::vector<std::string> Sorted(std::vector<std::string> names) {
      names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      return names;
    }
    ClientLocks& locks_;
    std::vector<std::string> names_;
    bool owns_ = true;
  };

  // The names of a client: its MAC and, when given, its address.
  static std::vector<std::string> Of(const std::string& mac, const std::string& ip) {
    return {"mac " + mac, ip.empty() ? std::string() : "ip " + ip};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<std::string> held_;
};

}  // namespace qv
