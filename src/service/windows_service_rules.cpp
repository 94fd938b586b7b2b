/*
 * Quotes command-line arguments, computes and carries out the wait for a stop, and judges whether
 * a parent process is the service manager. No state is kept between calls: registry text, parent
 * process, clock, sleep and state query all come in as parameters. StopWaitLimit yields a
 * duration, the kind of limit that WaitForStopped turns into a deadline.
 */
#include "service/windows_service_rules.h"

#include <limits>

#include "text/ascii.h"

namespace quenlith::service::windows {

std::string QuoteCommandLineArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  const bool has_blank = argument.find_first_of(" \t") != std::string_view::npos;
  const bool has_escapable = argument.find_first_of("\"\\") != std::string_view::npos;
  if (!has_blank && !has_escapable) return std::string(argument);
  if (!has_escapable) return "\"" + std::string(argument) + "\"";

  std::string out;
  if (has_blank) out += '"';
  // Length of the backslash run just before the current character. The run is already in the
  // output, so a quote adds that many again plus one for itself: a\"b becomes a\\\"b.
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // Backslashes are literal unless a double quote follows them.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (has_blank) {
    // The closing quote must not be escaped by backslashes at the end.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::chrono::milliseconds StopWaitLimit(std::optional<std::string_view> wait_to_kill_text) {
  std::chrono::milliseconds wait = kDefaultWaitToKill;
  if (wait_to_kill_text && !wait_to_kill_text->empty()) {
    // Only plain digits: a sign, blanks or a value too large for the clock are not a wait.
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max() / 10 - 10;
    std::int64_t value = 0;
    bool valid = true;
    for (const char c : *wait_to_kill_text) {
      // One bad character discards the digits before it too: "5000" gives 5100 ms with the margin,
      // "5000x" gives the default, 20100 ms.
      if (!text::IsAsciiDigit(c) || value > kLargest) {
        valid = false;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (valid) wait = std::chrono::milliseconds(value);
  }
  return wait + kStopWaitMargin;
}

bool IsServiceManager(const std::optional<ParentProcess>& parent, SystemKind system) {
  if (!parent) return false;
  constexpr std::string_view kServiceManager = "services.exe";
  if (!text::EqualsIgnoringAsciiCase(parent->image_name, kServiceManager)) return false;
  return parent->session == 0 || system == SystemKind::kWine;
}

Result<StopWaitEnd> WaitForStopped(bool stopped_now, std::chrono::milliseconds limit,
                                   const std::function<Result<bool>()>& query_stopped,
                                   const Clock& clock, const StopWaitSleep& sleep) {
  const auto deadline = clock.SteadyNow() + limit;
  bool stopped = stopped_now;
  while (!stopped) {
    // Checked before each sleep, so a stop seen by the last query wins over the deadline, and a
    // zero limit times out without asking. With instant queries and exact sleeps, a 100 ms limit
    // asks at 50 and 100 ms.
    if (clock.SteadyNow() >= deadline) return StopWaitEnd::kTimedOut;
    sleep(kStopPollInterval);
    Result<bool> state = query_stopped();
    if (!state) return std::unexpected(std::move(state.error()));
    stopped = *state;
  }
  return StopWaitEnd::kStopped;
}

}  // namespace quenlith::service::windows
