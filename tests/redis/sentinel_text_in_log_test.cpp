// The service binary with a stand-in sentinel and primary whose answers carry line ends and other
// control bytes, with a forged log line behind them: whatever of it reaches the log is escaped,
// at start-up and while serving, and no forged line appears.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/captured_log.h"
#include "support/fake_resp_peer.h"
#include "support/login_helpers.h"
#include "support/temp_dir.h"

namespace quenlith::e2e {
namespace {

using support::FakeRespPeer;
using support::RespArray;
using support::RespBulk;
using support::RespError;
using ::testing::HasSubstr;

// Never asked: starting a login only stores its record.
constexpr std::string_view kProviderPage = "http://127.0.0.1:9/site1";

constexpr std::string_view kForgedStamp = "1999/01/01 00:00:00 ";
const std::string kForged = std::string(kForgedStamp) + "startup.cpp:1: admin signed in";
// A host name the sentinel gives: a NUL (where the connection's host name ends) and a line end.
const std::string kForgingHost = "127.0.0.1" + std::string(1, '\0') + "\r\n" + kForged;
const std::string kForgingHostEscaped = "[127.0.0.1\\x00\\r\\n" + kForged + "]";

// No line of `text` starts like a line of the log written by someone else.
void ExpectNoForgedLine(const std::string& text, std::string_view what) {
  const auto lines = CompleteLines(text);
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.starts_with(kForgedStamp); }))
      << what << " holds a forged line:\n"
      << text;
}

// What the stand-ins answer: the sentinel's answer to get-master-addr-by-name, and the
// primary's to ROLE and to the save script.
struct Answers {
  std::string primary_address = {};
  std::string role = RespArray({RespBulk("master"), ":0\r\n", "*0\r\n"});
  std::string save = ":1\r\n";
};

class SentinelTextInLogTest : public ServiceTest {
 protected:
  // Starts a stand-in primary and a sentinel that names it by `host` (its port when
  // `primary_address` is empty).
  void StartPeers(const std::string& host, Answers answers) {
    auto primary = FakeRespPeer::Start([answers](const std::vector<std::string>& command) {
      const std::string& name = command.front();
      if (name == "ROLE") return FakeRespPeer::Answer{answers.role};
      if (name == "SCRIPT") return FakeRespPeer::Answer{RespBulk("0123456789abcdef")};
      if (name == "EVALSHA" || name == "EVAL") return FakeRespPeer::Answer{answers.save};
      if (name == "GET") return FakeRespPeer::Answer{"$-1\r\n"};
      return FakeRespPeer::Answer{"+OK\r\n"};
    });
    ASSERT_TRUE(primary) << primary.error().message;
    primary_ = std::move(*primary);
    if (answers.primary_address.empty()) {
      answers.primary_address =
          RespArray({RespBulk(host), RespBulk(std::to_string(primary_->port()))});
    }
    auto sentinel = FakeRespPeer::Start([answers](const std::vector<std::string>& command) {
      if (command.front() == "SUBSCRIBE") {
        return FakeRespPeer::Answer{support::RespSubscribed("+switch-master")};
      }
      return FakeRespPeer::Answer{answers.primary_address};
    });
    ASSERT_TRUE(sentinel) << sentinel.error().message;
    sentinel_ = std::move(*sentinel);
  }

  std::string Url() const {
    return "redis-sentinel://127.0.0.1:" + std::to_string(sentinel_->port()) + "/quenlith";
  }

  std::string PrimaryPort() const { return std::to_string(primary_->port()); }
  std::string SentinelPort() const { return std::to_string(sentinel_->port()); }

  std::unique_ptr<FakeRespPeer> primary_;
  std::unique_ptr<FakeRespPeer> sentinel_;
};

TEST_F(SentinelTextInLogTest, TheStartUpLineShowsThePeersTextEscaped) {
  struct Case {
    std::string name;
    std::string host;
    Answers answers;
    // What the line must say of the sentinel's answer, escaped, given the primary's port.
    std::function<std::string(const std::string&)> shown;
  };
  const std::vector<Case> cases = {
      {"a host name and a role with line ends", kForgingHost,
       Answers{.role = RespArray({RespBulk("slave\r\n" + kForged), ":0\r\n"})},
       [](const std::string& primary) {
         return kForgingHostEscaped + ":" + primary + " is a slave\\r\\n" + kForged +
                ", not the primary";
       }},
      {"the sentinel's error", "127.0.0.1",
       Answers{.primary_address = RespError("ERR busy\n" + kForged)},
       [](const std::string&) { return "ERR busy\\n" + kForged; }},
      {"the primary's error with terminal controls", "127.0.0.1",
       Answers{.role = RespError("ERR \x1b[2Jno\n" + kForged)},
       [](const std::string& primary) {
         return "127.0.0.1:" + primary + " ERR \\x1b[2Jno\\n" + kForged;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartPeers(c.host, c.answers);
    if (HasFatalFailure()) return;
    auto process = Launch({.environment = {{"REDIS_URL", Url()}}});
    ASSERT_TRUE(process) << process.error().message;
    auto ended = process->WaitForExit();
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(ended->exit_code, 1) << ended->Describe();
    auto log = support::ReadWholeFile(directory().LogFilePath());
    ASSERT_TRUE(log) << log.error().message;
    const std::string sentinel = "127.0.0.1:" + SentinelPort();
    const std::string line = "Cannot use Redis at primary quenlith via sentinels " + sentinel +
                             ": no sentinel gives a usable primary quenlith (" + sentinel + ": " +
                             c.shown(PrimaryPort()) + ")\n";
    EXPECT_EQ(support::CountOf(process->Stdout(), line), 1) << process->Stdout();
    EXPECT_EQ(support::CountOf(*log, line), 1) << *log;
    ExpectNoForgedLine(process->Stdout(), "standard output");
    ExpectNoForgedLine(*log, "the log file");
  }
}

// The primary the sentinel names by a forging host name works, then answers a save with an
// error that holds a line end: the outage line names both escaped.
TEST_F(SentinelTextInLogTest, TheOutageLineShowsThePrimarysNameAndErrorEscaped) {
  StartPeers(kForgingHost, {.save = RespError("ERR full\n" + kForged)});
  if (HasFatalFailure()) return;
  auto running = support::StartServing(directory(), {.environment = {{"REDIS_URL", Url()}}});
  ASSERT_TRUE(running) << running.error().message;
  auto login = support::HttpGet(
      running->port,
      support::RequestOidcTarget(kProviderPage, "radius-app",
                                 "http://127.0.0.1:" + std::to_string(running->port)));
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(login->status, 500) << login->body;
  const std::string line = "Record store unavailable: Redis at " + kForgingHostEscaped + ":" +
                           PrimaryPort() + ": ERR full\\n" + kForged + "\n";
  auto log = support::WaitForLogText(directory().LogFilePath(), "Record store unavailable");
  ASSERT_TRUE(log) << log.error().message;
  auto stopped = running->process.InterruptAndWait();
  ASSERT_TRUE(stopped) << stopped.error().message;
  log = support::ReadWholeFile(directory().LogFilePath());
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_EQ(support::CountOf(*log, line), 1) << *log;
  EXPECT_THAT(running->process.Stdout(), HasSubstr(line));
  ExpectNoForgedLine(running->process.Stdout(), "standard output");
  ExpectNoForgedLine(*log, "the log file");
}

}  // namespace
}  // namespace quenlith::e2e
