// The backup archive: a gzip-compressed tar of the installation folder,
// written by the backup download and by the scheduled backups.
//
// Layout: the folder is walked depth-first, the entries of each folder in
// byte order of their names, each folder before its contents. The root is
// named "quelvano-backup", everything else "quelvano-backup/<path relative
// to the root>", never with a leading or trailing "/". Each header carries
// the entry's type, permission bits, size, modification time and owner; a
// regular file's content follows its header.
//
// Left out: the program file (a non-folder named "quelvano" with an execute
// bit), every path whose text begins with `exclude_prefix` (the scheduled
// backups leave out their own folder), the archives of backup downloads
// being written (files named kBackupDownloadPrefix..., this very archive
// among them), and everything that is neither a
// folder nor a regular file (links are not followed, devices and sockets
// are not archived: a restore would skip them anyway).
//
// The live database: when `db` is given and `database_path` lies inside the
// folder, its entry holds a consistent snapshot (VACUUM INTO a scratch file
// beside it, made before the walk) instead of the file the services are
// writing, and its "-wal", "-shm" and "-journal" companions are left out.
//
// Errors end the archive where it stands:
//   "snapshot database: <cause>", "<stat|lstat|read dir> <path>: <cause>",
//   "create tar header for <path>: <cause>", "write tar header: <cause>",
//   "open <path>: <cause>", "copy <path>: <cause>", or the sink's own error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/status.hpp"

namespace qv {

class Database;

// The name of a backup download's archive while it is written and sent: the
// prefix, then mkstemp's six characters.
inline constexpr const char* kBackupDownloadPrefix = ".backup-download-";

struct BackupSource {
  std::string install_dir = "/opt/quelvano";
  std::string exclude_prefix;  // "" leaves nothing out by prefix
  Database* db = nullptr;      // the open database, for the snapshot
  std::string database_path;   // its file
};

// Receives the compressed archive piece by piece, in order.
using ArchiveSink = std::function<Status(std::string_view piece)>;

Status WriteBackupArchive(const BackupSource& source, const ArchiveSink& sink);

}  // namespace qv
