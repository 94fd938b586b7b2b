// A blocking subscription to one sentinel at a time; Stop shuts its socket down, which ends the
// blocking read.
#include "redis/sentinel_watch.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "text/url.h"

namespace quenlith::redis {
namespace {

constexpr std::chrono::milliseconds kPauseBetweenSentinels{200};

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyFree {
  void operator()(void* reply) const { freeReplyObject(reply); }
};

timeval TimeValue(std::chrono::milliseconds limit) {
  return {.tv_sec = static_cast<time_t>(limit.count() / 1000),
          .tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    if (space != 0) {
      words.push_back(text.substr(0, space));
    }
    if (space == std::string_view::npos) {
      break;
    }
    text.remove_prefix(space + 1);
  }
  return words;
}

}  // namespace

std::optional<SentinelAddress> ReadSwitchMaster(std::string_view payload,
                                                std::string_view primary_name) {
  const std::vector<std::string_view> words = Words(payload);
  if (words.size() != 5 || words[0] != primary_name) {
    return std::nullopt;
  }
  const auto port = text::ParseUrlPort(words[4]);
  if (!port || words[3].empty()) {
    return std::nullopt;
  }
  return SentinelAddress{.host = std::string(words[3]), .port = *port};
}

SentinelWatch::SentinelWatch(RedisAddress setting, std::chrono::milliseconds time_limit,
                             std::function<void(const SentinelAddress&)> on_switch)
    : setting_(std::move(setting)), time_limit_(time_limit), on_switch_(std::move(on_switch)) {
  thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

void SentinelWatch::Stop() {
  {
    const std::scoped_lock lock(mutex_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
    if (descriptor_ >= 0) {
      ::shutdown(descriptor_, SHUT_RDWR);
    }
  }
  thread_.request_stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void SentinelWatch::Run(const std::stop_token& stop) {
  for (std::size_t next = 0; !stop.stop_requested();
       next = (next + 1) % setting_.sentinels.size()) {
    Listen(setting_.sentinels[next], stop);
    std::unique_lock lock(mutex_);
    pause_.wait_for(lock, stop, kPauseBetweenSentinels, [this] { return stopping_; });
  }
}

void SentinelWatch::Listen(const SentinelAddress& sentinel, const std::stop_token& stop) {
  std::unique_ptr<redisContext, ContextFree> context(
      redisConnectWithTimeout(sentinel.host.c_str(), sentinel.port, TimeValue(time_limit_)));
  if (!context || context->err != 0) {
    return;
  }
  redisSetTimeout(context.get(), TimeValue(time_limit_));
  if (setting_.sentinel_password) {
    std::unique_ptr<redisReply, ReplyFree> auth(static_cast<redisReply*>(
        redisCommand(context.get(), "AUTH %b", setting_.sentinel_password->data(),
                     setting_.sentinel_password->size())));
    if (!auth || auth->type == REDIS_REPLY_ERROR) {
      return;
    }
  }
  std::unique_ptr<redisReply, ReplyFree> subscribed(
      static_cast<redisReply*>(redisCommand(context.get(), "SUBSCRIBE +switch-master")));
  if (!subscribed || subscribed->type == REDIS_REPLY_ERROR) {
    return;
  }
  {
    const std::scoped_lock lock(mutex_);
    if (stopping_) {
      return;
    }
    descriptor_ = context->fd;
  }
  redisSetTimeout(context.get(), timeval{.tv_sec = 0, .tv_usec = 0});  // wait as long as it takes
  while (!stop.stop_requested()) {
    void* raw = nullptr;
    if (redisGetReply(context.get(), &raw) != REDIS_OK) {
      break;
    }
    std::unique_ptr<redisReply, ReplyFree> message(static_cast<redisReply*>(raw));
    if (message->type == REDIS_REPLY_ARRAY && message->elements == 3 &&
        message->element[2]->type == REDIS_REPLY_STRING) {
      const std::string_view payload(message->element[2]->str, message->element[2]->len);
      if (auto primary = ReadSwitchMaster(payload, setting_.primary_name)) {
        on_switch_(*primary);
      }
    }
  }
  const std::scoped_lock lock(mutex_);
  descriptor_ = -1;
}

}  // namespace quenlith::redis
