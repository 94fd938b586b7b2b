#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/status.h"
#include "text/url.h"

// The part of a token exchange that each platform does its own way: one HTTP request sent as it is,
// its answer or its transport error classified. Redirects, the time limit's arithmetic, proxy
// choice and failure texts are decided above this layer, the same way on every platform.
namespace quenlith::token_exchange {

/// A proxy, as the proxy choice read it from the environment.
struct HopProxy {
  /// The whole address with its scheme ("http://user:secret@proxy:3128", "socks5h://proxy"), for
  /// a transport that takes a proxy address as it is.
  std::string address;
  /// The parts of `address`; all empty when it does not read as an address with a valid port.
  std::string scheme;                            ///< as written ("http", "HTTPS", "socks5h")
  std::string host;                              ///< a name or an IP address, without brackets
  std::optional<std::uint16_t> port;             ///< none when the address names no port
  std::optional<text::UrlUserInfo> credentials;  ///< user and password, decoded
};

/// One request, already checked: an http or https address with a host.
struct HopRequest {
  std::string url;           ///< the whole address, as sent
  bool secure = false;       ///< https
  std::string host;          ///< the host name or address, without brackets or port
  std::uint16_t port = 0;    ///< explicit, or the scheme's default
  std::string target;        ///< escaped path and query ("/" at least), as on the request line
  bool with_body = true;     ///< POST with the body below, or GET without one
  std::string content_type;  ///< sent with the body when not empty
  std::shared_ptr<const std::string> body;  ///< shared by every hop of the exchange
  /// The proxy to send through, or none for a direct request.
  std::optional<HopProxy> proxy;
  /// The whole hop ends by then, body included.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  /// Bytes of a 200 answer's body to keep; the rest is read and dropped.
  std::size_t body_limit = 0;
  /// When not 0, a 400 or 401 answer's body is read too, and this many bytes of it kept.
  std::size_t error_body_limit = 0;
  /// The value of an Authorization field to send, when not empty.
  std::string authorization{};
};

/// The answer to one request. Only a 200 answer's body is read, and with `error_body_limit` a 400
/// or 401 answer's; any other status completes as soon as its header is in.
struct HopAnswer {
  int status = 0;
  /// Code, blank and reason phrase exactly as the server sent them after the version; none
  /// when the protocol carries no reason phrase (HTTP/2 and later).
  std::optional<std::string> status_text;
  std::optional<std::string> location;  ///< the Location field, blanks trimmed, when present
  /// The Cache-Control fields, joined by ", " when there are several; empty when none.
  std::string cache_control{};
  std::string body;             ///< at most the limit's bytes of the body read
  bool body_truncated = false;  ///< the body was longer than `body_limit`
};

/// What went wrong in transport, as far as the platform can tell.
enum class TransportFault {
  kNameNotResolved,    ///< the host (or the proxy's host) has no address
  kConnectionRefused,  ///< nothing listens at `address`
  kConnectFailed,      ///< any other connect failure; `detail` is the system's reason
  kConnectionClosed,   ///< the server closed the connection before the answer was complete
  kConnectionReset,    ///< the connection was reset
  kTimeLimit,          ///< the deadline passed
  kCertificateUnknownAuthority,
  kCertificateWrongHost,
  kCertificateExpired,
  kCertificateRevoked,
  kCertificateOther,   ///< `detail` is the verifier's reason
  kTlsHandshake,       ///< the secure connection could not be set up otherwise
  kMalformedAnswer,    ///< no valid answer header (WinHTTP also reports a silent close so)
  kUnsupportedProxy,   ///< `detail` is the proxy's scheme
  kCanceled,           ///< the hop sender is going away
  kSenderUnavailable,  ///< the sender could not start; `detail` names the call and the reason
  kOther,              ///< `detail` is the library's own text
};

struct TransportError {
  TransportFault fault = TransportFault::kOther;
  bool reading_body = false;  ///< met while reading a 200 answer's body, after the header
  bool at_proxy = false;      ///< met on the way to the proxy rather than the server
  std::string address{};      ///< for connect failures: "ip:port" or "[ip]:port", when known
  std::string detail{};
};

using HopResult = std::expected<HopAnswer, TransportError>;

/// Bytes of the body of an answer with `status` to `request` to keep, when that body is to be
/// read at all; nullopt when the answer ends with its header.
inline std::optional<std::size_t> BodyToRead(const HopRequest& request, int status) {
  if (status == http::status::kOk) return request.body_limit;
  if (request.error_body_limit > 0 &&
      (status == http::status::kBadRequest || status == http::status::kUnauthorized)) {
    return request.error_body_limit;
  }
  return std::nullopt;
}

/// Sends single requests without blocking the caller.
class HttpHop {
 public:
  /// Completes every hop still in flight with kCanceled before it returns.
  virtual ~HttpHop() = default;
  /// Starts the request and returns at once; `done` is called exactly once, on a thread of the
  /// sender's own (or at once, on the caller's, when the sender is going away or could not
  /// start). It may call Send again.
  virtual void Send(HopRequest request, std::function<void(HopResult)> done) = 0;
};

/// Where TLS roots come from: the system's, or these where set.
struct HopSettings {
  std::string ca_file;       ///< a PEM bundle
  std::string ca_directory;  ///< a hashed certificate folder
};

/// The platform's sender: libcurl on POSIX, WinHTTP on Windows.
std::unique_ptr<HttpHop> MakeHttpHop(HopSettings settings);

}  // namespace quenlith::token_exchange
