// Backup and update archives through the extractor, into a fresh folder
// each run (removed afterwards).
//
// Input: one byte of options (bit 0: a restore, else an update; bit 1: the
// rest is taken as it stands, else it is a tar that this target compresses
// with gzip first, so the mutations reach the tar headers), then the
// archive.
//
// Checks: nothing is created outside the installation folder (its parent
// holds nothing else afterwards), no link of any kind is created inside
// it; a restore never touches the program file or the live database; the
// extractor never writes when Check refused the archive.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "admin/maintenance/archive_extractor.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "tar_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string Gzip(std::string_view raw) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) Fail("deflateInit2", "");
  std::string out(deflateBound(&z, static_cast<uLong>(raw.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Fail("deflate", "");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The run's folder, removed when the fuzzer exits.
struct Folder {
  fs::path dir;
  Folder() {
    // Memory-backed when there is one: every written file is synced.
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/qv-tar-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp", tmpl);
    dir = tmpl;
    qv::log::SetSink([](std::string_view) {});
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& Parent() {
  static Folder folder;
  return folder.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool restore = (data[0] & 1) != 0;
  const bool raw = (data[0] & 2) != 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string archive = raw ? std::string(body) : Gzip(body);

  const fs::path parent = Parent();
  const fs::path install = parent / "install";
  std::error_code ec;
  fs::remove_all(install, ec);
  fs::create_directories(install / "data");
  const fs::path program = install / "quelvano";
  const fs::path db = install / "data" / "quelvano.db";
  Put(program, "PROGRAM");
  Put(db, "LIVE");

  qv::ExtractOptions o;
  o.install_dir = install.string();
  o.skip_program = restore;
  o.skip_manifest = !restore;
  if (restore) o.live_database = db.string();
  o.max_unpacked = 1 << 20;
  o.max_entries = 256;
  o.messages.traversal = "traversal";
  o.messages.mkdir_failed = "mkdir failed";
  o.messages.create_failed = "create failed";
  o.messages.write_failed = "write failed";
  qv::ArchiveExtractor x(o);
  qv::ArchiveInput in{archive, ""};
  if (qv::Status s = x.Check(in); s.ok()) {
    (void)x.Extract(in);
  } else {
    // Nothing but the two files placed above.
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(install); it != fs::recursive_directory_iterator(); ++it) ++n;
    if (n != 3) Fail("a refused archive wrote", s.message());
  }

  for (const auto& e : fs::directory_iterator(parent))
    if (e.path().filename() != "install") Fail("written outside the folder", e.path().string());
  for (auto it = fs::recursive_directory_iterator(install); it != fs::recursive_directory_iterator(); ++it) {
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) Fail("a link was created", it->path().string());
    if (!fs::is_directory(st) && !fs::is_regular_file(st)) Fail("a special file was created", it->path().string());
    if (fs::is_regular_file(st)) {
      struct stat raw_st {};
      if (::lstat(it->path().c_str(), &raw_st) == 0 && raw_st.st_nlink != 1)
        Fail("a hard link was created", it->path().string());
    }
  }
  if (restore) {
    if (!fs::is_regular_file(program) || Slurp(program) != "PROGRAM") Fail("the program file was replaced", "");
    if (!fs::is_regular_file(db) || Slurp(db) != "LIVE") Fail("the live database was overwritten", "");
  }
  fs::remove_all(install, ec);
  return 0;
}
