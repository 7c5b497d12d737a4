// Large bodies sent without a token: from a client of the test bed, many
// parallel uploads to the restore route announce (and send) 50 MB each
// without an admin token. Each is refused from its head alone, so the
// program's peak resident memory stays where it was; a restore with the
// token still goes through, and a large one is read from a file, not from
// memory. Theme uploads (images and hold music) are kept in files too:
// many at once leave the peak where it was; the temporary files of
// transfers a power cut stopped are gone after the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <cinttypes>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin/maintenance_archives.hpp"
#include "attack/hostile_lan.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

// What streaming through a file may still add to the program's peak: its
// blocks and buffers. AddressSanitizer keeps freed blocks in quarantine and
// pads every allocation, so its builds get twice the room; a body held whole
// (40 MB here) is still far past either.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kStreamedGrowth = uint64_t{32} << 20;
#else
constexpr uint64_t kStreamedGrowth = uint64_t{16} << 20;
#endif

using nlohmann::json;

QV_SUITE_TIME_LIMIT(BodyBeforeTokenNetns, 150);

using test::Growth;
using test::PeakResident;

class BodyBeforeTokenNetns : public test::ProgramTest {};

TEST_F(BodyBeforeTokenNetns, UploadsWithoutTokenAreRefusedFromTheirHead) {
  test::Testbed bed("qvbb", 1, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  test::TempDir dir;
  test::Program run(dir, test::HostileLanOptions(bed, dir));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();
  const uint64_t before = PeakResident(run.pid());
  ASSERT_GT(before, 0u);

  // Half announce their body and wait for "100 Continue"; half send it
  // whole without waiting.
  constexpr int kClients = 24;
  const std::string body(50u << 20, 'x');
  const std::string head =
      "POST /api/admin/system/restore HTTP/1.1\r\nHost: 10.0.0.1:3000\r\nContent-Type: "
      "application/gzip\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n";
  std::vector<std::unique_ptr<test::RawConn>> conns;
  ASSERT_TRUE(test::RunInNetns(bed.client(1), [&] {
                for (int i = 0; i < kClients; ++i)
                  conns.push_back(
                      std::make_unique<test::RawConn>(test::Testbed::kGatewayIP, 3000, std::chrono::seconds(5)));
              }).ok());
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      test::RawConn& c = *conns[i];
      if (i % 2 == 0) {
        c.Send(head + "Expect: 100-continue\r\n\r\n");
      } else {
        c.Send(head + "\r\n");
        c.Send(body);  // fails once the program has closed
      }
      answers[i] = c.ReadAll();
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; i += 2) {
    ASSERT_TRUE(conns[i]->ok());
    EXPECT_EQ(answers[i].find("100 Continue"), std::string::npos) << answers[i];
    EXPECT_EQ(test::ParseAnswer(answers[i]).status, 401) << answers[i];
  }
  const uint64_t after = PeakResident(run.pid());
  EXPECT_LT(Growth(before, after), uint64_t{40} << 20)
      << "peak resident memory " << before / 1024 << " KiB -> " << after / 1024 << " KiB";
  EXPECT_TRUE(run.WaitHealthy()) << run.Logs();

  // The operator's own restore: a backup taken now goes back in.
  const test::Headers auth = AdminHeaders(run, "first-pass");
  ASSERT_FALSE(auth.empty()) << run.Logs();
  auto backup = run.Http("POST", "/api/admin/system/backup", auth);
  ASSERT_EQ(backup.status, 200) << backup.body;
  test::Headers upload = auth;
  upload.emplace_back("Content-Type", "application/gzip");
  auto restore = run.Http("POST", "/api/admin/system/restore", upload, backup.body);
  EXPECT_EQ(restore.status, 200) << restore.body;
  EXPECT_EQ(json::parse(restore.body, nullptr, false).value("message", ""), "restore complete; rebooting...")
      << restore.body;
  // Any body that is not a form is the archive, whatever type it names
  // (curl --data-binary names a URL-encoded form; a script may name none).
  for (const char* type : {"application/x-www-form-urlencoded", ""}) {
    test::Headers whole = auth;
    if (*type != '\0') whole.emplace_back("Content-Type", type);
    auto r = run.Http("POST", "/api/admin/system/restore", whole, backup.body);
    EXPECT_EQ(r.status, 200) << "type \"" << type << "\": " << r.body;
  }

  // A 40 MB restore as the admin application sends it (a form): the
  // program keeps the upload in a file, its peak grows by far less.
  std::string noise(40u << 20, '\0');
  uint32_t x = 12345;
  for (auto& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"b.tar.gz\"\r\n\r\n" +
                     test::TarGz({test::Dir("b"), test::File("b/big.bin", noise)}) + "\r\n--XyZ--\r\n";
  noise = std::string();
  ASSERT_GT(form.size(), 40u << 20);
  test::Headers form_upload = auth;
  form_upload.emplace_back("Content-Type", "multipart/form-data; boundary=XyZ");
  const uint64_t peak = PeakResident(run.pid());
  auto large = run.Http("POST", "/api/admin/system/restore", form_upload, form);
  EXPECT_EQ(large.status, 200) << large.body;
  const uint64_t grown = Growth(peak, PeakResident(run.pid()));
  EXPECT_LT(grown, kStreamedGrowth) << "peak grew by " << grown / 1024 << " KiB for a " << form.size()
                                    << " byte upload";

  // The installation now holds those 40 MB: its download is sent from a
  // file as it is read, and it restores.
  const uint64_t peak_before_download = PeakResident(run.pid());
  // (The archive is made before the answer begins: the client waits longer
  // than its usual five seconds for it on a loaded machine.)
  test::HttpAnswer download;
  ASSERT_TRUE(test::RunInNetns(run.NetnsPath(), [&] {
                test::RawConn c(3000, std::chrono::seconds(60));
                c.Send("POST /api/admin/system/backup HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth[0].second +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                download = test::ParseAnswer(c.ReadAll());
              }).ok());
  ASSERT_EQ(download.status, 200) << download.body.substr(0, 200);
  EXPECT_GT(download.body.size(), 40u << 20);
  const uint64_t download_grown = Growth(peak_before_download, PeakResident(run.pid()));
  EXPECT_LT(download_grown, kStreamedGrowth)
      << "peak grew by " << download_grown / 1024 << " KiB for a " << download.body.size() << " byte download";
  auto again = run.Http("POST", "/api/admin/system/restore", upload, download.body);
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(BodyBeforeTokenNetns, ThemeUploadsAreKeptInFiles) {
  test::Testbed bed("qvtu", 1, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  test::TempDir dir;
  test::Program run(dir, test::HostileLanOptions(bed, dir));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();
  auto login = run.Http("POST", "/api/admin/login", {{"Content-Type", "application/json"}},
                        json{{"password", "first-pass"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = json::parse(login.body)["token"].get<std::string>();

  // Songs of almost 5 MiB each, all at once from the operator's phone:
  // held in memory they would add 80 MB to the peak.
  constexpr int kUploads = 16;
  const std::string song(5u * 1048576 - 4096, 'm');
  const std::string form =
      "--Qb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hold.mp3\"\r\n\r\n" + song + "\r\n--Qb--\r\n";
  const std::string request =
      "POST /api/admin/theme/upload/music HTTP/1.1\r\nHost: 10.0.0.1:3000\r\nAuthorization: "
      "Bearer " +
      token +
      "\r\nContent-Type: multipart/form-data; boundary=Qb\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  const uint64_t before = PeakResident(run.pid());
  ASSERT_GT(before, 0u);
  std::vector<std::unique_ptr<test::RawConn>> conns;
  ASSERT_TRUE(test::RunInNetns(bed.client(1), [&] {
                for (int i = 0; i < kUploads; ++i)
                  conns.push_back(
                      std::make_unique<test::RawConn>(test::Testbed::kGatewayIP, 3000, std::chrono::seconds(30)));
              }).ok());
  std::vector<std::string> answers(kUploads);
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i)
    clients.emplace_back([&, i] {
      if (conns[i]->Send(request)) answers[i] = conns[i]->ReadAll();
    });
  for (auto& t : clients) t.join();
  for (int i = 0; i < kUploads; ++i) {
    auto a = test::ParseAnswer(answers[i]);
    EXPECT_EQ(a.status, 200) << answers[i].substr(0, 300);
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("filename", ""), "holdmusic.mp3") << a.body;
  }
  const uint64_t grown = Growth(before, PeakResident(run.pid()));
  EXPECT_LT(grown, kStreamedGrowth) << "peak grew by " << grown / 1024 << " KiB for " << kUploads << " uploads of "
                                    << form.size() << " bytes";
  EXPECT_EQ(std::filesystem::file_size(dir / "theme" / "holdmusic.mp3"), song.size());
}

// A power cut in the middle of an upload or a backup download leaves its
// temporary file behind: the next start removes it, and nothing else.
TEST_F(BodyBeforeTokenNetns, TemporaryFilesOfCutTransfersGoAtStart) {
  test::TempDir dir;
  const std::vector<std::string> leftovers = {
      "data/qv-body-a1B2c3",      "data/.backup-download-Xy12Zq", "data/quelvano.db.snapshot-Qw34Er",
      "theme/background.png.tmp", "theme/holdmusic.mp3.tmp",
  };
  const std::vector<std::string> kept = {
      "data/qv-body-",        "data/notes.txt",      "data/backup-download-1", "data/other.db.snapshot-Qw34Er",
      "theme/background.png", "theme/holdmusic.mp3", "theme/logo.png.tmp",
  };
  for (const auto& f : leftovers) dir.Write(f, "cut off");
  for (const auto& f : kept) dir.Write(f, "keep");
  test::ProgramOptions o;
  o.env = test::ProgramFiles(dir, dir.Write("quelvano.json", json{{"admin", {{"password", "first-pass"}}}}.dump()));
  test::Program run(dir, o);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();
  for (const auto& f : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / f)) << f;
  for (const auto& f : kept) EXPECT_EQ(test::ReadFile(dir / f), "keep") << f;
}

}  // namespace
}  // namespace qv
