#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "http/router.h"
#include "logging/process_logger.h"
#include "metrics/observer.h"

namespace quenlith::server {

/// The text of a graceful stop that ran out of time.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

/// Where a server listens once Listen has succeeded.
struct BoundEndpoint {
  unsigned short port = 0;  // the port bound: the system's choice when the address named none
};

/// Time limits on connections, so that idle or trickling clients cannot hold descriptors and
/// memory for ever. The handler's own time (a token exchange) is not counted.
struct ConnectionLimits {
  /// From a connection's acceptance, or the first byte of a later request, to the end of the
  /// request.
  std::chrono::milliseconds request{std::chrono::seconds(60)};
  /// From an answer on a kept-alive connection to the first byte of the next request.
  std::chrono::milliseconds keep_alive_idle{std::chrono::seconds(75)};
  /// The most connections open at once; beyond it the idle ones go first, oldest first, and
  /// without idle ones a new connection is closed at once. Nullopt: the open-file limit less a
  /// reserve for the rest of the process (the token exchanges, the store, the log).
  std::optional<std::size_t> max_connections{};
};

/// The HTTP server: plain HTTP/1.x on one listen address, every request through the router.
/// Connections are served by a small pool of I/O threads; handlers must not block.
class HttpServer {
 public:
  /// `listen_address` is ":" followed by a port (empty: any free port), on all interfaces, or
  /// an IP address before it ("127.0.0.1:8099", "[::1]:8099") to listen on that one alone.
  /// Request lines go to `request_log`, connections and answered requests are counted in
  /// `counts` (metrics::NoObserver when nothing is counted); both must outlive the server.
  HttpServer(std::string listen_address, http::Router router, logging::LineSink* request_log,
             metrics::Observer& counts, ConnectionLimits limits = {});
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Binds the listen address and starts listening; connections wait in the system's queue
  /// until Serve runs. Returns the endpoint bound, or fails when the address cannot be
  /// listened on ("cannot listen on port 8099: address already in use"). Once Shutdown has
  /// begun it binds nothing and returns port 0. Called at most once.
  [[nodiscard]] Result<BoundEndpoint> Listen();

  /// Serves the connections of the socket Listen opened until Shutdown begins, then returns;
  /// requests still in progress are Shutdown's to wait for. Returns at once when Listen did
  /// not succeed or Shutdown has already begun. Called at most once, after Listen.
  void Serve();

  /// Stops accepting, closes idle connections and waits for requests in progress, at most
  /// `limit`; then fails with kDeadlineExceeded. Safe to call from any thread.
  [[nodiscard]] Result<void> Shutdown(std::chrono::milliseconds limit);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlith::server
