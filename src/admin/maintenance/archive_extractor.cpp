// Unpacking archives over the installation folder; see archive_extractor.hpp.
#include "admin/maintenance/archive_extractor.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "admin/maintenance/staged_database.hpp"
#include "core/files.hpp"
#include "http/router.hpp"

namespace qv {
namespace {

// One libarchive reader over the input, gzip and tar only.
class TarGzReader {
 public:
  TarGzReader() : a_(archive_read_new()) {
    if (a_ != nullptr) {
      archive_read_support_filter_gzip(a_);
      archive_read_support_format_tar(a_);
      archive_read_support_format_empty(a_);
    }
  }
  ~TarGzReader() {
    if (a_ != nullptr) archive_read_free(a_);
    if (span_.fd >= 0) ::close(span_.fd);
  }
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  Status Open(const ArchiveInput& in) {
    if (a_ == nullptr) return Status::Error("archive: out of memory");
    unsigned char head[3] = {0, 0, 0};
    size_t got = 0;
    if (in.file.empty()) {
      got = std::min<size_t>(in.data.size(), 3);
      std::memcpy(head, in.data.data(), got);
    } else {
      span_.fd = ::open(in.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (span_.fd < 0) return Status::Error("open " + in.file + ": " + std::strerror(errno));
      ssize_t n = ::pread(span_.fd, head, static_cast<size_t>(std::min<uint64_t>(sizeof head, in.length)),
                          static_cast<off_t>(in.offset));
      got = n > 0 ? static_cast<size_t>(n) : 0;
      if (::lseek(span_.fd, static_cast<off_t>(in.offset), SEEK_SET) < 0) got = 0;
      span_.left = in.length;
    }
    // Magic and the deflate method: anything else is not what a backup or a
    // bundle is, whatever a more lenient reader would make of it.
    if (got < 3 || head[0] != 0x1f || head[1] != 0x8b || head[2] != 0x08) return Status::Of(kNotGzip);
    int rc = in.file.empty() ? archive_read_open_memory(a_, in.data.data(), in.data.size())
                             : archive_read_open(a_, &span_, nullptr, &ReadSpan, nullptr);
    if (rc != ARCHIVE_OK) return Error();
    return Status();
  }

  // The next header: true with an entry, false at the end, or the error.
  Result<bool> Next(archive_entry** e) {
    int rc = archive_read_next_header(a_, e);
    if (rc == ARCHIVE_EOF) return false;
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) return true;
    return Error();
  }
  Status Skip() {
    if (archive_read_data_skip(a_) != ARCHIVE_OK) return Error();
    return Status();
  }
  // Reads up to n bytes of the entry's content; 0 at its end, <0 on error.
  la_ssize_t Read(void* buf, size_t n) { return archive_read_data(a_, buf, n); }

  // The reader's error: the archive's fault (kInvalid) unless reading the
  // input file failed.
  Status Error() const {
    const char* e = archive_error_string(a_);
    std::string text = e != nullptr ? e : "unknown archive error";
    return span_.read_failed ? Status::Error(std::move(text)) : Status::Invalid(std::move(text));
  }

 private:
  // The file read in blocks, never past its span.
  struct Span {
    int fd = -1;
    uint64_t left = 0;
    bool read_failed = false;
    std::vector<char> block = std::vector<char>(64 * 1024);
  };
  static la_ssize_t ReadSpan(struct archive* a, void* p, const void** out) {
    auto* s = static_cast<Span*>(p);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(s->block.size(), s->left));
    if (want == 0) return 0;
    ssize_t n = ::read(s->fd, s->block.data(), want);
    if (n < 0) {
      s->read_failed = true;
      archive_set_error(a, errno, "read: %s", std::strerror(errno));
      return -1;
    }
    s->left -= static_cast<uint64_t>(n);
    *out = s->block.data();
    return n;
  }

  struct archive* a_;
  Span span_;
};

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The entry's name less its first component; "" when it names nothing.
std::string RelativeName(std::string_view name) {
  size_t slash = name.find('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name == ".") return "";
  return std::string(name);
}

}  // namespace

Status ArchiveExtractor::Check(const ArchiveInput& in) const {
  TarGzReader r;
  if (Status s = r.Open(in); !s.ok()) return s;
  uint64_t entries = 0, bytes = 0;
  for (;;) {
    archive_entry* e = nullptr;
    auto more = r.Next(&e);
    if (!more.ok()) return more.status();
    if (!*more) return Status();
    if (++entries > opts_.max_entries)
      return Status::Invalid("archive holds more than " + std::to_string(opts_.max_entries) + " entries");
    const la_int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (size > 0) bytes += static_cast<uint64_t>(size);
    if (bytes > opts_.max_unpacked)
      return Status::Invalid("archive unpacks to more than " + std::to_string(opts_.max_unpacked) + " bytes");
    // Reading through the content is what finds a truncated or damaged stream.
    if (Status s = r.Skip(); !s.ok()) return s;
  }
}

Result<int> ArchiveExtractor::Extract(const ArchiveInput& in) const {
  TarGzReader r;
  if (Status s = r.Open(in); !s.ok()) return s;
  const ExtractMessages& msg = opts_.messages;
  std::string root = opts_.install_dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string program = root + "/quelvano";
  const std::string& db = opts_.live_database;
  int files = 0;
  bool staged = false;
  // A staged restore that was never put in place is superseded by this one.
  if (!db.empty()) RemoveStagedDatabase(db);
  for (;;) {
    archive_entry* e = nullptr;
    auto more = r.Next(&e);
    if (!more.ok()) return more.status();
    if (!*more) break;
    const char* raw_name = archive_entry_pathname(e);
    const std::string as_stored = raw_name != nullptr ? raw_name : "";
    const std::string name = RelativeName(as_stored);
    if (name.empty() || (opts_.skip_manifest && name == "manifest.json")) continue;
    std::string target = CleanURLPath(root + "/" + name);
    if (target.size() > 1 && target.back() == '/') target.pop_back();
    if (as_stored.empty() || as_stored[0] == '/' || (target != root && target.rfind(root + "/", 0) != 0)) {
      log::Warn(msg.traversal, {{"path", as_stored}});
      continue;
    }
    const mode_t type = archive_entry_filetype(e);
    // Files are written 0644, or 0755 when the archive gave any execute bit;
    // never the archive's own bits (world-writable, setuid, setgid, sticky).
    // A file the archive kept from group and others (the configuration, the
    // database) stays theirs alone: 0600 or 0700.
    const mode_t stored = archive_entry_perm(e);
    mode_t perm = (stored & 0111) != 0 ? 0755 : 0644;
    if ((stored & 0044) == 0) perm &= 0700;
    const bool link = archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr;
    if (type == AE_IFDIR && !link) {
      if (Status s = MakeDirs(target, 0755); !s.ok() && !msg.mkdir_failed.empty())
        log::Write(msg.level, msg.mkdir_failed, {{"dir", target}, {"error", s.message()}});
      continue;
    }
    if (type != AE_IFREG || link) continue;  // links, devices, pipes, sockets
    if (opts_.skip_program &&
        (target == program || ((name == "quelvano" || HasSuffix(name, "/quelvano")) && (perm & 0111) != 0)))
      continue;
    bool is_database = false;
    if (!db.empty()) {
      if (target == db + "-shm" || target == db + "-journal") continue;
      if (target == db) {
        target = StagedDatabasePath(db);
        is_database = true;
      } else if (target == db + "-wal") {
        target = StagedDatabasePath(db) + "-wal";
      }
    }
    if (Status s = MakeDirs(Parent(target), 0755); !s.ok()) {
      if (!msg.mkdir_failed.empty())
        log::Write(msg.level, msg.mkdir_failed, {{"dir", Parent(target)}, {"error", s.message()}});
      continue;
    }
    Status read_error;
    FileWrite w = ReplaceFileWith(target, perm, [&](int fd) {
      char buf[64 * 1024];
      for (;;) {
        la_ssize_t n = r.Read(buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
          read_error = r.Error();
          return EIO;
        }
        if (int err = WriteAll(fd, std::string_view(buf, static_cast<size_t>(n))); err != 0) return err;
      }
    });
    if (!read_error.ok()) return read_error;
    if (!w.replaced()) {
      const std::string& text = w.failed == FileStep::kOpen ? msg.create_failed : msg.write_failed;
      log::Write(msg.level, text, {{"path", target}, {"error", std::strerror(w.error)}});
      // The rest of this entry's content is skipped by the next header.
      continue;
    }
    ++files;
    if (is_database) staged = true;
  }
  if (staged) {
    if (Status s = PrepareStagedDatabase(db); !s.ok()) {
      log::Write(msg.level, msg.write_failed, {{"path", db}, {"error", s.message()}});
      --files;
    }
  } else if (!db.empty()) {
    RemoveStagedDatabase(db);  // a "-wal" without its database
  }
  return files;
}

}  // namespace qv
