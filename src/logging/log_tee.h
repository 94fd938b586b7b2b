#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "logging/process_logger.h"
#include "platform/output.h"

namespace quenlith::logging {

/// Most bytes queued for one destination; beyond it, new lines for that destination are dropped
/// (and counted) until its writer catches up, so a stalled output never grows memory.
inline constexpr std::size_t kQueueLimit = 4U << 20U;

/// How long Flush and the destructor wait, by default, for a destination whose write does not
/// return.
inline constexpr std::chrono::seconds kStuckOutputLimit{2};

/// Takes whole lines for standard output and the log file and returns at once: each destination
/// has a writer thread of its own that writes what has queued up, in order, with one write per
/// batch. A slow or broken standard output never costs the log file a line. Lines dropped at
/// kQueueLimit are counted, and the destination says how many once it takes lines again.
class LogTee final : public LineSink {
 public:
  /// Lines go to `standard_output` (normally platform::kStdout) and `log_file`; a destination
  /// whose write has not returned for `stuck_output_limit` is not waited for any longer.
  LogTee(platform::FileHandle standard_output, platform::FileHandle log_file,
         std::chrono::milliseconds stuck_output_limit = kStuckOutputLimit);
  /// Writes everything queued, then stops the writers.
  ~LogTee() override;

  LogTee(const LogTee&) = delete;
  LogTee& operator=(const LogTee&) = delete;

  void Write(std::string_view bytes) override;

  /// Returns once every line queued before the call is written (a destination whose write has
  /// not returned for the stuck-output limit is given up on).
  void Flush() override;

  /// Lines dropped so far because a destination's queue was full: standard output, log file.
  std::uint64_t DroppedForStandardOutput() const;
  std::uint64_t DroppedForLogFile() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds stuck_output_limit_;
};

/// Writes each line to one handle at once (standard error, for instance).
class HandleSink final : public LineSink {
 public:
  explicit HandleSink(platform::FileHandle handle) : handle_(handle) {}
  void Write(std::string_view bytes) override;

 private:
  platform::FileHandle handle_;
};

}  // namespace quenlith::logging
