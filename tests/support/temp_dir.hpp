// A temporary folder removed with everything in it when the object dies,
// or when the test's time limit aborts the program.
#pragma once

#include <filesystem>
#include <string>

#include "support/time_limit.hpp"

namespace qv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes text to a file inside the folder (parents created); returns its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
  CleanupOnAbort cleanup_;
};

std::string ReadFile(const std::filesystem::path& p);
// The permission bits of a file or folder (07777 of st_mode); 0 when missing.
unsigned FileMode(const std::filesystem::path& p);

}  // namespace qv::test
