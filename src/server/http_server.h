#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "http/router.h"
#include "logging/process_logger.h"

namespace quenlith::server {

/// The text of a graceful stop that ran out of time.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

/// The HTTP server: plain HTTP/1.x on one listen address, every request through the router.
/// Connections are served by a small pool of I/O threads; handlers must not block.
class HttpServer {
 public:
  /// `listen_address` is ":" followed by a port (empty: any free port), on all interfaces.
  /// Request lines go to `request_log`, which must outlive the server.
  HttpServer(std::string listen_address, http::Router router, logging::LineSink* request_log);
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Listens and serves until Shutdown begins, then returns success. Fails when the address
  /// cannot be listened on. Called at most once.
  [[nodiscard]] Result<void> ListenAndServe();

  /// Stops accepting, closes idle connections and waits for requests in progress, at most
  /// `limit`; then fails with kDeadlineExceeded. Safe to call from any thread.
  [[nodiscard]] Result<void> Shutdown(std::chrono::milliseconds limit);

  /// The port actually listened on (0 before listening).
  unsigned short port() const;

  class Impl;  // public only so the connection code beside it can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlith::server
