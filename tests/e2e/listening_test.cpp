// Where the service listens and what it does when it cannot: LISTEN_ADDRESS, a port that is
// taken or no port at all, a client that holds every descriptor with idle connections, and the
// permissions of the files it creates.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace quenlith::e2e {
namespace {

using support::HttpConnection;
using ::testing::HasSubstr;

constexpr char kServerError[] = "Server error: ";

using ListeningTest = ServiceTest;

// ---------------------------------------------------------------------------------------------
// A service that cannot listen ends after its one line, with status 1, so that a supervisor
// sees the failure.

struct ListenFailureCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string reason;  // after "Server error: "; "{port}" stands for the taken port
};

TEST_F(ListeningTest, AServiceThatCannotListenLogsOneLineAndEndsWithStatusOne) {
  auto taken = support::ListeningSocket::Open();
  ASSERT_TRUE(taken) << taken.error().message;
  const std::string port = std::to_string(taken->port());
  const std::vector<ListenFailureCase> cases = {
      {"port in use",
       {{"PORT", port}},
       "cannot listen on port " + port + ": address already in use"},
      {"port in use on the one address",
       {{"PORT", port}, {"LISTEN_ADDRESS", "127.0.0.1"}},
       "cannot listen on 127.0.0.1 port " + port + ": address already in use"},
      {"not a port", {{"PORT", "80x"}}, "cannot listen on \"80x\": not a port"},
      {"port out of range", {{"PORT", "65536"}}, "cannot listen on \"65536\": port out of range"},
      // An address of the documentation network, which no interface here has.
      {"address of no interface",
       {{"PORT", port}, {"LISTEN_ADDRESS", "192.0.2.1"}},
       "cannot listen on 192.0.2.1 port " + port + ": cannot assign requested address"},
  };
  for (const ListenFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(support::WriteWholeFile(directory().LogFilePath(), ""));
    auto process = Launch({.environment = c.environment});
    ASSERT_TRUE(process) << process.error().message;
    auto status = process->WaitForExit();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->exit_code, 1) << status->Describe();

    auto log = support::ReadWholeFile(directory().LogFilePath());
    ASSERT_TRUE(log) << log.error().message;
    const std::vector<std::string> lines = CompleteLines(*log);
    ASSERT_EQ(lines.size(), 1u) << *log;
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(std::string(kStampPattern) + std::string(kLocationPattern) +
                             RegexLiteral(kServerError + c.reason))))
        << lines[0];
    EXPECT_THAT(process->Stdout(), HasSubstr(lines[0] + "\n"));
  }
}

// ---------------------------------------------------------------------------------------------
// LISTEN_ADDRESS: one address instead of every interface.

TEST_F(ListeningTest, ListenAddressServesOnThatAddressAlone) {
  auto running =
      support::StartServing(directory(), {.environment = {{"LISTEN_ADDRESS", "127.0.0.1"}}});
  ASSERT_TRUE(running) << running.error().message;
  auto alive = support::HttpGet(running->port, "/alive");
  ASSERT_TRUE(alive) << alive.error().message;
  EXPECT_EQ(alive->status, 200);
  EXPECT_THAT(running->process.Stderr(),
              HasSubstr("Optional settings in force: LISTEN_ADDRESS=127.0.0.1\n"));

  // Without LISTEN_ADDRESS the same port answers on ::1 too (the dual-stack socket): only a
  // machine with an IPv6 loopback can tell the difference.
  auto everywhere_tree = support::ServiceDirectory::Create(QUENLITH_BINARY);
  ASSERT_TRUE(everywhere_tree) << everywhere_tree.error().message;
  auto everywhere = support::StartServing(*everywhere_tree);
  ASSERT_TRUE(everywhere) << everywhere.error().message;
  const bool has_ipv6_loopback = support::AcceptsConnections("::1", everywhere->port);
  auto stopped_everywhere = everywhere->process.InterruptAndWait();
  ASSERT_TRUE(stopped_everywhere) << stopped_everywhere.error().message;
  if (has_ipv6_loopback) {
    EXPECT_FALSE(support::AcceptsConnections("::1", running->port));
  }

  auto stopped = running->process.InterruptAndWait();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->exit_code, 0) << stopped->Describe();
  if (!has_ipv6_loopback) GTEST_SKIP() << "no IPv6 loopback: only the IPv4 half ran";
}

TEST_F(ListeningTest, ListenAddressOfTheIpv6LoopbackServesThere) {
  auto reservation = support::ReservedPort::Open();  // on 127.0.0.1: it must stay refused there
  ASSERT_TRUE(reservation) << reservation.error().message;
  const uint16_t port = reservation->port();
  auto process =
      Launch({.environment = {{"PORT", std::to_string(port)}, {"LISTEN_ADDRESS", "[::1]"}}});
  ASSERT_TRUE(process) << process.error().message;
  // The wait of the fixture's start is on 127.0.0.1; here it is on ::1, or on the end of a
  // process whose machine has no IPv6 loopback.
  const auto deadline = std::chrono::steady_clock::now() + support::kServiceBound;
  while (!support::AcceptsConnections("::1", port) && process->child().IsRunning() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!process->child().IsRunning()) {
    GTEST_SKIP() << "no IPv6 loopback: " << process->Stdout();
  }
  ASSERT_TRUE(support::AcceptsConnections("::1", port)) << process->Stdout();
  EXPECT_FALSE(support::AcceptsConnections("127.0.0.1", port));
  auto connection = HttpConnection::Connect("::1", port);
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(connection->Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = connection->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  auto stopped = process->InterruptAndWait();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->exit_code, 0) << stopped->Describe();
}

// ---------------------------------------------------------------------------------------------
// A client that opens idle connections until the service runs out of descriptors: the oldest
// idle ones are closed, and a new client is served.

// Low enough that a test reaches it in a moment, high enough for the service's own files.
constexpr unsigned kOpenFileLimit = 128;
// Clients beyond the limit, so that the service must close some to accept the last.
constexpr unsigned kIdleClients = 2 * kOpenFileLimit;

TEST_F(ListeningTest, IdleConnectionsGiveWayToANewClientWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens descriptors of its own and reports false faults without
  // them; the plain builds run this case.
  GTEST_SKIP() << "needs a process whose every descriptor is the program's own";
#endif
  auto running = support::StartServing(directory(), {.open_file_limit = kOpenFileLimit});
  ASSERT_TRUE(running) << running.error().message;

  std::vector<HttpConnection> idle;
  for (unsigned i = 0; i < kIdleClients; ++i) {
    auto connection = HttpConnection::Connect("127.0.0.1", running->port);
    ASSERT_TRUE(connection) << "idle client " << i << ": " << connection.error().message;
    idle.push_back(std::move(*connection));
  }
  auto alive = support::HttpGet(running->port, "/alive");
  ASSERT_TRUE(alive) << alive.error().message;
  EXPECT_EQ(alive->status, 200);

  // The first idle client was the oldest: it has lost its connection, without an answer.
  auto first = idle.front().ReadUntilClose();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->closed_by_peer);
  EXPECT_EQ(first->bytes, "");
  EXPECT_TRUE(running->process.child().IsRunning());

  idle.clear();
  auto stopped = running->process.InterruptAndWait();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->exit_code, 0) << stopped->Describe();
}

// ---------------------------------------------------------------------------------------------
// The files the service creates are not for others to read; files that exist keep their mode.

TEST_F(ListeningTest, NewFilesAreKeptFromOthersAndExistingOnesKeepTheirMode) {
  const std::string config = directory().PathBesideBinary("config");
  const std::string log = directory().LogFilePath();
  const struct {
    const char* name;
    bool existing;  // created by the test with mode 0644 before the start
    mode_t config_mode;
    mode_t log_mode;
  } cases[] = {{"new files", false, 0600, 0640}, {"existing files", true, 0644, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(config.c_str());
    ::unlink(log.c_str());
    if (c.existing) {
      ASSERT_TRUE(support::WriteWholeFile(log, ""));
      ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    }
    auto running = support::StartServing(directory());
    ASSERT_TRUE(running) << running.error().message;
    auto stopped = running->process.InterruptAndWait();
    ASSERT_TRUE(stopped) << stopped.error().message;
    if (c.existing) {
      // The next start finds the settings file too.
      ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
      auto again = support::StartServing(directory());
      ASSERT_TRUE(again) << again.error().message;
      ASSERT_TRUE(again->process.InterruptAndWait());
    }
    auto config_mode = support::PermissionBits(config);
    ASSERT_TRUE(config_mode) << config_mode.error().message;
    EXPECT_EQ(*config_mode, c.config_mode) << std::oct << *config_mode;
    auto log_mode = support::PermissionBits(log);
    ASSERT_TRUE(log_mode) << log_mode.error().message;
    EXPECT_EQ(*log_mode, c.log_mode) << std::oct << *log_mode;
  }
}

}  // namespace
}  // namespace quenlith::e2e
