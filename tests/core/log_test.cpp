// The two loggers' line formats and levels.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "core/log.hpp"
#include "support/log_capture.hpp"

namespace qv {
namespace {

// Both streams; the start-up log's level back at info afterwards.
struct Capture {
  // SetLevel changes the start-up log's level for the whole process, so a test that lowers it to
  // debug would otherwise let debug lines into every later test.
  ~Capture() { startlog::SetLevel(LogLevel::kInfo); }
  std::vector<std::string> text() const { return text_log.Lines(); }
  std::vector<std::string> json() const { return json_log.Lines(); }
  // Process-log text lines arrive on the component stream and start-up JSON lines on the start-up
  // stream, so each test checks only the one it writes to.
  test::LogCapture text_log{test::LogStream::kComponent};
  test::LogCapture json_log{test::LogStream::kStartup};
};

TEST(ProcessLog, TextLineWithDateLevelMessageAndAttributes) {
  Capture c;
  // Attributes follow the message in the order given, each as key=value, with true as "true" and
  // 2.5 as it is.
  log::Info("firewall: allowing client", {{"mac", "AA:BB:CC:DD:EE:FF"}, {"count", 3}, {"ok", true}, {"kbps", 2.5}});
  ASSERT_EQ(c.text().size(), 1u);
  EXPECT_TRUE(std::regex_match(
      c.text()[0],
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO firewall: allowing client mac=AA:BB:CC:DD:EE:FF count=3 ok=true kbps=2.5)")))
      << c.text()[0];
}

TEST(ProcessLog, DebugIsNeverWrittenAndValuesCannotForgeLines) {
  Capture c;
  log::Debug("hidden");
  // The value with a blank and a newline is quoted with the newline escaped, so it cannot start a
  // second line that looks like an ERROR entry; an empty value is written as "" and 5.0 as 5.
  log::Warn("x", {{"error", "a b\nERROR forged=1"}, {"empty", ""}, {"whole", 5.0}});
  ASSERT_EQ(c.text().size(), 1u);
  EXPECT_EQ(c.text()[0].find('\n'), std::string::npos);
  EXPECT_NE(c.text()[0].find(R"( WARN x error="a b\nERROR forged=1" empty="" whole=5)"), std::string::npos)
      << c.text()[0];
}

TEST(StartLog, JsonLinesWithLevelThreshold) {
  Capture c;
  // Below the default info level, so it is dropped; after SetLevel(kDebug) further down, the
  // second Debug call is written.
  startlog::Debug("not yet");
  startlog::Info("loading config", {{"path", "/opt/quelvano/config/quelvano.json"}, {"n", 2}, {"d", 1.0}});
  startlog::SetLevel(LogLevel::kDebug);
  startlog::Debug("now visible", {{"bad", std::string("\xff<>")}});
  ASSERT_EQ(c.json().size(), 2u);
  auto j = nlohmann::json::parse(c.json()[0]);
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["msg"], "loading config");
  EXPECT_EQ(j["path"], "/opt/quelvano/config/quelvano.json");
  EXPECT_EQ(j["n"], 2);
  // Checked on the raw line, because after parsing 1.0 and 1 compare equal; the line must hold 1
  // with no fraction, as the last member.
  EXPECT_NE(c.json()[0].find("\"d\":1}"), std::string::npos) << c.json()[0];
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")));
  // Keys in order time, level, msg.
  EXPECT_EQ(c.json()[0].rfind("{\"time\":", 0), 0u);
  EXPECT_LT(c.json()[0].find("\"level\""), c.json()[0].find("\"msg\""));
  auto d = nlohmann::json::parse(c.json()[1]);
  EXPECT_EQ(d["level"], "DEBUG");
  // The invalid byte is replaced before JSON encoding, so the line still parses and the rest of
  // the text is kept.
  EXPECT_EQ(d["bad"], "\xEF\xBF\xBD<>");
}

}  // namespace
}  // namespace qv
