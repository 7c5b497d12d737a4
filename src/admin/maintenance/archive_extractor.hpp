// Unpacking a gzip-compressed tar over the installation folder: the
// backup restore and the update bundle share these rules.
//
// Entry names: everything up to and including the first "/" is dropped (a
// name without "/" is kept whole); "" and "." are skipped silently. The
// target is the folder joined with the rest and cleaned lexically; it must
// be the folder itself or lie below it in whole path components, and a
// name that begins with "/" is refused too: both are warned with the
// traversal message {path: the name as it stands in the archive} and
// skipped. Only folders and regular files are written: links (hard and
// symbolic), devices, pipes and sockets are skipped silently. A file is
// written to "<target>.tmp", synced and renamed over the target (a running
// program file is replaced by a new file, never rewritten in place), with
// mode 0755 when the entry has any execute bit and 0644 otherwise (never
// the archive's setuid, setgid, sticky or write bits; 0700 or 0600 when
// the entry gave group and others no read bit); its parent folders and
// every folder entry are created with mode 0755.
//
// Bounds: at most max_entries entries and max_unpacked bytes of content in
// all, checked before anything is written (Check), so a truncated, corrupt
// or bomb archive writes nothing.
//
// Restore only: the program file itself ("quelvano" in the folder, whatever
// its mode, or any ".../quelvano" with an execute bit) is never written,
// and the live database is never overwritten under the open connections:
// its entry (and its "-wal") is staged as "<database>.restore" (see
// staged_database.hpp) and put in place at the next start; its "-shm" and
// "-journal" are skipped.
//
// Update only: "manifest.json" directly under the top folder is skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/status.hpp"

namespace qv {

struct ExtractMessages {
  std::string traversal;             // warn {path}
  std::string mkdir_failed;          // {dir, error}; "" for none
  std::string create_failed;         // {path, error}
  std::string write_failed;          // {path, error}
  LogLevel level = LogLevel::kWarn;  // of the three failures
};

struct ExtractOptions {
  std::string install_dir = "/opt/quelvano";
  bool skip_program = false;   // restore
  bool skip_manifest = false;  // update
  std::string live_database;   // restore: staged, never written in place
  uint64_t max_unpacked = uint64_t{1} << 30;
  uint64_t max_entries = 20000;
  ExtractMessages messages;
};

// The archive: bytes in memory, or a file (when `file` is not empty), or
// `length` bytes of a file from `offset` (a file part of an upload).
struct ArchiveInput {
  std::string_view data;
  std::string file;
  uint64_t offset = 0;
  uint64_t length = UINT64_MAX;
};

// The input does not begin as a gzip stream does (magic and deflate).
inline constexpr Reason kNotGzip{Code::kInvalid, "not a gzip stream"};

class ArchiveExtractor {
 public:
  explicit ArchiveExtractor(ExtractOptions options) : opts_(std::move(options)) {}

  // Reads the whole archive without writing. Errors: kNotGzip when it does
  // not begin with a gzip header; otherwise the reader's own text
  // ("truncated gzip input", "Truncated tar archive", ...), "archive holds
  // more than N entries" or "archive unpacks to more than N bytes". What the
  // archive is to blame for has the code kInvalid; a failure of the machine
  // to read it (the input file cannot be opened or read, no memory) keeps
  // kError.
  Status Check(const ArchiveInput& in) const;

  // Writes the entries (call Check first); returns how many regular files
  // were written. Single entries that cannot be written are logged and
  // skipped; a read error ends the extraction with the reader's text.
  Result<int> Extract(const ArchiveInput& in) const;

 private:
  ExtractOptions opts_;
};

}  // namespace qv
