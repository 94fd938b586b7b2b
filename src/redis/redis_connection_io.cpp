// hiredis's event hooks on an Asio descriptor: hiredis says when it wants to read or write, and
// the socket's readiness drives its reads and writes, all on the connection's thread.
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/ioctl.h>

#include <boost/asio/post.hpp>
#include <memory>
#include <string>

#include "redis/redis_connection.h"
#include "redis/redis_link.h"

namespace quenlith::redis {
namespace {

namespace net = boost::asio;

bool BytesWaiting(int descriptor) {
  int count = 0;
  return ::ioctl(descriptor, FIONREAD, &count) == 0 && count > 0;
}

}  // namespace

// Asio reports readiness by edges: a wait started while bytes already sit in the socket sees
// nothing until more arrive. So the next wait is queued before reading, and reading goes on while
// bytes are left (hiredis reads 16 KiB at a time).
void RedisConnection::WaitReadable(const std::shared_ptr<Link>& link) {
  if (link->read_waiting || !link->want_read || link->context == nullptr) {
    return;
  }
  link->read_waiting = true;
  link->socket.async_wait(
      net::posix::stream_descriptor::wait_read, [this, link](const boost::system::error_code& ec) {
        link->read_waiting = false;
        if (ec) {
          return;
        }
        WaitReadable(link);
        do {
          redisAsyncHandleRead(link->context);
        } while (link->context != nullptr && link->want_read && BytesWaiting(link->context->c.fd));
        OnProgress(link);
      });
}

// Commands queued by the handlers already waiting on this thread join the same write.
void RedisConnection::ScheduleFlush(const std::shared_ptr<Link>& link) {
  if (link->flush_posted) {
    return;
  }
  link->flush_posted = true;
  net::post(io_, [this, link] {
    link->flush_posted = false;
    Flush(link);
  });
}

// Writes what the socket takes; a wait for more room (or for the connect to finish) is queued
// first, so that no edge between the write and the wait goes unseen.
void RedisConnection::Flush(const std::shared_ptr<Link>& link) {
  if (link->context == nullptr || !link->want_write) {
    return;
  }
  if (!link->write_waiting) {
    link->write_waiting = true;
    link->socket.async_wait(net::posix::stream_descriptor::wait_write,
                            [this, link](const boost::system::error_code& ec) {
                              link->write_waiting = false;
                              if (!ec) {
                                Flush(link);
                              }
                            });
  }
  redisAsyncHandleWrite(link->context);
}

// After answers came in: the deadline watch moves on to the next command in flight.
void RedisConnection::OnProgress(const std::shared_ptr<Link>& link) {
  if (link == link_) {
    WatchDeadlines();
  }
}

std::shared_ptr<Link> RedisConnection::Shared(Link* link) {
  return link_.get() == link ? link_ : nullptr;
}

void RedisConnection::OnReply(redisAsyncContext* context, void* reply, void* data) {
  auto command = std::unique_ptr<Command>(static_cast<Command*>(data));
  Link& link = *command->link;
  if (!link.deadlines.empty()) {
    link.deadlines.pop_front();
  }
  if (reply == nullptr && !link.lost) {
    link.owner->Lost(link, context->errstr[0] != '\0' ? context->errstr : "connection closed");
  }
  command->on_reply(static_cast<redisReply*>(reply));
}

void RedisConnection::OnConnect(const redisAsyncContext* context, int status) {
  auto& link = *static_cast<Link*>(context->data);
  if (status != REDIS_OK) {
    link.owner->Lost(link, context->errstr);
  }
}

void RedisConnection::AddRead(void* data) {
  auto& link = *static_cast<Link*>(data);
  link.want_read = true;
  if (auto shared = link.owner->Shared(&link)) {
    link.owner->WaitReadable(shared);
  }
}

void RedisConnection::DelRead(void* data) { static_cast<Link*>(data)->want_read = false; }

void RedisConnection::AddWrite(void* data) {
  auto& link = *static_cast<Link*>(data);
  link.want_write = true;
  if (auto shared = link.owner->Shared(&link)) {
    link.owner->ScheduleFlush(shared);
  }
}

void RedisConnection::DelWrite(void* data) { static_cast<Link*>(data)->want_write = false; }

void RedisConnection::Cleanup(void* data) {
  auto& link = *static_cast<Link*>(data);
  const char* error = link.context->errstr;
  const std::string reason = error[0] != '\0' ? error : "connection closed";
  link.context = nullptr;
  link.want_read = false;
  link.want_write = false;
  // hiredis closes the descriptor itself; waits still pending end with operation_aborted.
  (void)link.socket.release();
  // A connection that ends with no command in flight is noticed here.
  link.owner->Lost(link, reason);
}

}  // namespace quenlith::redis
