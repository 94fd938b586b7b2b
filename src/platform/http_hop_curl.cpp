// Single requests on libcurl: one multi handle carries every hop at once, driven by socket
// readiness (epoll) on one thread of the sender's own, so each wake-up touches only the sockets
// that are ready. curl follows no redirect and reads no environment of its own.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

#include "platform/http_hop.h"
#include "text/ascii.h"

namespace quenlith::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "quenlith/1.0";
constexpr int kOk = 200;
constexpr int kFirstInterimStatus = 100;
constexpr int kFirstFinalStatus = 200;
// How long the loop sleeps at most when curl has nothing due; Send and the destructor wake it
// earlier, so this only bounds a missed wake-up.
constexpr int kPollCapMs = 1000;
constexpr int kEventsPerWait = 256;
// Hops in flight from which a new one no longer looks for a connection to reuse.
constexpr std::size_t kBusyHops = 64;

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

// A system error's text, starting lower-case like every other reason.
std::string SystemReason(int code) {
  std::string reason = std::generic_category().message(code);
  if (!reason.empty()) reason[0] = text::AsciiLower(reason[0]);
  return reason;
}

enum class Stage {
  kAwaitingHeader,  // no final answer header yet
  kHeaderOnly,      // a final answer other than 200; its body is not read
  kReadingBody,     // a 200 answer whose body is being read
};

// One request, from Send to completion.
struct Hop {
  HopRequest request;
  std::function<void(HopResult)> done;
  curl_slist* headers = nullptr;
  CURL* easy = nullptr;
  Stage stage = Stage::kAwaitingHeader;
  HopAnswer answer;
  std::string connect_address;
  std::array<char, CURL_ERROR_SIZE> error{};

  Hop() = default;
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  ~Hop() { curl_slist_free_all(headers); }
};

TransportError Fault(const Hop& hop, TransportFault fault, std::string detail = {}) {
  return TransportError{.fault = fault,
                        .reading_body = hop.stage == Stage::kReadingBody,
                        .at_proxy = false,
                        .address = hop.connect_address,
                        .detail = std::move(detail)};
}

std::string CurlText(const Hop& hop, CURLcode code) {
  if (hop.error[0] != '\0') return std::string(hop.error.data());
  return curl_easy_strerror(code);
}

TransportError CertificateError(const Hop& hop) {
  long result = X509_V_OK;  // NOLINT(google-runtime-int): curl's type
  curl_easy_getinfo(hop.easy, CURLINFO_SSL_VERIFYRESULT, &result);
  // curl checks the host name itself once the chain has verified, and says so only in its text.
  constexpr std::string_view kCurlHostMismatch = "target host name";
  if (std::string_view(hop.error.data()).find(kCurlHostMismatch) != std::string_view::npos) {
    result = X509_V_ERR_HOSTNAME_MISMATCH;
  }
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Fault(hop, TransportFault::kCertificateWrongHost);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Fault(hop, TransportFault::kCertificateExpired);
    case X509_V_ERR_CERT_REVOKED:
      return Fault(hop, TransportFault::kCertificateRevoked);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Fault(hop, TransportFault::kCertificateUnknownAuthority);
    default:
      return Fault(hop, TransportFault::kCertificateOther,
                   X509_verify_cert_error_string(static_cast<int>(result)));
  }
}

// Sorts curl's result into the faults every platform shares.
TransportError Classify(const Hop& hop, CURLcode code) {
  long os_error = 0;  // NOLINT(google-runtime-int): curl's type
  curl_easy_getinfo(hop.easy, CURLINFO_OS_ERRNO, &os_error);
  const bool proxied = hop.request.proxy.has_value();
  switch (code) {
    case CURLE_OK:  // the transfer ended after interim answers only
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Fault(hop, TransportFault::kConnectionClosed);
    case CURLE_OPERATION_TIMEDOUT:
      return Fault(hop, TransportFault::kTimeLimit);
    case CURLE_COULDNT_RESOLVE_HOST:
      return Fault(hop, TransportFault::kNameNotResolved);
    case CURLE_COULDNT_RESOLVE_PROXY: {
      TransportError error = Fault(hop, TransportFault::kNameNotResolved);
      error.at_proxy = true;
      return error;
    }
    case CURLE_COULDNT_CONNECT: {
      TransportError error = os_error == ECONNREFUSED
                                 ? Fault(hop, TransportFault::kConnectionRefused)
                                 : Fault(hop, TransportFault::kConnectFailed,
                                         os_error != 0 ? SystemReason(static_cast<int>(os_error))
                                                       : CurlText(hop, code));
      // With a proxy, the only connection curl opens is the one to the proxy.
      error.at_proxy = proxied;
      return error;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return CertificateError(hop);
    case CURLE_SSL_CONNECT_ERROR:
      return Fault(hop, TransportFault::kTlsHandshake, CurlText(hop, code));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Fault(hop, TransportFault::kMalformedAnswer);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (os_error == ECONNRESET) return Fault(hop, TransportFault::kConnectionReset);
      break;
    default:
      break;
  }
  return Fault(hop, TransportFault::kOther, CurlText(hop, code));
}

// Sees every header line of every answer, interim ones included. Once the final header is
// complete it decides: a 200 goes on to its body; any other status ends the transfer at once.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  if (hop.stage != Stage::kAwaitingHeader) return length;  // trailers after a 200 body

  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  HopAnswer& answer = hop.answer;
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    const std::string_view version = line.substr(0, space);
    std::string_view status = space == std::string_view::npos ? "" : line.substr(space);
    while (status.starts_with(' ')) status.remove_prefix(1);
    const std::string_view code = status.substr(0, status.find(' '));
    answer.status = 0;
    constexpr std::size_t kCodeDigits = 3;
    if (code.size() == kCodeDigits && std::ranges::all_of(code, text::IsAsciiDigit)) {
      for (const char c : code) answer.status = answer.status * 10 + (c - '0');
    }
    // HTTP/1.x carries the reason phrase, kept as sent; later versions carry none.
    answer.status_text.reset();
    if (version.starts_with("HTTP/1")) answer.status_text = std::string(status);
    answer.location.reset();
    return length;
  }

  if (line.empty()) {
    if (answer.status >= kFirstInterimStatus && answer.status < kFirstFinalStatus) {
      return length;  // an interim answer; the real one follows
    }
    if (answer.status != kOk) {
      hop.stage = Stage::kHeaderOnly;
      return 0;  // ends the transfer: this body is not wanted
    }
    hop.stage = Stage::kReadingBody;
    return length;
  }

  constexpr std::string_view kLocation = "location:";
  if (!answer.location && text::StartsWithIgnoringAsciiCase(line, kLocation)) {
    answer.location = std::string(text::TrimSpacesAndTabs(line.substr(kLocation.size())));
  }
  return length;
}

// Keeps what the caller asked for of a 200 body; the rest is counted out and dropped.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  HopAnswer& answer = hop.answer;
  const std::size_t room =
      hop.request.body_limit - std::min(hop.request.body_limit, answer.body.size());
  answer.body.append(data, std::min(room, length));
  if (length > room && hop.request.body_limit > 0) answer.body_truncated = true;
  return length;
}

// Notes the address each connection goes to, so that a refused connection can name it.
curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& hop = *static_cast<Hop*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) hop.connect_address = FormatSocketAddress(&address->addr);
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

class CurlHop final : public HttpHop {
 public:
  explicit CurlHop(HopSettings settings)
      : settings_(std::move(settings)),
        multi_(curl_multi_init()),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.fd = wake_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake_event);
    worker_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  }

  // Stops the loop at once; hops still in flight complete on the sender's thread with
  // kCanceled, so every caller gets its answer.
  ~CurlHop() override {
    worker_.request_stop();
    Wake();
    worker_.join();
    curl_multi_cleanup(multi_);
    close(wake_);
    close(epoll_);
  }

  CurlHop(const CurlHop&) = delete;
  CurlHop& operator=(const CurlHop&) = delete;

  void Send(HopRequest request, std::function<void(HopResult)> done) override {
    auto hop = std::make_unique<Hop>();
    hop->request = std::move(request);
    hop->done = std::move(done);
    {
      const std::scoped_lock lock(queue_mutex_);
      queue_.push_back(std::move(hop));
    }
    Wake();
  }

 private:
  void Wake() const {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    (void)!write(wake_, &one, sizeof one);
  }

  // curl says which sockets to watch for what; epoll watches them.
  static int OnSocket(CURL* /*easy*/, curl_socket_t socket, int what, void* user,
                      void* /*socket_data*/) {
    const auto& self = *static_cast<CurlHop*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self.epoll_, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    epoll_event event{};
    event.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
    event.data.fd = socket;
    if (epoll_ctl(self.epoll_, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
      epoll_ctl(self.epoll_, EPOLL_CTL_ADD, socket, &event);
    }
    return 0;
  }

  // curl's one timer: when it next needs to run without a socket being ready.
  static int OnTimer(CURLM* /*multi*/, long timeout_ms, void* user) {  // NOLINT(google-runtime-int)
    auto& self = *static_cast<CurlHop*>(user);
    self.timer_due_ = timeout_ms < 0 ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  int WaitLimitMs() const {
    if (timer_due_ == Clock::time_point::max()) return kPollCapMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer_due_ - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollCapMs));
  }

  void Run(const std::stop_token& stop) {
    std::array<epoll_event, kEventsPerWait> events{};
    int running = 0;
    while (!stop.stop_requested()) {
      StartQueued();
      const int ready = epoll_wait(epoll_, events.data(), kEventsPerWait, WaitLimitMs());
      for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        if (event.data.fd == wake_) {
          std::uint64_t count = 0;
          (void)!read(wake_, &count, sizeof count);
          continue;
        }
        int flags = 0;
        if ((event.events & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
        if ((event.events & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
        if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, event.data.fd, flags, &running);
      }
      if (timer_due_ <= Clock::now()) {
        timer_due_ = Clock::time_point::max();  // curl sets it again if it needs it
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      CollectFinished();
    }
    CancelAll();
  }

  std::vector<std::unique_ptr<Hop>> TakeQueued() {
    std::vector<std::unique_ptr<Hop>> taken;
    const std::scoped_lock lock(queue_mutex_);
    taken.swap(queue_);
    return taken;
  }

  void StartQueued() {
    for (auto& hop : TakeQueued()) Start(std::move(hop));
  }

  void Start(std::unique_ptr<Hop> hop) {
    hop->easy = curl_easy_init();
    if (hop->easy == nullptr) {
      TransportError error = Fault(*hop, TransportFault::kOther, "out of memory");
      Complete(std::move(hop), std::unexpected(std::move(error)));
      return;
    }
    Configure(*hop);
    if (active_.size() >= kBusyHops) {
      // Looking for a connection to reuse walks every connection open to the host, and in a
      // burst nearly all are busy: such a hop takes a connection of its own and closes it
      // afterwards, so that a burst costs time in proportion to its size, not its square.
      curl_easy_setopt(hop->easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(hop->easy, CURLOPT_FORBID_REUSE, 1L);
    }
    if (const CURLMcode added = curl_multi_add_handle(multi_, hop->easy); added != CURLM_OK) {
      TransportError error = Fault(*hop, TransportFault::kOther, curl_multi_strerror(added));
      Complete(std::move(hop), std::unexpected(std::move(error)));
      return;
    }
    CURL* easy = hop->easy;
    active_.emplace(easy, std::move(hop));
  }

  void Configure(Hop& hop) {
    CURL* easy = hop.easy;
    const HopRequest& request = hop.request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.error.data());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

    if (request.with_body && !request.content_type.empty()) {
      hop.headers =
          curl_slist_append(hop.headers, ("Content-Type: " + request.content_type).c_str());
    }
    if (!request.authorization.empty()) {
      hop.headers =
          curl_slist_append(hop.headers, ("Authorization: " + request.authorization).c_str());
    }
    // curl would otherwise wait for "100 Continue" before sending a large body, and announce an
    // "Accept" that the exchange has no use for.
    hop.headers = curl_slist_append(hop.headers, "Expect:");
    hop.headers = curl_slist_append(hop.headers, "Accept:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hop.headers);

    if (request.with_body) {
      const std::string& body = request.body ? *request.body : kNoBody;
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    if (request.deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(request.deadline - Clock::now());
      // 0 would mean no limit to curl: a deadline already gone gets the smallest one instead.
      const long timeout_ms = std::max<long>(1, static_cast<long>(left.count()));  // NOLINT
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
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

    // The proxy was chosen above this layer; curl must not consult the environment on its own,
    // so both settings are always given.
    curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, request.proxy ? "" : "*");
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
      std::unique_ptr<Hop> hop = std::move(found->second);
      active_.erase(found);
      Conclude(std::move(hop), code);
    }
  }

  void Conclude(std::unique_ptr<Hop> hop, CURLcode code) {
    const bool answered =
        hop->stage == Stage::kHeaderOnly || (hop->stage == Stage::kReadingBody && code == CURLE_OK);
    if (answered) {
      HopAnswer answer = std::move(hop->answer);
      Complete(std::move(hop), std::move(answer));
      return;
    }
    TransportError error = Classify(*hop, code);
    Complete(std::move(hop), std::unexpected(std::move(error)));
  }

  void Complete(std::unique_ptr<Hop> hop, HopResult result) {
    if (hop->easy != nullptr) {
      curl_multi_remove_handle(multi_, hop->easy);
      curl_easy_cleanup(hop->easy);
    }
    auto done = std::move(hop->done);
    hop.reset();
    if (done) done(std::move(result));
  }

  // Completions may send again; what they send is canceled too, until nothing is left.
  void CancelAll() {
    std::vector<std::unique_ptr<Hop>> pending = TakeQueued();
    for (auto& [easy, hop] : active_) pending.push_back(std::move(hop));
    active_.clear();
    while (!pending.empty()) {
      for (auto& hop : pending) {
        TransportError error = Fault(*hop, TransportFault::kCanceled);
        Complete(std::move(hop), std::unexpected(std::move(error)));
      }
      pending = TakeQueued();
    }
  }

  static inline const std::string kNoBody;
  const HopSettings settings_;
  CURLM* const multi_;
  const int epoll_;
  const int wake_;                                          // an eventfd that ends a wait
  Clock::time_point timer_due_ = Clock::time_point::max();  // the sender's thread only
  std::mutex queue_mutex_;
  std::vector<std::unique_ptr<Hop>> queue_;                 // sent, not yet started
  std::unordered_map<CURL*, std::unique_ptr<Hop>> active_;  // the sender's thread only
  std::jthread worker_;  // last: it starts once everything above is in place
};

void InitializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::unique_ptr<HttpHop> MakeHttpHop(HopSettings settings) {
  InitializeCurlOnce();
  return std::make_unique<CurlHop>(std::move(settings));
}

}  // namespace quenlith::platform
