#include "server/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <ctime>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/request_context.h"
#include "http/status.h"
#include "metrics/metrics.h"
#include "platform/listener.h"
#include "server/listen_address.h"
#include "server/request_stages.h"
#include "server/request_target.h"
#include "text/ascii.h"
#include "text/system_reason.h"

namespace quenlith::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
// One io_context per I/O thread: a connection lives on one thread for its whole life, so its
// handlers never run at the same time and need no strand, and the threads share no run queue.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using SteadyTimer =
    net::basic_waitable_timer<std::chrono::steady_clock,
                              net::wait_traits<std::chrono::steady_clock>, Executor>;

namespace {

// A request head (request line and fields) of at most 16 KiB keeps what one request can make the
// service store and log small.
constexpr std::size_t kHeaderLimit = 16 << 10;
constexpr std::uint64_t kBodyLimit = 1 << 20;
constexpr unsigned kMinIoThreads = 2;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(10);
constexpr unsigned kHttp11 = 11;
constexpr std::size_t kLengthDigits = 20;  // any std::size_t in decimal
// Bytes read at once while waiting for the first byte of a request, or discarded before a close.
constexpr std::size_t kReadChunk = 4096;
// How long the rest of a refused request is read and dropped after its answer, so that closing
// with unread bytes does not reset the connection before the client has read the answer.
constexpr auto kLingerLimit = std::chrono::seconds(2);

// The server's own answers to requests that never reach the router.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n501 Not Implemented";
constexpr std::string_view kBodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n413 Request Entity Too Large";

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

// "Wed, 16 Dec 2026 02:03:04 GMT", made once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  }
  return text;
}

// The status line and fields of an answer, laid out as Beast's serializer lays out a response
// with these fields set in this order: status line, Content-Type, Location, Date, Connection
// (only where the version's default differs), Content-Length. Written by hand because the
// generic serializer costs a field allocation each and a buffer walk per answer.
void AppendResponseHead(std::string& out, unsigned version, const http::Response& answer,
                        bool keep_alive) {
  const auto code = static_cast<unsigned>(answer.status);
  // "HTTP/X.Y ### ": one digit each for the version, three for the status.
  out += "HTTP/";
  out.push_back(static_cast<char>('0' + version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
  out.push_back(' ');
  out.push_back(static_cast<char>('0' + code / 100));
  out.push_back(static_cast<char>('0' + (code / 10) % 10));
  out.push_back(static_cast<char>('0' + code % 10));
  out.push_back(' ');
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (!answer.content_type.empty()) {
    out += "Content-Type: ";
    out += answer.content_type;
    out += "\r\n";
  }
  if (!answer.location.empty()) {
    out += "Location: ";
    out += answer.location;
    out += "\r\n";
  }
  out += "Date: ";
  out += HttpDate();
  out += "\r\n";
  if (version < kHttp11 && keep_alive) {
    out += "Connection: keep-alive\r\n";
  } else if (version >= kHttp11 && !keep_alive) {
    out += "Connection: close\r\n";
  }
  out += "Content-Length: ";
  std::array<char, kLengthDigits> digits{};
  const auto [end, error] =
      std::to_chars(digits.data(), digits.data() + digits.size(), answer.body.size());
  out.append(digits.data(), end);
  out += "\r\n\r\n";
}

// The server's own answer to a request head whose framing it does not take (RFC 9112 sections
// 3.2 and 6.1), or nothing when the head is sound. A transfer coding other than "chunked" alone
// would leave the end of the body to guesswork, and a request smuggled in a body would be read
// as the next one.
std::optional<std::string_view> FramingRefusal(
    const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& head = parser.get();
  const auto [first_coding, end_coding] = head.equal_range(bhttp::field::transfer_encoding);
  if (first_coding != end_coding &&
      (std::next(first_coding) != end_coding ||
       !text::EqualsIgnoringAsciiCase(text::TrimSpacesAndTabs(first_coding->value()), "chunked"))) {
    return kNotImplemented;
  }
  const auto hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= kHttp11)) {
    return kBadRequest;
  }
  return std::nullopt;
}

}  // namespace

class Session;

class HttpServer::Impl {
 public:
  Impl(std::string listen_address, http::Router router, logging::LineSink* request_log,
       ConnectionLimits limits)
      : address_(std::move(listen_address)),
        router_(std::move(router)),
        request_log_(request_log),
        limits_(limits) {}

  ~Impl() {
    StopContexts();
    JoinThreads();
  }

  Result<BoundEndpoint> Listen();
  void Serve();
  Result<void> Shutdown(std::chrono::milliseconds limit);

  const http::Router& router() const { return router_; }
  logging::LineSink& request_log() { return *request_log_; }
  const ConnectionLimits& limits() const { return limits_; }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  void Unregister(Session* session);

 private:
  Result<BoundEndpoint> Bind();
  void DoAccept();
  void OnAccept(const beast::error_code& ec, Socket socket);
  void StopContexts() {
    for (auto& context : contexts_) {
      context->stop();
    }
  }
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts() {
    const unsigned count = std::max(kMinIoThreads, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (unsigned i = 0; i < count; ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));
    }
    return contexts;
  }
  void JoinThreads() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

  std::string address_;
  http::Router router_;
  logging::LineSink* request_log_;
  ConnectionLimits limits_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  bool bound_ = false;      // Listen succeeded
  bool listening_ = false;  // Serve runs the I/O threads
  bool closed_ = false;
  std::atomic<bool> shutting_down_{false};
  std::vector<std::thread> threads_;

  // Declared last so that handlers still queued (and the sessions they hold) go first, while
  // the registry above is alive. The acceptor lives on the first context; each accepted
  // connection goes to the next context in turn.
  std::vector<std::unique_ptr<net::io_context>> contexts_ = MakeContexts();
  std::size_t next_context_ = 0;  // the acceptor's thread only
  std::vector<net::executor_work_guard<Executor>> work_;
  net::basic_socket_acceptor<tcp, Executor> acceptor_{contexts_.front()->get_executor()};
  SteadyTimer accept_retry_{contexts_.front()->get_executor()};
};

// One connection: read a request, run the chain, write the answer, and again while it stays
// open. Everything of a session runs on the one thread of its io_context.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket&& socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server), timer_(stream_.get_executor()) {
    // The peer of a connection never changes: look it up once, not per request.
    beast::error_code peer_error;
    const tcp::endpoint peer = stream_.remote_endpoint(peer_error);
    if (!peer_error) {
      peer_address_ = Unmapped(peer.address()).to_string();
    }
    if (auto* counts = metrics::Active()) counts->ConnectionOpened();
  }

  ~Session() {
    if (auto* counts = metrics::Active()) counts->ConnectionClosed();
    server_.Unregister(this);
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->SetDeadline(self->server_.limits().request);
      self->DoRead();
    });
  }

  void CloseIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->DoClose();
    });
  }

 private:
  // Waits for the first byte of a request when none is buffered, then reads its head. The limit
  // running meanwhile was set by Start (the request limit) or by OnWrite (the idle limit).
  void DoRead() {
    if (server_.shutting_down() && buffer_.size() == 0) {
      return DoClose();
    }
    if (buffer_.size() != 0) {
      return ReadHead();
    }
    idle_ = true;
    // Sized as the head reader sizes its reads (512 bytes to start with), so an idle
    // connection holds no larger buffer than one that was read by it.
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadChunk)),
                            beast::bind_front_handler(&Session::OnFirstBytes, shared_from_this()));
  }

  void OnFirstBytes(beast::error_code ec, std::size_t bytes) {
    idle_ = false;
    if (ec) {
      return DoClose();
    }
    buffer_.commit(bytes);
    if (!first_request_) {
      SetDeadline(server_.limits().request);
    }
    ReadHead();
  }

  void ReadHead() {
    first_request_ = false;
    idle_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::OnHead, shared_from_this()));
  }

  void OnHead(beast::error_code ec, std::size_t /*bytes*/) {
    if (ec) {
      return OnReadFailure(ec);
    }
    if (const auto refusal = FramingRefusal(*parser_)) {
      return WriteServerAnswer(*refusal);
    }
    if (parser_->is_done()) {
      return OnRequest();
    }
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, std::size_t /*bytes*/) {
    if (ec) {
      return OnReadFailure(ec);
    }
    OnRequest();
  }

  void OnReadFailure(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      return WriteServerAnswer(kHeaderTooLarge);
    }
    if (ec == bhttp::error::body_limit) {
      return WriteServerAnswer(kBodyTooLarge);
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
      return WriteServerAnswer(kBadRequest);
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

  void HandleRequest(bhttp::request<bhttp::string_body> message) {
    auto target = ParseRequestTarget(message.target());
    if (!target) {
      return WriteServerAnswer(kBadRequest);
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
    const http::Router& router = server_.router();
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
    if (auto* counts = metrics::Active(); counts != nullptr && log_request_) {
      counts->RequestDone(context_->request().path, answer.status, latency_);
    }
    keep_open_ = keep_alive_ && !server_.shutting_down();
    head_.clear();
    AppendResponseHead(head_, version_, answer, keep_open_);
    body_.clear();
    if (answer.send_body) {
      body_.swap(answer.body);
    }
    // Head and body leave in one gathered write; both buffers are members that outlive it.
    const std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body_)};
    net::async_write(stream_, buffers,
                     beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t /*bytes*/) {
    if (log_request_) {
      std::vector<std::string> errors;
      if (ec) {
        errors.push_back(WriteErrorText(ec));
      }
      LogRequest(server_.request_log(), *context_, latency_, errors);
    }
    const bool keep_open = !ec && keep_open_;
    context_.reset();
    if (!keep_open) {
      return DoClose();
    }
    SetDeadline(buffer_.size() == 0 ? server_.limits().keep_alive_idle : server_.limits().request);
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
    idle_ = true;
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

  void DoClose() {
    beast::error_code ignored;
    deadline_.reset();  // a wait that has already ended must not start another
    timer_.cancel();
    stream_.shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close(ignored);
  }

  Socket stream_;
  HttpServer::Impl& server_;
  std::string peer_address_;  // empty when unknown
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<http::RequestContext> context_;
  std::string head_;  // the answer's status line and fields; its capacity is kept
  std::string body_;
  bool keep_open_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::nanoseconds latency_{0};
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool log_request_ = false;
  bool idle_ = false;
  bool first_request_ = true;  // the request limit already runs from the acceptance
  SteadyTimer timer_;          // ends no later than the deadline while `waiting_`
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // none while a handler runs
  bool waiting_ = false;

  friend class HttpServer::Impl;
};

void HttpServer::Impl::Unregister(Session* session) {
  const std::lock_guard lock(mutex_);
  sessions_.erase(session);
  if (sessions_.empty()) {
    changed_.notify_all();
  }
}

Result<BoundEndpoint> HttpServer::Impl::Bind() {
  auto port = ParseListenPort(address_);
  if (!port) {
    return std::unexpected(port.error());
  }
  beast::error_code ec;
  // One dual-stack socket serves IPv4 and IPv6; hosts without IPv6 get IPv4 alone.
  tcp::endpoint endpoint(net::ip::address_v6::any(), *port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor_.set_option(net::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(net::ip::address_v4::any(), *port);
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) {
    return Fail(ListenFailure(*port, ec));
  }
  if (platform::ListenerReusesAddress()) {
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  beast::error_code ignored;
  acceptor_.bind(endpoint, ec);
  if (!ec) {
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    acceptor_.close(ignored);
    return Fail(ListenFailure(*port, ec));
  }
  return BoundEndpoint{.port = acceptor_.local_endpoint(ec).port()};
}

Result<BoundEndpoint> HttpServer::Impl::Listen() {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      return BoundEndpoint{};
    }
  }
  auto bound = Bind();
  if (bound) {
    const std::lock_guard lock(mutex_);
    bound_ = true;
  }
  return bound;
}

void HttpServer::Impl::Serve() {
  std::unique_lock lock(mutex_);
  if (!bound_) {
    return;
  }
  if (closed_) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  listening_ = true;
  for (auto& context : contexts_) {
    work_.push_back(net::make_work_guard(*context));
  }
  DoAccept();
  for (auto& context : contexts_) {
    threads_.emplace_back([&context] { context->run(); });
  }
  changed_.wait(lock, [this] { return closed_; });
}

void HttpServer::Impl::DoAccept() {
  net::io_context& target = *contexts_[next_context_];
  next_context_ = (next_context_ + 1) % contexts_.size();
  acceptor_.async_accept(target.get_executor(), [this](const beast::error_code& ec, Socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::OnAccept(const beast::error_code& ec, Socket socket) {
  if (!acceptor_.is_open() || ec == net::error::operation_aborted) {
    return;
  }
  if (ec) {
    // Out of descriptors and the like: let the system breathe, then accept again.
    accept_retry_.expires_after(kAcceptRetryDelay);
    accept_retry_.async_wait([this](const beast::error_code& wait_error) {
      if (!wait_error) DoAccept();
    });
    return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (shutting_down()) {
    socket.close(ignored);
    return;
  }
  auto session = std::make_shared<Session>(std::move(socket), *this);
  {
    const std::lock_guard lock(mutex_);
    sessions_.emplace(session.get(), session);
  }
  session->Start();
  DoAccept();
}

Result<void> HttpServer::Impl::Shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<Session>> open_sessions;
  {
    const std::lock_guard lock(mutex_);
    shutting_down_.store(true, std::memory_order_release);
    closed_ = true;
    changed_.notify_all();
    if (!listening_) {
      return {};
    }
    for (auto& [pointer, weak] : sessions_) {
      if (auto session = weak.lock()) {
        open_sessions.push_back(std::move(session));
      }
    }
  }
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
  });
  for (auto& session : open_sessions) {
    session->CloseIfIdle();
  }
  open_sessions.clear();

  std::unique_lock lock(mutex_);
  const bool drained = changed_.wait_until(lock, deadline, [this] { return sessions_.empty(); });
  lock.unlock();
  if (!drained) {
    return Fail(std::string(kDeadlineExceeded));
  }
  work_.clear();
  StopContexts();
  JoinThreads();
  return {};
}

HttpServer::HttpServer(std::string listen_address, http::Router router,
                       logging::LineSink* request_log, ConnectionLimits limits)
    : impl_(std::make_unique<Impl>(std::move(listen_address), std::move(router), request_log,
                                   limits)) {}

HttpServer::~HttpServer() = default;

Result<BoundEndpoint> HttpServer::Listen() { return impl_->Listen(); }

void HttpServer::Serve() { impl_->Serve(); }

Result<void> HttpServer::Shutdown(std::chrono::milliseconds limit) {
  return impl_->Shutdown(limit);
}

}  // namespace quenlith::server
