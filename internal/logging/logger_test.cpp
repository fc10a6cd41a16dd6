/*
 * Tests for the logger. New must refuse unknown level and format names with exact messages. JSON
 * records must put time, level and msg first, then the attributes in the order given. Text records
 * must quote values that need it. Records below the level are dropped, and a default Logger
 * discards everything. Lines from concurrent threads must stay whole. Every test collects output
 * through Capture.
 */
#include "internal/logging/logger.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace selvarinth::logging {
namespace {

using namespace std::chrono_literals;

// Collects every line handed to the destination. The mutex is needed because
// ConcurrentRecordsStayWhole calls the destination from eight threads at once.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  Destination dest() {
    // The lambda captures this, so the Capture must outlive any logger built with it; each test
    // keeps both on its own stack.
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

// Names are case-sensitive, so "INFO" and "JSON" are refused. The level is checked before the
// format, so "verbose"/"xml" reports the level.
TEST(LoggerNew, RefusesUnknownLevelAndFormat) {
  struct Case {
    const char* level;
    const char* format;
    const char* error;
  } cases[] = {
      {"INFO", "json", "invalid log level \"INFO\""},
      {"verbose", "xml", "invalid log level \"verbose\""},
      {"", "json", "invalid log level \"\""},
      {"info", "xml", "invalid log format \"xml\""},
      {"info", "JSON", "invalid log format \"JSON\""},
  };
  for (const auto& c : cases) {
    auto got = New(c.level, c.format);
    ASSERT_FALSE(got.ok()) << c.level << "/" << c.format;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_TRUE(New("debug", "").ok());  // empty format means json
}

TEST(LoggerJSON, OneObjectPerLineInAttachOrder) {
  Capture cap;
  auto logger = New("info", "json", cap.dest());
  ASSERT_TRUE(logger.ok());
  logger->Info("http server listening", {{"addr", "127.0.0.1:8080"}, {"n", 3}, {"ok", true},
                                         {"err", Error::New("db: ping: refused")}, {"took", 1500ms}});
  ASSERT_EQ(cap.lines.size(), 1u);
  const std::string& line = cap.lines[0];
  ASSERT_EQ(line.back(), '\n');
  // The first line feed is also the last character, so one record never spans two lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto obj = boost::json::parse(line).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  // boost::json::object keeps keys in insertion order, so this list checks the order the logger
  // wrote them in.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "addr", "n", "ok", "err", "took"}));
  EXPECT_EQ(obj["level"].as_string(), "INFO");
  EXPECT_EQ(obj["msg"].as_string(), "http server listening");
  EXPECT_EQ(obj["n"].as_int64(), 3);
  EXPECT_EQ(obj["ok"].as_bool(), true);
  EXPECT_EQ(obj["err"].as_string(), "db: ping: refused");
  // 1500ms goes through the chrono-duration constructor of Attr and comes out as the text "1.5s",
  // not as a number.
  EXPECT_EQ(obj["took"].as_string(), "1.5s");
  // Needs milliseconds and either Z or a numeric offset.
  std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(std::string(obj["time"].as_string()), rfc3339)) << obj["time"];
}

TEST(LoggerText, KeyValuePairsWithQuotingWhereNeeded) {
  Capture cap;
  auto logger = New("debug", "text", cap.dest());
  ASSERT_TRUE(logger.ok());
  // "/v1/x" has no space or quote and stays bare. The panic value holds spaces, quotes and '=', so
  // it is quoted with its inner quotes backslash-escaped. The empty value becomes "", and -2 takes
  // the signed integer path.
  logger->Warn("panic recovered", {{"path", "/v1/x"}, {"panic", "bad \"thing\" = here"}, {"empty", ""}, {"n", -2}});
  ASSERT_EQ(cap.lines.size(), 1u);
  std::regex shape(
      R"(time=\S+ level=WARN msg="panic recovered" path=/v1/x panic="bad \\"thing\\" = here" empty="" n=-2\n)");
  EXPECT_TRUE(std::regex_match(cap.lines[0], shape)) << cap.lines[0];
}

// With level warn, only Warn (4) and Error (8) pass; Debug (-4) and Info (0) are below it.
TEST(Logger, DropsRecordsBelowItsLevel) {
  Capture cap;
  auto logger = New("warn", "json", cap.dest());
  ASSERT_TRUE(logger.ok());
  logger->Debug("d");
  logger->Info("i");
  logger->Warn("w");
  logger->Error("e");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_NE(cap.lines[0].find("\"level\":\"WARN\""), std::string::npos);
  EXPECT_NE(cap.lines[1].find("\"level\":\"ERROR\""), std::string::npos);
  // A default-constructed Logger has no sink, so even Error is disabled and logging through it
  // does nothing.
  Logger discard;
  EXPECT_FALSE(discard.Enabled(Level::Error));
  discard.Error("goes nowhere");  // must not crash
}

// 8 threads × 200 records give 1600 lines. The 300-character pad makes each record long, so any
// interleaved write would break the JSON parse below.
TEST(Logger, ConcurrentRecordsStayWhole) {
  Capture cap;
  auto logger = New("info", "json", cap.dest());
  ASSERT_TRUE(logger.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger->Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(cap.lines.size(), 1600u);
  for (const auto& line : cap.lines) ASSERT_NO_THROW(boost::json::parse(line)) << line;
}

}  // namespace
}  // namespace selvarinth::logging
