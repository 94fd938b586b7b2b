#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "support/service_under_test.h"

namespace quenlith::support {

/// A folder for the service's systemd unit and a recording `systemctl` in front of the real one,
/// both inside a service tree, so the control actions can run without touching the system.
class SystemctlStandIn {
 public:
  /// Environment variable the stand-in takes its exit status from (default 0).
  static constexpr char kStatusVariable[] = "SYSTEMCTL_STANDIN_STATUS";

  /// Creates "<root>/units" and "<root>/standin/systemctl"; fails with the system's reason.
  [[nodiscard]] static Result<SystemctlStandIn> Create(const ServiceDirectory& directory);

  /// The environment that points the service at both: the unit folder and PATH.
  std::vector<std::pair<std::string, std::string>> Environment() const;

  /// Where the unit file of the service goes.
  std::string UnitPath() const { return unit_folder_ + "/quenlith-service.service"; }

  /// The calls so far, one line of arguments each ("enable quenlith-service.service").
  std::vector<std::string> Calls() const;

 private:
  SystemctlStandIn(std::string unit_folder, std::string standin_folder)
      : unit_folder_(std::move(unit_folder)), standin_folder_(std::move(standin_folder)) {}

  std::string unit_folder_;
  std::string standin_folder_;
};

}  // namespace quenlith::support
