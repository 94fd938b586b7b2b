// Whether this process was started by the Service Control Manager: its parent process and the
// system it runs on, read from the native API.
#include "service/windows_service_mode.h"

#include <windows.h>
// windows.h first: winternl.h needs its types.
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/windows_text.h"
#include "service/windows_service_rules.h"

namespace quenlith::service::windows {
namespace {

bool RunningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::optional<ParentProcess> FindParentProcess() {
  PROCESS_BASIC_INFORMATION own{};
  ULONG returned = 0;
  if (!NT_SUCCESS(::NtQueryInformationProcess(::GetCurrentProcess(), ProcessBasicInformation, &own,
                                              sizeof own, &returned))) {
    return std::nullopt;
  }
  const ULONG_PTR parent_id = own.InheritedFromUniqueProcessId;

  // The list grows between the size query and the copy: retry with room to spare.
  constexpr auto kLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
  constexpr std::size_t kSpare = std::size_t{64} * 1024;
  constexpr int kAttempts = 8;
  std::vector<std::uint64_t> buffer(kSpare / sizeof(std::uint64_t));  // 8-byte aligned entries
  NTSTATUS status = kLengthMismatch;
  for (int attempt = 0; attempt < kAttempts && status == kLengthMismatch; ++attempt) {
    ULONG needed = 0;
    status = ::NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                        static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)),
                                        &needed);
    if (status == kLengthMismatch) buffer.resize((needed + kSpare) / sizeof(std::uint64_t) + 1);
  }
  if (!NT_SUCCESS(status)) return std::nullopt;

  const auto* bytes = reinterpret_cast<const std::byte*>(buffer.data());
  for (std::size_t offset = 0;;) {
    const auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(bytes + offset);
    if (reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId) == parent_id) {
      const std::wstring_view name(entry->ImageName.Buffer,
                                   entry->ImageName.Length / sizeof(wchar_t));
      return ParentProcess{platform::windows::Narrow(name), entry->SessionId};
    }
    if (entry->NextEntryOffset == 0) return std::nullopt;
    offset += entry->NextEntryOffset;
  }
}

}  // namespace

// Decided once per process. Trying the dispatcher and falling back would cost every foreground
// start the dispatcher's wait of several seconds.
bool InServiceMode() {
  static const bool service_mode = IsServiceManager(
      FindParentProcess(), RunningUnderWine() ? SystemKind::kWine : SystemKind::kWindows);
  return service_mode;
}

}  // namespace quenlith::service::windows
