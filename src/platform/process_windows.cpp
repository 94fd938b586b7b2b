// Paths and the environment through the wide-character APIs; the program sees UTF-8.
#include <windows.h>
// windows.h first: the C runtime's environment functions use its types.
#include <cstdlib>
// windows.h maps this name to its A or W form; here it is the program's own function.
#undef SetEnvironmentVariable

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/windows_text.h"

namespace quenlith::platform {
namespace {

// "<operation> <path>: <reason>", the form in which file failures are reported.
Error PathError(std::string_view operation, std::string_view path, DWORD code) {
  return Error{std::string(operation) + " " + std::string(path) + ": " +
               windows::SystemErrorText(code)};
}

// Closes a file handle when it goes out of scope.
class FileCloser {
 public:
  explicit FileCloser(HANDLE file) : file_(file) {}
  ~FileCloser() { ::CloseHandle(file_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  HANDLE file_;
};

}  // namespace

Result<std::string> ExecutablePath() {
  // GetModuleFileNameW does not say how long the path is: grow until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return Fail("GetModuleFileName: " + windows::LastErrorText());
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return windows::Narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<void> ChangeDirectory(const std::string& directory) {
  if (::SetCurrentDirectoryW(windows::Widen(directory).c_str()) == 0) {
    return std::unexpected(PathError("chdir", directory, ::GetLastError()));
  }
  return {};
}

std::vector<std::string> EnvironmentSnapshot() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    // Entries such as "=C:=C:\work" are the shell's per-drive directories, not variables.
    if (!text.starts_with(L'=')) entries.push_back(windows::Narrow(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

bool SameEnvironmentName(std::string_view a, std::string_view b) {
  // The comparison the system itself makes between variable names: ordinal, case ignored.
  const std::wstring wide_a = windows::Widen(a);
  const std::wstring wide_b = windows::Widen(b);
  return ::CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

Result<void> SetEnvironmentVariable(const std::string& name, const std::string& value) {
  if (!CanHoldEnvironmentVariable(name, value)) {
    return Fail("setenv: invalid argument");
  }
  const std::wstring wide_name = windows::Widen(name);
  const std::wstring wide_value = windows::Widen(value);
  // The C runtime keeps its own copy, which getenv reads; _wputenv updates it and the system's.
  // It takes an empty value as removal, so the system's copy is then set on its own, as the
  // program's environment snapshot reads that one.
  const std::wstring assignment = wide_name + L"=" + wide_value;
  if (::_wputenv(assignment.c_str()) != 0) {
    return Fail("setenv: invalid argument");
  }
  if (wide_value.empty() && ::SetEnvironmentVariableW(wide_name.c_str(), L"") == 0) {
    return Fail("setenv: " + windows::LastErrorText());
  }
  return {};
}

FileProbe ProbeFile(const std::string& path) {
  if (::GetFileAttributesW(windows::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return FileProbe::kExists;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileProbe::kMissing
                                                                        : FileProbe::kUnknown;
}

Result<void> WriteWholeFile(const std::string& path, std::string_view bytes,
                            FileAccess /*access*/) {
  const HANDLE file = ::CreateFileW(windows::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(PathError("open", path, ::GetLastError()));
  }
  FileCloser closer(file);
  constexpr std::size_t kLargestWrite = 1 << 30;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kLargestWrite));
    DWORD written = 0;
    if (::WriteFile(file, bytes.data(), chunk, &written, nullptr) == 0) {
      return std::unexpected(PathError("write", path, ::GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

namespace {

Error TooLarge(std::string_view path, std::size_t limit) {
  return Error{std::string(path) + " is larger than " + std::to_string(limit) + " bytes"};
}

// Reads to the end, or fails once more than `limit` bytes came.
Result<std::string> ReadToEnd(HANDLE file, const std::string& path, std::size_t limit) {
  std::string content;
  constexpr DWORD kChunk = 16 * 1024;
  std::vector<char> chunk(kChunk);
  while (true) {
    DWORD got = 0;
    if (::ReadFile(file, chunk.data(), kChunk, &got, nullptr) == 0) {
      return std::unexpected(PathError("read", path, ::GetLastError()));
    }
    if (got == 0) break;
    if (got > limit - content.size()) {
      return std::unexpected(TooLarge(path, limit));
    }
    content.append(chunk.data(), got);
  }
  return content;
}

HANDLE OpenForReading(const std::string& path) {
  return ::CreateFileW(windows::Widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  const HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(PathError("open", path, ::GetLastError()));
  }
  FileCloser closer(file);
  return ReadToEnd(file, path, std::string().max_size());
}

Result<PrivateFileContent> ReadPrivateFile(const std::string& path, std::size_t limit) {
  const HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(PathError("open", path, ::GetLastError()));
  }
  FileCloser closer(file);
  // A device (NUL, CON) or a pipe has no end, or no size to check first.
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(file) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(file, &information) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(Error{path + " is not a regular file"});
  }
  const std::uint64_t size =
      (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  if (size > limit) {
    return std::unexpected(TooLarge(path, limit));
  }
  auto content = ReadToEnd(file, path, limit);
  if (!content) {
    return std::unexpected(std::move(content.error()));
  }
  return PrivateFileContent{.content = std::move(*content), .readable_by_others = false};
}

void RaiseOpenFileLimit() {
  // Sockets and files are handles on Windows, limited only by memory: nothing to raise.
}

std::optional<std::size_t> OpenFileLimit() { return std::nullopt; }

void IgnoreBrokenPipe() {
  // Windows has no SIGPIPE: a write to a closed pipe already fails with an error.
}

}  // namespace quenlith::platform
