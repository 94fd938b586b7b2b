/*
 * Checks the Windows service rules that need no Windows to run: quoting an argument, working out
 * how long to wait for a stop, recognising the service manager as parent process, and polling
 * until a service has stopped. The first three are plain functions tested by tables. The wait
 * takes its query, clock and sleep from the caller, so SleepingClock can run it without real
 * delays and record each pause.
 */
#include "service/windows_service_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace quenlith::service::windows {
namespace {

using std::chrono::milliseconds;

// Only a blank, a tab or an empty argument brings surrounding quotes. Backslashes are doubled only
// before a quote, the closing one included: a\"b c needs three of them, two for the backslash and
// one for the quote, while \\server\share stays as it is.
TEST(QuoteCommandLineArgumentTest, FollowsTheWindowsCommandLineRules) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {R"(C:\quenlith\quenlith.exe)", R"(C:\quenlith\quenlith.exe)"},
      {R"(C:\Program Files\Quenlith\quenlith.exe)", R"("C:\Program Files\Quenlith\quenlith.exe")"},
      {"C:\\tab\there\\q.exe", "\"C:\\tab\there\\q.exe\""},
      {"", R"("")"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\")"},
      {R"(say"hi)", R"(say\"hi)"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {R"(\\server\share\q.exe)", R"(\\server\share\q.exe)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteCommandLineArgument(c.argument), c.quoted) << "argument: " << c.argument;
  }
}

// A margin of 100 ms is added to the value read, so 5000 gives 5100 and the fallback of 20000
// gives 20100. Signs, blanks, units, hex and overflow are not repaired; they all lead to the
// fallback.
TEST(StopWaitLimitTest, ReadsDecimalMillisecondsOrFallsBackToTwentySeconds) {
  struct Case {
    std::optional<std::string> text;
    milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"5000", milliseconds(5100)},    {"0", milliseconds(100)},
      {"20000", milliseconds(20100)},  {std::nullopt, milliseconds(20100)},
      {"", milliseconds(20100)},       {"5s", milliseconds(20100)},
      {" 5000", milliseconds(20100)},  {"-5", milliseconds(20100)},
      {"0x1000", milliseconds(20100)}, {"99999999999999999999999", milliseconds(20100)},
  };
  for (const Case& c : cases) {
    // The view points into c.text, which outlives the call; a missing text stays missing and does
    // not turn into an empty one.
    const std::optional<std::string_view> text =
        c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(StopWaitLimit(text), c.limit) << "text: " << c.text.value_or("(unreadable)");
  }
}

// The whole image name must match, in whatever case. Windows also requires session 0, while under
// Wine session 1 is accepted; a parent that was not found is never the manager.
TEST(IsServiceManagerTest, TakesOnlyServicesExeInSessionZero) {
  struct Case {
    std::optional<ParentProcess> parent;
    SystemKind system;
    bool service_manager;
  };
  const std::vector<Case> cases = {
      {ParentProcess{"services.exe", 0}, SystemKind::kWindows, true},
      {ParentProcess{"SERVICES.EXE", 0}, SystemKind::kWindows, true},
      {ParentProcess{"Services.Exe", 0}, SystemKind::kWindows, true},
      {ParentProcess{"services.exe", 1}, SystemKind::kWindows, false},
      {ParentProcess{"services.exe", 1}, SystemKind::kWine, true},
      {ParentProcess{"cmd.exe", 0}, SystemKind::kWindows, false},
      {ParentProcess{"cmd.exe", 1}, SystemKind::kWine, false},
      {ParentProcess{"services.exe.bak", 0}, SystemKind::kWindows, false},
      {ParentProcess{"xservices.exe", 0}, SystemKind::kWindows, false},
      {ParentProcess{"", 0}, SystemKind::kWindows, false},
      {std::nullopt, SystemKind::kWindows, false},
      {std::nullopt, SystemKind::kWine, false},
  };
  for (const Case& c : cases) {
    const std::string name = c.parent ? c.parent->image_name : "(not found)";
    // Minus one stands for a missing parent in the failure text.
    const int session = c.parent ? static_cast<int>(c.parent->session) : -1;
    EXPECT_EQ(IsServiceManager(c.parent, c.system), c.service_manager)
        << "parent " << name << " in session " << session << " under "
        << (c.system == SystemKind::kWine ? "Wine" : "Windows");
  }
}

// A clock that moves only when the wait sleeps.
class SleepingClock {
 public:
  const quenlith::Clock& Time() const { return clock_; }
  // The returned function captures this object, so it must not outlive it. Each call records the
  // pause and moves the clock on by the same amount.
  StopWaitSleep Sleep() {
    return [this](milliseconds pause) {
      sleeps_.push_back(pause);
      clock_.Advance(pause);
    };
  }
  const std::vector<milliseconds>& sleeps() const { return sleeps_; }

 private:
  support::FakeClock clock_;
  std::vector<milliseconds> sleeps_;
};

// The query would answer false, so kStopped can come only from the first argument, and the count
// shows that nothing was asked.
TEST(WaitForStoppedTest, ReturnsAtOnceWhenTheStopRequestFoundItStopped) {
  SleepingClock clock;
  int queries = 0;
  auto ended = WaitForStopped(
      true, milliseconds(1000),
      [&]() -> Result<bool> {
        ++queries;
        return false;
      },
      clock.Time(), clock.Sleep());
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, StopWaitEnd::kStopped);
  EXPECT_EQ(queries, 0);
}

TEST(WaitForStoppedTest, PollsEveryFiftyMillisecondsUntilStopped) {
  SleepingClock clock;
  int queries = 0;
  auto ended = WaitForStopped(
      false, milliseconds(1000), [&]() -> Result<bool> { return ++queries == 3; }, clock.Time(),
      clock.Sleep());
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, StopWaitEnd::kStopped);
  EXPECT_EQ(queries, 3);
  // Three pauses for three queries mean that the wait sleeps before each query, the first
  // included.
  EXPECT_EQ(clock.sleeps(), std::vector<milliseconds>(3, kStopPollInterval));
}

// Running out of time is an ordinary result, not an error. Since the query never reports a stop,
// only the clock moved by the sleeps can end this loop.
TEST(WaitForStoppedTest, GivesUpAfterTheLimitWithoutFailing) {
  SleepingClock clock;
  int queries = 0;
  auto ended = WaitForStopped(
      false, milliseconds(200),
      [&]() -> Result<bool> {
        ++queries;
        return false;
      },
      clock.Time(), clock.Sleep());
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, StopWaitEnd::kTimedOut);
  EXPECT_EQ(queries, 4);  // at 50, 100, 150 and 200 ms
}

// A failed query ends the wait with its own message, although the limit is far from reached.
TEST(WaitForStoppedTest, FailsWithTheFirstQueryFailure) {
  SleepingClock clock;
  auto ended = WaitForStopped(
      false, milliseconds(1000), []() -> Result<bool> { return Fail("Access is denied."); },
      clock.Time(), clock.Sleep());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message, "Access is denied.");
}

}  // namespace
}  // namespace quenlith::service::windows
