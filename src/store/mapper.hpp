// The record mapper: one short descriptor per record type, from which the
// schema migration, the inserts, updates and queries are derived.
//
// Contract:
//
//   Insert(db, rec)        fills rec.ID; a zero field with a default gets the
//                          default (in the row and in rec); creation and update
//                          time fields get the current time when zero.
//   Update(db, rec)        WHERE id = rec.ID; writes only rec's non-zero fields
//                          and sets updated_at (when the record has it).
//   Save(db, rec)          writes every field (zeros too) and updated_at; a
//                          record with a zero ID, or whose row is gone, is
//                          inserted instead.
//   UpdateColumns<T>(db, id, {{"col", value}, ...})
//                          writes exactly these columns, zeros included; no
//                          updated_at. Returns the number of rows changed.
//   First<T>(db, "mac = ? AND is_active = 1 ORDER BY id DESC", {mac})
//                          the first row (by primary key unless the text
//                          orders) or Status code kNotFound ("record not found").
//   Find<T>(db, where_and_order, params)   all matching rows.
//   Count<T>(db, where, params)
//   Delete<T>(db, id)      returns the number of rows removed.
//
// "Zero" is the field type's zero: 0, "", false, the zero Time, an absent
// optional (an optional holding 0 or false is not zero).
//
// `where` texts are SQL fragments written by the program; every outside value
// travels as a bound parameter, never spliced into the text. A fragment that
// begins with ORDER BY or LIMIT is appended without WHERE. Column names given
// to UpdateColumns are checked against the descriptor.
//
// `db` is a Database& (a connection is leased for the call) or a Conn& (inside
// Database::Transaction).
//
// Describing a record (records.cpp shows the form), in the .cpp that owns
// the record:
//
//   template <> const TableDef<Client>& TableOf<Client>() {
//     static const TableDef<Client> t{"clients", {
//         Col(&Client::ID, "id", kPrimaryKey),
//         Col(&Client::MAC, "mac", kUnique | kNotNull),
//         Col(&Client::IsBlocked, "is_blocked", 0, false),        // default
//         Col(&Session::ClientID, "client_id", kIndex | kNotNull).Ref("clients(id)"),
//         Col(&Client::FirstSeen, "first_seen", kCreatedAt),
//         Col(&Client::LastSeen, "last_seen", kUpdatedAt)}};
//     return t;
//   }
//
// and declare the specialization in the record's header
// (template <> const TableDef<Client>& TableOf<Client>();). Its table joins
// the migration in its library's one table function, with its number in
// the migration order: tables.Add<Client>(1) in AddStoreTables (TableList
// below).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/status.hpp"
#include "core/time.hpp"
#include "store/database.hpp"

namespace qv {

template <class T>
struct TableDef;

template <class T>
const TableDef<T>& TableOf();

struct TableSchema;
class TableList;

// Brings every table of `tables` up to date, in the migration order: creates
// missing tables, adds missing columns, indexes and references; never drops.
// All of it runs in one transaction: a failure changes nothing.
Status Migrate(Database& db, const TableList& tables);

// Default rows, only when timer_rates is empty (see records.cpp).
class Config;
void SeedDefaults(Database& db, Config& cfg);

// ---- descriptors ------------------------------------------------------------

enum ColumnFlag : uint32_t {
  kPrimaryKey = 1u << 0,  // whole number: INTEGER PRIMARY KEY AUTOINCREMENT; text: PRIMARY KEY
  kNotNull = 1u << 1,
  kUnique = 1u << 2,     // unique index idx_<table>_<column>
  kIndex = 1u << 3,      // index idx_<table>_<column>
  kCreatedAt = 1u << 4,  // set to the current time at insert when zero
  kUpdatedAt = 1u << 5,  // set to the current time at insert and at every record update
};

// What the migration needs to know of a column and a table.
struct ColumnSchema {
  std::string name;
  std::string type;  // "integer", "real", "text", "numeric" (booleans), "datetime"
  uint32_t flags = 0;
  std::string default_sql;  // SQL literal of the default, "" when none
  std::string references;   // "clients(id)", "" when none
};

struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns;
};

// Tables with their numbers in the migration order. Each library that owns
// tables adds them in one function of its own (AddStoreTables in
// store/records.hpp, AddNetworkTables, AddVendingTables, AddAdminTables,
// AddPortalTables, AddRentalTables); the start-up migrates the
// program's list, one call per library (ProgramTables, app/wiring.hpp),
// whose numbers a test checks are unique and complete. A test that needs
// the tables of a few libraries names them: Migrate(db, {AddStoreTables}).
class TableList {
 public:
  using AddFn = void (*)(TableList&);

  TableList() = default;
  // The tables of these libraries.
  TableList(std::initializer_list<AddFn> libraries);  // NOLINT: implicit by design

  // T's table (TableOf<T>) at number `order`.
  template <class T>
  TableList& Add(int order);
  TableList& Add(int order, TableSchema table);

  // Every table with its number, by number (equal numbers in adding order).
  std::vector<std::pair<int, TableSchema>> InOrder() const;

 private:
  std::vector<std::pair<int, TableSchema>> tables_;
};

namespace mapper_detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class M>
constexpr const char* SqlType() {
  if constexpr (IsOptional<M>::value) {
    return SqlType<typename M::value_type>();
  } else if constexpr (std::is_same_v<M, bool>) {
    return "numeric";
  } else if constexpr (std::is_integral_v<M>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<M>) {
    return "real";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "text";
  } else {
    static_assert(std::is_same_v<M, Time>, "unsupported field type");
    return "datetime";
  }
}

template <class M>
SqlValue ToSql(const M& v) {
  if constexpr (IsOptional<M>::value) {
    if (!v) return std::monostate{};
    return ToSql(*v);
  } else if constexpr (std::is_same_v<M, bool>) {
    return int64_t{v ? 1 : 0};
  } else if constexpr (std::is_integral_v<M>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return v;
  } else {
    return v.StoredText();
  }
}

template <class M>
void FromSql(const Row& r, int i, M& out) {
  if constexpr (IsOptional<M>::value) {
    if (r.IsNull(i)) {
      out.reset();
    } else {
      typename M::value_type v{};
      FromSql(r, i, v);
      out = std::move(v);
    }
  } else if constexpr (std::is_same_v<M, bool>) {
    out = r.Int(i) != 0;
  } else if constexpr (std::is_integral_v<M>) {
    out = static_cast<M>(r.Int(i));
  } else if constexpr (std::is_floating_point_v<M>) {
    out = static_cast<M>(r.Real(i));
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = r.Text(i);
  } else {
    out = r.IsNull(i) ? Time{} : Time::Parse(r.Text(i)).value_or(Time{});
  }
}

template <class M>
bool IsZero(const M& v) {
  if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<M, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<M, Time>) {
    return v.IsZero();
  } else {
    return v == M{};
  }
}

std::string SqlLiteral(const SqlValue& v);
std::string Quote(std::string_view identifier);
// " WHERE <where>", " <where>" for ORDER BY / LIMIT fragments, or "".
std::string Clause(std::string_view where);
bool Orders(std::string_view where);
void WarnNotFound(std::string_view sql);

}  // namespace mapper_detail

// One column of a record: its schema and the accessors of its field.
template <class T>
struct Column {
  ColumnSchema schema;
  std::function<SqlValue(const T&)> get;
  std::function<void(T&, const Row&, int)> read;
  std::function<bool(const T&)> is_zero;
  std::function<void(T&)> apply_default;          // null when the column has no default
  std::function<void(T&, const Time&)> set_time;  // null unless the field is a Time
  std::function<void(T&, int64_t)> set_id;        // null unless a whole-number key

  Column Ref(std::string target) && {
    schema.references = std::move(target);
    return std::move(*this);
  }
};

template <class T, class M>
Column<T> Col(M T::*member, std::string name, uint32_t flags = 0) {
  Column<T> c;
  c.schema.name = std::move(name);
  c.schema.type = mapper_detail::SqlType<M>();
  c.schema.flags = flags;
  c.get = [member](const T& r) { return mapper_detail::ToSql(r.*member); };
  c.read = [member](T& r, const Row& row, int i) { mapper_detail::FromSql(row, i, r.*member); };
  c.is_zero = [member](const T& r) { return mapper_detail::IsZero(r.*member); };
  if constexpr (std::is_same_v<M, Time>) {
    c.set_time = [member](T& r, const Time& t) { r.*member = t; };
  }
  if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    c.set_id = [member](T& r, int64_t id) { r.*member = static_cast<M>(id); };
  }
  return c;
}

// A column with a default: stored (in the row and the record) when the field
// holds its zero value at insert, and declared as the column's DEFAULT.
template <class T, class M, class D>
Column<T> Col(M T::*member, std::string name, uint32_t flags, D dflt) {
  Column<T> c = Col(member, std::move(name), flags);
  M value = static_cast<M>(dflt);
  c.schema.default_sql = mapper_detail::SqlLiteral(mapper_detail::ToSql(value));
  c.apply_default = [member, value](T& r) { r.*member = value; };
  return c;
}

template <class T>
struct TableDef {
  TableDef(std::string table, std::vector<Column<T>> cols) : name(std::move(table)), columns(std::move(cols)) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].schema.flags & kPrimaryKey) pk = static_cast<int>(i);
      if (i) select_list += ", ";
      select_list += mapper_detail::Quote(name) + "." + mapper_detail::Quote(columns[i].schema.name);
    }
  }

  std::string name;
  std::vector<Column<T>> columns;
  int pk = -1;
  std::string select_list;  // "\"clients\".\"id\", ..." in column order

  TableSchema Schema() const {
    TableSchema s{name, {}};
    for (const auto& c : columns) s.columns.push_back(c.schema);
    return s;
  }
  const Column<T>* Find(std::string_view column) const {
    for (const auto& c : columns)
      if (c.schema.name == column) return &c;
    return nullptr;
  }
  const Column<T>& Key() const { return columns[static_cast<size_t>(pk)]; }
  // Reads a row produced by a SELECT of select_list.
  T FromRow(const Row& r) const {
    T rec{};
    for (size_t i = 0; i < columns.size(); ++i) columns[i].read(rec, r, static_cast<int>(i));
    return rec;
  }
};

template <class T>
TableList& TableList::Add(int order) {
  return Add(order, TableOf<T>().Schema());
}

// Reads a row of any query into a record by column name (columns the query
// lacks stay zero). For raw SQL joins: SELECT sessions.* FROM sessions JOIN ...
template <class T>
T ReadRow(const Row& r) {
  const auto& def = TableOf<T>();
  T rec{};
  for (const auto& c : def.columns) {
    int i = r.Index(c.schema.name);
    if (i >= 0) c.read(rec, r, i);
  }
  return rec;
}

// ---- operations over a connection --------------------------------------------

template <class T>
Status Insert(Conn& conn, T& rec) {
  const auto& def = TableOf<T>();
  const Time now = Time::Now();
  std::string cols, marks;
  SqlParams params;
  bool key_generated = false;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    const auto& c = def.columns[i];
    if (static_cast<int>(i) == def.pk && c.is_zero(rec) && c.set_id) {
      key_generated = true;
      continue;
    }
    if ((c.schema.flags & (kCreatedAt | kUpdatedAt)) && c.set_time && c.is_zero(rec)) c.set_time(rec, now);
    if (c.apply_default && c.is_zero(rec)) c.apply_default(rec);
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += mapper_detail::Quote(c.schema.name);
    marks += "?";
    params.push_back(c.get(rec));
  }
  std::string sql = "INSERT INTO " + mapper_detail::Quote(def.name) +
                    (cols.empty() ? std::string(" DEFAULT VALUES") : " (" + cols + ") VALUES (" + marks + ")");
  auto r = conn.Exec(sql, params);
  if (!r.ok()) return r.status();
  if (key_generated) def.Key().set_id(rec, conn.LastInsertId());
  return Status();
}

template <class T>
Status Update(Conn& conn, T& rec) {
  const auto& def = TableOf<T>();
  const Time now = Time::Now();
  std::string sets;
  SqlParams params;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    const auto& c = def.columns[i];
    if (static_cast<int>(i) == def.pk) continue;
    if ((c.schema.flags & kUpdatedAt) && c.set_time) {
      c.set_time(rec, now);
    } else if (c.is_zero(rec)) {
      continue;
    }
    if (!sets.empty()) sets += ", ";
    sets += mapper_detail::Quote(c.schema.name) + " = ?";
    params.push_back(c.get(rec));
  }
  if (sets.empty()) return Status();
  params.push_back(def.Key().get(rec));
  auto r = conn.Exec("UPDATE " + mapper_detail::Quote(def.name) + " SET " + sets + " WHERE " +
                         mapper_detail::Quote(def.Key().schema.name) + " = ?",
                     params);
  return r.status();
}

template <class T>
Status Save(Conn& conn, T& rec) {
  const auto& def = TableOf<T>();
  if (def.Key().is_zero(rec)) return Insert(conn, rec);
  const Time now = Time::Now();
  std::string sets;
  SqlParams params;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    const auto& c = def.columns[i];
    if (static_cast<int>(i) == def.pk) continue;
    if ((c.schema.flags & kUpdatedAt) && c.set_time) c.set_time(rec, now);
    if (!sets.empty()) sets += ", ";
    sets += mapper_detail::Quote(c.schema.name) + " = ?";
    params.push_back(c.get(rec));
  }
  params.push_back(def.Key().get(rec));
  auto r = conn.Exec("UPDATE " + mapper_detail::Quote(def.name) + " SET " + sets + " WHERE " +
                         mapper_detail::Quote(def.Key().schema.name) + " = ?",
                     params);
  if (!r.ok()) return r.status();
  if (*r == 0) return Insert(conn, rec);
  return Status();
}

using ColumnValues = std::vector<std::pair<std::string, SqlValue>>;

template <class T>
Result<int64_t> UpdateColumns(Conn& conn, const SqlValue& key, const ColumnValues& values) {
  const auto& def = TableOf<T>();
  std::string sets;
  SqlParams params;
  for (const auto& [name, value] : values) {
    if (def.Find(name) == nullptr) return Status::Invalid("update " + def.name + ": unknown column " + name);
    if (!sets.empty()) sets += ", ";
    sets += mapper_detail::Quote(name) + " = ?";
    params.push_back(value);
  }
  if (sets.empty()) return int64_t{0};
  params.push_back(key);
  return conn.Exec("UPDATE " + mapper_detail::Quote(def.name) + " SET " + sets + " WHERE " +
                       mapper_detail::Quote(def.Key().schema.name) + " = ?",
                   params);
}
template <class T>
Result<int64_t> UpdateColumns(Conn& conn, uint64_t id, const ColumnValues& values) {
  return UpdateColumns<T>(conn, SqlValue(static_cast<int64_t>(id)), values);
}

template <class T>
Result<std::vector<T>> Find(Conn& conn, std::string_view where = {}, const SqlParams& params = {}) {
  const auto& def = TableOf<T>();
  std::vector<T> out;
  Status s =
      conn.Query("SELECT " + def.select_list + " FROM " + mapper_detail::Quote(def.name) + mapper_detail::Clause(where),
                 params, [&](const Row& r) { out.push_back(def.FromRow(r)); });
  if (!s.ok()) return s;
  return out;
}

template <class T>
Result<T> First(Conn& conn, std::string_view where = {}, const SqlParams& params = {}) {
  const auto& def = TableOf<T>();
  std::string sql =
      "SELECT " + def.select_list + " FROM " + mapper_detail::Quote(def.name) + mapper_detail::Clause(where);
  if (!mapper_detail::Orders(where)) {
    sql += " ORDER BY " + mapper_detail::Quote(def.name) + "." + mapper_detail::Quote(def.Key().schema.name);
  }
  sql += " LIMIT 1";
  std::optional<T> found;
  Status s = conn.Query(sql, params, [&](const Row& r) { found = def.FromRow(r); });
  if (!s.ok()) return s;
  if (!found) {
    mapper_detail::WarnNotFound(sql);
    return Status::NotFound("record not found");
  }
  return std::move(*found);
}

template <class T>
Result<int64_t> Count(Conn& conn, std::string_view where = {}, const SqlParams& params = {}) {
  const auto& def = TableOf<T>();
  int64_t n = 0;
  Status s = conn.Query("SELECT COUNT(*) FROM " + mapper_detail::Quote(def.name) + mapper_detail::Clause(where), params,
                        [&](const Row& r) { n = r.Int(0); });
  if (!s.ok()) return s;
  return n;
}

template <class T>
Result<int64_t> Delete(Conn& conn, const SqlValue& key) {
  const auto& def = TableOf<T>();
  return conn.Exec("DELETE FROM " + mapper_detail::Quote(def.name) + " WHERE " +
                       mapper_detail::Quote(def.Key().schema.name) + " = ?",
                   {key});
}
template <class T>
Result<int64_t> Delete(Conn& conn, uint64_t id) {
  return Delete<T>(conn, SqlValue(static_cast<int64_t>(id)));
}

// ---- the same over the handle (one leased connection per call) -------------

template <class T>
Status Insert(Database& db, T& rec) {
  Conn c = db.Acquire();
  return Insert(c, rec);
}
template <class T>
Status Update(Database& db, T& rec) {
  Conn c = db.Acquire();
  return Update(c, rec);
}
template <class T>
Status Save(Database& db, T& rec) {
  Conn c = db.Acquire();
  return Save(c, rec);
}
template <class T>
Result<int64_t> UpdateColumns(Database& db, const SqlValue& key, const ColumnValues& values) {
  Conn c = db.Acquire();
  return UpdateColumns<T>(c, key, values);
}
template <class T>
Result<int64_t> UpdateColumns(Database& db, uint64_t id, const ColumnValues& values) {
  Conn c = db.Acquire();
  return UpdateColumns<T>(c, id, values);
}
template <class T>
Result<std::vector<T>> Find(Database& db, std::string_view where = {}, const SqlParams& params = {}) {
  Conn c = db.Acquire();
  return Find<T>(c, where, params);
}
template <class T>
Result<T> First(Database& db, std::string_view where = {}, const SqlParams& params = {}) {
  Conn c = db.Acquire();
  return First<T>(c, where, params);
}
template <class T>
Result<int64_t> Count(Database& db, std::string_view where = {}, const SqlParams& params = {}) {
  Conn c = db.Acquire();
  return Count<T>(c, where, params);
}
template <class T>
Result<int64_t> Delete(Database& db, const SqlValue& key) {
  Conn c = db.Acquire();
  return Delete<T>(c, key);
}
template <class T>
Result<int64_t> Delete(Database& db, uint64_t id) {
  Conn c = db.Acquire();
  return Delete<T>(c, id);
}

}  // namespace qv
