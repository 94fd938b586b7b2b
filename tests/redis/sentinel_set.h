#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace quenlith::redis {

/// A primary, one replica of it and three sentinels watching it, all of the system's packages on
/// reserved loopback ports with nothing saved to disk; every process is stopped by its PID when
/// the object goes.
class SentinelSet {
 public:
  /// The name the sentinels know the primary by.
  static constexpr std::string_view kPrimaryName = "quenlith";

  /// Starts them, the sentinels asking for `sentinel_password` when given, and waits until the
  /// replica has synchronised and every sentinel knows the replica and the two other sentinels.
  [[nodiscard]] static Result<std::unique_ptr<SentinelSet>> Start(
      std::optional<std::string> sentinel_password);

  std::uint16_t primary_port() const { return ports_[0].port(); }
  std::uint16_t replica_port() const { return ports_[1].port(); }
  std::uint16_t sentinel_port(int index) const { return ports_[2 + index].port(); }

  /// "redis-sentinel://127.0.0.1:<s1>,127.0.0.1:<s2>,127.0.0.1:<s3>/quenlith".
  std::string Url() const;

  /// Sends `signal_number` to the primary (0), the replica (1) or a sentinel (2 to 4).
  [[nodiscard]] Result<void> Signal(int process, int signal_number);

  /// Waits until the replica has every write the primary took so far (WAIT 1).
  [[nodiscard]] Result<void> WaitReplicated();

  /// The port of the primary that sentinel `index` names now; nullopt when it cannot tell.
  std::optional<std::uint16_t> PrimaryPortSaidBy(int index) const;

 private:
  SentinelSet() = default;
  Result<void> Launch(int process, const std::string& executable,
                      std::vector<std::string> arguments);
  Result<void> WaitUntilWatched() const;

  std::optional<std::string> sentinel_password_;
  std::vector<support::ReservedPort> ports_;
  std::optional<support::TempDir> directory_;
  std::vector<std::optional<support::ChildProcess>> processes_;
};

}  // namespace quenlith::redis
