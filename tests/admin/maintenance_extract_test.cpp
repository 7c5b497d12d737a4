// Unpacking hostile and broken archives over an installation folder, under
// the rules the restore and the update bundle share: names that climb out
// or start at "/", links, devices and pipes never land; modes are masked;
// the program file and the live database are never written in place; a
// bomb, a truncated stream or something that is not gzip writes nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "admin/maintenance/archive_extractor.hpp"
#include "admin/maintenance/staged_database.hpp"
#include "admin/maintenance_archives.hpp"
#include "support/log_capture.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class ExtractTest : public ::testing::Test {
 protected:
  ExtractOptions Restore() const {
    ExtractOptions x;
    x.install_dir = (dir_ / "opt").string();
    x.skip_program = true;
    x.live_database = (dir_ / "opt/data/quelvano.db").string();
    x.messages.traversal = "restore skipping path traversal attempt";
    x.messages.create_failed = "create failed";
    x.messages.write_failed = "write failed";
    return x;
  }
  Result<int> Unpack(const std::string& archive, ExtractOptions x) {
    ArchiveExtractor ex(std::move(x));
    if (Status s = ex.Check({archive, {}}); !s.ok()) return s;
    return ex.Extract({archive, {}});
  }
  void SetUp() override { fs::create_directories(dir_ / "opt"); }

  TempDir dir_;
};

// Each hostile entry beside one harmless file: only the harmless one lands,
// and nothing appears outside the folder.
TEST_F(ExtractTest, HostileEntriesAreSkipped) {
  struct Case {
    const char* name;
    TarEntry entry;
    bool warned;  // a traversal warning names it
  };
  TarEntry link{"b/link", "", 0777, AE_IFLNK, "/etc/passwd", "", -1};
  TarEntry hard{"b/hard", "", 0644, AE_IFREG, "", "b/ok.txt", -1};
  TarEntry device{"b/null", "", 0666, AE_IFCHR, "", "", -1};
  TarEntry fifo{"b/pipe", "", 0644, AE_IFIFO, "", "", -1};
  const std::vector<Case> cases = {
      {"climbs_out", File("b/../../escaped.txt", "x"), true},
      {"climbs_deep", File("b/x/../../../../escaped.txt", "x"), true},
      {"absolute", File("/escaped.txt", "x"), true},
      {"sibling_with_the_same_prefix", File("b/../opt2/escaped.txt", "x"), true},
      {"symlink", link, false},
      {"symlink_dir_then_file", TarEntry{"b/up", "", 0777, AE_IFLNK, "..", "", -1}, false},
      {"hard_link", hard, false},
      {"char_device", device, false},
      {"fifo", fifo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "opt");
    fs::create_directories(dir_ / "opt");
    LogCapture logs;
    auto n = Unpack(TarGz({Dir("b"), File("b/ok.txt", "fine"), c.entry}), Restore());
    ASSERT_OK(n);
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(TreeOf(dir_ / "opt"), (std::vector<std::string>{"ok.txt"}));
    EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "opt2"));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escaped.txt"));
    EXPECT_EQ(logs.Has("restore skipping path traversal attempt"), c.warned);
    if (c.warned) {
      EXPECT_TRUE(logs.Has(c.entry.name)) << "the warning names the entry as stored";
    }
  }
}

// A link planted by an earlier entry is never followed by a later file.
TEST_F(ExtractTest, FileBehindASkippedLinkStaysInside) {
  fs::create_directories(dir_ / "outside");
  auto n = Unpack(TarGz({TarEntry{"b/evil", "", 0777, AE_IFLNK, (dir_ / "outside").string(), "", -1},
                         File("b/evil/planted.txt", "x")}),
                  Restore());
  ASSERT_OK(n);
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "opt/evil"));
}

TEST_F(ExtractTest, ModesAreMaskedAndTheProgramIsKept) {
  fs::create_directories(dir_ / "opt");
  { std::ofstream(dir_ / "opt/quelvano") << "running program"; }
  auto n = Unpack(TarGz({Dir("b"), File("b/tool.sh", "#!/bin/sh\n", 04755), File("b/group", "g", 02775),
                         File("b/sticky", "s", 01644), File("b/quelvano", "new program", 0755),
                         File("b/sub/quelvano", "another", 0700), File("b/notes/quelvano", "plain text", 0644),
                         File("b/all", "a", 04777), File("b/open", "o", 0666), File("b/owner", "x", 0144),
                         File("b/secret", "p", 0600), TarEntry{"b/wide", "", 07777, AE_IFDIR, "", "", -1}}),
                  Restore());
  ASSERT_OK(n);
  EXPECT_EQ(*n, 8);
  // Files are 0644, or 0755 with any execute bit: never setuid, setgid,
  // sticky or writable by others, whatever the archive says; a file kept
  // from the others stays so; folders are 0755.
  EXPECT_EQ(ModeOf(dir_ / "opt/tool.sh"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "opt/group"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "opt/sticky"), 0644u);
  EXPECT_EQ(ModeOf(dir_ / "opt/all"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "opt/open"), 0644u);
  EXPECT_EQ(ModeOf(dir_ / "opt/owner"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "opt/secret"), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "opt/wide"), 0755u);
  EXPECT_EQ(ReadFile(dir_ / "opt/quelvano"), "running program");
  EXPECT_FALSE(fs::exists(dir_ / "opt/sub/quelvano"));
  EXPECT_EQ(ReadFile(dir_ / "opt/notes/quelvano"), "plain text");
  EXPECT_FALSE(fs::exists(dir_ / "opt/tool.sh.tmp"));
}

TEST_F(ExtractTest, UpdateBundleWritesTheProgramAndSkipsItsManifest) {
  ExtractOptions x;
  x.install_dir = (dir_ / "opt").string();
  x.skip_manifest = true;
  auto n = Unpack(TarGz({Dir("bundle"), File("bundle/quelvano", "v2", 0755), File("bundle/manifest.json", "{}"),
                         File("bundle/web/manifest.json", "kept")}),
                  x);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(ReadFile(dir_ / "opt/quelvano"), "v2");
  EXPECT_EQ(ModeOf(dir_ / "opt/quelvano"), 0755u);
  EXPECT_FALSE(fs::exists(dir_ / "opt/manifest.json"));
  EXPECT_EQ(ReadFile(dir_ / "opt/web/manifest.json"), "kept");
}

// Archives that must write nothing at all, with the error each gives.
TEST_F(ExtractTest, BrokenAndOversizedArchivesWriteNothing) {
  const std::string good = TarGz({Dir("b"), File("b/a.txt", std::string(3000, 'a')), File("b/z.txt", "z")});
  std::vector<TarEntry> many = {Dir("b")};
  for (int i = 0; i < 30; ++i) many.push_back(File("b/f" + std::to_string(i), "x"));
  struct Case {
    const char* name;
    std::string archive;
    uint64_t max_unpacked, max_entries;
    std::string error;  // a part of the text
    bool not_gzip;      // kNotGzip: not gzip at all
  };
  const std::vector<Case> cases = {
      {"not_gzip", "PK\x03\x04 this is a zip", 1 << 20, 100, "not a gzip stream", true},
      {"empty", "", 1 << 20, 100, "not a gzip stream", true},
      {"plain_tar", std::string(1024, '\0'), 1 << 20, 100, "not a gzip stream", true},
      {"truncated", good.substr(0, good.size() / 2), 1 << 20, 100, "", false},
      {"gzip_of_garbage", GzipOf(std::string(4096, 'G')), 1 << 20, 100, "", false},
      // 16 MiB of zeros compress to about 16 KiB.
      {"bomb", TarGz({Dir("b"), File("b/zeros", std::string(16u << 20, '\0'))}), 1 << 20, 100,
       "archive unpacks to more than 1048576 bytes", false},
      {"too_many_entries", TarGz(many), 1 << 20, 20, "archive holds more than 20 entries", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractOptions x = Restore();
    x.max_unpacked = c.max_unpacked;
    x.max_entries = c.max_entries;
    ArchiveExtractor ex(x);
    Status s = ex.Check({c.archive, {}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.Is(kNotGzip), c.not_gzip) << s.message();
    EXPECT_TRUE(s.Is(Code::kInvalid)) << s.message();  // the archive is to blame, not the machine
    if (!c.error.empty()) {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "opt"));
  }
  // The same bounds let the intact archive through, and from a file too.
  const std::string path = dir_.Write("good.tar.gz", good);
  ArchiveExtractor ex(Restore());
  ASSERT_OK(ex.Check({{}, path}));
  auto n = ex.Extract({{}, path});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(ReadFile(dir_ / "opt/a.txt"), std::string(3000, 'a'));
  // An input the machine cannot read is its own failure, not the archive's.
  Status gone = ex.Check({{}, (dir_ / "gone.tar.gz").string()});
  EXPECT_TRUE(gone.Is(Code::kError)) << gone.message();
  EXPECT_NE(gone.message().find("No such file"), std::string::npos) << gone.message();
}

// The live database is staged beside itself, never written in place; its
// shared-memory file is never restored.
TEST_F(ExtractTest, DatabaseIsStagedNotOverwritten) {
  fs::create_directories(dir_ / "opt/data");
  const std::string db = (dir_ / "opt/data/quelvano.db").string();
  { std::ofstream(db) << "live"; }
  // Not a database: the staged file fails its check and is removed again.
  auto n = Unpack(TarGz({Dir("b"), File("b/data/quelvano.db", "not sqlite"), File("b/data/quelvano.db-shm", "x"),
                         File("b/config.json", "{}")}),
                  Restore());
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);  // the configuration only
  EXPECT_EQ(ReadFile(db), "live");
  EXPECT_FALSE(fs::exists(StagedDatabasePath(db)));
  EXPECT_FALSE(fs::exists(db + "-shm"));
}

}  // namespace
}  // namespace qv::test
