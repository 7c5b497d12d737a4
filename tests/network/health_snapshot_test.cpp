// The health snapshot from prepared /sys and /proc files and a scripted df.
#include <gtest/gtest.h>

#include "network/remote/health_snapshot.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

// Every source gets a readable value, and each field is checked against a worked number. The
// thermal reading 48312 is expected as 48.312. Memory comes out at 75, which is (1000 − 250) /
// 1000 from MemTotal and MemAvailable; MemFree's 100 would have given 90. Disk takes the Use%
// column of df's second line.
TEST(HealthSnapshot, ReadsEverySource) {
  test::TempDir dir;
  test::FakeRunner df;
  df.ReplyWhenContains("df /",
                       "Filesystem     1K-blocks    Used Available Use% Mounted on\n"
                       "/dev/root        7454720 3130088   4001504  44% /\n");
  HealthSources src;
  src.thermal = dir.Write("temp", "48312\n");
  src.meminfo = dir.Write("meminfo", "MemTotal:        1000 kB\nMemFree:  100 kB\nMemAvailable:     250 kB\n");
  src.uptime = dir.Write("uptime", "12345.67 40000.00\n");
  src.runner = &df;
  src.connected_clients = [] { return int64_t{3}; };
  src.ssh_enabled = [] { return true; };
  HealthSnapshot h = BuildHealthSnapshot(src);
  EXPECT_DOUBLE_EQ(h.CPUTemp, 48.312);
  EXPECT_DOUBLE_EQ(h.MemUsedPercent, 75);
  EXPECT_DOUBLE_EQ(h.DiskUsedPercent, 44);
  EXPECT_DOUBLE_EQ(h.UptimeSecs, 12345.67);
  EXPECT_EQ(h.ConnectedClients, 3);
  EXPECT_TRUE(h.SSHEnabled);
  // df is expected to run exactly once, with the root mount as its argument.
  ASSERT_EQ(df.Lines().size(), 1u);
  EXPECT_EQ(df.Lines()[0], "df /");
}

// Each case leaves every source missing or malformed, and every numeric field must stay zero. The
// cases include a non-numeric temperature, a MemTotal of 0, a meminfo with no MemTotal, a one-line
// df reply and a Use% of "n/a".
TEST(HealthSnapshot, UnreadableSourcesLeaveZero) {
  test::TempDir dir;
  struct Case {
    std::string temp, meminfo, uptime, df;
    bool df_fails;
  } cases[] = {
      {"", "", "", "", true},
      {"hot", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", "up", "only one line", false},
      {"48.5", "MemAvailable: 10 kB\n", " ", "Filesystem Size\n/dev/root 1 2 3\n", false},
      {"", "", "", "a b c d e\n/dev/root 1 2 3 n/a% /\n", false},
  };
  for (const auto& c : cases) {
    test::FakeRunner df;
    if (c.df_fails) {
      df.FailWhenContains("df", "df: /: No such file");
    } else {
      df.ReplyWhenContains("df", c.df);
    }
    HealthSources src;
    // An empty text selects a path that is never written, so the read itself fails.
    src.thermal = c.temp.empty() ? (dir / "absent").string() : dir.Write("t", c.temp);
    src.meminfo = c.meminfo.empty() ? (dir / "absent").string() : dir.Write("m", c.meminfo);
    src.uptime = c.uptime.empty() ? (dir / "absent").string() : dir.Write("u", c.uptime);
    src.runner = &df;
    HealthSnapshot h = BuildHealthSnapshot(src);
    EXPECT_EQ(h.CPUTemp, 0) << c.temp;
    EXPECT_EQ(h.MemUsedPercent, 0) << c.meminfo;
    EXPECT_EQ(h.DiskUsedPercent, 0) << c.df;
    EXPECT_EQ(h.UptimeSecs, 0) << c.uptime;
    // connected_clients and ssh_enabled are left unset, so these fields must keep their zero
    // defaults.
    EXPECT_EQ(h.ConnectedClients, 0);
    EXPECT_FALSE(h.SSHEnabled);
  }
}

}  // namespace
}  // namespace qv
