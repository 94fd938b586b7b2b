#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/environment_lookup.h"

namespace quenlith::service {

/// The hooks that the service manager (or the foreground runner) calls.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  /// Starts serving and returns at once.
  [[nodiscard]] virtual Result<void> Start() = 0;
  /// Stops serving; returns the graceful stop's failure, if any.
  [[nodiscard]] virtual Result<void> Stop() = 0;
};

struct ServiceDescription {
  std::string name;
  std::string display_name;
  std::string description;
  /// Where the service control reads the variables it heeds (PATH, and the test settings of the
  /// unit folder and the account).
  platform::EnvironmentLookup environment = platform::ProcessEnvironmentLookup();
};

/// A program bound to its service description.
class Service {
 public:
  virtual ~Service() = default;

  /// Runs until stopped: in the foreground until an interrupt, or under the service manager.
  /// Calls Start, later Stop, and returns Stop's failure.
  [[nodiscard]] virtual Result<void> Run() = 0;

  /// Performs "install", "uninstall" or "stop" against the service manager.
  [[nodiscard]] virtual Result<void> Control(std::string_view action) = 0;

  /// The display name, or the service name when the display name is empty.
  virtual std::string Name() const = 0;
};

/// Fails only when the service name is empty. `program` may be null on the control road.
[[nodiscard]] Result<std::unique_ptr<Service>> CreateService(ServiceProgram* program,
                                                             ServiceDescription description);

}  // namespace quenlith::service
