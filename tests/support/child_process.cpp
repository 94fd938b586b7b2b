/*
 * Runs a program as a child process with its output captured in files, and follows it by PID until
 * its end is known. Spawn prepares file actions and attributes, starts the program and hands the
 * PID to a ChildProcess. Signals, waits and the destructor all rest on that PID and on the exit
 * status, which Reap alone fills in from waitpid. Once that status is set, no further signal or
 * wait goes to the PID, since the system may give the number to another process. Output is read
 * back from the files by path, so it can be looked at while the child runs.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "support/temp_dir.h"

namespace quenlith::support {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Polling pace for waits on a child or a file; only bounds the latency of noticing a change.
constexpr milliseconds kPollInterval{5};
constexpr mode_t kCaptureFileMode = 0644;
constexpr char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";

// Signals the child must see with their default action, whatever the test process did with them.
constexpr int kDefaultedSignals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD};

// The pointers lead into `texts` itself, so the strings must stay alive and unchanged while the
// result is in use. The closing null marks the end of the list for posix_spawn.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// A file that cannot be read counts as empty, which lets a caller poll for one that does not exist
// yet.
std::string ReadOrEmpty(const std::string& path) {
  auto content = ReadWholeFile(path);
  return content ? *content : std::string();
}

// Owns the spawn attribute objects so every return path destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  // Each flag is set only after its init call succeeded, because destroying an object that was
  // never initialised is undefined.
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (attributes_ready) {
      posix_spawnattr_destroy(&attributes);
    }
  }
};

}  // namespace

std::string ExitStatus::Describe() const {
  if (exit_code) {
    return "exit status " + std::to_string(*exit_code);
  }
  if (signal) {
    return "killed by signal " + std::to_string(*signal);
  }
  return "unknown end";
}

Result<ChildProcess> ChildProcess::Spawn(const SpawnOptions& options) {
  SpawnSetup setup;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) {
    return Fail("posix_spawn_file_actions_init failed");
  }
  setup.actions_ready = true;
  if (posix_spawnattr_init(&setup.attributes) != 0) {
    return Fail("posix_spawnattr_init failed");
  }
  setup.attributes_ready = true;

  // These calls return the error number instead of setting errno, so `status` carries the first
  // failure past the remaining steps to strerror below.
  int status =
      posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (status == 0) {
    status =
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, options.stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, kCaptureFileMode);
  }
  if (status == 0) {
    status =
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, options.stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, kCaptureFileMode);
  }
  // File actions run in the order they were added: relative capture paths are opened from the
  // test's own directory, before the child changes to its new one.
  if (status == 0 && !options.working_directory.empty()) {
    status =
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory.c_str());
  }
  if (status != 0) {
    return Fail(std::string("posix_spawn file actions: ") + std::strerror(status));
  }

  // A clean signal state, and a process group of its own so a terminal's Ctrl+C aimed at the
  // test run does not reach the child behind the test's back.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaulted;
  sigemptyset(&defaulted);
  for (int signal_number : kDefaultedSignals) {
    sigaddset(&defaulted, signal_number);
  }
  posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaulted);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  // The mask, default signals and group set above take effect only through these flags.
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // posix_spawn wants pointers to non-const characters, so it gets copies of the const options,
  // which live until the call returns.
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> environment = options.environment;
  std::vector<char*> argv_pointers = PointersTo(argv);
  std::vector<char*> environment_pointers = PointersTo(environment);

  pid_t pid = -1;
  status = posix_spawn(&pid, options.executable.c_str(), &setup.actions, &setup.attributes,
                       argv_pointers.data(), environment_pointers.data());
  if (status != 0) {
    return Fail("posix_spawn " + options.executable + ": " + std::strerror(status));
  }
  return ChildProcess(pid, options.stdout_path, options.stderr_path);
}

// The source is left with PID -1, which makes its Kill do nothing, so just one object ends and
// reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_path_(std::move(other.stdout_path_)),
      stderr_path_(std::move(other.stderr_path_)),
      exit_status_(std::move(other.exit_status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first; overwriting its PID would leave it running with no
    // owner.
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    stdout_path_ = std::move(other.stdout_path_);
    stderr_path_ = std::move(other.stderr_path_);
    exit_status_ = std::move(other.exit_status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Kill(); }

// Returns whether the end is known. With WNOHANG it only looks, with 0 it blocks until the child
// ends.
bool ChildProcess::Reap(int options) {
  if (pid_ < 0 || exit_status_) {
    return exit_status_.has_value();
  }
  int raw = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid_, &raw, options);
  } while (reaped < 0 && errno == EINTR);
  // waitpid gives 0 for a child still running under WNOHANG and -1 on an error; neither yields a
  // status to store.
  if (reaped != pid_) {
    return false;
  }
  ExitStatus ended;
  if (WIFEXITED(raw)) {
    ended.exit_code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    ended.signal = WTERMSIG(raw);
  }
  exit_status_ = ended;
  return true;
}

Result<void> ChildProcess::SendSignal(int signal_number) {
  if (pid_ < 0 || exit_status_) {
    return Fail("the child has already ended");
  }
  if (::kill(pid_, signal_number) != 0) {
    return Fail(std::string("kill: ") + std::strerror(errno));
  }
  return {};
}

Result<void> ChildProcess::Interrupt() { return SendSignal(SIGINT); }

bool ChildProcess::IsRunning() { return pid_ >= 0 && !Reap(WNOHANG); }

Result<ExitStatus> ChildProcess::WaitForExit(milliseconds bound) {
  if (pid_ < 0) {
    return Fail("no child");
  }
  const auto deadline = steady_clock::now() + bound;
  while (!Reap(WNOHANG)) {
    if (steady_clock::now() >= deadline) {
      // Kill also reaps, so a later call returns the stored status, such as "killed by signal 9",
      // at once.
      Kill();
      return Fail("the child did not end within " + std::to_string(bound.count()) +
                  " ms; killed it");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return *exit_status_;
}

std::string ChildProcess::Stdout() const { return ReadOrEmpty(stdout_path_); }

std::string ChildProcess::Stderr() const { return ReadOrEmpty(stderr_path_); }

void ChildProcess::Kill() {
  if (pid_ < 0 || exit_status_) {
    return;
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this blocking wait is for a process already bound to
  // end, and it leaves no zombie.
  Reap(0);
}

// Returns the whole file, not just the match. The file is read before the deadline is checked, so
// even a bound of 0 gives it one look.
Result<std::string> WaitForFileText(const std::string& path, std::string_view needle,
                                    milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  for (;;) {
    std::string content = ReadOrEmpty(path);
    if (content.find(needle) != std::string::npos) {
      return content;
    }
    if (steady_clock::now() >= deadline) {
      return Fail("\"" + std::string(needle) + "\" did not appear in " + path + " within " +
                  std::to_string(bound.count()) + " ms; it holds:\n" + content);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Passes on PATH alone, so no other variable set for the test run reaches a child started with
// this list.
std::vector<std::string> MinimalEnvironment() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path != nullptr ? path : kDefaultPath)};
}

}  // namespace quenlith::support
