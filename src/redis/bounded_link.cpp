// hiredis's blocking context driven step by step: every read and write waits in poll() for what
// is left of the one deadline, rather than in a socket time limit that each byte renews.
#include "redis/bounded_link.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quenlith::redis {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStopped = "stopped";

timeval TimeValue(std::chrono::milliseconds limit) {
  return {.tv_sec = static_cast<time_t>(limit.count() / 1000),
          .tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
}

}  // namespace

void LinkStop::Request() {
  const std::scoped_lock lock(mutex_);
  if (!requested_ && descriptor_ >= 0) {
    ::shutdown(descriptor_, SHUT_RDWR);
  }
  requested_ = true;
}

bool LinkStop::Track(int descriptor) {
  const std::scoped_lock lock(mutex_);
  descriptor_ = requested_ ? -1 : descriptor;
  return !requested_;
}

bool LinkStop::Requested() const {
  const std::scoped_lock lock(mutex_);
  return requested_;
}

void ReplyFree::operator()(redisReply* reply) const { freeReplyObject(reply); }

BoundedLink::BoundedLink(std::chrono::milliseconds time_limit, LinkStop& stop)
    : time_limit_(time_limit), deadline_(Clock::now() + time_limit), stop_(stop) {}

BoundedLink::~BoundedLink() {
  if (context_ != nullptr) {
    // Forgotten first: once closed, its number may name another socket.
    (void)stop_.Track(-1);
    redisFree(context_);
  }
}

Result<void> BoundedLink::Open(const SentinelAddress& address, const std::string& user,
                               const std::optional<std::string>& password) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (left.count() <= 0 || stop_.Requested()) {
    return Failure();
  }
  // Connecting is bounded by hiredis; the stop reaches the socket only once it is there.
  context_ = redisConnectWithTimeout(address.host.c_str(), address.port, TimeValue(left));
  if (context_ == nullptr) {
    return Fail("out of memory");
  }
  if (context_->err != 0 || !stop_.Track(context_->fd)) {
    return Failure();
  }
  if (!password) {
    return {};
  }
  std::vector<std::string_view> auth{"AUTH"};
  if (!user.empty()) {
    auth.push_back(user);
  }
  auth.push_back(*password);
  if (auto signed_in = Run(auth); !signed_in) {
    return std::unexpected(signed_in.error());
  }
  return {};
}

Result<Reply> BoundedLink::Run(const std::vector<std::string_view>& arguments) {
  std::vector<const char*> pointers;
  std::vector<std::size_t> sizes;
  for (const std::string_view argument : arguments) {
    pointers.push_back(argument.data());
    sizes.push_back(argument.size());
  }
  if (redisAppendCommandArgv(context_, static_cast<int>(pointers.size()), pointers.data(),
                             sizes.data()) != REDIS_OK) {
    return Failure();
  }
  int written = 0;
  while (written == 0) {
    if (auto ready = WaitFor(POLLOUT); !ready) {
      return std::unexpected(ready.error());
    }
    if (redisBufferWrite(context_, &written) != REDIS_OK) {
      return Failure();
    }
  }
  return Receive();
}

Result<Reply> BoundedLink::Receive() {
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(context_, &raw) != REDIS_OK) {
      return Failure();
    }
    if (raw != nullptr) {
      Reply reply(static_cast<redisReply*>(raw));
      if (reply->type == REDIS_REPLY_ERROR) {
        return Fail(std::string(reply->str, reply->len));
      }
      return reply;
    }
    if (auto ready = WaitFor(POLLIN); !ready) {
      return std::unexpected(ready.error());
    }
    if (redisBufferRead(context_) != REDIS_OK) {
      return Failure();
    }
  }
}

void BoundedLink::WaitAsLongAsItTakes() { deadline_ = Clock::time_point::max(); }

// Readiness, a hang-up or an error all end the wait: the read or write that follows tells which.
Result<void> BoundedLink::WaitFor(short events) const {
  for (;;) {
    int timeout = -1;
    if (deadline_ != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        return Failure();
      }
      timeout = static_cast<int>(left.count());
    }
    pollfd watched{.fd = context_->fd, .events = events, .revents = 0};
    const int ready = ::poll(&watched, 1, timeout);
    if (ready > 0) {
      return {};
    }
    if (ready < 0 && errno != EINTR) {
      return Fail(std::strerror(errno));
    }
  }
}

// Why the exchange cannot go on: stopped, out of time, or what hiredis says.
std::unexpected<Error> BoundedLink::Failure() const {
  if (stop_.Requested()) {
    return Fail(std::string(kStopped));
  }
  if (context_ == nullptr || context_->err == 0) {
    return Fail("no answer within " + std::to_string(time_limit_.count()) + " ms");
  }
  return Fail(context_->errstr);
}

}  // namespace quenlith::redis
