// Writing the backup archive; see backup_archive.hpp.
#include "admin/maintenance/backup_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "store/database.hpp"

namespace qv {
namespace {

constexpr std::string_view kBackupRootName = "quelvano-backup";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Errno(int e) { return std::strerror(e); }

// The program file: a non-folder named "quelvano" with an execute bit.
bool IsProgramFile(const std::string& path, const struct stat& st) {
  return !S_ISDIR(st.st_mode) && EndsWith(path, "/quelvano") && (st.st_mode & 0111) != 0;
}

// A scratch file removed when it goes out of scope.
struct ScratchFile {
  std::string path;
  ~ScratchFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

class BackupTarWriter {
 public:
  BackupTarWriter(const BackupSource& src, const ArchiveSink& sink) : src_(src), sink_(sink) {}
  ~BackupTarWriter() {
    if (a_ != nullptr) archive_write_free(a_);
  }

  Status Run() {
    if (Status s = Snapshot(); !s.ok()) return s;
    a_ = archive_write_new();
    if (a_ == nullptr) return Status::Error("archive: out of memory");
    archive_write_add_filter_gzip(a_);
    archive_write_set_format_pax_restricted(a_);
    archive_write_set_bytes_in_last_block(a_, 1);
    if (archive_write_open(a_, this, nullptr, &BackupTarWriter::OnWrite, nullptr) != ARCHIVE_OK) return Failure("archive");
    std::string root = src_.install_dir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    root_ = root;
    if (Status s = Walk(root, std::string(kBackupRootName)); !s.ok()) return s;
    if (archive_write_close(a_) != ARCHIVE_OK) return Failure("archive");
    return Status();
  }

 private:
  static la_ssize_t OnWrite(struct archive*, void* self, const void* buf, size_t n) {
    auto* w = static_cast<BackupTarWriter*>(self);
    Status s = w->sink_(std::string_view(static_cast<const char*>(buf), n));
    if (!s.ok()) {
      w->sink_error_ = s;
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  // The sink's own error when it refused, else libarchive's text.
  Status Failure(const std::string& context) {
    if (!sink_error_.ok()) return sink_error_;
    const char* e = archive_error_string(a_);
    return Status::Error(context + ": " + (e != nullptr ? e : "unknown error"));
  }

  bool Snapshotted() const { return !snapshot_.path.empty(); }

  Status Snapshot() {
    if (src_.db == nullptr || src_.database_path.empty()) return Status();
    std::string root = src_.install_dir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (src_.database_path.rfind(root + "/", 0) != 0) return Status();  // not in the walk
    std::string tmpl = src_.database_path + ".snapshot-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0) return Status::Error("snapshot database: " + Errno(errno));
    ::close(fd);
    snapshot_.path = buf.data();
    // VACUUM INTO wants a file that is missing or empty: mkstemp's is empty.
    auto r = src_.db->Exec("VACUUM INTO ?", {snapshot_.path});
    if (!r.ok()) return r.status().Wrap("snapshot database");
    return Status();
  }

  // Files of the live database that the snapshot stands in for, and other
  // snapshots in progress.
  bool ReplacedBySnapshot(const std::string& path) const {
    if (!Snapshotted()) return false;
    const std::string& db = src_.database_path;
    if (path == db + "-wal" || path == db + "-shm" || path == db + "-journal") return true;
    return path.rfind(db + ".snapshot-", 0) == 0;
  }

  Status Header(const std::string& path, const std::string& name, const struct stat& st, int64_t size) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    if (!e) return Status::Error("create tar header for " + path + ": out of memory");
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_size(e.get(), S_ISDIR(st.st_mode) ? 0 : size);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, 0);
    archive_entry_set_uid(e.get(), st.st_uid);
    archive_entry_set_gid(e.get(), st.st_gid);
    int rc = archive_write_header(a_, e.get());
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Failure("write tar header");
    return Status();
  }

  Status CopyFile(const std::string& path, const std::string& name, const struct stat& own) {
    const bool snapshot = Snapshotted() && path == src_.database_path;
    const std::string& from = snapshot ? snapshot_.path : path;
    int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Status::Error("open " + path + ": " + Errno(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Status::Error("open " + path + ": " + Errno(errno));
    if (!S_ISREG(st.st_mode)) return Status::Error("open " + path + ": not a regular file");
    // The header describes what is copied: the open file as it is now (a
    // file replaced since the walk saw it is taken as replaced).
    struct stat head = snapshot ? own : st;
    if (Status s = Header(path, name, head, st.st_size); !s.ok()) return s;
    std::vector<char> buf(64 * 1024);
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::Error("copy " + path + ": " + Errno(errno));
      }
      if (n == 0) return Status::Error("copy " + path + ": file shrank while it was read");
      if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) < 0) return Failure("copy " + path);
      left -= n;
    }
    return Status();
  }

  Status Walk(const std::string& path, const std::string& name) {
    if (!src_.exclude_prefix.empty() && path.rfind(src_.exclude_prefix, 0) == 0) return Status();
    // Links below the root are never followed; the root itself may be one.
    struct stat st {};
    const bool root = path == root_;
    if ((root ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
      return Status::Error(std::string(root ? "stat " : "lstat ") + path + ": " + Errno(errno));
    if (S_ISREG(st.st_mode)) {
      if (IsProgramFile(path, st) || ReplacedBySnapshot(path)) return Status();
      return CopyFile(path, name, st);
    }
    if (!S_ISDIR(st.st_mode)) return Status();  // links, devices, sockets, pipes
    if (Status s = Header(path, name, st, 0); !s.ok()) return s;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Status::Error("read dir " + path + ": " + Errno(errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      std::string_view n = d->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int e = errno;
    ::closedir(dir);
    if (e != 0) return Status::Error("read dir " + path + ": " + Errno(e));
    std::sort(names.begin(), names.end());
    const std::string base = path == "/" ? "" : path;
    for (const auto& n : names) {
      if (Status s = Walk(base + "/" + n, name + "/" + n); !s.ok()) return s;
    }
    return Status();
  }

  const BackupSource& src_;
  const ArchiveSink& sink_;
  struct archive* a_ = nullptr;
  std::string root_;
  ScratchFile snapshot_;
  Status sink_error_;
};

}  // namespace

Status WriteBackupArchive(const BackupSource& source, const ArchiveSink& sink) {
  BackupTarWriter w(source, sink);
  return w.Run();
}

}  // namespace qv
