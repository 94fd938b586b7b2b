#include "logging/log_tee.h"

namespace quenlith::logging {

void LogTee::Write(std::string_view bytes) {
  if (stdout_discarded_ || platform::WriteOnce(platform::kStdout, bytes)) {
    platform::WriteOnce(log_file_, bytes);
  }
}

void HandleSink::Write(std::string_view bytes) { platform::WriteOnce(handle_, bytes); }

}  // namespace quenlith::logging
