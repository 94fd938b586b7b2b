// Asking the sentinels where the primary is, on blocking connections of their own, away from
// the store's connection thread.
#include "redis/sentinel_discovery.h"

#include <hiredis/hiredis.h>

#include <string_view>

#include "text/url.h"

namespace quenlith::redis {
namespace {

// Only for replies whose type has been checked to carry text; other types may have no `str`.
// Taking the length keeps any zero bytes inside.
std::string Text(const redisReply& reply) { return std::string(reply.str, reply.len); }

}  // namespace

// With first 1 and count 3 the order is 1, 2, 0. A count of 0 gives an empty order and never
// reaches the modulo.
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
  // The type and the count are tested before the elements are touched, as other replies may have
  // none.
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

// Each sentinel is asked for the address, and the server at that address is then asked for its
// role; the first pair that succeeds ends the search.
Result<RedisAddress> SentinelDiscovery::FindPrimary() {
  std::string reasons;
  for (const std::size_t index : AskingOrder(first_, setting_.sentinels.size())) {
    const SentinelAddress& sentinel = setting_.sentinels[index];
    auto primary = Ask(sentinel);
    if (primary) {
      if (auto checked = CheckIsPrimary(*primary); checked) {
        // Moved only on success, so the next search starts with the sentinel that last proved
        // useful.
        first_ = index;
        // A copy of the whole setting, so the credentials, the database and the sentinel list stay
        // with the address found.
        RedisAddress found = setting_;
        found.host = primary->host;
        found.port = primary->port;
        return found;
      } else {
        // A failed role check becomes the sentinel's own failure, so the line below records both
        // kinds alike, for example "s1:26379: a:6379 is a slave, not the primary".
        primary = std::unexpected(Error{primary->Describe() + " " + checked.error().message});
      }
    }
    reasons += (reasons.empty() ? "" : "; ") + sentinel.Describe() + ": " + primary.error().message;
  }
  return Fail("no sentinel gives a usable primary " + setting_.primary_name + " (" + reasons + ")");
}

// Signs in with the sentinels' password and no user name; the user and password in the URL are for
// the primary only.
Result<SentinelAddress> SentinelDiscovery::Ask(const SentinelAddress& sentinel) {
  BoundedLink link(time_limit_, stop_);
  if (auto opened = link.Open(sentinel, "", setting_.sentinel_password); !opened) {
    return std::unexpected(opened.error());
  }
  auto reply = link.Run({"SENTINEL", "get-master-addr-by-name", setting_.primary_name});
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return ReadPrimaryAddress(**reply);
}

// A new link, so the check gets a full time limit of its own however long the sentinel took to
// answer.
Result<void> SentinelDiscovery::CheckIsPrimary(const SentinelAddress& primary) {
  BoundedLink link(time_limit_, stop_);
  if (auto opened = link.Open(primary, setting_.user, setting_.password); !opened) {
    return std::unexpected(opened.error());
  }
  auto reply = link.Run({"ROLE"});
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return CheckPrimaryRole(**reply);
}

}  // namespace quenlith::redis
