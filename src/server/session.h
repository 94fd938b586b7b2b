#pragma once

#include <atomic>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "http/router.h"
#include "logging/process_logger.h"
#include "metrics/observer.h"
#include "server/http_server.h"

namespace quenlith::server {

// One io_context per I/O thread: a connection lives on one thread for its whole life, so its
// handlers never run at the same time and need no strand, and the threads share no run queue.
/// The executor of one I/O thread's io_context.
using Executor = boost::asio::io_context::executor_type;
/// A TCP connection bound to one I/O thread.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
/// A timer bound to one I/O thread.
using SteadyTimer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

/// What every session of one server reads. The server owns it and outlives its sessions.
struct SessionShared {
  http::Router router;
  logging::LineSink* request_log = nullptr;  // one request line per routed request
  ConnectionLimits limits;
  metrics::Observer* counts = &metrics::NoObserver();  // never null
  /// Set once a graceful stop begins: answers close their connection, idle ones close.
  std::atomic<bool> shutting_down{false};
};

class Session;

/// Where sessions report their end; implemented by the server that accepts them.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  /// Called once from the session's destructor, on the session's thread or the server's.
  virtual void Unregister(Session* session) = 0;
};

/// One accepted connection: reads a request, runs the stages and the handler, writes the
/// answer, and again while the connection stays open, within the limits of `SessionShared`.
class Session {
 public:
  virtual ~Session() = default;

  /// Starts reading on the connection's thread. Called once, after the session is registered.
  virtual void Start() = 0;

  /// Closes the connection, on its thread, if it is waiting for a request.
  virtual void CloseIfIdle() = 0;

  /// Since when the connection has waited for a request without a byte of it (or drained a
  /// refused one before its close); nullopt while a request is read or handled. Any thread.
  virtual std::optional<std::chrono::steady_clock::time_point> IdleSince() const = 0;
};

/// A session for `socket`, not started. `shared` and `registry` must outlive it.
std::shared_ptr<Session> MakeSession(Socket&& socket, const SessionShared& shared,
                                     SessionRegistry& registry);

}  // namespace quenlith::server
