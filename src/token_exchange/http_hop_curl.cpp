// Single requests on libcurl: one multi handle carries every hop at once, driven by socket
// readiness (epoll) on one thread of the sender's own, so each wake-up touches only the sockets
// that are ready. curl follows no redirect and reads no environment of its own.
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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

#include "common/error.h"
#include "text/system_reason.h"
#include "token_exchange/curl_transfer.h"
#include "token_exchange/http_hop.h"

namespace quenlith::token_exchange {
namespace {

using Clock = std::chrono::steady_clock;
using curl::Transfer;

// How long the loop sleeps at most when curl has nothing due; Send and the destructor wake it
// earlier, so this only bounds a missed wake-up.
constexpr int kPollCapMs = 1000;
constexpr int kEventsPerWait = 256;
// Hops in flight from which a new one no longer looks for a connection to reuse.
constexpr std::size_t kBusyHops = 64;

// "<call>: <reason>" for a system call that failed with errno.
Error CallFailed(std::string_view call) {
  return Error{std::string(call) + ": " +
               text::SystemReason(std::generic_category().message(errno))};
}

class CurlHop final : public HttpHop {
 public:
  explicit CurlHop(HopSettings settings) : settings_(std::move(settings)) {
    // Without its descriptors the loop could only spin: it does not start, and every hop fails
    // at once with the reason instead.
    if (auto opened = Open(); !opened) {
      unavailable_ = std::move(opened.error().message);
      return;
    }
    worker_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
  }

  // Stops the loop at once; hops still in flight complete on the sender's thread with
  // kCanceled, so every caller gets its answer.
  ~CurlHop() override {
    if (worker_.joinable()) {
      worker_.request_stop();
      Wake();
      worker_.join();
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (wake_ >= 0) close(wake_);
    if (epoll_ >= 0) close(epoll_);
  }

  CurlHop(const CurlHop&) = delete;
  CurlHop& operator=(const CurlHop&) = delete;

  void Send(HopRequest request, std::function<void(HopResult)> done) override {
    if (unavailable_) {
      done(std::unexpected(
          TransportError{.fault = TransportFault::kSenderUnavailable, .detail = *unavailable_}));
      return;
    }
    auto hop = std::make_unique<Transfer>();
    hop->request = std::move(request);
    hop->done = std::move(done);
    {
      const std::scoped_lock lock(queue_mutex_);
      queue_.push_back(std::move(hop));
    }
    Wake();
  }

 private:
  // Makes what the loop waits on: the epoll set, the wake-up counter in it, and curl's multi
  // handle. Fails with the first call that fails.
  Result<void> Open() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return std::unexpected(CallFailed("epoll_create1"));
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return std::unexpected(CallFailed("eventfd"));
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.fd = wake_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake_event) != 0) {
      return std::unexpected(CallFailed("epoll_ctl"));
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return Fail("curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return {};
  }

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

  std::vector<std::unique_ptr<Transfer>> TakeQueued() {
    std::vector<std::unique_ptr<Transfer>> taken;
    const std::scoped_lock lock(queue_mutex_);
    taken.swap(queue_);
    return taken;
  }

  void StartQueued() {
    for (auto& hop : TakeQueued()) Start(std::move(hop));
  }

  void Start(std::unique_ptr<Transfer> hop) {
    hop->easy = curl_easy_init();
    if (hop->easy == nullptr) {
      TransportError error = curl::Fault(*hop, TransportFault::kOther, "out of memory");
      Complete(std::move(hop), std::unexpected(std::move(error)));
      return;
    }
    curl::Configure(*hop, settings_);
    if (active_.size() >= kBusyHops) {
      // Looking for a connection to reuse walks every connection open to the host, and in a
      // burst nearly all are busy: such a hop takes a connection of its own and closes it
      // afterwards, so that a burst costs time in proportion to its size, not its square.
      curl_easy_setopt(hop->easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(hop->easy, CURLOPT_FORBID_REUSE, 1L);
    }
    if (const CURLMcode added = curl_multi_add_handle(multi_, hop->easy); added != CURLM_OK) {
      TransportError error = curl::Fault(*hop, TransportFault::kOther, curl_multi_strerror(added));
      Complete(std::move(hop), std::unexpected(std::move(error)));
      return;
    }
    CURL* easy = hop->easy;
    active_.emplace(easy, std::move(hop));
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
      std::unique_ptr<Transfer> hop = std::move(found->second);
      active_.erase(found);
      Conclude(std::move(hop), code);
    }
  }

  void Conclude(std::unique_ptr<Transfer> hop, CURLcode code) {
    if (curl::Answered(*hop, code)) {
      HopAnswer answer = std::move(hop->answer);
      Complete(std::move(hop), std::move(answer));
      return;
    }
    TransportError error = curl::Classify(*hop, code);
    Complete(std::move(hop), std::unexpected(std::move(error)));
  }

  void Complete(std::unique_ptr<Transfer> hop, HopResult result) {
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
    std::vector<std::unique_ptr<Transfer>> pending = TakeQueued();
    for (auto& [easy, hop] : active_) pending.push_back(std::move(hop));
    active_.clear();
    while (!pending.empty()) {
      for (auto& hop : pending) {
        TransportError error = curl::Fault(*hop, TransportFault::kCanceled);
        Complete(std::move(hop), std::unexpected(std::move(error)));
      }
      pending = TakeQueued();
    }
  }

  const HopSettings settings_;
  // Made once by Open, before the loop starts; -1 or null when they could not be made.
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd that ends a wait
  CURLM* multi_ = nullptr;
  std::optional<std::string> unavailable_;                  // why the loop could not start
  Clock::time_point timer_due_ = Clock::time_point::max();  // the sender's thread only
  std::mutex queue_mutex_;
  std::vector<std::unique_ptr<Transfer>> queue_;                 // sent, not yet started
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // the sender's thread only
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

}  // namespace quenlith::token_exchange
