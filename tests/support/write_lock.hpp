// A write lock on a database file held by a SQLite connection of its own
// (BEGIN IMMEDIATE), as a backup or a maintenance tool would hold it: the
// program's writers wait their busy time-out and fail, its readers go on
// (WAL). Released by Release or at destruction.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace qv::test {

class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("open " + path);
  }
  ~WriteLock() {
    Release();
    sqlite3_close_v2(db_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  void Take() { Exec("BEGIN IMMEDIATE"); }
  void Release() {
    if (sqlite3_get_autocommit(db_) == 0) Exec("ROLLBACK");
  }

 private:
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(std::string(sql) + ": " + m);
    }
  }
  sqlite3* db_ = nullptr;
};

}  // namespace qv::test
