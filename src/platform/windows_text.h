#pragma once

// Text helpers for the Windows layers: the program is UTF-8 inside, Windows' wide APIs take
// UTF-16.

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlith::platform::windows {

/// UTF-16 form of UTF-8 `text`; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view text);

/// UTF-8 form of UTF-16 `text`; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

/// The system's message for a Win32 error code, in English where the system has it, without the
/// trailing line break ("Access is denied."); "winapi error #<code>" when it has none.
std::string SystemErrorText(std::uint32_t code);

/// SystemErrorText of the calling thread's last error.
std::string LastErrorText();

}  // namespace quenlith::platform::windows
