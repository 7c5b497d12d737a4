// The built program, started for real: version query, a fresh and a second
// start on the same data, the four fatal start-up failures, and a server
// that cannot bind.
//
// Each run is sealed off in the program sandbox (support/program.hpp): its
// own network namespace (the firewall and shaping commands of the program act
// there, never on this machine) and its own mount namespace with empty tmpfs
// over the fixed paths. Needs root; skipped without.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/version.hpp"
#include "identity/identity.hpp"
#include "support/loopback_client.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using test::Program;
using test::ProgramOptions;
using test::ReadFile;
using test::TempDir;

using Env = std::vector<std::pair<std::string, std::string>>;

ProgramOptions With(Env env, std::vector<std::string> args = {}) {
  ProgramOptions o;
  o.env = std::move(env);
  o.args = std::move(args);
  return o;
}

// Slow by nature: several starts of the built program per test.
QV_SUITE_TIME_LIMIT(StartupNetns, 30);

class StartupNetns : public test::ProgramTest {
 protected:
  Env EnvFor(const std::string& config) const { return test::ProgramFiles(dir_, config); }
  std::string Query(const std::string& sql) const { return Sql(DatabaseFile(), sql, /*write=*/false); }
};

TEST_F(StartupNetns, VersionAnywhereEndsBeforeTheConfigurationIsRead) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-x", "-version", "y"}}) {
    TempDir d;
    Program run(d, With({{"QUELVANO_CONFIG", (d / "missing.json").string()}}, args));
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.Wait(), 0) << args.front();
    EXPECT_EQ(run.Out(), std::string(kVersion) + "\n") << args.front();
  }
}

TEST_F(StartupNetns, FreshStartServesAndSignalEndsCleanly) {
  std::string config = dir_.Write("quelvano.json", "{}");
  {
    Program run(dir_, With(EnvFor(config)));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitForRecord("server starting")) << run.Logs();
    EXPECT_TRUE(run.WaitHealthy()) << run.Logs();
    EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Logs();
    auto recs = run.Records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front()["msg"], "loading config");
    EXPECT_EQ(recs.front()["path"], config);
    ASSERT_TRUE(run.Record("shutting down"));
    EXPECT_EQ((*run.Record("shutting down"))["signal"], "terminated");
    EXPECT_EQ(recs.back()["msg"], "server stopped");
    EXPECT_TRUE(run.Record("seeding default timer rates"));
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
    Program again(dir_, With(EnvFor(config)));
    ASSERT_TRUE(again.WaitForRecord("server starting")) << again.Logs();
    EXPECT_EQ(again.Stop(SIGINT), 0);
    EXPECT_FALSE(again.Record("seeding default timer rates"));
    ASSERT_TRUE(again.Record("shutting down"));
    EXPECT_EQ((*again.Record("shutting down"))["signal"], "interrupt");
  }
  EXPECT_EQ(Query("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY name)"), schema);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM timer_rates"), "5\n");
  auto file2 = nlohmann::json::parse(ReadFile(config));
  EXPECT_EQ(file2["admin"]["secret"], secret);
  EXPECT_EQ(file2["coinslot"]["esp32Token"], token);
}

// A save cut by a power loss between the write and the rename leaves
// "quelvano.json.tmp": the start removes it and reads the file itself.
TEST_F(StartupNetns, TheTemporaryFileOfAnInterruptedSaveIsRemoved) {
  std::string config = dir_.Write("quelvano.json", R"({"machine":{"name":"Shop 1"}})");
  const std::string tmp = dir_.Write("quelvano.json.tmp", R"({"machine":{"name":"Sho)");
  Program run(dir_, With(EnvFor(config)));
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_TRUE(run.Record("removed the temporary file of an interrupted config save"));
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Logs();
  EXPECT_EQ(nlohmann::json::parse(ReadFile(config))["machine"]["name"], "Shop 1");
}

// True when the network namespace of pid holds a routing socket that takes
// the neighbour notifications (/proc/PID/net/netlink: Eth 0, group bit 3).
bool ListensToNeighbours(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/net/netlink"));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sk, groups;
    int eth = -1;
    long port = 0;
    if (!(f >> sk >> eth >> port >> groups)) continue;
    if (eth == 0 && (std::stoul(groups, nullptr, 16) & (1u << (3 - 1)))) return true;
  }
  return false;
}

TEST_F(StartupNetns, TheNeighbourTableIsFollowedBeforeTheFirstRequest) {
  std::string config = dir_.Write("quelvano.json", "{}");
  Program run(dir_, With(EnvFor(config)));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitForRecord("server starting")) << run.Logs();
  // No request has been made: only start-up can have opened it.
  EXPECT_TRUE(ListensToNeighbours(run.pid())) << ReadFile("/proc/" + std::to_string(run.pid()) + "/net/netlink");
  EXPECT_TRUE(run.WaitHealthy()) << run.Logs();
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Logs();
}

TEST_F(StartupNetns, FatalStartFailuresExitOneAfterTheirErrorRecord) {
  struct Case {
    std::string name;
    std::function<Env(const TempDir&)> env;
    std::string message;
  } cases[] = {
      {"missing config",
       [](const TempDir& d) {
         return Env{{"QUELVANO_CONFIG", (d / "none.json").string()}, {"QUELVANO_DB_DIR", (d / "data").string()}};
       },
       "failed to load config"},
      {"fractional gpioPin",
       [](const TempDir& d) {
         return Env{{"QUELVANO_CONFIG", d.Write("c.json", R"({"coinslot":{"gpioPin":7.5}})")},
                    {"QUELVANO_DB_DIR", (d / "data").string()}};
       },
       "failed to load config"},
      {"data dir under a file",
       [](const TempDir& d) {
         return Env{{"QUELVANO_CONFIG", d.Write("c.json", "{}")}, {"QUELVANO_DB_DIR", d.Write("file", "x") + "/data"}};
       },
       "failed to create data directory"},
      {"database is a folder",
       [](const TempDir& d) {
         std::filesystem::create_directories(d / "data" / "quelvano.db");
         return Env{{"QUELVANO_CONFIG", d.Write("c.json", "{}")}, {"QUELVANO_DB_DIR", (d / "data").string()}};
       },
       "failed to open database"},
      {"schema cannot be migrated",
       [](const TempDir& d) {
         std::filesystem::create_directories(d / "data");
         sqlite3* db = nullptr;
         sqlite3_open((d / "data" / "quelvano.db").c_str(), &db);
         sqlite3_exec(db, "CREATE VIEW sessions AS SELECT 1 AS id", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         return Env{{"QUELVANO_CONFIG", d.Write("c.json", "{}")}, {"QUELVANO_DB_DIR", (d / "data").string()}};
       },
       "migration failed"},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto env = c.env(d);
    env.emplace_back("QUELVANO_THEME_DIR", (d / "theme").string());
    Program run(d, With(env));
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.Wait(), 1) << c.name << "\n" << run.Logs();
    auto recs = run.Records();
    ASSERT_FALSE(recs.empty()) << c.name;
    EXPECT_EQ(recs.back()["msg"], c.message) << c.name;
    EXPECT_EQ(recs.back()["level"], "ERROR") << c.name;
    EXPECT_TRUE(recs.back()["error"].is_string()) << c.name;
    EXPECT_FALSE(run.Record("server starting")) << c.name;
  }
}

TEST_F(StartupNetns, ServerThatCannotBindShutsDownInOrderWithFailureStatus) {
  std::string config = dir_.Write("quelvano.json", "{}");
  // Port 3000 of the sandbox is taken before the program starts; the holder
  // ends with the sandbox.
  ProgramOptions o = With(EnvFor(config));
  o.prelude =
      "python3 -c 'import socket,time; s=socket.socket(); s.bind((\"0.0.0.0\",3000)); s.listen(); "
      "open(\"/opt/quelvano/ready\",\"w\").close(); time.sleep(600)' & "
      "while [ ! -e /opt/quelvano/ready ]; do sleep 0.05; done";
  Program run(dir_, o);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.Wait(), 1) << run.Logs();
  ASSERT_TRUE(run.Record("server error")) << run.Out();
  ASSERT_TRUE(run.Record("server failed, initiating shutdown"));
  auto recs = run.Records();
  EXPECT_EQ(recs.back()["msg"], "server stopped");
  // The orderly path ran: the firewall table was removed on the way out.
  EXPECT_NE(run.Err().find("firewall: cleanup complete"), std::string::npos) << run.Err();
}

// The program serves the tablet rental from its first start: the operator
// makes a pairing token, a tablet claims it, the tablet is listed offline,
// and the tablet socket refuses a connection without a device token.
TEST_F(StartupNetns, RentalPairsATabletThroughTheProgram) {
  std::string config = dir_.Write("quelvano.json", "{}");
  Program run(dir_, With(EnvFor(config)));
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();
  const std::string secret = nlohmann::json::parse(ReadFile(config))["admin"]["secret"];
  auto token = GenerateToken("admin", secret);
  ASSERT_TRUE(token.ok());
  const test::Headers admin{{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  auto pairing = run.Http("POST", "/api/admin/rental/pairing", admin, R"({"name":"Tab 1"})");
  ASSERT_EQ(pairing.status, 201) << pairing.body;
  const std::string pairing_token = nlohmann::json::parse(pairing.body)["token"];
  auto claim = run.Http("POST", "/api/rental/pair", {{"Content-Type", "application/json"}},
                        nlohmann::json{{"pairing_token", pairing_token}, {"machine_uuid", "tab-uuid-1"}}.dump());
  ASSERT_EQ(claim.status, 200) << claim.body;
  auto list = nlohmann::json::parse(run.Http("GET", "/api/admin/rental/tablets", admin).body);
  ASSERT_EQ(list["tablets"].size(), 1u);
  EXPECT_EQ(list["tablets"][0]["name"], "Tab 1");
  EXPECT_FALSE(list["tablets"][0]["isOnline"]);
  auto phone = run.Http("GET", "/ws/phone");
  EXPECT_EQ(phone.status, 401);
  EXPECT_EQ(phone.body, "missing token\n");
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Logs();
  EXPECT_EQ(Query("SELECT machine_uuid, name FROM rental_tablets"), "tab-uuid-1|Tab 1\n");
}

}  // namespace
}  // namespace qv
