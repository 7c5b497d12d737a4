// The fixture of the tests that run the built program black-box
// (program.hpp): skipped without root, failed when the program is not
// built, a folder of the test's own for the program's files, and what those
// tests each did for themselves (the options that point the program at the
// folder, the administration login, SQL on a database file). A header of
// GoogleTest code: for test programs only, not for the benchmarks.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/loopback_client.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

// The seed of a fault test's random rounds: QV_FAULT_SEED when set (to replay
// a failed run), else a fresh one; the test prints it in its trace.
inline uint32_t FaultSeed() {
  const char* env = std::getenv("QV_FAULT_SEED");
  return env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10))
                        : static_cast<uint32_t>(std::random_device{}());
}

class ProgramTest : public ::testing::Test {
 protected:
  // A subclass's own SetUp calls this first.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(std::filesystem::exists(ProgramPath())) << ProgramPath() << " (build the quelvano target)";
  }

  // Writes the configuration file dir_/quelvano.json; returns its path.
  std::string WriteConfig(const std::string& text) { return config_ = dir_.Write("quelvano.json", text); }
  // Options that point the program at dir_ and the configuration last
  // written. With `data`, the database folder is that one, bound over the
  // program's own /opt/quelvano/data (where a cut leaves its files).
  ProgramOptions Options(const std::filesystem::path& data = {}) const {
    ProgramOptions o;
    o.env = ProgramFiles(dir_, config_);
    if (!data.empty()) {
      for (auto& [name, value] : o.env)
        if (name == "QUELVANO_DB_DIR") value = data.string();
      o.binds = {{data.string(), "/opt/quelvano/data"}};
    }
    return o;
  }
  // Starts the program and waits for its health answer; null, with the
  // failure and the program's logs, when none came.
  std::unique_ptr<Program> StartHealthy(const ProgramOptions& o) {
    auto p = std::make_unique<Program>(dir_, o);
    if (p->WaitHealthy()) return p;
    ADD_FAILURE() << "program did not answer /api/health\n" << p->Logs();
    return nullptr;
  }
  // The program's own database file in dir_.
  std::filesystem::path DatabaseFile() const { return dir_ / "data" / "quelvano.db"; }

  // POST /api/admin/login with `password`.
  static HttpAnswer Login(Program& p, const std::string& password) {
    return p.Http("POST", "/api/admin/login", {{"Content-Type", "application/json"}},
                  nlohmann::json{{"password", password}}.dump());
  }
  // The Authorization header of a signed-in request, or none when the login
  // failed.
  static Headers AdminHeaders(Program& p, const std::string& password) {
    const HttpAnswer login = Login(p, password);
    auto body = nlohmann::json::parse(login.body, nullptr, false);
    if (login.status != 200 || !body.is_object() || !body["token"].is_string()) return {};
    return {{"Authorization", "Bearer " + body["token"].get<std::string>()}};
  }

  // Runs sql on the database `file` (read-only unless `write`), waiting up
  // to 5 s for a lock; the rows as "a|b" lines, then "error: ..." when a
  // statement failed.
  static std::string Sql(const std::filesystem::path& file, const std::string& sql, bool write = true) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file.c_str(), &db, write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      char* err = nullptr;
      sqlite3_exec(
          db, sql.c_str(),
          [](void* s, int n, char** v, char**) {
            for (int i = 0; i < n; ++i)
              *static_cast<std::string*>(s) += (v[i] ? v[i] : "NULL") + std::string(i + 1 < n ? "|" : "\n");
            return 0;
          },
          &out, &err);
      if (err != nullptr) {
        out += std::string("error: ") + err;
        sqlite3_free(err);
      }
    }
    sqlite3_close(db);
    return out;
  }

  TempDir dir_;
  std::string config_;
};

}  // namespace qv::test
