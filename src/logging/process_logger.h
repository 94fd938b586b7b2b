#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <iterator>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quenlith::logging {

/// Where log bytes go. Each call is one whole line (or request line) written at once.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void Write(std::string_view bytes) = 0;
  /// Returns once the lines written so far have reached their destination.
  virtual void Flush() {}
};

enum class Layout {
  kEarly,  // date and time
  kFull,   // date, time and the source location of the call
};

/// Points the process logger at `sink` (which must outlive every later log call) with `layout`.
/// Called during start-up, while no other thread logs. Null restores standard error, early layout.
void SetProcessLoggerOutput(LineSink* sink, Layout layout);

/// Writes one line through the process logger: header, message, and a line feed unless the
/// message ends with one.
void WriteLine(std::source_location location, std::string_view message);

/// A format text together with the place of the logging call.
template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location location;

  template <typename Text>
  consteval FormatAt(const Text& text,  // NOLINT(google-explicit-constructor)
                     std::source_location where = std::source_location::current())
      : format(text), location(where) {}
};

/// Logs one line: `Print("UUID {} not found in cache", key)`.
template <typename... Args>
void Print(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  // Formatted on the stack: an ordinary message needs no allocation of its own.
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format.format, std::forward<Args>(args)...);
  WriteLine(format.location, std::string_view(message.data(), message.size()));
}

/// Returns once every line logged so far, request lines included, has been written.
void FlushLog();

/// Logs one line, then ends the process with exit status 1.
template <typename... Args>
[[noreturn]] void Fatal(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  WriteLine(format.location, fmt::format(format.format, std::forward<Args>(args)...));
  FlushLog();
  // Other threads may still run: leave without destructors.
  std::_Exit(1);
}

}  // namespace quenlith::logging
