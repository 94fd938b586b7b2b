/*
 * Speaks HTTP/1.1 over non-blocking sockets and keeps the raw bytes of an answer next to its
 * parsed form. A connection sends the caller's bytes unchanged and collects input through Fill,
 * which appends whatever arrives to one buffer; the readers then cut answers from its front. Bytes
 * past the end of an answer stay there for the next read. Waits go through poll against a deadline
 * fixed beforehand, so several waits in one call share one bound. The port holders at the end take
 * loopback ports, either listening or merely bound.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "text/ascii.h"

namespace quenlith::support {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr int kHexBase = 16;
constexpr int kStatusOkFirst = 200;
constexpr int kStatusNoContent = 204;
constexpr int kStatusNotModified = 304;

// Reads errno as it stands, so it must run before a close or any other call that may change it.
std::string SystemReason(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

int RemainingMilliseconds(steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
  // poll takes a negative timeout as "wait without end", so a deadline already passed gives 0,
  // which only checks readiness.
  return static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
}

// Waits until `fd` is ready for `events`; false when the deadline passes first.
Result<bool> WaitReady(int fd, short events, steady_clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, RemainingMilliseconds(deadline));
    if (ready < 0) {
      if (errno == EINTR) {
        // The remaining time is worked out anew on each round, so signals do not lengthen the
        // wait.
        continue;
      }
      return Fail(SystemReason("poll"));
    }
    // An error or hang-up on the socket counts as ready too; the caller's next call on it reports
    // which.
    return ready > 0;
  }
}

// Takes numeric IPv4 or IPv6 addresses only, so "localhost" fails. On success the caller owns the
// non-blocking descriptor and must close it.
Result<int> ConnectSocket(std::string_view address, uint16_t port, milliseconds bound) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const std::string text(address);
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return Fail("not a numeric address: " + text);
  }
  // Close-on-exec keeps test sockets out of the service processes the tests start.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return Fail(SystemReason("socket"));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // A non-blocking connect normally reports that it is in progress; anything else here is a
    // final failure.
    if (errno != EINPROGRESS) {
      auto failure = Fail(SystemReason("connect " + text + ":" + std::to_string(port)));
      ::close(fd);
      return failure;
    }
    auto ready = WaitReady(fd, POLLOUT, steady_clock::now() + bound);
    int error = 0;
    socklen_t error_length = sizeof error;
    if (!ready || !*ready) {
      ::close(fd);
      return Fail("connect " + text + ":" + std::to_string(port) + ": timed out");
    }
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length);
    // A refused connection also makes the socket ready, so readiness alone proves nothing;
    // SO_ERROR holds the outcome, 0 when connected.
    if (error != 0) {
      ::close(fd);
      return Fail("connect " + text + ":" + std::to_string(port) + ": " + std::strerror(error));
    }
  }
  return fd;
}

// Parses "HTTP/1.1 200 OK" and the header fields of `head` (without the final blank line).
Result<void> ParseHead(std::string_view head, HttpResponse& response) {
  // The caller has cut off the final blank line, so a head without fields has no line end. find
  // then gives npos, and the whole head is the status line.
  const size_t line_end = head.find(kLineEnd);
  std::string_view status_line = head.substr(0, line_end);
  const size_t first_blank = status_line.find(' ');
  if (first_blank == std::string_view::npos || !status_line.starts_with("HTTP/")) {
    return Fail("not an HTTP status line: " + std::string(status_line));
  }
  response.version = std::string(status_line.substr(0, first_blank));
  std::string_view rest = status_line.substr(first_blank + 1);
  const size_t second_blank = rest.find(' ');
  std::string_view code = rest.substr(0, second_blank);
  // The reason is optional: "HTTP/1.1 200" leaves it empty, while "HTTP/1.1 400 Bad Request" gives
  // "Bad Request".
  if (second_blank != std::string_view::npos) {
    response.reason = std::string(rest.substr(second_blank + 1));
  }
  auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), response.status);
  // The number must fill the whole code: "20x" parses as 20 but stops at the x and is refused.
  if (error != std::errc() || end != code.data() + code.size()) {
    return Fail("bad status code in: " + std::string(status_line));
  }
  std::string_view fields =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!fields.empty()) {
    const size_t next = fields.find(kLineEnd);
    std::string_view line = fields.substr(0, next);
    fields = next == std::string_view::npos ? std::string_view() : fields.substr(next + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Fail("header line without colon: " + std::string(line));
    }
    // The name is kept just as sent, only the value is trimmed, and a repeated field becomes a
    // further entry.
    response.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(text::TrimSpacesAndTabs(line.substr(colon + 1))));
  }
  return {};
}

bool HasChunkedCoding(const HttpResponse& response) {
  auto coding = response.Header("Transfer-Encoding");
  if (!coding) {
    return false;
  }
  // Matches anywhere in the value, so "gzip, chunked" counts too; only the chunk framing is undone
  // for it.
  return text::AsciiLowered(*coding).find("chunked") != std::string::npos;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (text::EqualsIgnoringAsciiCase(field, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// Shows repeated fields, which Header hides by returning the first match.
size_t HttpResponse::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::ranges::count_if(headers, [&](const auto& field) {
    return text::EqualsIgnoringAsciiCase(field.first, name);
  }));
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, the mark for owning nothing, so just one of the two objects
    // closes the descriptor. The self-check above keeps an object from closing its own.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<HttpConnection> HttpConnection::Connect(std::string_view address, uint16_t port,
                                               milliseconds bound) {
  auto fd = ConnectSocket(address, port, bound);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return HttpConnection(*fd);
}

Result<void> HttpConnection::Send(std::string_view bytes) {
  // One bound for the whole text, not for each partial send.
  const auto deadline = steady_clock::now() + kNetworkBound;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a closed peer must fail this call, not kill the test process.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // The kernel may take only part of the bytes; if it takes 4 of 10, the next round offers the
      // other 6.
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(SystemReason("send"));
    }
    // The send buffer is full, so wait until the peer has taken some of it.
    auto ready = WaitReady(fd_.get(), POLLOUT, deadline);
    if (!ready) {
      return std::unexpected(ready.error());
    }
    if (!*ready) {
      return Fail("send: timed out");
    }
  }
  return {};
}

// Returns true once at least one byte was added to `buffer_`, false when the peer has closed, and
// a failure on timeout or a system error. It reads before it polls, so bytes that have already
// arrived are taken even after the deadline.
Result<bool> HttpConnection::Fill(steady_clock::time_point deadline) {
  for (;;) {
    char chunk[kReadChunk];
    const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer_.append(chunk, static_cast<size_t>(got));
      return true;
    }
    if (got == 0) {
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    // A peer that closes with input still unread causes a reset instead of an orderly end, so both
    // count as a close.
    if (errno == ECONNRESET) {
      return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(SystemReason("recv"));
    }
    auto ready = WaitReady(fd_.get(), POLLIN, deadline);
    if (!ready) {
      return std::unexpected(ready.error());
    }
    if (!*ready) {
      return Fail("timed out waiting for the answer; received so far:\n" + buffer_);
    }
  }
}

// Reads the head, then a body whose end is set by the first rule that fits: no body at all,
// chunked coding, Content-Length, or the close of the connection. One deadline covers all the
// parts.
Result<HttpResponse> HttpConnection::ReadResponse(BodyRule rule, milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  // An earlier read may have brought this answer already, so the buffer is searched before the
  // socket is read.
  size_t head_end = buffer_.find(kHeadEnd);
  while (head_end == std::string::npos) {
    auto more = Fill(deadline);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      return Fail("connection closed before a complete answer head; received:\n" + buffer_);
    }
    head_end = buffer_.find(kHeadEnd);
  }
  HttpResponse response;
  response.raw_head = buffer_.substr(0, head_end + kHeadEnd.size());
  if (auto parsed = ParseHead(std::string_view(buffer_).substr(0, head_end), response); !parsed) {
    return std::unexpected(parsed.error());
  }
  // ParseHead has copied what it needs out of the buffer, so the head can go; the buffer now
  // starts with the body.
  buffer_.erase(0, head_end + kHeadEnd.size());

  // These answers end with their head whatever Content-Length says. An interim 1xx answer is
  // returned on its own, and the next call reads the one that follows it.
  const bool bodiless = rule == BodyRule::kNone || response.status < kStatusOkFirst ||
                        response.status == kStatusNoContent ||
                        response.status == kStatusNotModified;
  if (bodiless) {
    return response;
  }

  // Gets `count` buffered bytes, reading more as needed.
  auto need = [&](size_t count) -> Result<void> {
    // A read may bring more than `count` bytes, so callers erase just what they have used.
    while (buffer_.size() < count) {
      auto more = Fill(deadline);
      if (!more) {
        return std::unexpected(more.error());
      }
      if (!*more) {
        return Fail("connection closed inside the answer body; received:\n" + response.raw_head +
                    response.raw_body + buffer_);
      }
    }
    return {};
  };

  if (HasChunkedCoding(response)) {
    for (;;) {
      size_t line_end = buffer_.find(kLineEnd);
      while (line_end == std::string::npos) {
        // Asking for one byte more than is buffered means "wait for any further input", as the
        // length of the line is not known yet.
        if (auto got = need(buffer_.size() + 1); !got) {
          return std::unexpected(got.error());
        }
        line_end = buffer_.find(kLineEnd);
      }
      // A view into `buffer_`, not to be used after the next need(), which may move the bytes.
      std::string_view size_text = std::string_view(buffer_).substr(0, line_end);
      // Drops a chunk extension: "1a;name=x" leaves "1a", which is 26 in hexadecimal.
      size_text = size_text.substr(0, size_text.find(';'));
      size_t size = 0;
      auto [end, error] =
          std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, kHexBase);
      if (error != std::errc() || end == size_text.data()) {
        return Fail("bad chunk size line: " + std::string(size_text));
      }
      // Size line, its line end, the data and the line end after it: "5\r\nhello\r\n" gives 1 + 2
      // + 5 + 2 = 10.
      const size_t framed = line_end + kLineEnd.size() + size + kLineEnd.size();
      if (size == 0) {
        // The last chunk, then trailer fields up to an empty line ("0\r\n\r\n" when none).
        size_t trailer_end = buffer_.find(kHeadEnd, line_end);
        // The search starts at the line end of the size line, because that can be the first half
        // of the blank line: in "0\r\n\r\n" the match is at 1 and 5 bytes are consumed.
        while (trailer_end == std::string::npos) {
          if (auto got = need(buffer_.size() + 1); !got) {
            return std::unexpected(got.error());
          }
          trailer_end = buffer_.find(kHeadEnd, line_end);
        }
        const size_t consumed = trailer_end + kHeadEnd.size();
        response.raw_body += buffer_.substr(0, consumed);
        buffer_.erase(0, consumed);
        return response;
      }
      if (auto got = need(framed); !got) {
        return std::unexpected(got.error());
      }
      // `body` takes the data alone and `raw_body` the framing as well, so the chunk
      // "5\r\nhello\r\n" adds 5 bytes to one and 10 to the other.
      response.body += buffer_.substr(line_end + kLineEnd.size(), size);
      response.raw_body += buffer_.substr(0, framed);
      buffer_.erase(0, framed);
    }
  }

  if (auto length_text = response.Header("Content-Length")) {
    size_t length = 0;
    auto [end, error] =
        std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
    // The whole value must be one number; "12, 12" is refused and not read as 12.
    if (error != std::errc() || end != length_text->data() + length_text->size()) {
      return Fail("bad Content-Length: " + *length_text);
    }
    if (auto got = need(length); !got) {
      return std::unexpected(got.error());
    }
    response.raw_body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    response.body = response.raw_body;
    return response;
  }

  // No length given: the body runs until the peer closes.
  for (;;) {
    auto more = Fill(deadline);
    if (!more) {
      return std::unexpected(more.error());
    }
    // Fill reports a reset as a close too, so a body cut off by one ends here without a failure.
    if (!*more) {
      break;
    }
  }
  // Includes body bytes that came in with the head, and leaves the buffer empty.
  response.raw_body = std::exchange(buffer_, {});
  response.body = response.raw_body;
  return response;
}

Result<Drained> HttpConnection::ReadUntilClose(milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  Drained drained;
  for (;;) {
    auto more = Fill(deadline);
    if (!more) {
      if (steady_clock::now() >= deadline) {
        break;  // the bound passed with the connection open
      }
      return std::unexpected(more.error());
    }
    if (!*more) {
      drained.closed_by_peer = true;
      break;
    }
  }
  // Also hands over bytes that an earlier read had left in the buffer.
  drained.bytes = std::exchange(buffer_, {});
  return drained;
}

// The peer sees the end of the input, while its answer can still be read here.
void HttpConnection::ShutdownSending() { ::shutdown(fd_.get(), SHUT_WR); }

Result<HttpResponse> HttpGet(uint16_t port, std::string_view target,
                             std::string_view extra_header_lines) {
  auto connection = HttpConnection::Connect("127.0.0.1", port);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  // Each extra header line must bring its own "\r\n", as in "Accept: text/plain\r\n"; the last
  // "\r\n" added here is the blank line that ends the head.
  std::string request = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + std::string(extra_header_lines) + "\r\n";
  if (auto sent = connection->Send(request); !sent) {
    return std::unexpected(sent.error());
  }
  return connection->ReadResponse();
}

Result<ListeningSocket> ListeningSocket::Open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Fail(SystemReason("socket"));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then writes the chosen port back into `address`.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // The chain stops at the first call that fails, so errno still belongs to that call when the
  // message is built.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    auto failure = Fail(SystemReason("listen on 127.0.0.1:0"));
    ::close(fd);
    return failure;
  }
  return ListeningSocket(fd, ntohs(address.sin_port));
}

Result<ReservedPort> ReservedPort::Open() { return Claim(0); }

// The socket is bound but does not listen, so connecting to the port is refused until some other
// socket listens there. Port 0 takes one of the system's choice.
Result<ReservedPort> ReservedPort::Claim(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Fail(SystemReason("socket"));
  }
  // Address reuse on both sides is what lets the service listen on the port held here; every
  // socket without it, and every listener, is kept off.
  const int reuse = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  // Address reuse must be set before the bind, which is when the system checks for conflicts.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    auto failure = Fail(SystemReason("reserve 127.0.0.1:" + std::to_string(port)));
    ::close(fd);
    return failure;
  }
  return ReservedPort(fd, ntohs(address.sin_port));
}

// True means only that a TCP connection could be made; no request is sent, and the listener sees a
// connection that closes at once. Any failure gives false, an address that is not numeric
// included.
bool AcceptsConnections(std::string_view address, uint16_t port) {
  auto fd = ConnectSocket(address, port, kNetworkBound);
  if (!fd) {
    return false;
  }
  ::close(*fd);
  return true;
}

}  // namespace quenlith::support
