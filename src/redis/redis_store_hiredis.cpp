// The Redis store: records saved by a script that keeps the limit over every instance, and read
// back with GET, on a RedisConnection whose thread runs every step below.
#include <hiredis/hiredis.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "logging/process_logger.h"
#include "records/record_codec.h"
#include "redis/redis_connection.h"
#include "redis/redis_store.h"
#include "text/log_escape.h"

namespace quenlith::redis {
namespace {

constexpr std::string_view kRecordKeyPrefix = "quenlith:record:";
// Every live record key of every instance, scored by its expiry in milliseconds (+inf: none).
constexpr std::string_view kIndexKey = "quenlith:records";

// Checks the limit and claims a place in one step, so instances racing for the last place
// cannot both get it. Entries whose expiry has passed leave the index first, so its size is
// the number of live records; a key still held is replaced whatever the count.
// KEYS: record key, index. ARGV: encoded record, lifetime in ms (0: forever), limit.
constexpr std::string_view kSaveScript = R"lua(
local clock = redis.call('TIME')
local now = tonumber(clock[1]) * 1000 + math.floor(tonumber(clock[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', '(' .. now)
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[3]) and redis.call('EXISTS', KEYS[1]) == 0 then
  return 0
end
local lifetime = tonumber(ARGV[2])
if lifetime > 0 then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  redis.call('ZADD', KEYS[2], now + lifetime, KEYS[1])
else
  redis.call('SET', KEYS[1], ARGV[1])
  redis.call('ZADD', KEYS[2], '+inf', KEYS[1])
end
return 1
)lua";

constexpr long long kSaved = 1;

// Lifetimes too long for the clock's arithmetic count as "forever", as in the memory store.
std::string LifetimeMilliseconds(std::int64_t seconds) {
  const auto longest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max());
  if (seconds <= 0 || seconds > longest.count()) {
    return "0";
  }
  return std::to_string(seconds * 1000);
}

std::string ReplyText(const redisReply& reply) { return std::string(reply.str, reply.len); }

bool IsError(const redisReply* reply) {
  return reply != nullptr && reply->type == REDIS_REPLY_ERROR;
}

class RedisStore final : public records::Store {
 public:
  explicit RedisStore(const RedisStoreSettings& settings)
      : lifetime_ms_(LifetimeMilliseconds(settings.memory_timeout_seconds)),
        limit_(std::to_string(settings.max_records)),
        connection_({.address = settings.address,
                     .command_time_limit = settings.command_time_limit,
                     .connect_time_limit = settings.connect_time_limit},
                    LoadScript()) {}

  // Operations still queued complete before the members they use go.
  ~RedisStore() override { connection_.Stop(); }

  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  std::expected<void, ConnectFailure> Start() { return connection_.Start(); }

  void SaveRecord(const records::OidcRequest& request, SaveDone done) override {
    if (auto savable = records::CheckSavable(request); !savable) {
      done(std::unexpected(std::move(savable.error())));
      return;
    }
    auto save = std::make_unique<PendingSave>(PendingSave{
        .key = std::string(kRecordKeyPrefix) + request.State,
        .state = request.State,
        .value = records::EncodeRecord(request),
        .lifetime_ms = request.LifetimeSeconds > 0 ? LifetimeMilliseconds(request.LifetimeSeconds)
                                                   : lifetime_ms_,
        .done = std::move(done),
    });
    connection_.Post([this, save = std::move(save)]() mutable {
      SaveOnLoop(std::move(save), ScriptForm::kBySha);
    });
  }

  void RetrieveRecord(std::string_view key, RetrieveDone done) override {
    connection_.Post([this, key = std::string(key), done = std::move(done)]() mutable {
      RetrieveOnLoop(std::move(key), std::move(done));
    });
  }

  bool CompletesInline() const override { return false; }

 private:
  // A save on its way: the texts of its command, and whom to tell.
  struct PendingSave {
    std::string key;
    std::string state;
    std::string value;
    std::string lifetime_ms;
    SaveDone done;
  };

  enum class ScriptForm { kBySha, kWhole };

  // Every connection loads the script, so that saves can name it by its digest.
  SetUpStep LoadScript() {
    return {.command = {"SCRIPT", "LOAD", std::string(kSaveScript)},
            .check = [this](const redisReply& reply) -> Result<void> {
              if (reply.type != REDIS_REPLY_STRING) {
                return Fail("unexpected answer to SCRIPT LOAD");
              }
              script_sha_ = ReplyText(reply);
              return {};
            }};
  }

  // Everything below runs on the connection's thread.

  void SaveOnLoop(std::unique_ptr<PendingSave> save, ScriptForm form) {
    if (!connection_.Ready()) {
      return save->done(records::Unavailable());
    }
    const bool whole = form == ScriptForm::kWhole;
    // Views into `save`, whose texts stay where they are when the pointer moves on below.
    const std::array<std::string_view, 8> arguments{whole ? "EVAL" : "EVALSHA",
                                                    whole ? kSaveScript : script_sha_,
                                                    "2",
                                                    save->key,
                                                    kIndexKey,
                                                    save->value,
                                                    save->lifetime_ms,
                                                    limit_};
    connection_.Send(arguments, [this, save = std::move(save), form](redisReply* reply) mutable {
      // The server lost its scripts (a restart or SCRIPT FLUSH): send the script itself.
      if (form == ScriptForm::kBySha && IsError(reply) &&
          ReplyText(*reply).starts_with("NOSCRIPT")) {
        return SaveOnLoop(std::move(save), ScriptForm::kWhole);
      }
      FinishSave(reply, std::move(save->state), std::move(save->done));
    });
  }

  void FinishSave(redisReply* reply, std::string state, SaveDone done) {
    if (!connection_.Answered(reply)) {
      return done(records::Unavailable());
    }
    if (reply->type != REDIS_REPLY_INTEGER) {
      connection_.Trouble("unexpected answer to the save script");
      return done(records::Unavailable());
    }
    if (reply->integer != kSaved) {
      return done(records::Full());
    }
    done(std::move(state));
  }

  void RetrieveOnLoop(std::string key, RetrieveDone done) {
    if (!connection_.Ready()) {
      return done(records::Unavailable());
    }
    const std::string record_key = std::string(kRecordKeyPrefix) + key;
    const std::array<std::string_view, 2> get{"GET", record_key};
    connection_.Send(
        get, [this, key = std::move(key), done = std::move(done)](redisReply* reply) mutable {
          if (!connection_.Answered(reply)) {
            return done(records::Unavailable());
          }
          if (reply->type == REDIS_REPLY_NIL) {
            // The key comes from the request; escaping keeps it on one log line.
            logging::Print("UUID {} not found in cache", text::EscapeForLog(key));
            return done(records::NotFound());
          }
          if (reply->type != REDIS_REPLY_STRING) {
            connection_.Trouble("unexpected answer to GET");
            return done(records::Unavailable());
          }
          auto record = records::DecodeRecord(std::string_view(reply->str, reply->len));
          if (!record) {
            logging::Print("UUID {}: {}", text::EscapeForLog(key), record.error().message);
            return done(records::Unavailable());
          }
          done(std::move(*record));
        });
  }

  const std::string lifetime_ms_;
  const std::string limit_;
  std::string script_sha_;      // set by each connection's set-up, on the connection's thread
  RedisConnection connection_;  // last: its thread starts once everything above is in place
};

}  // namespace

Result<std::unique_ptr<records::Store>> OpenRedisStore(const RedisStoreSettings& settings) {
  auto store = std::make_unique<RedisStore>(settings);
  if (auto started = store->Start(); !started) {
    if (started.error().kind == ConnectFailure::Kind::kNoAnswer) {
      // The loop may be stuck in the system's name lookup, which nothing can cut short; the
      // caller ends the process, so the store is left to it rather than waited for.
      (void)store.release();
    }
    return Fail("Cannot use Redis at " + settings.address.Describe() + ": " +
                started.error().message);
  }
  return store;
}

}  // namespace quenlith::redis
