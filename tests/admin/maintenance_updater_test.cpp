// The updater against a fake update server on loopback: the check, an
// installation whose progress is read from a real admin websocket, each way
// an installation fails (with its text, nothing installed, no restart, no
// temporary file left, the busy flag released), and the rollback twice.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>

#include "admin/maintenance/updater.hpp"
#include "admin/maintenance_archives.hpp"
#include "http/hub.hpp"
#include "identity/identity.hpp"
#include "support/fake_runner.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_server.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Hashes the whole string with SHA-256 through EVP and writes each byte as two lowercase hex
// digits, high nibble first. This gives the 64-character form that the manifest carries.
std::string Sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// The update service: a manifest and the bundles it names, replaceable
// while the server runs.
class FakeUpdateServer {
 public:
  // The manifest route answers with whatever SetManifest stored, and with its status. The /files/
  // route counts every request, found or not, and looks up the full request path in files_.
  FakeUpdateServer() {
    server_.router().Get("/manifest.json", [this](Request&) {
      std::lock_guard l(mu_);
      Response r;
      r.status = manifest_status_;
      r.headers.Set("Content-Type", "application/json");
      r.body = manifest_;
      return r;
    });
    server_.router().Prefix({"GET"}, "/files/", [this](Request& req) {
      std::lock_guard l(mu_);
      ++downloads_;
      Response r;
      auto it = files_.find(req.path);
      r.status = it == files_.end() ? 404 : 200;
      r.body = it == files_.end() ? "not found" : it->second;
      return r;
    });
  }
  bool Start() { return server_.Start().ok(); }
  std::string Url() const { return server_.Url(); }
  void SetManifest(const json& m, int status = 200) {
    std::lock_guard l(mu_);
    manifest_ = m.dump();
    manifest_status_ = status;
  }
  void SetFile(const std::string& path, std::string data) {
    std::lock_guard l(mu_);
    files_["/files/" + path] = std::move(data);
  }
  int Downloads() {
    std::lock_guard l(mu_);
    return downloads_;
  }

 private:
  // Guards the fields below it apart from server_, because handlers on the server's threads and
  // the test's setters touch them at the same time.
  std::mutex mu_;
  std::string manifest_ = "{}";
  int manifest_status_ = 200;
  std::map<std::string, std::string> files_;
  int downloads_ = 0;
  LoopbackServer server_;
};

// Builds a release with one bundle, of kind "update", for the board orangepione. url is relative
// to the storage base, and an empty min lets any current version update.
json Release(const std::string& url, const std::string& sha, int64_t size, const std::string& min = "") {
  return {{"date", "2026-12-01"},
          {"changelog", "Faster portal"},
          {"minVersion", min},
          {"bundles", {{"orangepione", {{"update", {{"url", url}, {"sha256", sha}, {"size", size}}}}}}}};
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(updates_.Start());
    fs::create_directories(dir_ / "opt");
    fs::create_directories(dir_ / "tmp");
    dir_.Write("opt/quelvano", "program v1.5.0");
    fs::permissions(dir_ / "opt/quelvano", fs::perms(0755));
    // The bundle has a top folder named for the board, holding the new program with mode 0755, its
    // own manifest.json and a web page. It is published as 1.6.0 with its true hash and size.
    bundle_ = TarGz({Dir("orangepione"), File("orangepione/quelvano", "program v1.6.0", 0755),
                     File("orangepione/manifest.json", "{}"), File("orangepione/web/index.html", "<html>new</html>")});
    updates_.SetFile("1.6.0/orangepione.tar.gz", bundle_);
    Publish(Release("files/1.6.0/orangepione.tar.gz", Sha256Hex(bundle_), static_cast<int64_t>(bundle_.size())));
  }
  void Publish(const json& release, const std::string& version = "1.6.0") {
    updates_.SetManifest({{"latest", version}, {"releases", {{version, release}}}});
  }
  // service_init names a file that does not exist at first, so restarts go through systemctl.
  // max_bundle caps the download at 1 MiB unless a case lowers it.
  std::unique_ptr<Updater> Make(const std::string& current = "1.5.0", Broadcaster* events = nullptr,
                                uint64_t max_bundle = 1u << 20) {
    UpdaterOptions o;
    o.max_bundle = max_bundle;
    o.current_version = current;
    o.board = "orangepione";
    o.install_dir = (dir_ / "opt").string();
    o.storage_base = updates_.Url();
    o.manifest_url = updates_.Url() + "/manifest.json";
    o.service_init = (dir_ / "no-init-script").string();
    o.temp_dir = (dir_ / "tmp").string();
    o.runner = &runner_;
    o.events = events;
    o.connect_timeout = 2000ms;
    o.manifest_timeout = 5000ms;
    return std::make_unique<Updater>(o);
  }

  TempDir dir_;
  FakeUpdateServer updates_;
  FakeRunner runner_;
  std::string bundle_;
};

TEST_F(UpdaterTest, CheckComparesVersionsAndFindsTheBoard) {
  const std::string sha = Sha256Hex(bundle_);
  struct Case {
    const char* name;
    std::string current;
    json release;
    bool available;
    std::string error;
  };
  // "v1.5.9-beta" still reads as older than 1.6.0, and "dev" always counts as older. 1.10.0
  // compares part by part, 10 against 6, so it is newer and nothing is offered. A minVersion above
  // the current version blocks the update with a reflash text, and a release without this board's
  // bundle gives an error naming both the board and the version.
  const std::vector<Case> cases = {
      {"newer", "1.5.0", Release("files/x", sha, 1234), true, ""},
      {"newer_with_prefix", "v1.5.9-beta", Release("files/x", sha, 1234), true, ""},
      {"dev_build", "dev", Release("files/x", sha, 1234), true, ""},
      {"same", "1.6.0", Release("files/x", sha, 1234), false, ""},
      {"older_than_ours", "1.10.0", Release("files/x", sha, 1234), false, ""},
      {"needs_reflash", "1.4.2", Release("files/x", sha, 1234, "1.5.0"), false,
       "requires v1.5.0 or later (you have v1.4.2); please reflash"},
      {"other_board_only", "1.5.0",
       json{{"date", ""},
            {"changelog", ""},
            {"minVersion", ""},
            {"bundles", {{"rpi", {{"update", {{"url", "u"}, {"sha256", sha}, {"size", 1}}}}}}}},
       false, "no update bundle for board orangepione in release 1.6.0"},
  };
  for (const Case& c : cases) {
    Publish(c.release);
    UpdateInfo info = Make(c.current)->CheckUpdate();
    EXPECT_EQ(info.available, c.available) << c.name;
    EXPECT_EQ(info.error, c.error) << c.name;
    EXPECT_EQ(info.current_version, c.current) << c.name;
    EXPECT_EQ(info.latest_version, "1.6.0") << c.name;
    if (c.available) {
      // Keys in the order the application reads them.
      EXPECT_EQ(
          info.ToJson().dump(),
          R"({"available":true,"currentVersion":")" + c.current +
              R"(","latestVersion":"1.6.0","version":"1.6.0","changelog":"Faster portal","bundleSize":1234,"size":1234})")
          << c.name;
      EXPECT_EQ(info.changelog, "Faster portal") << c.name;
      EXPECT_EQ(info.size, 1234) << c.name;
    }
  }
  // A manifest that is not JSON, and a server that is gone.
  updates_.SetManifest("not json");
  EXPECT_EQ(Make()->CheckUpdate().error.rfind("invalid manifest", 0), 0u);
  UpdaterOptions gone;
  // Port 1 on loopback, where the connection is expected to be refused quickly.
  gone.manifest_url = "http://127.0.0.1:1/manifest.json";
  gone.connect_timeout = 2000ms;
  EXPECT_EQ(Updater(gone).CheckUpdate().error.rfind("failed to fetch manifest", 0), 0u);
  // The counter covers every /files/ request since SetUp, so no check above fetched a bundle.
  EXPECT_EQ(updates_.Downloads(), 0) << "a check never downloads";
}

TEST_F(UpdaterTest, InstallReportsEachStageOnTheAdminSocket) {
  Hub hub;
  LoopbackServer admin;
  // The hub checks the socket's token against the same secret the token is generated with below.
  admin.router().Get("/ws/admin", [&hub](Request& r) { return hub.HandleAdminWS(r, "s3cret"); });
  ASSERT_OK(admin.Start());
  auto token = GenerateToken("admin", "s3cret");
  ASSERT_OK(token);
  WsClient ws;
  ASSERT_TRUE(ws.Connect(admin.Port(), "/ws/admin?token=" + *token));
  // Waiting until the hub counts the socket before installing keeps the first progress events from
  // being broadcast to no one.
  ASSERT_TRUE(WaitUntil([&] { return hub.AdminCount() == 1; }));

  auto updater = Make("1.5.0", &hub);
  updater->StartInstall("1.6.0");
  std::vector<json> events;
  // Frames are read until the done stage. An empty read after five seconds, or an error stage,
  // stops the test.
  while (events.empty() || events.back()["data"]["stage"] != "done") {
    std::string frame = ws.Read(5s);
    ASSERT_FALSE(frame.empty()) << "progress stopped after " << events.size() << " events";
    events.push_back(json::parse(frame));
    ASSERT_NE(events.back()["data"]["stage"], "error") << frame;
  }
  std::vector<std::pair<std::string, double>> stages;
  for (const auto& e : events) {
    EXPECT_EQ(e["event"], "update:progress");
    stages.emplace_back(e["data"]["stage"], e["data"]["percent"]);
  }
  // Each stage is reported once with a fixed percentage, in this order.
  EXPECT_EQ(stages, (std::vector<std::pair<std::string, double>>{{"checking", 0},
                                                                 {"downloading", 10},
                                                                 {"verifying", 50},
                                                                 {"installing", 60},
                                                                 {"restarting", 90},
                                                                 {"done", 100}}));
  EXPECT_EQ(events.back()["data"]["message"], "Updated to v1.6.0");
  EXPECT_TRUE(WaitUntil([&] { return !updater->Busy(); }));
  EXPECT_EQ(updater->Progress().stage, "done");

  // The new program replaces the old one and keeps its mode, the old one is saved as
  // quelvano.prev, the web folder is copied in, and the bundle's own manifest.json is not
  // installed.
  EXPECT_EQ(ReadFile(dir_ / "opt/quelvano"), "program v1.6.0");
  EXPECT_EQ(ModeOf(dir_ / "opt/quelvano"), 0755u);
  EXPECT_EQ(ReadFile(dir_ / "opt/quelvano.prev"), "program v1.5.0");
  EXPECT_EQ(ReadFile(dir_ / "opt/web/index.html"), "<html>new</html>");
  EXPECT_FALSE(fs::exists(dir_ / "opt/manifest.json"));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the downloaded bundle is removed";
  // With no init script present, the restart is a non-blocking systemctl call.
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"systemctl --no-block restart quelvano"});

  // The init script, when the board has one, restarts instead.
  dir_.Write("no-init-script", "#!/bin/sh\n");
  runner_.Clear();
  ASSERT_OK(updater->Rollback());
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{(dir_ / "no-init-script").string() + " restart"});
  ws.Close();
}

TEST_F(UpdaterTest, FailedInstallationsLeaveTheFolderAsItWas) {
  const std::string good_sha = Sha256Hex(bundle_);
  const std::string not_gzip = "this is not a bundle";
  updates_.SetFile("bad/not-gzip.tar.gz", not_gzip);
  updates_.SetFile("bad/truncated.tar.gz", bundle_.substr(0, bundle_.size() / 2));
  const std::string wrong = std::string(64, '0');
  struct Case {
    const char* name;
    json release;
    std::string version;
    uint64_t max_bundle;
    std::string error;  // the whole text, or its beginning when it ends in "*"
  };
  const size_t n = bundle_.size();
  // Each release declares size 1, smaller than the real bundle, yet the checksum case still hashes
  // the whole download, so the declared size does not cut it short. max_bundle does cut it: a cap
  // of n - 1 bytes fails the GET.
  const std::vector<Case> cases = {
      {"checksum_mismatch", Release("files/1.6.0/orangepione.tar.gz", wrong, 1), "1.6.0", 1u << 20,
       "checksum mismatch: expected " + wrong + ", got " + good_sha},
      {"unknown_version", Release("files/x", good_sha, 1), "9.9.9", 1u << 20, "version 9.9.9 not found in manifest"},
      {"no_bundle_for_board", json{{"date", ""}, {"changelog", ""}, {"minVersion", ""}, {"bundles", json::object()}},
       "1.6.0", 1u << 20, "no update bundle for board orangepione"},
      {"missing_file", Release("files/1.6.0/nothing.tar.gz", good_sha, 1), "1.6.0", 1u << 20, "download returned 404"},
      {"larger_than_cap", Release("files/1.6.0/orangepione.tar.gz", good_sha, 1), "1.6.0", n - 1,
       "download failed: GET *"},
      {"not_gzip", Release("files/bad/not-gzip.tar.gz", Sha256Hex(not_gzip), 1), "1.6.0", 1u << 20,
       "extract failed: gzip open: not a gzip stream"},
      {"truncated", Release("files/bad/truncated.tar.gz", Sha256Hex(bundle_.substr(0, n / 2)), 1), "1.6.0", 1u << 20,
       "extract failed: tar read: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.release);
    auto updater = Make("1.5.0", nullptr, c.max_bundle);
    Status s = updater->InstallUpdate(c.version);
    ASSERT_FALSE(s.ok());
    // A trailing * marks a prefix: both sides are cut to the length before it and then compared.
    if (c.error.back() == '*') {
      EXPECT_EQ(s.message().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << s.message();
    } else {
      EXPECT_EQ(s.message(), c.error);
    }
    // Every failure leaves the same state: stage error with the returned text, the busy flag down,
    // the old program in place, no web folder, an empty temporary folder and no command run.
    UpdateProgress p = updater->Progress();
    EXPECT_EQ(p.stage, "error");
    EXPECT_EQ(p.error, s.message());
    EXPECT_FALSE(updater->Busy());
    EXPECT_EQ(ReadFile(dir_ / "opt/quelvano"), "program v1.5.0");
    EXPECT_FALSE(fs::exists(dir_ / "opt/web"));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    EXPECT_TRUE(runner_.Lines().empty());
  }
  // The flag was released every time: the good bundle still installs.
  Publish(Release("files/1.6.0/orangepione.tar.gz", good_sha, 1));
  auto updater = Make();
  ASSERT_OK(updater->InstallUpdate("1.6.0"));
  EXPECT_EQ(ReadFile(dir_ / "opt/quelvano"), "program v1.6.0");
}

TEST_F(UpdaterTest, RollbackTwice) {
  auto updater = Make();
  // There is no quelvano.prev yet, so there is nothing to roll back to.
  EXPECT_EQ(updater->Rollback().message(), "no previous version to rollback to");
  ASSERT_OK(updater->InstallUpdate("1.6.0"));
  runner_.Clear();
  // Rollback moves quelvano.prev back with mode 0755 and restarts once.
  ASSERT_OK(updater->Rollback());
  EXPECT_EQ(ReadFile(dir_ / "opt/quelvano"), "program v1.5.0");
  EXPECT_EQ(ModeOf(dir_ / "opt/quelvano"), 0755u);
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"systemctl --no-block restart quelvano"});
  // quelvano.prev was used up by the first rollback, so the second neither restarts nor touches
  // the program.
  Status again = updater->Rollback();
  EXPECT_EQ(again.message(), "no previous version to rollback to");
  EXPECT_EQ(ReadFile(dir_ / "opt/quelvano"), "program v1.5.0");
  EXPECT_EQ(runner_.Lines().size(), 1u) << "no restart without a rollback";
}

TEST_F(UpdaterTest, OneInstallationAtATime) {
  // The bundle server holds the download until the test lets it go.
  auto updater = Make();
  // The slow server's handler blocks until release is set, for at most 10 seconds, which keeps the
  // first installation in its downloading stage.
  std::atomic<bool> release{false};
  LoopbackServer slow;
  slow.router().Get("/files/1.6.0/orangepione.tar.gz", [&](Request&) {
    WaitUntil([&] { return release.load(); }, 10s);
    Response r;
    r.body = bundle_;
    return r;
  });
  ASSERT_OK(slow.Start());
  UpdaterOptions o;
  o.current_version = "1.5.0";
  o.board = "orangepione";
  o.install_dir = (dir_ / "opt").string();
  o.storage_base = slow.Url();
  o.manifest_url = updates_.Url() + "/manifest.json";
  o.service_init = (dir_ / "no-init-script").string();
  o.temp_dir = (dir_ / "tmp").string();
  o.runner = &runner_;
  Updater u(o);
  u.StartInstall("1.6.0");
  // Once the first installation is downloading, a second synchronous InstallUpdate is turned away
  // at once without changing the progress.
  ASSERT_TRUE(WaitUntil([&] { return u.Progress().stage == "downloading"; }));
  Status second = u.InstallUpdate("1.6.0");
  EXPECT_EQ(second.message(), "update already in progress");
  EXPECT_EQ(u.Progress().stage, "downloading") << "the refusal leaves the progress alone";
  // Releasing the handler lets the first installation finish.
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return u.Progress().stage == "done"; }, 10s));
}

// Going away mid-download cancels the transfer instead of waiting for the
// server: the updater is gone while the server still holds the answer.
TEST_F(UpdaterTest, DestructionCancelsADownloadInFlight) {
  // The handler would hold its answer for up to 20 seconds; answered records whether it ever
  // returned.
  std::atomic<bool> release{false}, answered{false};
  LoopbackServer slow;
  slow.router().Get("/files/1.6.0/orangepione.tar.gz", [&](Request&) {
    WaitUntil([&] { return release.load(); }, 20s);
    answered = true;
    Response r;
    r.body = bundle_;
    return r;
  });
  ASSERT_OK(slow.Start());
  {
    UpdaterOptions o;
    o.current_version = "1.5.0";
    o.board = "orangepione";
    o.install_dir = (dir_ / "opt").string();
    o.storage_base = slow.Url();
    o.manifest_url = updates_.Url() + "/manifest.json";
    o.temp_dir = (dir_ / "tmp").string();
    o.runner = &runner_;
    Updater u(o);
    u.StartInstall("1.6.0");
    // Leaving the block destroys the Updater while the download is still pending.
    ASSERT_TRUE(WaitUntil([&] { return u.Progress().stage == "downloading"; }));
  }
  // The handler has not returned, so the destructor ended the transfer itself. No temporary file
  // is left and the program is unchanged.
  EXPECT_FALSE(answered.load()) << "the destructor waited for the download to end";
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  EXPECT_EQ(ReadFile(dir_ / "opt/quelvano"), "program v1.5.0");
  // Lets the handler return so the slow server can shut down without waiting out its 20 seconds.
  release = true;
}

}  // namespace
}  // namespace qv::test
