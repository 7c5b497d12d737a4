// Five-field cron matching, and the scheduler's actions: the reboot through
// the runner, scheduled backups (mode 0600, without their own folder, the
// newest three kept) and the row's last run.
#include <gtest/gtest.h>

#include <ctime>

#include "admin/maintenance/archive_extractor.hpp"
#include "admin/maintenance/cron_expression.hpp"
#include "admin/maintenance/schedule.hpp"
#include "admin/maintenance/scheduler.hpp"
#include "admin/maintenance_archives.hpp"
#include "admin/tables.hpp"
#include "store/mapper.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// 2026-03-09 is a Monday.
std::tm At(int year, int mon, int mday, int hour, int min) {
  // Setting tm_isdst to -1 lets mktime decide daylight saving itself, so the given wall-clock hour
  // and minute are kept. mktime also normalises the struct and computes the weekday, and
  // localtime_r turns the seconds back into a fully filled local time for CronMatches to read.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_isdst = -1;
  std::time_t secs = std::mktime(&t);  // fills tm_wday
  std::tm out{};
  localtime_r(&secs, &out);
  return out;
}

// Each row pairs an expression with a local time and the expected answer. The times come from At,
// so their weekdays are the ones mktime computed.
TEST(CronMatch, Table) {
  struct Case {
    const char* expr;
    std::tm when;
    bool match;
  };
  const std::tm mon_0830 = At(2026, 3, 9, 8, 30);
  const std::tm sun_0000 = At(2026, 3, 8, 0, 0);
  const std::tm sat_1545 = At(2026, 3, 14, 15, 45);  // the 14th, a Saturday
  const std::tm first_0300 = At(2026, 4, 1, 3, 0);   // a Wednesday
  const Case cases[] = {
      {"* * * * *", mon_0830, true},
      {"30 8 * * *", mon_0830, true},
      {"31 8 * * *", mon_0830, false},
      {"30 9 * * *", mon_0830, false},
      // steps
      {"*/15 * * * *", mon_0830, true},
      {"*/15 * * * *", sat_1545, true},
      {"*/7 * * * *", mon_0830, false},
      {"10/20 * * * *", mon_0830, true},  // 10, 30, 50
      {"10/20 * * * *", sat_1545, false},
      {"0-30/10 8 * * *", mon_0830, true},
      {"0-20/10 8 * * *", mon_0830, false},
      // ranges and lists
      {"30 8-17 * * *", mon_0830, true},
      {"30 9-17 * * *", mon_0830, false},
      {"0,15,30,45 * * * *", mon_0830, true},
      {"5,10 * * * *", mon_0830, false},
      {"0-5,28-32 * * * *", mon_0830, true},
      {"030 08 * * *", mon_0830, true},  // leading zeros
      // months and days of the week (0 and 7 are Sunday)
      {"* * * 3 *", mon_0830, true},
      {"* * * 4-12 *", mon_0830, false},
      {"* * * * 1", mon_0830, true},
      {"* * * * 1-5", sat_1545, false},
      {"* * * * 0", sun_0000, true},
      {"* * * * 7", sun_0000, true},
      {"* * * * 6,7", sat_1545, true},
      // day of month with day of week: either, when both are restricted
      {"* * 14 * 1", sat_1545, true},   // the 14th, not a Monday
      {"* * 14 * 1", mon_0830, true},   // a Monday, not the 14th
      {"* * 13 * 1", sat_1545, false},  // neither
      {"* * 1 * 5", first_0300, true},
      {"* * */2 * 6", sat_1545, false},  // a step on "*" counts as unrestricted: both must match
      {"* * 14 * *", sat_1545, true},
      {"* * 14 * *", mon_0830, false},
      {"0 3 1 * *", first_0300, true},
      // what cannot be read never matches
      {"* * * *", mon_0830, false},
      {"* * * * * *", mon_0830, false},
      {"60 * * * *", mon_0830, false},
      {"30 24 * * *", mon_0830, false},
      {"* * 0 * *", mon_0830, false},
      {"* * * 13 *", mon_0830, false},
      {"* * * * 8", mon_0830, false},
      {"*/0 * * * *", mon_0830, false},
      {"5-1 * * * *", mon_0830, false},
      {"a * * * *", mon_0830, false},
      {"30, 8 * * *", mon_0830, false},
      {"* * * JAN *", mon_0830, false},
      {"", mon_0830, false},
  };
  // The streamed message names the expression and the time, so a failing row is identified without
  // an index.
  for (const Case& c : cases) {
    EXPECT_EQ(CronMatches(c.expr, c.when), c.match) << '"' << c.expr << "\" at " << std::asctime(&c.when);
  }
}

// A wrong number of fields and an out-of-range value are logged under different texts, and both
// still answer false.
TEST(CronMatch, UnreadableExpressionsAreWarned) {
  LogCapture logs;
  EXPECT_FALSE(CronMatches("* * *", At(2026, 3, 9, 8, 30)));
  EXPECT_TRUE(logs.Has("scheduler: invalid cron expression"));
  EXPECT_FALSE(CronMatches("* * * 13 *", At(2026, 3, 9, 8, 30)));
  EXPECT_TRUE(logs.Has("scheduler: invalid cron field"));
}

// The install folder gets a config file and a program file with mode 0755. The backup test later
// checks that archives carry the first and leave out the second.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    w_.dir.Write("config.json", R"({"secret":"s"})");
    w_.dir.Write("quelvano", "program");
    fs::permissions(w_.dir / "quelvano", fs::perms(0755));
  }
  std::unique_ptr<Scheduler> Make() {
    SchedulerOptions o;
    o.install_dir = w_.dir.str();
    o.backups_dir = (w_.dir / "backups").string();
    o.database_path = w_.DatabasePath();
    o.runner = &runner_;
    auto s = std::make_unique<Scheduler>(w_.db(), o);
    // Loads the rows, then stops before the first wake-up.
    StopToken stop;
    // Requesting the stop before Start makes it load the active rows and return at once, so
    // nothing runs on its own and every test moves time through Tick.
    stop.RequestStop();
    EXPECT_OK(s->Start(stop));
    return s;
  }
  // Returns the row's ID as it stands after Insert; the reboot test uses it to read the row back.
  uint64_t Add(const std::string& action, const std::string& cron) {
    Schedule s;
    s.Action = action;
    s.CronExpr = cron;
    EXPECT_OK(Insert(w_.db(), s));
    return s.ID;
  }
  // Turns a local wall-clock time in At's month into a system_clock point, the form Tick takes;
  // mktime reads the tm as local time.
  static SysTime Local(int day, int hour, int min) {
    std::tm t = At(2026, 3, day, hour, min);
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
  }
  // Sorted so the timestamped archive names run from oldest to newest. A missing backups folder
  // gives an empty list instead of an iterator error.
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    if (!fs::exists(w_.dir / "backups")) return out;
    for (const auto& e : fs::directory_iterator(w_.dir / "backups")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ServiceStack w_{WithTables({AddAdminTables})};
  FakeRunner runner_;
};

// Three rows: a reboot at 03:00, an unknown action due every minute, and an inactive reboot also
// due every minute.
TEST_F(SchedulerTest, RebootRunsThroughTheRunnerAtItsMinute) {
  const uint64_t id = Add("reboot", "0 3 * * *");
  Add("shutdown", "* * * * *");  // unknown: warned, nothing runs
  Schedule inactive;
  inactive.Action = "reboot";
  inactive.CronExpr = "* * * * *";
  inactive.IsActive = false;
  ASSERT_OK(Insert(w_.db(), inactive));
  // The column is also cleared in the table itself, so the row is stored inactive whatever Insert
  // writes for the field.
  ASSERT_OK(UpdateColumns<Schedule>(w_.db(), inactive.ID, {{"is_active", false}}));
  LogCapture logs;
  auto s = Make();
  // Two rows are loaded: the inactive one is left out, while the unknown action still counts.
  EXPECT_EQ(s->Loaded(), 2u);
  // At 02:59 only the unknown action is due; it produces the warning and no command.
  s->Tick(Local(9, 2, 59));
  EXPECT_TRUE(runner_.Lines().empty());
  EXPECT_TRUE(logs.Has("scheduler: unknown action"));
  s->Tick(Local(9, 3, 0));
  // Only one line at 03:00, because the inactive every-minute reboot would have added a second.
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"reboot"});
  auto row = First<Schedule>(w_.db(), "id = ?", {SqlValue(static_cast<int64_t>(id))});
  ASSERT_OK(row);
  ASSERT_TRUE(row->LastRunAt.has_value());
  // LastRunAt is kept in whole seconds and equals the tick's time, not the wall clock.
  EXPECT_EQ(row->LastRunAt->Unix(), std::chrono::system_clock::to_time_t(Local(9, 3, 0)));

  // At 03:00 on the next day the runner fails; the failure ends as a log line and Tick returns
  // normally.
  runner_.FailWhenContains("reboot", "reboot: not permitted");
  s->Tick(Local(10, 3, 0));
  EXPECT_TRUE(logs.Has("scheduler: reboot failed"));
}

TEST_F(SchedulerTest, BackupsKeepTheNewestThreeAndHoldNoOldBackups) {
  Add("backup", "* * * * *");
  auto s = Make();
  w_.dir.Write("backups/notes.txt", "the operator's own");
  // One backup each minute from 04:00 to 04:04. After pruning, only the 04:02, 04:03 and 04:04
  // archives remain, and notes.txt, written after Make, shows that pruning leaves other files
  // alone.
  for (int min = 0; min < 5; ++min) s->Tick(Local(9, 4, min));
  EXPECT_EQ(Backups(), (std::vector<std::string>{"notes.txt", "quelvano-backup-20260309-040200.tar.gz",
                                                 "quelvano-backup-20260309-040300.tar.gz",
                                                 "quelvano-backup-20260309-040400.tar.gz"}));
  const fs::path newest = w_.dir / "backups/quelvano-backup-20260309-040400.tar.gz";
  // The newest archive is readable and writable by its owner only.
  EXPECT_EQ(ModeOf(newest), 0600u);

  // The newest backup restores the folder without the backups in it, and
  // with the database as a snapshot that is staged, not written in place.
  TempDir out;
  // The live database path is given so the extractor stages the archived database beside it under
  // a .restore name instead of writing over it.
  ExtractOptions x;
  x.install_dir = out.str();
  x.live_database = (out / "quelvano.db").string();
  ArchiveExtractor ex(x);
  // Check runs before Extract, as a restore does, and both take the same source.
  ASSERT_OK(ex.Check({{}, newest.string()}));
  ASSERT_OK(ex.Extract({{}, newest.string()}));
  EXPECT_EQ(ReadFile(out / "config.json"), R"({"secret":"s"})");
  // Neither the backups folder nor the program file is in the archive, so neither appears after
  // extraction.
  EXPECT_FALSE(fs::exists(out / "backups"));
  EXPECT_FALSE(fs::exists(out / "quelvano")) << "the program file is not archived";
  EXPECT_TRUE(fs::exists(out / "quelvano.db.restore"));
  EXPECT_FALSE(fs::exists(out / "quelvano.db"));
}

}  // namespace
}  // namespace qv::test
