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

// A backup download's archive being written (this one or another's).
bool IsDownloadArchive(const std::string& path) {
  const size_t slash = path.rfind('/');
  return std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1).starts_with(kBackupDownloadPrefix);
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
    // libarchive compresses a stream of tar blocks made here: its own tar
    // writers put a "/" after every folder name, which this layout has not.
    archive_write_add_filter_gzip(a_);
    archive_write_set_format_raw(a_);
    archive_write_set_bytes_in_last_block(a_, 1);
    if (archive_write_open(a_, this, nullptr, &BackupTarWriter::OnWrite, nullptr) != ARCHIVE_OK)
      return Failure("archive");
    {
      std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
      if (!e) return Status::Error("archive: out of memory");
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_pathname(e.get(), "backup.tar");
      if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Failure("archive");
    }
    std::string root = src_.install_dir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    root_ = root;
    if (Status s = Walk(root, std::string(kBackupRootName)); !s.ok()) return s;
    // Two zero blocks end the archive; the last record is filled to 20 blocks.
    const uint64_t end = written_ + 2 * kBlock;
    const uint64_t record = 20 * kBlock;
    if (Status s = Zeros(static_cast<size_t>((end + record - 1) / record * record - written_)); !s.ok()) return s;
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

  static constexpr size_t kBlock = 512;

  Status Emit(std::string_view bytes) {
    if (bytes.empty()) return Status();
    if (archive_write_data(a_, bytes.data(), bytes.size()) < 0) return Failure("write tar header");
    written_ += bytes.size();
    return Status();
  }
  Status Zeros(size_t n) {
    static const char kZero[kBlock] = {};
    while (n > 0) {
      const size_t k = std::min(n, kBlock);
      if (Status s = Emit(std::string_view(kZero, k)); !s.ok()) return s;
      n -= k;
    }
    return Status();
  }
  // Fills a numeric field with zero-padded octal and a NUL; 0 when the
  // value does not fit (owners beyond the field).
  static void Octal(char* field, size_t width, uint64_t v) {
    const uint64_t max = (uint64_t{1} << (3 * (width - 1))) - 1;
    if (v > max) v = 0;
    for (size_t i = width - 1; i-- > 0;) {
      field[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    field[width - 1] = '\0';
  }
  static std::string Block(std::string_view name, std::string_view prefix, char type, uint32_t mode, uint64_t uid,
                           uint64_t gid, uint64_t size, int64_t mtime) {
    std::string b(kBlock, '\0');
    if (!name.empty()) std::memcpy(&b[0], name.data(), std::min<size_t>(name.size(), 100));
    Octal(&b[100], 8, mode);
    Octal(&b[108], 8, uid);
    Octal(&b[116], 8, gid);
    Octal(&b[124], 12, size);
    Octal(&b[136], 12, mtime > 0 ? static_cast<uint64_t>(mtime) : 0);
    b[156] = type;
    std::memcpy(&b[257], "ustar", 6);
    b[263] = '0';
    b[264] = '0';
    if (!prefix.empty()) std::memcpy(&b[345], prefix.data(), std::min<size_t>(prefix.size(), 155));
    std::memset(&b[148], ' ', 8);
    unsigned sum = 0;
    for (char c : b) sum += static_cast<unsigned char>(c);
    Octal(&b[148], 7, sum);
    b[155] = ' ';
    return b;
  }

  // One ustar header; a name that fits neither the name field nor a
  // prefix split goes first as a pax "path" record.
  Status Header(const std::string& path, const std::string& name, const struct stat& st, int64_t size) {
    const char type = S_ISDIR(st.st_mode) ? '5' : '0';
    const uint64_t length = S_ISDIR(st.st_mode) || size < 0 ? 0 : static_cast<uint64_t>(size);
    if (length > (uint64_t{1} << 33) - 1) return Status::Error("create tar header for " + path + ": file too large");
    std::string_view short_name = name, prefix;
    if (name.size() > 100) {
      size_t cut = name.find('/', name.size() > 101 ? name.size() - 101 : 0);
      if (cut != std::string::npos && cut <= 155 && name.size() - cut - 1 <= 100 && cut > 0) {
        prefix = std::string_view(name).substr(0, cut);
        short_name = std::string_view(name).substr(cut + 1);
      } else {
        std::string body = " path=" + name + "\n";
        // The record's length counts its own digits.
        size_t len = body.size() + std::to_string(body.size()).size();
        while (body.size() + std::to_string(len).size() != len) len = body.size() + std::to_string(len).size();
        const std::string record = std::to_string(len) + body;
        if (Status s = Emit(Block("PaxHeader", "", 'x', 0644, 0, 0, record.size(), st.st_mtim.tv_sec)); !s.ok())
          return s;
        if (Status s = Emit(record); !s.ok()) return s;
        if (Status s = Zeros((kBlock - record.size() % kBlock) % kBlock); !s.ok()) return s;
        short_name = std::string_view(name).substr(0, 100);
      }
    }
    return Emit(Block(short_name, prefix, type, static_cast<uint32_t>(st.st_mode & 07777), st.st_uid, st.st_gid, length,
                      st.st_mtim.tv_sec));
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
      ssize_t n =
          ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::Error("copy " + path + ": " + Errno(errno));
      }
      if (n == 0) return Status::Error("copy " + path + ": file shrank while it was read");
      if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) < 0) return Failure("copy " + path);
      written_ += static_cast<uint64_t>(n);
      left -= n;
    }
    return Zeros(static_cast<size_t>((kBlock - static_cast<uint64_t>(st.st_size) % kBlock) % kBlock));
  }

  Status Walk(const std::string& path, const std::string& name) {
    if (!src_.exclude_prefix.empty() && path.rfind(src_.exclude_prefix, 0) == 0) return Status();
    // Links below the root are never followed; the root itself may be one.
    struct stat st {};
    const bool root = path == root_;
    if ((root ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
      return Status::Error(std::string(root ? "stat " : "lstat ") + path + ": " + Errno(errno));
    if (S_ISREG(st.st_mode)) {
      if (IsProgramFile(path, st) || IsDownloadArchive(path) || ReplacedBySnapshot(path)) return Status();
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
  uint64_t written_ = 0;  // uncompressed bytes so far
};

}  // namespace

Status WriteBackupArchive(const BackupSource& source, const ArchiveSink& sink) {
  BackupTarWriter w(source, sink);
  return w.Run();
}

}  // namespace qv
