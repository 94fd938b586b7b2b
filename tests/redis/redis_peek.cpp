/*
 * Sends single commands over a blocking hiredis connection opened in the constructor, and flattens
 * each reply to a string that a test can compare directly.
 */
#include "redis/redis_peek.h"

namespace quenlith::redis {

RedisPeek::RedisPeek(std::uint16_t port) : context_(redisConnect("127.0.0.1", port)) {}

RedisPeek::~RedisPeek() {
  if (context_ != nullptr) redisFree(context_);
}

std::string RedisPeek::Command(const std::vector<std::string>& arguments) {
  if (context_ == nullptr || context_->err != 0) {
    return "(no answer)";
  }
  std::vector<const char*> pointers;
  std::vector<size_t> sizes;
  for (const std::string& argument : arguments) {
    // The pointers borrow from `arguments`, which outlives the blocking call. Passing sizes
    // alongside keeps spaces and null bytes inside one argument.
    pointers.push_back(argument.data());
    sizes.push_back(argument.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context_, static_cast<int>(pointers.size()), pointers.data(), sizes.data()));
  if (reply == nullptr) {
    return "(no answer)";
  }
  std::string text;
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      text = std::to_string(reply->integer);
      break;
    case REDIS_REPLY_NIL:
      text = "(nil)";
      break;
    default:
      // An array reply has no `str`, so it comes out as "(other)".
      text = reply->str != nullptr ? std::string(reply->str, reply->len) : "(other)";
  }
  freeReplyObject(reply);
  return text;
}

}  // namespace quenlith::redis
