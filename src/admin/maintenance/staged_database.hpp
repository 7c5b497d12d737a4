// A restored database waits beside the live one until the next start.
//
// The restore never writes over the database file that the running
// services have open (a rewrite under live connections and their WAL would
// corrupt both). It writes the archive's database to "<db>.restore" (and an
// archived "-wal" to "<db>.restore-wal"), folds the two into one
// self-contained file and checks it; start-up then renames it over "<db>"
// before the database is opened, after removing the old "-wal" and "-shm".
// Every step can be repeated after a power cut: the staged file stays until
// the rename that puts it in place.
#pragma once

#include <string>

#include "core/status.hpp"

namespace qv {

// "<db>.restore".
std::string StagedDatabasePath(const std::string& db);

// Folds the staged file's "-wal" into it (journal mode DELETE) and runs
// "PRAGMA quick_check". Errors "staged database: <cause>" or "staged
// database fails its check: <first line>"; the staged files are removed
// then.
Status PrepareStagedDatabase(const std::string& db);

// At start-up, before the database is opened: puts a staged restore in
// place. Returns true when one was applied. Error "apply restored
// database: <cause>" (the staged file is then left for the next start).
Result<bool> ApplyStagedDatabase(const std::string& db);

// Removes a staged restore and its companions (the factory reset).
void RemoveStagedDatabase(const std::string& db);

}  // namespace qv
