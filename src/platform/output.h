#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlith::platform {

/// A file descriptor-like handle for raw, unbuffered writes.
using FileHandle = int;

inline constexpr FileHandle kStdout = 1;
inline constexpr FileHandle kStderr = 2;

/// Writes `data` with one write call. Returns false when the write failed or took fewer bytes.
bool WriteOnce(FileHandle handle, std::string_view data);

/// Opens `path` write-only in append mode, created with permission bits 0640 when missing (the
/// log holds login attempts: its owner writes, its group reads); an existing file keeps its own.
[[nodiscard]] Result<FileHandle> OpenAppend(const std::string& path);

/// Closes a handle from OpenAppend.
void CloseFile(FileHandle handle);

/// True when writes to `handle` go nowhere (the null device), so a caller may skip them.
bool IsNullDevice(FileHandle handle);

/// True when `handle` is a terminal (used to colour reports).
bool IsTerminal(FileHandle handle);

}  // namespace quenlith::platform
