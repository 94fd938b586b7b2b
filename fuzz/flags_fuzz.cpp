// The command-line parser on arbitrary argument lists (the input split at NUL bytes): it ends
// with flags, or with status 0 or 2 and a usage text, never anything else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    args.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  constexpr std::string_view kProgram = "quenlith";
  auto flags = quenlith::cli::ParseFlags(kProgram, args);
  if (flags) return 0;
  const auto& exit = flags.error();
  if (exit.status != quenlith::cli::kExitHelp && exit.status != quenlith::cli::kExitUsage) {
    std::abort();
  }
  if (exit.standard_error.find(quenlith::cli::UsageText(kProgram)) == std::string::npos) {
    std::abort();
  }
  return 0;
}
