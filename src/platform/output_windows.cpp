// Raw writes go straight to the file's handle, past the C runtime's text mode, so every byte is
// written as on Linux ("\n" stays "\n"). A console gets the text as UTF-16, since it would
// otherwise read the bytes in its own code page.
#include <windows.h>
// windows.h first: the C runtime's handle functions use its types.
#include <fcntl.h>
#include <io.h>

#include <climits>
#include <string>

#include "platform/output.h"
#include "platform/windows_text.h"

namespace quenlith::platform {
namespace {

HANDLE SystemHandle(FileHandle handle) {
  const intptr_t raw = ::_get_osfhandle(handle);
  // A service has no console: its standard handles are missing (-2) or invalid.
  if (raw == -1 || raw == -2 || raw == 0) return INVALID_HANDLE_VALUE;
  // The C runtime hands the system handle back as an integer.
  return reinterpret_cast<HANDLE>(raw);  // NOLINT(performance-no-int-to-ptr)
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

bool WriteOnce(FileHandle handle, std::string_view data) {
  if (data.empty()) return true;
  const bool standard_stream = handle == kStdout || handle == kStderr;
  const HANDLE target = SystemHandle(handle);
  if (target == INVALID_HANDLE_VALUE) {
    // A service runs without console or standard streams. Its writes go nowhere, as to NUL,
    // rather than failing: a failed console write would keep every line out of the log file,
    // the only place a service's lines can be read.
    return standard_stream;
  }
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return false;
  if (IsConsole(target)) {
    const std::wstring wide = windows::Widen(data);
    DWORD written = 0;
    return ::WriteConsoleW(target, wide.data(), static_cast<DWORD>(wide.size()), &written,
                           nullptr) != 0 &&
           written == wide.size();
  }
  DWORD written = 0;
  if (::WriteFile(target, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) == 0) {
    return standard_stream && ::GetLastError() == ERROR_INVALID_HANDLE;
  }
  return written == data.size();
}

// Telling NUL apart from other character devices takes more than a handle query; writing to it
// is cheap enough here.
bool IsNullDevice(FileHandle /*handle*/) { return false; }

Result<FileHandle> OpenAppend(const std::string& path) {
  // Append-only access makes every write land at the end, even with other writers; others may
  // read, rotate or delete the file while it is open.
  const HANDLE file = ::CreateFileW(windows::Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Fail("open " + path + ": " + windows::LastErrorText());
  }
  const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
  if (descriptor < 0) {
    ::CloseHandle(file);
    return Fail("open " + path + ": too many open files");
  }
  return descriptor;
}

void CloseFile(FileHandle handle) { ::_close(handle); }

bool IsTerminal(FileHandle handle) {
  const HANDLE target = SystemHandle(handle);
  return target != INVALID_HANDLE_VALUE && IsConsole(target);
}

}  // namespace quenlith::platform
