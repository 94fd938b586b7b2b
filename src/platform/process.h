#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quenlith::platform {

/// Full path of the running executable; fails when the platform cannot tell.
[[nodiscard]] Result<std::string> ExecutablePath();

/// Makes `directory` the working directory.
[[nodiscard]] Result<void> ChangeDirectory(const std::string& directory);

/// Every variable of the process environment as "NAME=value", in the platform's order.
std::vector<std::string> EnvironmentSnapshot();

/// True when the environment can hold a variable `name` of `value`: the name is not empty and
/// holds neither "=" nor NUL, and the value holds no NUL.
constexpr bool CanHoldEnvironmentVariable(std::string_view name, std::string_view value) {
  constexpr std::string_view kForbiddenInName("=\0", 2);
  return !name.empty() && name.find_first_of(kForbiddenInName) == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

/// True when the platform takes `a` and `b` for the name of one environment variable: the same
/// bytes on POSIX, the same text in either letter case on Windows.
bool SameEnvironmentName(std::string_view a, std::string_view b);

/// Sets (or replaces) one environment variable; refuses, with "setenv: invalid argument", what
/// CanHoldEnvironmentVariable refuses.
[[nodiscard]] Result<void> SetEnvironmentVariable(const std::string& name,
                                                  const std::string& value);

/// What a look-up of a file's existence found.
enum class FileProbe {
  kExists,
  kMissing,  // the platform reported that no file of that name (or no such path) exists
  kUnknown,  // the look-up failed for another reason, for example access denied
};

/// Looks up `path` without opening it.
FileProbe ProbeFile(const std::string& path);

/// Who may read a file that WriteWholeFile creates. A file that exists keeps its permissions;
/// on Windows a new file takes those of its folder.
enum class FileAccess {
  kOwnerOnly,      ///< 0600: a file that may hold passwords
  kEveryoneReads,  ///< 0644: a file for the system to read, such as a systemd unit
};

/// Writes `bytes` to `path` in one operation, creating the file with the permission bits of
/// `access` or truncating it. Fails with the platform's text, e.g. "open config: permission
/// denied".
[[nodiscard]] Result<void> WriteWholeFile(const std::string& path, std::string_view bytes,
                                          FileAccess access);

/// The whole content of `path`. Fails with the platform's text, e.g. "read config: is a
/// directory".
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

/// A file's content with what its permissions let others do.
struct PrivateFileContent {
  std::string content;
  /// POSIX: users other than the owner and the group may read it (the "others" read bit).
  /// Windows: always false; the file's access list is the administrator's to set.
  bool readable_by_others = false;
};

/// The whole content of `path` and whether others may read it, both from the one opened file,
/// which must be a regular file of at most `limit` bytes. When others may read it, its content
/// is not read. Fails as ReadWholeFile does, and with "<path> is not a regular file" (a
/// directory, a device or a pipe) or "<path> is larger than <limit> bytes" before reading.
[[nodiscard]] Result<PrivateFileContent> ReadPrivateFile(const std::string& path,
                                                         std::size_t limit);

/// Raises the soft limit of open files to the hard limit; servers with many connections need it.
void RaiseOpenFileLimit();

/// The number of files the process may have open at once, or nullopt when the platform sets no
/// such limit (Windows: handles are limited by memory alone).
std::optional<std::size_t> OpenFileLimit();

/// Makes a write to a closed pipe or socket fail with an error instead of ending the process.
/// Must run before any thread starts.
void IgnoreBrokenPipe();

}  // namespace quenlith::platform
