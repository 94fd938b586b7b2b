// Asking the sentinels where the primary is, on blocking connections of their own, away from
// the store's connection thread.
#include "redis/sentinel_discovery.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <memory>
#include <string_view>

#include "text/url.h"

namespace quenlith::redis {
namespace {

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
using Reply = std::unique_ptr<redisReply, ReplyFree>;

std::string Text(const redisReply& reply) { return std::string(reply.str, reply.len); }

timeval TimeValue(std::chrono::milliseconds limit) {
  return {.tv_sec = static_cast<time_t>(limit.count() / 1000),
          .tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
}

Result<Context> Open(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  Context context(redisConnectWithTimeout(host.c_str(), port, TimeValue(limit)));
  if (!context) {
    return Fail("out of memory");
  }
  if (context->err != 0) {
    return Fail(context->errstr);
  }
  if (redisSetTimeout(context.get(), TimeValue(limit)) != REDIS_OK) {
    return Fail(context->errstr);
  }
  return context;
}

// One command and its answer; an error answer is a failure with its text.
Result<Reply> Run(redisContext& context, const std::vector<std::string_view>& arguments) {
  std::vector<const char*> pointers;
  std::vector<std::size_t> sizes;
  for (const std::string_view argument : arguments) {
    pointers.push_back(argument.data());
    sizes.push_back(argument.size());
  }
  Reply reply(static_cast<redisReply*>(redisCommandArgv(&context, static_cast<int>(pointers.size()),
                                                        pointers.data(), sizes.data())));
  if (!reply) {
    return Fail(context.errstr[0] != '\0' ? context.errstr : "connection closed");
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    return Fail(Text(*reply));
  }
  return reply;
}

Result<void> SignIn(redisContext& context, const std::string& user,
                    const std::optional<std::string>& password) {
  if (!password) {
    return {};
  }
  std::vector<std::string_view> auth{"AUTH"};
  if (!user.empty()) {
    auth.push_back(user);
  }
  auth.push_back(*password);
  if (auto done = Run(context, auth); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

}  // namespace

std::vector<std::size_t> AskingOrder(std::size_t first, std::size_t count) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < count; ++i) {
    order.push_back((first + i) % count);
  }
  return order;
}

Result<SentinelAddress> ReadPrimaryAddress(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_NIL) {
    return Fail("knows no primary of that name");
  }
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2 ||
      reply.element[0]->type != REDIS_REPLY_STRING ||
      reply.element[1]->type != REDIS_REPLY_STRING) {
    return Fail("unexpected answer to SENTINEL get-master-addr-by-name");
  }
  const std::string host = Text(*reply.element[0]);
  const auto port = text::ParseUrlPort(Text(*reply.element[1]));
  if (host.empty() || !port) {
    return Fail("unexpected answer to SENTINEL get-master-addr-by-name");
  }
  return SentinelAddress{.host = host, .port = *port};
}

Result<void> CheckPrimaryRole(const redisReply& reply) {
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements == 0 ||
      (reply.element[0]->type != REDIS_REPLY_STRING &&
       reply.element[0]->type != REDIS_REPLY_STATUS)) {
    return Fail("unexpected answer to ROLE");
  }
  const std::string role = Text(*reply.element[0]);
  if (role != "master") {
    return Fail("is a " + role + ", not the primary");
  }
  return {};
}

Result<RedisAddress> SentinelDiscovery::FindPrimary() {
  std::string reasons;
  for (const std::size_t index : AskingOrder(first_, setting_.sentinels.size())) {
    const SentinelAddress& sentinel = setting_.sentinels[index];
    auto primary = Ask(sentinel);
    if (primary) {
      if (auto checked = CheckIsPrimary(*primary); checked) {
        first_ = index;
        RedisAddress found = setting_;
        found.host = primary->host;
        found.port = primary->port;
        return found;
      } else {
        primary = std::unexpected(Error{primary->Describe() + " " + checked.error().message});
      }
    }
    reasons += (reasons.empty() ? "" : "; ") + sentinel.Describe() + ": " + primary.error().message;
  }
  return Fail("no sentinel gives a usable primary " + setting_.primary_name + " (" + reasons + ")");
}

Result<SentinelAddress> SentinelDiscovery::Ask(const SentinelAddress& sentinel) const {
  auto context = Open(sentinel.host, sentinel.port, time_limit_);
  if (!context) {
    return std::unexpected(context.error());
  }
  if (auto signed_in = SignIn(**context, "", setting_.sentinel_password); !signed_in) {
    return std::unexpected(signed_in.error());
  }
  auto reply = Run(**context, {"SENTINEL", "get-master-addr-by-name", setting_.primary_name});
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return ReadPrimaryAddress(**reply);
}

Result<void> SentinelDiscovery::CheckIsPrimary(const SentinelAddress& primary) const {
  auto context = Open(primary.host, primary.port, time_limit_);
  if (!context) {
    return std::unexpected(context.error());
  }
  if (auto signed_in = SignIn(**context, setting_.user, setting_.password); !signed_in) {
    return std::unexpected(signed_in.error());
  }
  auto reply = Run(**context, {"ROLE"});
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return CheckPrimaryRole(**reply);
}

}  // namespace quenlith::redis
