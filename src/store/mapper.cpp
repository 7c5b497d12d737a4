// The table lists and the schema migration; the per-record operations are
// templates in mapper.hpp.
#include "store/mapper.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/json_text.hpp"
#include "core/text.hpp"

namespace qv {
namespace {

// Unique and plain indexes share this name form, so table "clients", column "mac" gives
// idx_clients_mac; since indexes are made with IF NOT EXISTS, an existing index of that name is
// kept as it is.
std::string IndexName(const std::string& table, const std::string& column) { return "idx_" + table + "_" + column; }

// `adding` is true for ALTER TABLE ADD COLUMN; a kNotNull column added without a default then
// loses NOT NULL, and the rows already there hold NULL.
std::string ColumnDDL(const ColumnSchema& c, bool adding) {
  using mapper_detail::Quote;
  std::string s = Quote(c.name) + " " + c.type;
  if (c.flags & kPrimaryKey) {
    s += c.type == "integer" ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
  }
  // SQLite adds a NOT NULL column to an existing table only with a default.
  if ((c.flags & kNotNull) && !(adding && c.default_sql.empty())) s += " NOT NULL";
  if (!c.default_sql.empty()) s += " DEFAULT " + c.default_sql;
  return s;
}

// "clients(id)" gives "clients"; a text without '(' is returned whole.
std::string TargetTable(const std::string& ref) { return ref.substr(0, ref.find('(')); }
// Without a well-formed "(...)" the referenced column is "id", so "clients" refers to clients(id).
std::string TargetColumn(const std::string& ref) {
  auto a = ref.find('('), b = ref.find(')');
  if (a == std::string::npos || b == std::string::npos || b < a) return "id";
  return ref.substr(a + 1, b - a - 1);
}

// A new table gets every column and its foreign keys in one CREATE TABLE; an existing one only
// gains its missing columns, compared by exact name.
Status MigrateTable(Conn& c, const TableSchema& t) {
  using mapper_detail::Quote;
  bool exists = false;
  Status s = c.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {t.name},
                     [&](const Row&) { exists = true; });
  if (!s.ok()) return s;
  if (!exists) {
    std::string ddl = "CREATE TABLE " + Quote(t.name) + " (";
    bool first = true;
    for (const auto& col : t.columns) {
      if (!first) ddl += ", ";
      first = false;
      ddl += ColumnDDL(col, false);
    }
    for (const auto& col : t.columns) {
      if (col.references.empty()) continue;
      ddl += ", CONSTRAINT " + Quote("fk_" + t.name + "_" + col.name) + " FOREIGN KEY (" + Quote(col.name) +
             ") REFERENCES " + Quote(TargetTable(col.references)) + "(" + Quote(TargetColumn(col.references)) + ")";
    }
    ddl += ")";
    if (Status e = c.ExecScript(ddl); !e.ok()) return e;
  } else {
    std::set<std::string> have;
    s = c.Query("SELECT name FROM pragma_table_info(?)", {t.name}, [&](const Row& r) { have.insert(r.Text(0)); });
    if (!s.ok()) return s;
    for (const auto& col : t.columns) {
      if (have.count(col.name)) continue;
      if (Status e = c.ExecScript("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + ColumnDDL(col, true)); !e.ok())
        return e;
    }
    // A reference that an older table lacks would need the table rebuilt;
    // SQLite cannot add one in place. Tables made here always carry theirs.
  }
  // Runs for new and existing tables alike, after the columns exist.
  for (const auto& col : t.columns) {
    if (!(col.flags & (kUnique | kIndex))) continue;
    std::string ddl = std::string("CREATE ") + ((col.flags & kUnique) ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                      Quote(IndexName(t.name, col.name)) + " ON " + Quote(t.name) + "(" + Quote(col.name) + ")";
    if (Status e = c.ExecScript(ddl); !e.ok()) return e;
  }
  return Status();
}

}  // namespace

// Libraries add their tables in the listed order, which decides the order of equal numbers.
TableList::TableList(std::initializer_list<AddFn> libraries) {
  for (AddFn add : libraries) add(*this);
}

TableList& TableList::Add(int order, TableSchema table) {
  tables_.emplace_back(order, std::move(table));
  return *this;
}

// Sorts a copy with a stable sort: numbers 2, 1, 2 come out as 1, then both 2s in adding order.
std::vector<std::pair<int, TableSchema>> TableList::InOrder() const {
  auto out = tables_;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// A failing table ends the transaction with its error wrapped as "migrate <table>", so no earlier
// table's change stays.
Status Migrate(Database& db, const TableList& tables) {
  const auto ordered = tables.InOrder();
  return db.Transaction([&](Conn& c) -> Status {
    for (const auto& [order, t] : ordered) {
      if (Status s = MigrateTable(c, t); !s.ok()) return s.Wrap("migrate " + t.name);
    }
    return Status();
  });
}

namespace mapper_detail {

// Builds DEFAULT clauses; a quote inside text is doubled, so it's becomes 'it''s'.
std::string SqlLiteral(const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v)) {
    std::string s;
    jsontext::AppendDouble(s, *d);
    return s;
  }
  std::string out = "'";
  for (char ch : std::get<std::string>(v)) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

// An embedded double quote is doubled: a"b becomes "a""b".
std::string Quote(std::string_view identifier) {
  std::string out = "\"";
  for (char ch : identifier) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

namespace {
// The clause begins with the keyword `word` (any letter case), followed by
// space or nothing.
bool StartsWithWord(std::string_view s, std::string_view word) {
  // "ORDER BY" matches "ORDER", but "ORDERED" does not, since the character after the word must be
  // in kSpace.
  return StartsWithFold(s, word) && (s.size() == word.size() || kSpace.find(s[word.size()]) != std::string_view::npos);
}
}  // namespace

// "LIMIT 5" gives " LIMIT 5", "id = ?" gives " WHERE id = ?", and blank text gives "".
std::string Clause(std::string_view where) {
  where = TrimLeft(where);
  if (where.empty()) return "";
  if (StartsWithWord(where, "ORDER") || StartsWithWord(where, "LIMIT")) return " " + std::string(where);
  return " WHERE " + std::string(where);
}

// A plain search in the upper-cased text, so "order by" anywhere, a subquery included, keeps First
// from adding its key ordering.
bool Orders(std::string_view where) { return ToUpper(where).find("ORDER BY") != std::string::npos; }

void WarnNotFound(std::string_view sql) { dblog::Warn("record not found", sql); }

}  // namespace mapper_detail

}  // namespace qv
