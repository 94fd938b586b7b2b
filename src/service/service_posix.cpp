// The service adapter on Linux: the foreground runner, and the actions "install", "uninstall"
// and "stop" on systemd through systemctl.
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// `name`'s value in `environment`, or `otherwise` when it is unset or empty.
std::string ValueOr(const platform::EnvironmentLookup& environment, std::string_view name,
                    std::string_view otherwise) {
  std::optional<std::string> value = environment(name);
  return value && !value->empty() ? std::move(*value) : std::string(otherwise);
}

std::string UnitFolder(const platform::EnvironmentLookup& environment) {
  return ValueOr(environment, kUnitFolderVariable, kDefaultUnitFolder);
}

// Names another account to run under: for tests, which must not create accounts.
constexpr char kAccountVariable[] = "QUENLITH_SERVICE_ACCOUNT";
// Folders other programs live in: handing one of them to the service would let it replace them.
constexpr std::array<std::string_view, 11> kSharedFolders = {
    "/",          "/bin",           "/sbin",           "/usr", "/usr/bin", "/usr/sbin",
    "/usr/local", "/usr/local/bin", "/usr/local/sbin", "/opt", "/tmp"};
// The folder's mode: the account's group creates files there, the sticky bit keeps it from
// removing or renaming what it does not own (the program), everyone may run the program.
constexpr mode_t kFolderMode = 01775;
// The files of the service in its folder that an earlier run as root may have left behind.
constexpr std::array<std::string_view, 2> kServiceFiles = {"config", "quenlith.log"};

std::string AccountName(const platform::EnvironmentLookup& environment) {
  return ValueOr(environment, kAccountVariable, kServiceAccount);
}

// The first executable `name` on PATH; none means the tool is not there to be asked.
Result<std::string> FindOnPath(const platform::EnvironmentLookup& environment,
                               std::string_view name) {
  const std::string path = environment("PATH").value_or("");
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;
    const std::string candidate = std::string(folder) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Fail("no " + std::string(name) + " on PATH");
}

Result<std::string> FindSystemctl(const platform::EnvironmentLookup& environment) {
  auto systemctl = FindOnPath(environment, "systemctl");
  if (!systemctl) return Fail("systemd is not available: " + systemctl.error().message);
  return systemctl;
}

// Runs the tool at `tool` with `arguments`; its own messages reach the operator on the shared
// streams.
Result<void> RunTool(const std::string& tool, std::vector<std::string> arguments) {
  std::vector<std::string> words{tool};
  words.insert(words.end(), std::make_move_iterator(arguments.begin()),
               std::make_move_iterator(arguments.end()));
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::string command = tool.substr(tool.rfind('/') + 1);
  for (std::size_t i = 1; i < words.size(); ++i) command += " " + words[i];
  pid_t child = 0;
  if (const int failed =
          ::posix_spawn(&child, tool.c_str(), nullptr, nullptr, argv.data(), environ);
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

// The user and group ids of `account`, created as a system account with a group of its own name
// when it does not exist yet.
Result<std::pair<uid_t, gid_t>> EnsureAccount(const platform::EnvironmentLookup& environment,
                                              const std::string& account) {
  if (const passwd* entry = ::getpwnam(account.c_str()); entry != nullptr) {
    return std::pair{entry->pw_uid, entry->pw_gid};
  }
  auto useradd = FindOnPath(environment, "useradd");
  if (!useradd)
    return Fail("cannot create the account " + account + ": " + useradd.error().message);
  if (auto created = RunTool(
          *useradd, {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                     "--shell", "/usr/sbin/nologin", "--comment", "Quenlith Service", account});
      !created) {
    return std::unexpected(created.error());
  }
  if (const passwd* entry = ::getpwnam(account.c_str()); entry != nullptr) {
    return std::pair{entry->pw_uid, entry->pw_gid};
  }
  return Fail("the account " + account + " does not exist after useradd");
}

// Lets the account create its files in `folder` without being able to touch the program: the
// folder goes to root and the account's group with the sticky bit, and the service's files an
// earlier run as root left there go to the account.
Result<void> HandOverFolder(const std::string& folder, uid_t uid, gid_t gid) {
  for (const std::string_view shared : kSharedFolders) {
    if (folder == shared) {
      return Fail("the folder " + folder +
                  " holds other programs: put the program in a folder of its own, such as "
                  "/opt/quenlith");
    }
  }
  constexpr uid_t kRoot = 0;
  if (::chown(folder.c_str(), kRoot, gid) != 0 || ::chmod(folder.c_str(), kFolderMode) != 0) {
    return Fail("hand " + folder + " to the service account: " + std::strerror(errno));
  }
  for (const std::string_view name : kServiceFiles) {
    const std::string path = folder + "/" + std::string(name);
    if (::lchown(path.c_str(), uid, gid) != 0 && errno != ENOENT) {
      return Fail("hand " + path + " to the service account: " + std::strerror(errno));
    }
  }
  return {};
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
  std::string UnitPath() const { return UnitFolder(description_.environment) + "/" + unit_name_; }

  // Makes the account and hands it the folder, writes the unit, reloads systemd and enables the
  // unit without starting it.
  Result<void> Install() {
    auto executable = platform::ExecutablePath();
    if (!executable) return std::unexpected(executable.error());
    auto systemctl = FindSystemctl(description_.environment);
    if (!systemctl) return std::unexpected(systemctl.error());
    const std::string unit_path = UnitPath();
    if (platform::ProbeFile(unit_path) != platform::FileProbe::kMissing) {
      return Fail("service " + description_.name + " already exists");
    }
    const std::string account = AccountName(description_.environment);
    auto unit = SystemdUnitText(description_, *executable, account);
    if (!unit) return std::unexpected(unit.error());
    auto ids = EnsureAccount(description_.environment, account);
    if (!ids) return std::unexpected(ids.error());
    const std::string folder =
        executable->substr(0, std::max<std::size_t>(executable->rfind('/'), 1));
    if (auto handed = HandOverFolder(folder, ids->first, ids->second); !handed) return handed;
    if (auto written =
            platform::WriteWholeFile(unit_path, *unit, platform::FileAccess::kEveryoneReads);
        !written) {
      return written;
    }
    if (auto reloaded = RunTool(*systemctl, {"daemon-reload"}); !reloaded) {
      ::unlink(unit_path.c_str());
      return reloaded;
    }
    if (auto enabled = RunTool(*systemctl, {"enable", unit_name_}); !enabled) {
      // Leave nothing half-installed behind.
      ::unlink(unit_path.c_str());
      (void)RunTool(*systemctl, {"daemon-reload"});
      return enabled;
    }
    return {};
  }

  // Disables the unit and removes it; a running service goes on until it is stopped.
  Result<void> Uninstall() {
    auto systemctl = FindSystemctl(description_.environment);
    if (!systemctl) return std::unexpected(systemctl.error());
    const std::string unit_path = UnitPath();
    if (platform::ProbeFile(unit_path) == platform::FileProbe::kMissing) {
      return Fail("service " + description_.name + " is not installed");
    }
    if (auto disabled = RunTool(*systemctl, {"disable", unit_name_}); !disabled) {
      return disabled;
    }
    if (::unlink(unit_path.c_str()) != 0) {
      return Fail("remove " + unit_path + ": " + std::strerror(errno));
    }
    return RunTool(*systemctl, {"daemon-reload"});
  }

  // systemctl waits until the service has stopped (SIGINT, then SIGKILL after TimeoutStopSec).
  Result<void> Stop() {
    auto systemctl = FindSystemctl(description_.environment);
    if (!systemctl) return std::unexpected(systemctl.error());
    return RunTool(*systemctl, {"stop", unit_name_});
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
