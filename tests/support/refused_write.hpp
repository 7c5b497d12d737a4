// A write the database refuses: a trigger whose statement fails at run time
// with an error of its own (SQLITE_ERROR "integer overflow"), which the store
// reports as a storage failure, as a full or damaged disk would be, not as a
// constraint.
#pragma once

#include <string>
#include <string_view>

namespace qv::test {

// "CREATE TRIGGER <name> BEFORE <event> [WHEN <when>] BEGIN <failing> END",
// event as SQLite writes it: "INSERT ON settings", "UPDATE OF is_active ON
// sessions".
inline std::string RefuseWrites(std::string_view name, std::string_view event, std::string_view when = {}) {
  std::string sql = "CREATE TRIGGER " + std::string(name) + " BEFORE " + std::string(event) + " ";
  if (!when.empty()) sql += "WHEN " + std::string(when) + " ";
  return sql + "BEGIN SELECT abs(-9223372036854775807 - 1); END";
}

}  // namespace qv::test
