#include "main/program.h"

#include "logging/process_logger.h"

namespace quenlith {

program::~program() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

Result<void> program::Start() {
  // Listening before the thread starts lets a service that cannot listen end as a failure, so
  // that a supervisor sees it instead of a process that answers nobody.
  if (auto bound = server_->Listen(); !bound) {
    logging::Print("Server error: {}", bound.error().message);
    listen_failed_ = true;
    return std::unexpected(bound.error());
  }
  thread_ = std::thread([this] { server_->Serve(); });
  return {};
}

Result<void> program::Stop() {
  auto stopped = server_->Shutdown(kStopLimit);
  // Serve returns as soon as the shutdown has begun.
  if (thread_.joinable()) {
    thread_.join();
  }
  return stopped;
}

}  // namespace quenlith
