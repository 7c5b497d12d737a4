// A failure injected at each system call of the durable file replacement:
// the step and errno reported, the old file as it was (or the new one whole
// once the rename has happened), no temporary file left behind, and no
// endless loop on a write that stores nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

enum class Call { kOpen, kWrite, kFsync, kClose, kRename };

// The system calls, with the nth call of one of them failing with `error`
// (n counts from 1). A failing write may first store `partial` bytes, as a
// disk that fills up half way through does.
struct Faulty {
  Call call;
  int nth;
  int error;
  size_t partial = 0;
  int seen = 0;
  bool fail_next_write = false;

  bool Hit(Call c) { return c == call && ++seen == nth; }
  FileOps Ops() {
    const FileOps& real = SystemFileOps();
    FileOps o = real;
    o.open = [this, &real](const char* p, int f, mode_t m) {
      if (Hit(Call::kOpen)) return errno = error, -1;
      return real.open(p, f, m);
    };
    o.write = [this, &real](int fd, const void* b, size_t n) -> ssize_t {
      if (fail_next_write || (Hit(Call::kWrite) && partial == 0)) {
        errno = error;
        return error == 0 ? 0 : -1;
      }
      if (call == Call::kWrite && seen == nth && partial > 0 && n > partial) {
        fail_next_write = true;  // the disk is full from here on
        return real.write(fd, b, partial);
      }
      return real.write(fd, b, n);
    };
    o.fsync = [this, &real](int fd) {
      if (Hit(Call::kFsync)) return errno = error, -1;
      return real.fsync(fd);
    };
    o.close = [this, &real](int fd) {
      if (Hit(Call::kClose)) {
        real.close(fd);  // as the kernel does: the descriptor is gone all the same
        return errno = error, -1;
      }
      return real.close(fd);
    };
    o.rename = [this, &real](const char* a, const char* b) {
      if (Hit(Call::kRename)) return errno = error, -1;
      return real.rename(a, b);
    };
    return o;
  }
};

TEST(ReplaceFileFault, EachFailedStepIsReportedAndLeavesOneWholeFile) {
  struct Case {
    const char* name;
    Call call;
    int nth;
    int error;
    FileStep step;
    bool replaced;  // the new content is in place
  };
  const Case cases[] = {
      {"no room for the temporary file", Call::kOpen, 1, ENOSPC, FileStep::kOpen, false},
      {"disk full at the write", Call::kWrite, 1, ENOSPC, FileStep::kWrite, false},
      {"I/O error at the write", Call::kWrite, 1, EIO, FileStep::kWrite, false},
      {"fsync of the file fails", Call::kFsync, 1, EIO, FileStep::kSync, false},
      {"disk full at the fsync", Call::kFsync, 1, ENOSPC, FileStep::kSync, false},
      {"close reports a lost write", Call::kClose, 1, EIO, FileStep::kClose, false},
      {"rename fails", Call::kRename, 1, EIO, FileStep::kRename, false},
      {"rename finds no room for the entry", Call::kRename, 1, ENOSPC, FileStep::kRename, false},
      {"the folder cannot be opened", Call::kOpen, 2, EMFILE, FileStep::kSyncDir, true},
      {"fsync of the folder fails", Call::kFsync, 2, EIO, FileStep::kSyncDir, true},
  };
  const std::string old_text = R"({"machine":{"name":"old"}})";
  const std::string new_text = R"({"machine":{"name":"new, and longer than the old one"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.Write("quelvano.json", old_text);
    Faulty f{c.call, c.nth, c.error};
    const FileOps ops = f.Ops();
    FileWrite w = ReplaceFile(path, new_text, 0600, ops);
    EXPECT_EQ(w.failed, c.step);
    EXPECT_EQ(w.error, c.error);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.replaced(), c.replaced);
    EXPECT_EQ(test::ReadFile(path), c.replaced ? new_text : old_text);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    // The next write, without the fault, goes through.
    FileWrite again = ReplaceFile(path, "{}", 0600);
    EXPECT_TRUE(again.ok()) << static_cast<int>(again.failed) << " " << again.error;
    EXPECT_EQ(test::ReadFile(path), "{}");
  }
}

TEST(ReplaceFileFault, WritesThatStopHalfWayNeverReachTheFile) {
  struct Case {
    const char* name;
    int nth;         // the write call that misbehaves
    size_t partial;  // bytes it stores (every later write fails); 0: it fails itself
    int error;       // 0: the write stores nothing and says nothing
    bool ok;
    int reported;
  };
  const Case cases[] = {
      // The disk fills up after part of the content: the short write is
      // followed, the next one fails.
      {"disk full half way", 1, 1000, ENOSPC, false, ENOSPC},
      // A write that returns 0 would loop forever: it is a full disk.
      {"a write that stores nothing", 1, 0, 0, false, ENOSPC},
      // An interrupted write is simply made again.
      {"interrupted once", 1, 0, EINTR, true, 0},
  };
  const std::string old_text(3000, 'o');
  const std::string new_text(5000, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.Write("persisted_sessions.json", old_text);
    Faulty f{Call::kWrite, c.nth, c.error, c.partial};
    const FileOps ops = f.Ops();
    FileWrite w = ReplaceFile(path, new_text, 0644, ops);
    EXPECT_EQ(w.ok(), c.ok);
    EXPECT_EQ(w.error, c.reported);
    if (!c.ok) {
      EXPECT_EQ(w.failed, FileStep::kWrite);
    }
    EXPECT_EQ(test::ReadFile(path), c.ok ? new_text : old_text);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

// Streamed content (archives unpacked piece by piece) fails the same way
// when its writer gives up, and the fault of the file system reaches it.
TEST(ReplaceFileFault, StreamedContentThatFailsLeavesNothing) {
  test::TempDir dir;
  const std::string path = dir.Write("quelvano", "the old program");
  Faulty f{Call::kWrite, 2, ENOSPC};
  const FileOps ops = f.Ops();
  FileWrite w = ReplaceFileWith(
      path, 0755,
      [&](int fd) {
        for (int i = 0; i < 4; ++i) {
          if (int e = WriteAll(fd, std::string(4096, 'x'), ops); e != 0) return e;
        }
        return 0;
      },
      ops);
  EXPECT_EQ(w.failed, FileStep::kWrite);
  EXPECT_EQ(w.error, ENOSPC);
  EXPECT_EQ(test::ReadFile(path), "the old program");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

}  // namespace
}  // namespace qv
