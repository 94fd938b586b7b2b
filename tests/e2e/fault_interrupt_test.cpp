// SIGINT while a callback waits on the token endpoint: the stop lets the exchange finish, the
// browser gets its answer, and the process ends with status 0.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "e2e/fault_fixture.h"

namespace quenlith::e2e {
namespace {

using support::Reply;

constexpr std::chrono::milliseconds kArrivalBound{10000};

using InterruptFaultTest = FaultTest;

TEST_F(InterruptFaultTest, AStopWaitsForTheExchangeInProgressAndItsAnswer) {
  StartProvider();
  if (HasFatalFailure()) return;
  // The answer is held back until the stop has visibly begun, so the exchange is in progress
  // when the interrupt comes, however slow the machine.
  Reply held = Reply::Status("200 OK", std::string(kTokenAnswer));
  held.held = true;
  provider().SetReply(std::string(kTokenPath), held);
  StartService();
  if (HasFatalFailure()) return;
  auto uuid = StartLogin(port(), provider().Url(kProviderBase));
  ASSERT_TRUE(uuid) << uuid.error().message;

  auto callback =
      std::async(std::launch::async, [this, &uuid] { return SendCallback(port(), *uuid); });
  // Destroyed before the callback's future: however the test ends, the answer goes.
  const support::HeldRepliesRelease release(provider());
  ASSERT_TRUE(provider().WaitForRequests(1, kArrivalBound)) << "the exchange never started";
  ASSERT_TRUE(process().child().Interrupt());
  // A stop closes the listener before it waits for the requests in progress.
  auto refusing = process().WaitUntilRefusing(port());
  ASSERT_TRUE(refusing) << refusing.error().message;
  provider().ReleaseHeldReplies();

  auto answer = callback.get();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200) << answer->raw_head << answer->body;
  EXPECT_THAT(answer->body, ::testing::HasSubstr("Authenticated successfully"));
  auto status = process().WaitForExit();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->exit_code, 0) << status->Describe() << "\n" << process().Stderr();
  EXPECT_THAT(process().Stdout(),
              ::testing::Not(::testing::HasSubstr("context deadline exceeded")));
  auto log = support::ReadWholeFile(directory().LogFilePath());
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_THAT(*log, ::testing::HasSubstr("Authenticated following UUID: " + *uuid));
  EXPECT_THAT(*log, ::testing::HasSubstr("\"/callback\"")) << "the request line was written";
  AuditOutputs();
}

}  // namespace
}  // namespace quenlith::e2e
