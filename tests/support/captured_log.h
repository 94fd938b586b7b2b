#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/process_logger.h"

namespace quenlith::support {

/// How often `needle` occurs in `text`, overlapping occurrences included.
inline int CountOf(std::string_view text, std::string_view needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

/// A log sink that keeps every line written to it, for tests to read; any thread may write.
/// Header-only, so the tests of every system (the Windows ones included) take it without a
/// library of its own.
class CapturedLog final : public logging::LineSink {
 public:
  void Write(std::string_view bytes) override {
    {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(bytes);
      text_ += bytes;
    }
    written_.notify_all();
  }

  /// The lines so far, one per write, in order.
  std::vector<std::string> Lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  /// The lines so far without the date and time that start each ("2024/01/31 23:59:59 ").
  std::vector<std::string> Messages() const {
    constexpr std::size_t kDateTimeLength = 20;
    std::vector<std::string> messages = Lines();
    for (std::string& message : messages) {
      message.erase(0, std::min(kDateTimeLength, message.size()));
    }
    return messages;
  }

  /// The lines so far, joined.
  std::string Text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }

  /// How often `needle` occurs in the text so far.
  int Count(std::string_view needle) const { return CountOf(Text(), needle); }

  /// Waits until the text holds `needle`, at most `bound`; returns whether it does.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, bound, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::vector<std::string> lines_;
  std::string text_;  // the lines joined
};

}  // namespace quenlith::support
