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
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

QV_SUITE_TIME_LIMIT(MaintenanceProgramNetns, 30);

class MaintenanceProgramNetns : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    WriteConfig("{}");
  }
  static std::string Query(const fs::path& file, const std::string& sql) { return Sql(file, sql); }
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
