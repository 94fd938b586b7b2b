#include "server/session.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "http/request_context.h"
#include "http/status.h"
#include "server/request_stages.h"
#include "server/request_target.h"
#include "server/wire.h"
#include "text/system_reason.h"

namespace quenlith::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::uint64_t kBodyLimit = 1 << 20;
// The most bytes read at once while waiting for the first byte of a request (as many as the
// buffer has room for: 512 while it is new, more once a larger head has grown it, never more
// than this), and the bytes read at once while dropping what a client sends before a close.
constexpr std::size_t kReadChunk = 4096;
// How long the rest of a refused request is read and dropped after its answer, so that closing
// with unread bytes does not reset the connection before the client has read the answer.
constexpr auto kLingerLimit = std::chrono::seconds(2);

// The value of a connection's idle time while it is busy.
constexpr std::chrono::steady_clock::rep kBusy =
    std::numeric_limits<std::chrono::steady_clock::rep>::min();

// System error texts in the lower-case form the log's readers know ("broken pipe").
std::string ErrorText(const beast::error_code& ec) { return text::SystemReason(ec.message()); }

net::ip::address Unmapped(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const net::ip::address address = Unmapped(endpoint.address());
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

// Everything of a connection runs on the one thread of its io_context.
class Connection final : public Session, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket&& socket, const SessionShared& shared, SessionRegistry& registry)
      : stream_(std::move(socket)),
        shared_(shared),
        registry_(registry),
        timer_(stream_.get_executor()) {
    // The peer of a connection never changes: look it up once, not per request.
    beast::error_code peer_error;
    const tcp::endpoint peer = stream_.remote_endpoint(peer_error);
    if (!peer_error) {
      peer_address_ = Unmapped(peer.address()).to_string();
    }
    shared_.counts->ConnectionOpened();
  }

  ~Connection() override {
    shared_.counts->ConnectionClosed();
    registry_.Unregister(this);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() override {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->SetDeadline(self->shared_.limits.request);
      self->DoRead();
    });
  }

  void CloseIfIdle() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->DoClose();
    });
  }

  std::optional<std::chrono::steady_clock::time_point> IdleSince() const override {
    const auto since = idle_since_.load(std::memory_order_relaxed);
    if (since == kBusy) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
  }

 private:
  bool shutting_down() const { return shared_.shutting_down.load(std::memory_order_acquire); }

  // Waits for the first byte of a request when none is buffered, then reads its head. The limit
  // running meanwhile was set by Start (the request limit) or by OnWrite (the idle limit).
  void DoRead() {
    if (shutting_down() && buffer_.size() == 0) {
      return DoClose();
    }
    if (buffer_.size() != 0) {
      return ReadHead();
    }
    SetIdle(true);
    // Sized as the head reader sizes its reads (512 bytes to start with), so an idle
    // connection holds no larger buffer than one that was read by it.
    stream_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, kReadChunk)),
        beast::bind_front_handler(&Connection::OnFirstBytes, shared_from_this()));
  }

  void OnFirstBytes(beast::error_code ec, std::size_t bytes) {
    SetIdle(false);
    if (ec) {
      return DoClose();
    }
    buffer_.commit(bytes);
    if (!first_request_) {
      SetDeadline(shared_.limits.request);
    }
    ReadHead();
  }

  void ReadHead() {
    first_request_ = false;
    SetIdle(false);
    parser_.emplace();
    parser_->header_limit(kRequestHeadLimit);
    parser_->body_limit(kBodyLimit);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Connection::OnHead, shared_from_this()));
  }

  void OnHead(beast::error_code ec, std::size_t /*bytes*/) {
    if (ec) {
      return OnReadFailure(ec);
    }
    if (const auto refusal = FramingRefusal(parser_->get())) {
      return WriteServerAnswer(*refusal);
    }
    if (parser_->is_done()) {
      return OnRequest();
    }
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Connection::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, std::size_t /*bytes*/) {
    if (ec) {
      return OnReadFailure(ec);
    }
    OnRequest();
  }

  void OnReadFailure(const beast::error_code& ec) {
    if (const auto answer = ReadFailureAnswer(ec)) {
      return WriteServerAnswer(*answer);
    }
    DoClose();
  }

  void OnRequest() {
    // The handler's time is not the client's: a slow token exchange has its own limit.
    deadline_.reset();
    HandleRequest(parser_->release());
  }

  // Closes the connection once `limit` has passed, unless a new deadline is set first or a
  // handler starts. A wait already pending that ends no later than the new deadline is kept:
  // it ends early and waits the rest (OnTimer), so a request does not re-arm the timer twice.
  void SetDeadline(std::chrono::milliseconds limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    if (waiting_ && timer_.expiry() <= *deadline_) {
      return;
    }
    WaitUntilDeadline();
  }

  void WaitUntilDeadline() {
    waiting_ = true;
    timer_.expires_at(*deadline_);  // a later wait still pending ends as cancelled
    timer_.async_wait(
        [self = shared_from_this()](const beast::error_code& ec) { self->OnTimer(ec); });
  }

  void OnTimer(const beast::error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    // Cancelled, or a wait that completed just before the timer was set again.
    if (ec || timer_.expiry() > now) {
      return;
    }
    waiting_ = false;
    if (!deadline_) {
      return;  // a handler runs; the next deadline starts a new wait
    }
    if (*deadline_ <= now) {
      return DoClose();
    }
    WaitUntilDeadline();
  }

  void HandleRequest(const bhttp::request<bhttp::string_body>& message) {
    auto target = ParseRequestTarget(message.target());
    if (!target) {
      return WriteServerAnswer(kBadRequestAnswer);
    }
    http::Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = std::move(target->path);
    request.raw_query = std::move(target->raw_query);
    request.version = static_cast<int>(message.version());
    request.headers.reserve(std::distance(message.begin(), message.end()));
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.peer_address = peer_address_;
    version_ = message.version();
    keep_alive_ = message.keep_alive();

    context_.emplace(std::move(request));
    const http::Router& router = shared_.router;
    const http::Handler* handler =
        router.Find(context_->request().method, context_->request().path);
    if (handler == nullptr) {
      if (auto redirect = router.TrailingSlashTarget(context_->request())) {
        // Answered by the router itself: no stage runs, so no request line.
        log_request_ = false;
        context_->Redirect(http::status::kMovedPermanently, *redirect);
        return WriteResponse();
      }
    }
    log_request_ = true;
    started_ = std::chrono::steady_clock::now();
    context_->SetResumer([self = shared_from_this()] {
      net::post(self->stream_.get_executor(), [self] { self->OnHandlerDone(); });
    });
    RunRecovered(*context_, handler);
    if (!context_->deferred()) {
      OnHandlerDone();
    }
  }

  void OnHandlerDone() {
    latency_ = std::chrono::steady_clock::now() - started_;
    context_->SetResumer(nullptr);
    WriteResponse();
  }

  void WriteResponse() {
    http::Response& answer = context_->response();
    // Counted before the answer leaves, so a client that has it finds it counted.
    if (log_request_) {
      shared_.counts->RequestDone(context_->request().path, answer.status, latency_);
    }
    keep_open_ = keep_alive_ && !shutting_down();
    head_.clear();
    AppendResponseHead(head_, version_, answer, keep_open_, CurrentHttpDate());
    body_.clear();
    if (answer.send_body) {
      body_.swap(answer.body);
    }
    // Head and body leave in one gathered write; both buffers are members that outlive it.
    const std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body_)};
    net::async_write(stream_, buffers,
                     beast::bind_front_handler(&Connection::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t /*bytes*/) {
    if (log_request_) {
      std::vector<std::string> errors;
      if (ec) {
        errors.push_back(WriteErrorText(ec));
      }
      LogRequest(*shared_.request_log, *context_, latency_, errors);
    }
    const bool keep_open = !ec && keep_open_;
    context_.reset();
    if (!keep_open) {
      return DoClose();
    }
    SetDeadline(buffer_.size() == 0 ? shared_.limits.keep_alive_idle : shared_.limits.request);
    DoRead();
  }

  std::string WriteErrorText(const beast::error_code& ec) {
    beast::error_code ignored;
    const tcp::endpoint local = stream_.local_endpoint(ignored);
    const tcp::endpoint remote = stream_.remote_endpoint(ignored);
    return "cannot write the answer to " + EndpointText(remote) + " from " + EndpointText(local) +
           ": " + ErrorText(ec);
  }

  // Answers a request the server refuses itself, then closes the connection.
  void WriteServerAnswer(std::string_view answer) {
    net::async_write(stream_, net::buffer(answer.data(), answer.size()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) {
                         return self->DoClose();
                       }
                       self->Linger();
                     });
  }

  // Ends sending, then reads and drops what the client still sends until it closes its side or
  // kLingerLimit passes: closing with unread bytes would reset the connection and could take
  // the answer with it.
  void Linger() {
    beast::error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_send, ignored);
    SetIdle(true);
    buffer_.clear();
    SetDeadline(kLingerLimit);
    DrainUntilClose();
  }

  void DrainUntilClose() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                return self->DoClose();
                              }
                              self->DrainUntilClose();
                            });
  }

  // The acceptor reads the time from its own thread when it must free descriptors.
  void SetIdle(bool idle) {
    if (idle == idle_) return;
    idle_ = idle;
    idle_since_.store(idle ? std::chrono::steady_clock::now().time_since_epoch().count() : kBusy,
                      std::memory_order_relaxed);
  }

  void DoClose() {
    beast::error_code ignored;
    deadline_.reset();  // a wait that has already ended must not start another
    timer_.cancel();
    stream_.shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close(ignored);
  }

  Socket stream_;
  const SessionShared& shared_;
  SessionRegistry& registry_;
  std::string peer_address_;  // empty when unknown
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<http::RequestContext> context_;
  std::string head_;  // the answer's status line and fields; its capacity is kept
  std::string body_;
  bool keep_open_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::nanoseconds latency_{0};
  unsigned version_ = kHttp11;
  bool keep_alive_ = false;
  bool log_request_ = false;
  bool idle_ = false;
  std::atomic<std::chrono::steady_clock::rep> idle_since_{kBusy};  // follows idle_
  bool first_request_ = true;  // the request limit already runs from the acceptance
  SteadyTimer timer_;          // ends no later than the deadline while `waiting_`
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // none while a handler runs
  bool waiting_ = false;
};

}  // namespace

std::shared_ptr<Session> MakeSession(Socket&& socket, const SessionShared& shared,
                                     SessionRegistry& registry) {
  return std::make_shared<Connection>(std::move(socket), shared, registry);
}

}  // namespace quenlith::server
