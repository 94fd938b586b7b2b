// The token client on libcurl: one multi handle, driven by one thread of the client's own,
// carries every exchange at once. Redirects are followed here rather than by curl, so that the
// method rules, the limit and the failure texts are ours.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/proxy_environment.h"
#include "platform/token_client.h"
#include "platform/token_failure_texts.h"
#include "text/quote.h"
#include "text/url.h"

namespace quenlith::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "quenlith/1.0";
constexpr int kMaxRedirects = 10;
constexpr int kOk = 200;
// How long the loop sleeps at most when curl has nothing due; Post and the destructor wake it
// earlier, so this only bounds a missed wake-up.
constexpr int kPollCapMs = 1000;

// The standard reason phrases, for protocols whose status line carries none (HTTP/2 and 3).
std::string_view StandardReason(int status) {
  switch (status) {
    // clang-format off
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
      // clang-format on
  }
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 307 and 308 repeat the request as it was; the others turn it into a GET without body.
bool KeepsMethod(int status) { return status == 307 || status == 308; }

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The host without port and brackets, for name lookup failures.
std::string HostName(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(host.substr(0, host.rfind(':')));
}

std::string FormatSocketAddress(const sockaddr* address) {
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, buffer.data(), buffer.size()) == nullptr) return {};
    return fmt::format("{}:{}", buffer.data(), ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, buffer.data(), buffer.size()) == nullptr) return {};
    return fmt::format("[{}]:{}", buffer.data(), ntohs(v6->sin6_port));
  }
  return {};
}

// Settings read from the environment once, when the client is made.
struct ClientSettings {
  ProxyEnvironment proxies;
  std::string ca_file;       // SSL_CERT_FILE
  std::string ca_directory;  // SSL_CERT_DIR
};

enum class Stage {
  kAwaitingHeader,  // no final answer header yet
  kRedirect,        // a redirect answer with a Location; its body is not read
  kRefused,         // a final answer other than 200; its body is not read
  kReadingBody,     // a 200 answer whose body is being read and dropped
};

// One exchange, from Post to completion, across its redirect hops.
struct Exchange {
  TokenRequest request;
  std::function<void(TokenResult)> done;
  std::optional<Clock::time_point> deadline;
  curl_slist* headers = nullptr;
  bool with_body = true;  // POST with the body, or GET without after 301, 302 or 303
  int redirects = 0;

  // The current hop.
  std::string target;   // the address as handed to curl
  std::string address;  // the address as failure texts show it
  std::string host;     // for name lookup failures
  bool through_proxy = false;
  CURL* easy = nullptr;
  Stage stage = Stage::kAwaitingHeader;
  int status = 0;
  std::string status_line;
  std::optional<std::string> location;
  std::uint64_t body_bytes = 0;
  std::string connect_address;
  std::array<char, CURL_ERROR_SIZE> error{};

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { curl_slist_free_all(headers); }

  void ResetHop() {
    stage = Stage::kAwaitingHeader;
    status = 0;
    status_line.clear();
    location.reset();
    body_bytes = 0;
    connect_address.clear();
    error.fill('\0');
  }
};

TokenFailure SendFailure(const Exchange& exchange, std::string_view reason) {
  return TokenFailure{TokenFailure::Kind::kSend,
                      fmt::format("Post {}: {}", text::Quote(exchange.address), reason)};
}

std::string CurlText(const Exchange& exchange, CURLcode code) {
  if (exchange.error[0] != '\0') return std::string(exchange.error.data());
  return curl_easy_strerror(code);
}

std::string CertificateReason(const Exchange& exchange) {
  long result = X509_V_OK;  // NOLINT(google-runtime-int): curl's type
  curl_easy_getinfo(exchange.easy, CURLINFO_SSL_VERIFYRESULT, &result);
  // curl checks the host name itself once the chain has verified, and says so only in its text.
  constexpr std::string_view kCurlHostMismatch = "target host name";
  if (std::string_view(exchange.error.data()).find(kCurlHostMismatch) != std::string_view::npos) {
    result = X509_V_ERR_HOSTNAME_MISMATCH;
  }
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("{}certificate is not valid for {}", kCertificateFailure, exchange.host);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fmt::format("{}certificate has expired or is not yet valid", kCertificateFailure);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return fmt::format("{}certificate signed by unknown authority", kCertificateFailure);
    default:
      return fmt::format("{}{}", kCertificateFailure,
                         X509_verify_cert_error_string(static_cast<int>(result)));
  }
}

// The reason of a send failure, in the short lower-case form of Go's client where it is easy
// to give, else curl's own text.
std::string SendReason(const Exchange& exchange, CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return std::string(kDeadlineAwaitingHeaders);
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("dial tcp: lookup {}: no such host", exchange.host);
    case CURLE_COULDNT_CONNECT: {
      long os_error = 0;  // NOLINT(google-runtime-int): curl's type
      curl_easy_getinfo(exchange.easy, CURLINFO_OS_ERRNO, &os_error);
      if (os_error == 0 || exchange.connect_address.empty()) break;
      std::string reason = std::generic_category().message(static_cast<int>(os_error));
      if (!reason.empty()) reason[0] = ToLower(reason[0]);
      return fmt::format("{}dial tcp {}: connect: {}",
                         exchange.through_proxy ? "proxyconnect tcp: " : "",
                         exchange.connect_address, reason);
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return CertificateReason(exchange);
    case CURLE_GOT_NOTHING:
      return "EOF";
    default:
      break;
  }
  return CurlText(exchange, code);
}

std::string ReadBodyReason(const Exchange& exchange, CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return std::string(kDeadlineReadingBody);
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    default:
      return CurlText(exchange, code);
  }
}

// Sees every header line of every answer on the hop, interim ones included. Once the final
// header is complete it decides: a 200 goes on to its body; a redirect or any other status ends
// the transfer at once, since neither body is wanted.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (exchange.stage != Stage::kAwaitingHeader) return length;  // trailers after a 200 body

  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    const std::string_view version = line.substr(0, space);
    std::string_view status = space == std::string_view::npos ? "" : line.substr(space);
    while (status.starts_with(' ')) status.remove_prefix(1);
    const std::string_view code = status.substr(0, status.find(' '));
    exchange.status = 0;
    constexpr std::size_t kCodeDigits = 3;
    if (code.size() == kCodeDigits &&
        code.find_first_not_of("0123456789") == std::string_view::npos) {
      for (const char c : code) exchange.status = exchange.status * 10 + (c - '0');
    }
    // HTTP/1.x carries the reason phrase, kept as sent; later versions carry none.
    if (version.starts_with("HTTP/1")) {
      exchange.status_line = std::string(status);
    } else {
      exchange.status_line = fmt::format("{} {}", exchange.status, StandardReason(exchange.status));
    }
    exchange.location.reset();
    return length;
  }

  if (line.empty()) {
    constexpr int kFirstFinalStatus = 200;
    constexpr int kFirstInterimStatus = 100;
    if (exchange.status >= kFirstInterimStatus && exchange.status < kFirstFinalStatus) {
      return length;  // an interim answer; the real one follows
    }
    if (IsRedirect(exchange.status) && exchange.location && !exchange.location->empty()) {
      exchange.stage = Stage::kRedirect;
      return 0;  // ends the transfer
    }
    if (exchange.status != kOk) {
      exchange.stage = Stage::kRefused;
      return 0;
    }
    exchange.stage = Stage::kReadingBody;
    return length;
  }

  constexpr std::string_view kLocation = "location:";
  if (!exchange.location && line.size() >= kLocation.size() &&
      Lower(line.substr(0, kLocation.size())) == kLocation) {
    exchange.location = std::string(TrimBlanks(line.substr(kLocation.size())));
  }
  return length;
}

// The body of a 200 answer is counted and dropped: nothing of a token answer is kept.
std::size_t OnBody(char* /*data*/, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  exchange.body_bytes += size * count;
  return size * count;
}

// Notes the address each connection goes to, so that a refused connection can name it.
curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) exchange.connect_address = FormatSocketAddress(&address->addr);
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Resolves a redirect's Location against the address that answered with it.
std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  constexpr unsigned int kAnyScheme = CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), kAnyScheme) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), kAnyScheme) != CURLUE_OK) {
    return std::nullopt;
  }
  char* resolved = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return std::nullopt;
  std::string out(resolved);
  curl_free(resolved);
  return out;
}

class CurlTokenClient final : public TokenClient {
 public:
  explicit CurlTokenClient(ClientSettings settings)
      : settings_(std::move(settings)), multi_(curl_multi_init()) {
    worker_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  }

  // Stops the loop at once; exchanges still in flight complete on the client's thread with a
  // send failure "context canceled", so every caller gets its answer.
  ~CurlTokenClient() override {
    worker_.request_stop();
    curl_multi_wakeup(multi_);
    worker_.join();
    curl_multi_cleanup(multi_);
  }

  CurlTokenClient(const CurlTokenClient&) = delete;
  CurlTokenClient& operator=(const CurlTokenClient&) = delete;

  void Post(TokenRequest request, std::function<void(TokenResult)> done) override {
    auto exchange = std::make_unique<Exchange>();
    if (request.time_limit.count() > 0) exchange->deadline = Clock::now() + request.time_limit;
    exchange->request = std::move(request);
    exchange->done = std::move(done);
    {
      const std::scoped_lock lock(queue_mutex_);
      queue_.push_back(std::move(exchange));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      StartQueued();
      int running = 0;
      curl_multi_perform(multi_, &running);
      CollectFinished();
      curl_multi_poll(multi_, nullptr, 0, kPollCapMs, nullptr);
    }
    CancelAll();
  }

  void StartQueued() {
    std::vector<std::unique_ptr<Exchange>> started;
    {
      const std::scoped_lock lock(queue_mutex_);
      started.swap(queue_);
    }
    for (auto& exchange : started) {
      exchange->headers = BuildHeaders(exchange->request.content_type);
      std::string target = exchange->request.url;
      StartHop(std::move(exchange), std::move(target));
    }
  }

  static curl_slist* BuildHeaders(const std::string& content_type) {
    curl_slist* headers = nullptr;
    if (!content_type.empty()) {
      headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    }
    // curl would otherwise wait for "100 Continue" before sending a large body, and announce an
    // "Accept" that the exchange has no use for.
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Accept:");
    return headers;
  }

  // Starts one request of the exchange; on a failure before the wire, completes it.
  void StartHop(std::unique_ptr<Exchange> exchange, std::string target) {
    auto url = text::ParseUrl(target);
    if (!url) {
      // Only the first address can fail here: a redirect target was parsed before.
      TokenFailure failure{TokenFailure::Kind::kBuild,
                           fmt::format("parse {}: {}", text::Quote(target), url.error().message)};
      Complete(std::move(exchange), std::unexpected(std::move(failure)));
      return;
    }
    url->scheme = Lower(url->scheme);
    exchange->target = std::move(target);
    exchange->address = text::RedactedString(*url);
    exchange->host = HostName(url->host);
    exchange->ResetHop();

    std::optional<std::string> refusal;
    long timeout_ms = 0;  // NOLINT(google-runtime-int): curl's type; 0 is no limit
    if (url->scheme != "http" && url->scheme != "https") {
      refusal = fmt::format("unsupported protocol scheme {}", text::Quote(url->scheme));
    } else if (url->host.empty()) {
      refusal = "http: no Host in request URL";
    } else if (exchange->deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*exchange->deadline - Clock::now());
      if (left.count() <= 0) refusal = std::string(kDeadlineAwaitingHeaders);
      timeout_ms = static_cast<long>(left.count());  // NOLINT(google-runtime-int)
    }
    if (!refusal) {
      exchange->easy = curl_easy_init();
      if (exchange->easy == nullptr) refusal = "out of memory";
    }
    if (!refusal) {
      Configure(*exchange, timeout_ms);
      if (const CURLMcode added = curl_multi_add_handle(multi_, exchange->easy);
          added != CURLM_OK) {
        refusal = curl_multi_strerror(added);
      }
    }
    if (refusal) {
      TokenFailure failure = SendFailure(*exchange, *refusal);
      Complete(std::move(exchange), std::unexpected(std::move(failure)));
      return;
    }
    CURL* easy = exchange->easy;
    active_.emplace(easy, std::move(exchange));
  }

  void Configure(Exchange& exchange, long timeout_ms) {  // NOLINT(google-runtime-int)
    CURL* easy = exchange.easy;
    curl_easy_setopt(easy, CURLOPT_URL, exchange.target.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &exchange);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.error.data());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange.headers);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (exchange.with_body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(exchange.request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, exchange.request.body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.ca_file.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, settings_.ca_file.c_str());
    }
    if (!settings_.ca_directory.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAPATH, settings_.ca_directory.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, settings_.ca_directory.c_str());
    }

    // The proxy is decided here, from the snapshot taken at creation; curl must not consult
    // the environment on its own, so both settings are always given.
    const auto proxy = ProxyForUrl(settings_.proxies, exchange.target);
    exchange.through_proxy = proxy.has_value();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy ? "" : "*");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }

  void CollectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message dies with the handle's removal: take what is needed first.
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      auto found = active_.find(easy);
      if (found == active_.end()) continue;
      std::unique_ptr<Exchange> exchange = std::move(found->second);
      active_.erase(found);
      Conclude(std::move(exchange), code);
    }
  }

  void Conclude(std::unique_ptr<Exchange> exchange, CURLcode code) {
    switch (exchange->stage) {
      case Stage::kRedirect:
        Detach(*exchange);
        FollowRedirect(std::move(exchange));
        return;
      case Stage::kRefused: {
        TokenResponse response{exchange->status, exchange->status_line};
        Complete(std::move(exchange), std::move(response));
        return;
      }
      case Stage::kReadingBody: {
        if (code == CURLE_OK) {
          TokenResponse response{exchange->status, exchange->status_line};
          Complete(std::move(exchange), std::move(response));
          return;
        }
        TokenFailure failure{TokenFailure::Kind::kReadBody, ReadBodyReason(*exchange, code)};
        Complete(std::move(exchange), std::unexpected(std::move(failure)));
        return;
      }
      case Stage::kAwaitingHeader: {
        // A transfer that ended well without a final header had only interim answers.
        const std::string reason =
            code == CURLE_OK ? std::string("unexpected EOF") : SendReason(*exchange, code);
        TokenFailure failure = SendFailure(*exchange, reason);
        Complete(std::move(exchange), std::unexpected(std::move(failure)));
        return;
      }
    }
  }

  void FollowRedirect(std::unique_ptr<Exchange> exchange) {
    const std::string& location = *exchange->location;
    // The Location is read as Go's URL parser reads it, which also escapes what needs it
    // before curl resolves it against the address that answered.
    auto reference = text::ParseUrl(location);
    std::optional<std::string> next;
    if (reference) next = ResolveLocation(exchange->target, reference->String());
    if (!next) {
      const std::string reason =
          fmt::format("failed to parse Location header {}: {}", text::Quote(location),
                      reference ? "cannot be resolved" : reference.error().message);
      TokenFailure failure = SendFailure(*exchange, reason);
      Complete(std::move(exchange), std::unexpected(std::move(failure)));
      return;
    }
    if (exchange->redirects == kMaxRedirects) {
      if (auto url = text::ParseUrl(*next)) {
        url->scheme = Lower(url->scheme);
        exchange->address = text::RedactedString(*url);
      } else {
        exchange->address = *next;
      }
      TokenFailure failure =
          SendFailure(*exchange, fmt::format("stopped after {} redirects", kMaxRedirects));
      Complete(std::move(exchange), std::unexpected(std::move(failure)));
      return;
    }
    ++exchange->redirects;
    exchange->with_body = exchange->with_body && KeepsMethod(exchange->status);
    StartHop(std::move(exchange), std::move(*next));
  }

  void Detach(Exchange& exchange) {
    if (exchange.easy == nullptr) return;
    curl_multi_remove_handle(multi_, exchange.easy);
    curl_easy_cleanup(exchange.easy);
    exchange.easy = nullptr;
  }

  void Complete(std::unique_ptr<Exchange> exchange, TokenResult result) {
    Detach(*exchange);
    auto done = std::move(exchange->done);
    exchange.reset();
    if (done) done(std::move(result));
  }

  void CancelAll() {
    std::vector<std::unique_ptr<Exchange>> pending;
    for (auto& [easy, exchange] : active_) pending.push_back(std::move(exchange));
    active_.clear();
    {
      const std::scoped_lock lock(queue_mutex_);
      for (auto& exchange : queue_) {
        auto url = text::ParseUrl(exchange->request.url);
        exchange->address = url ? text::RedactedString(*url) : exchange->request.url;
        pending.push_back(std::move(exchange));
      }
      queue_.clear();
    }
    for (auto& exchange : pending) {
      TokenFailure failure = SendFailure(*exchange, kCanceled);
      Complete(std::move(exchange), std::unexpected(std::move(failure)));
    }
  }

  const ClientSettings settings_;
  CURLM* const multi_;
  std::mutex queue_mutex_;
  std::vector<std::unique_ptr<Exchange>> queue_;                 // posted, not yet started
  std::unordered_map<CURL*, std::unique_ptr<Exchange>> active_;  // the client's thread only
  std::jthread worker_;  // last: it starts once everything above is in place
};

void InitializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Variable(const EnvironmentLookup& environment, std::string_view name) {
  return environment(name).value_or("");
}

}  // namespace

std::unique_ptr<TokenClient> MakeTokenClient(const EnvironmentLookup& environment) {
  InitializeCurlOnce();
  return std::make_unique<CurlTokenClient>(ClientSettings{
      .proxies = ReadProxyEnvironment(environment),
      .ca_file = Variable(environment, "SSL_CERT_FILE"),
      .ca_directory = Variable(environment, "SSL_CERT_DIR"),
  });
}

}  // namespace quenlith::platform
