// A blocking subscription to one sentinel at a time, made within one time limit; Stop shuts its
// socket down, which ends any blocking step.
#include "redis/sentinel_watch.h"

#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include "text/url.h"

namespace quenlith::redis {
namespace {

// Waited after every Listen, so sentinels that refuse at once are not retried in a tight loop.
constexpr std::chrono::milliseconds kPauseBetweenSentinels{200};

// Runs of spaces yield no empty words. The words are views into `text` and must not outlive it.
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
  // The count is tested first, so the indexes up to 4 below exist. From "main a 6379 b 6380" the
  // result is b:6380.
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
  // Started in the body, once every member Run uses has been built.
  thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

// The first request ends a blocking exchange, the second the pause and the loop. It joins the
// thread, so on_switch, which runs on that thread, must not call it.
void SentinelWatch::Stop() {
  link_stop_.Request();
  thread_.request_stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Needs at least one sentinel in the setting: the index and the modulo both depend on it.
void SentinelWatch::Run(const std::stop_token& stop) {
  for (std::size_t next = 0; !stop.stop_requested();
       next = (next + 1) % setting_.sentinels.size()) {
    Listen(setting_.sentinels[next]);
    std::unique_lock lock(pause_mutex_);
    // The predicate is always false, so only the timeout or a stop request ends the wait.
    pause_.wait_for(lock, stop, kPauseBetweenSentinels, [] { return false; });
  }
}

void SentinelWatch::Listen(const SentinelAddress& sentinel) {
  BoundedLink link(time_limit_, link_stop_);
  if (!link.Open(sentinel, "", setting_.sentinel_password) ||
      !link.Run({"SUBSCRIBE", "+switch-master"})) {
    return;
  }
  // Up to here the time limit applies; announcements may be far apart, so it must not cut off the
  // listening.
  link.WaitAsLongAsItTakes();
  for (auto message = link.Receive(); message; message = link.Receive()) {
    const redisReply& reply = **message;
    // A published message has three parts: its kind, the channel and the payload. Anything else is
    // skipped and the listening goes on.
    if (reply.type == REDIS_REPLY_ARRAY && reply.elements == 3 &&
        reply.element[2]->type == REDIS_REPLY_STRING) {
      const std::string_view payload(reply.element[2]->str, reply.element[2]->len);
      if (auto primary = ReadSwitchMaster(payload, setting_.primary_name)) {
        on_switch_(*primary);
      }
    }
  }
}

}  // namespace quenlith::redis
