#pragma once

#include <string_view>

#include "logging/process_logger.h"
#include "platform/output.h"

namespace quenlith::logging {

/// Writes each line to standard output, then to the log file. When standard output fails or
/// takes fewer bytes, the file does not get the line either.
class LogTee final : public LineSink {
 public:
  explicit LogTee(platform::FileHandle log_file)
      : log_file_(log_file), stdout_discarded_(platform::IsNullDevice(platform::kStdout)) {}
  void Write(std::string_view bytes) override;

 private:
  platform::FileHandle log_file_;
  // Standard output sent to the null device takes every line and shows none: one system call
  // per line saved.
  bool stdout_discarded_;
};

/// Writes each line to one handle (standard error, for instance).
class HandleSink final : public LineSink {
 public:
  explicit HandleSink(platform::FileHandle handle) : handle_(handle) {}
  void Write(std::string_view bytes) override;

 private:
  platform::FileHandle handle_;
};

}  // namespace quenlith::logging
