// A phone on the customers' LAN sends the portal and the open routes
// (sign-in, recovery, the wizard, the rental's) bodies far larger than any
// they need: the built program on the test bed's gateway reads at most
// 16 KiB of one and answers 413 with a plain sentence naming that limit,
// storing nothing; the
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
#include "support/program_test.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(PortalBodyLimitNetns, 60);

class PortalBodyLimitNetns : public test::HostileLanTest {};

TEST_F(PortalBodyLimitNetns, LargeBodiesAreRefusedAndTheLargestMessagePasses) {
  ASSERT_TRUE(StartOnBed("qvpb", 1));

  // The largest message, written as a client may write it: 500 control
  // bytes, each sent as a six-byte escape.
  std::string escaped;
  for (int i = 0; i < 500; ++i) escaped += "\\u0001";
  const std::string largest = R"({"message":")" + escaped + R"("})";
  ASSERT_GT(largest.size(), 3000u);
  // Bodies announced past the limit are answered from the head, their bytes
  // never read.
  // The open routes (sign-in, recovery, the wizard, the rental's) say the
  // same with their own limit.
  constexpr const char* kPortal = "This request is too large for the portal (at most 16 KB).";
  constexpr const char* kOpen = "This request is too large (at most 16 KB).";
  struct Case {
    const char* target;
    size_t bytes;
    const char* error;
  } refused[] = {
      {"/api/portal/chat", 16385, kPortal},         {"/api/portal/chat", 1u << 20, kPortal},
      {"/api/portal/voucher", 20000, kPortal},      {"/api/admin/login", 20000, kOpen},
      {"/api/admin/reset-password", 20000, kOpen},  {"/setup", 16385, kOpen},
      {"/api/rental/customer/login", 20000, kOpen}, {"/api/rental/voucher/redeem", 1u << 20, kOpen},
  };
  test::HttpAnswer taken;
  ASSERT_OK(test::RunInNetns(bed_->client(1), [&] {
    for (const Case& c : refused) {
      SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.bytes));
      test::RawConn conn(test::Testbed::kGatewayIP, 3000, std::chrono::seconds(5));
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.Send(std::string("POST ") + c.target +
                            " HTTP/1.1\r\nHost: 10.0.0.1:3000\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(c.bytes) + "\r\n\r\n"));
      const test::HttpAnswer a = test::ParseAnswer(conn.ReadAll());
      EXPECT_EQ(a.status, 413) << a.body;
      EXPECT_EQ(json::parse(a.body, nullptr, false).value("error", ""), c.error);
    }
    taken = test::PostFrom("", test::Testbed::kGatewayIP, "/api/portal/chat", largest);
  }));
  EXPECT_EQ(taken.status, 201) << taken.body;

  // Only the largest message was stored.
  const test::Headers auth = AdminHeaders(*run_, "first-pass");
  ASSERT_FALSE(auth.empty()) << run_->Logs();
  const test::HttpAnswer stored =
      run_->Http("GET", "/api/admin/chat/" + test::Testbed::ClientMAC(1) + "?limit=200", auth);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const json messages = json::parse(stored.body, nullptr, false);
  ASSERT_TRUE(messages.is_array()) << stored.body;
  ASSERT_EQ(messages.size(), 1u) << stored.body.substr(0, 300);
  EXPECT_EQ(messages[0].value("message", ""), std::string(500, '\x01'));
  EXPECT_TRUE(run_->WaitHealthy()) << run_->Logs();
}

}  // namespace
}  // namespace qv
