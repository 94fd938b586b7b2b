#include "support/service_under_test.h"

#include <thread>

#include "support/http_client.h"

namespace quenlith::support {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Pace of the port polls; only bounds how soon a listener that opened or closed is noticed.
constexpr milliseconds kAcceptPollInterval{10};

std::string WithOutput(std::string message, const ServiceProcess& process) {
  return message + "\n--- standard output ---\n" + process.Stdout() + "--- standard error ---\n" +
         process.Stderr();
}

}  // namespace

Result<ServiceDirectory> ServiceDirectory::Create(const std::string& binary) {
  auto root = TempDir::Create("quenlith-e2e-");
  if (!root) {
    return std::unexpected(root.error());
  }
  ServiceDirectory directory(std::move(*root));
  auto bin = directory.root_.MakeSubdirectory("bin");
  if (!bin) {
    return std::unexpected(bin.error());
  }
  auto out = directory.root_.MakeSubdirectory("out");
  if (!out) {
    return std::unexpected(out.error());
  }
  directory.binary_directory_ = *bin;
  directory.capture_directory_ = *out;
  const size_t slash = binary.find_last_of('/');
  directory.binary_path_ =
      *bin + "/" + (slash == std::string::npos ? binary : binary.substr(slash + 1));
  if (auto placed = LinkOrCopyExecutable(binary, directory.binary_path_); !placed) {
    return std::unexpected(placed.error());
  }
  return directory;
}

std::string ServiceDirectory::PathBesideBinary(std::string_view name) const {
  return binary_directory_ + "/" + std::string(name);
}

Result<void> ServiceDirectory::WriteConfig(std::string_view content) const {
  return WriteWholeFile(PathBesideBinary("config"), content);
}

Result<std::string> ServiceDirectory::MakeDirectory(std::string_view name) const {
  return root_.MakeSubdirectory(name);
}

std::pair<std::string, std::string> ServiceDirectory::NextCapturePaths() {
  const std::string stem = capture_directory_ + "/run" + std::to_string(++launches_);
  return {stem + ".stdout", stem + ".stderr"};
}

namespace {
constexpr char kPrlimit[] = "/usr/bin/prlimit";
}  // namespace

Result<ServiceProcess> ServiceProcess::Launch(ServiceDirectory& directory,
                                              const LaunchOptions& options) {
  SpawnOptions spawn;
  spawn.executable = directory.binary_path();
  if (options.open_file_limit) {
    // prlimit replaces itself with the binary, so the child is the service all the same.
    const std::string limit = std::to_string(*options.open_file_limit);
    spawn.executable = kPrlimit;
    spawn.argv = {kPrlimit, "--nofile=" + limit + ":" + limit, "--"};
  }
  spawn.argv.push_back(options.argv0.value_or(directory.binary_path()));
  spawn.argv.insert(spawn.argv.end(), options.arguments.begin(), options.arguments.end());
  spawn.environment = MinimalEnvironment();
  for (const auto& [name, value] : options.environment) {
    // A PATH of the test's own replaces the inherited one.
    if (name == "PATH")
      std::erase_if(spawn.environment,
                    [](const std::string& entry) { return entry.starts_with("PATH="); });
    spawn.environment.push_back(name + "=" + value);
  }
  spawn.working_directory = options.working_directory.value_or(directory.binary_directory());
  std::tie(spawn.stdout_path, spawn.stderr_path) = directory.NextCapturePaths();
  if (options.stdout_path) spawn.stdout_path = *options.stdout_path;
  auto child = ChildProcess::Spawn(spawn);
  if (!child) {
    return std::unexpected(child.error());
  }
  return ServiceProcess(std::move(*child));
}

Result<std::string> ServiceProcess::WaitForStdout(std::string_view needle, milliseconds bound) {
  return WaitForFileText(child_.stdout_path(), needle, bound);
}

Result<std::string> ServiceProcess::WaitForStderr(std::string_view needle, milliseconds bound) {
  return WaitForFileText(child_.stderr_path(), needle, bound);
}

Result<void> ServiceProcess::WaitUntilAccepting(uint16_t port, milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  while (!AcceptsConnections("127.0.0.1", port)) {
    if (!child_.IsRunning()) {
      return Fail(WithOutput("the service ended (" + child_.exit_status()->Describe() +
                                 ") before accepting on port " + std::to_string(port),
                             *this));
    }
    if (steady_clock::now() >= deadline) {
      return Fail(WithOutput("port " + std::to_string(port) + " did not accept within " +
                                 std::to_string(bound.count()) + " ms",
                             *this));
    }
    std::this_thread::sleep_for(kAcceptPollInterval);
  }
  return {};
}

Result<void> ServiceProcess::WaitUntilRefusing(uint16_t port, milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  while (AcceptsConnections("127.0.0.1", port)) {
    if (steady_clock::now() >= deadline) {
      return Fail(WithOutput("port " + std::to_string(port) + " still accepted after " +
                                 std::to_string(bound.count()) + " ms",
                             *this));
    }
    std::this_thread::sleep_for(kAcceptPollInterval);
  }
  return {};
}

Result<ExitStatus> ServiceProcess::WaitForExit(milliseconds bound) {
  auto status = child_.WaitForExit(bound);
  if (!status) {
    return Fail(WithOutput(status.error().message, *this));
  }
  return status;
}

Result<ExitStatus> ServiceProcess::InterruptAndWait(milliseconds bound) {
  if (auto sent = child_.Interrupt(); !sent) {
    return Fail(WithOutput(sent.error().message, *this));
  }
  return WaitForExit(bound);
}

Result<RunningService> StartServing(ServiceDirectory& directory, LaunchOptions options) {
  auto reservation = ReservedPort::Open();
  if (!reservation) {
    return std::unexpected(reservation.error());
  }
  const uint16_t port = reservation->port();
  options.environment.emplace_back("PORT", std::to_string(port));
  auto process = ServiceProcess::Launch(directory, options);
  if (!process) {
    return std::unexpected(process.error());
  }
  if (auto ready = process->WaitUntilAccepting(port); !ready) {
    return std::unexpected(ready.error());
  }
  return RunningService{std::move(*reservation), std::move(*process), port};
}

Result<std::string> WaitForLogText(const std::string& path, std::string_view needle,
                                   milliseconds bound) {
  return WaitForFileText(path, needle, bound);
}

}  // namespace quenlith::support
