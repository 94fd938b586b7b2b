#include "server/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/listener.h"
#include "platform/process.h"
#include "server/listen_address.h"
#include "server/session.h"

namespace quenlith::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr unsigned kMinIoThreads = 2;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(10);
// Descriptors kept from connections for the rest of the process: the token exchanges' own
// connections, the store's, the log file, the metrics listener. A quarter of the limit, within
// these bounds.
constexpr std::size_t kReserveShare = 4;
constexpr std::size_t kMinReserve = 32;
constexpr std::size_t kMaxReserve = 256;
// Idle connections closed at once when descriptors run short: an eighth of them, within these.
constexpr std::size_t kCloseShare = 8;
constexpr std::size_t kMaxClosedAtOnce = 32;

std::size_t MaxConnections(const ConnectionLimits& limits) {
  if (limits.max_connections) return std::max<std::size_t>(*limits.max_connections, 1);
  const std::optional<std::size_t> files = platform::OpenFileLimit();
  if (!files) return std::numeric_limits<std::size_t>::max();
  const std::size_t reserve = std::clamp(*files / kReserveShare, kMinReserve, kMaxReserve);
  return *files > reserve ? *files - reserve : 1;
}

bool OutOfDescriptors(const error_code& ec) {
  return ec == net::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

// The listener: binds the port, accepts connections onto the I/O threads and keeps the
// registry of their sessions for a graceful stop.
class HttpServer::Impl final : public SessionRegistry {
 public:
  Impl(std::string listen_address, http::Router router, logging::LineSink* request_log,
       metrics::Observer& counts, ConnectionLimits limits)
      : address_(std::move(listen_address)), max_connections_(MaxConnections(limits)) {
    shared_.router = std::move(router);
    shared_.request_log = request_log;
    shared_.limits = limits;
    shared_.counts = &counts;
  }

  ~Impl() override {
    StopContexts();
    JoinThreads();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Result<BoundEndpoint> Listen();
  void Serve();
  Result<void> Shutdown(std::chrono::milliseconds limit);

  void Unregister(Session* session) override;

 private:
  bool shutting_down() const { return shared_.shutting_down.load(std::memory_order_acquire); }
  Result<BoundEndpoint> Bind();
  void DoAccept();
  void OnAccept(const error_code& ec, Socket socket);
  bool CloseOldestIdle();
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
  std::size_t max_connections_;
  SessionShared shared_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  bool bound_ = false;      // Listen succeeded
  bool listening_ = false;  // Serve runs the I/O threads
  bool closed_ = false;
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

void HttpServer::Impl::Unregister(Session* session) {
  const std::lock_guard lock(mutex_);
  sessions_.erase(session);
  if (sessions_.empty()) {
    changed_.notify_all();
  }
}

Result<BoundEndpoint> HttpServer::Impl::Bind() {
  const SplitAddress split = SplitListenAddress(address_);
  auto port = ParseListenPort(split.port);
  if (!port) {
    return std::unexpected(port.error());
  }
  error_code ec;
  tcp::endpoint endpoint;
  if (!split.host.empty()) {
    endpoint = tcp::endpoint(net::ip::make_address(split.host, ec), *port);
    if (!ec) acceptor_.open(endpoint.protocol(), ec);
  } else {
    // One dual-stack socket serves IPv4 and IPv6; hosts without IPv6 get IPv4 alone.
    endpoint = tcp::endpoint(net::ip::address_v6::any(), *port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor_.set_option(net::ip::v6_only(false), ec);
    } else {
      endpoint = tcp::endpoint(net::ip::address_v4::any(), *port);
      acceptor_.open(endpoint.protocol(), ec);
    }
  }
  if (ec) {
    return Fail(ListenFailure(*port, ec, split.host));
  }
  if (platform::ListenerReusesAddress()) {
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  error_code ignored;
  acceptor_.bind(endpoint, ec);
  if (!ec) {
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    acceptor_.close(ignored);
    return Fail(ListenFailure(*port, ec, split.host));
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
    error_code ignored;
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
  acceptor_.async_accept(target.get_executor(), [this](const error_code& ec, Socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::OnAccept(const error_code& ec, Socket socket) {
  if (!acceptor_.is_open() || ec == net::error::operation_aborted) {
    return;
  }
  if (ec) {
    // Out of descriptors: idle connections make room for the client waiting to be accepted.
    if (OutOfDescriptors(ec)) (void)CloseOldestIdle();
    // Then, as for any other failure, let the system breathe and accept again.
    accept_retry_.expires_after(kAcceptRetryDelay);
    accept_retry_.async_wait([this](const error_code& wait_error) {
      if (!wait_error) DoAccept();
    });
    return;
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (shutting_down()) {
    socket.close(ignored);
    return;
  }
  std::size_t open = 0;
  {
    const std::lock_guard lock(mutex_);
    open = sessions_.size();
  }
  // At the limit, idle connections give way to the new one; when none is idle the new one is
  // turned away, so that the descriptors kept for the rest of the process stay free.
  if (open >= max_connections_ && !CloseOldestIdle()) {
    socket.close(ignored);
    DoAccept();
    return;
  }
  auto session = MakeSession(std::move(socket), shared_, *this);
  {
    const std::lock_guard lock(mutex_);
    sessions_.emplace(session.get(), session);
  }
  session->Start();
  DoAccept();
}

bool HttpServer::Impl::CloseOldestIdle() {
  // Held outside the lock: the last reference to a session may go here, and its end takes it.
  std::vector<std::shared_ptr<Session>> open_sessions;
  {
    const std::lock_guard lock(mutex_);
    open_sessions.reserve(sessions_.size());
    for (auto& [pointer, weak] : sessions_) {
      if (auto session = weak.lock()) open_sessions.push_back(std::move(session));
    }
  }
  using Idle = std::pair<std::chrono::steady_clock::time_point, Session*>;
  std::vector<Idle> idle;
  for (const auto& session : open_sessions) {
    if (const auto since = session->IdleSince()) idle.emplace_back(*since, session.get());
  }
  if (idle.empty()) {
    return false;
  }
  const std::size_t count = std::clamp<std::size_t>(idle.size() / kCloseShare, 1, kMaxClosedAtOnce);
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                    [](const Idle& a, const Idle& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < count; ++i) {
    idle[i].second->CloseIfIdle();
  }
  return true;
}

Result<void> HttpServer::Impl::Shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<Session>> open_sessions;
  {
    const std::lock_guard lock(mutex_);
    shared_.shutting_down.store(true, std::memory_order_release);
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
    error_code ignored;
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
                       logging::LineSink* request_log, metrics::Observer& counts,
                       ConnectionLimits limits)
    : impl_(std::make_unique<Impl>(std::move(listen_address), std::move(router), request_log,
                                   counts, limits)) {}

HttpServer::~HttpServer() = default;

Result<BoundEndpoint> HttpServer::Listen() { return impl_->Listen(); }

void HttpServer::Serve() { impl_->Serve(); }

Result<void> HttpServer::Shutdown(std::chrono::milliseconds limit) {
  return impl_->Shutdown(limit);
}

}  // namespace quenlith::server
