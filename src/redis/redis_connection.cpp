// Setting a connection up and keeping it up: the handshake, each command's time limit, and the
// pauses before connecting again. Socket readiness is in redis_connection_io.cpp.
#include "redis/redis_connection.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <utility>

#include "redis/redis_link.h"

namespace quenlith::redis {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoAnswer = "no answer in time";
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{2000};
// The whole exchange with a sentinel, or with the would-be primary it names: connecting, signing
// in, the command and its answer, however the peer paces it.
constexpr std::chrono::milliseconds kDiscoveryTimeLimit{1000};
// The connection's own deadline normally ends the start; the start's wait only catches a thread
// that cannot report at all, so it leaves a busy machine room to run that deadline first.
constexpr std::chrono::milliseconds kStartSlack{1000};

std::string ReplyText(const redisReply& reply) { return std::string(reply.str, reply.len); }

}  // namespace

RedisConnection::RedisConnection(ConnectionSettings settings, SetUpStep set_up)
    : settings_(std::move(settings)),
      set_up_(std::move(set_up)),
      outage_log_(settings_.address.Describe()),
      current_(settings_.address),
      retry_delay_(kFirstRetry) {
  if (settings_.address.ViaSentinels()) {
    discovery_.emplace(settings_.address, kDiscoveryTimeLimit);
    watch_ = std::make_unique<SentinelWatch>(settings_.address, kDiscoveryTimeLimit,
                                             [this](const SentinelAddress& primary) {
                                               Post([this, primary] { PrimaryMoved(primary); });
                                             });
  }
  thread_ = std::jthread([this] { io_.run(); });
}

RedisConnection::~RedisConnection() { Stop(); }  // NOLINT(bugprone-exception-escape)

void RedisConnection::Stop() {
  if (discovery_) {
    discovery_->Stop();  // a search in progress ends now; its finding is ignored
  }
  if (watch_) {
    watch_->Stop();
  }
  if (!thread_.joinable()) {
    return;
  }
  net::post(io_, [this] {
    stopping_ = true;
    deadline_timer_.cancel();
    retry_timer_.cancel();
    if (link_ && link_->context != nullptr) {
      redisAsyncFree(link_->context);
    }
    link_.reset();
    work_.reset();
  });
  thread_.join();
  if (discovery_thread_.joinable()) {
    discovery_thread_.join();
  }
}

std::expected<void, ConnectFailure> RedisConnection::Start() {
  auto started = startup_.get_future();
  net::post(io_, [this] { Connect(); });
  if (started.wait_for(settings_.connect_time_limit + kStartSlack) != std::future_status::ready) {
    return std::unexpected(
        ConnectFailure{.kind = ConnectFailure::Kind::kNoAnswer, .message = std::string(kNoAnswer)});
  }
  return started.get();
}

void RedisConnection::Post(std::move_only_function<void()> task) {
  net::post(io_, std::move(task));
}

bool RedisConnection::Ready() const { return link_ && link_->ready && !link_->lost; }

void RedisConnection::Send(std::span<const std::string_view> arguments, ReplyHandler on_reply) {
  Send(link_, arguments, settings_.command_time_limit, std::move(on_reply));
}

bool RedisConnection::Answered(redisReply* reply) {
  if (reply == nullptr) {
    return false;  // the connection is gone and has said why
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    const std::string text = ReplyText(*reply);
    if (discovery_ && text.starts_with("READONLY") && link_ && !link_->lost) {
      // The server became a replica: the primary is elsewhere now.
      Lost(*link_, text);
      net::post(io_, [this, link = link_] { Drop(link); });
      return false;
    }
    Trouble(text);
    return false;
  }
  outage_log_.Healthy();
  return true;
}

void RedisConnection::PrimaryMoved(const SentinelAddress& primary) {
  if (!discovery_ || stopping_) {
    return;
  }
  if (retry_pending_) {
    // Already in an outage: the new primary is there now, so no need to wait out the pause.
    retry_pending_ = false;
    retry_delay_ = kFirstRetry;
    retry_timer_.cancel();
    return Connect();
  }
  if (!link_ || link_->lost || (primary.host == current_.host && primary.port == current_.port)) {
    return;
  }
  Lost(*link_, "the sentinels name a new primary, " + primary.Describe());
  Drop(link_);
}

// Via sentinels, they are asked on a thread of their own, which blocks; the connection's thread
// goes on answering meanwhile (with no connection, requests fail at once).
void RedisConnection::Connect() {
  if (!discovery_) {
    return ConnectTo(settings_.address);
  }
  link_ = std::make_shared<Link>(io_, *this);
  link_->lost = true;  // nothing to send on until the primary is found
  if (discovery_thread_.joinable()) {
    discovery_thread_.join();  // it has posted its finding already
  }
  discovery_thread_ = std::jthread([this] {
    auto found = discovery_->FindPrimary();
    net::post(io_, [this, found = std::move(found)] {
      if (stopping_) {
        return;
      }
      if (!found) {
        auto failed = std::make_shared<Link>(io_, *this);
        link_ = failed;
        return Lost(*failed, found.error().message);
      }
      current_ = *found;
      ConnectTo(current_);
    });
  });
}

void RedisConnection::ConnectTo(const RedisAddress& address) {
  auto link = std::make_shared<Link>(io_, *this);
  link_ = link;
  redisAsyncContext* context = address.socket_path.empty()
                                   ? redisAsyncConnect(address.host.c_str(), address.port)
                                   : redisAsyncConnectUnix(address.socket_path.c_str());
  if (context == nullptr) {
    return Lost(*link, "out of memory");
  }
  if (context->err != 0) {
    const std::string reason = context->errstr;
    redisAsyncFree(context);
    return Lost(*link, reason);
  }
  link->context = context;
  Attach(link);
  boost::system::error_code assign_error;
  link->socket.assign(context->c.fd, assign_error);
  if (assign_error) {
    Lost(*link, assign_error.message());
    return Drop(link);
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
    Send(link, auth, limit, HandshakeStep(link));
  }
  if (address.database != 0) {
    const std::string database = std::to_string(address.database);
    const std::array<std::string_view, 2> select{"SELECT", database};
    Send(link, select, limit, HandshakeStep(link));
  }
  const std::vector<std::string_view> set_up(set_up_.command.begin(), set_up_.command.end());
  Send(link, set_up, limit, [this, link](redisReply* reply) {
    if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
      return HandshakeFailed(link, reply);
    }
    if (auto checked = set_up_.check(*reply); !checked) {
      return HandshakeFailed(link, checked.error().message);
    }
    link->ready = true;
    retry_delay_ = kFirstRetry;
    if (discovery_) {
      outage_log_.SetAddress(current_.Describe());
    }
    outage_log_.Healthy();
    if (!startup_done_) {
      Finish({});
    }
  });
}

// Hands the context's events to this connection's hooks.
void RedisConnection::Attach(const std::shared_ptr<Link>& link) {
  redisAsyncContext* context = link->context;
  context->data = link.get();
  context->ev.data = link.get();
  context->ev.addRead = &RedisConnection::AddRead;
  context->ev.delRead = &RedisConnection::DelRead;
  context->ev.addWrite = &RedisConnection::AddWrite;
  context->ev.delWrite = &RedisConnection::DelWrite;
  context->ev.cleanup = &RedisConnection::Cleanup;
  redisAsyncSetConnectCallback(context, &RedisConnection::OnConnect);
}

ReplyHandler RedisConnection::HandshakeStep(const std::shared_ptr<Link>& link) {
  return [this, link](redisReply* reply) {
    if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
      HandshakeFailed(link, reply);
    }
  };
}

void RedisConnection::HandshakeFailed(const std::shared_ptr<Link>& link, redisReply* reply) {
  if (reply == nullptr) {
    return;  // the connection is gone and has said why
  }
  HandshakeFailed(link, ReplyText(*reply));
}

void RedisConnection::HandshakeFailed(const std::shared_ptr<Link>& link,
                                      const std::string& reason) {
  Lost(*link, reason);
  // Not from inside hiredis's callback: it must not free the context it is calling from.
  net::post(io_, [this, link] { Drop(link); });
}

// hiredis copies the arguments into its output buffer before returning.
void RedisConnection::Send(const std::shared_ptr<Link>& link,
                           std::span<const std::string_view> arguments,
                           std::chrono::milliseconds limit, ReplyHandler on_reply) {
  if (!link || link->context == nullptr || link->lost) {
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
  auto* command = new Command{link, std::move(on_reply)};
  if (redisAsyncCommandArgv(link->context, &RedisConnection::OnReply, command,
                            static_cast<int>(pointers.size()), pointers.data(),
                            sizes.data()) != REDIS_OK) {
    auto failed = std::unique_ptr<Command>(command);
    return failed->on_reply(nullptr);
  }
  link->deadlines.emplace_back(Clock::now() + limit, limit);
  WatchDeadlines();
}

// One timer for the oldest command in flight: answers come in order, so when it has none by its
// deadline, nothing behind it will come sooner, and the connection counts as lost.
void RedisConnection::WatchDeadlines() {
  if (!link_ || link_->deadlines.empty()) {
    return;
  }
  const Clock::time_point due = link_->deadlines.front().first;
  if (deadline_armed_ && deadline_due_ <= due) {
    return;
  }
  deadline_armed_ = true;
  deadline_due_ = due;
  const std::uint64_t generation = ++deadline_generation_;
  deadline_timer_.expires_at(due);
  deadline_timer_.async_wait([this, generation](const boost::system::error_code& ec) {
    if (generation != deadline_generation_) {
      return;  // armed again for an earlier deadline since
    }
    deadline_armed_ = false;
    if (ec || stopping_ || !link_ || link_->deadlines.empty()) {
      return;
    }
    if (const auto [deadline, limit] = link_->deadlines.front(); deadline <= Clock::now()) {
      Lost(*link_, "no answer within " + std::to_string(limit.count()) + " ms");
      return Drop(link_);
    }
    WatchDeadlines();
  });
}

// Frees the connection's context; its commands complete with null.
void RedisConnection::Drop(const std::shared_ptr<Link>& link) {
  if (link->context != nullptr) {
    redisAsyncFree(link->context);
  }
}

// The connection failed: report once, and try again later (at start-up: fail the start).
void RedisConnection::Lost(Link& link, const std::string& reason) {
  if (link.lost) {
    return;
  }
  link.lost = true;
  link.ready = false;
  if (stopping_) {
    return;
  }
  if (!startup_done_) {
    return Finish(
        std::unexpected(ConnectFailure{.kind = ConnectFailure::Kind::kFailed, .message = reason}));
  }
  Trouble(reason);
  retry_timer_.expires_after(retry_delay_);
  retry_delay_ = std::min(retry_delay_ * 2, kLongestRetry);
  retry_pending_ = true;
  retry_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !stopping_ && retry_pending_) {  // not when a failover cut the pause short
      retry_pending_ = false;
      Connect();
    }
  });
}

void RedisConnection::Finish(std::expected<void, ConnectFailure> outcome) {
  startup_done_ = true;
  startup_.set_value(std::move(outcome));
}

}  // namespace quenlith::redis
