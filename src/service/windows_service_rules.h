#pragma once

// The decisions of the Windows service adapter that need no Windows call, kept apart so that
// tests reach them directly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace quenlith::service::windows {

/// `argument` written as one argument of a Windows command line, by the rules that
/// CommandLineToArgvW reads back: unchanged when it holds no blank, tab, double quote or
/// backslash; enclosed in double quotes when it holds a blank or a tab; a double quote and the
/// backslashes before it escaped with backslashes; "\"\"" for an empty argument.
std::string QuoteCommandLineArgument(std::string_view argument);

/// The stop wait when the registry names none.
inline constexpr std::chrono::milliseconds kDefaultWaitToKill{20'000};
/// Added to the registry's wait, so the service manager's own limit passes first.
inline constexpr std::chrono::milliseconds kStopWaitMargin{100};
/// How often "stop" looks at the service's state.
inline constexpr std::chrono::milliseconds kStopPollInterval{50};

/// How long "stop" waits for the service to reach STOPPED: the registry's
/// WaitToKillServiceTimeout text as decimal milliseconds (nullopt when it could not be read; the
/// default also replaces a text that is not a decimal number), plus kStopWaitMargin.
std::chrono::milliseconds StopWaitLimit(std::optional<std::string_view> wait_to_kill_text);

/// What the mode decision knows of the process that started this one.
struct ParentProcess {
  std::string image_name;
  std::uint32_t session = 0;
};

/// The system the program runs on, as far as the mode decision cares.
enum class SystemKind {
  kWindows,
  kWine,  // runs every process, its service manager included, in session 1
};

/// True when `parent` is the service manager: image name "services.exe" in any letter case, in
/// session 0 (in any session under Wine). False when the parent was not found.
bool IsServiceManager(const std::optional<ParentProcess>& parent, SystemKind system);

/// How "stop" ended its wait.
enum class StopWaitEnd {
  kStopped,
  kTimedOut,  // the limit passed first; the action still counts as a success
};

/// Pauses the stop wait between two questions; tests give their own.
using StopWaitSleep = std::function<void(std::chrono::milliseconds)>;

/// Waits until `query_stopped` answers true, asking every kStopPollInterval (after `sleep`), for
/// at most `limit` counted from the call on `clock`'s steady clock. `stopped_now` is the state
/// already known (from the stop request). Fails with the first failure of `query_stopped`.
[[nodiscard]] Result<StopWaitEnd> WaitForStopped(bool stopped_now, std::chrono::milliseconds limit,
                                                 const std::function<Result<bool>()>& query_stopped,
                                                 const Clock& clock, const StopWaitSleep& sleep);

}  // namespace quenlith::service::windows
