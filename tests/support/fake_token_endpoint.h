#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "support/certificate_and_key.h"

namespace quenlith::support {

class PeerConnection;
class PeerListener;
class TlsServer;

/// What the fake endpoint does with one request to a path.
struct Reply {
  enum class Action {
    kAnswer,              // send the answer below
    kCloseWithoutAnswer,  // read the request, then close the connection
    kNeverAnswer,         // read the request, then hold the connection until shutdown
  };

  Action action = Action::kAnswer;
  /// Written after "HTTP/1.1 " exactly: code, blank, reason ("400 Bad Request"), or any
  /// other text for tests of odd status lines ("200", "200 ").
  std::string status_line = "200 OK";
  /// Extra header fields, in order; Content-Length is always added.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Waited before the status line is sent.
  std::chrono::milliseconds delay_before_header{0};
  /// When set, the status line waits until the test calls ReleaseHeldReplies (or the endpoint
  /// shuts down): the exchange stays in progress for exactly as long as the test needs.
  bool held = false;
  /// When positive, the body is sent one byte at a time with this pause before each byte.
  std::chrono::milliseconds body_byte_interval{0};

  /// An answer with this status line and body.
  static Reply Status(std::string status_line, std::string body = {});
  /// A redirect (301, 302, 303, 307 or 308 with its standard reason) to `location`.
  static Reply Redirect(int status, std::string location);
  static Reply CloseWithoutAnswer();
  static Reply NeverAnswer();
};

/// One request as the endpoint received it.
struct ReceivedRequest {
  std::string method;
  std::string target;  ///< as on the request line (absolute through a proxy)
  std::string path;    ///< the path of the target, without query
  std::vector<std::pair<std::string, std::string>> headers;  ///< in order; values trimmed
  std::string body;
  /// When the request was read whole.
  std::chrono::steady_clock::time_point received_at{};

  /// The value of the first header field named `name` (letter case ignored), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

/// A small HTTP/1.1 server on 127.0.0.1 that plays a token endpoint: scripted replies per path
/// ("404 Not Found" for others), optional TLS, and a record of every request. It also serves
/// as a plain HTTP proxy, since requests in absolute form are matched by their path. One thread
/// per connection; the destructor closes everything and joins every thread promptly, also
/// connections that wait in a delay or were never to be answered.
class FakeTokenEndpoint {
 public:
  /// Listens on 127.0.0.1 with a port of the system's choice: plain HTTP, or TLS with `tls` as
  /// the server's certificate and key. Fails with the system's or OpenSSL's reason, and for TLS
  /// in a build without it (Windows).
  [[nodiscard]] static Result<std::unique_ptr<FakeTokenEndpoint>> Start(
      std::optional<CertificateAndKey> tls = std::nullopt);

  FakeTokenEndpoint(const FakeTokenEndpoint&) = delete;
  FakeTokenEndpoint& operator=(const FakeTokenEndpoint&) = delete;
  ~FakeTokenEndpoint();

  /// Replaces the reply for requests to `path`; takes effect for requests read afterwards.
  void SetReply(std::string path, Reply reply);

  /// Answers the next requests to `path` with `replies`, one each, in order; the last one then
  /// stays the reply for `path`.
  void SetReplies(std::string path, std::vector<Reply> replies);

  /// The port listened on.
  int Port() const { return port_; }

  /// "http://127.0.0.1:<port>" or "https://...", followed by `path`.
  std::string Url(std::string_view path) const;

  /// Every request received so far, in order of arrival.
  std::vector<ReceivedRequest> Requests() const;

  /// Waits until at least `count` requests have arrived or `bound` has passed; returns whether
  /// they arrived.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds bound) const;

  /// Lets every held reply go, those waiting now and those still to come.
  void ReleaseHeldReplies();

 private:
  struct Connection;

  FakeTokenEndpoint() = default;
  void AcceptLoop();
  void Serve(std::unique_ptr<PeerConnection> socket);
  Reply ReplyFor(const std::string& path);
  void Record(ReceivedRequest request);
  // Waits `duration`, or less when the endpoint shuts down; returns false on shutdown.
  bool Pause(std::chrono::milliseconds duration);
  void WaitForShutdown();
  // Waits until held replies are released; returns false on shutdown.
  bool WaitForRelease();
  void ReapFinished();

  std::unique_ptr<PeerListener> listener_;
  int port_ = 0;
  std::unique_ptr<TlsServer> tls_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool held_released_ = false;
  std::map<std::string, Reply, std::less<>> replies_;
  std::map<std::string, std::vector<Reply>, std::less<>> queued_;  // each before `replies_`
  std::vector<ReceivedRequest> requests_;
  std::vector<PeerConnection*> open_sockets_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> finished;  // set under `mutex_` when the thread is done
  };
  std::vector<Worker> workers_;
  std::thread acceptor_;
};

/// Releases the held replies of `endpoint` when it goes out of scope, so that a test that
/// stops early never leaves a caller waiting on a held answer.
class HeldRepliesRelease {
 public:
  explicit HeldRepliesRelease(FakeTokenEndpoint& endpoint) : endpoint_(endpoint) {}
  HeldRepliesRelease(const HeldRepliesRelease&) = delete;
  HeldRepliesRelease& operator=(const HeldRepliesRelease&) = delete;
  ~HeldRepliesRelease() { endpoint_.ReleaseHeldReplies(); }

 private:
  FakeTokenEndpoint& endpoint_;
};

}  // namespace quenlith::support
