/*
 * Creates a uniquely named folder under the system temporary directory, writes and reads files in
 * it, and reads permission bits. A TempDir registers a CleanupOnAbort at construction, so its
 * folder is removed by the destructor or, when the watchdog aborts, by that clean-up.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::test {

namespace {

// mkdtemp replaces the trailing XXXXXX in place and creates the folder, which is why the template
// is a mutable string; failure throws rather than returning a path that does not exist.
std::filesystem::path MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

// The clean-up captures its own copy of the path, so it still works when the abort comes while
// this object is being built or torn down.
TempDir::TempDir()
    : path_(MakeTempDir()), cleanup_([p = path_] {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }) {}

// The error_code overload keeps the destructor from throwing when the folder is already gone.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned FileMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace qv::test
