// The record mapper: one short descriptor per record type, from which the
// schema migration, the inserts, updates and queries are derived.
//
// Contract (the implementation lives below the declarations):
//
//   Insert(db, rec)        fills rec.ID; a zero field with a default gets the
//                          default (in the row and in rec); creation and update
//                          time fields get the current time when zero.
//   Update(db, rec)        WHERE id = rec.ID; writes only rec's non-zero fields
//                          and sets updated_at (when the record has it).
//   Save(db, rec)          writes every field (zeros too) and updated_at.
//   UpdateColumns<T>(db, id, {{"col", value}, ...})
//                          writes exactly these columns, zeros included; no
//                          updated_at.
//   First<T>(db, "mac = ? AND is_active = 1 ORDER BY id DESC", {mac})
//                          the first row or Status code kNotFound
//                          ("record not found").
//   Find<T>(db, where_and_order, params)   all matching rows.
//   Count<T>(db, where, params)
//   Delete<T>(db, id)
//
// `where` texts are SQL fragments written by the program; every outside value
// travels as a bound parameter, never spliced into the text.
//
// `db` is a Database& (a connection is leased for the call) or a Conn& (inside
// Database::Transaction).
//
// Registering a record (records.cpp shows the form):
//   template <> const TableDef<Client>& TableOf<Client>() { static const TableDef<Client> t{...}; return t; }
// and listing its TableSchema in the migration order (Migrate()).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/database.hpp"
#include "foundation/status.hpp"

namespace qv {

template <class T>
struct TableDef;  // defined by the mapper implementation

template <class T>
const TableDef<T>& TableOf();

// Brings every registered table up to date, in the migration order: creates
// missing tables, adds missing columns, indexes and references; never drops.
Status Migrate(Database& db);

// Default rows, only when timer_rates is empty (see records.cpp).
class Config;
void SeedDefaults(Database& db, Config& cfg);

}  // namespace qv
