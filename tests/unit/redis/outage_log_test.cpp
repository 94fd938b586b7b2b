/*
 * Drives an OutageLog through failures and recoveries and reads back the lines it sends to the
 * process logger. The fixture points that process-wide logger at a captured sink for the length of
 * each test, so the tests can count lines and compare their endings. Together they pin two rules:
 * a line is written when the state changes rather than on every call, and line breaks inside a
 * reason or an address are escaped.
 */
#include "redis/outage_log.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "logging/process_logger.h"
#include "support/captured_log.h"

namespace quenlith::redis {
namespace {

class OutageLogTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetProcessLoggerOutput(&sink_, logging::Layout::kEarly); }
  // Runs before the fixture and its sink_ are destroyed, so the process logger does not keep a
  // pointer to a dead sink.
  void TearDown() override { logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly); }

  support::CapturedLog sink_;
};

TEST_F(OutageLogTest, OneLineWhenItStopsAndOneWhenItWorksAgain) {
  OutageLog log("127.0.0.1:6379");
  log.Healthy();
  EXPECT_TRUE(sink_.Lines().empty()) << "nothing to tell while it works";

  log.Trouble("Connection refused");
  // Same outage, different reason: the count stays at 1 and the line keeps the first reason.
  log.Trouble("no answer within 2000 ms");
  ASSERT_EQ(sink_.Lines().size(), 1u);
  EXPECT_TRUE(sink_.Lines()[0].ends_with(
      "Record store unavailable: Redis at 127.0.0.1:6379: Connection refused\n"))
      << sink_.Lines()[0];

  log.Healthy();
  log.Healthy();
  ASSERT_EQ(sink_.Lines().size(), 2u);
  EXPECT_TRUE(sink_.Lines()[1].ends_with("Record store available again: Redis at 127.0.0.1:6379\n"))
      << sink_.Lines()[1];

  log.Trouble("connection closed");
  ASSERT_EQ(sink_.Lines().size(), 3u) << "a second outage is told again";
}

TEST_F(OutageLogTest, TheReasonStaysOnOneLine) {
  OutageLog log("unix:/run/redis.sock");
  log.Trouble("ERR bad\nthing");
  ASSERT_EQ(sink_.Lines().size(), 1u);
  EXPECT_TRUE(sink_.Lines()[0].ends_with(
      "Record store unavailable: Redis at unix:/run/redis.sock: ERR bad\\nthing\n"))
      << sink_.Lines()[0];
}

// The primary's host name comes from a sentinel, which may put anything in it.
TEST_F(OutageLogTest, TheAddressStaysOnOneLine) {
  OutageLog log("primary main via sentinels a:1");
  // Replaces the constructor's text, so both later lines carry this address with its CR and LF
  // written as backslash escapes.
  log.SetAddress("[h\r\n2030/01/01 00:00:00 forged]:6379");
  log.Trouble("connection closed");
  log.Healthy();
  ASSERT_EQ(sink_.Lines().size(), 2u);
  EXPECT_TRUE(
      sink_.Lines()[0].ends_with("Record store unavailable: Redis at "
                                 "[h\\r\\n2030/01/01 00:00:00 forged]:6379: "
                                 "connection closed\n"))
      << sink_.Lines()[0];
  EXPECT_TRUE(sink_.Lines()[1].ends_with(
      "Record store available again: Redis at [h\\r\\n2030/01/01 00:00:00 forged]:6379\n"))
      << sink_.Lines()[1];
}

}  // namespace
}  // namespace quenlith::redis
