#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quenlith::cli {

/// The service-control flags of the command line; all false means "run the service".
struct ControlFlags {
  bool install = false;
  bool uninstall = false;
  bool stop = false;
};

/// How the process ends instead of running: the exit status and the bytes for standard error.
struct FlagExit {
  int status;
  std::string standard_error;
};

/// Exit status after the help flag.
inline constexpr int kExitHelp = 0;
/// Exit status for a command line that cannot be parsed.
inline constexpr int kExitUsage = 2;

/// Parses `args` (the arguments after the program path) into the control flags. Parsing stops at
/// the first non-flag argument, at a lone "-" and after "--"; later arguments are ignored.
/// Returns a FlagExit for -h/-help (status 0, usage text) and for any error (status 2, the
/// message and the usage text). `program` is the program path as invoked, used in the usage.
std::expected<ControlFlags, FlagExit> ParseFlags(std::string_view program,
                                                 std::span<const std::string> args);

/// The usage text: "Usage of <program>:" and one entry per flag in alphabetical order.
std::string UsageText(std::string_view program);

}  // namespace quenlith::cli
