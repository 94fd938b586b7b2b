// The token client on WinHTTP. Each exchange runs its blocking WinHTTP calls on a thread of its
// own; exchanges are few and short, and none of them ever holds up another. Redirects are
// followed here rather than by WinHTTP, so that the method rules, the limit and the failure
// texts are the same as on the other platforms.
#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <fmt/format.h>
#include <winhttp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/proxy_environment.h"
#include "token_exchange/token_client.h"
#include "platform/token_failure_texts.h"
#include "platform/windows_text.h"
#include "text/percent_decode.h"
#include "text/quote.h"
#include "text/url.h"

namespace quenlith::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr wchar_t kUserAgent[] = L"quenlith/1.0";
constexpr int kMaxRedirects = 10;
constexpr DWORD kOk = 200;
constexpr INTERNET_PORT kHttpPort = 80;
constexpr INTERNET_PORT kHttpsPort = 443;

bool IsRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 307 and 308 repeat the request as it was; the others turn it into a GET without body.
bool KeepsMethod(DWORD status) { return status == 307 || status == 308; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A URL's host split into the name WinHTTP connects to and the port.
struct Endpoint {
  std::string name;  // without brackets
  INTERNET_PORT port = 0;
};

std::optional<Endpoint> SplitHost(std::string_view host, INTERNET_PORT default_port) {
  Endpoint out{.name = {}, .port = default_port};
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = std::string(host.substr(1, close - 1));
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return std::nullopt;
      port = host.substr(close + 2);
    }
  } else {
    const auto colon = host.rfind(':');
    out.name = std::string(host.substr(0, colon));
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  if (!port.empty()) {
    constexpr unsigned kLargestPort = 65535;
    unsigned value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > kLargestPort) return std::nullopt;
    }
    out.port = static_cast<INTERNET_PORT>(value);
  }
  return out;
}

// Removes "." and ".." segments as a browser or Go's client does for a redirect target.
std::string ResolvePath(std::string_view base, std::string_view reference) {
  std::string full;
  if (reference.empty()) {
    full = base;
  } else if (reference.front() != '/') {
    const auto slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += reference;
  } else {
    full = reference;
  }
  if (full.empty()) return {};

  std::string out = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view element;
  bool more = true;
  while (more) {
    const auto slash = remaining.find('/');
    more = slash != std::string_view::npos;
    element = remaining.substr(0, slash);
    remaining = more ? remaining.substr(slash + 1) : std::string_view();
    if (element == ".") {
      first = false;
      continue;
    }
    if (element == "..") {
      const std::string_view written = std::string_view(out).substr(1);
      const auto last = written.rfind('/');
      if (last == std::string_view::npos) {
        out = "/";
        first = true;
      } else {
        out = "/" + std::string(written.substr(0, last));
      }
      continue;
    }
    if (!first) out += '/';
    out += element;
    first = false;
  }
  if (element == "." || element == "..") out += '/';
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

// `reference` resolved against `base` by the rules of RFC 3986, section 5.2.
std::optional<std::string> ResolveReference(const text::Url& base, text::Url reference) {
  const bool has_scheme = !reference.scheme.empty();
  text::Url url = std::move(reference);
  if (!has_scheme) url.scheme = base.scheme;
  if (has_scheme || !url.host.empty() || url.user) {
    if (!url.SetEscapedPath(ResolvePath(url.EscapedPath(), ""))) return std::nullopt;
    return url.String();
  }
  if (!url.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url.String();
  }
  if (url.path.empty() && !url.force_query && url.raw_query.empty()) {
    url.raw_query = base.raw_query;
    url.force_query = base.force_query;
    if (url.fragment.empty()) {
      url.fragment = base.fragment;
      url.raw_fragment = base.raw_fragment;
    }
  }
  url.host = base.host;
  url.user = base.user;
  if (!url.SetEscapedPath(ResolvePath(base.EscapedPath(), url.EscapedPath()))) return std::nullopt;
  return url.String();
}

// --- One exchange --------------------------------------------------------------------------------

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

// What the request's status callback saw during one hop.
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

// Settings read from the environment once, when the client is made.
struct ClientSettings {
  ProxyEnvironment proxies;
};

// Where a failure was met: its text differs before and after the final header.
enum class Stage { kAwaitingHeader, kReadingBody };

class Exchange {
 public:
  Exchange(const ClientSettings& settings, TokenRequest request, const std::atomic<bool>& canceled)
      : settings_(settings), request_(std::move(request)), canceled_(canceled) {
    if (request_.time_limit.count() > 0) deadline_ = Clock::now() + request_.time_limit;
  }

  TokenResult Run() {
    auto first = text::ParseUrl(request_.url);
    if (!first) {
      return std::unexpected(TokenFailure{
          TokenFailure::Kind::kBuild,
          fmt::format("parse {}: {}", text::Quote(request_.url), first.error().message)});
    }
    session_.Reset(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    text::Url url = std::move(*first);
    bool with_body = true;
    for (int redirects = 0;; ++redirects) {
      url.scheme = Lower(url.scheme);
      address_ = text::RedactedString(url);
      if (!session_) return SendFailure(windows::LastErrorText());
      auto hop = Hop(url, with_body);
      if (!hop) return std::unexpected(std::move(hop.error()));
      if (!hop->location) return std::move(hop->response);

      auto reference = text::ParseUrl(*hop->location);
      std::optional<std::string> next;
      if (reference) next = ResolveReference(url, *reference);
      auto next_url = next ? text::ParseUrl(*next) : Result<text::Url>(Fail("cannot be resolved"));
      if (!next_url) {
        return SendFailure(
            fmt::format("failed to parse Location header {}: {}", text::Quote(*hop->location),
                        reference ? "cannot be resolved" : reference.error().message));
      }
      if (redirects == kMaxRedirects) {
        next_url->scheme = Lower(next_url->scheme);
        address_ = text::RedactedString(*next_url);
        return SendFailure(fmt::format("stopped after {} redirects", kMaxRedirects));
      }
      with_body = with_body && KeepsMethod(static_cast<DWORD>(hop->response.status));
      url = std::move(*next_url);
    }
  }

  // Closes the request in flight, so that a blocked call returns where the system allows it.
  void Abort() {
    const std::scoped_lock lock(handle_mutex_);
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  // Closes the hop's request handle when the hop ends.
  class HopCloser {
   public:
    explicit HopCloser(Exchange& exchange) : exchange_(exchange) {}
    ~HopCloser() { exchange_.Abort(); }
    HopCloser(const HopCloser&) = delete;
    HopCloser& operator=(const HopCloser&) = delete;

   private:
    Exchange& exchange_;
  };

  struct HopResult {
    TokenResponse response;
    std::optional<std::string> location;  // set for a redirect to follow
  };

  TokenFailure Send(std::string_view reason) const {
    return TokenFailure{TokenFailure::Kind::kSend,
                        fmt::format("Post {}: {}", text::Quote(address_), reason)};
  }

  std::unexpected<TokenFailure> SendFailure(std::string_view reason) const {
    return std::unexpected(Send(reason));
  }

  std::optional<DWORD> RemainingMs() const {
    if (!deadline_) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    return static_cast<DWORD>(left.count());
  }

  // WinHTTP's own limits apply per call and do not bound the wait for the answer's header: give
  // each blocking call what is left of the whole exchange. False when nothing is left.
  bool ArmTimeouts(HINTERNET request) const {
    const auto left = RemainingMs();
    if (!left) return false;
    const int limit = static_cast<int>(std::min<DWORD>(*left, INT_MAX));
    ::WinHttpSetTimeouts(request, limit, limit, limit, limit);
    DWORD response_limit = *left;
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit,
                       sizeof response_limit);
    return true;
  }

  std::expected<HopResult, TokenFailure> Hop(const text::Url& url, bool with_body) {
    HopEvents events;
    auto failed = [&](Stage stage, DWORD code) {
      return std::unexpected(Failure(stage, code, url, events));
    };
    if (url.scheme != "http" && url.scheme != "https") {
      return SendFailure(fmt::format("unsupported protocol scheme {}", text::Quote(url.scheme)));
    }
    if (url.host.empty()) return SendFailure("http: no Host in request URL");
    const bool secure = url.scheme == "https";
    const auto endpoint = SplitHost(url.host, secure ? kHttpsPort : kHttpPort);
    if (!endpoint) return SendFailure(fmt::format("invalid host {}", text::Quote(url.host)));
    if (canceled_.load()) return SendFailure(kCanceled);
    if (!RemainingMs()) return SendFailure(kDeadlineAwaitingHeaders);

    const InternetHandle connection(::WinHttpConnect(
        session_.get(), windows::Widen(endpoint->name).c_str(), endpoint->port, 0));
    if (!connection) return failed(Stage::kAwaitingHeader, ::GetLastError());

    std::string target = url.EscapedPath();
    if (target.empty()) target = "/";
    if (!url.raw_query.empty() || url.force_query) target += "?" + url.raw_query;
    // The target is already escaped: WinHTTP must send it as it is.
    const DWORD flags = (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                        WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    HINTERNET request = ::WinHttpOpenRequest(
        connection.get(), with_body ? L"POST" : L"GET", windows::Widen(target).c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    {
      const std::scoped_lock lock(handle_mutex_);
      handle_ = request;
    }
    const HopCloser closer(*this);
    if (request == nullptr) return failed(Stage::kAwaitingHeader, ::GetLastError());

    if (auto configured = Configure(request, url, events); !configured) {
      return std::unexpected(std::move(configured.error()));
    }

    std::wstring headers;
    if (with_body && !request_.content_type.empty()) {
      headers = windows::Widen("Content-Type: " + request_.content_type + "\r\n");
    }
    const DWORD body_size = with_body ? static_cast<DWORD>(request_.body.size()) : 0;
    void* body = with_body && body_size > 0 ? request_.body.data() : WINHTTP_NO_REQUEST_DATA;
    if (!ArmTimeouts(request)) return SendFailure(kDeadlineAwaitingHeaders);
    if (::WinHttpSendRequest(request,
                             headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                             headers.empty() ? 0 : static_cast<DWORD>(-1L), body, body_size,
                             body_size, reinterpret_cast<DWORD_PTR>(&events)) == 0) {
      return failed(Stage::kAwaitingHeader, ::GetLastError());
    }
    if (!ArmTimeouts(request)) return SendFailure(kDeadlineAwaitingHeaders);
    if (::WinHttpReceiveResponse(request, nullptr) == 0) {
      return failed(Stage::kAwaitingHeader, ::GetLastError());
    }
    if (canceled_.load()) return SendFailure(kCanceled);

    HopResult result;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                              WINHTTP_NO_HEADER_INDEX) == 0) {
      return SendFailure("malformed HTTP status code");
    }
    result.response.status = static_cast<int>(status);
    const std::string reason = QueryText(request, WINHTTP_QUERY_STATUS_TEXT).value_or("");
    result.response.status_line =
        reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);

    if (IsRedirect(status)) {
      auto location = QueryText(request, WINHTTP_QUERY_LOCATION);
      if (location && !location->empty()) {
        result.location = std::move(location);
        return result;
      }
    }
    if (status != kOk) return result;  // its body is not wanted

    // The body of a 200 answer is read to the end and dropped: nothing of a token answer is kept.
    std::array<char, 16 * 1024> sink{};
    while (true) {
      if (canceled_.load()) return SendFailure(kCanceled);
      if (!ArmTimeouts(request)) {
        return std::unexpected(
            TokenFailure{TokenFailure::Kind::kReadBody, std::string(kDeadlineReadingBody)});
      }
      DWORD got = 0;
      if (::WinHttpReadData(request, sink.data(), static_cast<DWORD>(sink.size()), &got) == 0) {
        return failed(Stage::kReadingBody, ::GetLastError());
      }
      if (got == 0) return result;
    }
  }

  std::expected<void, TokenFailure> Configure(HINTERNET request, const text::Url& url,
                                              HopEvents& events) {
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS |
                     WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_KEEP_ALIVE;
    ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    ::WinHttpSetStatusCallback(
        request, &OnStatus,
        WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&events);
    ::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);

    // The proxy is decided here, from the snapshot taken at creation; WinHTTP must not consult
    // the system's settings on its own, so the session has none.
    const auto proxy = ProxyForUrl(settings_.proxies, url.String());
    through_proxy_ = proxy.has_value();
    if (!proxy) return {};
    auto proxy_url = text::ParseUrl(*proxy);
    if (!proxy_url || Lower(proxy_url->scheme) != "http" || proxy_url->host.empty()) {
      // WinHTTP speaks plain HTTP to its proxies only.
      return SendFailure(fmt::format("proxyconnect tcp: unsupported proxy {}",
                                     text::Quote(proxy_url ? proxy_url->scheme : *proxy)));
    }
    std::wstring name = windows::Widen(proxy_url->host);
    WINHTTP_PROXY_INFO info{.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                            .lpszProxy = name.data(),
                            .lpszProxyBypass = nullptr};
    ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
    if (proxy_url->user) {
      const std::wstring user = windows::Widen(proxy_url->user->username);
      const std::wstring password = windows::Widen(proxy_url->user->password);
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                         static_cast<DWORD>(user.size()));
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD,
                         const_cast<wchar_t*>(password.c_str()),
                         static_cast<DWORD>(password.size()));
    }
    return {};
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

  // The failure's reason in the short form of the other platforms where WinHTTP tells enough.
  // Wine has no message texts for WinHTTP's codes, hence a table of our own.
  TokenFailure Failure(Stage stage, DWORD code, const text::Url& url,
                       const HopEvents& events) const {
    if (canceled_.load() || code == ERROR_WINHTTP_OPERATION_CANCELLED) {
      return Send(kCanceled);
    }
    if (stage == Stage::kReadingBody) {
      std::string reason = code == ERROR_WINHTTP_TIMEOUT ? std::string(kDeadlineReadingBody)
                           : code == ERROR_WINHTTP_CONNECTION_ERROR ? std::string("unexpected EOF")
                                                                    : CodeText(code);
      return TokenFailure{TokenFailure::Kind::kReadBody, std::move(reason)};
    }
    const std::string host = SplitHost(url.host, 0).value_or(Endpoint{}).name;
    const std::string proxy_prefix = through_proxy_ ? "proxyconnect tcp: " : "";
    std::string reason;
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
        reason = kDeadlineAwaitingHeaders;
        break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        reason = fmt::format("{}dial tcp: lookup {}: no such host", proxy_prefix, host);
        break;
      case ERROR_WINHTTP_CANNOT_CONNECT: {
        const auto endpoint = SplitHost(url.host, url.scheme == "https" ? kHttpsPort : kHttpPort);
        std::string address =
            events.connecting_to.empty() ? host : windows::Narrow(events.connecting_to);
        if (address.find(':') != std::string::npos) address = "[" + address + "]";
        reason = fmt::format("{}dial tcp {}:{}: connect: connection refused", proxy_prefix, address,
                             endpoint ? endpoint->port : 0);
        break;
      }
      case ERROR_WINHTTP_CONNECTION_ERROR:
        reason = "EOF";
        break;
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        reason = "malformed HTTP response";
        break;
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
        reason = CertificateReason(code, events.secure_failure, host);
        break;
      default:
        reason = CodeText(code);
        break;
    }
    return Send(reason);
  }

  static std::string CertificateReason(DWORD code, DWORD flags, const std::string& host) {
    if (code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
        (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0) {
      return fmt::format("{}certificate is not valid for {}", kCertificateFailure, host);
    }
    if (code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
        (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0) {
      return fmt::format("{}certificate has expired or is not yet valid", kCertificateFailure);
    }
    if (code == ERROR_WINHTTP_SECURE_INVALID_CA ||
        (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0) {
      return fmt::format("{}certificate signed by unknown authority", kCertificateFailure);
    }
    if (code == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
        (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0) {
      return fmt::format("{}certificate has been revoked", kCertificateFailure);
    }
    return "tls: handshake failure";
  }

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
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "tls: handshake failure";
      // clang-format on
      default:
        return fmt::format("winhttp error {}", code);
    }
  }

  const ClientSettings& settings_;
  TokenRequest request_;
  const std::atomic<bool>& canceled_;
  std::optional<Clock::time_point> deadline_;
  InternetHandle session_;
  std::string address_;  // the current hop's address, as failure texts show it
  bool through_proxy_ = false;
  std::mutex handle_mutex_;
  HINTERNET handle_ = nullptr;  // the hop's request handle, guarded for Abort
};

class WinHttpTokenClient final : public TokenClient {
 public:
  explicit WinHttpTokenClient(ClientSettings settings) : settings_(std::move(settings)) {}

  // Closes the requests in flight and waits for their threads; each completes with a send
  // failure "context canceled" unless its answer was already in. Wine does not end a blocked
  // call when its handle closes: there the wait lasts at most the exchange's own time limit.
  ~WinHttpTokenClient() override {
    canceled_.store(true);
    std::list<Worker> workers;
    {
      const std::scoped_lock lock(workers_mutex_);
      workers.swap(workers_);
    }
    for (Worker& worker : workers) worker.exchange->Abort();
    for (Worker& worker : workers) worker.thread.join();
  }

  WinHttpTokenClient(const WinHttpTokenClient&) = delete;
  WinHttpTokenClient& operator=(const WinHttpTokenClient&) = delete;

  void Post(TokenRequest request, std::function<void(TokenResult)> done) override {
    const std::scoped_lock lock(workers_mutex_);
    ReapFinished();
    Worker& worker = workers_.emplace_back();
    worker.exchange = std::make_unique<Exchange>(settings_, std::move(request), canceled_);
    worker.thread = std::thread([&worker, done = std::move(done)] {
      TokenResult result = worker.exchange->Run();
      done(std::move(result));
      worker.finished.store(true);
    });
  }

 private:
  struct Worker {
    std::unique_ptr<Exchange> exchange;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  // Joins the threads of completed exchanges; called with workers_mutex_ held.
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

  const ClientSettings settings_;
  std::atomic<bool> canceled_{false};
  std::mutex workers_mutex_;
  std::list<Worker> workers_;  // list: a worker's address stays fixed while its thread runs
};

}  // namespace

std::unique_ptr<TokenClient> MakeTokenClient(const EnvironmentLookup& environment) {
  return std::make_unique<WinHttpTokenClient>(
      ClientSettings{.proxies = ReadProxyEnvironment(environment)});
}

}  // namespace quenlith::platform
