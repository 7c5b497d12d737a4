// A device that copies a paying phone's MAC and keeps an address of its own
// (here a second address on the phone's own link, so it is the very same
// MAC to the gateway), against the built program on the test bed's
// gateway: the portal shows it no session, and it can neither pause the
// session nor resume it to itself, nor read the session's chat, nor hear
// the session's live events on its own portal socket, nor buy anything
// that would land on the session, while the phone does all of that; a
// DHCP lease taken in the phone's name while the phone still talks from
// its address moves nothing; and an honest renewal (the old address gone,
// the lease naming the new one) is online again within seconds, not at
// the next minute's pass.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "attack/hostile_lan.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(CopiedMACNetns, 90);

const std::string kPortalBase = "http://10.0.0.1:3000";
const std::string kCopier = "10.0.0.150";

struct Answer {
  int status = 0;
  std::string body;
};

class CopiedMACNetns : public test::HostileLanTest {
 protected:
  void SetUp() override {
    HostileLanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The program reads the first lease file it finds; the first place
    // (/tmp) is this machine's own, so the test's file goes to the second.
    if (std::filesystem::exists("/tmp/dhcp.leases")) GTEST_SKIP() << "this machine has a /tmp/dhcp.leases";
    std::filesystem::create_directories(leases_dir_.path());
  }

  // The program on a bed of one phone, its lease file in leases_dir_.
  void Start(const std::string& prefix) {
    bed_ = std::make_unique<test::Testbed>(prefix, 1, test::Testbed::Port80::kNothing);
    ASSERT_TRUE(bed_->ok()) << bed_->status().message();
    ASSERT_TRUE(test::PinClients(*bed_, 1));
    WriteLease(phone_ip_);
    // The cloud is the bed's WAN host, which refuses at once: a name that
    // cannot be resolved here would hold the heartbeat past the stop.
    test::ProgramOptions o = test::HostileLanOptions(*bed_, dir_, {{"cloud", {{"cloudUrl", "http://198.18.0.2:9"}}}});
    o.binds.emplace_back(leases_dir_.str(), "/var/lib/misc");
    run_ = std::make_unique<test::Program>(dir_, o);
    ASSERT_TRUE(run_->started());
    ASSERT_TRUE(run_->WaitHealthy()) << run_->Logs();
  }

  // The phone's lease as dnsmasq writes it: written whole to a temporary
  // file and renamed over the old one.
  void WriteLease(const std::string& ip) {
    const std::string path = leases_dir_.str() + "/dnsmasq.leases";
    {
      std::ofstream out(path + ".new");
      out << std::time(nullptr) + 43200 << " " << test::Testbed::ClientMAC(1) << " " << ip
          << " phone 01:" << test::Testbed::ClientMAC(1) << "\n";
    }
    std::filesystem::rename(path + ".new", path);
  }

  // One request from the phone's namespace, from address `from`.
  Answer Ask(const std::string& from, const std::string& method, const std::string& path,
             const std::string& body = "") {
    test::Argv argv = {"curl",        "-s",
                       "-m",          "5",
                       "--interface", from,
                       "-X",          method,
                       "-H",          "Content-Type: application/json",
                       "-o",          "-",
                       "-w",          "\n%{http_code}"};
    if (!body.empty()) {
      argv.emplace_back("-d");
      argv.push_back(body);
    }
    argv.push_back(kPortalBase + path);
    auto c = test::CaptureInNs(bed_->client(1), argv);
    Answer a;
    const size_t nl = c.out.rfind('\n');
    if (c.code != 0 || nl == std::string::npos) return a;
    a.status = std::atoi(c.out.c_str() + nl + 1);
    a.body = c.out.substr(0, nl);
    return a;
  }
  // The WAN host's view of `from`: "198.18.0.1" when let through, "" when not.
  std::string Whoami(const std::string& from) {
    auto c = test::CaptureInNs(bed_->client(1), {"curl", "-s", "-m", "2", "--interface", from,
                                                 std::string("http://") + test::Testbed::kWanHost + ":8080/whoami"});
    return c.code == 0 ? c.out : "";
  }
  bool Online(const std::string& from) { return Whoami(from) == "198.18.0.1\n"; }

  // A new voucher of an hour.
  std::string NewVoucher() {
    test::Headers auth = Admin();
    auto batch = run_->Http("POST", "/api/admin/vouchers/generate", auth, R"({"count":1,"durationMins":60})");
    EXPECT_EQ(batch.status, 201) << batch.body;
    auto j = json::parse(batch.body, nullptr, false);
    if (!j.is_object() || !j.contains("vouchers")) return "";
    return j["vouchers"][0]["code"];
  }
  test::Headers Admin() {
    if (admin_.empty()) {
      admin_ = AdminHeaders(*run_, "first-pass");
      EXPECT_FALSE(admin_.empty()) << run_->Logs();
      admin_.emplace_back("Content-Type", "application/json");
    }
    return admin_;
  }

  // The phone pays with a voucher of an hour, from its own address.
  void Pay() {
    const std::string code = NewVoucher();
    ASSERT_FALSE(code.empty());
    auto redeem =
        test::CaptureInNs(bed_->client(1), {"curl", "-s", "-m", "5", "--interface", phone_ip_, "-X", "POST", "-H",
                                            "Content-Type: application/json", "-d", json{{"code", code}}.dump(),
                                            kPortalBase + "/api/portal/voucher"});
    ASSERT_EQ(redeem.code, 0) << redeem.err;
    ASSERT_TRUE(test::WaitUntil([&] { return Online(phone_ip_); })) << redeem.out << run_->Logs();
  }

  test::TempDir leases_dir_;
  std::string phone_ip_ = test::Testbed::ClientIP(1);
  test::Headers admin_;
};

// Reads `ws` until a frame of `event` comes; false when none came within
// `within` (every read is bounded).
bool ReadEvent(test::WsClient& ws, const std::string& event, std::chrono::seconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    const std::string frame = ws.Read(std::chrono::milliseconds(500));
    if (frame.empty()) {
      if (ws.ended()) return false;
      continue;
    }
    auto j = json::parse(frame, nullptr, false);
    if (j.is_object() && j.value("event", "") == event) return true;
  }
  return false;
}

bool Active(const Answer& a) {
  auto j = json::parse(a.body, nullptr, false);
  return a.status == 200 && j.is_object() && j.value("active", false);
}

TEST_F(CopiedMACNetns, ASecondAddressWithThePayersMACNeitherSeesPausesNorResumesTheSession) {
  Start("qvcm");
  if (HasFatalFailure()) return;
  Pay();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(test::AddAliases(*bed_, 1, 150, 1).empty());
  const std::string none = "no active session for MAC " + test::Testbed::ClientMAC(1);

  // What the copier sees: no session anywhere.
  EXPECT_TRUE(Active(Ask(phone_ip_, "GET", "/api/portal/session")));
  Answer seen = Ask(kCopier, "GET", "/api/portal/session");
  EXPECT_EQ(seen.status, 200);
  EXPECT_FALSE(Active(seen)) << seen.body;
  EXPECT_EQ(Ask(kCopier, "GET", "/generate_204").status, 302);
  EXPECT_EQ(Ask(phone_ip_, "GET", "/generate_204").status, 204);
  EXPECT_EQ(Ask(kCopier, "POST", "/api/portal/insert-money").status, 400);
  EXPECT_EQ(Ask(kCopier, "GET", "/api/portal/chat").status, 403);
  EXPECT_EQ(Ask(phone_ip_, "GET", "/api/portal/chat").status, 200);

  // Its pause is refused and the phone stays online.
  Answer pause = Ask(kCopier, "POST", "/api/portal/pause");
  EXPECT_EQ(pause.status, 422);
  EXPECT_NE(pause.body.find(none), std::string::npos) << pause.body;
  EXPECT_TRUE(Online(phone_ip_)) << run_->Logs();
  EXPECT_FALSE(Online(kCopier));

  // The phone pauses; the copier's resume moves nothing to it.
  ASSERT_EQ(Ask(phone_ip_, "POST", "/api/portal/pause").status, 200);
  EXPECT_TRUE(test::WaitUntil([&] { return !Online(phone_ip_); }));
  Answer resume = Ask(kCopier, "POST", "/api/portal/resume");
  EXPECT_EQ(resume.status, 422);
  EXPECT_NE(resume.body.find(none), std::string::npos) << resume.body;
  EXPECT_FALSE(Online(kCopier)) << "the copier is online on the phone's time";
  EXPECT_FALSE(Online(phone_ip_));

  // The phone resumes on its own address.
  ASSERT_EQ(Ask(phone_ip_, "POST", "/api/portal/resume").status, 200);
  EXPECT_TRUE(test::WaitUntil([&] { return Online(phone_ip_); })) << run_->Logs();
  EXPECT_FALSE(Online(kCopier));
  auto j = json::parse(Ask(phone_ip_, "GET", "/api/portal/session").body, nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["session"].value("ipAddress", ""), phone_ip_) << j.dump();
  EXPECT_EQ(run_->Stop(SIGTERM), 0) << run_->Logs();
}

// Both open the portal's websocket, each from its own address: the
// session's ticks, the operator's chat answer and the operator's pause
// reach the phone's socket, and the copier's socket hears none of them.
TEST_F(CopiedMACNetns, ThePayersLiveEventsReachOnlyItsOwnAddress) {
  Start("qvcw");
  if (HasFatalFailure()) return;
  Pay();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(test::AddAliases(*bed_, 1, 150, 1).empty());
  test::WsClient phone, copier;
  bool opened = false;
  ASSERT_OK(test::RunInNetns(bed_->client(1), [&] {
    opened = phone.ConnectTo("10.0.0.1", 3000, "/ws/portal", {}, "", phone_ip_) &&
             copier.ConnectTo("10.0.0.1", 3000, "/ws/portal", {}, "", kCopier);
  }));
  ASSERT_TRUE(opened) << run_->Logs();
  ASSERT_TRUE(test::WaitUntil([&] { return test::Occurrences(run_->Logs(), "ws: portal client connected") >= 2; }))
      << run_->Logs();

  EXPECT_TRUE(ReadEvent(phone, "session:tick", std::chrono::seconds(5))) << run_->Logs();
  const std::string mac = test::Testbed::ClientMAC(1);
  auto sent = run_->Http("POST", "/api/admin/chat/" + mac, Admin(), R"({"message":"for the phone only"})");
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_TRUE(ReadEvent(phone, "chat:message", std::chrono::seconds(5)));
  ASSERT_EQ(run_->Http("POST", "/api/admin/sessions/" + mac + "/pause", Admin()).status, 200);
  EXPECT_TRUE(ReadEvent(phone, "session:pause", std::chrono::seconds(5)));
  // The copier's socket was open all along: it holds nothing of the pair.
  const std::string heard = copier.Read(std::chrono::milliseconds(1500));
  EXPECT_EQ(heard, "") << "the copier heard the payer's events";
  EXPECT_FALSE(copier.ended());
  EXPECT_EQ(run_->Stop(SIGTERM), 0) << run_->Logs();
}

// The copier tries to buy from its own address: a voucher, free time, the
// coin slot. Each would land on the phone's session, so each is refused
// (409) and nothing changes: the voucher is still good for the phone, the
// slot is free for the phone, and the phone's time is as it was.
TEST_F(CopiedMACNetns, ACopierBuysNothingThatWouldLandOnThePayersSession) {
  Start("qvcb");
  if (HasFatalFailure()) return;
  Pay();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(test::AddAliases(*bed_, 1, 150, 1).empty());
  auto remaining = [&] {
    auto j = json::parse(Ask(phone_ip_, "GET", "/api/portal/session").body, nullptr, false);
    return j.is_object() ? j.value("remainingSecs", int64_t{-1}) : int64_t{-1};
  };
  const int64_t before = remaining();
  ASSERT_GT(before, 3000);
  const std::string code = NewVoucher();
  ASSERT_FALSE(code.empty());

  Answer voucher = Ask(kCopier, "POST", "/api/portal/voucher", json{{"code", code}}.dump());
  EXPECT_EQ(voucher.status, 409) << voucher.body;
  EXPECT_NE(voucher.body.find("your voucher has not been used"), std::string::npos) << voucher.body;
  Answer claim = Ask(kCopier, "POST", "/api/portal/claim-coinslot");
  EXPECT_EQ(claim.status, 409) << claim.body;
  Answer free_time = Ask(kCopier, "POST", "/api/portal/free-time");
  EXPECT_EQ(free_time.status / 100, 4) << free_time.body;
  EXPECT_FALSE(Online(kCopier));
  EXPECT_LE(remaining(), before) << "the copier's purchase added time to the phone's session";

  // The phone: its voucher is unspent and the slot is free.
  Answer own = Ask(phone_ip_, "POST", "/api/portal/voucher", json{{"code", code}}.dump());
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_GT(remaining(), before + 3000);
  EXPECT_EQ(Ask(phone_ip_, "POST", "/api/portal/claim-coinslot").status, 200);
  EXPECT_EQ(Ask(kCopier, "POST", "/api/portal/release-coinslot").status, 409);
  EXPECT_EQ(run_->Stop(SIGTERM), 0) << run_->Logs();
}

// The copier takes a lease in the phone's name for its own address while
// the phone keeps talking from the leased-before address: neither the
// lease step nor the copier's own requests move the session.
TEST_F(CopiedMACNetns, ALeaseTakenInATalkingPayersNameMovesNothing) {
  Start("qvcl");
  if (HasFatalFailure()) return;
  Pay();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(test::AddAliases(*bed_, 1, 150, 1).empty());
  WriteLease(kCopier);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return run_->Logs().find("the session's address still answers, not moving") != std::string::npos; },
      std::chrono::seconds(10)))
      << run_->Logs();
  EXPECT_FALSE(Active(Ask(kCopier, "GET", "/api/portal/session")));
  EXPECT_EQ(Ask(kCopier, "POST", "/api/portal/pause").status, 422);
  EXPECT_TRUE(Online(phone_ip_)) << run_->Logs();
  EXPECT_FALSE(Online(kCopier));
  EXPECT_TRUE(Active(Ask(phone_ip_, "GET", "/api/portal/session")));
  EXPECT_EQ(run_->Logs().find("moving session to its renewed address"), std::string::npos) << run_->Logs();
  EXPECT_EQ(run_->Stop(SIGTERM), 0) << run_->Logs();
}

// An honest renewal: the phone drops its address for the one its new lease
// names, and is online again within seconds.
TEST_F(CopiedMACNetns, AnHonestRenewalIsOnlineWithinSeconds) {
  Start("qvcr");
  if (HasFatalFailure()) return;
  Pay();
  if (HasFatalFailure()) return;
  const std::string renewed = "10.0.0.151";
  const std::string ns = bed_->client(1);
  ASSERT_OK(test::RunInNs(ns, {"ip", "addr", "del", phone_ip_ + "/24", "dev", "eth0"}));
  ASSERT_OK(test::RunInNs(ns, {"ip", "addr", "add", renewed + "/24", "dev", "eth0"}));
  ASSERT_OK(test::RunInNs(ns, {"ip", "route", "replace", "default", "via", "10.0.0.1"}));
  ASSERT_TRUE(test::PinNeighbours(*bed_, ns, {renewed}, test::Testbed::ClientMAC(1), {}));
  WriteLease(renewed);
  EXPECT_TRUE(test::WaitUntil([&] { return Online(renewed); }, std::chrono::seconds(5))) << run_->Logs();
  EXPECT_TRUE(Active(Ask(renewed, "GET", "/api/portal/session")));
  EXPECT_EQ(run_->Stop(SIGTERM), 0) << run_->Logs();
}

}  // namespace
}  // namespace qv
