#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "support/service_under_test.h"

namespace quenlith::support {

/// A folder for the service's systemd unit and a recording `systemctl` and `useradd` in front of
/// the real ones, inside a service tree, so the control actions can run without touching the
/// system. The service runs under an account that exists, so no account is created.
class SystemctlStandIn {
 public:
  /// Environment variable the stand-in takes its exit status from (default 0).
  static constexpr char kStatusVariable[] = "SYSTEMCTL_STANDIN_STATUS";
  /// The existing account the installed unit names, with its group of the same name.
  static constexpr char kAccount[] = "daemon";

  /// Creates "<root>/units" and "<root>/standin/systemctl"; fails with the system's reason.
  [[nodiscard]] static Result<SystemctlStandIn> Create(const ServiceDirectory& directory);

  /// The environment that points the service at them: the unit folder, the account and PATH.
  std::vector<std::pair<std::string, std::string>> Environment() const;

  /// Where the unit file of the service goes.
  std::string UnitPath() const { return unit_folder_ + "/quenlith-service.service"; }

  /// The calls so far of either tool, one line of arguments each ("enable
  /// quenlith-service.service").
  std::vector<std::string> Calls() const;

 private:
  SystemctlStandIn(std::string unit_folder, std::string standin_folder)
      : unit_folder_(std::move(unit_folder)), standin_folder_(std::move(standin_folder)) {}

  std::string unit_folder_;
  std::string standin_folder_;
};

}  // namespace quenlith::support
