// The metrics exposition passes promtool's check of the text format and its naming rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/service_fixture.h"
#include "real/command.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/temp_dir.h"

namespace quenlith::e2e {
namespace {

using MetricsPromtoolTest = ServiceTest;

TEST_F(MetricsPromtoolTest, TheExpositionPassesPromtoolCheckMetrics) {
  auto metrics_port = support::ReservedPort::Open();
  ASSERT_TRUE(metrics_port) << metrics_port.error().message;
  auto running = support::StartServing(
      directory(),
      {.environment = {{"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metrics_port->port())}}});
  ASSERT_TRUE(running) << running.error().message;
  // Samples in every family that requests fill: routes, classes, durations.
  for (const char* target : {"/alive", "/checkStatus?uuid=none", "/nowhere"}) {
    auto answer = support::HttpGet(running->port, target);
    ASSERT_TRUE(answer) << answer.error().message;
  }
  auto scraped = support::ScrapeMetrics(metrics_port->port());
  ASSERT_TRUE(scraped) << scraped.error().message;
  const std::string file = directory().root() + "/metrics.txt";
  ASSERT_TRUE(support::WriteWholeFile(file, *scraped));

  // promtool reads the exposition from standard input.
  auto check = real::RunCommand({"/bin/sh", "-c", "promtool check metrics < metrics.txt"},
                                directory().root());
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ(check->exit_code, 0) << check->out << check->err << "\n" << *scraped;
  EXPECT_EQ(check->out + check->err, "") << *scraped;

  auto stopped = running->process.InterruptAndWait();
  ASSERT_TRUE(stopped && stopped->exit_code == 0);
}

}  // namespace
}  // namespace quenlith::e2e
