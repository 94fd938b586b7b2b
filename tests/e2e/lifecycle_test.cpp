// Start, stop and restart of the real process: interrupts and a log file that outlives one run
// (a taken port: listening_test.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "e2e/service_fixture.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace quenlith::e2e {
namespace {

using support::HttpConnection;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts the service process, ends it with a signal and checks the exit status, its open
// connections and the log file. Each test waits for the process to end before it judges how it
// ended. Runs within one test share the fixture's directory, which is how a second run meets the
// log file of the first.
constexpr char kServerError[] = "Server error: ";

using LifecycleTest = ServiceTest;

TEST_F(LifecycleTest, InterruptWhileIdleEndsWithStatusZeroAndLogsNothing) {
  auto running = support::StartServing(directory());
  ASSERT_TRUE(running) << running.error().message;

  auto status = running->process.InterruptAndWait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->exit_code, 0) << status->Describe();
  // Once the process has ended, nothing may still be accepting on its port.
  EXPECT_FALSE(support::AcceptsConnections("127.0.0.1", running->port));

  auto log = support::ReadWholeFile(directory().LogFilePath());
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_EQ(*log, "") << "a clean stop logs nothing";
  EXPECT_THAT(running->process.Stdout(), Not(HasSubstr(kServerError)));
}

TEST_F(LifecycleTest, InterruptClosesIdleKeepAliveConnections) {
  auto running = support::StartServing(directory());
  ASSERT_TRUE(running) << running.error().message;
  auto connection = HttpConnection::Connect("127.0.0.1", running->port);
  ASSERT_TRUE(connection) << connection.error().message;
  // One complete exchange comes first, so that the service has certainly accepted the connection
  // and it is idle between requests, not merely waiting in the listen queue.
  ASSERT_TRUE(connection->Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = connection->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->status, 200);

  auto status = running->process.InterruptAndWait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->exit_code, 0) << status->Describe();
  auto rest = connection->ReadUntilClose();
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_TRUE(rest->closed_by_peer);
  // The answer was already read, so any bytes here would be something the service sent unasked
  // while stopping.
  EXPECT_EQ(rest->bytes, "");
}

TEST_F(LifecycleTest, ASecondInterruptDuringTheStopIsIgnored) {
  auto running = support::StartServing(directory());
  ASSERT_TRUE(running) << running.error().message;
  // The two signals go out without a wait between them, so that the second can arrive while the
  // stop is still under way. Had it taken the default action, the process would have died by the
  // signal instead of exiting with 0.
  ASSERT_TRUE(running->process.child().Interrupt());
  // The process may already be gone; a failed second signal is fine, a death by it is not.
  (void)running->process.child().Interrupt();
  auto status = running->process.WaitForExit();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->exit_code, 0) << status->Describe();
}

TEST_F(LifecycleTest, TerminationSignalTakesTheDefaultAction) {
  auto running = support::StartServing(directory());
  ASSERT_TRUE(running) << running.error().message;
  ASSERT_TRUE(running->process.child().SendSignal(SIGTERM));
  auto status = running->process.WaitForExit();
  ASSERT_TRUE(status) << status.error().message;
  // The process is expected to be killed by the signal, not to exit with a code: only the
  // interrupt leads to an orderly stop.
  EXPECT_EQ(status->signal, SIGTERM) << status->Describe();
}

TEST_F(LifecycleTest, ASecondStartAppendsToTheLogFileOfTheFirst) {
  for (const char* path : {"/first-run", "/second-run"}) {
    auto running = support::StartServing(directory());
    ASSERT_TRUE(running) << path << ": " << running.error().message;
    auto answer = support::HttpGet(running->port, path);
    ASSERT_TRUE(answer) << path << ": " << answer.error().message;
    // Waits for the line before interrupting, so that the check after the loop does not depend on
    // how the stop treats pending log text.
    auto logged = support::WaitForLogText(directory().LogFilePath(), path);
    ASSERT_TRUE(logged) << logged.error().message;
    auto status = running->process.InterruptAndWait();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->exit_code, 0) << path << ": " << status->Describe();
  }
  auto log = support::ReadWholeFile(directory().LogFilePath());
  ASSERT_TRUE(log) << log.error().message;
  const std::vector<std::string> lines = CompleteLines(*log);
  // Exactly two lines means that the second start kept the first run's line, and that starting and
  // stopping added none of their own.
  ASSERT_EQ(lines.size(), 2u) << *log;
  EXPECT_THAT(lines[0], HasSubstr("\"/first-run\""));
  EXPECT_THAT(lines[1], HasSubstr("\"/second-run\""));
  // The final newline lets a further start append on a line of its own.
  EXPECT_TRUE(log->ends_with("\n"));
}

TEST_F(LifecycleTest, AnExistingLogFileKeepsItsContent) {
  const std::string earlier = "written before the start\n";
  ASSERT_TRUE(support::WriteWholeFile(directory().LogFilePath(), earlier));
  auto running = support::StartServing(directory());
  ASSERT_TRUE(running) << running.error().message;
  auto answer = support::HttpGet(running->port, "/appended");
  ASSERT_TRUE(answer) << answer.error().message;
  auto logged = support::WaitForLogText(directory().LogFilePath(), "\"/appended\"");
  ASSERT_TRUE(logged) << logged.error().message;
  auto status = running->process.InterruptAndWait();
  ASSERT_TRUE(status) << status.error().message;
  // The text was read while the service ran, after its own line had arrived. Finding the earlier
  // content still at the front shows that the file was neither truncated nor overwritten from the
  // beginning.
  EXPECT_TRUE(logged->starts_with(earlier)) << *logged;
}

}  // namespace
}  // namespace quenlith::e2e
