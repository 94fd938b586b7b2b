#include "main/program.h"

#include "logging/process_logger.h"

namespace quenlith {

program::~program() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

Result<void> program::Start() {
  thread_ = std::thread([this] { run(); });
  return {};
}

void program::run() {
  if (auto served = server_->ListenAndServe(); !served) {
    logging::Print("Server error: {}", served.error().message);
  }
}

Result<void> program::Stop() {
  auto stopped = server_->Shutdown(kStopLimit);
  // run() returns as soon as the shutdown has begun.
  if (thread_.joinable()) {
    thread_.join();
  }
  return stopped;
}

}  // namespace quenlith
