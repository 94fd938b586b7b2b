// Without debug symbols in the shipped .exe, a frame is its module and the offset into it, which
// `addr2line -e quenlith.exe` turns back into a source line.
#include <fmt/format.h>
#include <windows.h>

#include <array>
#include <string>

#include "platform/call_stack.h"
#include "platform/windows_text.h"

namespace quenlith::platform {
namespace {

std::string FrameText(void* address) {
  HMODULE module = nullptr;
  constexpr DWORD kLookupFlags =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (::GetModuleHandleExW(kLookupFlags, static_cast<LPCWSTR>(address), &module) == 0) {
    return fmt::format("{}", address);
  }
  constexpr std::size_t kLongestPath = 1024;
  std::array<wchar_t, kLongestPath> path{};
  const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  std::wstring_view name(path.data(), length);
  if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring_view::npos) {
    name.remove_prefix(slash + 1);
  }
  const auto offset =
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
  return fmt::format("{} {}+{:#x}", address, windows::Narrow(name), offset);
}

}  // namespace

std::vector<std::string> CurrentCallStack() {
  constexpr ULONG kMaxFrames = 62;  // the most RtlCaptureStackBackTrace takes on older systems
  std::array<void*, kMaxFrames> frames{};
  // Frame 0 is this function.
  const USHORT count = ::RtlCaptureStackBackTrace(1, kMaxFrames, frames.data(), nullptr);
  std::vector<std::string> out;
  out.reserve(count);
  for (USHORT i = 0; i < count; ++i) out.push_back(FrameText(frames[i]));
  return out;
}

}  // namespace quenlith::platform
