#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "server/http_server.h"
#include "service/service.h"

namespace quenlith {

/// How long a graceful stop waits for requests in progress.
inline constexpr std::chrono::seconds kStopLimit{5};

/// The program's own service object: starts the server on a thread of its own and stops it
/// gracefully.
class program final : public service::ServiceProgram {  // NOLINT(readability-identifier-naming)
 public:
  explicit program(server::HttpServer* server) : server_(server) {}
  ~program() override;

  /// Listens, then serves on its own thread. Fails, after logging "Server error: ...", when the
  /// listen address cannot be listened on.
  [[nodiscard]] Result<void> Start() override;

  /// Shuts the server down within kStopLimit; fails with "context deadline exceeded" after it.
  [[nodiscard]] Result<void> Stop() override;

  /// True once Start has failed to listen; its line is logged already.
  bool listen_failed() const { return listen_failed_.load(); }

 private:
  server::HttpServer* server_;
  std::thread thread_;
  std::atomic<bool> listen_failed_{false};  // set on the service manager's thread on Windows
};

}  // namespace quenlith
