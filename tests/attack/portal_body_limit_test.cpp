// A phone on the customers' LAN sends the portal bodies far larger than any
// it needs: the built program on the test bed's gateway reads at most 16 KiB
// of one and answers 413 with a plain sentence, storing nothing; the
// largest message a customer may send (500 bytes, every one escaped) is
// still taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "attack/hostile_lan.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(PortalBodyLimitNetns, 60);

class PortalBodyLimitNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(std::filesystem::exists(test::ProgramPath())) << test::ProgramPath();
  }
};

TEST_F(PortalBodyLimitNetns, LargeBodiesAreRefusedAndTheLargestMessagePasses) {
  test::Testbed bed("qvpb", 1, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  ASSERT_TRUE(test::PinNeighbours(bed, bed.client(1), {test::Testbed::ClientIP(1)}, test::Testbed::ClientMAC(1),
                                  {test::Testbed::kGatewayIP}));
  test::TempDir dir;
  test::Program run(dir, test::HostileLanOptions(bed, dir));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();

  // The largest message, written as a client may write it: 500 control
  // bytes, each sent as a six-byte escape.
  std::string escaped;
  for (int i = 0; i < 500; ++i) escaped += "\\u0001";
  const std::string largest = R"({"message":")" + escaped + R"("})";
  ASSERT_GT(largest.size(), 3000u);
  // Bodies announced past the limit are answered from the head, their bytes
  // never read.
  struct Case {
    const char* target;
    size_t bytes;
  } refused[] = {
      {"/api/portal/chat", 16385},
      {"/api/portal/chat", 1u << 20},
      {"/api/portal/voucher", 20000},
  };
  test::HttpAnswer taken;
  ASSERT_OK(test::RunInNetns(bed.client(1), [&] {
    for (const Case& c : refused) {
      SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.bytes));
      test::RawConn conn(test::Testbed::kGatewayIP, 3000, std::chrono::seconds(5));
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.Send(std::string("POST ") + c.target +
                            " HTTP/1.1\r\nHost: 10.0.0.1:3000\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(c.bytes) + "\r\n\r\n"));
      const test::HttpAnswer a = test::ParseAnswer(conn.ReadAll());
      EXPECT_EQ(a.status, 413) << a.body;
      EXPECT_EQ(json::parse(a.body, nullptr, false).value("error", ""),
                "This request is too large for the portal (at most 16 KB).");
    }
    taken = test::PostFrom("", test::Testbed::kGatewayIP, "/api/portal/chat", largest);
  }));
  EXPECT_EQ(taken.status, 201) << taken.body;

  // Only the largest message was stored.
  const test::HttpAnswer login = run.Http("POST", "/api/admin/login", {{"Content-Type", "application/json"}},
                                          json{{"password", "first-pass"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const test::Headers auth = {{"Authorization", "Bearer " + json::parse(login.body)["token"].get<std::string>()}};
  const test::HttpAnswer stored =
      run.Http("GET", "/api/admin/chat/" + test::Testbed::ClientMAC(1) + "?limit=200", auth);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const json messages = json::parse(stored.body, nullptr, false);
  ASSERT_TRUE(messages.is_array()) << stored.body;
  ASSERT_EQ(messages.size(), 1u) << stored.body.substr(0, 300);
  EXPECT_EQ(messages[0].value("message", ""), std::string(500, '\x01'));
  EXPECT_TRUE(run.WaitHealthy()) << run.Logs();
}

}  // namespace
}  // namespace qv
