// The Redis store on hiredis's asynchronous API, driven by an Asio loop on one thread of the
// store's own. That thread owns the connection: every hiredis call happens there, so the
// connection needs no lock, and commands posted from all I/O threads leave together in one
// write (pipelined) and their answers come back in order on the same connection.
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/process_logger.h"
#include "metrics/metrics.h"
#include "records/record_codec.h"
#include "redis/redis_store.h"
#include "text/log_escape.h"

namespace quenlith::redis {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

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
constexpr std::string_view kNoAnswer = "no answer in time";
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{2000};

// Lifetimes too long for the clock's arithmetic count as "forever", as in the memory store.
std::string LifetimeMilliseconds(std::int64_t seconds) {
  const auto longest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max());
  if (seconds <= 0 || seconds > longest.count()) {
    return "0";
  }
  return std::to_string(seconds * 1000);
}

bool BytesWaiting(int descriptor) {
  int count = 0;
  return ::ioctl(descriptor, FIONREAD, &count) == 0 && count > 0;
}

std::string ReplyText(const redisReply& reply) { return std::string(reply.str, reply.len); }

bool IsError(const redisReply* reply) {
  return reply != nullptr && reply->type == REDIS_REPLY_ERROR;
}

Error Unavailable() { return Error{std::string(records::kStoreUnavailable)}; }

class RedisStore;

// One hiredis connection and the socket readiness that drives it. Handlers hold it by
// shared_ptr, so it outlives the context that hiredis frees under it.
struct Connection {
  explicit Connection(net::io_context& io, RedisStore& owner) : socket(io), store(&owner) {}

  redisAsyncContext* context = nullptr;  // null once hiredis has freed it
  net::posix::stream_descriptor socket;  // the context's descriptor, never closed by us
  RedisStore* store;
  bool want_read = false;
  bool want_write = false;
  bool read_waiting = false;
  bool write_waiting = false;
  bool flush_posted = false;
  bool ready = false;  // signed in and the script loaded
  bool lost = false;
  // The commands in flight, oldest first: when each must be answered, and its time limit.
  std::deque<std::pair<Clock::time_point, std::chrono::milliseconds>> deadlines;
};

// One command in flight: what to do with its answer (null when the connection went first).
struct Command {
  std::shared_ptr<Connection> connection;
  std::move_only_function<void(redisReply*)> on_reply;
};

class RedisStore final : public records::Store {
 public:
  explicit RedisStore(const RedisStoreSettings& settings)
      : settings_(settings),
        address_text_(settings.address.Describe()),
        lifetime_ms_(LifetimeMilliseconds(settings.memory_timeout_seconds)),
        limit_(std::to_string(settings.max_records)) {
    thread_ = std::jthread([this] { io_.run(); });
  }

  ~RedisStore() override {
    net::post(io_, [this] {
      stopping_ = true;
      deadline_timer_.cancel();
      retry_timer_.cancel();
      if (connection_ && connection_->context != nullptr) {
        redisAsyncFree(connection_->context);
      }
      connection_.reset();
      work_.reset();
    });
    thread_.join();
  }

  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  Result<void> Start() {
    std::future<Result<void>> started = startup_.get_future();
    net::post(io_, [this] { Connect(); });
    if (started.wait_for(settings_.connect_time_limit + kFirstRetry) != std::future_status::ready) {
      return Fail(std::string(kNoAnswer));
    }
    return started.get();
  }

  void SaveRecord(const records::OidcRequest& request, SaveDone done) override {
    if (auto savable = records::CheckSavable(request); !savable) {
      done(std::unexpected(savable.error()));
      return;
    }
    auto save = std::make_unique<PendingSave>(PendingSave{
        .key = std::string(kRecordKeyPrefix) + request.State,
        .state = request.State,
        .value = records::EncodeRecord(request),
        .done = std::move(done),
    });
    net::post(io_, [this, save = std::move(save)]() mutable {
      SaveOnLoop(std::move(save), ScriptForm::kBySha);
    });
  }

  void RetrieveRecord(std::string_view key, RetrieveDone done) override {
    net::post(io_, [this, key = std::string(key), done = std::move(done)]() mutable {
      RetrieveOnLoop(std::move(key), std::move(done));
    });
  }

  bool CompletesInline() const override { return false; }

  // hiredis's hooks; `data` is the Connection.
  static void OnReply(redisAsyncContext* context, void* reply, void* data);
  static void OnConnect(const redisAsyncContext* context, int status);
  static void AddRead(void* data);
  static void DelRead(void* data);
  static void AddWrite(void* data);
  static void DelWrite(void* data);
  static void Cleanup(void* data);

 private:
  // A save on its way: the texts of its command, and whom to tell.
  struct PendingSave {
    std::string key;
    std::string state;
    std::string value;
    SaveDone done;
  };

  enum class ScriptForm { kBySha, kWhole };

  // Everything below runs on the store's thread.

  void Connect() {
    auto connection = std::make_shared<Connection>(io_, *this);
    connection_ = connection;
    const RedisAddress& address = settings_.address;
    redisAsyncContext* context = address.socket_path.empty()
                                     ? redisAsyncConnect(address.host.c_str(), address.port)
                                     : redisAsyncConnectUnix(address.socket_path.c_str());
    if (context == nullptr) {
      return Lost(*connection, "out of memory");
    }
    if (context->err != 0) {
      const std::string reason = context->errstr;
      redisAsyncFree(context);
      return Lost(*connection, reason);
    }
    connection->context = context;
    context->data = connection.get();
    context->ev.data = connection.get();
    context->ev.addRead = &RedisStore::AddRead;
    context->ev.delRead = &RedisStore::DelRead;
    context->ev.addWrite = &RedisStore::AddWrite;
    context->ev.delWrite = &RedisStore::DelWrite;
    context->ev.cleanup = &RedisStore::Cleanup;
    redisAsyncSetConnectCallback(context, &RedisStore::OnConnect);
    boost::system::error_code assign_error;
    connection->socket.assign(context->c.fd, assign_error);
    if (assign_error) {
      Lost(*connection, assign_error.message());
      return Drop(connection);
    }
    // The handshake goes first on the connection; commands are queued behind it in order.
    const std::chrono::milliseconds limit =
        startup_done_ ? settings_.command_time_limit : settings_.connect_time_limit;
    if (address.password) {
      std::vector<std::string_view> auth{"AUTH"};
      if (!address.user.empty()) {
        auth.push_back(address.user);
      }
      auth.push_back(*address.password);
      Send(connection, auth, limit, HandshakeStep(connection));
    }
    if (address.database != 0) {
      const std::string database = std::to_string(address.database);
      const std::array<std::string_view, 2> select{"SELECT", database};
      Send(connection, select, limit, HandshakeStep(connection));
    }
    const std::array<std::string_view, 3> load{"SCRIPT", "LOAD", kSaveScript};
    Send(connection, load, limit, [this, connection](redisReply* reply) {
      if (reply == nullptr || reply->type != REDIS_REPLY_STRING) {
        return HandshakeFailed(connection, reply);
      }
      script_sha_ = ReplyText(*reply);
      connection->ready = true;
      retry_delay_ = kFirstRetry;
      Healthy();
      if (!startup_done_) {
        startup_done_ = true;
        startup_.set_value({});
      }
    });
  }

  std::move_only_function<void(redisReply*)> HandshakeStep(
      const std::shared_ptr<Connection>& connection) {
    return [this, connection](redisReply* reply) {
      if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
        HandshakeFailed(connection, reply);
      }
    };
  }

  void HandshakeFailed(const std::shared_ptr<Connection>& connection, redisReply* reply) {
    if (reply == nullptr) {
      return;  // the connection is gone and has said why
    }
    Lost(*connection, IsError(reply) ? ReplyText(*reply) : "unexpected answer to SCRIPT LOAD");
    // Not from inside hiredis's callback: it must not free the context it is calling from.
    net::post(io_, [this, connection] { Drop(connection); });
  }

  void SaveOnLoop(std::unique_ptr<PendingSave> save, ScriptForm form) {
    if (!Ready()) {
      return save->done(std::unexpected(Unavailable()));
    }
    const bool whole = form == ScriptForm::kWhole;
    // Views into `save`, whose texts stay where they are when the pointer moves on below.
    const std::array<std::string_view, 8> arguments{whole ? "EVAL" : "EVALSHA",
                                                    whole ? kSaveScript : script_sha_,
                                                    "2",
                                                    save->key,
                                                    kIndexKey,
                                                    save->value,
                                                    lifetime_ms_,
                                                    limit_};
    Send(connection_, arguments, settings_.command_time_limit,
         [this, save = std::move(save), form](redisReply* reply) mutable {
           // The server lost its scripts (a restart or SCRIPT FLUSH): send the script itself.
           if (form == ScriptForm::kBySha && IsError(reply) &&
               ReplyText(*reply).starts_with("NOSCRIPT")) {
             return SaveOnLoop(std::move(save), ScriptForm::kWhole);
           }
           FinishSave(reply, std::move(save->state), std::move(save->done));
         });
  }

  void FinishSave(redisReply* reply, std::string state, SaveDone done) {
    if (!Answered(reply)) {
      return done(std::unexpected(Unavailable()));
    }
    if (reply->type != REDIS_REPLY_INTEGER) {
      Trouble("unexpected answer to the save script");
      return done(std::unexpected(Unavailable()));
    }
    if (reply->integer != kSaved) {
      return done(Fail(std::string(records::kCapacityMessage)));
    }
    done(std::move(state));
  }

  void RetrieveOnLoop(std::string key, RetrieveDone done) {
    if (!Ready()) {
      return done(std::unexpected(Unavailable()));
    }
    const std::string record_key = std::string(kRecordKeyPrefix) + key;
    const std::array<std::string_view, 2> get{"GET", record_key};
    Send(connection_, get, settings_.command_time_limit,
         [this, key = std::move(key), done = std::move(done)](redisReply* reply) mutable {
           if (!Answered(reply)) {
             return done(std::unexpected(Unavailable()));
           }
           if (reply->type == REDIS_REPLY_NIL) {
             // The key comes from the request; escaping keeps it on one log line.
             logging::Print("UUID {} not found in cache", text::EscapeForLog(key));
             return done(Fail(std::string(records::kRecordNotFound)));
           }
           if (reply->type != REDIS_REPLY_STRING) {
             Trouble("unexpected answer to GET");
             return done(std::unexpected(Unavailable()));
           }
           auto record = records::DecodeRecord(std::string_view(reply->str, reply->len));
           if (!record) {
             logging::Print("UUID {}: {}", text::EscapeForLog(key), record.error().message);
             return done(std::unexpected(Unavailable()));
           }
           done(std::move(*record));
         });
  }

  // True for an answer that is not a failure; a failure is reported as trouble.
  bool Answered(redisReply* reply) {
    if (reply == nullptr) {
      return false;  // the connection is gone and has said why
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      Trouble(ReplyText(*reply));
      return false;
    }
    Healthy();
    return true;
  }

  bool Ready() const { return connection_ && connection_->ready && !connection_->lost; }

  // hiredis copies the arguments into its output buffer before returning.
  void Send(const std::shared_ptr<Connection>& connection,
            std::span<const std::string_view> arguments, std::chrono::milliseconds limit,
            std::move_only_function<void(redisReply*)> on_reply) {
    if (connection->context == nullptr || connection->lost) {
      return on_reply(nullptr);
    }
    std::vector<const char*> pointers;
    std::vector<std::size_t> sizes;
    pointers.reserve(arguments.size());
    sizes.reserve(arguments.size());
    for (const std::string_view argument : arguments) {
      pointers.push_back(argument.data());
      sizes.push_back(argument.size());
    }
    auto* command = new Command{connection, std::move(on_reply)};
    if (redisAsyncCommandArgv(connection->context, &RedisStore::OnReply, command,
                              static_cast<int>(pointers.size()), pointers.data(),
                              sizes.data()) != REDIS_OK) {
      auto failed = std::unique_ptr<Command>(command);
      return failed->on_reply(nullptr);
    }
    connection->deadlines.emplace_back(Clock::now() + limit, limit);
    WatchDeadlines();
  }

  // One timer for the oldest command in flight: answers come in order, so when it has none by
  // its deadline, nothing behind it will come sooner, and the connection counts as lost.
  void WatchDeadlines() {
    if (deadline_armed_ || !connection_ || connection_->deadlines.empty()) {
      return;
    }
    deadline_armed_ = true;
    deadline_timer_.expires_at(connection_->deadlines.front().first);
    deadline_timer_.async_wait([this](const boost::system::error_code& ec) {
      deadline_armed_ = false;
      if (ec || stopping_ || !connection_ || connection_->deadlines.empty()) {
        return;
      }
      if (const auto [deadline, limit] = connection_->deadlines.front(); deadline <= Clock::now()) {
        Lost(*connection_, "no answer within " + std::to_string(limit.count()) + " ms");
        return Drop(connection_);
      }
      WatchDeadlines();
    });
  }

  // Frees the connection's context; its commands complete as unavailable.
  void Drop(const std::shared_ptr<Connection>& connection) {
    if (connection->context != nullptr) {
      redisAsyncFree(connection->context);
    }
  }

  // The connection failed: report once, and try again later (at start-up: fail the start).
  void Lost(Connection& connection, const std::string& reason) {
    if (connection.lost) {
      return;
    }
    connection.lost = true;
    connection.ready = false;
    if (stopping_) {
      return;
    }
    if (!startup_done_) {
      startup_done_ = true;
      startup_.set_value(Fail(reason));
      return;
    }
    Trouble(reason);
    retry_timer_.expires_after(retry_delay_);
    retry_delay_ = std::min(retry_delay_ * 2, kLongestRetry);
    retry_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && !stopping_) {
        Connect();
      }
    });
  }

  // One line when the store becomes unusable, one when it works again; none in between.
  void Trouble(const std::string& reason) {
    if (healthy_) {
      healthy_ = false;
      logging::Print("Record store unavailable: Redis at {}: {}", address_text_,
                     text::EscapeForLog(reason));
    }
  }

  void Healthy() {
    if (!healthy_) {
      healthy_ = true;
      logging::Print("Record store available again: Redis at {}", address_text_);
    }
  }

  // Asio reports readiness by edges: a wait started while bytes already sit in the socket sees
  // nothing until more arrive. So the next wait is queued before reading, and reading goes on
  // while bytes are left (hiredis reads 16 KiB at a time).
  void WaitReadable(const std::shared_ptr<Connection>& connection) {
    if (connection->read_waiting || !connection->want_read || connection->context == nullptr) {
      return;
    }
    connection->read_waiting = true;
    connection->socket.async_wait(net::posix::stream_descriptor::wait_read,
                                  [this, connection](const boost::system::error_code& ec) {
                                    connection->read_waiting = false;
                                    if (ec) {
                                      return;
                                    }
                                    WaitReadable(connection);
                                    do {
                                      redisAsyncHandleRead(connection->context);
                                    } while (connection->context != nullptr &&
                                             connection->want_read &&
                                             BytesWaiting(connection->context->c.fd));
                                    OnProgress(connection);
                                  });
  }

  // Commands queued by the handlers already waiting on this thread join the same write.
  void ScheduleFlush(const std::shared_ptr<Connection>& connection) {
    if (connection->flush_posted) {
      return;
    }
    connection->flush_posted = true;
    net::post(io_, [this, connection] {
      connection->flush_posted = false;
      Flush(connection);
    });
  }

  // Writes what the socket takes; a wait for more room (or for the connect to finish) is queued
  // first, so that no edge between the write and the wait goes unseen.
  void Flush(const std::shared_ptr<Connection>& connection) {
    if (connection->context == nullptr || !connection->want_write) {
      return;
    }
    if (!connection->write_waiting) {
      connection->write_waiting = true;
      connection->socket.async_wait(net::posix::stream_descriptor::wait_write,
                                    [this, connection](const boost::system::error_code& ec) {
                                      connection->write_waiting = false;
                                      if (!ec) {
                                        Flush(connection);
                                      }
                                    });
    }
    redisAsyncHandleWrite(connection->context);
  }

  // After answers came in: the deadline watch moves on to the next command in flight.
  void OnProgress(const std::shared_ptr<Connection>& connection) {
    if (connection == connection_) {
      WatchDeadlines();
    }
  }

  std::shared_ptr<Connection> Shared(Connection* connection) {
    return connection_.get() == connection ? connection_ : nullptr;
  }

  const RedisStoreSettings settings_;
  const std::string address_text_;
  const std::string lifetime_ms_;
  const std::string limit_;

  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  net::steady_timer deadline_timer_{io_};
  net::steady_timer retry_timer_{io_};
  std::shared_ptr<Connection> connection_;
  std::string script_sha_;
  std::chrono::milliseconds retry_delay_ = kFirstRetry;
  bool deadline_armed_ = false;
  bool healthy_ = true;
  bool stopping_ = false;
  bool startup_done_ = false;
  std::promise<Result<void>> startup_;
  std::jthread thread_;  // last: it starts once everything above is in place
};

void RedisStore::OnReply(redisAsyncContext* context, void* reply, void* data) {
  auto command = std::unique_ptr<Command>(static_cast<Command*>(data));
  Connection& connection = *command->connection;
  if (!connection.deadlines.empty()) {
    connection.deadlines.pop_front();
  }
  if (reply == nullptr && !connection.lost) {
    connection.store->Lost(connection,
                           context->errstr[0] != '\0' ? context->errstr : "connection closed");
  }
  command->on_reply(static_cast<redisReply*>(reply));
}

void RedisStore::OnConnect(const redisAsyncContext* context, int status) {
  auto& connection = *static_cast<Connection*>(context->data);
  if (status != REDIS_OK) {
    connection.store->Lost(connection, context->errstr);
  }
}

void RedisStore::AddRead(void* data) {
  auto& connection = *static_cast<Connection*>(data);
  connection.want_read = true;
  if (auto shared = connection.store->Shared(&connection)) {
    connection.store->WaitReadable(shared);
  }
}

void RedisStore::DelRead(void* data) { static_cast<Connection*>(data)->want_read = false; }

void RedisStore::AddWrite(void* data) {
  auto& connection = *static_cast<Connection*>(data);
  connection.want_write = true;
  if (auto shared = connection.store->Shared(&connection)) {
    connection.store->ScheduleFlush(shared);
  }
}

void RedisStore::DelWrite(void* data) { static_cast<Connection*>(data)->want_write = false; }

void RedisStore::Cleanup(void* data) {
  auto& connection = *static_cast<Connection*>(data);
  const char* error = connection.context->errstr;
  const std::string reason = error[0] != '\0' ? error : "connection closed";
  connection.context = nullptr;
  connection.want_read = false;
  connection.want_write = false;
  // hiredis closes the descriptor itself; waits still pending end with operation_aborted.
  (void)connection.socket.release();
  // A connection that ends with no command in flight is noticed here.
  connection.store->Lost(connection, reason);
}

}  // namespace

Result<std::unique_ptr<records::Store>> OpenRedisStore(const RedisStoreSettings& settings) {
  auto store = std::make_unique<RedisStore>(settings);
  if (auto started = store->Start(); !started) {
    if (started.error().message == kNoAnswer) {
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
