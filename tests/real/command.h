#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "support/child_process.h"
#include "support/service_under_test.h"

namespace quenlith::real {

/// What a finished command left behind.
struct CommandResult {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};

/// Runs `argv` (argv[0] an absolute path) in `folder` with the minimal test environment, its
/// output captured in files there, and waits for its end (bounded by kServiceBound times
/// `bound_factor`, for slow tools on a busy machine).
inline Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                        const std::string& folder, int bound_factor = 1) {
  static int runs = 0;
  const std::string stem = folder + "/command" + std::to_string(++runs);
  auto child = support::ChildProcess::Spawn({.executable = argv.front(),
                                             .argv = argv,
                                             .environment = support::MinimalEnvironment(),
                                             .working_directory = folder,
                                             .stdout_path = stem + ".out",
                                             .stderr_path = stem + ".err"});
  if (!child) return std::unexpected(child.error());
  auto status = child->WaitForExit(support::kServiceBound * bound_factor);
  if (!status) return std::unexpected(status.error());
  return CommandResult{status->exit_code.value_or(-1), child->Stdout(), child->Stderr()};
}

}  // namespace quenlith::real
