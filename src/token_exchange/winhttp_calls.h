#pragma once

#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <chrono>
#include <optional>
#include <string>

#include "text/url.h"

// The WinHTTP calls a hop makes that keep no state of their own. Windows only.
namespace quenlith::token_exchange::winhttp {

/// Closes a WinHTTP handle when it goes out of scope.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  ~InternetHandle() { Reset(); }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Reset(HINTERNET handle = nullptr) {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HINTERNET handle_ = nullptr;
};

/// An asynchronous session: without a proxy when `proxy` is empty, else through `proxy`
/// ("host:port"); null when WinHTTP refuses it (GetLastError says why).
HINTERNET OpenSession(const std::wstring& proxy);

/// The text of the answer's header field `query` (a WINHTTP_QUERY_* value), when it has one.
std::optional<std::string> QueryText(HINTERNET request, DWORD query);

/// The status line after its version, exactly as sent, from the raw header; none for a version
/// after HTTP/1, which carries no reason phrase.
std::optional<std::string> StatusText(HINTERNET request, DWORD status);

/// Gives each of WinHTTP's per-call limits on `request` what is left until `deadline` (none
/// when it is the clock's maximum), since they do not bound the whole hop. False when nothing
/// is left.
bool ArmTimeouts(HINTERNET request, std::chrono::steady_clock::time_point deadline);

/// Turns off what a hop must not do on its own (redirects, cookies, authentication, keeping the
/// connection) and gives the proxy's credentials, when there are some.
void ConfigureRequest(HINTERNET request, const std::optional<text::UrlUserInfo>& proxy_user);

}  // namespace quenlith::token_exchange::winhttp
