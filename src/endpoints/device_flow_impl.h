#pragma once

// The inside of DeviceFlow, shared by its two halves: device_start.cpp asks the provider for a
// code and keeps the attempt; device_flow.cpp polls the token endpoint until the attempt ends.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/error.h"
#include "endpoints/attempt_ending.h"
#include "endpoints/device_flow.h"
#include "http/request_context.h"
#include "identity/provider_documents.h"
#include "records/store.h"
#include "token_exchange/token_client.h"

namespace quenlith::endpoints {

class DeviceFlow::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using SharedCompletion = std::shared_ptr<http::Completion>;

  explicit Impl(DeviceFlowParts parts) : parts_(std::move(parts)) {}

  void Run() {
    thread_ = std::thread([this] { io_.run(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      for (auto& [key, attempt] : attempts_) attempt->timer.cancel();
    }
    work_.reset();
    if (thread_.joinable()) thread_.join();
    // Runs the canceled waits here, so that they let go of their attempts.
    io_.restart();
    io_.poll();
    std::lock_guard lock(mutex_);
    attempts_.clear();
  }

  bool Stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  std::size_t Pending() const {
    std::lock_guard lock(mutex_);
    return attempts_.size();
  }

  void Start(http::RequestContext& context);

 private:
  // One device sign-in being asked for. Its parts are used by one step at a time: the timer's
  // handler, then the token request's completion, then the next wait.
  struct Attempt {
    std::shared_ptr<Impl> owner;  // before the timer: the timer's context outlives it
    records::OidcRequest record;
    std::string device_code;
    std::string token_endpoint;
    std::chrono::seconds interval;
    std::chrono::seconds lifetime;
    SteadyClock::time_point deadline;
    boost::asio::steady_timer timer;
  };
  using AttemptPtr = std::shared_ptr<Attempt>;

  // A start on its way to the provider: the request and what it answers, and the attempt's key,
  // whose place in the store is held until the provider has answered.
  struct Starting {
    http::RequestContext& context;
    SharedCompletion completion;
    std::string uuid;
    std::string client_id;
    AttemptTerms terms;
  };
  using StartingPtr = std::shared_ptr<Starting>;

  std::chrono::seconds PlaceHeldFor() const;
  void Reserved(const StartingPtr& start);
  void Authorize(const StartingPtr& start, const identity::ProviderView& view);
  void Keep(const StartingPtr& start, std::string token_endpoint,
            identity::DeviceAuthorization grant);
  void GiveBack(const StartingPtr& start, std::move_only_function<void()> then);
  void Refuse502(const StartingPtr& start, std::string_view details);
  void RefuseOutsideProvider(const StartingPtr& start, std::string_view address,
                             const Error& reason);
  void RefuseUnsaved(const StartingPtr& start, const records::StoreFailure& failure);
  void Wait(const AttemptPtr& attempt);
  void Poll(const AttemptPtr& attempt);
  void OnAnswer(const AttemptPtr& attempt, const token_exchange::TokenResult& result);
  void Finish(const AttemptPtr& attempt, AttemptEnding ending);

  const DeviceFlowParts parts_;
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::thread thread_;

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::unordered_map<const Attempt*, AttemptPtr> attempts_;
};

}  // namespace quenlith::endpoints
