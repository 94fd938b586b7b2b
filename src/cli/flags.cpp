/*
 * Turns command-line arguments into on/off switches, or into an exit status with text for standard
 * error. ParseFlags walks the arguments in order, looks each name up in one constant table and
 * writes through the member pointer found there. UsageText prints the same table, so a new row
 * reaches both. The first error or help request discards the switches gathered so far.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "text/quote.h"

namespace quenlith::cli {
namespace {

struct FlagDefinition {
  std::string_view name;
  std::string_view help;
  bool ControlFlags::*field;
};

// Kept in alphabetical order: the usage text lists the flags in this order.
constexpr std::array<FlagDefinition, 3> kFlags = {{
    {"install", "Install as Windows service", &ControlFlags::install},
    {"stop", "Stop Windows service", &ControlFlags::stop},
    {"uninstall", "Uninstall Windows service", &ControlFlags::uninstall},
}};

const FlagDefinition* FindFlag(std::string_view name) {
  for (const FlagDefinition& flag : kFlags) {
    if (flag.name == name) {
      return &flag;
    }
  }
  return nullptr;
}

// Only these exact spellings match: "tRUE", "yes" and an empty text give nullopt, which ParseFlags
// reports as an error.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) {
      return true;
    }
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) {
      return false;
    }
  }
  return std::nullopt;
}

std::unexpected<FlagExit> Failure(std::string_view program, const std::string& message) {
  return std::unexpected(FlagExit{kExitUsage, message + "\n" + UsageText(program)});
}

}  // namespace

std::string UsageText(std::string_view program) {
  std::string usage = fmt::format("Usage of {}:\n", program);
  for (const FlagDefinition& flag : kFlags) {
    usage += fmt::format("  -{}\n    \t{}\n", flag.name, flag.help);
  }
  return usage;
}

std::expected<ControlFlags, FlagExit> ParseFlags(std::string_view program,
                                                 std::span<const std::string> args) {
  ControlFlags flags;
  for (std::string_view arg : args) {
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        break;  // "--" ends the flags and is itself consumed
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // One or two dashes are gone by now, so "---stop" leaves "-stop" and "-=1" leaves "=1", both
    // refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure(program, fmt::format("bad flag syntax: {}", arg));
    }
    // The "=" search starts after the first character: a leading "=" was rejected above.
    std::optional<std::string_view> value;
    // "-stop=false" splits into "stop" and "false"; "-stop=" gives an empty value, which is not
    // the same as none and fails in ParseBool.
    if (std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const FlagDefinition* flag = FindFlag(name);
    if (flag == nullptr) {
      // Tested after the split, so "-h=1" asks for help too.
      if (name == "h" || name == "help") {
        return std::unexpected(FlagExit{kExitHelp, UsageText(program)});
      }
      return Failure(program, fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      // A bare flag never takes the next argument: in "-stop false" the switch becomes true and
      // "false" then ends the parsing.
      flags.*(flag->field) = true;
      continue;
    }
    std::optional<bool> parsed = ParseBool(*value);
    if (!parsed) {
      return Failure(program, fmt::format("invalid boolean value {} for -{}: parse error",
                                          text::Quote(*value), name));
    }
    // A repeated flag overwrites the earlier one: "-stop -stop=false" ends as false.
    flags.*(flag->field) = *parsed;
  }
  return flags;
}

}  // namespace quenlith::cli
