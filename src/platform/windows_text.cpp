/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into UTF-8 messages. Both
 * conversions call the system twice, first to measure the result and then to fill a string of
 * exactly that length. Error messages are fetched as UTF-16 and pass through Narrow on the way
 * out.
 */
#include "platform/windows_text.h"

#include <windows.h>

#include <array>

namespace quenlith::platform::windows {

std::wstring Widen(std::string_view text) {
  // The system call rejects a length of zero, so empty input has to return before it.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::string SystemErrorText(std::uint32_t code) {
  // No arguments are passed, so inserts such as %1 must stay unexpanded in the message.
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  constexpr std::size_t kLongestMessage = 512;
  std::array<wchar_t, kLongestMessage> buffer{};
  const auto size = static_cast<DWORD>(buffer.size());
  // English first, so that logs read the same on every installation; else whatever the system
  // has.
  DWORD length =
      ::FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       buffer.data(), size, nullptr);
  if (length == 0) {
    length = ::FormatMessageW(kFlags, nullptr, code, 0, buffer.data(), size, nullptr);
  }
  // Also reached when the message does not fit the buffer, since the call then returns 0.
  if (length == 0) {
    return "winapi error #" + std::to_string(code);
  }
  while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r')) --length;
  return Narrow(std::wstring_view(buffer.data(), length));
}

std::string LastErrorText() { return SystemErrorText(::GetLastError()); }

}  // namespace quenlith::platform::windows
