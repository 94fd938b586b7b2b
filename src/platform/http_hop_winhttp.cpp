// Single requests on WinHTTP. Each hop runs its blocking WinHTTP calls on a thread of its own;
// hops are few and short, and none of them ever holds up another. WinHTTP follows no redirect
// and uses no proxy of the system's.
#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <fmt/format.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/http_hop.h"
#include "platform/windows_text.h"
#include "text/ascii.h"
#include "text/url.h"

namespace quenlith::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr wchar_t kUserAgent[] = L"quenlith/1.0";
constexpr DWORD kOk = 200;

// Closes a WinHTTP handle when it goes out of scope.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  ~InternetHandle() { Reset(); }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Reset(HINTERNET handle = nullptr) {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HINTERNET handle_ = nullptr;
};

// What the request's status callback saw.
struct HopEvents {
  std::wstring connecting_to;  // the address of the last connection attempt
  DWORD secure_failure = 0;    // WINHTTP_CALLBACK_STATUS_FLAG_* of a failed TLS check
};

void CALLBACK OnStatus(HINTERNET /*handle*/, DWORD_PTR context, DWORD status, LPVOID information,
                       DWORD length) {
  auto* events = reinterpret_cast<HopEvents*>(context);
  if (events == nullptr || information == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER) {
    events->connecting_to.assign(static_cast<const wchar_t*>(information));
  } else if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && length >= sizeof(DWORD)) {
    events->secure_failure = *static_cast<const DWORD*>(information);
  }
}

// Where a failure was met: after the header only a 200 body is being read.
enum class Stage { kAwaitingHeader, kReadingBody };

class OneHop {
 public:
  OneHop(HopRequest request, const std::atomic<bool>& canceled)
      : request_(std::move(request)), canceled_(canceled), connect_port_(request_.port) {}

  HopResult Run() {
    auto proxy = ProxyName();
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    // The proxy goes on the session: a request-level proxy is not honoured everywhere.
    session_.Reset(proxy->empty() ? ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                                  : ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                                  proxy->c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) return Failure(Stage::kAwaitingHeader, ::GetLastError());
    if (canceled_.load()) return Fault(Stage::kAwaitingHeader, TransportFault::kCanceled);

    const InternetHandle connection(
        ::WinHttpConnect(session_.get(), windows::Widen(request_.host).c_str(), request_.port, 0));
    if (!connection) return Failure(Stage::kAwaitingHeader, ::GetLastError());

    // The target is already escaped: WinHTTP must send it as it is.
    const DWORD flags = (request_.secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                        WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    HINTERNET request =
        ::WinHttpOpenRequest(connection.get(), request_.with_body ? L"POST" : L"GET",
                             windows::Widen(request_.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    {
      const std::scoped_lock lock(handle_mutex_);
      handle_ = request;
    }
    const HandleCloser closer(*this);
    if (request == nullptr) return Failure(Stage::kAwaitingHeader, ::GetLastError());
    Configure(request);

    std::wstring headers;
    if (request_.with_body && !request_.content_type.empty()) {
      headers = windows::Widen("Content-Type: " + request_.content_type + "\r\n");
    }
    if (!request_.authorization.empty()) {
      headers += windows::Widen("Authorization: " + request_.authorization + "\r\n");
    }
    const std::string* body = request_.with_body && request_.body ? request_.body.get() : nullptr;
    const DWORD body_size = body != nullptr ? static_cast<DWORD>(body->size()) : 0;
    void* body_data = body_size > 0 ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA;
    if (!ArmTimeouts(request)) return Fault(Stage::kAwaitingHeader, TransportFault::kTimeLimit);
    if (::WinHttpSendRequest(request,
                             headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                             headers.empty() ? 0 : static_cast<DWORD>(-1L), body_data, body_size,
                             body_size, reinterpret_cast<DWORD_PTR>(&events_)) == 0) {
      return Failure(Stage::kAwaitingHeader, ::GetLastError());
    }
    if (!ArmTimeouts(request)) return Fault(Stage::kAwaitingHeader, TransportFault::kTimeLimit);
    if (::WinHttpReceiveResponse(request, nullptr) == 0) {
      return Failure(Stage::kAwaitingHeader, ::GetLastError());
    }
    if (canceled_.load()) return Fault(Stage::kAwaitingHeader, TransportFault::kCanceled);

    HopAnswer answer;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                              WINHTTP_NO_HEADER_INDEX) == 0) {
      return Fault(Stage::kAwaitingHeader, TransportFault::kMalformedAnswer);
    }
    answer.status = static_cast<int>(status);
    answer.status_text = StatusText(request, status);
    if (auto location = QueryText(request, WINHTTP_QUERY_LOCATION)) {
      answer.location = std::string(text::TrimSpacesAndTabs(*location));
    }
    if (status != kOk) return answer;  // its body is not wanted

    std::array<char, 16 * 1024> chunk{};
    while (true) {
      if (canceled_.load()) return Fault(Stage::kReadingBody, TransportFault::kCanceled);
      if (!ArmTimeouts(request)) return Fault(Stage::kReadingBody, TransportFault::kTimeLimit);
      // Only what has arrived is read, so that each wait ends with the time limit.
      DWORD available = 0;
      if (::WinHttpQueryDataAvailable(request, &available) == 0) {
        return Failure(Stage::kReadingBody, ::GetLastError());
      }
      DWORD got = 0;
      const DWORD wanted = std::min<DWORD>(std::max<DWORD>(available, 1), chunk.size());
      if (::WinHttpReadData(request, chunk.data(), wanted, &got) == 0) {
        return Failure(Stage::kReadingBody, ::GetLastError());
      }
      if (got == 0) return answer;
      const std::size_t room =
          request_.body_limit - std::min(request_.body_limit, answer.body.size());
      answer.body.append(chunk.data(), std::min<std::size_t>(room, got));
      if (got > room && request_.body_limit > 0) answer.body_truncated = true;
    }
  }

  // Closes the request in flight, so that a blocked call returns where the system allows it.
  void Abort() {
    const std::scoped_lock lock(handle_mutex_);
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  // Closes the request handle when the hop ends.
  class HandleCloser {
   public:
    explicit HandleCloser(OneHop& hop) : hop_(hop) {}
    ~HandleCloser() { hop_.Abort(); }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

   private:
    OneHop& hop_;
  };

  // Whatever went wrong, a hop whose sender is going away was canceled: where closing its handle
  // does not end a blocked call, the call ends later by its own time limit.
  std::unexpected<TransportError> Fault(Stage stage, TransportFault fault,
                                        std::string detail = {}) const {
    if (canceled_.load()) fault = TransportFault::kCanceled;
    return std::unexpected(TransportError{.fault = fault,
                                          .reading_body = stage == Stage::kReadingBody,
                                          .at_proxy = false,
                                          .address = {},
                                          .detail = std::move(detail)});
  }

  // WinHTTP's own limits apply per call and do not bound the wait for the answer's header: give
  // each blocking call what is left of the whole hop. False when nothing is left.
  bool ArmTimeouts(HINTERNET request) const {
    DWORD left = INFINITE;
    if (request_.deadline != Clock::time_point::max()) {
      const auto remaining =
          std::chrono::ceil<std::chrono::milliseconds>(request_.deadline - Clock::now());
      if (remaining.count() <= 0) return false;
      left = static_cast<DWORD>(std::min<long long>(remaining.count(), INT_MAX));
    }
    const int limit = static_cast<int>(std::min<DWORD>(left, INT_MAX));
    ::WinHttpSetTimeouts(request, limit, limit, limit, limit);
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
    return true;
  }

  // The proxy's "host:port" for the session, empty for a direct request. WinHTTP speaks plain
  // HTTP to its proxies only.
  std::expected<std::wstring, TransportError> ProxyName() {
    if (!request_.proxy) return std::wstring();
    auto proxy = text::ParseUrl(*request_.proxy);
    if (!proxy || text::AsciiLowered(proxy->scheme) != "http" || proxy->host.empty()) {
      return Fault(Stage::kAwaitingHeader, TransportFault::kUnsupportedProxy,
                   proxy ? proxy->scheme : *request_.proxy);
    }
    through_proxy_ = true;
    connect_port_ = ProxyPort(proxy->host);
    proxy_user_ = proxy->user;
    return windows::Widen(proxy->host);
  }

  void Configure(HINTERNET request) {
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS |
                     WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_KEEP_ALIVE;
    ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    ::WinHttpSetStatusCallback(
        request, &OnStatus,
        WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&events_);
    ::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);

    if (proxy_user_) {
      const std::wstring user = windows::Widen(proxy_user_->username);
      const std::wstring password = windows::Widen(proxy_user_->password);
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                         static_cast<DWORD>(user.size()));
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD,
                         const_cast<wchar_t*>(password.c_str()),
                         static_cast<DWORD>(password.size()));
    }
  }

  static std::optional<std::string> QueryText(HINTERNET request, DWORD query) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                          &size, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                              WINHTTP_NO_HEADER_INDEX) == 0) {
      return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return windows::Narrow(text);
  }

  // The status line after its version, exactly as sent, from the raw header.
  static std::optional<std::string> StatusText(HINTERNET request, DWORD status) {
    const auto raw = QueryText(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
    if (!raw) return std::nullopt;
    const std::string_view first_line = std::string_view(*raw).substr(0, raw->find("\r\n"));
    if (!first_line.starts_with("HTTP/1")) return std::nullopt;
    const auto space = first_line.find(' ');
    if (space == std::string_view::npos) return std::to_string(status);
    return std::string(first_line.substr(space + 1));
  }

  // Sorts WinHTTP's error codes into the faults every platform shares.
  std::unexpected<TransportError> Failure(Stage stage, DWORD code) const {
    // A socket's own time-out, passed through by some WinHTTP builds.
    constexpr DWORD kSocketTimedOut = 10060;
    switch (code) {
      case ERROR_WINHTTP_OPERATION_CANCELLED:
        return Fault(stage, TransportFault::kCanceled);
      case ERROR_WINHTTP_TIMEOUT:
      case kSocketTimedOut:
        return Fault(stage, TransportFault::kTimeLimit);
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: {
        auto error = Fault(stage, TransportFault::kNameNotResolved);
        error.error().at_proxy = through_proxy_;
        return error;
      }
      case ERROR_WINHTTP_CANNOT_CONNECT: {
        auto error = Fault(stage, TransportFault::kConnectionRefused);
        error.error().at_proxy = through_proxy_;
        error.error().address = ConnectAddress();
        return error;
      }
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return Fault(stage, TransportFault::kConnectionClosed);
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return Fault(stage, TransportFault::kMalformedAnswer);
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
        return Fault(stage, CertificateFault(code, events_.secure_failure));
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return Fault(stage, TransportFault::kTlsHandshake);
      default:
        return Fault(stage, TransportFault::kOther, CodeText(code));
    }
  }

  // The port a proxy's "host:port" names; a proxy without one listens on HTTP's.
  static std::uint16_t ProxyPort(std::string_view host) {
    constexpr std::uint16_t kHttpPort = 80;
    const auto split = text::SplitUrlHost(host);
    if (!split) return kHttpPort;
    return text::ParseUrlPort(split->port).value_or(kHttpPort);
  }

  // The address of the refused connection: the one WinHTTP last tried, with its port.
  std::string ConnectAddress() const {
    if (events_.connecting_to.empty()) return {};
    std::string address = windows::Narrow(events_.connecting_to);
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    return fmt::format("{}:{}", address, connect_port_);
  }

  static TransportFault CertificateFault(DWORD code, DWORD flags) {
    if (code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
        (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0) {
      return TransportFault::kCertificateWrongHost;
    }
    if (code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
        (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0) {
      return TransportFault::kCertificateExpired;
    }
    if (code == ERROR_WINHTTP_SECURE_INVALID_CA ||
        (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0) {
      return TransportFault::kCertificateUnknownAuthority;
    }
    if (code == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
        (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0) {
      return TransportFault::kCertificateRevoked;
    }
    return TransportFault::kTlsHandshake;
  }

  // Wine has no message texts for WinHTTP's codes, hence a table of our own.
  static std::string CodeText(DWORD code) {
    switch (code) {
      // clang-format off
      case ERROR_WINHTTP_OUT_OF_HANDLES: return "out of handles";
      case ERROR_WINHTTP_INTERNAL_ERROR: return "internal error";
      case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unrecognized scheme";
      case ERROR_WINHTTP_SHUTDOWN: return "client is shutting down";
      case ERROR_WINHTTP_LOGIN_FAILURE: return "login failure";
      case ERROR_WINHTTP_RESEND_REQUEST: return "request must be resent";
      case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED: return "too many headers";
      case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "header too large";
      // clang-format on
      default:
        return fmt::format("winhttp error {}", code);
    }
  }

  HopRequest request_;
  const std::atomic<bool>& canceled_;
  InternetHandle session_;
  HopEvents events_;
  bool through_proxy_ = false;
  std::optional<text::UrlUserInfo> proxy_user_;
  std::uint16_t connect_port_;  // the server's, or the proxy's when there is one
  std::mutex handle_mutex_;
  HINTERNET handle_ = nullptr;  // the request handle, guarded for Abort
};

class WinHttpHop final : public HttpHop {
 public:
  // Closes the requests in flight and waits for their threads; each completes with kCanceled
  // unless its answer was already in. Wine does not end a blocked call when its handle closes:
  // there the wait lasts at most the hop's own time limit.
  ~WinHttpHop() override {
    std::list<Worker> workers;
    {
      const std::scoped_lock lock(workers_mutex_);
      canceled_.store(true);
      workers.swap(workers_);
    }
    for (Worker& worker : workers) worker.hop->Abort();
    for (Worker& worker : workers) worker.thread.join();
  }

  WinHttpHop() = default;
  WinHttpHop(const WinHttpHop&) = delete;
  WinHttpHop& operator=(const WinHttpHop&) = delete;

  void Send(HopRequest request, std::function<void(HopResult)> done) override {
    std::unique_lock lock(workers_mutex_);
    if (canceled_.load()) {
      // Sent from a completion while the sender goes away: no thread may start any more.
      lock.unlock();
      done(std::unexpected(TransportError{.fault = TransportFault::kCanceled}));
      return;
    }
    ReapFinished();
    Worker& worker = workers_.emplace_back();
    worker.hop = std::make_unique<OneHop>(std::move(request), canceled_);
    worker.thread = std::thread([&worker, done = std::move(done)] {
      HopResult result = worker.hop->Run();
      done(std::move(result));
      worker.finished.store(true);
    });
  }

 private:
  struct Worker {
    std::unique_ptr<OneHop> hop;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  // Joins the threads of completed hops; called with workers_mutex_ held.
  void ReapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished.load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::atomic<bool> canceled_{false};
  std::mutex workers_mutex_;
  std::list<Worker> workers_;  // list: a worker's address stays fixed while its thread runs
};

}  // namespace

// The system's roots serve on Windows; SSL_CERT_FILE and SSL_CERT_DIR have no meaning there.
std::unique_ptr<HttpHop> MakeHttpHop(HopSettings /*settings*/) {
  return std::make_unique<WinHttpHop>();
}

}  // namespace quenlith::platform
