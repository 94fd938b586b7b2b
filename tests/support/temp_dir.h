#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlith::support {

/// A fresh directory under $TMPDIR (or /tmp) that is removed with everything in it when the
/// object goes away. Movable, not copyable.
class TempDir {
 public:
  /// Creates a directory named "<prefix>XXXXXX"; fails with the system's reason.
  [[nodiscard]] static Result<TempDir> Create(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  /// The absolute path of the directory.
  const std::string& path() const { return path_; }

  /// `path()` joined with `name` by one "/".
  std::string PathOf(std::string_view name) const;

  /// Creates the subdirectory `name` (mode 0755) and returns its path.
  [[nodiscard]] Result<std::string> MakeSubdirectory(std::string_view name) const;

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void Remove();

  std::string path_;
};

/// The whole content of the file at `path`; fails when it cannot be opened or read.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

/// Writes `content` to `path` (created or truncated, mode 0644).
[[nodiscard]] Result<void> WriteWholeFile(const std::string& path, std::string_view content);

/// Whether anything (file, directory, link) exists at `path`.
bool PathExists(const std::string& path);

/// The permission bits (mode & 07777) of the file at `path`; fails when it cannot be examined.
[[nodiscard]] Result<mode_t> PermissionBits(const std::string& path);

/// Places `source` at `destination` as a hard link, or as a byte copy when the link fails (for
/// example across file systems), and makes the result executable.
[[nodiscard]] Result<void> LinkOrCopyExecutable(const std::string& source,
                                                const std::string& destination);

}  // namespace quenlith::support
