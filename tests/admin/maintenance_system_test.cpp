// The system routes over loopback through the real server: a backup and its
// restore with the records intact (the database staged, then put in place
// as the next start does), the restore ending every earlier token, the restore's refusals, the log tail's argument
// check, the factory reset's confirmation, and the information page with
// and without its providers. Every command goes to a recording runner.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include "admin/auth_handler.hpp"
#include "admin/maintenance/backup_archive.hpp"
#include "admin/maintenance/schedule.hpp"
#include "admin/maintenance/staged_database.hpp"
#include "admin/maintenance/system_handler.hpp"
#include "admin/maintenance_archives.hpp"
#include "admin/tables.hpp"
#include "store/mapper.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_server.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/wait.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Entry names of a .tar.gz, in archive order.
std::vector<std::string> EntryNames(const std::string& archive) {
  // Reads only the headers: libarchive skips each entry's data when the next header is requested.
  // An archive that fails to open gives an empty list, and reading stops at the first header that
  // is not ARCHIVE_OK, so a damaged archive lists only the entries before the damage.
  std::vector<std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, archive.data(), archive.size()) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.emplace_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return out;
}

// Builds one form part under the boundary XyZ, which callers repeat in their Content-Type. field
// names the part; the file name and part type are fixed.
std::string Multipart(const std::string& field, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"b.tar.gz\"\r\nContent-Type: application/gzip\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

class SystemRoutesTest : public ::testing::Test {
 protected:
  // The proc paths point inside the temporary folder and start out missing, so the info test can
  // see both the empty and the filled answer. A zero reboot delay lets the reboot command follow
  // the reply at once, and every command lands in runner_ instead of the system.
  SystemRoutesTest() {
    w_.dir.Write("config.json", R"({"admin":{"passwordHash":"x"}})");
    w_.dir.Write("theme/background.png", "png");
    w_.dir.Write("quelvano", "program");
    fs::permissions(w_.dir / "quelvano", fs::perms(0755));
    opts_.install_dir = w_.dir.str();
    opts_.backups_dir = (w_.dir / "backups").string();
    opts_.database_path = w_.DatabasePath();
    opts_.uptime_file = (w_.dir / "proc/uptime").string();
    opts_.meminfo_file = (w_.dir / "proc/meminfo").string();
    opts_.thermal_file = (w_.dir / "proc/temp").string();
    opts_.runner = &runner_;
    opts_.reboot_delay = std::chrono::milliseconds(0);
  }
  // Builds the handler from opts_ as they stand, so a test that changes opts_ must do it before
  // calling Serve.
  void Serve() {
    handler_ = std::make_unique<SystemHandler>(w_.config, &w_.db(), opts_);
    handler_->Register(server_.router().Group("/api/admin/system"));
    ASSERT_OK(server_.Start());
  }
  HttpAnswer Post(const std::string& path, const std::string& body = "", const std::string& type = "application/json") {
    return HttpRequest(server_.Port(), "POST", "/api/admin/system" + path, {{"Content-Type", type}}, body);
  }
  HttpAnswer Get(const std::string& target) { return HttpRequest(server_.Port(), "GET", "/api/admin/system" + target); }
  // Parses the body as JSON and returns its "error" member, or an empty string when there is none.
  // A body that is not JSON makes nlohmann::json throw.
  static std::string Error(const HttpAnswer& a) { return json::parse(a.body).value("error", ""); }
  // True once the runner has recorded exactly one command, "reboot". The wait covers a reboot that
  // is issued after the reply.
  bool Rebooted() {
    return WaitUntil([&] { return runner_.Lines() == std::vector<std::string>{"reboot"}; });
  }

  ServiceStack w_{WithTables({AddAdminTables})};
  FakeRunner runner_;
  SystemOptions opts_;
  LoopbackServer server_;
  std::unique_ptr<SystemHandler> handler_;
};

TEST_F(SystemRoutesTest, BackupRestoreRoundTripKeepsTheRecords) {
  Schedule nightly;
  nightly.Action = "backup";
  nightly.CronExpr = "0 2 * * *";
  ASSERT_OK(Insert(w_.db(), nightly));
  // Kept as text to compare with the restored count. The table must hold rows for the lost rate to
  // be noticed.
  const std::string rates = w_.Scalar("SELECT count(*) FROM timer_rates");
  ASSERT_NE(rates, "0");
  // Names past the header's 100 bytes: one split over its prefix field, one
  // that needs an extended record.
  const std::string split = "theme/" + std::string(120, 'a') + "/" + std::string(90, 'b') + ".png";
  const std::string extended = "theme/" + std::string(200, 'c') + ".png";
  w_.dir.Write(split, "split");
  w_.dir.Write(extended, "extended");
  // A scheduled backup: never inside a download, so a download stays small
  // enough to restore.
  w_.dir.Write("backups/quelvano-backup-20261216-020000.tar.gz", std::string(4096, 'z'));
  // Another download being written beside the database; this one's own
  // archive grows there too while the walk runs.
  w_.dir.Write(std::string(kBackupDownloadPrefix) + "Ab12Cd", std::string(4096, 'y'));
  Serve();

  HttpAnswer backup = Post("/backup");
  ASSERT_EQ(backup.status, 200);

  EXPECT_EQ(backup.Header("Content-Type"), "application/gzip");
  EXPECT_EQ(backup.Header("Content-Disposition"), "attachment; filename=quelvano-backup.tar.gz");
  // Every entry sits under the quelvano-backup root folder, which comes first. The rfind at
  // position 0 is a prefix test.
  const auto names = EntryNames(backup.body);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "quelvano-backup");
  for (const auto& n : names) {
    EXPECT_NE(n.back(), '/') << n;
    EXPECT_EQ(n.rfind("quelvano-backup", 0), 0u) << n;
    EXPECT_NE(n, "quelvano-backup/quelvano") << "the program file is left out";
    EXPECT_EQ(n.find("quelvano-backup/backups"), std::string::npos) << "the backups folder is left out";
    EXPECT_EQ(n.find("-wal"), std::string::npos) << "a snapshot has no write-ahead log";
    EXPECT_EQ(n.find(kBackupDownloadPrefix), std::string::npos) << "a backup being written is left out: " << n;
  }
  // The database goes in as a single file, and the -wal check above shows it carries no
  // write-ahead log.
  EXPECT_NE(std::find(names.begin(), names.end(), "quelvano-backup/quelvano.db"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "quelvano-backup/theme/background.png"), names.end());

  // The operator then loses a schedule, a rate and the theme.
  w_.Exec("DELETE FROM schedules");
  // Removes one rate, the lowest id, so the live count differs from the backup's until the
  // restored database is opened.
  w_.Exec("DELETE FROM timer_rates WHERE id = (SELECT min(id) FROM timer_rates)");
  w_.dir.Write("config.json", "{}");
  fs::remove(w_.dir / "theme/background.png");
  fs::remove_all(w_.dir / "theme");

  // The backup goes back through the multipart form under the field name "backup".
  HttpAnswer restore = Post("/restore", Multipart("backup", backup.body), "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(restore.status, 200) << restore.body;
  json r = json::parse(restore.body);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["message"], "restore complete; rebooting...");
  EXPECT_GE(r["filesRestored"].get<int>(), 3);
  EXPECT_TRUE(Rebooted());
  // Files come back with their archived contents. The program file was never archived and keeps
  // what the fixture wrote.
  EXPECT_EQ(ReadFile(w_.dir / "config.json"), R"({"admin":{"passwordHash":"x"}})");
  EXPECT_EQ(ReadFile(w_.dir / "theme/background.png"), "png");
  EXPECT_EQ(ReadFile(w_.dir / split), "split");
  EXPECT_EQ(ReadFile(w_.dir / extended), "extended");
  EXPECT_EQ(ReadFile(w_.dir / "quelvano"), "program");
  // The live database was not touched under its connections.
  EXPECT_EQ(w_.Scalar("SELECT count(*) FROM schedules"), "0");

  // What the next start does: the staged file replaces the database before it is opened.
  TempDir next;
  // A fresh folder stands in for the next start: the staged file is copied beside an old database
  // and a stale -wal, which applying must replace and remove.
  const std::string db = (next / "quelvano.db").string();
  fs::copy_file(StagedDatabasePath(w_.DatabasePath()), StagedDatabasePath(db));
  next.Write("quelvano.db", "old");
  next.Write("quelvano.db-wal", "stale");
  // Returns true when a staged file was put in place; afterwards neither the -wal nor the staged
  // file remains.
  auto applied = ApplyStagedDatabase(db);
  ASSERT_OK(applied);
  EXPECT_TRUE(*applied);
  EXPECT_FALSE(fs::exists(db + "-wal"));
  EXPECT_FALSE(fs::exists(StagedDatabasePath(db)));
  // The reopened database holds the backup's state: the deleted schedule is back and the rate
  // count matches the one read before the backup.
  auto reopened = Database::Open(db);
  ASSERT_OK(reopened);
  auto rows = Find<Schedule>(**reopened);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].CronExpr, "0 2 * * *");
  Conn c = (*reopened)->Acquire();
  auto count = Count<TimerRate>(c);
  ASSERT_OK(count);
  EXPECT_EQ(std::to_string(*count), rates);
  // Nothing staged: nothing applied.
  auto again = ApplyStagedDatabase(db);
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
}

// A backup holds the token generation of its day. After its restore the
// staged database signs with a generation past both that one and the live
// one: no token minted before the restore verifies at the next start, and
// the backup's password comes back as it was.
TEST_F(SystemRoutesTest, RestoreEndsEveryEarlierToken) {
  Serve();
  // Each case sets the generation before the backup and a different live one after it. The
  // expected generation is the larger plus one: backup 4 and live 2 give 5, backup 1 and live 6
  // give 7, and 0 and 0 give 1.
  struct Case {
    uint64_t at_backup, live;
  } cases[] = {{0, 0}, {0, 3}, {4, 2}, {1, 6}, {5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE("backup at " + std::to_string(c.at_backup) + ", live " + std::to_string(c.live));
    ASSERT_OK(SetSetting(w_.db(), "admin_token_generation", std::to_string(c.at_backup), "auth"));
    ASSERT_OK(SetSetting(w_.db(), "admin_password_hash", "$2b$10$hash-of-the-backup", "auth"));
    HttpAnswer backup = Post("/backup");
    ASSERT_EQ(backup.status, 200);
    ASSERT_OK(SetSetting(w_.db(), "admin_token_generation", std::to_string(c.live), "auth"));
    // The password hash also changes after the backup, so finding the backup's value in the staged
    // database shows that the backup's value was kept.
    ASSERT_OK(SetSetting(w_.db(), "admin_password_hash", "$2b$10$hash-set-later", "auth"));
    // Both mint with the same secret as next below, so only the generation can make their tokens
    // fail.
    AdminTokens then("token-secret"), now("token-secret");
    then.SetGeneration(c.at_backup);
    now.SetGeneration(c.live);
    auto minted_then = then.Mint();
    auto minted_now = now.Mint();
    ASSERT_OK(minted_then);
    ASSERT_OK(minted_now);

    // A raw gzip body is accepted as well as the multipart form.
    HttpAnswer restore = Post("/restore", backup.body, "application/gzip");
    ASSERT_EQ(restore.status, 200) << restore.body;
    const std::string staged = StagedDatabasePath(w_.DatabasePath());
    EXPECT_FALSE(fs::exists(staged + "-wal")) << "the staged database is one file";
    auto opened = Database::Open(staged, 1);
    ASSERT_OK(opened);
    AdminTokens next("token-secret");
    ASSERT_OK(next.Load(**opened));
    EXPECT_EQ(next.generation(), std::max(c.at_backup, c.live) + 1);
    EXPECT_FALSE(next.Valid(*minted_then));
    EXPECT_FALSE(next.Valid(*minted_now));
    EXPECT_EQ(GetSetting(**opened, "admin_password_hash").value(), "$2b$10$hash-of-the-backup");
    // The live database is left to its connections.
    EXPECT_EQ(GetSetting(w_.db(), "admin_token_generation").value(), std::to_string(c.live));
    (*opened)->Close();
    // Removed so the next case's restore stages into an empty spot.
    RemoveStagedDatabase(w_.DatabasePath());  // (the next start takes it)
  }
}

TEST_F(SystemRoutesTest, RestoreRefusals) {
  Serve();
  // A minimal good archive: a top folder b holding one file.
  const std::string good = TarGz({Dir("b"), File("b/x.txt", "x")});
  struct Case {
    const char* name;
    std::string body, type;
    std::string error;
  };
  // The truncated case drops the last 20 bytes, so reading fails partway and only the "corrupt
  // archive: " prefix of the error is fixed.
  const std::vector<Case> cases = {
      {"not_gzip_raw", "hello", "application/octet-stream", "invalid gzip archive"},
      {"not_gzip_form", Multipart("backup", "hello"), "multipart/form-data; boundary=XyZ", "invalid gzip archive"},
      {"form_without_field", Multipart("other", good), "multipart/form-data; boundary=XyZ", "missing backup file"},
      {"form_unparsable", "garbage", "multipart/form-data; boundary=XyZ", "missing backup file"},
      {"truncated", good.substr(0, good.size() - 20), "application/octet-stream", "corrupt archive: "},
  };
  for (const Case& c : cases) {
    HttpAnswer a = Post("/restore", c.body, c.type);
    EXPECT_EQ(a.status, 400) << c.name;
    // Compares only the expected length, so each error is checked as a prefix.
    EXPECT_EQ(Error(a).substr(0, c.error.size()), c.error) << c.name << ": " << a.body;
  }
  // Over 50 MiB: refused before the body is read.
  RawConn conn(server_.Port());
  ASSERT_TRUE(conn.ok());
  conn.Send("POST /api/admin/system/restore HTTP/1.1\r\nHost: x\r\nContent-Length: " +
            std::to_string(kRestoreBodyLimit + 1) + "\r\n\r\n");
  HttpAnswer big = ParseAnswer(conn.ReadAll());
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Error(big), "corrupt archive: http: request body too large");
  // Nothing was extracted by the refusals: b/x.txt would have landed as x.txt, since the top
  // folder is dropped.
  EXPECT_FALSE(fs::exists(w_.dir / "x.txt"));
  EXPECT_TRUE(runner_.Lines().empty()) << "no reboot after a refused restore";

  // Past the general 1 MiB limit, within the route's own.
  std::string noise(3u << 20, '\0');
  uint32_t x = 12345;
  for (auto& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string large = TarGz({Dir("b"), File("b/photo.jpg", noise)});
  ASSERT_GT(large.size(), 2u << 20);
  HttpAnswer ok = Post("/restore", large, "application/gzip");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The top folder b is stripped, so b/photo.jpg lands in the install folder as photo.jpg.
  EXPECT_EQ(fs::file_size(w_.dir / "photo.jpg"), noise.size());
  EXPECT_TRUE(Rebooted());
}

TEST_F(SystemRoutesTest, LogLinesMustBeAPlainNumber) {
  Serve();
  runner_.ReplyWhenContains("logread", "line one\nline two\n");
  struct Case {
    std::string query;
    int status;
    std::string lines;  // as passed on
  };
  // The value is passed on as written, so "007" stays "007", and a missing or empty value means
  // 100. Only plain digits from 1 to 10000 pass; signs, spaces, exponents, a semicolon, an
  // option-like value and a 20-digit value past the 64-bit range are refused.
  const std::vector<Case> cases = {
      {"", 200, "100"},           {"?lines=", 200, "100"},
      {"?lines=50", 200, "50"},   {"?lines=10000", 200, "10000"},
      {"?lines=007", 200, "007"}, {"?lines=0", 400, ""},
      {"?lines=-5", 400, ""},     {"?lines=%2B5", 400, ""},
      {"?lines=10001", 400, ""},  {"?lines=5%3Breboot", 400, ""},
      {"?lines=1e3", 400, ""},    {"?lines=abc", 400, ""},
      {"?lines=%205", 400, ""},   {"?lines=99999999999999999999", 400, ""},
      {"?lines=--help", 400, ""},
  };
  for (const Case& c : cases) {
    // Cleared for each case so it sees only its own command.
    runner_.Clear();
    HttpAnswer a = Get("/logs" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(a.body), (json{{"logs", "line one\nline two\n"}, {"lines", c.lines}})) << c.query;
      EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"logread -l " + c.lines}) << c.query;
    } else {
      EXPECT_EQ(Error(a), "lines must be a number from 1 to 10000") << c.query;
      EXPECT_TRUE(runner_.Lines().empty()) << c.query << ": no command for a refused value";
    }
  }
  // logread missing: the journal; both failing: 500.
  runner_.Clear();
  runner_.FailWhenContains("logread", "not found");
  runner_.ReplyWhenContains("journalctl", "journal\n");
  EXPECT_EQ(json::parse(Get("/logs?lines=20").body)["logs"], "journal\n");
  EXPECT_EQ(runner_.Lines(), (std::vector<std::string>{"logread -l 20", "journalctl -n 20 --no-pager -u quelvano"}));
  runner_.FailWhenContains("journalctl", "no journal");
  HttpAnswer none = Get("/logs");
  // Both readers failing gives 500 instead of an empty log.
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(Error(none), "failed to read logs");
}

TEST_F(SystemRoutesTest, FactoryResetNeedsConfirmation) {
  // The database moves into a data subfolder before Serve, so the handler removes files there and
  // not at the fixture's path.
  opts_.database_path = (w_.dir / "data/quelvano.db").string();
  const std::string db = opts_.database_path;
  Serve();
  // Writes the database, its -wal and -shm files and the staged copy, each under its path relative
  // to the temporary folder.
  auto put_files = [&] {
    for (const std::string& f : {db, db + "-wal", db + "-shm", StagedDatabasePath(db)})
      w_.dir.Write(fs::relative(f, w_.dir.path()).string(), "x");
  };
  put_files();
  const std::string confirm = R"(confirmation required; send {"confirm": true})";
  struct Case {
    std::string body, error;
  };
  // Bodies that are empty, not JSON, or give confirm a non-boolean are invalid; valid JSON without
  // confirm set to true asks for confirmation.
  for (const Case& c : std::vector<Case>{{"", "invalid request body"},
                                         {"not json", "invalid request body"},
                                         {R"({"confirm":"yes"})", "invalid request body"},
                                         {"{}", confirm},
                                         {R"({"confirm":false})", confirm}}) {
    HttpAnswer a = Post("/factory-reset", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(Error(a), c.error) << c.body;
  }
  // None of the refusals removed the database or rebooted.
  EXPECT_TRUE(fs::exists(db));
  EXPECT_TRUE(runner_.Lines().empty());

  HttpAnswer ok = Post("/factory-reset", R"({"confirm":true})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body), (json{{"success", "true"}, {"message", "factory reset complete; rebooting..."}}));
  // All four files are gone, the staged copy included, so no later start can apply it.
  for (const std::string& f : {db, db + "-wal", db + "-shm", StagedDatabasePath(db)}) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(Rebooted());
}

TEST_F(SystemRoutesTest, RebootAnswersFirstAndLogsAFailure) {
  Serve();
  // The reply does not wait for the command: it is 200 although the reboot fails, and the failure
  // only shows up later in the log, hence WaitFor.
  runner_.FailWhenContains("reboot", "reboot: permission denied");
  LogCapture logs;
  HttpAnswer a = Post("/reboot");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body), (json{{"success", "true"}, {"message", "rebooting..."}}));
  EXPECT_TRUE(Rebooted());
  EXPECT_TRUE(logs.WaitFor("system: reboot failed"));
}

TEST_F(SystemRoutesTest, InformationFromEachSource) {
  Serve();
  // Nothing readable, no providers.
  json bare = json::parse(Get("/info").body);
  EXPECT_EQ(bare["uptime"], "");
  EXPECT_EQ(bare["uptimeSecs"], 0);
  EXPECT_EQ(bare["memTotal"], "");
  EXPECT_EQ(bare["cpuTemp"], "N/A");
  EXPECT_EQ(bare["diskInfo"], "");
  EXPECT_EQ(bare["os"], "linux");
  EXPECT_EQ(bare["remoteAccess"], (json{{"enabled", true}, {"connected", false}}));

  // 93784.52 seconds is 1 day (86400) plus 7384, which is 2 hours (7200) plus 184, giving 3
  // minutes. Only the first number is used, and leftover seconds are dropped.
  w_.dir.Write("proc/uptime", "93784.52 1000.00\n");
  // There is no MemAvailable line, so MemFree is the free figure and used is 1000 - 300 = 700 kB.
  w_.dir.Write("proc/meminfo", "MemTotal:        1000 kB\nMemFree:          300 kB\nBuffers: 1 kB\n");
  // 48250 is read in thousandths of a degree and shown with one decimal as 48.2°C.
  w_.dir.Write("proc/temp", "48250\n");
  // Only the second line of the df output, the root file system, becomes diskInfo.
  runner_.ReplyWhenContains("df -h /", "Filesystem Size Used Avail Use% Mounted on\n/dev/root 7.1G 1.2G 5.6G 18% /\n");
  {
    // The IP is set under the config's write lock, which is released at the end of the block
    // before the request reads it.
    ConfigWriteLock l(w_.config);
    w_.config.remoteAccess.assignedIp = "10.99.0.7";
  }
  // Each provider fills part of remoteAccess: the WireGuard one gives connected and publicKey, and
  // the heartbeat one gives the heartbeat object.
  handler_->SetWireGuardInfoFn([] { return WireGuardInfo{true, "PUBKEY="}; });
  handler_->SetHeartbeatDiagFn([] { return json{{"count", 3}, {"ok", true}, {"message", "ok"}}; });
  HttpAnswer a = Get("/info");
  ASSERT_EQ(a.status, 200);
  // Keys in their documented order.
  EXPECT_EQ(a.body.find("\"version\""), 1u);
  EXPECT_LT(a.body.find("\"uptimeSecs\""), a.body.find("\"memTotal\""));
  json info = json::parse(a.body);
  EXPECT_EQ(info["uptime"], "1d 2h 3m");
  EXPECT_DOUBLE_EQ(info["uptimeSecs"].get<double>(), 93784.52);
  EXPECT_EQ(info["memTotal"], "1000 kB");
  EXPECT_EQ(info["memFree"], "300 kB");  // MemFree when MemAvailable is missing
  EXPECT_EQ(info["memUsed"], "700 kB");
  EXPECT_EQ(info["cpuTemp"], "48.2°C");
  EXPECT_EQ(info["diskInfo"], "/dev/root 7.1G 1.2G 5.6G 18% /");
  EXPECT_EQ(info["remoteAccess"], (json{{"enabled", true},
                                        {"connected", true},
                                        {"publicKey", "PUBKEY="},
                                        {"ip", "10.99.0.7"},
                                        {"heartbeat", {{"count", 3}, {"ok", true}, {"message", "ok"}}}}));
  // A temperature file that cannot be read as a number gives an empty string, unlike a missing
  // file, which gives N/A.
  w_.dir.Write("proc/temp", "hot\n");
  EXPECT_EQ(json::parse(Get("/info").body)["cpuTemp"], "");
}

}  // namespace
}  // namespace qv::test
