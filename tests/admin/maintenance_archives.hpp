// Archives the maintenance tests build: a gzip-compressed tar written with
// libarchive from a list of entries (any name, type, mode or link target,
// including the hostile ones a restore or an update bundle must survive),
// and the file helpers those tests share.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

struct TarEntry {
  std::string name;
  std::string data;  // a regular file's content
  unsigned perm = 0644;
  unsigned type = AE_IFREG;    // AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO ...
  std::string symlink;         // AE_IFLNK target
  std::string hardlink;        // a hard link to this earlier name
  int64_t declared_size = -1;  // the header's size when it should lie; -1: data.size()
};

inline TarEntry Dir(std::string name) { return TarEntry{std::move(name), "", 0755, AE_IFDIR, "", "", -1}; }
inline TarEntry File(std::string name, std::string data, unsigned perm = 0644) {
  return TarEntry{std::move(name), std::move(data), perm, AE_IFREG, "", "", -1};
}

// The entries as a .tar.gz in memory (pax headers, so long names survive).
inline std::string TarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto write = [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const TarEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, t.perm);
    archive_entry_set_mtime(e, 1781000000, 0);
    if (!t.symlink.empty()) archive_entry_set_symlink(e, t.symlink.c_str());
    if (!t.hardlink.empty()) archive_entry_set_hardlink(e, t.hardlink.c_str());
    if (t.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    const bool content = t.type == AE_IFREG && t.hardlink.empty();
    archive_entry_set_size(
        e, content ? (t.declared_size >= 0 ? t.declared_size : static_cast<int64_t>(t.data.size())) : 0);
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (content && !t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Any bytes as one gzip stream (no tar inside).
inline std::string GzipOf(const std::string& raw) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  auto write = [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &out, nullptr, write, nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<int64_t>(raw.size()));
  archive_write_header(a, e);
  archive_write_data(a, raw.data(), raw.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every path below root, relative, sorted (folders end in "/").
inline std::vector<std::string> TreeOf(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::test
