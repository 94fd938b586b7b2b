// The service adapter on Linux: the foreground runner, and the actions "install", "uninstall"
// and "stop" on systemd through systemctl.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "service/service.h"
#include "service/systemd_unit.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace quenlith::service {

namespace {

constexpr char kDefaultUnitFolder[] = "/etc/systemd/system";
// Names another folder for the unit file: for tests and package builds, never for operators.
constexpr char kUnitFolderVariable[] = "QUENLITH_SYSTEMD_UNIT_DIR";

std::string UnitFolder() {
  const char* folder = std::getenv(kUnitFolderVariable);
  return folder != nullptr && *folder != '\0' ? folder : kDefaultUnitFolder;
}

// The first executable "systemctl" on PATH; none means systemd is not there to be asked.
Result<std::string> FindSystemctl() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;
    const std::string candidate = std::string(folder) + "/systemctl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Fail("systemd is not available: no systemctl on PATH");
}

// Runs systemctl with `arguments`; its own messages reach the operator on the shared streams.
Result<void> RunSystemctl(const std::string& systemctl, std::vector<std::string> arguments) {
  std::vector<std::string> words{systemctl};
  words.insert(words.end(), std::make_move_iterator(arguments.begin()),
               std::make_move_iterator(arguments.end()));
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::string command = "systemctl";
  for (std::size_t i = 1; i < words.size(); ++i) command += " " + words[i];
  pid_t child = 0;
  if (const int failed =
          ::posix_spawn(&child, systemctl.c_str(), nullptr, nullptr, argv.data(), environ);
      failed != 0) {
    return Fail(command + ": " + std::strerror(failed));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return Fail(command + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return Fail(command + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return Fail(command + ": ended by signal " + std::to_string(WTERMSIG(status)));
}

class SystemdService final : public Service {
 public:
  SystemdService(ServiceProgram* program, ServiceDescription description)
      : program_(program),
        description_(std::move(description)),
        unit_name_(SystemdUnitFileName(description_)) {}

  // Runs in the foreground; under systemd too, which stops it with SIGINT (KillSignal).
  Result<void> Run() override {
    if (auto started = program_->Start(); !started) {
      return started;
    }
    platform::WaitForInterrupt();
    return program_->Stop();
  }

  Result<void> Control(std::string_view action) override {
    Result<void> done = action == "install"     ? Install()
                        : action == "uninstall" ? Uninstall()
                        : action == "stop"      ? Stop()
                                                : Fail("unknown action " + std::string(action));
    if (!done) {
      return Fail("Failed to " + std::string(action) + " " + Name() + ": " + done.error().message);
    }
    return {};
  }

  std::string Name() const override {
    return description_.display_name.empty() ? description_.name : description_.display_name;
  }

 private:
  std::string UnitPath() const { return UnitFolder() + "/" + unit_name_; }

  // Writes the unit, reloads systemd and enables the unit without starting it.
  Result<void> Install() {
    auto executable = platform::ExecutablePath();
    if (!executable) return std::unexpected(executable.error());
    auto systemctl = FindSystemctl();
    if (!systemctl) return std::unexpected(systemctl.error());
    const std::string unit_path = UnitPath();
    if (platform::ProbeFile(unit_path) != platform::FileProbe::kMissing) {
      return Fail("service " + description_.name + " already exists");
    }
    auto unit = SystemdUnitText(description_, *executable);
    if (!unit) return std::unexpected(unit.error());
    if (auto written = platform::WriteWholeFile(unit_path, *unit); !written) return written;
    if (auto reloaded = RunSystemctl(*systemctl, {"daemon-reload"}); !reloaded) {
      ::unlink(unit_path.c_str());
      return reloaded;
    }
    if (auto enabled = RunSystemctl(*systemctl, {"enable", unit_name_}); !enabled) {
      // Leave nothing half-installed behind.
      ::unlink(unit_path.c_str());
      (void)RunSystemctl(*systemctl, {"daemon-reload"});
      return enabled;
    }
    return {};
  }

  // Disables the unit and removes it; a running service goes on until it is stopped.
  Result<void> Uninstall() {
    auto systemctl = FindSystemctl();
    if (!systemctl) return std::unexpected(systemctl.error());
    const std::string unit_path = UnitPath();
    if (platform::ProbeFile(unit_path) == platform::FileProbe::kMissing) {
      return Fail("service " + description_.name + " is not installed");
    }
    if (auto disabled = RunSystemctl(*systemctl, {"disable", unit_name_}); !disabled) {
      return disabled;
    }
    if (::unlink(unit_path.c_str()) != 0) {
      return Fail("remove " + unit_path + ": " + std::strerror(errno));
    }
    return RunSystemctl(*systemctl, {"daemon-reload"});
  }

  // systemctl waits until the service has stopped (SIGINT, then SIGKILL after TimeoutStopSec).
  Result<void> Stop() {
    auto systemctl = FindSystemctl();
    if (!systemctl) return std::unexpected(systemctl.error());
    return RunSystemctl(*systemctl, {"stop", unit_name_});
  }

  ServiceProgram* program_;
  ServiceDescription description_;
  std::string unit_name_;
};

}  // namespace

Result<std::unique_ptr<Service>> CreateService(ServiceProgram* program,
                                               ServiceDescription description) {
  if (description.name.empty()) {
    return Fail("config: empty service name");
  }
  return std::make_unique<SystemdService>(program, std::move(description));
}

}  // namespace quenlith::service
