/*
 * Provides the service for platforms where it runs as a plain foreground process: Run starts the
 * program, waits for an interrupt and then stops it, all in the caller's thread.
 */
#include <utility>

#include "platform/interrupt.h"
#include "platform/service.h"

namespace quenlith::platform {

namespace {

// Without a service manager the only mode is the foreground: run until an interrupt.
class ForegroundService final : public Service {
 public:
  ForegroundService(ServiceProgram* program, ServiceDescription description)
      : program_(program), description_(std::move(description)) {}

  Result<void> Run() override {
    // A failed start is returned at once, without waiting and without calling Stop.
    if (auto started = program_->Start(); !started) {
      return started;
    }
    WaitForInterrupt();
    return program_->Stop();
  }

  Result<void> Control(std::string_view /*action*/) override {
    return Fail("Windows service control is not available on this platform");
  }

  std::string Name() const override {
    return description_.display_name.empty() ? description_.name : description_.display_name;
  }

 private:
  // Held but not deleted here, so the program must outlive this service.
  ServiceProgram* program_;
  ServiceDescription description_;
};

}  // namespace

Result<std::unique_ptr<Service>> CreateService(ServiceProgram* program,
                                               ServiceDescription description) {
  if (description.name.empty()) {
    return Fail("config: empty service name");
  }
  return std::make_unique<ForegroundService>(program, std::move(description));
}

}  // namespace quenlith::platform
