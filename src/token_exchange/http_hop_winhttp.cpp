// Single requests on WinHTTP in its asynchronous mode: every hop advances from WinHTTP's status
// callback on WinHTTP's own worker threads, so hops in flight hold no thread of ours however many
// there are. WinHTTP follows no redirect and uses no proxy of the system's.
#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <fmt/format.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/windows_text.h"
#include "text/ascii.h"
#include "text/url.h"
#include "token_exchange/http_hop.h"
#include "token_exchange/winhttp_calls.h"
#include "token_exchange/winhttp_faults.h"

namespace quenlith::token_exchange {
namespace {

using platform::windows::Narrow;
using platform::windows::Widen;
using winhttp::InternetHandle;
using winhttp::OpenSession;
using winhttp::QueryText;
using winhttp::StatusText;

using Clock = std::chrono::steady_clock;

constexpr DWORD kCallbackEvents =
    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
    WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER;

// Where a failure was met: after the header only a 200 body is being read.
enum class Stage { kAwaitingHeader, kReadingBody };

// One asynchronous call's completion, as the status callback reported it.
struct Completion {
  DWORD status = 0;
  DWORD value = 0;                    // bytes available or read
  WINHTTP_ASYNC_RESULT failure = {};  // for WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
};

class Hop;

// What the sender and its hops share; a hop may outlive the sender until WinHTTP lets go of it.
struct Shared {
  std::mutex mutex;
  bool stopping = false;
  std::unordered_map<const Hop*, std::weak_ptr<Hop>> in_flight;  // not yet completed
  int completing = 0;  // completions running on other threads
  std::condition_variable settled;
};

// One request in flight. It keeps itself alive from the moment WinHTTP may call back about its
// request until WinHTTP reports that handle closing, which is always the last word about it.
//
// Each step runs under `step_mutex_`. It is recursive because WinHTTP may deliver a completion
// on the calling thread before the call returns; such a completion is parked and taken up by
// the caller's loop, so a long body never deepens the stack.
class Hop : public std::enable_shared_from_this<Hop> {
 public:
  Hop(HopRequest request, std::function<void(HopResult)> done, std::shared_ptr<Shared> shared)
      : request_(std::move(request)),
        done_(std::move(done)),
        shared_(std::move(shared)),
        connect_port_(request_.port) {}

  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  ~Hop() = default;

  // Opens the hop's handles and sends its request; a failure on the way completes the hop.
  void Start(HINTERNET shared_session) {
    const std::scoped_lock lock(step_mutex_);
    if (ended_) return;  // canceled before it could start
    auto proxy = ProxyName();
    if (!proxy) return Complete(std::unexpected(std::move(proxy.error())));
    HINTERNET session = shared_session;
    if (!proxy->empty()) {
      // The proxy goes on the session: a request-level proxy is not honoured everywhere.
      own_session_.Reset(OpenSession(*proxy));
      session = own_session_.get();
    }
    if (session == nullptr) return Fail(Stage::kAwaitingHeader, ::GetLastError());
    connection_.Reset(::WinHttpConnect(session, Widen(request_.host).c_str(), request_.port, 0));
    if (!connection_) return Fail(Stage::kAwaitingHeader, ::GetLastError());

    // The target is already escaped: WinHTTP must send it as it is.
    const DWORD flags = (request_.secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                        WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    handle_ = ::WinHttpOpenRequest(connection_.get(), request_.with_body ? L"POST" : L"GET",
                                   Widen(request_.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (handle_ == nullptr) return Fail(Stage::kAwaitingHeader, ::GetLastError());
    if (::WinHttpSetStatusCallback(handle_, &Hop::OnStatus, kCallbackEvents, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      return Fail(Stage::kAwaitingHeader, ::GetLastError());
    }
    DWORD_PTR context = Context();
    ::WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    self_ = shared_from_this();  // from here on WinHTTP reports the handle's closing
    winhttp::ConfigureRequest(handle_, proxy_user_);

    if (request_.with_body && !request_.content_type.empty()) {
      headers_ = Widen("Content-Type: " + request_.content_type + "\r\n");
    }
    if (!request_.authorization.empty()) {
      headers_ += Widen("Authorization: " + request_.authorization + "\r\n");
    }
    const std::string* body = request_.with_body && request_.body ? request_.body.get() : nullptr;
    const DWORD body_size = body != nullptr ? static_cast<DWORD>(body->size()) : 0;
    // The body stays in `request_` until the send completes, as asynchronous sends require.
    void* body_data = body_size > 0 ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA;
    Run(Call(Stage::kAwaitingHeader, [&] {
      return ::WinHttpSendRequest(
          handle_, headers_.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers_.c_str(),
          headers_.empty() ? 0 : static_cast<DWORD>(-1L), body_data, body_size, body_size,
          Context());
    }));
  }

  // Ends the hop with kCanceled unless it has already ended, and closes its request.
  void Cancel() {
    const std::scoped_lock lock(step_mutex_);
    Complete(std::unexpected(TransportError{.fault = TransportFault::kCanceled}));
  }

  static void CALLBACK OnStatus(HINTERNET /*handle*/, DWORD_PTR context, DWORD status,
                                LPVOID information, DWORD length) {
    // WinHTTP hands back the context it was given, our hop, as an integer.
    auto* hop = reinterpret_cast<Hop*>(context);  // NOLINT(performance-no-int-to-ptr)
    if (hop == nullptr) return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
      // The last call about this request; the hop may go once it returns.
      const std::shared_ptr<Hop> last = std::move(hop->self_);
      return;
    }
    // Closing the request during a step must not end the hop under its own feet.
    const std::shared_ptr<Hop> keep = hop->weak_from_this().lock();
    if (keep == nullptr) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
        if (information != nullptr) {
          const std::scoped_lock lock(hop->events_mutex_);
          hop->connecting_to_.assign(static_cast<const wchar_t*>(information));
        }
        return;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (information != nullptr && length >= sizeof(DWORD)) {
          const std::scoped_lock lock(hop->events_mutex_);
          hop->secure_failure_ = *static_cast<const DWORD*>(information);
        }
        return;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        return hop->Deliver(Completion{.status = status});
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        return hop->Deliver(Completion{
            .status = status,
            .value = information != nullptr ? *static_cast<const DWORD*>(information) : 0});
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        return hop->Deliver(Completion{.status = status, .value = length});
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        if (information == nullptr) return;
        return hop->Deliver(Completion{
            .status = status, .failure = *static_cast<const WINHTTP_ASYNC_RESULT*>(information)});
      default:
        return;
    }
  }

 private:
  DWORD_PTR Context() { return reinterpret_cast<DWORD_PTR>(this); }

  void Deliver(Completion completion) {
    const std::scoped_lock lock(step_mutex_);
    if (ended_) return;  // a late word about a request closed early
    if (calling_) {
      parked_ = completion;  // the caller's loop takes it up when its call returns
      return;
    }
    Run(completion);
  }

  // Takes the hop on from completion to completion until it waits on the network or ends.
  void Run(std::optional<Completion> completion) {
    while (completion) completion = React(*completion);
  }

  // Makes the call that follows a completion; returns the next completion when WinHTTP
  // delivered it during that call.
  std::optional<Completion> React(const Completion& completion) {
    switch (completion.status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        return Call(Stage::kAwaitingHeader,
                    [this] { return ::WinHttpReceiveResponse(handle_, nullptr); });
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        return OnHeader();
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        if (completion.value == 0) return Finish();
        return Call(Stage::kReadingBody, [this, wanted = completion.value] {
          const DWORD size = std::min<DWORD>(wanted, chunk_.size());
          return ::WinHttpReadData(handle_, chunk_.data(), size, nullptr);
        });
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        if (completion.value == 0) return Finish();
        Keep(completion.value);
        return ReadMore();
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const DWORD_PTR call = completion.failure.dwResult;
        Fail(call == API_QUERY_DATA_AVAILABLE || call == API_READ_DATA ? Stage::kReadingBody
                                                                       : Stage::kAwaitingHeader,
             completion.failure.dwError);
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  std::optional<Completion> OnHeader() {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (::WinHttpQueryHeaders(handle_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                              WINHTTP_NO_HEADER_INDEX) == 0) {
      Complete(Fault(Stage::kAwaitingHeader, TransportFault::kMalformedAnswer));
      return std::nullopt;
    }
    answer_.status = static_cast<int>(status);
    answer_.status_text = StatusText(handle_, status);
    if (auto location = QueryText(handle_, WINHTTP_QUERY_LOCATION)) {
      answer_.location = std::string(text::TrimSpacesAndTabs(*location));
    }
    // Several fields of the name come back joined by ", ".
    answer_.cache_control = QueryText(handle_, WINHTTP_QUERY_CACHE_CONTROL).value_or("");
    const std::optional<std::size_t> wanted = BodyToRead(request_, static_cast<int>(status));
    if (!wanted) return Finish();  // its body is not wanted
    request_.body_limit = *wanted;
    return ReadMore();
  }

  // Asks for what has arrived, so that each wait ends with the time limit.
  std::optional<Completion> ReadMore() {
    return Call(Stage::kReadingBody,
                [this] { return ::WinHttpQueryDataAvailable(handle_, nullptr); });
  }

  void Keep(DWORD got) {
    const std::size_t room =
        request_.body_limit - std::min(request_.body_limit, answer_.body.size());
    answer_.body.append(chunk_.data(), std::min<std::size_t>(room, got));
    if (got > room && request_.body_limit > 0) answer_.body_truncated = true;
  }

  std::optional<Completion> Finish() {
    Complete(std::move(answer_));
    return std::nullopt;
  }

  // Makes one asynchronous call on the request, unless the hop has ended meanwhile.
  template <typename Function>
  std::optional<Completion> Call(Stage stage, Function call) {
    if (ended_) return std::nullopt;
    if (!winhttp::ArmTimeouts(handle_, request_.deadline)) {
      Complete(Fault(stage, TransportFault::kTimeLimit));
      return std::nullopt;
    }
    calling_ = true;
    const BOOL made = call();
    const DWORD error = made ? 0 : ::GetLastError();
    calling_ = false;
    if (made == 0) {
      Fail(stage, error);
      return std::nullopt;
    }
    return std::exchange(parked_, std::nullopt);
  }

  // Hands the result over once, then closes the request; WinHTTP's later calls about it find
  // the hop ended. Called with `step_mutex_` held.
  void Complete(HopResult result) {
    if (ended_) return;
    ended_ = true;
    std::function<void(HopResult)> done;
    {
      const std::scoped_lock lock(shared_->mutex);
      shared_->in_flight.erase(this);
      done = std::move(done_);
      ++shared_->completing;
    }
    done(std::move(result));
    {
      const std::scoped_lock lock(shared_->mutex);
      --shared_->completing;
    }
    shared_->settled.notify_all();
    if (handle_ != nullptr) ::WinHttpCloseHandle(std::exchange(handle_, nullptr));
  }

  // The proxy's "host:port" for the session, empty for a direct request. WinHTTP speaks plain
  // HTTP to its proxies only.
  std::expected<std::wstring, TransportError> ProxyName() {
    if (!request_.proxy) return std::wstring();
    const HopProxy& proxy = *request_.proxy;
    if (proxy.scheme.empty()) {
      return Fault(Stage::kAwaitingHeader, TransportFault::kUnsupportedProxy, proxy.address);
    }
    if (text::AsciiLowered(proxy.scheme) != "http" || proxy.host.empty()) {
      return Fault(Stage::kAwaitingHeader, TransportFault::kUnsupportedProxy, proxy.scheme);
    }
    through_proxy_ = true;
    // A proxy without a port listens on HTTP's.
    connect_port_ = proxy.port.value_or(*text::DefaultPort("http"));
    proxy_user_ = proxy.credentials;
    std::string name =
        proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
    if (proxy.port) name += ":" + std::to_string(*proxy.port);
    return Widen(name);
  }

  static std::unexpected<TransportError> Fault(Stage stage, TransportFault fault,
                                               std::string detail = {}) {
    return std::unexpected(TransportError{.fault = fault,
                                          .reading_body = stage == Stage::kReadingBody,
                                          .at_proxy = false,
                                          .address = {},
                                          .detail = std::move(detail)});
  }

  // Completes the hop with the fault of a failed WinHTTP call.
  void Fail(Stage stage, DWORD code) {
    DWORD secure_failure = 0;
    std::wstring connecting_to;
    {
      const std::scoped_lock lock(events_mutex_);
      secure_failure = secure_failure_;
      connecting_to = connecting_to_;
    }
    const TransportFault fault = winhttp::FaultOf(code, secure_failure);
    auto error =
        Fault(stage, fault, fault == TransportFault::kOther ? winhttp::CodeText(code) : "");
    if (fault == TransportFault::kNameNotResolved || fault == TransportFault::kConnectionRefused) {
      error.error().at_proxy = through_proxy_;
    }
    if (fault == TransportFault::kConnectionRefused) {
      error.error().address = ConnectAddress(connecting_to);
    }
    Complete(std::move(error));
  }

  // The address of the refused connection: the one WinHTTP last tried, with its port.
  std::string ConnectAddress(const std::wstring& connecting_to) const {
    if (connecting_to.empty()) return {};
    std::string address = Narrow(connecting_to);
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    return fmt::format("{}:{}", address, connect_port_);
  }

  HopRequest request_;
  std::function<void(HopResult)> done_;  // guarded by shared_->mutex
  const std::shared_ptr<Shared> shared_;
  std::shared_ptr<Hop> self_;  // held while WinHTTP may still call back

  std::recursive_mutex step_mutex_;  // guards everything below up to the events
  InternetHandle own_session_;       // a proxy's session, else the sender's is used
  InternetHandle connection_;
  HINTERNET handle_ = nullptr;  // the request; closed once the hop completes
  std::wstring headers_;
  bool through_proxy_ = false;
  std::optional<text::UrlUserInfo> proxy_user_;
  std::uint16_t connect_port_;  // the server's, or the proxy's when there is one
  bool ended_ = false;
  bool calling_ = false;
  std::optional<Completion> parked_;
  HopAnswer answer_;
  std::array<char, std::size_t{16} * 1024> chunk_{};

  std::mutex events_mutex_;     // notifications that come while a call is under way
  std::wstring connecting_to_;  // the address of the last connection attempt
  DWORD secure_failure_ = 0;    // WINHTTP_CALLBACK_STATUS_FLAG_* of a failed TLS check
};

class WinHttpHop final : public HttpHop {
 public:
  WinHttpHop() : session_(OpenSession({})) {}
  WinHttpHop(const WinHttpHop&) = delete;
  WinHttpHop& operator=(const WinHttpHop&) = delete;

  // Completes every hop in flight with kCanceled and closes its request, then waits for
  // completions already running elsewhere. WinHTTP may still call back about a closed request
  // later; the hop outlives the sender for that.
  ~WinHttpHop() override {
    std::vector<std::shared_ptr<Hop>> in_flight;
    {
      const std::scoped_lock lock(shared_->mutex);
      shared_->stopping = true;
      for (const auto& [key, hop] : shared_->in_flight) {
        if (auto live = hop.lock()) in_flight.push_back(std::move(live));
      }
    }
    for (const auto& hop : in_flight) hop->Cancel();
    std::unique_lock lock(shared_->mutex);
    shared_->settled.wait(lock, [this] { return shared_->completing == 0; });
  }

  void Send(HopRequest request, std::function<void(HopResult)> done) override {
    auto hop = std::make_shared<Hop>(std::move(request), std::move(done), shared_);
    bool stopping = false;
    {
      const std::scoped_lock lock(shared_->mutex);
      stopping = shared_->stopping;
      if (!stopping) shared_->in_flight.emplace(hop.get(), hop);
    }
    // Sent from a completion while the sender goes away: it ends at once.
    if (stopping) return hop->Cancel();
    hop->Start(session_.get());
  }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  InternetHandle session_;  // asynchronous; shared by every direct hop
};

}  // namespace

// The system's roots serve on Windows; SSL_CERT_FILE and SSL_CERT_DIR have no meaning there. The
// settings come by value for the POSIX hop, which keeps them.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::unique_ptr<HttpHop> MakeHttpHop(HopSettings /*settings*/) {
  return std::make_unique<WinHttpHop>();
}

}  // namespace quenlith::token_exchange
