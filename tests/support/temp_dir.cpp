/*
 * Creates temporary directories for tests and reads, writes, inspects and copies files in them
 * through POSIX calls. A TempDir owns one directory: moving it passes the ownership on, and the
 * last owner removes the whole tree when it is destroyed or assigned over. An empty path marks an
 * object that owns nothing. Failures come back as results whose text names the operation, the path
 * and the system's reason.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quenlith::support {

namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kExecutableMode = 0755;
constexpr size_t kReadChunk = 64 * 1024;

// Reads errno, so it has to be called right after the failed call, before another one can
// overwrite the value.
std::string SystemReason(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// A TMPDIR that is set but empty counts as unset and gives "/tmp".
std::string TemporaryBase() {
  const char* from_environment = std::getenv("TMPDIR");
  if (from_environment != nullptr && from_environment[0] != '\0') {
    return from_environment;
  }
  return "/tmp";
}

Result<void> WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(SystemReason("write", path));
    }
    // A write may take fewer bytes than offered. If 4 of 10 are taken, the next round offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace

Result<TempDir> TempDir::Create(std::string_view prefix) {
  std::string pattern = TemporaryBase() + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six trailing X characters in place, so it needs a writable,
  // null-terminated copy. The pattern itself stays intact for the failure message.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    return Fail(SystemReason("mkdtemp", pattern));
  }
  // The service resolves its own path through /proc; a canonical base keeps the two comparable.
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(buffer.data(), error);
  return TempDir(error ? std::string(buffer.data()) : canonical.string());
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory owned so far is removed first; overwriting its path would leave it behind with
    // no owner.
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { Remove(); }

void TempDir::Remove() {
  if (path_.empty()) {
    return;
  }
  // Keeping the directory on request lets a failing run be examined by hand.
  if (std::getenv("QUENLITH_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  path_.clear();
}

std::string TempDir::PathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

// Creates one level only: the parent must exist, and a name already in use is a failure.
Result<std::string> TempDir::MakeSubdirectory(std::string_view name) const {
  std::string path = PathOf(name);
  if (::mkdir(path.c_str(), kDirectoryMode) != 0) {
    return Fail(SystemReason("mkdir", path));
  }
  return path;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(SystemReason("open", path));
  }
  std::string content;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      // The failure is built before the file is closed, because close may change errno.
      auto failure = Fail(SystemReason("read", path));
      ::close(fd);
      return failure;
    }
    // Only a read of zero bytes marks the end; a short read just leads to another round.
    if (got == 0) {
      break;
    }
    content.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return content;
}

Result<void> WriteWholeFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    return Fail(SystemReason("open", path));
  }
  auto written = WriteAll(fd, content, path);
  ::close(fd);
  return written;
}

bool PathExists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  return ::lstat(path.c_str(), &info) == 0;
}

Result<mode_t> PermissionBits(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return Fail(SystemReason("stat", path));
  }
  // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the
  // file type.
  return info.st_mode & 07777;
}

Result<void> LinkOrCopyExecutable(const std::string& source, const std::string& destination) {
  // A hard link avoids copying but works only within one file system, so a copy is the fallback.
  // An existing destination makes both fail.
  if (::link(source.c_str(), destination.c_str()) != 0) {
    std::error_code error;
    std::filesystem::copy_file(source, destination, error);
    if (error) {
      return Fail("copy " + source + " to " + destination + ": " + error.message());
    }
  }
  if (::chmod(destination.c_str(), kExecutableMode) != 0) {
    return Fail(SystemReason("chmod", destination));
  }
  return {};
}

}  // namespace quenlith::support
