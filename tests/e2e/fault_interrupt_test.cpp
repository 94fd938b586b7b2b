// SIGINT while a callback waits on a slow token endpoint: the stop lets the exchange finish,
// the browser gets its answer, and the process ends with status 0.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "e2e/fault_fixture.h"

namespace quenlith::e2e {
namespace {

using support::Reply;

// Well inside the five seconds a stop waits for requests in progress.
constexpr std::chrono::milliseconds kEndpointDelay{2000};
constexpr std::chrono::milliseconds kArrivalBound{10000};

using InterruptFaultTest = FaultTest;

TEST_F(InterruptFaultTest, AStopWaitsForTheExchangeInProgressAndItsAnswer) {
  StartProvider();
  if (HasFatalFailure()) return;
  Reply slow = Reply::Status("200 OK", std::string(kTokenAnswer));
  slow.delay_before_header = kEndpointDelay;
  provider().SetReply(std::string(kTokenPath), slow);
  StartService();
  if (HasFatalFailure()) return;
  auto uuid = StartLogin(port(), provider().Url(kProviderBase));
  ASSERT_TRUE(uuid) << uuid.error().message;

  auto callback =
      std::async(std::launch::async, [this, &uuid] { return SendCallback(port(), *uuid); });
  ASSERT_TRUE(provider().WaitForRequests(1, kArrivalBound)) << "the exchange never started";
  ASSERT_TRUE(process().child().Interrupt());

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
