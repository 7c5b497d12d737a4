// The built program and the maintenance wiring: a restore staged by an
// earlier run is put in place before the database is opened, and the
// scheduler loads the restored schedules at start. Runs in the program
// sandbox (own namespaces, stand-ins first on PATH); needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

QV_SUITE_TIME_LIMIT(MaintenanceProgramNetns, 30);

class MaintenanceProgramNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(fs::exists(test::ProgramPath())) << test::ProgramPath();
    config_ = dir_.Write("quelvano.json", "{}");
  }
  test::ProgramOptions Options() const {
    test::ProgramOptions o;
    o.env = {{"QUELVANO_CONFIG", config_},
             {"QUELVANO_DB_DIR", (dir_ / "data").string()},
             {"QUELVANO_THEME_DIR", (dir_ / "theme").string()},
             {"QUELVANO_BASE_DIR", dir_.str()}};
    return o;
  }
  static std::string Query(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_exec(
          db, sql.c_str(),
          [](void* p, int n, char** v, char**) {
            auto* s = static_cast<std::string*>(p);
            for (int i = 0; i < n; ++i) *s += (v[i] ? v[i] : "NULL") + std::string(i + 1 < n ? "|" : "\n");
            return 0;
          },
          &out, nullptr);
    }
    sqlite3_close(db);
    return out;
  }
  test::TempDir dir_;
  std::string config_;
};

TEST_F(MaintenanceProgramNetns, StagedRestoreIsAppliedBeforeTheDatabaseOpens) {
  const fs::path db = dir_ / "data" / "quelvano.db";
  {
    test::Program first(dir_, Options());
    ASSERT_TRUE(first.WaitForRecord("server starting")) << first.Logs();
    EXPECT_EQ(first.Stop(SIGTERM), 0);
  }
  // What a restore leaves: a self-contained copy holding a schedule the
  // live database has not.
  const fs::path staged = dir_ / "data" / "quelvano.db.restore";
  fs::copy_file(db, staged);
  Query(staged,
        "PRAGMA journal_mode=DELETE; INSERT INTO schedules (action, cron_expr, is_active) VALUES "
        "('backup', '0 2 * * *', 1)");
  ASSERT_EQ(Query(staged, "SELECT count(*) FROM schedules"), "1\n");
  ASSERT_EQ(Query(db, "SELECT count(*) FROM schedules"), "0\n");

  test::Program second(dir_, Options());
  ASSERT_TRUE(second.WaitForRecord("server starting")) << second.Logs();
  EXPECT_TRUE(second.Record("restored database applied")) << second.Logs();
  EXPECT_TRUE(second.Record("OTA updater initialized")) << second.Logs();
  EXPECT_EQ(second.Stop(SIGTERM), 0);
  EXPECT_NE(second.Err().find("scheduler: loaded schedules count=1"), std::string::npos) << second.Err();
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(Query(db, "SELECT action || ' ' || cron_expr FROM schedules"), "backup 0 2 * * *\n");
}

}  // namespace
}  // namespace qv
