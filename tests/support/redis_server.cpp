#include "support/redis_server.h"

#include <csignal>
#include <thread>
#include <utility>
#include <vector>

#include "support/service_under_test.h"

namespace quenlith::support {
namespace {

constexpr std::string_view kRedisServer = "/usr/bin/redis-server";
// Pace of checking whether the server accepts yet; only bounds how soon it is noticed.
constexpr std::chrono::milliseconds kPollInterval{20};

}  // namespace

Result<RedisServer> RedisServer::Start(std::optional<std::string> password) {
  auto reservation = ReservedPort::Open();
  if (!reservation) {
    return std::unexpected(reservation.error());
  }
  auto directory = TempDir::Create("quenlith-redis-");
  if (!directory) {
    return std::unexpected(directory.error());
  }
  RedisServer server(std::move(*reservation), std::move(*directory), std::move(password));
  if (auto launched = server.Launch(); !launched) {
    return std::unexpected(launched.error());
  }
  return server;
}

std::string RedisServer::Url() const {
  const std::string user_info = password_ ? ":" + *password_ + "@" : "";
  return "redis://" + user_info + "127.0.0.1:" + std::to_string(port());
}

Result<void> RedisServer::Launch() {
  // Nothing is written to disk; the server listens on loopback and on a local socket.
  std::vector<std::string> argv{std::string(kRedisServer)};
  const std::vector<std::pair<std::string, std::string>> options{{"--port", std::to_string(port())},
                                                                 {"--bind", "127.0.0.1"},
                                                                 {"--unixsocket", SocketPath()},
                                                                 {"--save", ""},
                                                                 {"--appendonly", "no"},
                                                                 {"--dir", directory_.path()},
                                                                 {"--loglevel", "warning"}};
  for (const auto& [name, value] : options) {
    argv.push_back(name);
    argv.push_back(value);
  }
  if (password_) {
    argv.insert(argv.end(), {"--requirepass", *password_});
  }
  ++launches_;
  const std::string stem = directory_.PathOf("launch-" + std::to_string(launches_));
  auto child = ChildProcess::Spawn({.executable = std::string(kRedisServer),
                                    .argv = std::move(argv),
                                    .environment = MinimalEnvironment(),
                                    .working_directory = directory_.path(),
                                    .stdout_path = stem + ".out",
                                    .stderr_path = stem + ".err"});
  if (!child) {
    return std::unexpected(child.error());
  }
  process_.emplace(std::move(*child));
  const auto give_up = std::chrono::steady_clock::now() + kServiceBound;
  while (!AcceptsConnections("127.0.0.1", port())) {
    if (!process_->IsRunning() || std::chrono::steady_clock::now() > give_up) {
      return Fail("redis-server did not start: " + process_->Stdout() + process_->Stderr());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

Result<void> RedisServer::Stop() {
  if (!process_) {
    return {};
  }
  if (auto sent = process_->SendSignal(SIGTERM); !sent) {
    return sent;
  }
  auto ended = process_->WaitForExit(kServiceBound);
  process_.reset();
  if (!ended) {
    return std::unexpected(ended.error());
  }
  return {};
}

Result<void> RedisServer::Restart() {
  if (auto stopped = Stop(); !stopped) {
    return stopped;
  }
  return Launch();
}

}  // namespace quenlith::support
