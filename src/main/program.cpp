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
  if (auto bound = server_->Listen(); !bound) {
    logging::Print("Server error: {}", bound.error().message);
    return;
  }
  server_->Serve();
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
