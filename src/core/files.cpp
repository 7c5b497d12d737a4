// Durable file replacement and directory creation; see files.hpp.
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {
namespace {

// Records the failing step and its errno in the result and returns it; tmp stays set, so a caller
// can name the temporary file in its own message.
FileWrite Failed(FileWrite w, FileStep step, int error) {
  w.failed = step;
  w.error = error;
  return w;
}

}  // namespace

// Cuts at the last slash: "a/b/c" gives "a/b", "c" gives ".", "/c" gives "/".
std::string DirOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

// Built once, on the first call; each member forwards to the system call unchanged, so its return
// value and errno are the call's own.
const FileOps& SystemFileOps() {
  static const FileOps ops{
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      [](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); },
      [](int fd) { return ::fsync(fd); },
      [](int fd) { return ::close(fd); },
      [](const char* from, const char* to) { return ::rename(from, to); },
  };
  return ops;
}

FileWrite ReplaceFile(const std::string& path, std::string_view data, mode_t mode, const FileOps& ops) {
  return ReplaceFileWith(
      path, mode, [data, &ops](int fd) { return WriteAll(fd, data, ops); }, ops);
}

FileWrite ReplaceFileWith(const std::string& path, mode_t mode, const std::function<int(int fd)>& fill,
                          const FileOps& ops) {
  FileWrite w;
  w.tmp = path + ".tmp";
  // O_TRUNC empties a temporary file left behind by an earlier failed run, so no stale bytes
  // survive past the new content.
  int fd = ops.open(w.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Failed(std::move(w), FileStep::kOpen, errno);
  (void)::fchmod(fd, mode);  // an existing temporary file keeps its old mode otherwise
  // fill reports its error through its return value, not through errno.
  if (int e = fill(fd); e != 0) {
    ops.close(fd);
    ::unlink(w.tmp.c_str());
    return Failed(std::move(w), FileStep::kWrite, e);
  }
  if (ops.fsync(fd) != 0) {
    // errno is saved before close and unlink, which may overwrite it.
    int e = errno;
    ops.close(fd);
    ::unlink(w.tmp.c_str());
    return Failed(std::move(w), FileStep::kSync, e);
  }
  if (ops.close(fd) != 0) {
    int e = errno;
    ::unlink(w.tmp.c_str());
    return Failed(std::move(w), FileStep::kClose, e);
  }
  // Until this rename succeeds, path is untouched; rename swaps the new content in as one step.
  if (ops.rename(w.tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(w.tmp.c_str());
    return Failed(std::move(w), FileStep::kRename, e);
  }
  // From here on the temporary name no longer exists, so failures do not unlink; replaced() is
  // still true for kSyncDir.
  int dir = ops.open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return Failed(std::move(w), FileStep::kSyncDir, errno);
  int synced = ops.fsync(dir);
  // Saved before close can change it; it is only reported when synced is nonzero.
  int e = errno;
  ops.close(dir);
  if (synced != 0) return Failed(std::move(w), FileStep::kSyncDir, e);
  return w;
}

// Short writes move p forward; for 10 bytes, a write storing 4 leaves left at 6 for the next call.
int WriteAll(int fd, std::string_view data, const FileOps& ops) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ops.write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;  // never loop on a write that stores nothing
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Each prefix that ends before a slash is created in turn: "/a/b" tries "" (skipped), "/a", then
// "/a/b". EEXIST is accepted, and the stat then rejects a non-directory in the way.
Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::Error("mkdir: empty path");
  size_t i = 0;
  // The <= lets the last component run even without a trailing slash.
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    std::string cur = path.substr(0, next);
    i = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Status::Error("mkdir " + cur + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::stat(cur.c_str(), &st) != 0) return Status::Error("stat " + cur + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Status::Error("mkdir " + cur + ": not a directory");
  }
  return Status();
}

}  // namespace qv
