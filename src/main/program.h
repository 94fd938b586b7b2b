#pragma once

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

  /// Starts serving on its own thread; never fails.
  [[nodiscard]] Result<void> Start() override;

  /// Shuts the server down within kStopLimit; fails with "context deadline exceeded" after it.
  [[nodiscard]] Result<void> Stop() override;

 private:
  void run();

  server::HttpServer* server_;
  std::thread thread_;
};

}  // namespace quenlith
