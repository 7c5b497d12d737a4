// Durable replacement of a file: the content and mode on success, and on
// each failing step the old file untouched, no temporary left behind and
// the step named; directory creation.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(ReplaceFile, WritesTheNewContentWithItsMode) {
  test::TempDir dir;
  const std::string path = dir.Write("config.json", "old");
  dir.Write("config.json.tmp", "stale temporary file of a crash");
  ::chmod((dir / "config.json.tmp").c_str(), 0666);

  FileWrite w = ReplaceFile(path, "new", 0600);
  ASSERT_TRUE(w.ok()) << static_cast<int>(w.failed) << " " << w.error;
  EXPECT_EQ(test::ReadFile(path), "new");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(w.tmp));
  EXPECT_EQ(w.tmp, path + ".tmp");
}

TEST(ReplaceFile, AFailedStepLeavesTheOldFile) {
  test::TempDir dir;
  // Open: the folder does not exist.
  FileWrite open = ReplaceFile((dir / "missing" / "f").string(), "x", 0644);
  EXPECT_EQ(open.failed, FileStep::kOpen);
  EXPECT_EQ(open.error, ENOENT);
  EXPECT_FALSE(open.replaced());

  // Rename: the target is a folder that is not empty.
  dir.Write("target/inside", "kept");
  FileWrite rename = ReplaceFile((dir / "target").string(), "x", 0644);
  EXPECT_EQ(rename.failed, FileStep::kRename);
  EXPECT_NE(rename.error, 0);
  EXPECT_FALSE(fs::exists(rename.tmp));
  EXPECT_EQ(test::ReadFile(dir / "target" / "inside"), "kept");

  // Write: a file-size limit of 4 bytes makes the write of 64 fail (in a
  // child, so the limit never touches this process).
  const std::string path = dir.Write("sessions.json", "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4, 4
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    FileWrite w = ReplaceFile(path, std::string(64, 'n'), 0644);
    ::_exit(w.failed == FileStep::kWrite && w.error == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test::ReadFile(path), "old");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(MakeDirs, CreatesEveryMissingFolder) {
  test::TempDir dir;
  const std::string deep = (dir / "a" / "b" / "c").string();
  ASSERT_TRUE(MakeDirs(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  // 0755, less what the umask takes away: never group or other write.
  EXPECT_EQ(fs::status(deep).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  EXPECT_TRUE(MakeDirs(deep).ok());  // already there

  const std::string file = dir.Write("file", "x");
  Status s = MakeDirs(file + "/data");
  EXPECT_EQ(s.message(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(MakeDirs("").message(), "mkdir: empty path");
}

}  // namespace
}  // namespace qv
