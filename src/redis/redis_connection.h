#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "redis/outage_log.h"
#include "redis/redis_url.h"
#include "redis/sentinel_discovery.h"
#include "redis/sentinel_watch.h"

// hiredis's types, named here without its headers.
struct redisAsyncContext;
struct redisReply;

namespace quenlith::redis {

struct Link;

/// Why the first connection could not be made ready.
struct ConnectFailure {
  enum class Kind {
    kFailed,    // the connection or its set-up failed, or went unanswered past its limit
    kNoAnswer,  // no outcome at all in time: the thread may be stuck in a name lookup
  };
  Kind kind;
  std::string message;  ///< the reason, as the start-up line shows it
};

/// What to do with a command's answer; called with null when the connection went first.
using ReplyHandler = std::move_only_function<void(redisReply*)>;

/// The command that ends a fresh connection's set-up (after AUTH and SELECT), and the check of
/// its answer: a failure refuses the connection, its message saying why.
struct SetUpStep {
  std::vector<std::string> command;
  std::function<Result<void>(const redisReply&)> check;
};

/// Where and how patiently to connect.
struct ConnectionSettings {
  RedisAddress address;  ///< via sentinels: asked again before each connection
  std::chrono::milliseconds command_time_limit;  ///< per command, once started
  std::chrono::milliseconds connect_time_limit;  ///< for the first connection and its set-up
};

/// One connection to Redis on hiredis's asynchronous API, driven by an Asio loop on a thread of
/// its own, and kept up: a connection that fails, or leaves a command unanswered past its time
/// limit, is dropped and made again after a growing pause, and the outage is logged once. With
/// sentinels, each connection goes to the primary they name then, and an answer saying the server
/// is now a replica (READONLY) counts as a lost connection. Every
/// hiredis call happens on that thread, so the connection needs no lock; commands queued there
/// together leave in one write (pipelined) and their answers come back in order.
class RedisConnection {
 public:
  /// Starts the thread; nothing connects before Start.
  RedisConnection(ConnectionSettings settings, SetUpStep set_up);

  /// Stops first (see Stop). Stopping throws only when the system cannot queue a task or join a
  /// thread; ending the process then is the one safe answer.
  ~RedisConnection();  // NOLINT(bugprone-exception-escape)

  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  /// Connects, signs in, selects the database and runs the set-up step, waiting at most the
  /// connect time limit (and one first back-off). Fails with the reason; call once.
  [[nodiscard]] std::expected<void, ConnectFailure> Start();

  /// Closes the connection, runs what is still queued (commands in flight complete with null)
  /// and joins the thread. Calls after the first do nothing.
  void Stop();

  /// Runs `task` on the connection's thread.
  void Post(std::move_only_function<void()> task);

  // The rest is for the connection's thread only.

  /// True while the connection is set up and not lost.
  bool Ready() const;

  /// Sends one command on the current connection, with the command time limit; `on_reply` gets
  /// the answer, or null at once when there is no connection. The arguments are copied before
  /// this returns.
  void Send(std::span<const std::string_view> arguments, ReplyHandler on_reply);

  /// True for an answer that is not a failure, which also ends a told outage; an error answer is
  /// told as an outage. False for null (the connection has told why it went).
  bool Answered(redisReply* reply);

  /// Tells the outage log that something went wrong.
  void Trouble(std::string_view reason) { outage_log_.Trouble(reason); }

  /// Drops the connection and finds the primary again, unless the connection already goes to
  /// `primary` (via sentinels only: a failover was announced).
  void PrimaryMoved(const SentinelAddress& primary);

 private:
  // hiredis's hooks; `data` is the Link.
  static void OnReply(redisAsyncContext* context, void* reply, void* data);
  static void OnConnect(const redisAsyncContext* context, int status);
  static void AddRead(void* data);
  static void DelRead(void* data);
  static void AddWrite(void* data);
  static void DelWrite(void* data);
  static void Cleanup(void* data);

  // Set-up and its failures (redis_connection.cpp).
  void Connect();
  void ConnectTo(const RedisAddress& address);
  void Attach(const std::shared_ptr<Link>& link);
  ReplyHandler HandshakeStep(const std::shared_ptr<Link>& link);
  void HandshakeFailed(const std::shared_ptr<Link>& link, redisReply* reply);
  void HandshakeFailed(const std::shared_ptr<Link>& link, const std::string& reason);
  void Send(const std::shared_ptr<Link>& link, std::span<const std::string_view> arguments,
            std::chrono::milliseconds limit, ReplyHandler on_reply);
  void WatchDeadlines();
  void Drop(const std::shared_ptr<Link>& link);
  void Lost(Link& link, const std::string& reason);
  void Finish(std::expected<void, ConnectFailure> outcome);

  // Socket readiness (redis_connection_io.cpp).
  void WaitReadable(const std::shared_ptr<Link>& link);
  void ScheduleFlush(const std::shared_ptr<Link>& link);
  void Flush(const std::shared_ptr<Link>& link);
  void OnProgress(const std::shared_ptr<Link>& link);
  std::shared_ptr<Link> Shared(Link* link);

  const ConnectionSettings settings_;
  const SetUpStep set_up_;
  OutageLog outage_log_;
  std::optional<SentinelDiscovery> discovery_;  // set when the sentinels name the server
  RedisAddress current_;                        // where the connection goes (or went)

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  boost::asio::steady_timer deadline_timer_{io_};
  boost::asio::steady_timer retry_timer_{io_};
  std::shared_ptr<Link> link_;
  std::chrono::milliseconds retry_delay_;
  bool deadline_armed_ = false;
  // When the armed deadline falls due, and which arming is current: a command with an earlier
  // deadline (the command limit behind a start-up step's longer one) arms the timer again.
  std::chrono::steady_clock::time_point deadline_due_{};
  std::uint64_t deadline_generation_ = 0;
  bool retry_pending_ = false;  // a pause before connecting again is running
  bool stopping_ = false;
  bool startup_done_ = false;
  std::promise<std::expected<void, ConnectFailure>> startup_;
  std::jthread discovery_thread_;         // asks the sentinels, blocking; one at a time
  std::unique_ptr<SentinelWatch> watch_;  // listens for failovers, via sentinels
  std::jthread thread_;                   // last: it starts once everything above is in place
};

}  // namespace quenlith::redis
