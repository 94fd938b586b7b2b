#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace quenlith::support {

/// A redis-server of the system's package on a reserved loopback port, with nothing saved to
/// disk, stopped (by its PID) when the object goes. The port stays reserved between a Stop and
/// a Start, so the server comes back where the service expects it.
class RedisServer {
 public:
  /// Starts a server, with `password` for the default user when given; waits until it accepts
  /// connections. Fails with the server's output.
  [[nodiscard]] static Result<RedisServer> Start(std::optional<std::string> password = {});

  uint16_t port() const { return reservation_.port(); }
  /// The local (unix) socket the server also listens on.
  std::string SocketPath() const { return directory_.PathOf("redis.sock"); }
  /// "redis://[:password@]127.0.0.1:<port>".
  std::string Url() const;

  /// Stops the server (SIGTERM) and waits for its end.
  [[nodiscard]] Result<void> Stop();
  /// Sends `signal_number` to the server (SIGSTOP: it stops answering; SIGCONT: it goes on).
  [[nodiscard]] Result<void> Signal(int signal_number) {
    return process_->SendSignal(signal_number);
  }
  /// Starts it again on the same port, empty, and waits until it accepts connections.
  [[nodiscard]] Result<void> Restart();

 private:
  RedisServer(ReservedPort reservation, TempDir directory, std::optional<std::string> password)
      : reservation_(std::move(reservation)),
        directory_(std::move(directory)),
        password_(std::move(password)) {}
  Result<void> Launch();

  ReservedPort reservation_;
  TempDir directory_;
  std::optional<std::string> password_;
  std::optional<ChildProcess> process_;
  int launches_ = 0;
};

}  // namespace quenlith::support
