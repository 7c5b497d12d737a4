// File writes that survive a power cut, and directory creation.
//
// ReplaceFile is the one "temp file, fsync, rename, fsync directory" of the
// program (the configuration file, the shutdown file and every later file
// that must never be seen half written). It reports which step failed and
// the errno of that step, so each caller keeps its own error words.
// ReplaceFileWith is the same for content that is streamed rather than held
// in memory (archives written or unpacked piece by piece).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/status.hpp"

namespace qv {

// The steps of ReplaceFile, in order.
enum class FileStep {
  kNone,     // every step succeeded
  kOpen,     // creating "<path>.tmp"
  kWrite,    // writing it
  kSync,     // fsync of it
  kClose,    // closing it
  kRename,   // renaming it over path
  kSyncDir,  // fsync of the directory (the new file is in place)
};

struct FileWrite {
  FileStep failed = FileStep::kNone;
  int error = 0;    // errno of the failed step
  std::string tmp;  // the temporary file, "<path>.tmp"

  bool ok() const { return failed == FileStep::kNone; }
  // The new content is in place under path (only the directory's fsync,
  // which makes the rename itself durable, may have failed).
  bool replaced() const { return failed == FileStep::kNone || failed == FileStep::kSyncDir; }
};

// The system calls behind ReplaceFile, with the calls' own contracts (-1 and
// errno on failure). SystemFileOps() are the real ones; tests hand in their
// own to fail any step (the disk full at the write, EIO at the fsync...).
struct FileOps {
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd)> close;
  std::function<int(const char* from, const char* to)> rename;
};
const FileOps& SystemFileOps();

// Writes data to "<path>.tmp" (created or truncated, then given `mode`),
// fsyncs and closes it, renames it over path and fsyncs path's directory.
// A failure before or at the rename removes the temporary file and leaves
// path as it was. Not safe for two writers of the same path at once.
FileWrite ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                      const FileOps& ops = SystemFileOps());

// The same steps, with the content written by `fill` into the open
// temporary file: fill returns 0, or an errno that fails the write step
// (the caller keeps its own account of why it gave up).
FileWrite ReplaceFileWith(const std::string& path, mode_t mode, const std::function<int(int fd)>& fill,
                          const FileOps& ops = SystemFileOps());

// Writes all of data to fd, going on after short writes and EINTR. Returns 0
// or the errno of the write that failed (ENOSPC for a write that stored
// nothing without saying why).
int WriteAll(int fd, std::string_view data, const FileOps& ops = SystemFileOps());

// The folder a file's path names: "." for a bare name, "/" for a file at the
// root (no trailing slash otherwise).
std::string DirOf(const std::string& file);

// mkdir -p: every missing directory of path is created with `mode`.
// Errors: "mkdir: empty path", "mkdir <dir>: <cause>", "stat <dir>: <cause>",
// "mkdir <dir>: not a directory".
Status MakeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace qv
