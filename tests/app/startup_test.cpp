// The built program, started for real: version query, a fresh and a second
// start on the same data, the four fatal start-up failures, and a server
// that cannot bind.
//
// Each run is sealed off: its own network namespace (the firewall and
// shaping commands of the program act there, never on this machine) and
// its own mount namespace with empty tmpfs over /opt (the fixed shutdown
// file) and over /sys/class/gpio when present. Needs root; skipped without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

extern char** environ;

namespace qv {
namespace {

using test::ReadFile;
using test::TempDir;

const std::string kBinary = std::string(QV_BINARY_DIR) + "/quelvano";

// The sandbox: namespaces, then the program with its output in files.
// $1 = binary, $2 = stdout file, $3 = stderr file, $4 = program prelude.
const char* kSandbox = R"(
set -e
mount -t tmpfs tmpfs /opt
if [ -d /sys/class/gpio ]; then mount -t tmpfs tmpfs /sys/class/gpio; fi
ip link set lo up
eval "$4"
exec "$1" $5 >"$2" 2>"$3"
)";

class ProgramRun {
 public:
  ProgramRun(const TempDir& dir, std::vector<std::pair<std::string, std::string>> env, std::string args = "",
      std::string prelude = "")
      : out_((dir / ("stdout-" + std::to_string(++runs_))).string()),
        err_((dir / ("stderr-" + std::to_string(runs_))).string()) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.rfind("QUELVANO_", 0) == 0) continue;
      envs.emplace_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv = {"unshare", "-n", "-m", "--", "sh", "-c", kSandbox, "sandbox",
                                     kBinary, out_, err_, prelude, args};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawnp(&pid_, "unshare", nullptr, &attr, a.data(), e.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
  }
  ~ProgramRun() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Exit status, or -1 when the program did not end within the deadline.
  int Wait(std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!status_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *status_;
  }
  // Waits until the start-up log holds msg (or the program ended).
  bool WaitForLog(const std::string& msg, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find("\"msg\":\"" + msg + "\"") != std::string::npos) return true;
      int st = 0;
      if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      if (status_) return Out().find("\"msg\":\"" + msg + "\"") != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // The start-up log's records.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::string text = Out();
    size_t i = 0;
    while (i < text.size()) {
      size_t nl = text.find('\n', i);
      if (nl == std::string::npos) nl = text.size();
      auto j = nlohmann::json::parse(text.substr(i, nl - i), nullptr, false);
      if (j.is_object()) out.push_back(j);
      i = nl + 1;
    }
    return out;
  }
  const nlohmann::json* Record(const std::string& msg) const {
    static thread_local std::vector<nlohmann::json> keep;
    keep = Records();
    for (const auto& r : keep)
      if (r.value("msg", "") == msg) return &r;
    return nullptr;
  }

 private:
  static inline int runs_ = 0;  // every run writes its own files
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Slow by nature: several starts of the built program per test.
QV_SUITE_TIME_LIMIT(NetnsStartup, 30);

class NetnsStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(std::filesystem::exists(kBinary)) << kBinary << " (build the quelvano target)";
  }
  std::vector<std::pair<std::string, std::string>> Env(const std::string& config) const {
    return {{"QUELVANO_CONFIG", config},
            {"QUELVANO_DB_DIR", (dir_ / "data").string()},
            {"QUELVANO_THEME_DIR", (dir_ / "theme").string()},
            {"QUELVANO_BASE_DIR", dir_.str()}};
  }
  std::string Query(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2((dir_ / "data" / "quelvano.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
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
  TempDir dir_;
};

TEST_F(NetnsStartup, VersionAnywhereEndsBeforeTheConfigurationIsRead) {
  for (std::string args : {"--version", "-x -version y"}) {
    TempDir d;
    ProgramRun run(d, {{"QUELVANO_CONFIG", (d / "missing.json").string()}}, args);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.Wait(), 0) << args;
    EXPECT_EQ(run.Out(), "1.5.5\n") << args;
  }
}

TEST_F(NetnsStartup, FreshStartServesAndSignalEndsCleanly) {
  std::string config = dir_.Write("quelvano.json", "{}");
  {
    ProgramRun run(dir_, Env(config));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitForLog("server starting")) << run.Out() << run.Err();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0) << run.Out() << run.Err();
    auto recs = run.Records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front()["msg"], "loading config");
    EXPECT_EQ(recs.front()["path"], config);
    ASSERT_NE(run.Record("shutting down"), nullptr);
    EXPECT_EQ((*run.Record("shutting down"))["signal"], "terminated");
    EXPECT_EQ(recs.back()["msg"], "server stopped");
    EXPECT_NE(run.Record("seeding default timer rates"), nullptr);
  }
  EXPECT_EQ(Query("PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Query("SELECT group_concat(amount_pesos || ':' || duration_mins, ',') FROM "
                  "(SELECT * FROM timer_rates ORDER BY sort_order)"),
            "1.0:10,2.0:20,5.0:60,10.0:130,20.0:300\n");
  EXPECT_EQ(Query("SELECT key || '=' || category FROM settings ORDER BY key"),
            "machineName=general\ntimezone=general\n");
  // The generated secret and device token were stored at once.
  auto file = nlohmann::json::parse(ReadFile(config));
  std::string secret = file["admin"]["secret"];
  std::string token = file["coinslot"]["esp32Token"];
  EXPECT_EQ(secret.size(), 36u);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "theme"));

  // Second start on the same files: nothing new, the same secrets.
  std::string schema = Query("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY name)");
  {
    ProgramRun again(dir_, Env(config));
    ASSERT_TRUE(again.WaitForLog("server starting")) << again.Out();
    again.Signal(SIGINT);
    EXPECT_EQ(again.Wait(), 0);
    EXPECT_EQ(again.Record("seeding default timer rates"), nullptr);
    ASSERT_NE(again.Record("shutting down"), nullptr);
    EXPECT_EQ((*again.Record("shutting down"))["signal"], "interrupt");
  }
  EXPECT_EQ(Query("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY name)"), schema);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM timer_rates"), "5\n");
  auto file2 = nlohmann::json::parse(ReadFile(config));
  EXPECT_EQ(file2["admin"]["secret"], secret);
  EXPECT_EQ(file2["coinslot"]["esp32Token"], token);
}

TEST_F(NetnsStartup, FatalStartFailuresExitOneAfterTheirErrorRecord) {
  struct Case {
    std::string name;
    std::function<std::vector<std::pair<std::string, std::string>>(const TempDir&)> env;
    std::string message;
  } cases[] = {
      {"missing config",
       [](const TempDir& d) { return std::vector<std::pair<std::string, std::string>>{{"QUELVANO_CONFIG", (d / "none.json").string()}, {"QUELVANO_DB_DIR", (d / "data").string()}}; },
       "failed to load config"},
      {"fractional gpioPin",
       [](const TempDir& d) {
         return std::vector<std::pair<std::string, std::string>>{
             {"QUELVANO_CONFIG", d.Write("c.json", R"({"coinslot":{"gpioPin":7.5}})")}, {"QUELVANO_DB_DIR", (d / "data").string()}};
       },
       "failed to load config"},
      {"data dir under a file",
       [](const TempDir& d) {
         return std::vector<std::pair<std::string, std::string>>{
             {"QUELVANO_CONFIG", d.Write("c.json", "{}")}, {"QUELVANO_DB_DIR", d.Write("file", "x") + "/data"}};
       },
       "failed to create data directory"},
      {"database is a folder",
       [](const TempDir& d) {
         std::filesystem::create_directories(d / "data" / "quelvano.db");
         return std::vector<std::pair<std::string, std::string>>{
             {"QUELVANO_CONFIG", d.Write("c.json", "{}")}, {"QUELVANO_DB_DIR", (d / "data").string()}};
       },
       "failed to open database"},
      {"schema cannot be migrated",
       [](const TempDir& d) {
         std::filesystem::create_directories(d / "data");
         sqlite3* db = nullptr;
         sqlite3_open((d / "data" / "quelvano.db").c_str(), &db);
         sqlite3_exec(db, "CREATE VIEW sessions AS SELECT 1 AS id", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         return std::vector<std::pair<std::string, std::string>>{
             {"QUELVANO_CONFIG", d.Write("c.json", "{}")}, {"QUELVANO_DB_DIR", (d / "data").string()}};
       },
       "migration failed"},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto env = c.env(d);
    env.emplace_back("QUELVANO_THEME_DIR", (d / "theme").string());
    ProgramRun run(d, env);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.Wait(), 1) << c.name << "\n" << run.Out() << run.Err();
    auto recs = run.Records();
    ASSERT_FALSE(recs.empty()) << c.name;
    EXPECT_EQ(recs.back()["msg"], c.message) << c.name;
    EXPECT_EQ(recs.back()["level"], "ERROR") << c.name;
    EXPECT_TRUE(recs.back()["error"].is_string()) << c.name;
    EXPECT_EQ(run.Record("server starting"), nullptr) << c.name;
  }
}

TEST_F(NetnsStartup, ServerThatCannotBindShutsDownInOrderWithFailureStatus) {
  std::string config = dir_.Write("quelvano.json", "{}");
  // Port 3000 of the sandbox is taken before the program starts.
  ProgramRun run(dir_, Env(config), "",
          "python3 -c 'import socket,time; s=socket.socket(); s.bind((\"0.0.0.0\",3000)); s.listen(); "
          "open(\"/opt/ready\",\"w\").close(); time.sleep(60)' & "
          "while [ ! -e /opt/ready ]; do sleep 0.05; done");
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.Wait(), 1) << run.Out() << run.Err();
  ASSERT_NE(run.Record("server error"), nullptr) << run.Out();
  ASSERT_NE(run.Record("server failed, initiating shutdown"), nullptr);
  auto recs = run.Records();
  EXPECT_EQ(recs.back()["msg"], "server stopped");
  // The orderly path ran: the firewall table was removed on the way out.
  EXPECT_NE(run.Err().find("firewall: cleanup complete"), std::string::npos) << run.Err();
}

}  // namespace
}  // namespace qv
