#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quenlith::support {

/// How a child ended: by exit with a status, or by a signal.
struct ExitStatus {
  std::optional<int> exit_code;  // set when the child called exit
  std::optional<int> signal;     // set when a signal ended it
  /// "exit status N" or "killed by signal N", for failure messages.
  std::string Describe() const;
};

/// What to start and where its output goes.
struct SpawnOptions {
  std::string executable;                // path passed to exec
  std::vector<std::string> argv;         // argv[0] included
  std::vector<std::string> environment;  // exactly these "NAME=value" entries, nothing inherited
  std::string working_directory;         // empty: the test's own working directory
  std::string stdout_path;               // standard output goes to this file (created/truncated)
  std::string stderr_path;               // standard error goes to this file (created/truncated)
};

/// A started child process. Standard input reads /dev/null; standard output and standard error
/// go to files, so a chatty child never blocks on a full pipe. A child still running when the
/// object goes away is killed with SIGKILL and reaped.
class ChildProcess {
 public:
  /// Starts the child; fails when the spawn fails (for example a missing executable).
  [[nodiscard]] static Result<ChildProcess> Spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  const std::string& stdout_path() const { return stdout_path_; }
  const std::string& stderr_path() const { return stderr_path_; }

  /// Sends `signal_number`; fails when the child has already been reaped or kill fails.
  [[nodiscard]] Result<void> SendSignal(int signal_number);

  /// Sends SIGINT, as Ctrl+C on a console does.
  [[nodiscard]] Result<void> Interrupt();

  /// Whether the child has not ended yet (reaps it when it has).
  bool IsRunning();

  /// Waits until the child ends, at most `bound`. On time-out the child is killed with SIGKILL,
  /// reaped, and the failure names the bound.
  [[nodiscard]] Result<ExitStatus> WaitForExit(std::chrono::milliseconds bound);

  /// The status once the child has been reaped.
  const std::optional<ExitStatus>& exit_status() const { return exit_status_; }

  /// Everything the child has written to standard output so far.
  std::string Stdout() const;
  /// Everything the child has written to standard error so far.
  std::string Stderr() const;

  /// Kills the child with SIGKILL (if still running) and reaps it.
  void Kill();

 private:
  ChildProcess(pid_t pid, std::string stdout_path, std::string stderr_path)
      : pid_(pid), stdout_path_(std::move(stdout_path)), stderr_path_(std::move(stderr_path)) {}
  bool Reap(int options);

  pid_t pid_ = -1;
  std::string stdout_path_;
  std::string stderr_path_;
  std::optional<ExitStatus> exit_status_;
};

/// Polls the file at `path` until its content contains `needle`, at most `bound`. Returns the
/// content at that moment; fails with the last content seen when the bound passes.
[[nodiscard]] Result<std::string> WaitForFileText(const std::string& path, std::string_view needle,
                                                  std::chrono::milliseconds bound);

/// The environment a test child starts from: PATH alone, taken from the test process.
std::vector<std::string> MinimalEnvironment();

}  // namespace quenlith::support
