#include "logging/process_logger.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "logging/date_time.h"
#include "logging/log_tee.h"
#include "platform/local_time.h"

namespace quenlith::logging {

namespace {

struct LoggerState {
  std::mutex mutex;
  HandleSink standard_error{platform::kStderr};
  LineSink* sink = &standard_error;
  Layout layout = Layout::kEarly;
  // Every line is put together here, under the lock; the sink copies the bytes it keeps.
  std::string line;
  std::time_t date_second = -1;  // the second that `date_text` shows
  std::string date_text;
};

constexpr std::size_t kKeptLineCapacity = 4096;

LoggerState& State() {
  static LoggerState state;
  return state;
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void SetProcessLoggerOutput(LineSink* sink, Layout layout) {
  LoggerState& state = State();
  const std::lock_guard lock(state.mutex);
  state.sink = sink != nullptr ? sink : &state.standard_error;
  state.layout = sink != nullptr ? layout : Layout::kEarly;
}

void FlushLog() {
  LoggerState& state = State();
  const std::lock_guard lock(state.mutex);
  state.sink->Flush();
}

void WriteLine(std::source_location location, std::string_view message) {
  LoggerState& state = State();
  const std::lock_guard lock(state.mutex);
  std::string& line = state.line;
  line.clear();
  // The date and time change once a second: written then, copied for the other lines.
  const auto now = std::chrono::system_clock::now();
  if (const std::time_t second = std::chrono::system_clock::to_time_t(now);
      second != state.date_second) {
    state.date_text.clear();
    AppendDateTime(state.date_text, platform::LocalTime(now));
    state.date_second = second;
  }
  line += state.date_text;
  line.push_back(' ');
  if (state.layout == Layout::kFull) {
    line += BaseName(location.file_name());
    line.push_back(':');
    line += std::to_string(location.line());
    line += ": ";
  }
  line += message;
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  state.sink->Write(line);
  if (line.capacity() > kKeptLineCapacity) {
    std::string().swap(line);  // an odd long line does not hold its memory for good
  }
}

}  // namespace quenlith::logging
