#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "metrics/metrics.h"

namespace quenlith::server {

/// A second listener, apart from the service's port, that answers GET /metrics with the
/// Prometheus text exposition of `metrics` and every other request with 404 (405 for another
/// method on /metrics). One connection at a time, each closed after its answer: scrapers are few.
class MetricsListener {
 public:
  /// `address` is "host:port" ("127.0.0.1:9100", "[::1]:9100", "localhost:9100"); `metrics`
  /// must outlive the listener.
  MetricsListener(std::string address, const metrics::Metrics& metrics);
  /// Stops serving and joins the listener's thread.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  /// Binds the address and serves on a thread of its own. Fails when the address is not
  /// "host:port" or cannot be listened on: "cannot listen on metrics address \"x\": ...".
  [[nodiscard]] Result<void> Start();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlith::server
