// An upload taken as a file while the disk it is spooled to fills up: the
// client gets an answer (507 and a sentence), never a closed connection
// without one, no part of the body is left on the disk, and the next upload
// is taken once there is room.
//
// The spool folder is a small tmpfs of the test's own thread
// (support/private_tmpfs.hpp), filled up for real. Needs root; skipped
// without.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "http/http_server.hpp"
#include "http/json_helpers.hpp"
#include "http/router.hpp"
#include "support/loopback_client.hpp"
#include "support/private_tmpfs.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QV_SUITE_TIME_LIMIT(UploadDiskFullNetns, 30);

int SpooledFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("qv-body-")) ++n;
  return n;
}

TEST(UploadDiskFullNetns, AFullSpoolIsAnswered507AndLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  ASSERT_OK(RunOnPrivateTmpfs(4u << 20, [] {
    TempDir spool;
    Router router;
    router
        .Post("/upload",
              [](Request& r) {
                std::error_code ec;
                return Response::Text(200, std::to_string(fs::file_size(r.body_file, ec)));
              })
        .BodyLimit(16u << 20)
        .BodyToFile();
    HttpServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.route_traits = router.AsTraitsFn();
    o.spool_dir = spool.str();
    HttpServer server(o, router.AsHandler());
    ASSERT_OK(server.Start());

    auto filler = FillDisk(spool.str());
    ASSERT_OK(filler.status());
    // Room for a few blocks only: the body does not fit.
    fs::resize_file(*filler, fs::file_size(*filler) - 16384);
    const std::string body(512u << 10, 'x');
    HttpAnswer a = HttpRequest(server.Port(), "POST", "/upload", {{"Content-Type", "application/octet-stream"}}, body);
    EXPECT_EQ(a.status, 507) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_EQ(j.value("error", ""),
              "The upload could not be stored (No space left on device); nothing was changed. Free some space on "
              "the machine and try again.")
        << a.body;
    EXPECT_EQ(SpooledFiles(spool.str()), 0) << "the partial body was left on the disk";

    fs::remove(*filler);
    HttpAnswer ok = HttpRequest(server.Port(), "POST", "/upload", {{"Content-Type", "application/octet-stream"}}, body);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, std::to_string(body.size()));
    (void)server.Shutdown(2s);
  }));
}

}  // namespace
}  // namespace qv::test
