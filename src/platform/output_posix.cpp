/*
 * Maps each output call onto a POSIX descriptor, keeping no buffer or state between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/output.h"

namespace quenlith::platform {

bool WriteOnce(FileHandle handle, std::string_view data) {
  if (data.empty()) {
    return true;
  }
  ssize_t written;
  // EINTR means no byte was taken yet, so repeating the call cannot duplicate output.
  do {
    written = ::write(handle, data.data(), data.size());
  } while (written < 0 && errno == EINTR);
  // A short write is not resumed: 60 of 100 bytes taken returns false.
  return written == static_cast<ssize_t>(data.size());
}

Result<FileHandle> OpenAppend(const std::string& path) {
  constexpr mode_t kFileMode = 0640;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    return Fail("open " + path + ": " + std::strerror(errno));
  }
  return fd;
}

void CloseFile(FileHandle handle) { ::close(handle); }

bool IsNullDevice(FileHandle handle) {
  struct stat target {};
  struct stat null_device {};
  // st_rdev identifies the device itself, so the match holds whatever path opened it.
  return ::fstat(handle, &target) == 0 && ::stat("/dev/null", &null_device) == 0 &&
         S_ISCHR(target.st_mode) && target.st_rdev == null_device.st_rdev;
}

bool IsTerminal(FileHandle handle) { return ::isatty(handle) == 1; }

}  // namespace quenlith::platform
