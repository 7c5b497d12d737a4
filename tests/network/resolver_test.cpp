// Host-name look-ups: which names may reach a resolver, and the time limit
// that keeps a dead DNS server from holding a request or piling up threads.
#include "network/resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/gate.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Resolver, HostNamesOnly) {
  const std::string label63(63, 'a'), label64(64, 'a'), long254(254, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"pay.example", true},
      {"PAY.Example.", true},
      {"a-b_c.example", true},
      {"203.0.113.9", true},
      {"2001:db8::1", true},
      {"localhost", true},
      {label63, true},
      {"", false},
      {".", false},
      {"a..b", false},
      {".a", false},
      {"-a.example", false},
      {"a-.example", false},
      {"a b", false},
      {"a.example\n", false},
      {"a;b", false},
      {"a.example } ; flush ruleset", false},
      {"@walled_garden", false},
      {label64, false},
      {long254, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHostName(c.name), c.ok) << c.name;
}

TEST(Resolver, AnswersPassThroughAndRefusedNamesAreNotLookedUp) {
  std::atomic<int> calls{0};
  auto r = TimedResolver(
      [&](const std::string& host) -> Result<std::vector<std::string>> {
        ++calls;
        if (host == "gone.example") return Status::Error("resolve gone.example: Name or service not known");
        return std::vector<std::string>{"198.18.0.2"};
      },
      2s, 2);
  auto a = r("pay.example");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, std::vector<std::string>{"198.18.0.2"});
  EXPECT_EQ(r("gone.example").status().message(), "resolve gone.example: Name or service not known");
  auto bad = r("a;b");
  EXPECT_TRUE(bad.status().Is(Code::kInvalid));
  EXPECT_EQ(bad.status().message(), "resolve a;b: invalid host name");
  EXPECT_EQ(calls.load(), 2);
}

// A look-up that hangs: the caller gets its answer at the time limit, no
// more than max_pending left-over look-ups exist at a time, and their places
// come back once they end.
TEST(Resolver, TimeLimitAndBoundedLeftovers) {
  // Shared with the left-over threads, which may outlive this test's frame.
  auto hung = std::make_shared<test::Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto r = TimedResolver(
      [hung, started](const std::string&) -> Result<std::vector<std::string>> {
        ++*started;
        hung->Wait();
        return std::vector<std::string>{"198.18.0.2"};
      },
      50ms, 2);
  const auto t0 = std::chrono::steady_clock::now();
  auto a = r("slow.example");
  EXPECT_TRUE(a.status().Is(Code::kUnavailable));
  EXPECT_EQ(a.status().message(), "resolve slow.example: timed out after 50 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(r("slow2.example").status().Is(Code::kUnavailable));
  auto refused = r("third.example");
  EXPECT_EQ(refused.status().message(), "resolve third.example: too many look-ups pending");
  EXPECT_EQ(started->load(), 2);
  hung->Open();
  bool answered = false;
  for (int i = 0; i < 500 && !answered; ++i) {
    answered = r("after.example").ok();
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace qv
