#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "text/system_reason.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace quenlith::platform {
namespace {

// The system's reason in the lower-case form common to service logs ("permission denied"); an
// initial acronym ("RPC struct is bad") keeps its case.
std::string ReasonText(int error_number) { return text::SystemReason(std::strerror(error_number)); }

// "<operation> <path>: <reason>", the form in which file failures are reported.
Error PathError(std::string_view operation, std::string_view path, int error_number) {
  return Error{std::string(operation) + " " + std::string(path) + ": " + ReasonText(error_number)};
}

// Suffix that Linux appends to /proc/self/exe once the file has been removed or replaced.
constexpr std::string_view kDeletedSuffix = " (deleted)";

}  // namespace

Result<std::string> ExecutablePath() {
  constexpr char kSelf[] = "/proc/self/exe";
  // readlink does not say how long the target is: grow until it fits with room to spare.
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t length = ::readlink(kSelf, buffer.data(), buffer.size());
    if (length < 0) {
      return std::unexpected(PathError("readlink", kSelf, errno));
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  if (buffer.ends_with(kDeletedSuffix)) {
    buffer.resize(buffer.size() - kDeletedSuffix.size());
  }
  return buffer;
}

Result<void> ChangeDirectory(const std::string& directory) {
  if (::chdir(directory.c_str()) != 0) {
    return std::unexpected(PathError("chdir", directory, errno));
  }
  return {};
}

std::vector<std::string> EnvironmentSnapshot() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

bool SameEnvironmentName(std::string_view a, std::string_view b) { return a == b; }

Result<void> SetEnvironmentVariable(const std::string& name, const std::string& value) {
  // setenv would silently cut a value at an embedded NUL and accept names that the environment
  // cannot hold; refuse them instead.
  if (!CanHoldEnvironmentVariable(name, value)) {
    return Fail("setenv: " + ReasonText(EINVAL));
  }
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return Fail("setenv: " + ReasonText(errno));
  }
  return {};
}

FileProbe ProbeFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return FileProbe::kExists;
  }
  return errno == ENOENT ? FileProbe::kMissing : FileProbe::kUnknown;
}

Result<void> WriteWholeFile(const std::string& path, std::string_view bytes, FileAccess access) {
  constexpr mode_t kOwnerOnlyMode = 0600;
  constexpr mode_t kEveryoneReadsMode = 0644;
  const mode_t mode = access == FileAccess::kOwnerOnly ? kOwnerOnlyMode : kEveryoneReadsMode;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(PathError("open", path, errno));
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int write_error = errno;
      ::close(fd);
      return std::unexpected(PathError("write", path, write_error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) {
    return std::unexpected(PathError("close", path, errno));
  }
  return {};
}

namespace {

// The content of the open `fd`, which it closes.
Error TooLarge(std::string_view path, std::size_t limit) {
  return Error{std::string(path) + " is larger than " + std::to_string(limit) + " bytes"};
}

// Reads to the end, or fails once more than `limit` bytes came.
Result<std::string> ReadAndClose(int fd, const std::string& path,
                                 std::size_t limit = std::string().max_size()) {
  std::string content;
  constexpr std::size_t kChunk = std::size_t{16} * 1024;
  std::vector<char> chunk(kChunk);
  while (true) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int read_error = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, read_error));
    }
    if (got == 0) {
      break;
    }
    if (static_cast<std::size_t>(got) > limit - content.size()) {
      ::close(fd);
      return std::unexpected(TooLarge(path, limit));
    }
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

// Non-blocking, so that opening a pipe without a writer returns at once; a regular file reads
// as always.
Result<int> OpenForReading(const std::string& path, int extra_flags = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(PathError("open", path, errno));
  }
  return fd;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  const auto fd = OpenForReading(path);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return ReadAndClose(*fd, path);
}

Result<PrivateFileContent> ReadPrivateFile(const std::string& path, std::size_t limit) {
  const auto fd = OpenForReading(path, O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  struct stat status {};
  if (::fstat(*fd, &status) != 0) {
    const int stat_error = errno;
    ::close(*fd);
    return std::unexpected(PathError("stat", path, stat_error));
  }
  const auto refuse = [fd = *fd](Error error) -> Result<PrivateFileContent> {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  if (!S_ISREG(status.st_mode)) return refuse(Error{path + " is not a regular file"});
  if (static_cast<std::uintmax_t>(status.st_size) > limit) return refuse(TooLarge(path, limit));
  if ((status.st_mode & S_IROTH) != 0) {
    ::close(*fd);
    return PrivateFileContent{.content = {}, .readable_by_others = true};
  }
  auto content = ReadAndClose(*fd, path, limit);
  if (!content) {
    return std::unexpected(std::move(content.error()));
  }
  return PrivateFileContent{.content = std::move(*content)};
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  // Failing to raise it only lowers how many connections can be open at once.
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::size_t> OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

void IgnoreBrokenPipe() {
  // A standard output whose reader has gone must not take the service down; the write fails
  // with EPIPE, which the log writer survives.
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace quenlith::platform
