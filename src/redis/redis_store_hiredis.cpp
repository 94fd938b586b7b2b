// The Redis store: records saved by a script that keeps the limit over every instance, and read
// back with GET, on a RedisConnection whose thread runs every step below.
#include <hiredis/hiredis.h>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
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
// the number of live records; a key still held is replaced whatever the count. A conditional
// save writes only while the key is still absent ("absent") or still holds the value its
// change was computed from ("held"), and otherwise answers kConflict without writing.
// KEYS: record key, index. ARGV: encoded record, lifetime in ms (0: forever), limit, and for a
// conditional save its condition and the value expected.
constexpr std::string_view kSaveScript = R"lua(
local clock = redis.call('TIME')
local now = tonumber(clock[1]) * 1000 + math.floor(tonumber(clock[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', '(' .. now)
local held = redis.call('EXISTS', KEYS[1]) == 1
if ARGV[4] == 'absent' and held then
  return 2
end
if ARGV[4] == 'held' and redis.call('GET', KEYS[1]) ~= ARGV[5] then
  return 2
end
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[3]) and not held then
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

// Removes a record and its place in the index in one step. KEYS: record key, index.
constexpr std::string_view kRemoveScript = R"lua(
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], KEYS[1])
return 1
)lua";

constexpr long long kSaved = 1;
constexpr long long kConflict = 2;

// An update whose write keeps meeting another save gives up after this many looks; each conflict
// means some other save succeeded, so only a record written without pause gets near it.
constexpr int kMostUpdateLooks = 100;

constexpr std::string_view kWhenAbsent = "absent";
constexpr std::string_view kWhenHeld = "held";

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
        .value = records::EncodeRecord(request),
        .lifetime_ms = LifetimeOf(request),
        .finish =
            [this, state = request.State, done = std::move(done)](redisReply* reply) mutable {
              FinishSave(reply, std::move(state), std::move(done));
            },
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

  void UpdateRecord(std::string_view key, records::RecordChangeFn change,
                    UpdateDone done) override {
    auto update = std::make_shared<PendingUpdate>(PendingUpdate{
        .key = std::string(key), .change = std::move(change), .done = std::move(done)});
    connection_.Post([this, update = std::move(update)]() mutable { QueueOnLoop(update); });
  }

  void RemoveRecord(std::string_view key, RemoveDone done) override {
    connection_.Post([this, key = std::string(kRecordKeyPrefix) + std::string(key),
                      done = std::move(done)]() mutable {
      if (!connection_.Ready()) return done(records::Unavailable());
      const std::array<std::string_view, 5> eval{"EVAL", kRemoveScript, "2", key, kIndexKey};
      connection_.Send(eval, [this, done = std::move(done)](redisReply* reply) mutable {
        if (!connection_.Answered(reply)) return done(records::Unavailable());
        done({});
      });
    });
  }

  bool CompletesInline() const override { return false; }

 private:
  // A save on its way: the texts of its command, and what to do with the answer.
  struct PendingSave {
    std::string key;
    std::string value;
    std::string lifetime_ms;
    std::string_view condition{};  // kWhenAbsent, kWhenHeld, or empty for none
    std::string expected{};        // kWhenHeld: the value the record must still hold
    std::move_only_function<void(redisReply*)> finish;
  };

  // An update on its way: read the record, change it, write it unless another save came first.
  struct PendingUpdate {
    std::string key;
    records::RecordChangeFn change;
    UpdateDone done;
    int looks = 0;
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
      return save->finish(nullptr);
    }
    const bool whole = form == ScriptForm::kWhole;
    // Views into `save`, whose texts stay where they are when the pointer moves on below.
    const std::array<std::string_view, 10> arguments{whole ? "EVAL" : "EVALSHA",
                                                     whole ? kSaveScript : script_sha_,
                                                     "2",
                                                     save->key,
                                                     kIndexKey,
                                                     save->value,
                                                     save->lifetime_ms,
                                                     limit_,
                                                     save->condition,
                                                     save->expected};
    const std::size_t count = save->condition.empty() ? 8 : 10;
    connection_.Send(std::span(arguments).first(count),
                     [this, save = std::move(save), form](redisReply* reply) mutable {
                       // The server lost its scripts (a restart or SCRIPT FLUSH): send the script
                       // itself.
                       if (form == ScriptForm::kBySha && IsError(reply) &&
                           ReplyText(*reply).starts_with("NOSCRIPT")) {
                         return SaveOnLoop(std::move(save), ScriptForm::kWhole);
                       }
                       save->finish(reply);
                     });
  }

  // How long a save of `request` lives: its own lifetime when it has one, else the store's.
  std::string LifetimeOf(const records::OidcRequest& request) const {
    return request.LifetimeSeconds > 0 ? LifetimeMilliseconds(request.LifetimeSeconds)
                                       : lifetime_ms_;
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

  // Updates of one key from this instance go one after the other: all at once, each would read
  // the same value and all but one would have to look again, round after round.
  void QueueOnLoop(const std::shared_ptr<PendingUpdate>& update) {
    auto [queue, first] = updating_.try_emplace(update->key);
    queue->second.push_back(update);
    if (first) LookOnLoop(update);
  }

  // Completes `update` and starts the next one queued behind it for the same key.
  void CompleteUpdate(const std::shared_ptr<PendingUpdate>& update, records::UpdateResult result) {
    update->done(std::move(result));
    auto queue = updating_.find(update->key);
    if (queue == updating_.end()) return;
    queue->second.pop_front();
    if (queue->second.empty()) {
      updating_.erase(queue);
      return;
    }
    LookOnLoop(queue->second.front());
  }

  // Reads the record as it is now, then writes its change on condition that it still is.
  void LookOnLoop(const std::shared_ptr<PendingUpdate>& update) {
    if (!connection_.Ready() || ++update->looks > kMostUpdateLooks) {
      return CompleteUpdate(update, records::Unavailable());
    }
    const std::string record_key = std::string(kRecordKeyPrefix) + update->key;
    const std::array<std::string_view, 2> get{"GET", record_key};
    connection_.Send(get, [this, update](redisReply* reply) {
      if (!connection_.Answered(reply)) {
        return CompleteUpdate(update, records::Unavailable());
      }
      std::optional<records::OidcRequest> current;
      std::string expected;
      if (reply->type == REDIS_REPLY_STRING) {
        expected = ReplyText(*reply);
        auto record = records::DecodeRecord(expected);
        if (!record) {
          logging::Print("UUID {}: {}", text::EscapeForLog(update->key), record.error().message);
          return CompleteUpdate(update, records::Unavailable());
        }
        current = std::move(*record);
      } else if (reply->type != REDIS_REPLY_NIL) {
        connection_.Trouble("unexpected answer to GET");
        return CompleteUpdate(update, records::Unavailable());
      }
      WriteChangeOnLoop(update, current, std::move(expected));
    });
  }

  void WriteChangeOnLoop(const std::shared_ptr<PendingUpdate>& update,
                         const std::optional<records::OidcRequest>& current, std::string expected) {
    std::optional<records::OidcRequest> changed = update->change(current);
    if (!changed) {
      return CompleteUpdate(update,
                            current ? records::Updated::kLeftAsIs : records::Updated::kNoneHeld);
    }
    if (auto updatable = records::CheckUpdatable(update->key, *changed); !updatable) {
      return CompleteUpdate(update, std::unexpected(std::move(updatable.error())));
    }
    auto save = std::make_unique<PendingSave>(PendingSave{
        .key = std::string(kRecordKeyPrefix) + update->key,
        .value = records::EncodeRecord(*changed),
        .lifetime_ms = LifetimeOf(*changed),
        .condition = current ? kWhenHeld : kWhenAbsent,
        .expected = std::move(expected),
        .finish = [this, update](redisReply* reply) { FinishUpdate(update, reply); },
    });
    SaveOnLoop(std::move(save), ScriptForm::kBySha);
  }

  void FinishUpdate(const std::shared_ptr<PendingUpdate>& update, redisReply* reply) {
    if (!connection_.Answered(reply)) {
      return CompleteUpdate(update, records::Unavailable());
    }
    if (reply->type != REDIS_REPLY_INTEGER) {
      connection_.Trouble("unexpected answer to the save script");
      return CompleteUpdate(update, records::Unavailable());
    }
    if (reply->integer == kConflict) {
      return LookOnLoop(update);  // another save came first: change what it left
    }
    if (reply->integer != kSaved) {
      return CompleteUpdate(update, records::Full());
    }
    CompleteUpdate(update, records::Updated::kStored);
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
            records::LogRecordNotFound(key);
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
  std::string script_sha_;  // set by each connection's set-up, on the connection's thread
  // On the connection's thread: the updates of each key in flight or waiting, the first in
  // flight.
  std::unordered_map<std::string, std::deque<std::shared_ptr<PendingUpdate>>> updating_;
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
    // The reason may hold what a sentinel or the server said.
    return Fail("Cannot use Redis at " + settings.address.Describe() + ": " +
                text::EscapeForLog(started.error().message));
  }
  return store;
}

}  // namespace quenlith::redis
