// The staged database of a restore; see staged_database.hpp.
#include "admin/maintenance/staged_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/database.hpp"

namespace qv {
namespace {

// Unlink errors are ignored, so missing companions are fine; this removes the staged file and
// every companion SQLite may have left.
void RemoveStagedFiles(const std::string& staged) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((staged + suffix).c_str());
}

// lstat counts a symlink as present even when its target is missing.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "/a/b.db" gives "/a", "/b.db" gives "/", and "b.db" gives ".".
std::string ParentOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

}  // namespace

std::string StagedDatabasePath(const std::string& db) { return db + ".restore"; }

Status PrepareStagedDatabase(const std::string& db) {
  const std::string staged = StagedDatabasePath(db);
  Status result;
  {
    // The inner scope ends the Database object before RemoveStagedFiles runs on a failure.
    auto opened = Database::Open(staged, 1);
    if (!opened.ok()) {
      result = opened.status().Wrap("staged database");
    } else {
      Database& d = **opened;
      // Leaving WAL checkpoints the log into the file and deletes it.
      std::string mode;
      Status s = d.Query("PRAGMA journal_mode=DELETE", {}, [&](const Row& r) { mode = r.Text(0); });
      std::string check;
      if (s.ok()) {
        // quick_check may return many rows; only the first is kept, and it reads "ok" only for a
        // sound file.
        s = d.Query("PRAGMA quick_check", {}, [&](const Row& r) {
          if (check.empty()) check = r.Text(0);
        });
      }
      if (!s.ok()) {
        result = s.Wrap("staged database");
      } else if (mode != "delete") {
        result = Status::Error("staged database: journal mode stays " + mode);
      } else if (check != "ok") {
        result = Status::Error("staged database fails its check: " + check);
      }
      d.Close();
    }
  }
  if (!result.ok()) RemoveStagedFiles(staged);
  return result;
}

Result<bool> ApplyStagedDatabase(const std::string& db) {
  const std::string staged = StagedDatabasePath(db);
  // No staged file is the ordinary start: the result is false with no error.
  if (!FileExists(staged)) return false;
  // The old log belongs to the old file: it must never be replayed into
  // the restored one.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string p = db + suffix;
    // A missing companion (ENOENT) is fine. Any other failure stops before the rename, so the live
    // file is untouched and the staged one waits for the next start.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return Status::Error("apply restored database: remove " + p + ": " + std::strerror(errno));
  }
  if (::rename(staged.c_str(), db.c_str()) != 0)
    return Status::Error("apply restored database: rename " + staged + ": " + std::strerror(errno));
  // Staged companions left after the rename are stray; they are removed with errors ignored.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((staged + suffix).c_str());
  // The directory is fsynced so the rename survives a power cut; if the directory cannot be
  // opened, the step is skipped.
  int dir = ::open(ParentOf(db).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

void RemoveStagedDatabase(const std::string& db) { RemoveStagedFiles(StagedDatabasePath(db)); }

}  // namespace qv
