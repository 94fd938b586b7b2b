#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/observer.h"

namespace quenlith::metrics {

/// The service's counts, for the metrics listener. Counting is cheap enough for every request:
/// relaxed atomic increments, the per-request ones spread over a few cache lines by thread.
class Metrics final : public Observer {
 public:
  /// Counts requests of each path in `routes` under its own label, any other path as "other".
  explicit Metrics(std::vector<std::string> routes);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  /// A connection to the service's port was accepted, or has gone.
  void ConnectionOpened() override;
  void ConnectionClosed() override;
  /// One answered request: its decoded path, status and time from reading to answering.
  void RequestDone(std::string_view path, int status, std::chrono::nanoseconds duration) override;

  /// /requestOIDC handed out a link; a callback marked its attempt authenticated.
  void LoginStarted() override;
  void LoginAuthenticated() override;
  /// A login turned down after it started.
  void LoginRefused(Refusal refusal) override;

  /// A token exchange ended, `duration` after it was sent.
  void TokenExchangeDone(TokenOutcome outcome, std::chrono::nanoseconds duration) override;
  /// The store refused a new record because it held its maximum.
  void StoreCapacityRefusal() override;

  /// Where the number of records held is read at each scrape.
  void SetRecordsHeld(std::function<std::int64_t()> records_held);

  /// Every metric in the Prometheus text exposition format, version 0.0.4.
  std::string Exposition() const;

 private:
  struct Shard;
  struct Histogram;

  Shard& ThisThreadShard();
  std::size_t RouteIndex(std::string_view path) const;

  std::vector<std::string> routes_;  // the last one is "other"
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::int64_t> open_connections_{0};
  std::atomic<std::uint64_t> logins_started_{0};
  std::atomic<std::uint64_t> logins_authenticated_{0};
  std::atomic<std::uint64_t> capacity_refusals_{0};
  std::array<std::atomic<std::uint64_t>, kTokenOutcomes> token_outcomes_{};
  std::unique_ptr<Histogram> token_durations_;
  std::array<std::atomic<std::uint64_t>, kRefusals> refusals_{};
  std::function<std::int64_t()> records_held_;
};

}  // namespace quenlith::metrics
