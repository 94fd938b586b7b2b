#pragma once

// What the files of RedisConnection share about one connection attempt.
#include <hiredis/async.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <utility>

#include "redis/redis_connection.h"

namespace quenlith::redis {

/// One hiredis connection and the socket readiness that drives it. Handlers hold it by
/// shared_ptr, so it outlives the context that hiredis frees under it.
struct Link {
  Link(boost::asio::io_context& io, RedisConnection& connection) : socket(io), owner(&connection) {}

  redisAsyncContext* context = nullptr;          ///< null once hiredis has freed it
  boost::asio::posix::stream_descriptor socket;  ///< the context's descriptor, never closed by us
  RedisConnection* owner;
  bool want_read = false;
  bool want_write = false;
  bool read_waiting = false;
  bool write_waiting = false;
  bool flush_posted = false;
  bool ready = false;  ///< signed in and set up
  bool lost = false;
  /// The commands in flight, oldest first: when each must be answered, and its time limit.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::chrono::milliseconds>> deadlines;
};

/// One command in flight: its connection, and what to do with its answer.
struct Command {
  std::shared_ptr<Link> link;
  ReplyHandler on_reply;
};

}  // namespace quenlith::redis
