// The update service and the cloud misbehaving under the updater and the
// password recovery: never accepting, accepting and never answering,
// answering bytes that are no HTTP, or trickling a reply that never ends.
// Every call ends within its limits (shortened here), reports the failure
// in its own words, leaves nothing behind, and the next call against a
// working peer succeeds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "admin/auth_handler.hpp"
#include "admin/maintenance/updater.hpp"
#include "support/admin_stack.hpp"
#include "support/fake_runner.hpp"
#include "support/loopback_server.hpp"
#include "support/misbehaving_peer.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Elapsed = std::chrono::steady_clock;
using Mode = MisbehavingPeer::Mode;

struct PeerCase {
  const char* name;
  Mode mode;
};
const PeerCase kMisbehaviours[] = {
    {"never accepts", Mode::kNeverAccept},
    {"accepts and never answers", Mode::kSilent},
    {"answers garbage", Mode::kGarbage},
    {"trickles a reply for ever", Mode::kTrickle},
};

const char* kManifestFor160 =
    R"({"latest":"1.6.0","releases":{"1.6.0":{"date":"2026-12-01","changelog":"c","minVersion":"",)"
    R"("bundles":{"orangepione":{"update":{"url":"1.6.0/b.tar.gz",)"
    R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000","size":1000}}}}}})";

class UpdateCloudFault : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_.router().Get("/manifest.json",
                           [](Request&) { return Response::Text(200, kManifestFor160, "application/json"); });
    ASSERT_OK(manifest_.Start());
    fs::create_directories(dir_ / "opt");
    fs::create_directories(dir_ / "tmp");
    dir_.Write("opt/quelvano", "program v1.5.0");
  }
  UpdaterOptions Options(const std::string& manifest_base, const std::string& storage_base) {
    UpdaterOptions o;
    o.current_version = "1.5.0";
    o.board = "orangepione";
    o.install_dir = (dir_ / "opt").string();
    o.manifest_url = manifest_base + "/manifest.json";
    o.storage_base = storage_base;
    o.service_init = (dir_ / "no-init-script").string();
    o.temp_dir = (dir_ / "tmp").string();
    o.runner = &runner_;
    // Long enough for a loopback answer on a busy machine.
    o.connect_timeout = Scaled(1s);
    o.manifest_timeout = Scaled(1s);
    o.low_speed_bytes = 1024;
    o.low_speed_time = 1s;
    return o;
  }
  bool NothingLeftBehind() {
    return test::ReadFile(dir_ / "opt/quelvano") == "program v1.5.0" && fs::is_empty(dir_ / "tmp") &&
           runner_.Commands().empty();
  }

  TempDir dir_;
  LoopbackServer manifest_;
  FakeRunner runner_;
};

TEST_F(UpdateCloudFault, TheCheckIsBoundedAndReported) {
  for (const PeerCase& c : kMisbehaviours) {
    SCOPED_TRACE(c.name);
    MisbehavingPeer peer(c.mode);
    ASSERT_TRUE(peer.ok());
    Updater u(Options(peer.Url(), peer.Url()));
    const auto start = Elapsed::now();
    UpdateInfo info = u.CheckUpdate();
    EXPECT_LT(Elapsed::now() - start, Scaled(4s)) << "the check outlived its limits";
    EXPECT_FALSE(info.available);
    EXPECT_EQ(info.error.rfind("failed to fetch manifest: ", 0), 0u) << info.error;

    // The service is back: the next check finds the release.
    Updater back(Options(manifest_.Url(), peer.Url()));
    UpdateInfo found = back.CheckUpdate();
    EXPECT_TRUE(found.available) << found.error;
    EXPECT_EQ(found.latest_version, "1.6.0");
  }
}

// The bundle's download from a misbehaving store: the low-speed limit ends
// a download that never moves (or moves a byte at a time), the installation
// fails with "download failed: ...", nothing is installed or restarted, no
// temporary file stays, and the updater is free for the next one.
TEST_F(UpdateCloudFault, ADownloadThatNeverEndsIsEnded) {
  for (const PeerCase& c : kMisbehaviours) {
    SCOPED_TRACE(c.name);
    MisbehavingPeer peer(c.mode);
    ASSERT_TRUE(peer.ok());
    Updater u(Options(manifest_.Url(), peer.Url()));
    const auto start = Elapsed::now();
    Status s = u.InstallUpdate("1.6.0");
    EXPECT_LT(Elapsed::now() - start, Scaled(5s)) << "the download outlived its limits";
    EXPECT_EQ(s.message().rfind("download failed: ", 0), 0u) << s.message();
    EXPECT_EQ(u.Progress().status, "error");
    EXPECT_FALSE(u.Busy());
    EXPECT_TRUE(NothingLeftBehind());
  }
}

// Four misbehaving clouds at two seconds each, and the working one between.
QV_SUITE_TIME_LIMIT(RecoveryCloudFault, 30);

// Password recovery through a misbehaving cloud answers 502 within the
// cloud limit and stores nothing; the next request reaches a working cloud.
TEST(RecoveryCloudFault, TheOperatorIsToldAndCanTryAgain) {
  AdminStack stack;
  AuthHandler auth(stack.base, stack.svc.clock);
  // A real two seconds, not stretched by the build's time scale: the test
  // client waits five, so the route's own limit must be what ends the call.
  auth.SetCloudTimeout(2s);
  auth.RegisterLoginRoutes(stack.admin_login);
  auth.RegisterAdminRoutes(stack.admin);
  stack.Start();
  LoopbackServer cloud;
  cloud.router().Post("/api/device/forgot-password", [](Request&) {
    return Response::Text(
        200, R"({"ok":true,"email_hint":"o***@mail.test","token_hash":"h","expires_at":"2099-01-01 00:00"})",
        "application/json");
  });
  ASSERT_OK(cloud.Start());
  auto link = [&](const std::string& url) {
    ConfigWriteLock l(stack.svc.config);
    stack.svc.config.cloud.cloudUrl = url;
    stack.svc.config.cloud.licenseKey = "LIC-123";
  };
  int from = 0;
  for (const PeerCase& c : kMisbehaviours) {
    SCOPED_TRACE(c.name);
    MisbehavingPeer peer(c.mode);
    ASSERT_TRUE(peer.ok());
    link(peer.Url());
    // Each request from its own address: the limiter allows three per address.
    const auto start = Elapsed::now();
    HttpAnswer a = stack.Open("POST", "/api/admin/forgot-password", "", "127.0.2." + std::to_string(++from));
    EXPECT_LT(Elapsed::now() - start, Scaled(4s));
    EXPECT_EQ(a.status, 502) << a.body;
    EXPECT_EQ(stack.svc.Scalar("SELECT COUNT(*) FROM settings WHERE key LIKE 'password_reset%'"), "0");

    link(cloud.Url());
    HttpAnswer ok = stack.Open("POST", "/api/admin/forgot-password", "", "127.0.2." + std::to_string(++from));
    EXPECT_EQ(ok.status, 200) << ok.body;
    stack.svc.Exec("DELETE FROM settings WHERE key LIKE 'password_reset%'");
  }
}

}  // namespace
}  // namespace qv::test
