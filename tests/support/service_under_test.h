#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace quenlith::support {

/// Safety bound for the service to start listening or to end, or for a line to reach its
/// output; generous, as only a broken service comes near it, and a loaded machine must not.
inline constexpr std::chrono::milliseconds kServiceBound{30000};

/// The service's name for its log file when LOG_FILE is not set.
inline constexpr std::string_view kDefaultLogFileName = "quenlith.log";

/// A fresh temporary tree holding a private copy of the service binary in "<root>/bin". The
/// service makes its executable's directory its working directory, so `config` and the log file
/// appear beside that copy. Captured output goes to "<root>/out". Removed on destruction.
class ServiceDirectory {
 public:
  /// Links (or copies) the binary at `binary` into a new tree; fails with the system's reason.
  [[nodiscard]] static Result<ServiceDirectory> Create(const std::string& binary);

  /// The path of the binary copy.
  const std::string& binary_path() const { return binary_path_; }
  /// The directory that holds the binary copy, `config` and the default log file.
  const std::string& binary_directory() const { return binary_directory_; }
  /// The root of the tree.
  const std::string& root() const { return root_.path(); }

  /// `binary_directory()` joined with `name`.
  std::string PathBesideBinary(std::string_view name) const;
  /// The default log file's path.
  std::string LogFilePath() const { return PathBesideBinary(kDefaultLogFileName); }

  /// Writes `content` to `config` beside the binary.
  [[nodiscard]] Result<void> WriteConfig(std::string_view content) const;

  /// Creates the directory `name` under the root (for launches from elsewhere) and returns it.
  [[nodiscard]] Result<std::string> MakeDirectory(std::string_view name) const;

  /// A new pair of capture file paths (standard output, standard error) for one launch.
  std::pair<std::string, std::string> NextCapturePaths();

 private:
  explicit ServiceDirectory(TempDir root) : root_(std::move(root)) {}

  TempDir root_;
  std::string binary_directory_;
  std::string binary_path_;
  std::string capture_directory_;
  int launches_ = 0;
};

/// How to launch the service. The environment starts clean (PATH only), so proxies, LOG_FILE or
/// PORT of the developer's shell never leak in; tests add what they need (for a login, e.g.
/// OVERRIDE_HOST or SSL_CERT_FILE pointing at a test authority).
struct LaunchOptions {
  std::vector<std::string> arguments = {};                            // after argv[0]
  std::vector<std::pair<std::string, std::string>> environment = {};  // added; PATH replaces
  std::optional<std::string> argv0 = {};                              // default: the binary's path
  std::optional<std::string> working_directory = {};  // default: the binary's directory
  std::optional<std::string> stdout_path = {};        // default: a capture file of the directory
  /// Soft and hard limit of open files, set by prlimit(1), which then runs the binary in its own
  /// process. Default: the test's own limits.
  std::optional<unsigned> open_file_limit = {};
};

/// One run of the service binary.
class ServiceProcess {
 public:
  /// Starts the binary of `directory` as `options` say; fails when the spawn fails.
  [[nodiscard]] static Result<ServiceProcess> Launch(ServiceDirectory& directory,
                                                     const LaunchOptions& options);

  ChildProcess& child() { return child_; }

  /// Everything written to standard output so far.
  std::string Stdout() const { return child_.Stdout(); }
  /// Everything written to standard error so far.
  std::string Stderr() const { return child_.Stderr(); }

  /// Waits until standard output contains `needle`; returns the whole output then.
  [[nodiscard]] Result<std::string> WaitForStdout(std::string_view needle,
                                                  std::chrono::milliseconds bound = kServiceBound);
  /// Waits until standard error contains `needle`; returns the whole output then.
  [[nodiscard]] Result<std::string> WaitForStderr(std::string_view needle,
                                                  std::chrono::milliseconds bound = kServiceBound);

  /// Waits until 127.0.0.1:`port` accepts connections; fails early when the process ends.
  [[nodiscard]] Result<void> WaitUntilAccepting(uint16_t port,
                                                std::chrono::milliseconds bound = kServiceBound);

  /// Waits until 127.0.0.1:`port` refuses connections, as it does once the service has closed
  /// its listener (the first step of a stop) on a port that stays reserved.
  [[nodiscard]] Result<void> WaitUntilRefusing(uint16_t port,
                                               std::chrono::milliseconds bound = kServiceBound);

  /// Waits for the end (SIGKILL and failure after `bound`).
  [[nodiscard]] Result<ExitStatus> WaitForExit(std::chrono::milliseconds bound = kServiceBound);

  /// Sends SIGINT, then waits for the end as WaitForExit does.
  [[nodiscard]] Result<ExitStatus> InterruptAndWait(
      std::chrono::milliseconds bound = kServiceBound);

 private:
  explicit ServiceProcess(ChildProcess child) : child_(std::move(child)) {}
  ChildProcess child_;
};

/// A service that is listening on `port`.
struct RunningService {
  // First, so it goes last: the port stays held until the process has been stopped.
  ReservedPort reservation;
  ServiceProcess process;
  uint16_t port = 0;
};

/// Reserves a port, launches the service with PORT set to it (plus `options`), and waits until
/// the port accepts connections. The reservation lives as long as the RunningService: no test
/// running in parallel can take the port before the service listens, and once the service has
/// stopped, connections to it are refused. Fails, with the captured output, when the service
/// ends or does not listen in time.
[[nodiscard]] Result<RunningService> StartServing(ServiceDirectory& directory,
                                                  LaunchOptions options = {});

/// Waits until the file at `path` contains `needle`; returns its content then.
[[nodiscard]] Result<std::string> WaitForLogText(const std::string& path, std::string_view needle,
                                                 std::chrono::milliseconds bound = kServiceBound);

}  // namespace quenlith::support
