/*
 * Runs a scripted HTTP/1.1 server on loopback, plain or over TLS. An accept thread hands each
 * connection to a worker thread, which reads requests one after another, picks the reply scripted
 * for the path, records the request and then sends, delays, holds or drops the answer. Scripts,
 * recorded requests, open sockets and the stop and release flags are shared under one mutex; one
 * condition variable announces new requests, release and shutdown. Shutdown sets the stop flag,
 * stops the open sockets and the listener, then joins the accept thread before the workers.
 */
#include "support/fake_token_endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "support/fake_endpoint_socket.h"
#include "support/fake_endpoint_tls.h"
#include "text/ascii.h"

namespace quenlith::support {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::string_view RedirectReason(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "Redirect";
  }
}

// The path of a request target, also of one in absolute form ("http://host/path?q").
std::string PathOf(std::string_view target) {
  if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
    const auto path_start = target.find('/', scheme_end + 3);
    target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
  }
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

Reply Reply::Status(std::string status_line, std::string body) {
  Reply reply;
  reply.status_line = std::move(status_line);
  reply.body = std::move(body);
  return reply;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply reply;
  reply.status_line = fmt::format("{} {}", status, RedirectReason(status));
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

Reply Reply::CloseWithoutAnswer() {
  Reply reply;
  reply.action = Action::kCloseWithoutAnswer;
  return reply;
}

Reply Reply::NeverAnswer() {
  Reply reply;
  reply.action = Action::kNeverAnswer;
  return reply;
}

std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (text::EqualsIgnoringAsciiCase(field, name)) return value;
  }
  return std::nullopt;
}

// One accepted connection, plain or TLS.
struct FakeTokenEndpoint::Connection {
  // Not owned: Serve keeps the stream alive for as long as it uses this object.
  ByteStream& stream;  // the socket, or a TLS session over it

  // Bytes read into `out`; 0 at the end of the stream or on any failure.
  std::size_t Read(char* out, std::size_t size) const { return stream.Read(out, size); }

  bool WriteAll(std::string_view bytes) const { return stream.WriteAll(bytes); }

  // Reads one request; `pending` keeps bytes that arrived beyond it for the next one.
  std::optional<ReceivedRequest> ReadRequest(std::string& pending) const {
    std::array<char, kReadChunk> chunk{};
    std::size_t head_end = std::string::npos;
    // Searches before it reads, because the previous read may already have brought this request
    // whole.
    while ((head_end = pending.find(kHeadEnd)) == std::string::npos) {
      const std::size_t got = Read(chunk.data(), chunk.size());
      if (got == 0) return std::nullopt;
      pending.append(chunk.data(), got);
    }
    // A view into `pending`, so everything needed from it is copied into `request` before the
    // erase below.
    std::string_view head(pending.data(), head_end);
    ReceivedRequest request;
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
      return std::nullopt;
    }
    request.method = std::string(request_line.substr(0, first_space));
    // For "POST /token HTTP/1.1" the blanks are at 4 and 11, so the target is the 6 characters
    // from 5 on.
    request.target =
        std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    request.path = PathOf(request.target);
    std::size_t content_length = 0;
    std::string_view fields = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!fields.empty()) {
      const auto end = fields.find("\r\n");
      const std::string_view field = fields.substr(0, end);
      fields = end == std::string_view::npos ? "" : fields.substr(end + 2);
      const auto colon = field.find(':');
      // A line without a colon is skipped; it does not fail the request.
      if (colon == std::string_view::npos) continue;
      std::string name(field.substr(0, colon));
      std::string value(text::TrimSpacesAndTabs(field.substr(colon + 1)));
      if (text::EqualsIgnoringAsciiCase(name, "Content-Length")) {
        // Parsed before `value` is moved away. A value that does not start with a digit leaves the
        // length untouched, so it stays 0 unless an earlier field set it.
        std::from_chars(value.data(), value.data() + value.size(), content_length);
      }
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    // From here `pending` starts with the body, so its size can be compared with the length
    // directly.
    pending.erase(0, head_end + kHeadEnd.size());
    while (pending.size() < content_length) {
      const std::size_t got = Read(chunk.data(), chunk.size());
      if (got == 0) return std::nullopt;
      pending.append(chunk.data(), got);
    }
    request.body = pending.substr(0, content_length);
    pending.erase(0, content_length);
    return request;
  }
};

// The accept thread starts last, since it uses `listener_` and `tls_`. It may hold a raw pointer
// because the endpoint stays in place on the heap and its destructor joins the thread. An early
// return destroys an endpoint that has no thread yet.
Result<std::unique_ptr<FakeTokenEndpoint>> FakeTokenEndpoint::Start(
    std::optional<CertificateAndKey> tls) {
  std::unique_ptr<FakeTokenEndpoint> endpoint(new FakeTokenEndpoint());

  if (tls) {
    auto server = TlsServer::Make(*tls);
    if (!server) return std::unexpected(server.error());
    endpoint->tls_ = std::move(*server);
  }

  auto listener = PeerListener::Open();
  if (!listener) return std::unexpected(listener.error());
  endpoint->listener_ = std::move(*listener);
  endpoint->port_ = endpoint->listener_->Port();
  endpoint->acceptor_ = std::thread([raw = endpoint.get()] { raw->AcceptLoop(); });
  return endpoint;
}

FakeTokenEndpoint::~FakeTokenEndpoint() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
    // Wakes every connection thread blocked in a read or a write.
    for (PeerConnection* socket : open_sockets_) socket->Stop();
  }
  // Wakes workers that wait in a pause, for a release or for the shutdown itself; stopping their
  // sockets does not end those waits.
  changed_.notify_all();
  if (listener_) {
    listener_->Stop();  // wakes the blocked accept
    // Joined before the workers are collected, so that no new worker can be added after the swap
    // below.
    if (acceptor_.joinable()) acceptor_.join();
    listener_.reset();
  }
  std::vector<Worker> workers;
  {
    const std::scoped_lock lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the lock, since each worker takes `mutex_` on its way out.
  for (auto& worker : workers) worker.thread.join();
}

void FakeTokenEndpoint::SetReply(std::string path, Reply reply) {
  const std::scoped_lock lock(mutex_);
  // Replies still queued for the path would otherwise be served before the new one.
  queued_.erase(path);
  replies_.insert_or_assign(std::move(path), std::move(reply));
}

std::string FakeTokenEndpoint::Url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

std::vector<ReceivedRequest> FakeTokenEndpoint::Requests() const {
  const std::scoped_lock lock(mutex_);
  return requests_;
}

bool FakeTokenEndpoint::WaitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // Counts from the start of the endpoint, not from this call: to wait for a second request, pass
  // 2.
  return changed_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

void FakeTokenEndpoint::ReleaseHeldReplies() {
  {
    const std::scoped_lock lock(mutex_);
    held_released_ = true;
  }
  changed_.notify_all();
}

void FakeTokenEndpoint::AcceptLoop() {
  for (;;) {
    std::unique_ptr<PeerConnection> socket = listener_->Accept();
    // Held from the check of `stopping_` until the worker is stored. The destructor therefore
    // either finds this socket in `open_sockets_` or has set the flag before the check.
    const std::scoped_lock lock(mutex_);
    if (stopping_) return;  // closes `socket`, if any
    if (!socket) continue;  // as for a connection that went away before it was taken
    ReapFinished();
    open_sockets_.push_back(socket.get());
    auto finished = std::make_shared<bool>(false);
    workers_.push_back(Worker{std::thread([this, socket = std::move(socket), finished]() mutable {
                                Serve(std::move(socket));
                                const std::scoped_lock done_lock(mutex_);
                                *finished = true;
                              }),
                              finished});
  }
}

// Runs with `mutex_` held by AcceptLoop. A worker sets its flag under that lock as its last step,
// so a flag seen as true means the lock has been given up and the join cannot deadlock.
void FakeTokenEndpoint::ReapFinished() {
  // Each finished thread has nothing left to do but return, so joining it here is brief.
  std::erase_if(workers_, [](Worker& worker) {
    if (!*worker.finished) return false;
    worker.thread.join();
    return true;
  });
}

void FakeTokenEndpoint::Serve(std::unique_ptr<PeerConnection> socket) {
  {
    std::unique_ptr<ByteStream> session;  // a TLS session over `socket`, before it
    if (tls_) session = tls_->Accept(*socket);
    const Connection connection{session ? *session : *socket};
    // After a failed TLS handshake `connection` refers to the bare socket, but the loop is not
    // entered and nothing is read from it.
    const bool ready = !tls_ || session != nullptr;
    std::string pending;
    while (ready) {
      auto request = connection.ReadRequest(pending);
      if (!request) break;
      // Picked before Record announces the request, so a test woken by WaitForRequests can change
      // the script without altering this answer.
      const Reply reply = ReplyFor(request->path);
      Record(std::move(*request));
      if (reply.action == Reply::Action::kCloseWithoutAnswer) break;
      if (reply.action == Reply::Action::kNeverAnswer) {
        WaitForShutdown();
        break;
      }
      if (reply.held && !WaitForRelease()) break;
      // The delay counts from the release when the reply was held.
      if (!Pause(reply.delay_before_header)) break;
      std::string head = fmt::format("HTTP/1.1 {}\r\n", reply.status_line);
      for (const auto& [name, value] : reply.headers)
        head += fmt::format("{}: {}\r\n", name, value);
      head += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
      if (reply.body_byte_interval.count() <= 0) {
        if (!connection.WriteAll(head + reply.body)) break;
        continue;
      }
      bool sent = connection.WriteAll(head);
      for (std::size_t i = 0; sent && i < reply.body.size(); ++i) {
        // The pause comes before each byte, the first included: 5 bytes at 100 ms take about half
        // a second. Shutdown cuts the pause short and ends the loop.
        sent = Pause(reply.body_byte_interval) &&
               connection.WriteAll(std::string_view(reply.body).substr(i, 1));
      }
      if (!sent) break;
    }
  }
  // Out of the set before the close, so the destructor never stops a closed socket.
  {
    const std::scoped_lock lock(mutex_);
    std::erase(open_sockets_, socket.get());
  }
  socket.reset();
}

void FakeTokenEndpoint::SetReplies(std::string path, std::vector<Reply> replies) {
  if (replies.empty()) return;
  const std::scoped_lock lock(mutex_);
  // Of replies A, B and C, C becomes the standing reply and A and B are queued, so requests get A,
  // B, C, C and so on. `path` is copied here because it is moved only at the end.
  replies_.insert_or_assign(path, replies.back());
  replies.pop_back();
  queued_.insert_or_assign(std::move(path), std::move(replies));
}

Reply FakeTokenEndpoint::ReplyFor(const std::string& path) {
  const std::scoped_lock lock(mutex_);
  // A used-up queue stays in the map as an empty list, hence the second check before falling back
  // to the standing reply.
  if (auto queued = queued_.find(path); queued != queued_.end() && !queued->second.empty()) {
    Reply next = std::move(queued->second.front());
    queued->second.erase(queued->second.begin());
    return next;
  }
  if (const auto found = replies_.find(path); found != replies_.end()) return found->second;
  return Reply::Status("404 Not Found", "404 page not found");
}

void FakeTokenEndpoint::Record(ReceivedRequest request) {
  // Stamped before the lock is taken, so time spent waiting for it is not counted.
  request.received_at = std::chrono::steady_clock::now();
  {
    const std::scoped_lock lock(mutex_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

bool FakeTokenEndpoint::Pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // Other notifications also wake this wait, but the predicate sends it back until the time is up
  // or the endpoint stops. A duration of 0 only checks for shutdown.
  if (duration.count() > 0) changed_.wait_for(lock, duration, [this] { return stopping_; });
  return !stopping_;
}

void FakeTokenEndpoint::WaitForShutdown() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_; });
}

bool FakeTokenEndpoint::WaitForRelease() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || held_released_; });
  // Shutdown wins even when the replies were released as well, so no answer is begun then.
  return !stopping_;
}

}  // namespace quenlith::support
